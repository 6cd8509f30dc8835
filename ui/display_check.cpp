/*
 * Decides whether a display is usable by connecting to it and speaking just enough of the X11 or
 * Wayland protocol to get an answer, or by starting a named platform in a forked child. Decide
 * picks the candidate from the environment, a probe opens the socket, and a handshake turns the
 * reply into a Probe, a verdict with its reason. One absolute deadline is set at the entry and
 * handed down, so time spent on a first candidate is taken from the next. Sockets and pipe ends
 * sit in Fd objects, which close them on early returns.
 */
#include "ui/display_check.h"

#include "core/unique_fd.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace vlx32 {
namespace {

using Clock = std::chrono::steady_clock;

using Fd = UniqueFd;

// Clamped at zero because poll takes a negative timeout as no timeout at all; past the deadline it
// then looks once and returns.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string Seconds(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Waits for `events` on `fd` until the deadline: true when ready.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd wait{.fd = fd, .events = events, .revents = 0};
    // The time left is worked out anew after an interrupting signal, so signals cannot stretch the
    // wait. A result above zero may also mean a hang-up or an error, which the caller's next call
    // on the descriptor reports.
    int ready = poll(&wait, 1, MillisecondsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

enum class Read { Done, Silent, Closed, Failed };

// Reads exactly `size` bytes before the deadline.
Read ReadExactly(int fd, void* buffer, std::size_t size, Clock::time_point deadline) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  // A stream may deliver the bytes in pieces, so `done` counts them up. A size of 0 returns Done
  // without touching the socket, as for a refusal without a reason or an event without a body.
  while (done < size) {
    if (!WaitFor(fd, POLLIN, deadline)) return Read::Silent;
    // MSG_DONTWAIT because ConnectUnix returns blocking sockets: if the data poll announced is
    // gone, recv gives EAGAIN and the loop goes back to the timed wait.
    ssize_t got = recv(fd, bytes + done, size - done, MSG_DONTWAIT);
    if (got == 0) return Read::Closed;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno == ECONNRESET ? Read::Closed : Read::Failed;  // a hang-up before reading all we sent
    }
    done += static_cast<std::size_t>(got);
  }
  return Read::Done;
}

// Sends all of `bytes` before the deadline; false with errno (ETIMEDOUT: the
// server does not read).
bool SendAll(int fd, const std::vector<unsigned char>& bytes, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: a server that hangs up must not end vlx32 with SIGPIPE.
    ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EAGAIN) {
      if (!WaitFor(fd, POLLOUT, deadline)) {
        // Set by hand, as poll leaves no such errno on a timeout; SendFailure tells a silent
        // server from a refusing one by it.
        errno = ETIMEDOUT;
        return false;
      }
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// The connected socket, or the errno of the failed connect.
struct Connection {
  Fd fd;
  int error = 0;
};

Connection ConnectUnix(std::string_view path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
  // With Linux's 108-byte sun_path, a file path may have 107 bytes, leaving room for its closing
  // NUL, and an abstract name 106 after its leading one.
  if (path.size() + offset >= sizeof address.sun_path) return {Fd(), ENAMETOOLONG};
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // The length decides which bytes belong to an abstract name, so no closing NUL may be counted
  // there. "/tmp/.X11-unix/X0" has 17 bytes: 2 + 1 + 17 = 20 for the abstract name, 2 + 17 + 1 =
  // 20 for the file.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                            (abstract ? 0 : 1));
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return {Fd(), errno};
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return {Fd(), errno};
  return {std::move(fd), 0};
}

// A connection to host:port before the deadline; `detail` says why not.
Connection ConnectTcp(const std::string& host, int port, Clock::time_point deadline, std::string* detail) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    *detail = gai_strerror(rc);
    return {Fd(), EHOSTUNREACH};
  }
  Connection result{Fd(), ECONNREFUSED};
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    // Non-blocking, so that a connect in progress returns with EINPROGRESS and the wait for it can
    // end at the deadline.
    Fd fd(socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol));
    if (fd.get() < 0) { result.error = errno; continue; }
    if (connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) { result.error = errno; continue; }
      if (!WaitFor(fd.get(), POLLOUT, deadline)) { result.error = ETIMEDOUT; continue; }
      // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
      int soError = 0;
      socklen_t soLength = sizeof soError;
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &soLength);
      if (soError != 0) { result.error = soError; continue; }
    }
    result = {std::move(fd), 0};
    break;
  }
  freeaddrinfo(found);
  if (result.error != 0 && detail->empty()) *detail = std::strerror(result.error);
  return result;
}

// What a display server made of our greeting.
enum class Answer { Answers, NoServer, Silent, Refuses };

// Decide branches on `answer`: NoServer from Wayland passes on to X, and Refuses from X allows a
// trial in a child. Silent is final for both.
struct Probe {
  Answer answer;
  std::string why;  // for all but Answers
};

// A greeting that could not be sent: the server does not read, or hung up first.
Probe SendFailure(int error, const std::string& silent, const std::string& server) {
  if (error == ETIMEDOUT) return {Answer::Silent, silent};
  if (error == EPIPE || error == ECONNRESET) return {Answer::Refuses, server + " closed the connection"};
  return {Answer::Refuses, server + ": " + std::strerror(error)};
}

// --- X11 ---------------------------------------------------------------------------

constexpr std::uint16_t kFamilyInternet = 0;
constexpr std::uint16_t kFamilyInternet6 = 6;
constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;
constexpr std::string_view kMitCookie = "MIT-MAGIC-COOKIE-1";

// Which cookie file entries a connection matches, as libXau compares them.
struct XAuthAddress {
  std::uint16_t family;
  std::string address;
  std::string number;
};

// The cookie of the first MIT-MAGIC-COOKIE-1 entry that matches, or nullopt. The
// file is a list of entries of five fields (family, then four counted strings, each
// a big-endian 16-bit length and its bytes); a cut-off entry ends the list.
std::optional<std::string> FindCookie(const std::string& file, const XAuthAddress& want) {
  // Only a regular file, opened without blocking: a FIFO there must not hold vlx32.
  Fd fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st{};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string data;
  char buffer[4096];
  // Reading stops once 1 MiB is in, so a huge file costs bounded memory; an entry cut off there
  // ends the search like any other cut-off one.
  for (ssize_t got; data.size() < (1u << 20) && (got = read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  std::size_t at = 0;
  auto u16 = [&](std::uint16_t* value) {
    // `at` never passes data.size(), as both readers check before they advance; the unsigned
    // subtraction therefore cannot wrap.
    if (data.size() - at < 2) return false;
    *value = static_cast<std::uint16_t>((static_cast<unsigned char>(data[at]) << 8) |
                                        static_cast<unsigned char>(data[at + 1]));
    at += 2;
    return true;
  };
  auto counted = [&](std::string* value) {
    std::uint16_t length = 0;
    if (!u16(&length) || data.size() - at < length) return false;
    *value = data.substr(at, length);
    at += length;
    return true;
  };
  while (at < data.size()) {
    std::uint16_t family = 0;
    std::string address, number, name, cookie;
    // The || chain runs left to right, which reads the fields in file order; the lambdas move `at`
    // past them even in entries that do not match.
    if (!u16(&family) || !counted(&address) || !counted(&number) || !counted(&name) || !counted(&cookie))
      return std::nullopt;
    // A wild entry matches whatever its address says, and an empty number matches any display.
    // Entries for other authorisation names are passed over, and the first full match wins.
    bool addressMatches = family == kFamilyWild || (family == want.family && address == want.address);
    bool numberMatches = number.empty() || number == want.number;
    if (addressMatches && numberMatches && name == kMitCookie) return cookie;
  }
  return std::nullopt;
}

void Put16(std::vector<unsigned char>* out, std::uint16_t value) {
  out->push_back(static_cast<unsigned char>(value & 0xff));  // little-endian, as announced
  out->push_back(static_cast<unsigned char>(value >> 8));
}

// Pads the whole buffer to a multiple of 4, which pads this field correctly only because what
// stands before it is already a multiple of 4.
void PutPadded(std::vector<unsigned char>* out, std::string_view bytes) {
  out->insert(out->end(), bytes.begin(), bytes.end());
  while (out->size() % 4 != 0) out->push_back(0);
}

// The connection set-up: byte order, protocol 11.0, the authorisation, then the
// reply's first 8 bytes: 1 success, 0 failed, 2 authenticate, each with its reason.
Probe XHandshake(int fd, const std::optional<std::string>& cookie, Clock::time_point deadline,
                 std::chrono::milliseconds timeout) {
  std::string_view name = cookie ? kMitCookie : std::string_view{};
  std::string_view data = cookie ? std::string_view(*cookie) : std::string_view{};
  // The fixed part takes 12 bytes: the byte order 'l' for little-endian, an unused byte, and five
  // 16-bit values, the last of them unused. With the 18-byte name and a 16-byte cookie the request
  // grows to 30, padded to 32, then 48 bytes. Without a cookie both lengths are 0 and the 12 bytes
  // go alone.
  std::vector<unsigned char> request{'l', 0};
  Put16(&request, 11);
  Put16(&request, 0);
  Put16(&request, static_cast<std::uint16_t>(name.size()));
  Put16(&request, static_cast<std::uint16_t>(data.size()));
  Put16(&request, 0);
  PutPadded(&request, name);
  PutPadded(&request, data);
  std::string silent = "the X server did not answer within " + Seconds(timeout);
  if (!SendAll(fd, request, deadline))
    return SendFailure(errno, silent, "the X server");

  std::array<unsigned char, 8> header{};
  switch (ReadExactly(fd, header.data(), header.size(), deadline)) {
    case Read::Done: break;
    case Read::Silent: return {Answer::Silent, silent};
    case Read::Closed: return {Answer::Refuses, "the X server closed the connection"};
    case Read::Failed: return {Answer::Refuses, std::string("the X server's answer: ") + std::strerror(errno)};
  }
  if (header[0] == 1) return {Answer::Answers, {}};
  // The length is little-endian as announced and counts 4-byte units: bytes 5 and 0 mean 20 bytes
  // of reason, and the largest value, 65535, means 262140.
  std::size_t extra = 4u * static_cast<std::size_t>(header[6] | (header[7] << 8));
  std::string reason(extra, '\0');
  if (ReadExactly(fd, reason.data(), reason.size(), deadline) != Read::Done) reason.clear();
  // A failed reply gives the reason's exact length in its second byte, which cuts off the padding:
  // 18 of 20 bytes, say. The authenticate reply has no such count, so the loop below strips its
  // trailing NULs.
  if (header[0] == 0) reason.resize(std::min<std::size_t>(header[1], reason.size()));
  while (!reason.empty() && (reason.back() == '\0' || reason.back() == '\n' || reason.back() == ' '))
    reason.pop_back();
  for (char& c : reason)
    if (c == '\n' || c == '\r') c = ' ';
  std::string what = header[0] == 0 ? "the X server refuses the connection" : "the X server asks for more authentication";
  return {Answer::Refuses, reason.empty() ? what : what + ": " + reason};
}

std::string CookieFile(const DisplayEnvironment& env) {
  if (env.xAuthority && *env.xAuthority) return env.xAuthority;
  if (env.home && *env.home) return std::string(env.home) + "/.Xauthority";
  return {};
}

// All of the IPv4 network 127 counts, as do IPv6's own loopback address and an IPv4 one mapped
// into IPv6, whose first IPv4 byte stands at index 12. A failed getpeername counts as not
// loopback.
bool IsLoopback(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  if (peer.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr) >> 24) == 127;
  if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

// How the cookie file names the peer of a TCP connection; loopback counts as local.
XAuthAddress TcpAddress(int fd, const std::string& hostName, const std::string& number) {
  if (IsLoopback(fd)) return {kFamilyLocal, hostName, number};
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
  if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr;
    // A mapped IPv4 peer is looked up as IPv4: the last 4 of its 16 bytes are the address as an
    // IPv4 entry stores it.
    if (IN6_IS_ADDR_V4MAPPED(&a)) return {kFamilyInternet, std::string(reinterpret_cast<const char*>(a.s6_addr) + 12, 4), number};
    return {kFamilyInternet6, std::string(reinterpret_cast<const char*>(a.s6_addr), 16), number};
  }
  const auto& a = reinterpret_cast<sockaddr_in*>(&peer)->sin_addr;
  return {kFamilyInternet, std::string(reinterpret_cast<const char*>(&a), 4), number};
}

// "[protocol/][host]:N[.S]" as libxcb reads it.
Probe X11Probe(const DisplayEnvironment& env, Clock::time_point deadline) {
  // Decide calls this only with a DISPLAY that is set. "tcp/box:10.0" loses "tcp/", then splits at
  // its last colon into host "box" and number "10", which leads to port 6010.
  std::string display = env.x11Display;
  std::string prefix = "DISPLAY=" + display + ": ";
  std::string_view rest = display;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  auto colon = rest.rfind(':');
  std::string_view number = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  // Five digits at most keep the value within atoi's range. A missing colon ends here too, as it
  // leaves the number empty, so `colon` is valid below.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos || number.size() > 5)
    return {Answer::NoServer, prefix + "not of the form [host]:N[.S]"};
  std::string host(rest.substr(0, colon));
  int n = std::atoi(std::string(number).c_str());

  Connection connection;
  XAuthAddress address{kFamilyLocal, env.hostName, std::string(number)};
  if (host.empty() || host == "unix") {
    std::string path = env.x11SocketDir + "/X" + std::to_string(n);
    // Linux X servers listen on an abstract socket as well as on the file.
    connection = ConnectUnix(path, true);
    if (connection.error != 0) connection = ConnectUnix(path, false);
    if (connection.error != 0) return {Answer::NoServer, prefix + path + ": " + std::strerror(connection.error)};
  } else {
    std::string detail;
    connection = ConnectTcp(host, 6000 + n, deadline, &detail);
    if (connection.error != 0)
      return {Answer::NoServer, prefix + host + " port " + std::to_string(6000 + n) + ": " + detail};
    // Only a connected socket tells which address was reached, and the cookie entry is looked up
    // by that.
    address = TcpAddress(connection.fd.get(), env.hostName, address.number);
  }
  std::string file = CookieFile(env);
  auto cookie = file.empty() ? std::nullopt : FindCookie(file, address);
  Probe probe = XHandshake(connection.fd.get(), cookie, deadline, env.answerTimeout);
  probe.why = probe.answer == Answer::Answers ? std::string() : prefix + probe.why;
  return probe;
}

// --- Wayland -----------------------------------------------------------------------

void PutWord(std::vector<unsigned char>* out, std::uint32_t word) {
  auto* bytes = reinterpret_cast<const unsigned char*>(&word);  // Wayland uses the host's order
  out->insert(out->end(), bytes, bytes + 4);
}

// wl_display.get_registry(2) and wl_display.sync(3), then events until the
// callback's done: the compositor has read and answered everything before it.
Probe WaylandHandshake(int fd, Clock::time_point deadline, std::chrono::milliseconds timeout) {
  // Object 1 is the display by protocol; 2 and 3 are ids this client gives to its two new objects,
  // and a fresh connection has them free.
  constexpr std::uint32_t kDisplay = 1, kRegistry = 2, kCallback = 3;
  constexpr std::uint32_t kSync = 0, kGetRegistry = 1, kError = 0, kDone = 0;
  std::vector<unsigned char> request;
  PutWord(&request, kDisplay);
  // The second word holds the message size in its upper half and the opcode in the lower: (12 <<
  // 16) | 1 is 0x000c0001, the 12 bytes being the object, this word and one argument.
  PutWord(&request, (12u << 16) | kGetRegistry);
  PutWord(&request, kRegistry);
  PutWord(&request, kDisplay);
  PutWord(&request, (12u << 16) | kSync);
  PutWord(&request, kCallback);
  std::string silent = "the compositor did not answer within " + Seconds(timeout);
  if (!SendAll(fd, request, deadline))
    return SendFailure(errno, silent, "the compositor");
  // The registry's events may come first, as sync was requested last; they are read and dropped
  // until the callback's event arrives.
  for (;;) {
    std::array<std::uint32_t, 2> header{};
    switch (ReadExactly(fd, header.data(), sizeof header, deadline)) {
      case Read::Done: break;
      case Read::Silent: return {Answer::Silent, silent};
      case Read::Closed: return {Answer::Refuses, "the compositor closed the connection"};
      case Read::Failed: return {Answer::Refuses, std::string("the compositor's answer: ") + std::strerror(errno)};
    }
    std::uint32_t size = header[1] >> 16, opcode = header[1] & 0xffff;
    // The size includes the 8-byte header, so a smaller one would make size - 8 wrap below.
    if (size < 8 || size % 4 != 0) return {Answer::Refuses, "the compositor's answer is no Wayland message"};
    if (header[0] == kCallback && opcode == kDone) return {Answer::Answers, {}};
    if (header[0] == kDisplay && opcode == kError) return {Answer::Refuses, "the compositor reports an error"};
    // The body has to be taken off the stream even though nothing looks at it, or its bytes would
    // be read as the next header.
    std::string body(size - 8, '\0');
    if (ReadExactly(fd, body.data(), body.size(), deadline) != Read::Done) return {Answer::Silent, silent};
  }
}

Probe WaylandProbe(const std::string& name, const char* runtimeDir, Clock::time_point deadline,
                   std::chrono::milliseconds timeout) {
  std::string prefix = "WAYLAND_DISPLAY=" + name + ": ";
  std::string path = name;
  if (name.front() != '/') {
    if (!runtimeDir || !*runtimeDir) return {Answer::NoServer, prefix + "XDG_RUNTIME_DIR is not set"};
    path = std::string(runtimeDir) + "/" + name;
  }
  Connection connection = ConnectUnix(path, false);
  if (connection.error != 0) return {Answer::NoServer, prefix + path + ": " + std::strerror(connection.error)};
  Probe probe = WaylandHandshake(connection.fd.get(), deadline, timeout);
  probe.why = probe.answer == Answer::Answers ? std::string() : prefix + probe.why;
  return probe;
}

// --- A named platform, tried in a child --------------------------------------------

// The first line the child wrote that says something.
std::string FirstLine(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      std::string out(line.substr(0, 200));
      while (!out.empty() && (out.back() == '\r' || out.back() == ' ')) out.pop_back();
      return out;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

Probe TryInChild(const std::function<void()>& tryPlatform, const std::string& prefix,
                 Clock::time_point deadline, std::chrono::milliseconds timeout) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {Answer::Refuses, prefix + "cannot try it: " + std::strerror(errno)};
  Fd readEnd(ends[0]), writeEnd(ends[1]);
  pid_t child = fork();
  if (child < 0) return {Answer::Refuses, prefix + "cannot try it: " + std::strerror(errno)};
  if (child == 0) {
    // Before any Qt object and any thread: the child may start Qt as the parent would.
    dup2(writeEnd.get(), STDERR_FILENO);
    tryPlatform();
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be written a second time.
    _exit(0);
  }
  // The parent must give up its writing end: while that is open, read would never report the end
  // of the child's output.
  writeEnd.Reset();
  std::string said;
  bool silent = false;
  for (;;) {
    if (!WaitFor(readEnd.get(), POLLIN, deadline)) {
      silent = true;
      break;
    }
    char buffer[512];
    ssize_t got = read(readEnd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Past the limit the output is still read but dropped, so a talkative child does not block on
    // a full pipe.
    if (said.size() < 8192) said.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  bool reaped = false;
  if (silent) {
    // The pipe may be held open by a process the child started; the child decides.
    reaped = waitpid(child, &status, WNOHANG) == child;
    // A child that has already ended is judged by its exit status below. One still running is
    // killed first, so that the blocking waitpid then ends.
    if (reaped) silent = false;
    else kill(child, SIGKILL);
  }
  while (!reaped && waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  if (silent) return {Answer::Silent, prefix + "the platform did not start within " + Seconds(timeout)};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {Answer::Answers, {}};
  std::string line = FirstLine(said);
  if (line.empty())
    line = WIFSIGNALED(status) ? "Qt cannot start it (signal " + std::to_string(WTERMSIG(status)) + ")"
                               : "Qt cannot start it (exit " + std::to_string(WEXITSTATUS(status)) + ")";
  return {Answer::Refuses, prefix + line};
}

bool IsSet(const char* value) { return value && *value; }

// The first platform of a list such as "wayland;xcb" or "xcb:dpi=96", without options.
std::string_view FirstPlatform(std::string_view platforms) {
  std::string_view first = platforms.substr(0, platforms.find(';'));
  return first.substr(0, first.find(':'));
}

Probe Decide(const DisplayEnvironment& env, Clock::time_point deadline) {
  if (IsSet(env.qtPlatform)) {
    std::string_view first = FirstPlatform(env.qtPlatform);
    // These draw into memory: no server to wait for, nothing to try.
    if (first == "offscreen" || first == "minimal" || !env.tryPlatform) return {Answer::Answers, {}};
    return TryInChild(env.tryPlatform, std::string("QT_QPA_PLATFORM=") + env.qtPlatform + ": ", deadline,
                      env.answerTimeout);
  }
  bool waylandFirst = IsSet(env.waylandDisplay) || (env.sessionType && std::string_view(env.sessionType) == "wayland");
  if (!IsSet(env.x11Display) && !waylandFirst)
    return {Answer::NoServer, "neither DISPLAY nor WAYLAND_DISPLAY is set"};
  std::string waylandWhy;
  if (waylandFirst) {
    Probe wayland = WaylandProbe(IsSet(env.waylandDisplay) ? env.waylandDisplay : "wayland-0", env.runtimeDir,
                                 deadline, env.answerTimeout);
    // Qt passes on to X only when no compositor took the connection.
    if (wayland.answer != Answer::NoServer) return wayland;
    waylandWhy = wayland.why;
  }
  if (!IsSet(env.x11Display)) return {Answer::NoServer, waylandWhy};
  Probe x11 = X11Probe(env, deadline);
  // The handshake offers one cookie of one kind, so its refusal is checked against the platform
  // itself, in whatever time is left. If that starts, the display is usable; if not, X's own
  // reason is reported.
  if (x11.answer == Answer::Refuses && env.tryPlatform) {
    Probe tried = TryInChild(env.tryPlatform, "", deadline, env.answerTimeout);
    if (tried.answer == Answer::Answers) return tried;
  }
  if (x11.answer == Answer::NoServer && !waylandWhy.empty()) x11.why += "; " + waylandWhy;
  return x11;
}

}  // namespace

// The pointers lead into the process's environment, so they hold only as long as those variables
// are not changed. tryPlatform stays empty, which makes Decide take a named platform as given.
DisplayEnvironment DisplayEnvironment::FromProcess() {
  DisplayEnvironment env;
  env.qtPlatform = std::getenv("QT_QPA_PLATFORM");
  env.x11Display = std::getenv("DISPLAY");
  env.waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  env.runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  env.sessionType = std::getenv("XDG_SESSION_TYPE");
  env.xAuthority = std::getenv("XAUTHORITY");
  env.home = std::getenv("HOME");
  // The last byte stays NUL whatever gethostname writes, as a name that is cut short may come
  // without one.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) env.hostName = host;
  return env;
}

bool DisplayAvailable(const DisplayEnvironment& env, std::string* why) {
  // The clock starts here, once, for the Wayland, X and child steps together.
  Probe probe = Decide(env, Clock::now() + env.answerTimeout);
  if (why) *why = probe.answer == Answer::Answers ? std::string() : probe.why;
  return probe.answer == Answer::Answers;
}

bool DisplayAvailable(std::string* why) {
  return DisplayAvailable(DisplayEnvironment::FromProcess(), why);
}

}  // namespace vlx32
