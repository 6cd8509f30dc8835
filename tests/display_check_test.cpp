#include "ui/display_check.h"
#include "tests/probe_support.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;

// A listening socket that stands in for an X server or a compositor.
class Listener {
 public:
  static std::unique_ptr<Listener> Unix(const std::string& path, bool abstract) {
    auto listener = std::unique_ptr<Listener>(new Listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    if (bind(listener->FFd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener->FFd, 4) != 0)
      return nullptr;
    return listener;
  }

  // A loopback listener on the X port of some free display number N (6000 + N).
  static std::unique_ptr<Listener> Tcp(int* displayNumber) {
    for (int n = 150; n < 900; ++n) {
      auto listener = std::unique_ptr<Listener>(new Listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(listener->FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(listener->FFd, 4) == 0) {
        *displayNumber = n;
        return listener;
      }
    }
    return nullptr;
  }

  ~Listener() { close(FFd); }

 private:
  explicit Listener(int fd) : FFd(fd) {}
  int FFd;
};

struct Row {
  const char* name;
  const char* qtPlatform;
  const char* display;       // "{tcp}" is the display number of the TCP listener
  const char* wayland;
  bool runtimeDirSet;
  bool available;
  std::vector<const char*> whyHolds;  // pieces the reason names
  friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

// Fixtures: X sockets X7 (a file), X5 (abstract only), X9 (a file nobody listens
// on, as a crashed server leaves it); compositor socket wayland-1; a TCP X port.
class DisplayCheckTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    fs::create_directory(FScratch / "x11");
    fs::create_directory(FScratch / "run");
    FListeners.push_back(Listener::Unix((FScratch / "x11" / "X7").string(), false));
    FListeners.push_back(Listener::Unix((FScratch / "x11" / "X5").string(), true));
    FListeners.push_back(Listener::Unix((FScratch / "run" / "wayland-1").string(), false));
    FListeners.push_back(Listener::Tcp(&FTcpDisplay));
    for (const auto& listener : FListeners) ASSERT_TRUE(listener) << "cannot listen: " << std::strerror(errno);
    Listener::Unix((FScratch / "x11" / "X9").string(), false).reset();
  }

  std::string Expand(const char* text) {
    if (!text) return {};
    std::string value = text;
    if (auto at = value.find("{tcp}"); at != std::string::npos) value.replace(at, 5, std::to_string(FTcpDisplay));
    if (auto at = value.find("{run}"); at != std::string::npos) value.replace(at, 5, (FScratch / "run").string());
    return value;
  }

  test::ScratchDir FScratch;
  std::vector<std::unique_ptr<Listener>> FListeners;
  int FTcpDisplay = 0;
};

TEST_P(DisplayCheckTest, DecidesAsQtWouldFareAndSaysWhy) {
  const Row& row = GetParam();
  std::string display = Expand(row.display), wayland = Expand(row.wayland), runtimeDir = (FScratch / "run").string();
  DisplayEnvironment env;
  env.qtPlatform = row.qtPlatform;
  env.x11Display = row.display ? display.c_str() : nullptr;
  env.waylandDisplay = row.wayland ? wayland.c_str() : nullptr;
  env.runtimeDir = row.runtimeDirSet ? runtimeDir.c_str() : nullptr;
  env.x11SocketDir = (FScratch / "x11").string();

  std::string why = "left over";
  EXPECT_EQ(DisplayAvailable(env, &why), row.available);
  if (row.available) {
    EXPECT_EQ(why, "");
  }
  for (const char* piece : row.whyHolds) EXPECT_NE(why.find(Expand(piece)), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << "one line: " << why;
}

INSTANTIATE_TEST_SUITE_P(
    Environments, DisplayCheckTest,
    ::testing::Values(
        Row{"nothing_set", nullptr, nullptr, nullptr, true, false, {"neither DISPLAY nor WAYLAND_DISPLAY"}},
        Row{"empty_values_count_as_unset", "", "", "", true, false, {"neither DISPLAY nor WAYLAND_DISPLAY"}},
        Row{"named_platform_is_the_users_choice", "offscreen", nullptr, nullptr, true, true, {}},
        Row{"named_platform_even_with_a_dead_display", "xcb", ":8", nullptr, true, true, {}},
        Row{"local_server_on_its_socket_file", nullptr, ":7", nullptr, true, true, {}},
        Row{"screen_number_is_ignored", nullptr, ":7.0", nullptr, true, true, {}},
        Row{"unix_host_means_local", nullptr, "unix:7", nullptr, true, true, {}},
        Row{"abstract_socket_without_a_file", nullptr, ":5", nullptr, true, true, {}},
        Row{"no_server_for_the_number", nullptr, ":8", nullptr, true, false, {"DISPLAY=:8", "X8", "No such file"}},
        Row{"stale_socket_file", nullptr, ":9", nullptr, true, false, {"DISPLAY=:9", "Connection refused"}},
        Row{"malformed_display", nullptr, "seven", nullptr, true, false, {"DISPLAY=seven", "not of the form"}},
        Row{"display_number_not_a_number", nullptr, ":x7", nullptr, true, false, {"not of the form"}},
        Row{"tcp_server", nullptr, "127.0.0.1:{tcp}", nullptr, true, true, {}},
        Row{"tcp_nobody_listens", nullptr, "127.0.0.1:{tcp}1", nullptr, true, false, {"127.0.0.1 port"}},
        Row{"wayland_name_in_runtime_dir", nullptr, nullptr, "wayland-1", true, true, {}},
        Row{"wayland_absolute_path", nullptr, nullptr, "{run}/wayland-1", false, true, {}},
        Row{"wayland_name_without_runtime_dir", nullptr, nullptr, "wayland-1", false, false, {"XDG_RUNTIME_DIR"}},
        Row{"dead_wayland_but_live_x", nullptr, ":7", "wayland-2", true, true, {}},
        Row{"live_wayland_but_dead_x", nullptr, ":8", "wayland-1", true, true, {}},
        Row{"both_dead_names_both", nullptr, ":8", "wayland-2", true, false, {"DISPLAY=:8", "WAYLAND_DISPLAY=wayland-2"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlx32
