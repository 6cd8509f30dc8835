// The bound of the window's start: Qt waits for ever on a display that stopped
// answering, and a display far away (ssh -X across a continent) answers each of the
// some 70 round trips Qt's start makes in turn a quarter of a second late. So the bound
// is counted in the display's own round trips, measured on a connection of the watch's
// own, and a display that leaves one of them unanswered for kSilence has stopped.
#pragma once

#include <chrono>
#include <string_view>

namespace vlx32 {

struct StartBound {
  using Clock = std::chrono::steady_clock;
  // What a start takes at any pace of the display: vlx32's and Qt's own work, and the
  // bound when there is no display to measure (another platform, a connection handed on).
  static constexpr std::chrono::seconds kOwn{10};
  // A round trip not answered in this long: the display stopped answering.
  static constexpr std::chrono::seconds kSilence{10};
  // The round trips beyond kOwn that Qt's start may make one after the other: some 70
  // to the main window mapped with Qt 6.4 on X11, measured behind a delaying proxy.
  static constexpr int kRoundTrips = 200;

  Clock::time_point start;
  Clock::duration slowest{};    // the slowest round trip answered
  Clock::time_point answered{}; // the last answer

  // A round trip sent at `sent` was answered at `at`.
  void Answered(Clock::time_point sent, Clock::time_point at);
  // kOwn after the start, more for a display slower than kOwn / kRoundTrips (50 ms),
  // but never past kSilence after the last answer: a slow display that goes on
  // answering gets its window, one that stops gets its line kSilence after it stopped.
  Clock::time_point Deadline() const;
};

// Arms the start's alarm (SIGALRM, which the caller's handler turns into the run's
// end) at StartBound's deadline and, on "xcb" and "wayland" (with their options, and
// Wayland's other plugins), opens a connection of its
// own to the display Qt is about to use, from the environment as Qt reads it, and
// starts a thread that makes a round trip on it every quarter of a second and moves the
// alarm with each answer. The connection is made here, before Qt starts, bounded by the
// alarm; no environment is read after. Without a display to measure (another
// platform, a Wayland connection handed over in WAYLAND_SOCKET, a server that refuses
// one more client) or a thread, the alarm stays at kOwn.
void WatchWindowStart(std::string_view platform);

// The window is up: the alarm is off for good and the watch's thread stops asking.
void EndWindowStartWatch();

// For the alarm's handler (async-signal-safe). Whether the watch's last round trip had
// gone unanswered for at least half of kSilence: the display stopped answering.
bool DisplayStoppedAnswering();
// The whole seconds from the start to the deadline the alarm was set for.
int BoundSeconds();

}  // namespace vlx32
