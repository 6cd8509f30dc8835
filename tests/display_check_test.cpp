#include "ui/display_check.h"
#include "tests/probe_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCookie = "0123456789abcdef";
constexpr const char* kHostName = "vlx32-test-host";

// What a stand-in server does with a connection. Nothing: it listens and never
// accepts, so the kernel completes the connection and nobody answers, as a stopped
// server does.
enum class Serves { Nothing, HangUp, X11, X11Refuses, X11Authenticate, X11Cookie, Wayland };

// A listening socket that stands in for an X server or a compositor.
class FakeServer {
 public:
  static std::unique_ptr<FakeServer> Unix(const std::string& path, bool abstract, Serves serves) {
    auto server = std::unique_ptr<FakeServer>(new FakeServer(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), serves));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    if (bind(server->FFd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(server->FFd, 4) != 0)
      return nullptr;
    server->Start();
    return server;
  }

  // A loopback listener on the X port of some free display number N (6000 + N).
  static std::unique_ptr<FakeServer> Tcp(int* displayNumber, Serves serves) {
    for (int n = 150; n < 900; ++n) {
      auto server = std::unique_ptr<FakeServer>(new FakeServer(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), serves));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(server->FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(server->FFd, 4) == 0) {
        *displayNumber = n;
        server->Start();
        return server;
      }
    }
    return nullptr;
  }

  ~FakeServer() {
    if (FThread.joinable()) {
      char stop = 0;
      (void)!write(FStop[1], &stop, 1);
      FThread.join();
    }
    close(FStop[0]);
    close(FStop[1]);
    close(FFd);
  }

 private:
  FakeServer(int fd, Serves serves) : FFd(fd), FServes(serves) { (void)!pipe2(FStop, O_CLOEXEC); }

  void Start() {
    if (FServes != Serves::Nothing) FThread = std::thread([this] { Serve(); });
  }

  void Serve() {
    for (;;) {
      pollfd wait[2] = {{.fd = FFd, .events = POLLIN, .revents = 0}, {.fd = FStop[0], .events = POLLIN, .revents = 0}};
      if (poll(wait, 2, -1) < 0 || wait[1].revents) return;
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
    std::string padded(reason);
    padded.resize(Padded(reason.size()), '\0');
    auto units = static_cast<unsigned char>(padded.size() / 4);
    std::string reply = status == 1 ? std::string("\x01\0\x0b\0\0\0\0\0", 8)
                                    : std::string{static_cast<char>(status),
                                                  static_cast<char>(status == 0 ? reason.size() : 0),
                                                  11, 0, 0, 0, static_cast<char>(units), 0} + padded;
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
  int FStop[2] = {-1, -1};
  std::thread FThread;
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

void WriteFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// What the named platform does when tried in the child.
enum class Trial { None, Starts, Aborts, NeverStarts };

void RunTrial(Trial trial) {
  switch (trial) {
    case Trial::None:
    case Trial::Starts: return;
    case Trial::Aborts: {
      rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      std::fputs("\n  \nFailed to create wl_display (No such file or directory)\nqt.qpa.plugin: more\n", stderr);
      raise(SIGABRT);
      return;
    }
    case Trial::NeverStarts:
      for (;;) pause();
  }
}

struct Row {
  const char* name = "";
  const char* qtPlatform = nullptr;
  const char* display = nullptr;     // "{tcp}", "{tcpcookie}": the TCP servers' display numbers
  const char* wayland = nullptr;
  const char* runtimeDir = "{run}";  // "{run}" holds wayland-0 that answers, "{silent}" one that does not
  const char* sessionType = nullptr;
  const char* xauthority = nullptr;  // a cookie file of the fixture, by name
  bool homeSet = false;              // ~/.Xauthority holds the right cookie
  Trial trial = Trial::None;
  bool available = false;
  std::vector<const char*> whyHolds = {};  // pieces the reason names
  friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

// Fixtures: X servers X7 (a file), X5 (abstract only), X6 (accepts, never answers),
// X4 (refuses the client), X2 (asks for more authentication), X3 (wants the cookie),
// X1 (hangs up); X9 a file nobody listens on, as a crashed server leaves it.
// Compositors wayland-1 (answers), wayland-3 (accepts, never answers); wayland-0 in
// each runtime folder. TCP X servers: one that answers, one that wants the cookie.
class DisplayCheckTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    for (const char* dir : {"x11", "run", "silent", "home"}) fs::create_directory(FScratch / dir);
    auto x = [&](const char* name, Serves serves, bool abstract = false) {
      FServers.push_back(FakeServer::Unix((FScratch / "x11" / name).string(), abstract, serves));
    };
    x("X7", Serves::X11);
    x("X5", Serves::X11, true);
    x("X6", Serves::Nothing);
    x("X4", Serves::X11Refuses);
    x("X2", Serves::X11Authenticate);
    x("X3", Serves::X11Cookie);
    x("X1", Serves::HangUp);
    FServers.push_back(FakeServer::Unix((FScratch / "run" / "wayland-1").string(), false, Serves::Wayland));
    FServers.push_back(FakeServer::Unix((FScratch / "run" / "wayland-3").string(), false, Serves::Nothing));
    FServers.push_back(FakeServer::Unix((FScratch / "run" / "wayland-0").string(), false, Serves::Wayland));
    FServers.push_back(FakeServer::Unix((FScratch / "silent" / "wayland-0").string(), false, Serves::Nothing));
    FServers.push_back(FakeServer::Tcp(&FTcpDisplay, Serves::X11));
    FServers.push_back(FakeServer::Tcp(&FTcpCookieDisplay, Serves::X11Cookie));
    for (const auto& server : FServers) ASSERT_TRUE(server) << "cannot listen: " << std::strerror(errno);
    FakeServer::Unix((FScratch / "x11" / "X9").string(), false, Serves::Nothing).reset();

    WriteFile(FScratch / "right", AuthEntry(256, "elsewhere", "3", "wrong-cookie-000") +
                                      AuthEntry(256, kHostName, "3", kCookie));
    WriteFile(FScratch / "home" / ".Xauthority", AuthEntry(256, kHostName, "3", kCookie));
    WriteFile(FScratch / "wild", AuthEntry(65535, "", "", kCookie));
    WriteFile(FScratch / "other_display", AuthEntry(256, kHostName, "2", kCookie));
    WriteFile(FScratch / "other_host", AuthEntry(256, "elsewhere", "3", kCookie));
    std::string whole = AuthEntry(256, kHostName, "3", kCookie);
    WriteFile(FScratch / "cut_off", whole.substr(0, whole.size() - 4));
    ASSERT_EQ(mkfifo((FScratch / "fifo").c_str(), 0600), 0);
    WriteFile(FScratch / "tcp", AuthEntry(256, kHostName, std::to_string(FTcpCookieDisplay), kCookie));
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
    return value;
  }

  test::ScratchDir FScratch;
  std::vector<std::unique_ptr<FakeServer>> FServers;
  int FTcpDisplay = 0;
  int FTcpCookieDisplay = 0;
};

TEST_P(DisplayCheckTest, DecidesAsQtWouldFareAndSaysWhy) {
  const Row& row = GetParam();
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
  env.hostName = kHostName;
  env.x11SocketDir = (FScratch / "x11").string();
  env.answerTimeout = std::chrono::milliseconds(300);
  if (row.trial != Trial::None) env.tryPlatform = [trial = row.trial] { RunTrial(trial); };

  std::string why = "left over";
  EXPECT_EQ(DisplayAvailable(env, &why), row.available);
  if (row.available) {
    EXPECT_EQ(why, "");
  }
  for (const char* piece : row.whyHolds) EXPECT_NE(why.find(Expand(piece)), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << "one line: " << why;
  EXPECT_EQ(test::UnreapedChildren(), 0) << "a tried platform's child was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Environments, DisplayCheckTest,
    ::testing::Values(
        Row{.name = "nothing_set", .whyHolds = {"neither DISPLAY nor WAYLAND_DISPLAY"}},
        Row{.name = "empty_values_count_as_unset", .qtPlatform = "", .display = "", .wayland = "",
            .whyHolds = {"neither DISPLAY nor WAYLAND_DISPLAY"}},
        Row{.name = "named_platform_is_the_users_choice", .qtPlatform = "offscreen", .available = true},
        // Without a way to try it, a named platform is taken as given.
        Row{.name = "named_platform_even_with_a_dead_display", .qtPlatform = "xcb", .display = ":8", .available = true},
        Row{.name = "local_server_on_its_socket_file", .display = ":7", .available = true},
        Row{.name = "screen_number_is_ignored", .display = ":7.0", .available = true},
        Row{.name = "unix_host_means_local", .display = "unix:7", .available = true},
        Row{.name = "abstract_socket_without_a_file", .display = ":5", .available = true},
        Row{.name = "no_server_for_the_number", .display = ":8", .whyHolds = {"DISPLAY=:8", "X8", "No such file"}},
        Row{.name = "stale_socket_file", .display = ":9", .whyHolds = {"DISPLAY=:9", "Connection refused"}},
        Row{.name = "malformed_display", .display = "seven", .whyHolds = {"DISPLAY=seven", "not of the form"}},
        Row{.name = "display_number_not_a_number", .display = ":x7", .whyHolds = {"not of the form"}},
        Row{.name = "tcp_server", .display = "127.0.0.1:{tcp}", .available = true},
        Row{.name = "tcp_nobody_listens", .display = "127.0.0.1:{tcp}1", .whyHolds = {"127.0.0.1 port"}},
        Row{.name = "x_server_that_accepts_and_never_answers", .display = ":6",
            .whyHolds = {"DISPLAY=:6", "the X server did not answer within 300 ms"}},
        Row{.name = "x_server_that_hangs_up", .display = ":1", .whyHolds = {"DISPLAY=:1", "closed the connection"}},
        Row{.name = "x_server_that_refuses_the_client", .display = ":4",
            .whyHolds = {"DISPLAY=:4", "refuses the connection", "Authorization required"}},
        Row{.name = "x_server_that_asks_for_more_authentication", .display = ":2",
            .whyHolds = {"asks for more authentication", "XDM-AUTHORIZATION-1 challenge"}},
        Row{.name = "refused_client_that_qt_connects_after_all", .display = ":4", .trial = Trial::Starts,
            .available = true},
        Row{.name = "refused_client_that_qt_fails_too_keeps_the_servers_reason", .display = ":4",
            .trial = Trial::Aborts, .whyHolds = {"refuses the connection"}},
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
        Row{.name = "cookie_file_that_is_a_fifo_holds_nothing_up", .display = ":3", .xauthority = "fifo",
            .whyHolds = {"refuses the connection"}},
        Row{.name = "tcp_loopback_sends_the_local_cookie", .display = "127.0.0.1:{tcpcookie}", .xauthority = "tcp",
            .available = true},
        Row{.name = "wayland_name_in_runtime_dir", .wayland = "wayland-1", .available = true},
        Row{.name = "wayland_absolute_path", .wayland = "{run}/wayland-1", .runtimeDir = nullptr, .available = true},
        Row{.name = "wayland_name_without_runtime_dir", .wayland = "wayland-1", .runtimeDir = nullptr,
            .whyHolds = {"XDG_RUNTIME_DIR"}},
        Row{.name = "wayland_that_accepts_and_never_answers", .wayland = "wayland-3",
            .whyHolds = {"WAYLAND_DISPLAY=wayland-3", "the compositor did not answer within 300 ms"}},
        // Qt would wait on the compositor and never reach X.
        Row{.name = "silent_wayland_is_not_passed_over_for_live_x", .display = ":7", .wayland = "wayland-3",
            .whyHolds = {"WAYLAND_DISPLAY=wayland-3", "did not answer"}},
        Row{.name = "dead_wayland_but_live_x", .display = ":7", .wayland = "wayland-2", .available = true},
        Row{.name = "live_wayland_but_dead_x", .display = ":8", .wayland = "wayland-1", .available = true},
        Row{.name = "both_dead_names_both", .display = ":8", .wayland = "wayland-2",
            .whyHolds = {"DISPLAY=:8", "WAYLAND_DISPLAY=wayland-2"}},
        Row{.name = "wayland_session_tries_wayland_0", .sessionType = "wayland", .available = true},
        Row{.name = "wayland_session_with_a_silent_wayland_0", .display = ":7", .runtimeDir = "{silent}",
            .sessionType = "wayland", .whyHolds = {"WAYLAND_DISPLAY=wayland-0", "did not answer"}},
        Row{.name = "x11_session_leaves_wayland_0_alone", .display = ":7", .runtimeDir = "{silent}",
            .sessionType = "x11", .available = true},
        Row{.name = "named_platform_that_starts", .qtPlatform = "wayland", .trial = Trial::Starts, .available = true},
        Row{.name = "named_platform_that_aborts_gives_qts_first_line", .qtPlatform = "wayland", .trial = Trial::Aborts,
            .whyHolds = {"QT_QPA_PLATFORM=wayland: Failed to create wl_display (No such file or directory)"}},
        Row{.name = "named_platform_that_never_starts", .qtPlatform = "xcb", .display = ":7",
            .trial = Trial::NeverStarts, .whyHolds = {"QT_QPA_PLATFORM=xcb", "did not start within 300 ms"}},
        Row{.name = "offscreen_is_never_tried", .qtPlatform = "offscreen", .trial = Trial::Aborts, .available = true},
        Row{.name = "first_of_a_platform_list_decides", .qtPlatform = "minimal;xcb", .trial = Trial::Aborts,
            .available = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlx32
