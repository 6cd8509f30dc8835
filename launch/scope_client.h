// Asking the user's systemd instance, over the session bus, for a transient scope of
// its own for a started program, so the class's weights hold against other
// applications' scopes: the connection and the bounded call. The unit's name is
// scope_unit_name.h's, the call and what a finished one came to scope_call.h's, the
// call followed on after the start scope_follower.h's.
#pragma once

#include "launch/bus_address.h"
#include "launch/launch_types.h"
#include "launch/priority.h"
#include "launch/scope_call.h"
#include "launch/scope_follower.h"
#include "launch/scope_unit_name.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vlx32 {

// A connection to the session bus, on a socket SessionBusSockets names in this
// process's environment. It is refused (Rights) when this process runs set-id
// (its effective ids are not its real ones) or the bus belongs to another user
// (SO_PEERCRED), as with `sudo -E`: the manager behind it is not this user's. It is
// refused (PidNamespace) when the bus runs in another PID namespace than this process
// (a bubblewrap or firejail sandbox, a rootless container): SO_PEERCRED gives pid 0
// for a peer this namespace cannot see, and a pid this process sends would name
// another process to the manager. (systemd 252 takes no pidfd in place of a pid.) The
// connect is bounded by the deadline; the handshake runs within MoveIntoScope's.
// The socket is close-on-exec.
class UserBus {
 public:
  static UserBus Open(std::chrono::steady_clock::time_point deadline);
  // No connection (stage NoBus), as after a close.
  static UserBus Closed() { return UserBus(); }
  UserBus(UserBus&&) noexcept = default;
  UserBus& operator=(UserBus&&) noexcept = default;
  ~UserBus();

  bool connected() const { return FBus != nullptr; }
  // Why Open failed: Address, Rights, PidNamespace or NoBus, with connect's errno
  // (ELIBACC: the socket answered, but libsystemd could not be loaded).
  ScopeStage stage() const { return FStage; }
  int error() const { return FError; }
  // With ELIBACC: the loader's line, why libsystemd could not be loaded; else "".
  const std::string& why() const { return FWhy; }
  // Whether the connection still stands (the other end may have closed it since).
  bool open() const;

  // Asks the manager (org.freedesktop.systemd1, StartTransientUnit, mode "fail")
  // for a scope under app.slice holding `pid`, with the weights of `info`'s row
  // (none when `info` is null) and CollectMode=inactive-or-failed, so a failed scope
  // does not stay behind; waits for the job to end, until `deadline`, then checks
  // that `pid` is in the scope's group (ScopeCall::Conclude). Refusals are asked
  // again, one step down StepDown's ladder at a time (scope_call.h).
  //
  // With `follower`, when the deadline passes with the call made (TimedOut), or the
  // job ended "done" without the program in the scope (NotInScope), the connection
  // goes into *follower, which follows the call on (see ScopeFollower); this one is
  // closed then.
  ScopeOutcome MoveIntoScope(pid_t pid, std::string_view programPath, const PriorityClassInfo* info,
                             std::chrono::steady_clock::time_point deadline,
                             std::unique_ptr<ScopeFollower>* follower = nullptr);

 private:
  friend class UserBusLoan;
  UserBus() = default;
  // Reads what came in since the last call (replies and signals for calls that are
  // over), so a connection the other end has closed shows as closed.
  void Drain(std::chrono::steady_clock::time_point deadline);
  BusConnection FBus;
  ScopeStage FStage = ScopeStage::NoBus;
  int FError = 0;
  std::string FWhy;
};

// A session bus connection for one launch. The process keeps one for its life, so
// a window does not pay a new connection's handshake on every click (about 0.3 ms,
// a fifth of a start through a quick manager: bench/scope_bus_bench.cpp). Take()
// lends it to one launch at a time, connecting anew when the environment now names
// another bus or the old connection has gone (the bus restarted). A launch while it
// is lent gets a connection of its own.
class UserBusLoan {
 public:
  static UserBusLoan Take(std::chrono::steady_clock::time_point deadline);
  UserBusLoan(UserBusLoan&& other) noexcept
      : FLock(std::move(other.FLock)), FOwn(std::move(other.FOwn)),
        FBus(other.FBus == &other.FOwn ? &FOwn : other.FBus) {}
  UserBusLoan& operator=(UserBusLoan&&) = delete;
  ~UserBusLoan();

  UserBus& bus() { return *FBus; }
  // Closes the connection, the kept one too: to free its descriptor for the start.
  void Drop();
  // Keeps the kept connection only after a call that got an answer: after a time-out
  // or a failure its state is not known.
  void Returned(const ScopeOutcome& outcome);

 private:
  UserBusLoan() = default;
  std::unique_lock<std::mutex> FLock;  // held while the kept connection is lent
  UserBus FOwn = UserBus::Closed();
  UserBus* FBus = &FOwn;
};

// Whether $VLX32_DEBUG, a list of words separated by ',' or blanks, names "scope".
bool ScopeDebugWanted();

// One line on standard error saying why `programPath` got no scope: the stage, the
// errno by name and the D-Bus error name or job result, where there are. Nothing
// for an outcome that is ok().
void ReportNoScope(std::string_view programPath, const ScopeOutcome& outcome);

// What a late scope's follower found in the end, as ReportNoScope tells it, or for
// one the program is in: "vlx32: late scope for PROGRAM: unit=UNIT".
void ReportLateScope(std::string_view programPath, const ScopeOutcome& outcome);

}  // namespace vlx32
