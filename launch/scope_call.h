// One StartTransientUnit call to the user's systemd instance, and what a finished
// one came to: the part of the scope client that the start's bounded call and the
// late scope's follower share.
#pragma once

#include "launch/priority.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

struct sd_bus;
struct sd_bus_slot;

namespace vlx32 {

// Where asking for a scope stopped.
enum class ScopeStage {
  None,        // the program is in its scope
  Address,     // no usable address: none set, or only entries other than unix:path= and unix:abstract=
  Rights,      // vlx32 runs with other rights than the bus's owner (set-id, or the bus is another user's)
  PidNamespace,  // the bus is in another PID namespace (a sandbox's): a pid from here names another process there
  NoBus,       // the connection failed (error: connect's errno; ELIBACC with errorName the loader's
               // line: libsystemd could not be loaded)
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
  std::string errorName;  // the D-Bus error name (Refused), the job's result (Job), the loader's line (NoBus)
  std::string unit;       // the scope asked for last
  bool cpuIdle = false;   // CPUWeight=idle was taken
  bool ok() const { return stage == ScopeStage::None; }
};

// Whether the process `pid` is in the group of `unit` on systemd's own hierarchy:
// the name=systemd line of /proc/PID/cgroup where there is one (cgroup v1, hybrid
// too), else the unified "0::" line. 0 when it is, else an errno (ENOENT: elsewhere).
int InUnitsGroup(pid_t pid, std::string_view unit);

// A session bus connection, closed (sd_bus_close_unref) when dropped.
struct BusClose {
  void operator()(sd_bus* bus) const;
};
using BusConnection = std::unique_ptr<sd_bus, BusClose>;

// A call or match on the bus, withdrawn when dropped.
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const;
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// The manager on the bus.
inline constexpr const char* kManagerName = "org.freedesktop.systemd1";
inline constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
inline constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

// What a call asks for; each refusal takes one step down (StepDown).
struct ScopeAsk {
  bool cpuIdle = false;
  int cpuWeight = 0;
  int ioWeight = 0;
  bool collect = true;   // CollectMode=inactive-or-failed
  bool renamed = false;  // the unit's unique part is not the pid alone
};

// The weights of `info`'s row, none when it is null.
ScopeAsk AskFor(const PriorityClassInfo* info);

// The next thing to ask after a refusal named `errorName`, as systemd-run does: by the
// name and what was asked, never by the message's text. False when nothing is left:
// InvalidArgs while CPUWeight=idle is asked (a manager older than systemd 252), with
// the row's CPU weight; UnknownProperty or PropertyReadOnly, without IOWeight, then
// without CollectMode; UnitExists, once with another unique part.
bool StepDown(std::string_view errorName, ScopeAsk& asked);

// The scope's Description: the program (as valid UTF-8) and its class.
std::string ScopeDescription(std::string_view programPath, const PriorityClassInfo* info);

// One call for a scope `unit` under app.slice holding one process, with
// CollectMode=inactive-or-failed where asked, so a failed scope does not stay behind.
// JobRemoved may come before the reply that names the job, so the last removal for
// this unit is kept, and nothing else: a bus may send removals without end. The bus
// holds its address from Send on: it is never moved, and dropped before the bus.
class ScopeCall {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ScopeCall(std::string unit) : FUnit(std::move(unit)) {}
  ScopeCall(const ScopeCall&) = delete;
  ScopeCall& operator=(const ScopeCall&) = delete;

  // Subscribes to JobRemoved (first, so the job's end cannot pass unseen), then sends
  // the call for `pid` with `asked`, whose answer the bus waits for until
  // `answerDeadline`. 0, or -errno: -ETIME when `sendDeadline` has passed.
  int Send(sd_bus* bus, const std::string& description, pid_t pid, const ScopeAsk& asked,
           Clock::time_point sendDeadline, Clock::time_point answerDeadline);
  bool sent() const { return FReplySlot != nullptr; }

  // Runs `bus` until Finished(); 0, or -errno (-ETIME at the deadline). The deadline
  // is looked at on every pass: a bus that never stops sending must not hold the start.
  int RunUntilFinished(sd_bus* bus, Clock::time_point deadline) const;

  // Answered with an error, or the job the answer named has ended.
  bool Finished() const { return (FReplied && FJob.empty()) || JobResult() != nullptr; }
  const std::string& unit() const { return FUnit; }
  const std::string& job() const { return FJob; }  // "" until an answer names one
  // The job's result once it has ended ("done", "skipped", "failed", "canceled", ...), else nullptr.
  const std::string* JobResult() const;

  // What a finished call came to, the one reading of it: TimedOut where the bus
  // answered for want of an answer (Timeout, NoReply), Refused for any other error,
  // Job for a job that ended other than "done" or "skipped", NotInScope where the
  // manager said "done" and `pid` is not in the unit's group after all (one that may
  // not write the groups it made moves nothing); else None. Sets stage, error and
  // errorName of `outcome`, and nothing else.
  void Conclude(pid_t pid, ScopeOutcome& outcome) const;

 private:
  struct Handlers;  // what the bus calls with what it heard

  std::string FUnit;
  bool FReplied = false;
  int FError = 0;
  std::string FErrorName;
  std::string FJob;
  bool FRemovedSeen = false;
  std::string FRemovedJob, FRemovedResult;
  Slot FRemovedSlot, FReplySlot;  // dropped first, while the state they write to stands
};

}  // namespace vlx32
