// Asking the user's systemd instance, over the session bus, for a transient scope of
// its own for a started program, so the class's weights hold against other
// applications' scopes.
#pragma once

#include "launch/priority.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

struct sd_bus;

namespace vlx32 {

// The longest a launch waits for the manager, every step together: connecting, the
// call and its retries, and the job that moves the program. The starter's thread
// waits (in the window, the window's thread), so it is well under a second; a
// manager answers in a few milliseconds. When it passes, the program starts as it
// would without systemd.
inline constexpr std::chrono::milliseconds kScopeBound{250};

// Where asking for a scope stopped.
enum class ScopeStage {
  None,      // the program is in its scope
  NoBus,     // no session bus to connect to: no address, or the connection failed
  Refused,   // the manager (or the bus, for want of a manager) answered with an error
  Job,       // the manager's job to start the scope did not end "done"
  TimedOut,  // no answer within the bound
  Broken,    // the bus failed mid-way, or a message could not be built
};

struct ScopeOutcome {
  ScopeStage stage = ScopeStage::None;
  int error = 0;          // errno, where one applies
  std::string errorName;  // the D-Bus error name, for Refused; the job's result, for Job
  std::string unit;       // the scope asked for last
  bool cpuIdle = false;   // CPUWeight=idle was taken
  bool ok() const { return stage == ScopeStage::None; }
};

// `text` escaped as systemd escapes a string for a unit name: '/' becomes '-';
// ASCII letters, digits, ':', '_' and '.' (but a leading '.') stay; every other byte
// becomes "\xNN" (lower-case hex).
std::string EscapeForUnitName(std::string_view text);

// "app-vlx32-<last path component, escaped>-<unique>.scope", the desktops' name for
// an application's scope. The escaped name is shortened, never inside an escape,
// so the whole stays within systemd's 255 bytes.
std::string ScopeUnitName(std::string_view programPath, std::string_view unique);

// A connection to the session bus: $DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus. Opening never waits for the other end; the handshake runs
// within MoveIntoScope's bound. The socket is close-on-exec.
class UserBus {
 public:
  static UserBus Open();
  UserBus(UserBus&&) noexcept = default;
  UserBus& operator=(UserBus&&) noexcept = default;
  ~UserBus();

  bool connected() const { return FBus != nullptr; }
  int error() const { return FError; }  // errno of a failed Open

  // Asks the manager (org.freedesktop.systemd1, StartTransientUnit, mode "fail")
  // for a scope under app.slice holding `pid`, with the weights of `info`'s row
  // (none when `info` is null), and waits for the job to end, until `deadline`.
  // A manager that refuses CPUWeight=idle (older than systemd 252) is asked again
  // with the row's CPU weight; one that refuses IOWeight, again without it; a name
  // already taken, again with another unique part.
  ScopeOutcome MoveIntoScope(pid_t pid, std::string_view programPath, const PriorityClassInfo* info,
                             std::chrono::steady_clock::time_point deadline);

 private:
  struct Close {
    void operator()(sd_bus* bus) const;
  };
  UserBus() = default;
  std::unique_ptr<sd_bus, Close> FBus;
  int FError = 0;
};

}  // namespace vlx32
