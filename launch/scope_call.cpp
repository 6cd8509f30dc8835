/*
 * Builds and sends one StartTransientUnit call and gathers what comes back, the method's reply and
 * the JobRemoved signal, in a ScopeCall. Send subscribes and sends; the two handlers then run
 * inside sd_bus_process, called from RunUntilFinished, and write the fields that Finished,
 * JobResult and Conclude read. Conclude turns those fields into a stage, asking /proc last where
 * the process is. After a refusal StepDown trims the ScopeAsk, and the caller tries again with a
 * new ScopeCall.
 */
#include "launch/scope_call.h"

#include "core/deadline_io.h"
#include "core/proc_cgroup.h"
#include "core/unique_fd.h"
#include "launch/scope_unit_name.h"
#include "launch/sd_bus_library.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace vlx32 {
namespace {

struct MessageUnref {
  void operator()(sd_bus_message* message) const { SdBus().sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The appends follow the method's signature, ssa(sv)a(sa(sv)): name, mode, properties, auxiliary
// units. The first failed step returns its negative errno.
int BuildCall(sd_bus* bus, sd_bus_message** out, const std::string& unit, const std::string& description,
              pid_t pid, const ScopeAsk& asked) {
  sd_bus_message* message = nullptr;
  int r = SdBus().sd_bus_message_new_method_call(bus, &message, kManagerName, kManagerPath, kManagerInterface,
                                         "StartTransientUnit");
  if (r < 0) return r;
  *out = message;
  // A bus without the manager must answer at once, not try to start one.
  if ((r = SdBus().sd_bus_message_set_auto_start(message, 0)) < 0) return r;
  if ((r = SdBus().sd_bus_message_append(message, "ss", unit.c_str(), "fail")) < 0) return r;
  if ((r = SdBus().sd_bus_message_open_container(message, 'a', "(sv)")) < 0) return r;
  if ((r = SdBus().sd_bus_message_append(message, "(sv)", "Description", "s", description.c_str())) < 0) return r;
  if ((r = SdBus().sd_bus_message_append(message, "(sv)", "Slice", "s", "app.slice")) < 0) return r;
  // The varargs of "au" are a count, then that many 32-bit values.
  if ((r = SdBus().sd_bus_message_append(message, "(sv)", "PIDs", "au", 1, static_cast<std::uint32_t>(pid))) < 0)
    return r;
  // A failed scope (the manager cannot move the program: "resources") is unloaded,
  // not left to mark the session degraded, as with systemd-run --collect.
  if (asked.collect) {
    if ((r = SdBus().sd_bus_message_append(message, "(sv)", "CollectMode", "s", "inactive-or-failed")) < 0) return r;
  }
  // systemd's CGROUP_WEIGHT_IDLE is 0 on the wire.
  if (asked.cpuIdle || asked.cpuWeight > 0) {
    // Idle wins over a weight. "t" reads 64 bits from the varargs, so a plain int must not be
    // passed.
    std::uint64_t cpu = asked.cpuIdle ? 0 : static_cast<std::uint64_t>(asked.cpuWeight);
    if ((r = SdBus().sd_bus_message_append(message, "(sv)", "CPUWeight", "t", cpu)) < 0) return r;
  }
  if (asked.ioWeight > 0) {
    auto weight = static_cast<std::uint64_t>(asked.ioWeight);
    if ((r = SdBus().sd_bus_message_append(message, "(sv)", "IOWeight", "t", weight)) < 0) return r;
  }
  if ((r = SdBus().sd_bus_message_close_container(message)) < 0) return r;
  return SdBus().sd_bus_message_append(message, "a(sa(sv))", 0);
}

// The path of systemd's own hierarchy in the text of /proc/PID/cgroup.
std::optional<std::string_view> SystemdGroup(std::string_view table) {
  std::optional<std::string_view> unified;
  for (const CgroupLine& entry : ParseCgroupTable(table)) {
    if (entry.controllers == "name=systemd") return entry.path;
    // Kept, not returned, as a name=systemd line may still follow: "0::/b" before
    // "1:name=systemd:/a" gives /a.
    if (entry.unified()) unified = entry.path;
  }
  return unified;
}

}  // namespace

std::string_view ScopeStageName(ScopeStage stage) {
  switch (stage) {
    case ScopeStage::None: return "none";
    case ScopeStage::Address: return "address";
    case ScopeStage::Rights: return "rights";
    case ScopeStage::PidNamespace: return "pid-namespace";
    case ScopeStage::NoBus: return "connect";
    case ScopeStage::Resources: return "resources";
    case ScopeStage::Refused: return "refused";
    case ScopeStage::Job: return "job";
    case ScopeStage::NotInScope: return "not-in-scope";
    case ScopeStage::TimedOut: return "timed-out";
    case ScopeStage::Broken: return "broken";
  }
  return "unknown";
}

int InUnitsGroup(pid_t pid, std::string_view unit) {
  UniqueFd file(open(("/proc/" + std::to_string(pid) + "/cgroup").c_str(), O_RDONLY | O_CLOEXEC));
  // A process that has gone gives ENOENT too, so Conclude reports it as NotInScope.
  if (!file) return errno;
  std::string table;
  if (io::Transfer read = io::ReadToEnd(file.get(), table, 64 * 1024); read.error != 0) return read.error;
  auto group = SystemdGroup(table);
  if (!group) return ENOENT;
  // The slash makes the whole last component count: "/app.slice/xa.scope" does not match
  // "a.scope". A group below the unit's does not match either.
  std::string tail = "/" + std::string(unit);
  return group->ends_with(tail) ? 0 : ENOENT;
}

void BusClose::operator()(sd_bus* bus) const { SdBus().sd_bus_close_unref(bus); }

void SlotUnref::operator()(sd_bus_slot* slot) const { SdBus().sd_bus_slot_unref(slot); }

ScopeAsk AskFor(const PriorityClassInfo* info) {
  if (!info) return {};
  return {.cpuIdle = info->scopeCpuIdle, .cpuWeight = info->scopeCpuWeight, .ioWeight = info->scopeIoWeight};
}

// Each true changes one field that is never changed back here, so a caller looping on one ScopeAsk
// gets at most four: cpuIdle, ioWeight, collect and renamed.
bool StepDown(std::string_view errorName, ScopeAsk& asked) {
  if (errorName == SD_BUS_ERROR_INVALID_ARGS && asked.cpuIdle) {
    asked.cpuIdle = false;  // systemd before 252: "Value specified in CPUWeight is out of range"
    return true;
  }
  if (errorName == SD_BUS_ERROR_UNKNOWN_PROPERTY || errorName == SD_BUS_ERROR_PROPERTY_READ_ONLY) {
    // Older managers than any that knows CPUWeight; the property that matters least goes first.
    if (asked.ioWeight > 0) {
      asked.ioWeight = 0;
      return true;
    }
    if (asked.collect) {
      asked.collect = false;
      return true;
    }
    return false;
  }
  if (errorName == "org.freedesktop.systemd1.UnitExists" && !asked.renamed) {
    // This records the need alone; the caller makes the new name, as MoveIntoScope does by adding
    // a clock count to the pid.
    asked.renamed = true;
    return true;
  }
  return false;
}

std::string ScopeDescription(std::string_view programPath, const PriorityClassInfo* info) {
  std::string text = ValidUtf8(programPath);
  if (info) text.append(" in the ").append(info->name).append(" class");
  return text + ", started by vlx32";
}

struct ScopeCall::Handlers {
  static int OnJobRemoved(sd_bus_message* message, void* userdata, sd_bus_error*);
  static int OnReply(sd_bus_message* message, void* userdata, sd_bus_error*);
};

int ScopeCall::Handlers::OnJobRemoved(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& call = *static_cast<ScopeCall*>(userdata);
  std::uint32_t id = 0;
  const char *job = nullptr, *unit = nullptr, *result = nullptr;
  if (SdBus().sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) < 0 || call.FUnit != unit) return 0;
  call.FRemovedSeen = true;
  // Copied, since the strings belong to the message. The job is not compared here because FJob may
  // still be empty; JobResult does that.
  call.FRemovedJob = job;
  call.FRemovedResult = result;
  return 0;
}

// A call that timed out ends here as well, with an error message sd-bus makes itself.
int ScopeCall::Handlers::OnReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& call = *static_cast<ScopeCall*>(userdata);
  call.FReplied = true;
  if (const sd_bus_error* error = SdBus().sd_bus_message_get_error(message)) {
    call.FError = SdBus().sd_bus_message_get_errno(message);
    call.FErrorName = error->name ? error->name : "";
    return 0;
  }
  const char* job = nullptr;
  if (SdBus().sd_bus_message_read(message, "o", &job) < 0 || !job) {
    // Stored like a refusal, so that Finished() turns true and Conclude gives Refused instead of
    // the wait running to its deadline.
    call.FError = EBADMSG;
    call.FErrorName = SD_BUS_ERROR_INVALID_SIGNATURE;
    return 0;
  }
  call.FJob = job;
  return 0;
}

int ScopeCall::Send(sd_bus* bus, const std::string& description, pid_t pid, const ScopeAsk& asked,
                    Clock::time_point sendDeadline, Clock::time_point answerDeadline) {
  sd_bus_slot* rawSlot = nullptr;
  // The match request is queued on the same connection ahead of the call, so its own answer need
  // not be awaited.
  int r = SdBus().sd_bus_match_signal_async(bus, &rawSlot, kManagerName, kManagerPath, kManagerInterface, "JobRemoved",
                                    Handlers::OnJobRemoved, nullptr, this);
  FRemovedSlot.reset(rawSlot);
  if (r < 0) return r;
  sd_bus_message* rawMessage = nullptr;
  r = BuildCall(bus, &rawMessage, FUnit, description, pid, asked);
  // Owned before r is tested, since BuildCall may fail with a half-built message already in
  // rawMessage.
  Message call(rawMessage);
  if (r < 0) return r;
  // Past this deadline nothing is sent and sent() stays false, so MoveIntoScope hands no follower
  // the call.
  if (io::TimeLeft(sendDeadline).count() == 0) return -ETIME;
  rawSlot = nullptr;
  // sd-bus reads a timeout of 0 as its own default, so answerDeadline must not be earlier than
  // sendDeadline.
  r = SdBus().sd_bus_call_async(bus, &rawSlot, call.get(), Handlers::OnReply, this,
                        static_cast<std::uint64_t>(io::TimeLeft(answerDeadline).count()));
  FReplySlot.reset(rawSlot);
  return r;
}

// Const although Finished() changes meanwhile: the handlers write through the pointer that Send
// gave the bus.
int ScopeCall::RunUntilFinished(sd_bus* bus, Clock::time_point deadline) const {
  while (!Finished()) {
    if (io::TimeLeft(deadline).count() == 0) return -ETIME;
    int r = SdBus().sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    // Something was handled and more may already be queued, so process again before sleeping in
    // sd_bus_wait.
    if (r > 0) continue;
    r = SdBus().sd_bus_wait(bus, static_cast<std::uint64_t>(io::TimeLeft(deadline).count()));
    if (r < 0 && r != -EINTR) return r;
  }
  return 0;
}

const std::string* ScopeCall::JobResult() const {
  // The paths must be equal: if the reply names job 7 and the kept removal is of job 5, the call
  // is still unfinished.
  if (FJob.empty() || !FRemovedSeen || FRemovedJob != FJob) return nullptr;
  return &FRemovedResult;
}

// Call this once Finished() holds. Before that there is no error and no result, so the chain falls
// through to the group test and could give NotInScope for a job still running.
void ScopeCall::Conclude(pid_t pid, ScopeOutcome& outcome) const {
  outcome.stage = ScopeStage::None;
  outcome.error = 0;
  outcome.errorName.clear();
  if (FErrorName == SD_BUS_ERROR_TIMEOUT || FErrorName == SD_BUS_ERROR_NO_REPLY) {
    outcome.stage = ScopeStage::TimedOut;
    outcome.error = ETIME;
  } else if (!FErrorName.empty()) {
    outcome.stage = ScopeStage::Refused;
    outcome.error = FError;
    outcome.errorName = FErrorName;
  } else if (const std::string* result = JobResult(); result && *result != "done" && *result != "skipped") {
    outcome.stage = ScopeStage::Job;  // a failed or cancelled scope is the manager's to collect
    outcome.errorName = *result;
  } else if (int error = InUnitsGroup(pid, FUnit); error != 0) {
    outcome.stage = ScopeStage::NotInScope;
    outcome.error = error;
  }
}

}  // namespace vlx32
