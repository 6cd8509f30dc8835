// Whether a window can be opened, decided before Qt is started: Qt aborts the
// process (with a core dump) when its platform plugin finds no display, and waits
// for ever on a display server that accepts the connection and never answers.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vlx32 {

// How long the check may take in all: a display server that has not answered, or a
// named platform tried in a child process that has not started, by then counts as
// unusable, and command-line mode goes on without its window.
inline constexpr std::chrono::milliseconds kDisplayAnswerTimeout{3000};

// What the decision looks at; the caller fills it from the environment. The X
// socket folder (/tmp/.X11-unix) and the host name the cookie file is searched for
// are libxcb's, as for Qt.
struct DisplayEnvironment {
  const char* qtPlatform = nullptr;      // $QT_QPA_PLATFORM
  const char* x11Display = nullptr;      // $DISPLAY
  const char* waylandDisplay = nullptr;  // $WAYLAND_DISPLAY
  const char* runtimeDir = nullptr;      // $XDG_RUNTIME_DIR, for a relative Wayland name
  const char* sessionType = nullptr;     // $XDG_SESSION_TYPE: "wayland" makes Qt try wayland-0 first
  const char* xAuthority = nullptr;      // $XAUTHORITY, the X cookie file
  const char* home = nullptr;            // $HOME, for ~/.Xauthority when XAUTHORITY is unset
  std::chrono::milliseconds answerTimeout = kDisplayAnswerTimeout;
  // Starts Qt's platform as the real start would (QT_QPA_PLATFORM included) and
  // returns; run in a child process, whose standard error is kept for the reason.
  // Empty: a named platform is taken as given.
  std::function<void()> tryPlatform;

  static DisplayEnvironment FromProcess();
};

// True when Qt can be expected to open a window, decided as Qt picks its platform
// and asked of the libraries Qt asks, in a child process that is killed once
// answerTimeout has passed (so a connect, a name look-up or a cookie file that
// blocks holds nobody up) and that dumps no core:
// - QT_QPA_PLATFORM names one: "offscreen" and "minimal" need no server; any other
//   is tried in a child process (tryPlatform), which must start within
//   answerTimeout without aborting.
// - Otherwise Wayland first when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is
//   "wayland" (socket WAYLAND_DISPLAY, else wayland-0, in XDG_RUNTIME_DIR unless
//   absolute): libwayland-client's connection must get the answer to a registry
//   request and a sync. No compositor there passes on to X; one that accepts and
//   stays silent, or never accepts, is final, since Qt would wait on it.
// - Then X: xcb_connect(DISPLAY), with the cookie libXau finds in XAUTHORITY or
//   ~/.Xauthority, must complete the connection set-up.
// Otherwise false, with one line for the user in `why` (when not null), such as
// "DISPLAY=:7: /tmp/.X11-unix/X7: No such file or directory",
// "DISPLAY=:4: the X server refuses the connection: Invalid MIT-MAGIC-COOKIE-1 key"
// or "DISPLAY=:7: the X server did not answer within 3 s".
// Call it while the process has one thread: the child allocates, and a lock another
// thread held at the fork would hold the child until its kill.
bool DisplayAvailable(const DisplayEnvironment& env, std::string* why);

// DisplayAvailable for this process's environment, without a platform trial.
bool DisplayAvailable(std::string* why);

}  // namespace vlx32
