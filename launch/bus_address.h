// Which sockets a session bus address names: only unix: ones, parsed without trust.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlx32 {

// A socket a session bus address names.
struct BusSocket {
  bool abstract = false;  // in the abstract namespace: `name` follows the leading NUL
  std::string name;       // the path, or the abstract name; fits sockaddr_un
  friend bool operator==(const BusSocket&, const BusSocket&) = default;
};

// The sockets to try, in order, for the session bus: the unix:path= and
// unix:abstract= entries of `address` ($DBUS_SESSION_BUS_ADDRESS, a ';'-separated
// list), or, when it is unset or empty, `runtimeDir` ($XDG_RUNTIME_DIR) + "/bus".
// Every other entry is left out: unixexec: runs a program, tcp: and nonce-tcp: need
// a name look-up or a file, unix:tmpdir= and dir= only listen. So is an entry with
// an unknown or repeated key, a bad %-escape, a control character, NUL, a relative
// path or a name too long for a socket address; a relative or unusable runtimeDir
// gives none. At most 8 sockets; the text may be of any length.
std::vector<BusSocket> SessionBusSockets(std::optional<std::string_view> address,
                                         std::optional<std::string_view> runtimeDir);

}  // namespace vlx32
