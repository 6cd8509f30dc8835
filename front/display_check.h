// Whether a window can be opened, decided before Qt is started: Qt aborts the
// process (with a core dump) when its platform plugin finds no display, and waits
// for ever on a display server that accepts the connection and never answers.
#pragma once

#include <chrono>
#include <string>

namespace vlx32 {

// How long the check may take in all: a display server that has not answered by
// then counts as unusable, and command-line mode goes on without its window.
inline constexpr std::chrono::milliseconds kDisplayAnswerTimeout{3000};

// What the decision looks at; the caller fills it from the environment. The X
// socket folder (/tmp/.X11-unix) and the host name the cookie file is searched for
// are libxcb's, as for Qt.
struct DisplayEnvironment {
  const char* qtPlatform = nullptr;      // $QT_QPA_PLATFORM
  const char* x11Display = nullptr;      // $DISPLAY
  const char* waylandDisplay = nullptr;  // $WAYLAND_DISPLAY
  const char* waylandSocket = nullptr;   // $WAYLAND_SOCKET: a connection handed over by the compositor
  const char* runtimeDir = nullptr;      // $XDG_RUNTIME_DIR, for a relative Wayland name
  const char* sessionType = nullptr;     // $XDG_SESSION_TYPE: "wayland" makes Qt try wayland-0 first
  const char* xAuthority = nullptr;      // $XAUTHORITY, the X cookie file
  const char* home = nullptr;            // $HOME, for ~/.Xauthority when XAUTHORITY is unset
  // Where Qt looks for its platform plugins: $QT_QPA_PLATFORM_PLUGIN_PATH, the
  // "platforms" folder of each entry of $QT_PLUGIN_PATH, and Qt's own plugin folder
  // (kQtPluginFolder). Empty: no plugin is looked for, every platform counts as installed.
  const char* qtPlatformPluginPath = nullptr;
  const char* qtPluginPath = nullptr;
  std::string qtOwnPluginFolder;
  std::chrono::milliseconds answerTimeout = kDisplayAnswerTimeout;

  static DisplayEnvironment FromProcess();
};

// Qt's own plugin folder, as Qt was built (empty where the build did not say).
extern const char* const kQtPluginFolder;

// Whether `value` (WAYLAND_SOCKET's) names an open socket of this process: one a
// compositor handed over. A stale value (the descriptor closed, or reused for a file)
// makes libwayland-client fail without trying WAYLAND_DISPLAY.
bool NamesOpenSocket(const char* value);

// True when Qt can be expected to open a window, decided as Qt picks its platform
// and asked of the libraries Qt asks, in a child process that is killed once
// answerTimeout has passed (so a connect, a name look-up or a cookie file that
// blocks holds nobody up) and that dumps no core. A platform counts only where
// its Qt plugin is installed (qt6-wayland is not always), and a connection
// handed over in WAYLAND_SOCKET is never spoken on: the window's start needs it
// as the compositor left it.
// - QT_QPA_PLATFORM names them: each of the list in turn, as Qt tries them.
//   "offscreen" and "minimal" need no server; "wayland…" and "xcb" are asked as
//   below, where a server that accepts and never answers is final and one that
//   is not there passes on to the next; any other is taken as given.
// - Otherwise Wayland first when WAYLAND_DISPLAY or WAYLAND_SOCKET is set or
//   XDG_SESSION_TYPE is "wayland" (socket WAYLAND_DISPLAY, else wayland-0, in
//   XDG_RUNTIME_DIR unless absolute): libwayland-client's connection must get the
//   answer to a registry request and a sync. No compositor there passes on to X;
//   one that accepts and stays silent, or never accepts, is final, since Qt would
//   wait on it.
// - Then X: xcb_connect(DISPLAY), with the cookie libXau finds in XAUTHORITY or
//   ~/.Xauthority, must complete the connection set-up.
// Otherwise false, with one line for the user in `why` (when not null), such as
// "DISPLAY=:7: /tmp/.X11-unix/X7: No such file or directory",
// "DISPLAY=:4: the X server refuses the connection: Invalid MIT-MAGIC-COOKIE-1 key"
// or "DISPLAY=:7: the X server did not answer within 3 s". When true, `platform`
// (when not null) gets the platform to give Qt: "wayland", "xcb", or the entry of
// QT_QPA_PLATFORM's list that was picked, options included. When false,
// `pluginMissing` (when not null) tells whether a platform was passed over for
// want of its Qt plugin, or of the library it connects with (libxcb.so.1,
// libwayland-client.so.0, loaded only here, in the child): then a display may well be
// there, and the user should hear.
// Call it while the process has no other thread that holds a lock: the child allocates.
bool DisplayAvailable(const DisplayEnvironment& env, std::string* why, std::string* platform = nullptr,
                      bool* pluginMissing = nullptr);

// The least the window toolkit needs of this process's limits: below them Qt's
// start-up crashes, or hangs with its event thread never made.
inline constexpr unsigned long kWindowFiles = 32;                  // RLIMIT_NOFILE
inline constexpr unsigned long long kWindowAddressSpace = 128ull << 20;  // RLIMIT_AS, bytes

// Whether this process's soft limits leave the window toolkit room; otherwise one
// line for the user in `why`, such as "ulimit -v: the address space is limited to
// 90 MiB; the window needs 128 MiB".
bool RoomForWindow(std::string* why);

// DisplayAvailable for this process's environment.
bool DisplayAvailable(std::string* why);

}  // namespace vlx32
