#include "launch/scope_follower.h"

#include "core/deadline_io.h"
#include "launch/launch_types.h"
#include "launch/sd_bus_library.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vlx32 {

ScopeFollower::ScopeFollower(BusConnection bus, std::unique_ptr<ScopeCall> call, bool late, pid_t pid,
                             std::string_view programPath, const ScopeOutcome& outcome, Clock::time_point deadline)
    : FBus(std::move(bus)), FCall(std::move(call)), FLate(late), FPid(pid),
      FProgram(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))), FProgramPath(programPath), FOutcome(outcome),
      FDeadline(deadline) {}

ScopeFollower::~ScopeFollower() = default;

std::unique_ptr<ScopeFollower> ScopeFollower::Late(BusConnection bus, std::unique_ptr<ScopeCall> call, pid_t pid,
                                                   std::string_view programPath, const ScopeOutcome& outcome,
                                                   Clock::time_point deadline) {
  return std::unique_ptr<ScopeFollower>(
      new ScopeFollower(std::move(bus), std::move(call), true, pid, programPath, outcome, deadline));
}

std::unique_ptr<ScopeFollower> ScopeFollower::Tidying(BusConnection bus, pid_t pid, std::string_view programPath,
                                                      const ScopeOutcome& outcome) {
  std::unique_ptr<ScopeFollower> follower(new ScopeFollower(std::move(bus), nullptr, false, pid, programPath,
                                                            outcome, Clock::now() + kLateScopeBound));
  follower->Tidy();
  return follower;
}

struct ScopeFollower::Handlers {
  static int OnStepReply(sd_bus_message* message, void* userdata, sd_bus_error*);
};

int ScopeFollower::Handlers::OnStepReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& answer = *static_cast<StepAnswer*>(userdata);
  answer.answered = true;
  answer.failed = SdBus().sd_bus_message_is_method_error(message, nullptr) > 0;
  // Only GetUnitProcesses answers with an array: the scope's processes.
  if (!answer.failed && SdBus().sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "(sus)") > 0)
    answer.unitEmpty = SdBus().sd_bus_message_at_end(message, 0) > 0;
  return 0;
}

// Sends one call of the follower's steps; false when it could not be sent.
bool ScopeFollower::SendStep(const char* path, const char* interface, const char* member, const char* unit) {
  FStepAnswer = {};
  sd_bus_slot* raw = nullptr;
  const SdBusLibrary& bus = SdBus();
  int r = unit ? bus.sd_bus_call_method_async(FBus.get(), &raw, kManagerName, path, interface, member,
                                              Handlers::OnStepReply, &FStepAnswer,
                                              member == std::string_view("StopUnit") ? "ss" : "s", unit, "replace")
               : bus.sd_bus_call_method_async(FBus.get(), &raw, kManagerName, path, interface, member,
                                              Handlers::OnStepReply, &FStepAnswer, "");
  FStepSlot.reset(raw);
  return r >= 0;
}

// Whether the manager holds any process in the scope is asked before it is stopped,
// with time for the two calls even where the job ended just before the bound.
void ScopeFollower::Tidy() {
  FDeadline = std::max(FDeadline, Clock::now() + std::chrono::seconds(1));
  FPhase = SendStep(kManagerPath, kManagerInterface, "GetUnitProcesses", FOutcome.unit.c_str()) ? Phase::Tidying
                                                                                               : Phase::Done;
}

// The call has been answered and, with a job, the job has ended.
void ScopeFollower::Conclude() {
  FCall->Conclude(FPid, FOutcome);
  FPhase = Phase::Done;
  if (FOutcome.stage == ScopeStage::NotInScope) Tidy();
}

int ScopeFollower::fd() const { return FBus ? SdBus().sd_bus_get_fd(FBus.get()) : -1; }

short ScopeFollower::events() const {
  int events = FBus ? SdBus().sd_bus_get_events(FBus.get()) : 0;
  return static_cast<short>(events > 0 ? events : 0);
}

int ScopeFollower::PollTimeout() const {
  int timeout = io::PollTimeout(FDeadline);
  std::uint64_t due = 0;
  if (FBus && SdBus().sd_bus_get_timeout(FBus.get(), &due) > 0 && due != UINT64_MAX) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    int busTimeout = due <= nowUs ? 0 : static_cast<int>(std::min<std::uint64_t>((due - nowUs + 999) / 1000, 60'000));
    timeout = timeout < 0 ? busTimeout : std::min(timeout, busTimeout);
  }
  return timeout;
}

bool ScopeFollower::Step() {
  if (FPhase == Phase::Done) return true;
  // A bus that floods is read a slice at a time: the poll comes back at once.
  for (int messages = 0; messages < 64; ++messages) {
    int r = SdBus().sd_bus_process(FBus.get(), nullptr);
    if (r == 0) break;
    if (r < 0) {
      if (FPhase == Phase::Following || FPhase == Phase::Cancelling) {
        FOutcome.stage = ScopeStage::Broken;
        FOutcome.error = -r;
      }
      FPhase = Phase::Done;
      return true;
    }
  }
  const bool overdue = io::TimeLeft(FDeadline).count() == 0;
  if (pollfd exited{FProgram.get(), POLLIN, 0}; exited.fd >= 0 && poll(&exited, 1, 0) > 0) {
    FProgramGone = true;
    FProgram.Reset();  // else every poll comes back at once
  }
  switch (FPhase) {
    case Phase::Following:
      if (FCall->Finished()) {
        Conclude();
      } else if (overdue || (FProgramGone && !FCall->job().empty())) {
        FOutcome.stage = ScopeStage::TimedOut;
        FOutcome.error = ETIME;
        FPhase = Phase::Done;
        // A job that has not run is withdrawn; one that has ends as it ends. Without
        // the reply there is no job to name: what the manager makes later is its own.
        if (!FCall->job().empty() &&
            SendStep(FCall->job().c_str(), "org.freedesktop.systemd1.Job", "Cancel", nullptr)) {
          FPhase = Phase::Cancelling;
          FDeadline = Clock::now() + std::chrono::seconds(1);
        }
      }
      break;
    case Phase::Cancelling:
      if (FCall->JobResult() && *FCall->JobResult() != "canceled") {
        Conclude();  // it had run: the program may be in its scope after all
      } else if ((FStepAnswer.answered && !FStepAnswer.failed) || FCall->JobResult() || overdue) {
        FPhase = Phase::Done;
      }
      break;
    case Phase::Tidying:
      if (FStepAnswer.answered) {
        FPhase = Phase::Done;
        if (!FStepAnswer.failed && FStepAnswer.unitEmpty &&
            SendStep(kManagerPath, kManagerInterface, "StopUnit", FOutcome.unit.c_str()))
          FPhase = Phase::Stopping;
      } else if (overdue) {
        FPhase = Phase::Done;
      }
      break;
    case Phase::Stopping:
      if (FStepAnswer.answered || overdue) FPhase = Phase::Done;
      break;
    case Phase::Done: break;
  }
  return FPhase == Phase::Done;
}

}  // namespace vlx32
