// Following a scope call on after the start: the late answer, the job's end, and
// the tidying of a scope that holds nothing.
#pragma once

#include "core/unique_fd.h"
#include "launch/scope_call.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vlx32 {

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
  using Clock = std::chrono::steady_clock;

  // The call `call`, sent on `bus` for the program `pid` and unanswered or its job
  // unfinished at the start's bound, followed until `deadline`; `outcome` is what the
  // start was told (TimedOut).
  static std::unique_ptr<ScopeFollower> Late(BusConnection bus, std::unique_ptr<ScopeCall> call, pid_t pid,
                                             std::string_view programPath, const ScopeOutcome& outcome,
                                             Clock::time_point deadline);
  // The scope of a call whose job ended "done" without the program in it
  // (`outcome`: NotInScope, told at the start), stopped once it holds nothing.
  static std::unique_ptr<ScopeFollower> Tidying(BusConnection bus, pid_t pid, std::string_view programPath,
                                                const ScopeOutcome& outcome);
  ~ScopeFollower();
  ScopeFollower(const ScopeFollower&) = delete;
  ScopeFollower& operator=(const ScopeFollower&) = delete;

  bool late() const { return FLate; }  // else the outcome was told at the start, and only the tidying is left
  pid_t pid() const { return FPid; }
  const std::string& programPath() const { return FProgramPath; }
  // What to poll and for how long (milliseconds, 0 when a step is due now): the bus,
  // and the program's pidfd (readable once it has exited; -1 without one).
  int fd() const;
  int programFd() const { return FProgram.get(); }
  short events() const;
  int PollTimeout() const;
  // Reads what came in and takes the steps it allows; true once finished.
  bool Step();
  // Once finished: what became of the scope (None: the program is in it, late).
  const ScopeOutcome& outcome() const { return FOutcome; }

 private:
  enum class Phase { Following, Cancelling, Tidying, Stopping, Done };
  // The answer to the one call of the follower's own under way (Cancel,
  // GetUnitProcesses or StopUnit).
  struct StepAnswer {
    bool answered = false, failed = false;
    bool unitEmpty = false;  // GetUnitProcesses named no process
  };

  ScopeFollower(BusConnection bus, std::unique_ptr<ScopeCall> call, bool late, pid_t pid,
                std::string_view programPath, const ScopeOutcome& outcome, Clock::time_point deadline);
  struct Handlers;  // what the bus calls with a step's answer
  bool SendStep(const char* path, const char* interface, const char* member, const char* unit);
  void Tidy();
  void Conclude();

  BusConnection FBus;               // the connection that made the call, dropped last
  std::unique_ptr<ScopeCall> FCall;  // the call, while it is followed; null when only the tidying is left
  StepAnswer FStepAnswer;
  Slot FStepSlot;                    // the step under way
  Phase FPhase = Phase::Following;
  bool FLate;
  pid_t FPid;
  UniqueFd FProgram;  // its pidfd, opened while it surely was the program, until it exits
  bool FProgramGone = false;
  std::string FProgramPath;
  ScopeOutcome FOutcome;
  Clock::time_point FDeadline;
};

}  // namespace vlx32
