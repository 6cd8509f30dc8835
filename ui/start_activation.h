// What lets a program started from a window come to the front, as when the desktop starts
// it: on Wayland a fresh xdg-activation token for the input that asked for the start, on
// X11 a startup-notification sequence carrying that input's time.
#pragma once

#include "launch/launch_types.h"

#include <QObject>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

class QWidget;

namespace vlx32 {

class StartActivation : public QObject {
  Q_OBJECT
 public:
  // Follows the input of the whole application from now on; tokens are made for `window`.
  explicit StartActivation(QWidget& window);
  ~StartActivation() override;

  // For the program at `path` about to be started from the last input. Empty where the
  // platform has neither (offscreen, a compositor without xdg-activation).
  Activation Begin(std::string_view path);
  // The start of Begin's program is over: `pid` runs it, or -1 when it did not start. On
  // X11 the sequence is ended once the program has exited or has had kStartupTimeoutMs
  // (a program with a window ends it itself as it shows), at once for a failed start.
  void Started(const Activation& activation, pid_t pid);

  static constexpr int kStartupTimeoutMs = 30000;  // as the desktops' own launchers wait

  struct Wayland;  // what is kept on Wayland; named here for the protocol listeners

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::string TokenOnWayland();
  std::string SequenceOnX11(std::string_view path);
  void EndSequence(const std::string& id);

  QWidget& FWindow;
  std::uint32_t FLastInputTime = 0;  // of the last input, on the X server's clock
  bool FLastInputWasPointer = false;  // a button, not a key or a touch
  unsigned FSequences = 0;
  std::unique_ptr<Wayland> FWayland;
};

// A startup-notification message as the window system carries it: `kind` ("new",
// "remove") and key="value" pairs, the values quoted with `"` and `\` escaped.
std::string StartupMessage(std::string_view kind,
                           std::initializer_list<std::pair<std::string_view, std::string>> keys);

// The message cut into the 20-byte pieces of _NET_STARTUP_INFO_BEGIN and _NET_STARTUP_INFO
// client messages, the terminating NUL included, the last piece padded with NULs.
std::vector<std::string> StartupMessagePieces(const std::string& message);

}  // namespace vlx32
