// Asking the user's systemd instance, over the session bus, for a transient scope of
// its own for a started program, so the class's weights hold against other
// applications' scopes.
#pragma once

#include "launch/bus_address.h"
#include "launch/launch_types.h"
#include "launch/priority.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

struct sd_bus;

namespace vlx32 {

// Where asking for a scope stopped.
enum class ScopeStage {
  None,        // the program is in its scope
  Address,     // no usable address: none set, or only entries other than unix:path= and unix:abstract=
  Rights,      // vlx32 runs with other rights than the bus's owner (set-id, or the bus is another user's)
  PidNamespace,  // the bus is in another PID namespace (a sandbox's): a pid from here names another process there
  NoBus,       // the connection failed (error: connect's errno)
  Resources,   // the launcher could not make the pipes or the thread that the scope needs
  Refused,     // the manager (or the bus, for want of a manager) answered with an error
  Job,         // the manager's job to start the scope did not end "done" or "skipped"
  NotInScope,  // the job ended "done", but the program is not in the scope's group
  TimedOut,    // no answer within the bound
  Broken,      // the bus failed mid-way, or a message could not be built
};

// "address", "rights", ...: the stage as the debug line names it.
std::string_view ScopeStageName(ScopeStage stage);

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

// `text` as valid UTF-8, for the scope's Description (D-Bus takes nothing else):
// each byte that is not part of a well-formed UTF-8 sequence, and each control
// character, becomes U+FFFD.
std::string ValidUtf8(std::string_view text);

// Whether the process `pid` is in the group of `unit` on systemd's own hierarchy:
// the name=systemd line of /proc/PID/cgroup where there is one (cgroup v1, hybrid
// too), else the unified "0::" line. 0 when it is, else an errno (ENOENT: elsewhere).
int InUnitsGroup(pid_t pid, std::string_view unit);

class ScopeFollower;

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
  // Why Open failed: Address, Rights, PidNamespace or NoBus, with connect's errno.
  ScopeStage stage() const { return FStage; }
  int error() const { return FError; }
  // Whether the connection still stands (the other end may have closed it since).
  bool open() const;

  // Asks the manager (org.freedesktop.systemd1, StartTransientUnit, mode "fail")
  // for a scope under app.slice holding `pid`, with the weights of `info`'s row
  // (none when `info` is null) and CollectMode=inactive-or-failed, so a failed scope
  // does not stay behind; waits for the job to end, until `deadline`, then checks
  // that `pid` is in the scope's group (InUnitsGroup). Refusals are asked again in
  // a fixed order, by error name: InvalidArgs while CPUWeight=idle is asked (a
  // manager older than systemd 252), with the row's CPU weight; UnknownProperty or
  // PropertyReadOnly, without IOWeight, then without CollectMode; UnitExists, once
  // with another unique part.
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
  struct Close {
    void operator()(sd_bus* bus) const;
  };
  friend class ScopeFollower;
  UserBus() = default;
  // Reads what came in since the last call (replies and signals for calls that are
  // over), so a connection the other end has closed shows as closed.
  void Drain(std::chrono::steady_clock::time_point deadline);
  std::unique_ptr<sd_bus, Close> FBus;
  ScopeStage FStage = ScopeStage::NoBus;
  int FError = 0;
};

// A scope call that the start's bound cut short, or whose job moved nothing, followed
// on the connection that made it, by whoever polls it (the worker after the start).
// Late (the call cut short): it waits for the answer and the job until
// kLateScopeBound after the start; the program is in its scope late when the job
// ends "done" with the program in the scope's group. A job still waiting then, or
// when the program exits (its pid, free again, could name another process when the
// job runs), is cancelled, so no scope comes after. Whenever the program is not in the scope its
// job made (the manager moved nothing, or the program had exited: systemd 252 then
// leaves the scope active with no process in it), the scope is stopped if it holds
// no process (GetUnitProcesses), and left to the manager where it holds some, which
// can only be the program's own; a stop never ends a process of the program's.
class ScopeFollower {
 public:
  ~ScopeFollower();
  ScopeFollower(const ScopeFollower&) = delete;
  ScopeFollower& operator=(const ScopeFollower&) = delete;

  bool late() const;  // else the outcome was told at the start, and only the tidying is left
  pid_t pid() const;
  const std::string& programPath() const;
  // What to poll and for how long (milliseconds, 0 when a step is due now): the bus,
  // and the program's pidfd (readable once it has exited; -1 without one).
  int fd() const;
  int programFd() const;
  short events() const;
  int PollTimeout() const;
  // Reads what came in and takes the steps it allows; true once finished.
  bool Step();
  // Once finished: what became of the scope (None: the program is in it, late).
  const ScopeOutcome& outcome() const;

  struct State;  // what it follows, in the scope client's own terms

 private:
  friend class UserBus;
  explicit ScopeFollower(std::unique_ptr<State> state);
  std::unique_ptr<State> F;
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
