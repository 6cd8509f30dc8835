#include "ui/display_check.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vlx32 {
namespace {

constexpr int kConnectTimeoutMs = 3000;

class Fd {
 public:
  explicit Fd(int fd) : FFd(fd) {}
  ~Fd() { if (FFd >= 0) close(FFd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return FFd; }

 private:
  int FFd;
};

// 0, or the errno of the failed connect.
int ConnectUnix(std::string_view path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
  if (path.size() + offset >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                            (abstract ? 0 : 1));
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errno;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return errno;
  return 0;
}

// 0, or the errno of the failed connect; a host that does not answer times out.
int ConnectTcp(const std::string& host, int port, std::string* detail) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    *detail = gai_strerror(rc);
    return EHOSTUNREACH;
  }
  int error = ECONNREFUSED;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    Fd fd(socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol));
    if (fd.get() < 0) { error = errno; continue; }
    if (connect(fd.get(), entry->ai_addr, entry->ai_addrlen) == 0) { error = 0; break; }
    if (errno != EINPROGRESS) { error = errno; continue; }
    pollfd wait{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    int ready = poll(&wait, 1, kConnectTimeoutMs);
    if (ready == 0) { error = ETIMEDOUT; continue; }
    if (ready < 0) { error = errno; continue; }
    int soError = 0;
    socklen_t soLength = sizeof soError;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &soLength);
    if (soError == 0) { error = 0; break; }
    error = soError;
  }
  freeaddrinfo(found);
  if (error != 0 && detail->empty()) *detail = std::strerror(error);
  return error;
}

// "[protocol/][host]:N[.S]" as libxcb reads it.
bool X11Reachable(const std::string& display, const std::string& socketDir, std::string* why) {
  std::string_view rest = display;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  auto colon = rest.rfind(':');
  std::string_view number = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos ||
      number.size() > 5) {
    *why = "DISPLAY=" + display + ": not of the form [host]:N[.S]";
    return false;
  }
  std::string host(rest.substr(0, colon));
  int n = std::atoi(std::string(number).c_str());

  if (host.empty() || host == "unix") {
    std::string path = socketDir + "/X" + std::to_string(n);
    // Linux X servers listen on an abstract socket as well as on the file.
    if (ConnectUnix(path, true) == 0) return true;
    int error = ConnectUnix(path, false);
    if (error == 0) return true;
    *why = "DISPLAY=" + display + ": " + path + ": " + std::strerror(error);
    return false;
  }
  std::string detail;
  if (ConnectTcp(host, 6000 + n, &detail) == 0) return true;
  *why = "DISPLAY=" + display + ": " + host + " port " + std::to_string(6000 + n) + ": " + detail;
  return false;
}

bool WaylandReachable(const std::string& name, const char* runtimeDir, std::string* why) {
  std::string path = name;
  if (name.front() != '/') {
    if (!runtimeDir || !*runtimeDir) {
      *why = "WAYLAND_DISPLAY=" + name + ": XDG_RUNTIME_DIR is not set";
      return false;
    }
    path = std::string(runtimeDir) + "/" + name;
  }
  int error = ConnectUnix(path, false);
  if (error == 0) return true;
  *why = "WAYLAND_DISPLAY=" + name + ": " + path + ": " + std::strerror(error);
  return false;
}

bool IsSet(const char* value) { return value && *value; }

}  // namespace

DisplayEnvironment DisplayEnvironment::FromProcess() {
  DisplayEnvironment env;
  env.qtPlatform = std::getenv("QT_QPA_PLATFORM");
  env.x11Display = std::getenv("DISPLAY");
  env.waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  env.runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  return env;
}

bool DisplayAvailable(const DisplayEnvironment& env, std::string* why) {
  std::string unused;
  std::string& reason = why ? *why : unused;
  reason.clear();
  if (IsSet(env.qtPlatform)) return true;
  if (!IsSet(env.x11Display) && !IsSet(env.waylandDisplay)) {
    reason = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    return false;
  }
  std::string waylandWhy, x11Why;
  if (IsSet(env.waylandDisplay) && WaylandReachable(env.waylandDisplay, env.runtimeDir, &waylandWhy))
    return true;
  if (IsSet(env.x11Display) && X11Reachable(env.x11Display, env.x11SocketDir, &x11Why)) return true;
  reason = waylandWhy.empty() ? x11Why : x11Why.empty() ? waylandWhy : x11Why + "; " + waylandWhy;
  return false;
}

bool DisplayAvailable(std::string* why) {
  return DisplayAvailable(DisplayEnvironment::FromProcess(), why);
}

}  // namespace vlx32
