#include "ui/start_watchdog.h"

#include "core/unique_fd.h"

#include <wayland-client.h>
#include <xcb/xcb.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace vlx32 {

void StartBound::Answered(Clock::time_point sent, Clock::time_point at) {
  slowest = std::max(slowest, at - sent);
  answered = std::max(answered, at);
}

StartBound::Clock::time_point StartBound::Deadline() const {
  const Clock::time_point own = start + kOwn;
  if (answered == Clock::time_point{}) return own;
  return std::max(own, std::min(own + kRoundTrips * slowest, answered + kSilence));
}

namespace {

using Clock = StartBound::Clock;
using namespace std::chrono_literals;

// Between two round trips: a few bytes each way four times a second.
constexpr auto kPause = 250ms;

// For the alarm's handler, which may take no lock: when the round trip still
// unanswered was sent (Clock's count), 0 for none; and the bound it was armed with.
std::atomic<Clock::rep> gAskedAt{0};
std::atomic<int> gBoundSeconds{static_cast<int>(StartBound::kOwn.count())};
static_assert(std::atomic<Clock::rep>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

struct Watch {
  std::mutex lock;
  std::condition_variable wake;
  bool over = false;  // the window is up
  StartBound bound;
};

// Never destroyed: the watch's thread may still wait on a display when the process ends.
Watch& TheWatch() {
  static Watch* watch = new Watch;
  return *watch;
}

// The alarm at the bound's deadline; the watch's lock is held, so it is never armed
// again once the window is up.
void Arm(const StartBound& bound) {
  const Clock::time_point deadline = bound.Deadline();
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      std::max<Clock::duration>(deadline - Clock::now(), 1ms));
  gBoundSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(deadline - bound.start).count());
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(left.count() / 1000000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  setitimer(ITIMER_REAL, &timer, nullptr);
}

Clock::time_point Ask() {
  const Clock::time_point now = Clock::now();
  gAskedAt = now.time_since_epoch().count();
  return now;
}

// The round trip sent at `sent` was answered: the alarm moves. False once the window is up.
bool Answered(Clock::time_point sent) {
  const Clock::time_point at = Clock::now();
  gAskedAt = 0;
  Watch& watch = TheWatch();
  std::lock_guard hold(watch.lock);
  if (watch.over) return false;
  watch.bound.Answered(sent, at);
  Arm(watch.bound);
  return true;
}

// False when the window came meanwhile.
bool Pause() {
  Watch& watch = TheWatch();
  std::unique_lock hold(watch.lock);
  return !watch.wake.wait_for(hold, kPause, [&watch] { return watch.over; });
}

// A connection of the watch's own; RoundTrip blocks until the display answers.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual bool RoundTrip() = 0;  // false: the connection broke
};

class XConnection final : public Connection {
 public:
  // DISPLAY and the cookie, as Qt's xcb plugin takes them: xcb_connect reads them here.
  static std::unique_ptr<Connection> Open() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return nullptr;
    }
    return std::make_unique<XConnection>(connection);
  }
  explicit XConnection(xcb_connection_t* connection) : FConnection(connection) {}
  ~XConnection() override { xcb_disconnect(FConnection); }
  bool RoundTrip() override {
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(FConnection, xcb_get_input_focus(FConnection), nullptr);
    std::free(reply);
    return reply != nullptr;
  }

 private:
  xcb_connection_t* FConnection;
};

class WaylandConnection final : public Connection {
 public:
  // The socket libwayland-client's wl_display_connect(NULL) takes, made here: a handed
  // connection (WAYLAND_SOCKET) is Qt's alone.
  static std::unique_ptr<Connection> Open() {
    if (std::getenv("WAYLAND_SOCKET")) return nullptr;
    const char* display = std::getenv("WAYLAND_DISPLAY");
    std::string path = display && *display ? display : "wayland-0";
    if (path.front() != '/') {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (!runtime || !*runtime) return nullptr;
      path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return nullptr;
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return nullptr;
    wl_display* connection = wl_display_connect_to_fd(fd.Release());  // it takes the socket
    if (!connection) return nullptr;
    return std::make_unique<WaylandConnection>(connection);
  }
  explicit WaylandConnection(wl_display* connection) : FConnection(connection) {}
  ~WaylandConnection() override { wl_display_disconnect(FConnection); }
  bool RoundTrip() override { return wl_display_roundtrip(FConnection) >= 0; }

 private:
  wl_display* FConnection;
};

void Watching(std::unique_ptr<Connection> connection) {
  do {
    const Clock::time_point sent = Ask();
    if (!connection->RoundTrip()) {
      gAskedAt = 0;  // broken, not silent: Qt's own connection says so
      return;
    }
    if (!Answered(sent)) return;
  } while (Pause());
}

}  // namespace

void WatchWindowStart(std::string_view platform) {
  Watch& watch = TheWatch();
  {
    std::lock_guard hold(watch.lock);
    watch.bound.start = Clock::now();
    Arm(watch.bound);
  }
  // An X connection's set-up is a round trip: one the display never answers is
  // pending for the alarm's handler.
  Ask();
  std::unique_ptr<Connection> connection;
  const std::string_view plugin = platform.substr(0, platform.find(':'));  // "xcb:OPTIONS" too
  if (plugin == "xcb") connection = XConnection::Open();
  else if (plugin.starts_with("wayland")) connection = WaylandConnection::Open();
  gAskedAt = 0;
  if (!connection) return;
  try {
    std::thread(Watching, std::move(connection)).detach();
  } catch (const std::system_error&) {
    // No thread: the alarm stays at kOwn.
  }
}

void EndWindowStartWatch() {
  Watch& watch = TheWatch();
  {
    std::lock_guard hold(watch.lock);
    watch.over = true;
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
  }
  watch.wake.notify_all();
}

bool DisplayStoppedAnswering() {
  const Clock::rep asked = gAskedAt;
  if (asked == 0) return false;
  constexpr Clock::rep kHalf = std::chrono::duration_cast<Clock::duration>(StartBound::kSilence).count() / 2;
  return Clock::now().time_since_epoch().count() - asked >= kHalf;
}

int BoundSeconds() { return gBoundSeconds; }

}  // namespace vlx32
