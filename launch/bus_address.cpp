#include "launch/bus_address.h"

#include "core/ascii.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <sys/un.h>

namespace vlx32 {
namespace {

constexpr std::size_t kMaxSockets = 8;
// sun_path less its NUL; an abstract name has the same room after its leading NUL.
constexpr std::size_t kSocketNameMax = sizeof(sockaddr_un::sun_path) - 1;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A %-escaped address value, decoded; nullopt for a bad escape, a control character
// or NUL (raw or decoded), or more than kSocketNameMax bytes.
std::optional<std::string> DecodedValue(std::string_view value) {
  std::string decoded;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (IsAsciiControl(c)) return std::nullopt;
    if (c == '%') {
      if (i + 2 >= value.size()) return std::nullopt;
      int high = HexValue(value[i + 1]), low = HexValue(value[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<unsigned char>(high * 16 + low);
      if (IsAsciiControl(c)) return std::nullopt;
      i += 2;
    }
    if (decoded.size() == kSocketNameMax) return std::nullopt;
    decoded += static_cast<char>(c);
  }
  return decoded;
}

// One entry of an address list: "unix:path=..." or "unix:abstract=...", with an
// optional guid (the server's, which only a check would use).
std::optional<BusSocket> UnixEntry(std::string_view entry) {
  constexpr std::string_view kTransport = "unix:";
  if (!entry.starts_with(kTransport)) return std::nullopt;
  entry.remove_prefix(kTransport.size());
  std::optional<BusSocket> socket;
  bool guid = false;
  while (!entry.empty()) {
    std::string_view pair = entry.substr(0, entry.find(','));
    entry.remove_prefix(std::min(entry.size(), pair.size() + 1));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = pair.substr(0, eq);
    auto value = DecodedValue(pair.substr(eq + 1));
    if (!value || value->empty()) return std::nullopt;
    if (key == "guid" && !guid) {
      guid = true;
    } else if ((key == "path" || key == "abstract") && !socket) {
      bool abstract = key == "abstract";
      if (!abstract && !value->starts_with('/')) return std::nullopt;
      socket = BusSocket{abstract, std::move(*value)};
    } else {
      return std::nullopt;  // tmpdir=, dir=, runtime= only listen; anything else is unknown
    }
  }
  return socket;
}

}  // namespace

std::vector<BusSocket> SessionBusSockets(std::optional<std::string_view> address,
                                         std::optional<std::string_view> runtimeDir) {
  std::vector<BusSocket> sockets;
  if (address && !address->empty()) {
    std::string_view list = *address;
    while (!list.empty() && sockets.size() < kMaxSockets) {
      std::string_view entry = list.substr(0, list.find(';'));
      list.remove_prefix(std::min(list.size(), entry.size() + 1));
      if (auto socket = UnixEntry(entry); socket && std::find(sockets.begin(), sockets.end(), *socket) == sockets.end())
        sockets.push_back(std::move(*socket));
    }
    return sockets;
  }
  if (!runtimeDir || !runtimeDir->starts_with('/') || runtimeDir->size() + 4 > kSocketNameMax) return sockets;
  for (unsigned char c : *runtimeDir)
    if (IsAsciiControl(c)) return sockets;
  sockets.push_back({false, std::string(*runtimeDir) + "/bus"});
  return sockets;
}

}  // namespace vlx32
