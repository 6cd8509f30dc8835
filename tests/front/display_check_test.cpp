// The display check against stand-in servers and real Xvfb and weston, in private
// mount, network and host-name namespaces: /tmp/.X11-unix, the abstract sockets,
// the resolver and the host name the cookie file names are the test's own.
#include "front/display_check.h"
#include "tests/support/probe_support.h"
#include "tests/support/requirements.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vlx32 {
namespace {

namespace fs = std::filesystem;

// Why every row skips: the kernel gives the process no private namespaces.
std::string gNoPrivateWorld;
using namespace std::chrono_literals;

constexpr std::string_view kCookie = "0123456789abcdef";
constexpr const char* kHostName = "vlx32-test-host";
// The resolver of the private network, and the name it never answers for.
constexpr const char* kSilentNameServer = "127.0.0.53";
constexpr std::string_view kSilentName = "silent-resolver.test";
const fs::path kXSockets = "/tmp/.X11-unix";

// What a stand-in server does with a connection. Nothing: it listens and never
// accepts, so the kernel completes the connection and nobody answers, as a stopped
// server does. Full: as Nothing, with its listen queue full, so a connect blocks.
enum class Serves { Nothing, Full, HangUp, X11, X11Refuses, X11Authenticate, X11Cookie, Wayland };

// `path` as a socket's address in `address`, in the abstract namespace when
// `abstract` (no NUL after it there); the length to hand bind or connect.
socklen_t UnixAddress(const std::string& path, bool abstract, sockaddr_un* address) {
  address->sun_family = AF_UNIX;
  std::size_t offset = abstract ? 1 : 0;
  std::memcpy(address->sun_path + offset, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
}

// A listening socket that stands in for an X server or a compositor.
class FakeServer {
 public:
  static std::unique_ptr<FakeServer> Unix(const std::string& path, bool abstract, Serves serves) {
    auto server = std::unique_ptr<FakeServer>(new FakeServer(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), serves));
    sockaddr_un address{};
    const socklen_t length = UnixAddress(path, abstract, &address);
    if (bind(server->FFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(server->FFd, serves == Serves::Full ? 0 : 4) != 0)
      return nullptr;
    if (serves == Serves::Full) {
      // With a backlog of 0 one waiting connection fills the queue.
      server->FFiller = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (connect(server->FFiller, reinterpret_cast<sockaddr*>(&address), length) != 0) return nullptr;
    }
    server->Start();
    return server;
  }

  // A listener on the X port of some free display number N (6000 + N), on every
  // address of the private loopback.
  static std::unique_ptr<FakeServer> Tcp(int* displayNumber, Serves serves) {
    for (int n = 150; n < 900; ++n) {
      auto server = std::unique_ptr<FakeServer>(new FakeServer(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), serves));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      if (bind(server->FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(server->FFd, 4) == 0) {
        *displayNumber = n;
        server->Start();
        return server;
      }
    }
    return nullptr;
  }

  ~FakeServer() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    close(FFd);
    if (FFiller >= 0) close(FFiller);
  }

 private:
  FakeServer(int fd, Serves serves) : FFd(fd), FServes(serves) {}

  // In a process of its own, not a thread: the check forks, and a child forked
  // beside a thread that holds an allocator lock (a sanitizer's) would hang in it,
  // where vlx32 forks with one thread.
  void Start() {
    if (FServes == Serves::Nothing || FServes == Serves::Full) return;
    FPid = fork();
    if (FPid != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
      int client = accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Answer(client);
      close(client);
    }
  }

  static bool ReadAll(int fd, void* buffer, std::size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
      pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
      if (poll(&wait, 1, 2000) <= 0) return false;
      ssize_t got = read(fd, bytes, size);
      if (got <= 0) return false;
      bytes += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  static std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

  static void X11Reply(int fd, unsigned char status, std::string_view reason) {
    std::string reply;
    if (status == 1) {
      // The set-up's fixed part (no vendor, no formats) and one screen with no depths.
      std::string body(32 + 40, '\0');
      body[8] = 0x00, body[9] = 0x00, body[10] = 0x1f, body[11] = 0x00;  // resource-id-mask
      body[20] = 1;                                                     // one screen
      reply = std::string("\x01\0\x0b\0\0\0", 6) + static_cast<char>(body.size() / 4) + '\0' + body;
    } else {
      std::string padded(reason);
      padded.resize(Padded(reason.size()), '\0');
      reply = std::string{static_cast<char>(status), static_cast<char>(status == 0 ? reason.size() : 0), 11, 0, 0, 0,
                          static_cast<char>(padded.size() / 4), 0} +
              padded;
    }
    (void)!write(fd, reply.data(), reply.size());
  }

  void Answer(int fd) {
    if (FServes == Serves::HangUp) return;
    if (FServes == Serves::Wayland) {
      std::uint32_t request[6];
      if (!ReadAll(fd, request, sizeof request)) return;
      // A registry global first (name 1, "wl_compositor" version 4), then the done.
      std::vector<std::uint32_t> events = {2, (36u << 16) | 0, 1, 14, 0, 0, 0, 0, 4, 3, (12u << 16) | 0, 7};
      std::memcpy(&events[4], "wl_compositor", 14);
      (void)!write(fd, events.data(), events.size() * 4);
      return;
    }
    unsigned char head[12];
    if (!ReadAll(fd, head, sizeof head)) return;
    std::size_t nameLength = head[6] | (head[7] << 8), dataLength = head[8] | (head[9] << 8);
    std::string name(Padded(nameLength), '\0'), data(Padded(dataLength), '\0');
    if (!ReadAll(fd, name.data(), name.size()) || !ReadAll(fd, data.data(), data.size())) return;
    name.resize(nameLength);
    data.resize(dataLength);
    const char* refusal = "Authorization required, but no authorization protocol specified\n";
    switch (FServes) {
      case Serves::X11: X11Reply(fd, 1, {}); break;
      case Serves::X11Refuses: X11Reply(fd, 0, refusal); break;
      case Serves::X11Authenticate: X11Reply(fd, 2, "XDM-AUTHORIZATION-1 challenge"); break;
      case Serves::X11Cookie:
        if (name == "MIT-MAGIC-COOKIE-1" && data == kCookie) X11Reply(fd, 1, {});
        else X11Reply(fd, 0, "Invalid MIT-MAGIC-COOKIE-1 key");
        break;
      default: break;
    }
  }

  int FFd;
  Serves FServes;
  int FFiller = -1;
  pid_t FPid = -1;
};

// One cookie file entry, as xauth writes it.
std::string AuthEntry(std::uint16_t family, std::string_view address, std::string_view number, std::string_view cookie) {
  std::string out;
  auto counted = [&](std::string_view text) {
    out += static_cast<char>(text.size() >> 8);
    out += static_cast<char>(text.size() & 0xff);
    out += text;
  };
  out += static_cast<char>(family >> 8);
  out += static_cast<char>(family & 0xff);
  counted(address);
  counted(number);
  counted("MIT-MAGIC-COOKIE-1");
  counted(cookie);
  return out;
}

using test::WriteFile;

// Fills the listen queue of a Unix socket with connections nobody accepts; they
// stay until the server goes.
class QueueFiller {
 public:
  QueueFiller() = default;

  // True once a connect finds the queue full.
  bool Fill(const std::string& path, bool abstract) {
    // A queue as deep as somaxconn allows (4096 on a current kernel) takes more
    // descriptors than a session's soft limit of 1024: the filler may use up to the
    // hard limit while it holds them.
    if (!FRaised) {
      getrlimit(RLIMIT_NOFILE, &FSaved);
      rlimit raised{FSaved.rlim_max, FSaved.rlim_max};
      FRaised = setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    sockaddr_un address{};
    const socklen_t length = UnixAddress(path, abstract, &address);
    for (int i = 0; i < 10000; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return false;
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        int error = errno;
        close(fd);
        return error == EAGAIN;
      }
      FFds.push_back(fd);
    }
    return false;
  }
  ~QueueFiller() {
    for (int fd : FFds) close(fd);
    if (FRaised) setrlimit(RLIMIT_NOFILE, &FSaved);
  }
  QueueFiller(const QueueFiller&) = delete;
  QueueFiller& operator=(const QueueFiller&) = delete;

 private:
  std::vector<int> FFds;
  bool FRaised = false;
  rlimit FSaved{};
};

// A real display server, started by the test and ended by its pid.
class LiveServer {
 public:
  ~LiveServer() {
    if (FPid <= 0) return;
    kill(FPid, SIGCONT);
    kill(FPid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300 && waitpid(FPid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (waitpid(FPid, &status, WNOHANG) == 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, &status, 0);
    }
  }

  // Xvfb on display `number`, ready once it has written the number to -displayfd.
  bool StartXvfb(int number, const fs::path& cookieFile, const fs::path& log) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    // Above 3: a dup2 onto itself would keep close-on-exec, and Xvfb would find no fd 3.
    int writeEnd = fcntl(ready[1], F_DUPFD_CLOEXEC, 10);
    close(ready[1]);
    ready[1] = writeEnd;
    std::vector<std::string> argv = {"/usr/bin/Xvfb", ":" + std::to_string(number), "-nolisten", "tcp", "-noreset",
                                     "-displayfd", "3", "-screen", "0", "64x64x24"};
    if (!cookieFile.empty()) argv.insert(argv.end(), {"-auth", cookieFile.string()});
    const char* logPath = log.c_str();
    int writeFd = ready[1];
    bool started = Spawn(argv, environ, [writeFd, logPath] {
      dup2(writeFd, 3);
      Redirect(STDOUT_FILENO, "/dev/null");
      Redirect(STDERR_FILENO, logPath);
    });
    close(ready[1]);
    // The whole line: Xvfb writes the number and the newline apart, and a closed
    // pipe before the newline ends it.
    std::string line;
    while (started && line.find('\n') == std::string::npos) {
      pollfd wait{.fd = ready[0], .events = POLLIN, .revents = 0};
      char buffer[16];
      ssize_t got = poll(&wait, 1, 10000) == 1 ? read(ready[0], buffer, sizeof buffer) : 0;
      if (got <= 0) break;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    close(ready[0]);
    return line.find('\n') != std::string::npos;
  }

  // weston, headless, on `socket` in `runtimeDir`; ready once its socket takes a
  // connection (the file is there from bind, before listen).
  bool StartWeston(const fs::path& runtimeDir, const std::string& name) {
    std::vector<std::string> argv = {"/usr/bin/weston", "--backend=headless-backend.so", "--socket=" + name,
                                     "--idle-time=0", "--shell=fullscreen-shell.so"};
    std::vector<std::string> envText = {"XDG_RUNTIME_DIR=" + runtimeDir.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    bool started = Spawn(argv, envp.data(), [] {
      Redirect(STDOUT_FILENO, "/dev/null");
      Redirect(STDERR_FILENO, "/dev/null");
    });
    if (!started) return false;
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(runtimeDir / (name + ".lock")) && Listens(runtimeDir / name)) return true;
      if (waitpid(FPid, nullptr, WNOHANG) == FPid) {
        FPid = -1;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Returns once the server is stopped: a kill alone lets it run on a while, on a
  // loaded machine long enough to take connections meant to find it silent.
  void Stop() {
    if (kill(FPid, SIGSTOP) != 0) return;
    int status = 0;
    while (waitpid(FPid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
  }

 private:
  static bool Listens(const fs::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.native().size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, socketPath.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool taken = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return taken;
  }

  // In the child, before `plumb` (async-signal-safe calls only) and the exec: the
  // server dies with the test process, even stopped and even where the test process
  // aborts, so that none is left holding the test runner's output pipe.
  bool Spawn(const std::vector<std::string>& argv, char** envp, const std::function<void()>& plumb) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();
    FPid = fork();
    if (FPid == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      plumb();
      execve(args[0], args.data(), envp);
      _exit(127);
    }
    return FPid > 0;
  }

  static void Redirect(int target, const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) dup2(fd, target);
  }

  pid_t FPid = -1;
};

// What WAYLAND_SOCKET holds: a descriptor that was closed, or one end of a
// connection whose other end the row watches.
enum class HandedSocket { None, Stale, Connection };

// Real servers a row asks for. Stopped: SIGSTOPped with their listen queues full,
// as a frozen server that many clients tried.
enum class Live { None, Xvfb, XvfbWithCookie, XvfbStopped, Weston, WestonStopped };

struct Row {
  const char* name = "";
  const char* qtPlatform = nullptr;
  const char* display = nullptr;     // "{tcp}", "{tcpcookie}": the TCP servers' display numbers
  const char* wayland = nullptr;
  const char* runtimeDir = "{run}";  // "{run}" holds wayland-0 that answers, "{silent}" one that does not
  const char* sessionType = nullptr;
  const char* xauthority = nullptr;  // a cookie file of the fixture, by name
  bool homeSet = false;              // ~/.Xauthority holds the right cookie
  // The platform plugins in Qt's own folder, as file names ("libqxcb.so"); null:
  // no folder is looked at, every plugin counts as installed.
  std::vector<const char*>* plugins = nullptr;
  HandedSocket socket = HandedSocket::None;
  Live live = Live::None;
  bool available = false;
  const char* platform = nullptr;  // what Qt is to be given, when available
  std::vector<const char*> whyHolds = {};  // pieces the reason names
  friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

// The display numbers and names of the real servers.
constexpr int kXvfbNumber = 163;
constexpr const char* kWestonName = "wayland-live";

// Fixtures: X servers X7 (a file), X5 (abstract only), X6 (accepts, never answers),
// X10 (its queue full), X4 (refuses the client), X2 (asks for more authentication),
// X3 (wants the cookie), X1 (hangs up); X9 a file nobody listens on, as a crashed
// server leaves it. Compositors wayland-1 (answers), wayland-3 (accepts, never
// answers), wayland-4 (its queue full); wayland-0 in each runtime folder. TCP X
// servers: one that answers, one that wants the cookie. Xvfb on :163 and weston on
// wayland-live for the rows that ask for them.
class DisplayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNoPrivateWorld.empty()) GTEST_SKIP() << gNoPrivateWorld;
    for (const char* dir : {"run", "silent", "home", "live"}) fs::create_directory(FScratch / dir);
    fs::permissions(FScratch / "live", fs::perms::owner_all);
    fs::remove_all(kXSockets);  // the previous test's sockets, in this private /tmp
    fs::create_directories(kXSockets);
    auto x = [&](const char* name, Serves serves, bool abstract = false) {
      FServers.push_back(FakeServer::Unix((kXSockets / name).string(), abstract, serves));
    };
    x("X7", Serves::X11);
    x("X5", Serves::X11, true);
    x("X6", Serves::Nothing);
    x("X10", Serves::Full);
    x("X4", Serves::X11Refuses);
    x("X2", Serves::X11Authenticate);
    x("X3", Serves::X11Cookie);
    x("X1", Serves::HangUp);
    FServers.push_back(FakeServer::Unix((FScratch / "run" / "wayland-1").string(), false, Serves::Wayland));
    FServers.push_back(FakeServer::Unix((FScratch / "run" / "wayland-3").string(), false, Serves::Nothing));
    FServers.push_back(FakeServer::Unix((FScratch / "run" / "wayland-4").string(), false, Serves::Full));
    FServers.push_back(FakeServer::Unix((FScratch / "run" / "wayland-0").string(), false, Serves::Wayland));
    FServers.push_back(FakeServer::Unix((FScratch / "silent" / "wayland-0").string(), false, Serves::Nothing));
    FServers.push_back(FakeServer::Tcp(&FTcpDisplay, Serves::X11));
    FServers.push_back(FakeServer::Tcp(&FTcpCookieDisplay, Serves::X11Cookie));
    for (const auto& server : FServers) ASSERT_TRUE(server) << "cannot listen: " << std::strerror(errno);
    FakeServer::Unix((kXSockets / "X9").string(), false, Serves::Nothing).reset();

    WriteFile(FScratch / "right", AuthEntry(256, "elsewhere", "3", "wrong-cookie-000") +
                                      AuthEntry(256, kHostName, "3", kCookie));
    WriteFile(FScratch / "home" / ".Xauthority", AuthEntry(256, kHostName, "3", kCookie));
    WriteFile(FScratch / "wild", AuthEntry(65535, "", "", kCookie));
    WriteFile(FScratch / "other_display", AuthEntry(256, kHostName, "2", kCookie));
    WriteFile(FScratch / "other_host", AuthEntry(256, "elsewhere", "3", kCookie));
    std::string whole = AuthEntry(256, kHostName, "3", kCookie);
    WriteFile(FScratch / "cut_off", whole.substr(0, whole.size() - 4));
    ASSERT_EQ(mkfifo((FScratch / "fifo").c_str(), 0600), 0);
    std::string tcp = std::to_string(FTcpCookieDisplay);
    WriteFile(FScratch / "tcp", AuthEntry(256, kHostName, tcp, kCookie));
    const char loopback2[] = {127, 0, 0, 2};
    WriteFile(FScratch / "tcp_127_0_0_2", AuthEntry(0, std::string_view(loopback2, 4), tcp, kCookie));
    WriteFile(FScratch / "xvfb", AuthEntry(256, kHostName, std::to_string(kXvfbNumber), kCookie));
  }

  void StartLive(Live live) {
    switch (live) {
      case Live::None: return;
      case Live::Xvfb:
      case Live::XvfbWithCookie:
      case Live::XvfbStopped:
        ASSERT_TRUE(FLive.StartXvfb(kXvfbNumber, live == Live::XvfbWithCookie ? FScratch / "xvfb" : fs::path(),
                                    FScratch / "xvfb.log"))
            << "Xvfb did not start: " << std::ifstream(FScratch / "xvfb.log").rdbuf();
        if (live == Live::XvfbStopped) {
          FLive.Stop();
          std::string path = (kXSockets / ("X" + std::to_string(kXvfbNumber))).string();
          ASSERT_TRUE(FFiller.Fill(path, true) && FFiller.Fill(path, false)) << "the queues are not full";
        }
        return;
      case Live::Weston:
      case Live::WestonStopped:
        ASSERT_TRUE(FLive.StartWeston(FScratch / "live", kWestonName)) << "weston did not start";
        if (live == Live::WestonStopped) {
          FLive.Stop();
          ASSERT_TRUE(FFiller.Fill((FScratch / "live" / kWestonName).string(), false)) << "the queue is not full";
        }
        return;
    }
  }

  std::string Expand(const char* text) {
    if (!text) return {};
    std::string value = text;
    auto replace = [&](std::string_view key, const std::string& with) {
      if (auto at = value.find(key); at != std::string::npos) value.replace(at, key.size(), with);
    };
    replace("{tcpcookie}", std::to_string(FTcpCookieDisplay));
    replace("{tcp}", std::to_string(FTcpDisplay));
    replace("{run}", (FScratch / "run").string());
    replace("{silent}", (FScratch / "silent").string());
    replace("{live}", (FScratch / "live").string());
    return value;
  }

  // Core files in `folder`, where the kernel writes them for a process there.
  static int CoreFiles(const fs::path& folder) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().rfind("core", 0) == 0) ++count;
    return count;
  }

  // Raises the core size limit, as on a machine that keeps core dumps, for the
  // life of the object.
  class CoreDumpsOn {
   public:
    CoreDumpsOn() {
      getrlimit(RLIMIT_CORE, &FSaved);
      rlimit all{FSaved.rlim_max, FSaved.rlim_max};
      setrlimit(RLIMIT_CORE, &all);
    }
    ~CoreDumpsOn() { setrlimit(RLIMIT_CORE, &FSaved); }

   private:
    rlimit FSaved{};
  };

  test::ScratchDir FScratch;
  std::vector<std::unique_ptr<FakeServer>> FServers;
  LiveServer FLive;
  QueueFiller FFiller;
  int FTcpDisplay = 0;
  int FTcpCookieDisplay = 0;
};

std::vector<const char*> kOnlyXcb = {"libqxcb.so", "libqoffscreen.so"};
std::vector<const char*> kOnlyWayland = {"libqwayland-generic.so"};
std::vector<const char*> kBoth = {"libqwayland-generic.so", "libqxcb.so"};

class DisplayCheckTest : public DisplayFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(DisplayCheckTest, DecidesAsQtWouldFareAndSaysWhy) {
  const Row& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartLive(row.live));
  std::string display = Expand(row.display), wayland = Expand(row.wayland), runtimeDir = Expand(row.runtimeDir);
  std::string xauthority = row.xauthority ? (FScratch / row.xauthority).string() : "";
  std::string home = (FScratch / "home").string();
  DisplayEnvironment env;
  env.qtPlatform = row.qtPlatform;
  env.x11Display = row.display ? display.c_str() : nullptr;
  env.waylandDisplay = row.wayland ? wayland.c_str() : nullptr;
  env.runtimeDir = row.runtimeDir ? runtimeDir.c_str() : nullptr;
  env.sessionType = row.sessionType;
  env.xAuthority = row.xauthority ? xauthority.c_str() : nullptr;
  env.home = row.homeSet ? home.c_str() : nullptr;
  // Rows that wait out the bound name it ("within 300 ms"); the others get the real
  // bound, so that a loaded machine (a sanitized build, a live server still on its
  // way to its event loop) does not turn their answer into silence.
  bool waitsOut = std::any_of(row.whyHolds.begin(), row.whyHolds.end(), [](const char* piece) {
    return std::string_view(piece).find("within 300 ms") != std::string_view::npos;
  });
  env.answerTimeout = waitsOut ? std::chrono::milliseconds(300) : kDisplayAnswerTimeout;
  fs::path plugins = FScratch / "plugins";
  if (row.plugins) {
    fs::create_directories(plugins / "platforms");
    for (const char* file : *row.plugins) WriteFile(plugins / "platforms" / file, "");
    env.qtOwnPluginFolder = plugins.string();
  }
  int handed[2] = {-1, -1};
  std::string socketValue;
  if (row.socket == HandedSocket::Stale) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    socketValue = std::to_string(fd);
  } else if (row.socket == HandedSocket::Connection) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, handed), 0);
    socketValue = std::to_string(handed[0]);
  }
  if (row.socket != HandedSocket::None) env.waylandSocket = socketValue.c_str();

  // Core dumps on, into the current folder (the scratch folder).
  fs::path folder = fs::current_path();
  fs::current_path(FScratch.path());
  int children = test::UnreapedChildren();  // a live server is one
  std::string why = "left over", platform = "left over";
  int coreFiles = 0;
  {
    CoreDumpsOn on;
    EXPECT_EQ(DisplayAvailable(env, &why, &platform), row.available) << why;
    coreFiles = CoreFiles(FScratch.path());
  }
  fs::current_path(folder);

  if (row.available) {
    EXPECT_EQ(why, "");
    EXPECT_EQ(platform, row.platform ? row.platform : (row.wayland || row.sessionType ? "wayland" : "xcb"));
  } else {
    EXPECT_EQ(platform, "");
  }
  if (handed[1] >= 0) {
    char byte;
    EXPECT_EQ(recv(handed[1], &byte, 1, MSG_DONTWAIT), -1) << "the check spoke on the handed connection";
    EXPECT_EQ(errno, EAGAIN);
    close(handed[0]);
    close(handed[1]);
  }
  for (const char* piece : row.whyHolds) EXPECT_NE(why.find(Expand(piece)), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << "one line: " << why;
  EXPECT_EQ(test::UnreapedChildren(), children) << "a child of the check was left behind";
  EXPECT_EQ(coreFiles, 0) << "a child of the check left a core file";
}

INSTANTIATE_TEST_SUITE_P(
    Environments, DisplayCheckTest,
    ::testing::Values(
        Row{.name = "nothing_set", .whyHolds = {"neither DISPLAY nor WAYLAND_DISPLAY"}},
        Row{.name = "empty_values_count_as_unset", .qtPlatform = "", .display = "", .wayland = "",
            .whyHolds = {"neither DISPLAY nor WAYLAND_DISPLAY"}},
        Row{.name = "named_platform_is_the_users_choice", .qtPlatform = "offscreen", .available = true,
            .platform = "offscreen"},
        // A named platform is asked of its server as Qt would ask it.
        Row{.name = "named_xcb_with_a_dead_display", .qtPlatform = "xcb", .display = ":8",
            .whyHolds = {"QT_QPA_PLATFORM=xcb: ", "DISPLAY=:8", "/tmp/.X11-unix/X8"}},
        Row{.name = "named_platform_keeps_its_options", .qtPlatform = "xcb:dpi=96", .display = ":7",
            .available = true, .platform = "xcb:dpi=96"},
        // A platform of the list that fails passes on to the next, as in Qt.
        Row{.name = "named_list_passes_a_refusing_server_on", .qtPlatform = "xcb;offscreen", .display = ":4",
            .available = true, .platform = "offscreen"},
        Row{.name = "named_platform_qt_does_not_know_is_taken_as_given", .qtPlatform = "vnc", .available = true,
            .platform = "vnc"},
        Row{.name = "local_server_on_its_socket_file", .display = ":7", .available = true},
        Row{.name = "screen_number_is_ignored", .display = ":7.0", .available = true},
        Row{.name = "screen_the_server_lacks", .display = ":7.1", .whyHolds = {"DISPLAY=:7.1", "no screen 1"}},
        Row{.name = "unix_host_means_local", .display = "unix:7", .available = true},
        Row{.name = "abstract_socket_without_a_file", .display = ":5", .available = true},
        Row{.name = "no_server_for_the_number", .display = ":8",
            .whyHolds = {"DISPLAY=:8", "/tmp/.X11-unix/X8", "No such file"}},
        Row{.name = "stale_socket_file", .display = ":9", .whyHolds = {"DISPLAY=:9", "Connection refused"}},
        // libxcb tries TCP on the local host when no socket takes a local display.
        Row{.name = "local_display_falls_back_to_tcp", .display = ":{tcp}", .available = true},
        Row{.name = "malformed_display", .display = "seven", .whyHolds = {"DISPLAY=seven", "not of the form"}},
        Row{.name = "display_number_not_a_number", .display = ":x7", .whyHolds = {"not of the form"}},
        Row{.name = "tcp_server", .display = "127.0.0.1:{tcp}", .available = true},
        Row{.name = "tcp_nobody_listens", .display = "127.0.0.1:{tcp}1",
            .whyHolds = {"127.0.0.1 port", "Connection refused"}},
        Row{.name = "host_name_that_does_not_resolve", .display = "no-such-host.invalid:0",
            .whyHolds = {"DISPLAY=no-such-host.invalid:0", "no-such-host.invalid: "}},
        // getaddrinfo waits on the private network's resolver, which never answers.
        Row{.name = "host_name_the_resolver_never_answers", .display = "silent-resolver.test:0",
            .whyHolds = {"DISPLAY=silent-resolver.test:0", "was not looked up within 300 ms"}},
        Row{.name = "x_server_that_accepts_and_never_answers", .display = ":6",
            .whyHolds = {"DISPLAY=:6", "the X server did not answer within 300 ms"}},
        Row{.name = "x_server_whose_queue_is_full", .display = ":10",
            .whyHolds = {"DISPLAY=:10", "the X server did not answer within 300 ms"}},
        Row{.name = "x_server_that_hangs_up", .display = ":1", .whyHolds = {"DISPLAY=:1", "closed the connection"}},
        Row{.name = "x_server_that_refuses_the_client", .display = ":4",
            .whyHolds = {"DISPLAY=:4", "refuses the connection", "Authorization required"}},
        Row{.name = "x_server_that_asks_for_more_authentication", .display = ":2",
            .whyHolds = {"refuses the connection", "XDM-AUTHORIZATION-1 challenge"}},
        Row{.name = "cookie_matching_host_and_display_is_sent", .display = ":3", .xauthority = "right",
            .available = true},
        Row{.name = "cookie_from_home_when_xauthority_is_unset", .display = ":3", .homeSet = true, .available = true},
        Row{.name = "xauthority_wins_over_home", .display = ":3", .xauthority = "other_display", .homeSet = true,
            .whyHolds = {"Invalid MIT-MAGIC-COOKIE-1 key"}},
        Row{.name = "wild_cookie_matches_any_display", .display = ":3", .xauthority = "wild", .available = true},
        Row{.name = "cookie_of_another_display_is_not_sent", .display = ":3", .xauthority = "other_display",
            .whyHolds = {"refuses the connection"}},
        Row{.name = "cookie_of_another_host_is_not_sent", .display = ":3", .xauthority = "other_host",
            .whyHolds = {"refuses the connection"}},
        Row{.name = "cut_off_cookie_file_sends_nothing", .display = ":3", .xauthority = "cut_off",
            .whyHolds = {"refuses the connection"}},
        Row{.name = "missing_cookie_file_sends_nothing", .display = ":3", .xauthority = "gone",
            .whyHolds = {"refuses the connection"}},
        // libXau opens it as Qt would, and waits for a writer: bounded, and named.
        Row{.name = "cookie_file_that_is_a_fifo_is_waited_out", .display = ":3", .xauthority = "fifo",
            .whyHolds = {"DISPLAY=:3", "the cookie file", "gave nothing within 300 ms"}},
        Row{.name = "tcp_loopback_sends_the_local_cookie", .display = "127.0.0.1:{tcpcookie}", .xauthority = "tcp",
            .available = true},
        // As libxcb sees it, only 127.0.0.1 is the local host.
        Row{.name = "other_loopback_address_is_not_local", .display = "127.0.0.2:{tcpcookie}", .xauthority = "tcp",
            .whyHolds = {"Invalid MIT-MAGIC-COOKIE-1 key"}},
        Row{.name = "other_loopback_address_sends_its_own_cookie", .display = "127.0.0.2:{tcpcookie}",
            .xauthority = "tcp_127_0_0_2", .available = true},
        Row{.name = "live_xvfb", .display = ":163", .live = Live::Xvfb, .available = true},
        // libxcb reads "0163" as 163 and finds the cookie for display 163.
        Row{.name = "live_xvfb_with_a_leading_zero_and_its_cookie", .display = ":0163", .xauthority = "xvfb",
            .live = Live::XvfbWithCookie, .available = true},
        Row{.name = "live_xvfb_without_its_cookie", .display = ":163", .xauthority = "right",
            .live = Live::XvfbWithCookie, .whyHolds = {"DISPLAY=:163", "refuses the connection"}},
        Row{.name = "live_xvfb_stopped_with_its_queue_full", .display = ":163", .live = Live::XvfbStopped,
            .whyHolds = {"DISPLAY=:163", "the X server did not answer within 300 ms"}},
        Row{.name = "wayland_name_in_runtime_dir", .wayland = "wayland-1", .available = true},
        Row{.name = "wayland_absolute_path", .wayland = "{run}/wayland-1", .runtimeDir = nullptr, .available = true},
        Row{.name = "wayland_name_without_runtime_dir", .wayland = "wayland-1", .runtimeDir = nullptr,
            .whyHolds = {"XDG_RUNTIME_DIR"}},
        Row{.name = "wayland_that_accepts_and_never_answers", .wayland = "wayland-3",
            .whyHolds = {"WAYLAND_DISPLAY=wayland-3", "the compositor did not answer within 300 ms"}},
        Row{.name = "wayland_whose_queue_is_full", .wayland = "wayland-4",
            .whyHolds = {"WAYLAND_DISPLAY=wayland-4", "the compositor did not answer within 300 ms"}},
        // Qt would wait on the compositor and never reach X.
        Row{.name = "silent_wayland_is_not_passed_over_for_live_x", .display = ":7", .wayland = "wayland-3",
            .whyHolds = {"WAYLAND_DISPLAY=wayland-3", "did not answer within 300 ms"}},
        Row{.name = "dead_wayland_but_live_x", .display = ":7", .wayland = "wayland-2", .available = true,
            .platform = "xcb"},
        Row{.name = "live_wayland_but_dead_x", .display = ":8", .wayland = "wayland-1", .available = true},
        Row{.name = "both_dead_names_both", .display = ":8", .wayland = "wayland-2",
            .whyHolds = {"DISPLAY=:8", "WAYLAND_DISPLAY=wayland-2"}},
        Row{.name = "wayland_session_tries_wayland_0", .sessionType = "wayland", .available = true},
        Row{.name = "wayland_session_with_a_silent_wayland_0", .display = ":7", .runtimeDir = "{silent}",
            .sessionType = "wayland", .whyHolds = {"WAYLAND_DISPLAY=wayland-0", "did not answer within 300 ms"}},
        Row{.name = "x11_session_leaves_wayland_0_alone", .display = ":7", .runtimeDir = "{silent}",
            .sessionType = "x11", .available = true, .platform = "xcb"},
        Row{.name = "live_weston", .wayland = kWestonName, .runtimeDir = "{live}", .live = Live::Weston,
            .available = true},
        Row{.name = "live_weston_stopped_with_its_queue_full", .wayland = kWestonName, .runtimeDir = "{live}",
            .live = Live::WestonStopped, .whyHolds = {"the compositor did not answer within 300 ms"}},
        Row{.name = "named_wayland_with_its_compositor", .qtPlatform = "wayland", .wayland = "wayland-1",
            .available = true, .platform = "wayland"},
        Row{.name = "named_wayland_without_a_compositor", .qtPlatform = "wayland", .wayland = "wayland-2",
            .whyHolds = {"QT_QPA_PLATFORM=wayland: WAYLAND_DISPLAY=wayland-2", "No such file"}},
        Row{.name = "named_platform_that_never_answers_is_final", .qtPlatform = "xcb;offscreen", .display = ":6",
            .whyHolds = {"QT_QPA_PLATFORM=xcb;offscreen: ", "did not answer within 300 ms"}},
        Row{.name = "first_of_a_platform_list_decides", .qtPlatform = "minimal;xcb", .available = true,
            .platform = "minimal"},
        // Qt's Wayland plugin is a package of its own: without it Qt goes to X.
        Row{.name = "wayland_without_its_plugin_opens_on_x", .display = ":7", .wayland = "wayland-1",
            .plugins = &kOnlyXcb, .available = true, .platform = "xcb"},
        Row{.name = "wayland_without_its_plugin_and_no_x", .wayland = "wayland-1", .plugins = &kOnlyXcb,
            .whyHolds = {"libqwayland-generic.so) is not installed"}},
        Row{.name = "named_wayland_without_its_plugin", .qtPlatform = "wayland", .wayland = "wayland-1",
            .plugins = &kOnlyXcb, .whyHolds = {"QT_QPA_PLATFORM=wayland: ", "is not installed"}},
        Row{.name = "x_without_its_plugin", .display = ":7", .plugins = &kOnlyWayland,
            .whyHolds = {"libqxcb.so) is not installed"}},
        Row{.name = "both_plugins_installed", .display = ":7", .wayland = "wayland-1", .plugins = &kBoth,
            .available = true},
        // A connection the compositor handed over is the window's: never spoken on.
        Row{.name = "handed_wayland_connection_is_taken_as_it_is", .qtPlatform = "wayland",
            .socket = HandedSocket::Connection, .available = true, .platform = "wayland"},
        Row{.name = "handed_connection_comes_before_x", .display = ":7", .runtimeDir = "{silent}",
            .socket = HandedSocket::Connection, .available = true, .platform = "wayland"},
        // libwayland-client then fails without trying WAYLAND_DISPLAY.
        Row{.name = "stale_wayland_socket_is_no_connection", .wayland = "wayland-1", .socket = HandedSocket::Stale,
            .whyHolds = {"WAYLAND_SOCKET=", "no such open socket"}},
        Row{.name = "stale_wayland_socket_passes_on_to_x", .display = ":7", .socket = HandedSocket::Stale,
            .available = true, .platform = "xcb"}),
    [](const auto& info) { return std::string(info.param.name); });

// `vlx32 PROGRAM /N` where no window can be opened, with the real Qt trial.
struct StartRow {
  const char* name = "";
  std::vector<const char*> environment;  // "{run}": the stand-in compositors' folder
  friend void PrintTo(const StartRow& row, std::ostream* out) { *out << row.name; }
};

class StartWithoutWindowTest : public DisplayFixture, public ::testing::WithParamInterface<StartRow> {};

TEST_P(StartWithoutWindowTest, ProgramStartsAndNothingIsLeftBehind) {
  const StartRow& row = GetParam();
  fs::path report = FScratch / "report";
  // SIGKILL after 60 s: a vlx32 held for ever shows as a failed run, not a hung test.
  std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "60", "/usr/bin/env"};
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE", "XAUTHORITY"})
    argv.insert(argv.end(), {"-u", name});
  argv.push_back("VLX32_PROBE_OUT=" + report.string());
  for (const char* variable : row.environment) argv.push_back(Expand(variable));
  argv.insert(argv.end(), {VLX32_EXECUTABLE, VLX32_PROBE, "/N"});
  test::RunResult run;
  {
    CoreDumpsOn on;
    run = test::Run(argv, FScratch.path());
  }
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(test::WaitForReport(report)) << "the program did not start";
  EXPECT_EQ(CoreFiles(FScratch.path()), 0) << "a core file in the current folder";
}

INSTANTIATE_TEST_SUITE_P(
    Starts, StartWithoutWindowTest,
    ::testing::Values(
        StartRow{.name = "x_server_whose_queue_is_full", .environment = {"DISPLAY=:10"}},
        StartRow{.name = "compositor_whose_queue_is_full",
                 .environment = {"WAYLAND_DISPLAY=wayland-4", "XDG_RUNTIME_DIR={run}"}},
        StartRow{.name = "resolver_that_never_answers", .environment = {"DISPLAY=silent-resolver.test:0"}},
        // Qt's wayland plugin aborts without a compositor.
        StartRow{.name = "named_platform_without_its_server",
                 .environment = {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=wayland-9", "XDG_RUNTIME_DIR={run}"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The private network's resolver: "no such name" for every query but those for
// kSilentName, which it never answers.
void AnswerQueries(int fd) {
  // The name as a query spells it: counted labels.
  std::string silent;
  for (std::string_view rest = kSilentName; !rest.empty();) {
    std::string_view label = rest.substr(0, rest.find('.'));
    silent += static_cast<char>(label.size());
    silent += label;
    rest.remove_prefix(std::min(rest.size(), label.size() + 1));
  }
  for (;;) {
    char query[512];
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    ssize_t got = recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 12) continue;
    std::string message(query, static_cast<std::size_t>(got));
    if (message.find(silent, 12) == 12) continue;
    message[2] = static_cast<char>(0x80 | (message[2] & 0x01));  // a response, recursion as asked
    message[3] = static_cast<char>(0x80 | 3);                     // recursion available, NXDOMAIN
    sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

// The private world: /tmp of its own (X sockets and lock files) and /var/lib/xkb, a
// network of its own (abstract sockets, loopback, a resolver that never answers)
// and a host name.
// `refused`: the kernel gives this process none of them (no rights, and no user
// namespace either: in a chroot, or where they are turned off).
bool EnterPrivateWorld(std::string* why, bool* refused) {
  auto fail = [&](const std::string& what) {
    *why = what + ": " + std::strerror(errno);
    return false;
  };
  uid_t uid = geteuid();
  gid_t gid = getegid();
  int flags = CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS;
  if (unshare(flags) != 0) {
    // Without root, a user namespace gives the rights inside.
    if (errno != EPERM) return fail("unshare");
    if (unshare(CLONE_NEWUSER | flags) != 0) {
      *refused = true;
      return fail("no rights to mount, network and host-name namespaces, and unshare of a user namespace");
    }
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  // Its own mount namespace again, whose mounts reach no other: in a chroot too.
  if (std::string mounts = test::EnterPrivateMountNamespace(); !mounts.empty()) {
    *why = mounts;
    return false;
  }
  // A checkout, build or working folder under /tmp (a CI clone) stays where it is
  // in the private /tmp: bound back from the old one, reached through a descriptor.
  std::set<std::string> kept;
  for (const fs::path& used : {fs::current_path(), fs::path(VLX32_PROBE), fs::path(VLX32_EXECUTABLE)}) {
    fs::path relative = used.lexically_relative("/tmp");
    if (!relative.empty() && *relative.begin() != ".." && *relative.begin() != ".") kept.insert(*relative.begin());
  }
  int oldTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (oldTmp < 0) return fail("open /tmp");
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return fail("mount /tmp");
  for (const std::string& name : kept) {
    fs::path where = fs::path("/tmp") / name;
    std::string from = "/proc/self/fd/" + std::to_string(oldTmp) + "/" + name;
    std::error_code ignored;
    fs::create_directory(where, ignored);
    if (mount(from.c_str(), where.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail("bind " + where.string());
  }
  close(oldTmp);
  // Xvfb compiles its keymap to /var/lib/xkb/server-N.xkm: another Xvfb on the same
  // number, in a test run beside this one, must not write it at the same time.
  if (fs::is_directory("/var/lib/xkb") && mount("tmpfs", "/var/lib/xkb", "tmpfs", 0, "mode=755") != 0)
    return fail("mount /var/lib/xkb");
  if (sethostname(kHostName, std::strlen(kHostName)) != 0) return fail("sethostname");
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  if (ioctl(fd, SIOCGIFFLAGS, &loopback) != 0) return fail("lo");
  loopback.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &loopback) != 0) return fail("lo up");
  close(fd);
  int resolver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  inet_pton(AF_INET, kSilentNameServer, &address.sin_addr);
  if (bind(resolver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("bind resolver");
  pid_t parent = getpid();
  if (fork() == 0) {  // for the life of the process, and a process for the reason above
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A row that ended before the line above leaves no resolver holding ctest's pipe.
    if (getppid() != parent) _exit(0);
    AnswerQueries(resolver);
  }
  close(resolver);
  std::ofstream("/tmp/resolv.conf") << "nameserver " << kSilentNameServer << "\n";
  if (mount("/tmp/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return fail("resolv.conf");
  return true;
}

}  // namespace
}  // namespace vlx32

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests)) {
    bool refused = false;
    if (std::string why; !vlx32::EnterPrivateWorld(&why, &refused)) {
      // Where the kernel gives none, every row skips saying so; a namespace that was
      // made and then could not be set up is a failure.
      if (!refused) {
        std::fprintf(stderr, "cannot make the private namespaces the display check tests need: %s\n", why.c_str());
        return 1;
      }
      vlx32::gNoPrivateWorld = "needs private namespaces, which the kernel refuses: " + why;
    }
  }
  return RUN_ALL_TESTS();
}
