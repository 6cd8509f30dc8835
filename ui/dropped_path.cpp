/*
 * Turns a dropped URI list into one local path, or nullopt at the first thing that does not fit.
 * LocalPathOfUriList counts the URIs before LocalPathOfUri parses the single one left, so two are
 * refused even if only one is a file. The views point into the caller's text; only the decoded
 * path is a copy.
 */
#include "ui/dropped_path.h"

#include "core/ascii.h"

#include <vector>

namespace vlx32 {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> LocalPathOfUri(std::string_view uri, std::string_view hostName) {
  constexpr std::string_view kScheme = "file:";
  if (uri.size() < kScheme.size() || !EqualIgnoringAsciiCase(uri.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  uri.remove_prefix(kScheme.size());
  // file:///path, file://host/path, and the short file:/path some programs write.
  if (uri.starts_with("//")) {
    uri.remove_prefix(2);
    const std::size_t slash = uri.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = uri.substr(0, slash);
    if (!host.empty() && !EqualIgnoringAsciiCase(host, "localhost") &&
        !(!hostName.empty() && EqualIgnoringAsciiCase(host, hostName)))
      return std::nullopt;
    uri.remove_prefix(slash);
  }
  // Tested before decoding, so an escaped "%23" still puts '#' in the name.
  if (!uri.starts_with('/') || uri.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::string path;
  path.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      path += uri[i];
      continue;
    }
    // Both digits must exist: in "/a%4", i is 2 and the size 4, so the escape is refused unread.
    const int high = i + 2 < uri.size() ? HexDigit(uri[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(uri[i + 2]) : -1;
    if (low < 0 || (high == 0 && low == 0)) return std::nullopt;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return path;
}

}  // namespace

std::optional<std::string> LocalPathOfUriList(std::string_view uriList, std::string_view hostName) {
  std::vector<std::string_view> uris;
  while (!uriList.empty()) {
    const std::size_t end = uriList.find('\n');
    std::string_view line = uriList.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the loop would never finish.
    uriList.remove_prefix(end == std::string_view::npos ? uriList.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    uris.push_back(line);
  }
  if (uris.size() != 1) return std::nullopt;
  return LocalPathOfUri(uris.front(), hostName);
}

}  // namespace vlx32
