// Whether a window can be opened, decided before Qt is started: Qt aborts the
// process (with a core dump) when its platform plugin finds no display.
#pragma once

#include <string>

namespace vlx32 {

// What the decision looks at; the caller fills it from the environment.
struct DisplayEnvironment {
  const char* qtPlatform = nullptr;      // $QT_QPA_PLATFORM
  const char* x11Display = nullptr;      // $DISPLAY
  const char* waylandDisplay = nullptr;  // $WAYLAND_DISPLAY
  const char* runtimeDir = nullptr;      // $XDG_RUNTIME_DIR, for a relative Wayland name
  std::string x11SocketDir = "/tmp/.X11-unix";

  static DisplayEnvironment FromProcess();
};

// True when Qt can be expected to open a window: a platform is named in
// QT_QPA_PLATFORM (the user's choice, not second-guessed), or the X server of
// DISPLAY or the compositor of WAYLAND_DISPLAY accepts a connection. The X check
// connects to the server's socket ("[unix]:N[.S]" locally, abstract socket first,
// "host:N" by TCP port 6000+N) but does no X handshake, so a server that refuses
// the client's credentials still counts as reachable. Otherwise false, with one
// line for the user in `why` (when not null), such as
// "DISPLAY=:7: /tmp/.X11-unix/X7: No such file or directory".
bool DisplayAvailable(const DisplayEnvironment& env, std::string* why);

// DisplayAvailable for this process's environment.
bool DisplayAvailable(std::string* why);

}  // namespace vlx32
