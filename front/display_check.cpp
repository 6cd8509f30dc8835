#include "front/display_check.h"

#include "core/deadline_io.h"
#include "core/library_table.h"
#include "core/unique_fd.h"

#include <wayland-client.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

namespace vlx32 {
namespace {

using Clock = io::Clock;
using Fd = UniqueFd;

std::string Seconds(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// What a display server made of our connection. NoLibrary: libxcb or libwayland-client
// could not be loaded, so Qt's plugin cannot load either; the platform is passed over
// as with NoServer, and the user hears why, as for a missing plugin.
enum class Answer { Answers, NoServer, Silent, Refuses, NoLibrary };

struct Probe {
  Answer answer;
  std::string why;  // for all but Answers
};

bool IsSet(const char* value) { return value && *value; }

// As Qt orders its platforms: Wayland before X.
bool WaylandFirst(const DisplayEnvironment& env) {
  return IsSet(env.waylandDisplay) || IsSet(env.waylandSocket) ||
         (env.sessionType && std::string_view(env.sessionType) == "wayland");
}

// --- Qt's platform plugins ----------------------------------------------------------

// The file a platform's plugin has in Debian's Qt ("wayland" is the generic one).
std::string PluginFile(std::string_view platform) {
  if (platform == "wayland") return "libqwayland-generic.so";
  return "libq" + std::string(platform) + ".so";
}

// Whether Qt would find the plugin: in QT_QPA_PLATFORM_PLUGIN_PATH, in the
// "platforms" folder of an entry of QT_PLUGIN_PATH, or in its own folder.
bool PluginInstalled(const DisplayEnvironment& env, std::string_view platform) {
  if (env.qtOwnPluginFolder.empty()) return true;
  std::string file = PluginFile(platform);
  auto in = [&](const std::string& folder) {
    struct stat st{};
    return !folder.empty() && stat((folder + "/" + file).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (IsSet(env.qtPlatformPluginPath) && in(env.qtPlatformPluginPath)) return true;
  if (IsSet(env.qtPluginPath)) {
    for (std::string_view rest = env.qtPluginPath; !rest.empty();) {
      std::string_view entry = rest.substr(0, rest.find(':'));
      if (in(std::string(entry) + "/platforms")) return true;
      rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    }
  }
  return in(env.qtOwnPluginFolder + "/platforms");
}

std::string NotInstalled(std::string_view platform) {
  return "Qt's " + std::string(platform) + " platform plugin (" + PluginFile(platform) + ") is not installed";
}

// --- A child bounded by the deadline ---------------------------------------------

struct ChildEnd {
  std::string said;     // what it wrote to its pipe, the first 64 KiB
  bool inTime = false;  // it closed the pipe (or exited) before the deadline
  int status = 0;       // waitpid's
  int error = 0;        // pipe or fork failed
};

// Runs `body` in a child that writes to the descriptor it is given, and reads what
// it writes until it closes it or the deadline passes; a child still there then is
// killed. It ends with vlx32 too, and dumps no core: a platform plugin that aborts
// must not leave one in the user's current folder.
ChildEnd RunBounded(const std::function<void(int)>& body, Clock::time_point deadline) {
  int ends[2];
  ChildEnd end;
  if (pipe2(ends, O_CLOEXEC) != 0) {
    end.error = errno;
    return end;
  }
  Fd readEnd(ends[0]), writeEnd(ends[1]);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    end.error = errno;
    return end;
  }
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);  // vlx32 ended before the line above
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    body(writeEnd.get());
    _exit(0);
  }
  writeEnd.Reset();
  constexpr std::size_t kKeep = 64 * 1024;
  io::Transfer got;
  do {
    std::string more;
    got = io::ReadToEnd(readEnd.get(), more, kKeep, deadline);
    if (end.said.size() < kKeep) end.said.append(more, 0, kKeep - end.said.size());
  } while (got.error == EFBIG);
  // A process the child started may hold the pipe open: the child's exit decides.
  bool reaped = waitpid(child, &end.status, WNOHANG) == child;
  end.inTime = got.error == 0 || reaped;
  if (!reaped) {
    if (!end.inTime) kill(child, SIGKILL);
    while (waitpid(child, &end.status, 0) < 0 && errno == EINTR) {}
  }
  return end;
}

std::string HowItEnded(int status) {
  return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                             : "exit " + std::to_string(WEXITSTATUS(status));
}

// --- In the probing child: the display libraries --------------------------------

// Only the child that asks loads libxcb or libwayland-client, and with them libXau,
// libXdmcp, libbsd and libffi: vlx32 itself maps none of them, so a start without a
// display (or the child's few milliseconds) is all that pays for them. Each member is
// named and typed as the library's header declares it.
struct XcbLibrary {
  decltype(&::xcb_parse_display) xcb_parse_display;
  decltype(&::xcb_connect) xcb_connect;
  decltype(&::xcb_connection_has_error) xcb_connection_has_error;
  decltype(&::xcb_disconnect) xcb_disconnect;
};

// wayland-client-protocol.h writes its requests inline, as calls of wl_proxy_*
// with the interfaces' data: those go through the table too (see the requests below).
struct WaylandLibrary {
  decltype(&::wl_display_connect_to_fd) wl_display_connect_to_fd;
  decltype(&::wl_display_disconnect) wl_display_disconnect;
  decltype(&::wl_display_get_fd) wl_display_get_fd;
  decltype(&::wl_display_get_error) wl_display_get_error;
  decltype(&::wl_display_prepare_read) wl_display_prepare_read;
  decltype(&::wl_display_cancel_read) wl_display_cancel_read;
  decltype(&::wl_display_read_events) wl_display_read_events;
  decltype(&::wl_display_dispatch_pending) wl_display_dispatch_pending;
  decltype(&::wl_display_flush) wl_display_flush;
  decltype(&::wl_proxy_marshal_flags) wl_proxy_marshal_flags;
  decltype(&::wl_proxy_add_listener) wl_proxy_add_listener;
  decltype(&::wl_proxy_get_version) wl_proxy_get_version;
  decltype(&::wl_proxy_destroy) wl_proxy_destroy;
  decltype(&::wl_registry_interface) wl_registry_interface;
  decltype(&::wl_callback_interface) wl_callback_interface;
};

// The sonames of libxcb1 and libwayland-client0.
constexpr const char* kXcbLibrary = "libxcb.so.1";
constexpr const char* kWaylandLibrary = "libwayland-client.so.0";

// The table, or nullptr with the loader's line in `why`.
const XcbLibrary* LoadXcb(std::string* why) {
  static XcbLibrary table;
  static const bool ok = OpenLibraryTable(kXcbLibrary,
                                          {VLX32_SYMBOL(table, xcb_parse_display), VLX32_SYMBOL(table, xcb_connect),
                                           VLX32_SYMBOL(table, xcb_connection_has_error),
                                           VLX32_SYMBOL(table, xcb_disconnect)},
                                          why);
  return ok ? &table : nullptr;
}

const WaylandLibrary* LoadWayland(std::string* why) {
  static WaylandLibrary table;
  static const bool ok = OpenLibraryTable(
      kWaylandLibrary,
      {VLX32_SYMBOL(table, wl_display_connect_to_fd), VLX32_SYMBOL(table, wl_display_disconnect),
       VLX32_SYMBOL(table, wl_display_get_fd), VLX32_SYMBOL(table, wl_display_get_error),
       VLX32_SYMBOL(table, wl_display_prepare_read), VLX32_SYMBOL(table, wl_display_cancel_read),
       VLX32_SYMBOL(table, wl_display_read_events), VLX32_SYMBOL(table, wl_display_dispatch_pending),
       VLX32_SYMBOL(table, wl_display_flush), VLX32_SYMBOL(table, wl_proxy_marshal_flags),
       VLX32_SYMBOL(table, wl_proxy_add_listener), VLX32_SYMBOL(table, wl_proxy_get_version),
       VLX32_SYMBOL(table, wl_proxy_destroy), VLX32_SYMBOL(table, wl_registry_interface),
       VLX32_SYMBOL(table, wl_callback_interface)},
      why);
  return ok ? &table : nullptr;
}

// The header's inline requests the check makes, as it writes them.
wl_proxy* AsProxy(void* object) { return static_cast<wl_proxy*>(object); }

wl_registry* GetRegistry(const WaylandLibrary& wl, wl_display* display) {
  wl_proxy* proxy = AsProxy(display);
  return reinterpret_cast<wl_registry*>(wl.wl_proxy_marshal_flags(
      proxy, WL_DISPLAY_GET_REGISTRY, wl.wl_registry_interface, wl.wl_proxy_get_version(proxy), 0, nullptr));
}

wl_callback* Sync(const WaylandLibrary& wl, wl_display* display) {
  wl_proxy* proxy = AsProxy(display);
  return reinterpret_cast<wl_callback*>(wl.wl_proxy_marshal_flags(
      proxy, WL_DISPLAY_SYNC, wl.wl_callback_interface, wl.wl_proxy_get_version(proxy), 0, nullptr));
}

// --- In the probing child: its report to the parent ------------------------------

// One line per step: "?" and what the parent says if the child is killed now (the
// step it waits on), then "=", the answer's digit and its reason.
class Report {
 public:
  explicit Report(int fd) : FFd(fd) {}
  void Waiting(std::string_view why) { Line('?', why); }
  void Decided(const Probe& probe) {
    Line('=', std::string(1, static_cast<char>('0' + static_cast<int>(probe.answer))) + probe.why);
  }

 private:
  void Line(char kind, std::string_view text) {
    std::string line(1, kind);
    for (char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
    line += '\n';
    io::WriteFull(FFd, line);
  }
  int FFd;
};

// The reason the parent gives: the child's decision, else the step it was killed in.
Probe ReadReport(const ChildEnd& end, const std::string& silent) {
  std::string_view said = end.said;
  std::string waiting = silent;
  for (std::size_t at = 0; at < said.size();) {
    std::size_t stop = said.find('\n', at);
    if (stop == std::string_view::npos) break;  // cut off by the kill
    std::string_view line = said.substr(at, stop - at);
    at = stop + 1;
    if (line.size() >= 2 && line[0] == '=' && line[1] >= '0' && line[1] <= '4')
      return {static_cast<Answer>(line[1] - '0'), std::string(line.substr(2))};
    if (!line.empty() && line[0] == '?') waiting = line.substr(1);
  }
  if (!end.inTime) return {Answer::Silent, waiting};
  return {Answer::Refuses, "the display check ended without an answer (" + HowItEnded(end.status) + ")"};
}

// A non-blocking connect to a Unix socket: 0 or its errno (EAGAIN: the listen
// queue is full).
int ConnectUnix(std::string_view path, bool abstract, Fd* out) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
  if (path.size() + offset >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errno;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return errno;
  *out = std::move(fd);
  return 0;
}

void SetOrUnset(const char* name, const char* value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

// What the child's standard error (a memory file) got since `from`.
std::string WrittenSince(int file, off_t from) {
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = pread(file, buffer, sizeof buffer, from)) > 0; from += got)
    text.append(buffer, static_cast<std::size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// --- X11, in the child -------------------------------------------------------------

constexpr int kXTcpPort = 6000;

struct XDisplayName {
  std::string protocol;  // before a '/', as in "tcp/host:0"
  std::string host;
  int number = 0;
};

bool IsLocal(const XDisplayName& name) {
  return name.protocol == "unix" || name.host.empty() || name.host == "unix";
}

// The addresses libxcb would try for a TCP display.
struct Lookup {
  addrinfo* found = nullptr;
  ~Lookup() {
    if (found) freeaddrinfo(found);
  }
};

int LookUp(std::string host, int port, Lookup* out) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {  // an IPv6 address, as libxcb takes it
    host = host.substr(1, host.size() - 2);
    hints.ai_flags |= AI_NUMERICHOST;
    hints.ai_family = AF_INET6;
  }
  return getaddrinfo(host.empty() ? "localhost" : host.c_str(), std::to_string(port).c_str(), &hints, &out->found);
}

// Why libxcb got no connection set-up, found out again for the user's sake:
// libxcb says only that it failed. A socket that takes the connection means the
// server closed it.
Probe XFailure(const XDisplayName& name, const Lookup& lookup, Clock::time_point deadline) {
  constexpr std::string_view kClosed = "the X server closed the connection";
  if (IsLocal(name)) {
    std::string path = "/tmp/.X11-unix/X" + std::to_string(name.number);
    Fd fd;
    if (ConnectUnix(path, true, &fd) == 0) return {Answer::Refuses, std::string(kClosed)};
    int error = ConnectUnix(path, false, &fd);
    if (error == 0) return {Answer::Refuses, std::string(kClosed)};
    return {Answer::NoServer, path + ": " + std::strerror(error)};
  }
  int error = ECONNREFUSED;
  for (addrinfo* entry = lookup.found; entry; entry = entry->ai_next) {
    Fd fd(socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol));
    if (!fd) continue;
    if (connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) { error = errno; continue; }
      if ((error = io::WaitForEvent(fd.get(), POLLOUT, deadline)) != 0) continue;
      socklen_t length = sizeof error;
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) continue;
    }
    return {Answer::Refuses, std::string(kClosed)};
  }
  return {Answer::NoServer, name.host + " port " + std::to_string(kXTcpPort + name.number) + ": " + std::strerror(error)};
}

std::string CookieFile(const DisplayEnvironment& env) {
  if (IsSet(env.xAuthority)) return env.xAuthority;
  if (IsSet(env.home)) return std::string(env.home) + "/.Xauthority";
  return {};
}

Probe X11Probe(const DisplayEnvironment& env, Clock::time_point deadline, Report& report, int errors) {
  std::string display = env.x11Display;
  std::string prefix = "DISPLAY=" + display + ": ";
  // Without libxcb, Qt's xcb plugin cannot load either: no X for this start.
  std::string missing;
  const XcbLibrary* xcb = LoadXcb(&missing);
  if (!xcb) return {Answer::NoLibrary, prefix + missing};
  XDisplayName name;
  char* host = nullptr;
  int screen = 0;
  if (!xcb->xcb_parse_display(display.c_str(), &host, &name.number, &screen))
    return {Answer::NoServer, prefix + "not of the form [host]:N[.S]"};
  name.host = host;
  std::free(host);
  if (auto slash = display.rfind('/'); slash != std::string::npos) name.protocol = display.substr(0, slash);
  std::string within = " within " + Seconds(env.answerTimeout);

  Lookup lookup;
  if (!IsLocal(name)) {
    report.Waiting(prefix + "the name " + name.host + " was not looked up" + within);
    if (int rc = LookUp(name.host, kXTcpPort + name.number, &lookup); rc != 0)
      return {Answer::NoServer, prefix + name.host + ": " + gai_strerror(rc)};
  }
  // libXau reads the cookie file named by the environment, as Qt's libxcb does.
  SetOrUnset("XAUTHORITY", env.xAuthority);
  SetOrUnset("HOME", env.home);
  std::string cookies = CookieFile(env);
  struct stat st{};
  if (!cookies.empty() && stat(cookies.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    report.Waiting(prefix + "the cookie file " + cookies + " gave nothing" + within);
  else
    report.Waiting(prefix + "the X server did not answer" + within);

  off_t before = lseek(errors, 0, SEEK_END);
  xcb_connection_t* connection = xcb->xcb_connect(display.c_str(), &screen);
  int error = xcb->xcb_connection_has_error(connection);
  xcb->xcb_disconnect(connection);
  switch (error) {
    case 0: return {Answer::Answers, {}};
    case XCB_CONN_CLOSED_PARSE_ERR: return {Answer::NoServer, prefix + "not of the form [host]:N[.S]"};
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return {Answer::Refuses, prefix + "the X server has no screen " + std::to_string(screen)};
    case XCB_CONN_ERROR: break;
    default: return {Answer::Refuses, prefix + "libxcb error " + std::to_string(error)};
  }
  // libxcb writes the server's refusal to standard error.
  if (std::string reason = WrittenSince(errors, before); !reason.empty())
    return {Answer::Refuses, prefix + "the X server refuses the connection: " + reason};
  Probe failure = XFailure(name, lookup, deadline);
  failure.why = prefix + failure.why;
  return failure;
}

// --- Wayland, in the child ---------------------------------------------------------

void CallbackDone(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
constexpr wl_callback_listener kSyncListener = {.done = CallbackDone};

// A registry request and a sync, and the events up to the sync's done: the
// compositor has read and answered everything before it, as Qt's start needs.
Probe WaylandRoundTrip(const WaylandLibrary& wl, wl_display* display, Clock::time_point deadline,
                       const std::string& silent) {
  wl_registry* registry = GetRegistry(wl, display);
  wl_callback* sync = Sync(wl, display);
  bool done = false;
  // As wl_callback_add_listener: the listener is read, never written.
  auto* listener = const_cast<wl_callback_listener*>(&kSyncListener);
  wl.wl_proxy_add_listener(AsProxy(sync), reinterpret_cast<void (**)(void)>(listener), &done);
  int fd = wl.wl_display_get_fd(display);
  Probe result{Answer::Answers, {}};
  while (!done) {
    if (wl.wl_display_prepare_read(display) != 0) {
      if (wl.wl_display_dispatch_pending(display) < 0) break;
      continue;
    }
    while (wl.wl_display_flush(display) < 0 && errno == EAGAIN) {
      if (io::WaitForEvent(fd, POLLOUT, deadline) != 0) break;
    }
    if (io::WaitForEvent(fd, POLLIN, deadline) != 0) {
      wl.wl_display_cancel_read(display);
      result = {Answer::Silent, silent};
      break;
    }
    if (wl.wl_display_read_events(display) < 0 || wl.wl_display_dispatch_pending(display) < 0) break;
  }
  if (!done && result.answer == Answer::Answers) {
    int error = wl.wl_display_get_error(display);
    result = {Answer::Refuses, error == EPROTO ? "the compositor reports an error"
                               : error == EPIPE || error == ECONNRESET || error == 0
                                   ? "the compositor closed the connection"
                                   : std::string("the compositor's answer: ") + std::strerror(error)};
  }
  wl.wl_proxy_destroy(AsProxy(sync));
  wl.wl_proxy_destroy(AsProxy(registry));
  return result;
}

Probe WaylandProbe(const std::string& name, const DisplayEnvironment& env, Clock::time_point deadline,
                   Report& report) {
  std::string prefix = "WAYLAND_DISPLAY=" + name + ": ";
  std::string path = name;
  if (name.front() != '/') {
    if (!IsSet(env.runtimeDir)) return {Answer::NoServer, prefix + "XDG_RUNTIME_DIR is not set"};
    path = std::string(env.runtimeDir) + "/" + name;
  }
  std::string silent = prefix + "the compositor did not answer within " + Seconds(env.answerTimeout);
  report.Waiting(silent);
  // Non-blocking, so that a full listen queue is waited out against the deadline:
  // Qt's blocking connect would wait on it.
  Fd fd;
  int error;
  while ((error = ConnectUnix(path, false, &fd)) == EAGAIN) {
    int left = io::PollTimeout(deadline);
    if (left == 0) return {Answer::Silent, silent};
    poll(nullptr, 0, std::min(left, 10));  // the kernel offers no wait for a free place in the queue
  }
  if (error != 0) return {Answer::NoServer, prefix + path + ": " + std::strerror(error)};
  // Without libwayland-client, Qt's wayland plugin cannot load either: as no compositor.
  std::string missing;
  const WaylandLibrary* wl = LoadWayland(&missing);
  if (!wl) return {Answer::NoLibrary, prefix + missing};
  wl_display* display = wl->wl_display_connect_to_fd(fd.Release());  // it takes the socket
  if (!display) return {Answer::Refuses, prefix + "libwayland-client: " + std::strerror(errno)};
  Probe probe = WaylandRoundTrip(*wl, display, deadline, silent);
  wl->wl_display_disconnect(display);
  if (probe.answer == Answer::Refuses) probe.why = prefix + probe.why;
  return probe;
}

// The probe of one display in a child bounded by the deadline.
Probe AskInChild(const DisplayEnvironment& env, Clock::time_point deadline, bool wayland) {
  ChildEnd end = RunBounded(
      [&](int fd) {
        // A server that hangs up must not end the child before it reports.
        signal(SIGPIPE, SIG_IGN);
        // The libraries' complaints (libxcb writes a refusal's reason there) are kept
        // for the reason, never shown.
        int errors = memfd_create("vlx32-display-check", MFD_CLOEXEC);
        if (errors >= 0) dup2(errors, STDERR_FILENO);
        Report report(fd);
        Probe probe = wayland ? WaylandProbe(IsSet(env.waylandDisplay) ? env.waylandDisplay : "wayland-0", env,
                                             deadline, report)
                              : X11Probe(env, deadline, report, errors >= 0 ? errors : STDERR_FILENO);
        report.Decided(probe);
      },
      deadline);
  if (end.error != 0) return {Answer::Refuses, std::string("cannot ask the display: ") + std::strerror(end.error)};
  return ReadReport(end, "the display did not answer within " + Seconds(env.answerTimeout));
}

// A compositor that handed its connection over answers: it made it for us. It is
// never spoken on here, since the window's start would then find it in use.
Probe AskWayland(const DisplayEnvironment& env, Clock::time_point deadline) {
  if (IsSet(env.waylandSocket)) {
    if (NamesOpenSocket(env.waylandSocket)) return {Answer::Answers, {}};
    return {Answer::NoServer, std::string("WAYLAND_SOCKET=") + env.waylandSocket + ": no such open socket"};
  }
  return AskInChild(env, deadline, true);
}

Probe AskX(const DisplayEnvironment& env, Clock::time_point deadline) {
  if (!IsSet(env.x11Display)) return {Answer::NoServer, "DISPLAY is not set"};
  return AskInChild(env, deadline, false);
}

struct Decision {
  Probe probe;
  std::string platform;
  bool pluginMissing = false;  // a platform was passed over for want of its plugin
};

// Whether `probe` found no display library: it then counts as no server there.
bool LibraryMissing(Probe& probe) {
  if (probe.answer != Answer::NoLibrary) return false;
  probe.answer = Answer::NoServer;
  return true;
}

void AddReason(std::string& reasons, const std::string& why) {
  if (why.empty()) return;
  if (!reasons.empty()) reasons += "; ";
  reasons += why;
}

// QT_QPA_PLATFORM's list ("wayland;xcb", "xcb:dpi=96"), each entry in turn as Qt
// tries them: one whose server is not there passes on, one that stays silent is final.
Decision DecideNamed(const DisplayEnvironment& env, Clock::time_point deadline) {
  std::string prefix = std::string("QT_QPA_PLATFORM=") + env.qtPlatform + ": ";
  std::string reasons;
  bool pluginMissing = false;
  for (std::string_view rest = env.qtPlatform; !rest.empty();) {
    std::string_view entry = rest.substr(0, rest.find(';'));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    std::string_view name = entry.substr(0, entry.find(':'));
    if (name.empty()) continue;
    // These draw into memory: no server to wait for.
    if (name == "offscreen" || name == "minimal") return {{Answer::Answers, {}}, std::string(entry)};
    if (!PluginInstalled(env, name)) {
      AddReason(reasons, NotInstalled(name));
      pluginMissing = true;
      continue;
    }
    Probe probe{Answer::Answers, {}};
    if (name.starts_with("wayland")) probe = AskWayland(env, deadline);
    else if (name == "xcb") probe = AskX(env, deadline);
    pluginMissing |= LibraryMissing(probe);
    if (probe.answer == Answer::Answers) return {probe, std::string(entry)};
    if (probe.answer == Answer::Silent) return {{Answer::Silent, prefix + probe.why}, {}, pluginMissing};
    AddReason(reasons, probe.why);
  }
  return {{Answer::NoServer, prefix + (reasons.empty() ? "no platform named" : reasons)}, {}, pluginMissing};
}

Decision Decide(const DisplayEnvironment& env, Clock::time_point deadline) {
  if (IsSet(env.qtPlatform)) return DecideNamed(env, deadline);
  bool waylandFirst = WaylandFirst(env);
  if (!IsSet(env.x11Display) && !waylandFirst)
    return {{Answer::NoServer, "neither DISPLAY nor WAYLAND_DISPLAY is set"}, {}};
  std::string waylandWhy;
  bool pluginMissing = false;
  if (waylandFirst) {
    if (!PluginInstalled(env, "wayland")) {
      // Qt then passes on to X, whatever the compositor would have said.
      waylandWhy = NotInstalled("wayland");
      pluginMissing = true;
    } else {
      Probe wayland = AskWayland(env, deadline);
      pluginMissing |= LibraryMissing(wayland);
      // Qt passes on to X only when no compositor took the connection.
      if (wayland.answer != Answer::NoServer) return {wayland, "wayland"};
      waylandWhy = wayland.why;
    }
  }
  if (!IsSet(env.x11Display)) return {{Answer::NoServer, waylandWhy}, {}, pluginMissing};
  if (!PluginInstalled(env, "xcb")) {
    std::string why = NotInstalled("xcb");
    AddReason(why, waylandWhy);
    return {{Answer::NoServer, why}, {}, true};
  }
  Probe x11 = AskX(env, deadline);
  pluginMissing |= LibraryMissing(x11);
  if (x11.answer == Answer::NoServer) AddReason(x11.why, waylandWhy);
  return {x11, "xcb", pluginMissing};
}

}  // namespace

DisplayEnvironment DisplayEnvironment::FromProcess() {
  DisplayEnvironment env;
  env.qtPlatform = std::getenv("QT_QPA_PLATFORM");
  env.x11Display = std::getenv("DISPLAY");
  env.waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  env.waylandSocket = std::getenv("WAYLAND_SOCKET");
  env.runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  env.sessionType = std::getenv("XDG_SESSION_TYPE");
  env.xAuthority = std::getenv("XAUTHORITY");
  env.home = std::getenv("HOME");
  env.qtPlatformPluginPath = std::getenv("QT_QPA_PLATFORM_PLUGIN_PATH");
  env.qtPluginPath = std::getenv("QT_PLUGIN_PATH");
  env.qtOwnPluginFolder = kQtPluginFolder;
  return env;
}

#ifndef VLX32_QT_PLUGIN_FOLDER
#define VLX32_QT_PLUGIN_FOLDER ""
#endif
const char* const kQtPluginFolder = VLX32_QT_PLUGIN_FOLDER;

bool NamesOpenSocket(const char* value) {
  if (!IsSet(value)) return false;
  char* end = nullptr;
  errno = 0;
  long fd = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || fd < 0 || fd > 65535) return false;
  struct stat st{};
  return fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool DisplayAvailable(const DisplayEnvironment& env, std::string* why, std::string* platform, bool* pluginMissing) {
  Decision decision = Decide(env, Clock::now() + env.answerTimeout);
  bool answers = decision.probe.answer == Answer::Answers;
  if (pluginMissing) *pluginMissing = !answers && decision.pluginMissing;
  if (why) *why = answers ? std::string() : decision.probe.why;
  if (platform) *platform = answers ? decision.platform : std::string();
  return answers;
}

bool RoomForWindow(std::string* why) {
  rlimit files{}, space{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur < kWindowFiles) {
    *why = "ulimit -n: no more than " + std::to_string(files.rlim_cur) + " files may be open; the window needs " +
           std::to_string(kWindowFiles);
    return false;
  }
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY && space.rlim_cur < kWindowAddressSpace) {
    *why = "ulimit -v: the address space is limited to " + std::to_string(space.rlim_cur >> 20) +
           " MiB; the window needs " + std::to_string(kWindowAddressSpace >> 20) + " MiB";
    return false;
  }
  return true;
}

bool DisplayAvailable(std::string* why) {
  return DisplayAvailable(DisplayEnvironment::FromProcess(), why);
}

}  // namespace vlx32
