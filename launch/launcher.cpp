#include "launch/launcher.h"

#include "core/deadline_io.h"
#include "core/unique_fd.h"
#include "launch/after_start.h"
#include "launch/child_syscalls_only.h"
#include "launch/own_environment.h"
#include "launch/priority.h"
#include "launch/scope_client.h"
#include "launch/session_group.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vlx32 {
namespace {

using Clock = std::chrono::steady_clock;

LaunchResult Failed(LaunchStage stage, int error) { return {.pid = -1, .stage = stage, .error = error}; }

// The desktop's token for activating vlx32's own window: a program that took it
// would be let to steal the focus as if it were vlx32 starting. WAYLAND_SOCKET names
// a descriptor of vlx32's own, which the program never gets (only 0, 1 and 2 pass):
// a program handed the number would take whatever it finds there for its compositor.
bool PassedOn(std::string_view variable) {
  return !variable.starts_with("XDG_ACTIVATION_TOKEN=") && !variable.starts_with("DESKTOP_STARTUP_ID=") &&
         !variable.starts_with("WAYLAND_SOCKET=");
}

// The entries of `activation`, kept alive for the environment that points into them.
std::vector<std::string> ActivationEntries(const Activation& activation) {
  std::vector<std::string> entries;
  if (!activation.xdgActivationToken.empty()) entries.push_back("XDG_ACTIVATION_TOKEN=" + activation.xdgActivationToken);
  if (!activation.desktopStartupId.empty()) entries.push_back("DESKTOP_STARTUP_ID=" + activation.desktopStartupId);
  return entries;
}

std::vector<char*> ProgramEnvironment(std::vector<std::string>& added) {
  std::vector<char*> envp;
  for (char** variable = environ; *variable; ++variable)
    if (PassedOn(*variable) && !IsSetForThisProcessOnly(*variable)) envp.push_back(*variable);
  for (std::string& entry : added) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return envp;
}

// A pipe whose ends close with it.
struct Pipe {
  UniqueFd read, write;
  bool Open() {
    int fd[2];
    if (pipe2(fd, O_CLOEXEC) != 0) return false;
    read.Reset(fd[0]);
    write.Reset(fd[1]);
    return true;
  }
  // A socket pair in its place, for records that carry a descriptor: one message a
  // record, and end of file once every copy of the write end has closed.
  bool OpenForDescriptors() {
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd) != 0) return false;
    read.Reset(fd[0]);
    write.Reset(fd[1]);
    return true;
  }
  void Close() {
    read.Reset();
    write.Reset();
  }
};

// The program's pid as it reports it before waiting, or -1 when it did not by
// `deadline` or its end closed first (the intermediate child failed).
pid_t ReadProgramPid(int fd, Clock::time_point deadline) {
  pid_t pid = -1;
  io::Transfer read = io::ReadFull(fd, std::as_writable_bytes(std::span(&pid, 1)), deadline);
  return read.bytes == sizeof pid ? pid : -1;
}

void Release(int fd, char how = child::kReleased) {
  while (write(fd, &how, 1) < 0 && errno == EINTR) {
  }
}

// What the children said on the status pipe.
struct ChildReport {
  LaunchResult result = Failed(LaunchStage::Fork, ECHILD);  // no Pid record: the intermediate died
  UniqueFd autogroup;  // the program's /proc/self/autogroup as it opened it, when its group nice is Deferred
  UniqueFd exited;     // then the program's pidfd, readable once it has exited; may be unset
};

// One record, and the descriptors it carries; false at end of file.
bool ReceiveRecord(int fd, child::StatusRecord& record, UniqueFd (&attached)[2]) {
  iovec data{&record, sizeof record};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  while ((got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof record)) return false;
  for (UniqueFd& one : attached) one.Reset();
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
      if (i < 2) attached[i].Reset(passed);
      else close(passed);
    }
  }
  return true;
}

// Reads the status records until end of file, which comes when the program has
// exec'd (its end is close-on-exec) or died, and the intermediate child has exited.
ChildReport ReadChildReport(int fd) {
  ChildReport report;
  bool failed = false;
  LaunchResult got;  // the program's own records, before its pid
  UniqueFd group, exited;  // what GroupPending carried
  int groupError = 0;
  child::StatusRecord record{};
  for (UniqueFd attached[2]; ReceiveRecord(fd, record, attached);) {
    switch (record.kind) {
      case child::StatusRecord::Failure:
        report.result = Failed(static_cast<LaunchStage>(record.stage), record.value);
        failed = true;
        break;
      case child::StatusRecord::Granted:
        got.grantedFlags = static_cast<std::uint32_t>(record.value);
        break;
      case child::StatusRecord::Nice:
        got.nice = record.value;
        break;
      case child::StatusRecord::GroupSet:
        got.groupState = GroupNiceState::Set;
        got.groupNice = record.value;
        break;
      case child::StatusRecord::GroupPending:
        got.groupState = GroupNiceState::Deferred;
        got.groupNice = record.value;
        group = std::move(attached[0]);
        exited = std::move(attached[1]);
        // Not received: this process has no descriptor free for it.
        if (!group) groupError = EMFILE;
        break;
      case child::StatusRecord::GroupUnset:
        got.groupState = GroupNiceState::Unset;
        got.groupNice = record.stage;
        got.groupError = record.value;
        break;
      case child::StatusRecord::Pid:
        if (failed) break;
        report.result = got;
        report.result.pid = record.value;
        if (got.groupState == GroupNiceState::Deferred) {
          report.autogroup = std::move(group);
          report.exited = std::move(exited);
          if (!report.autogroup) {
            report.result.groupState = GroupNiceState::Unset;
            report.result.groupError = groupError;
          }
        }
        break;
    }
  }
  return report;
}

ScopeOutcome NoScope(ScopeStage stage, int error) {
  ScopeOutcome outcome;
  outcome.stage = stage;
  outcome.error = error;
  return outcome;
}

// Everything the children need, built before the clone.
struct Prepared {
  std::string file;
  std::vector<std::string> args;
  std::vector<char*> argv;  // into args
  std::vector<char*> envp;
  InheritedSignals inheritedSignals;
  const PriorityClassInfo* info;
  SessionGroup sessionGroup;
  UniqueFd folder{};
  // Each child runs on a stack of its own: they share the starter's memory.
  static constexpr std::size_t kStackSize = 64 * 1024;
  std::unique_ptr<std::max_align_t[]> stacks =
      std::make_unique_for_overwrite<std::max_align_t[]>(2 * kStackSize / sizeof(std::max_align_t));
  char* stack(int n) { return reinterpret_cast<char*>(stacks.get()) + n * kStackSize; }
};

// What one try at starting the program gave.
struct Attempt {
  ChildReport report;
  bool gated = false;  // the program waited for the manager before exec
  pid_t spawner = -1;  // the thread that made the clone, when gated
  ScopeOutcome scope;  // how asking for its scope went (stage None: in its scope)
  std::unique_ptr<ScopeFollower> follower;  // what the manager has still to finish
};

// Starts the program once. With `bus` connected, the program waits before exec until
// the user's manager has moved it into a scope of its own; when the pipes or the
// thread for that cannot be made, it goes straight on, as without a bus.
Attempt StartOnce(Prepared& prepared, std::string_view path, UserBus* bus, Clock::time_point deadline) {
  Attempt attempt;
  attempt.scope.stage = ScopeStage::NoBus;  // until asked
  Pipe status;
  if (!status.OpenForDescriptors()) {
    attempt.report.result = Failed(LaunchStage::Pipe, errno);
    return attempt;
  }
  Pipe pidPipe, releasePipe;
  bool gated = bus && bus->connected();
  if (gated && !(pidPipe.Open() && releasePipe.Open())) {
    attempt.scope = NoScope(ScopeStage::Resources, errno);
    pidPipe.Close();
    releasePipe.Close();
    gated = false;
  }
  child::ChildPlan plan{prepared.file.c_str(), prepared.argv.data(), prepared.envp.data(),
                        &prepared.inheritedSignals, prepared.info, prepared.folder.get(), prepared.sessionGroup,
                        status.write.get(), prepared.stack(2),
                        gated ? pidPipe.write.get() : -1, gated ? releasePipe.read.get() : -1,
                        gated ? releasePipe.write.get() : -1};

  // Block every signal across the clone so no handler of the starter's runs in a
  // child, on the starter's memory, before the child has set the dispositions.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t intermediate = -1;
  int forkError = 0;
  auto spawn = [&] {
    intermediate = child::SpawnSharingMemory(child::StartDetached, prepared.stack(1), &plan);
    forkError = errno;
  };
  // The clone suspends its calling thread until the program execs, and the program
  // waits for this one: so a thread of its own makes the clone (the children share
  // its thread-local errno, which nothing else touches meanwhile) while this one
  // talks to the bus. It inherits the full mask.
  std::thread spawner;
  if (gated) {
    try {
      spawner = std::thread([&] {
        attempt.spawner = gettid();
        spawn();
        pidPipe.write.Reset();  // the children hold their own copies
      });
    } catch (const std::system_error& error) {
      attempt.scope = NoScope(ScopeStage::Resources, error.code().value());
      plan.pidFd = plan.releaseFd = plan.releaseWriteFd = -1;
      gated = false;
    }
  }
  if (!gated) spawn();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (gated) {
    // Released and joined however this block is left, or the program waits forever.
    struct ReleaseAndJoin {
      int fd;
      std::thread& spawner;
      char how = child::kReleased;
      ~ReleaseAndJoin() {
        Release(fd, how);
        spawner.join();
      }
    } releaseAndJoin{releasePipe.write.get(), spawner};
    pid_t pid = ReadProgramPid(pidPipe.read.get(), deadline);
    // A failure changes nothing else: the program goes on as without a manager.
    if (pid > 0) {
      attempt.scope = bus->MoveIntoScope(pid, path, prepared.info, deadline, &attempt.follower);
      if (attempt.scope.ok()) releaseAndJoin.how = child::kReleasedIntoScope;
    } else {
      attempt.scope = NoScope(ScopeStage::Broken, ECHILD);
    }
  }
  attempt.gated = gated;
  status.write.Reset();

  if (intermediate < 0) {
    attempt.report.result = Failed(LaunchStage::Fork, forkError);
    return attempt;
  }
  attempt.report = ReadChildReport(status.read.get());
  while (waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  return attempt;
}

}  // namespace

LaunchResult LaunchProgram(std::string_view path, std::uint32_t creationFlags, const Activation& activation) {
  return LaunchProgramWith(LaunchCommand{.file = std::string(path), .argv = {}, .folder = {}, .scopeName = {}},
                       creationFlags, activation);
}

LaunchResult LaunchProgramWith(const LaunchCommand& command, std::uint32_t creationFlags, const Activation& activation) {
  const std::string_view path = command.file;
  if (path.empty()) return Failed(LaunchStage::Path, ENOENT);
  if (path.find('\0') != std::string_view::npos) return Failed(LaunchStage::Path, EINVAL);
  for (const std::string& arg : command.argv)
    if (arg.find('\0') != std::string::npos) return Failed(LaunchStage::Path, EINVAL);
  const PriorityClassInfo* info = FindPriorityClass(creationFlags);
  if (!info && creationFlags != kNoPriorityClass) return Failed(LaunchStage::Flags, EINVAL);
  UniqueFd folder;
  if (!command.folder.empty()) {
    if (command.folder.find('\0') != std::string::npos) return Failed(LaunchStage::Folder, EINVAL);
    // Opened here, where an error can be told: the child only enters it.
    folder.Reset(open(command.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return Failed(LaunchStage::Folder, errno);
  }

  std::vector<std::string> added = ActivationEntries(activation);
  Prepared prepared{.file = std::string(path),
                    .args = command.argv.empty() ? std::vector<std::string>{std::string(path)} : command.argv,
                    .argv = {}, .envp = ProgramEnvironment(added), .inheritedSignals = activation.inheritedSignals,
                    .info = info,
                    .sessionGroup = info ? SessionGroupOf(ReadSchedulingLayout()) : SessionGroup::Ignored,
                    .folder = std::move(folder)};
  for (std::string& arg : prepared.args) prepared.argv.push_back(arg.data());
  prepared.argv.push_back(nullptr);
  // The scope is named after the application where one is given.
  const std::string_view scopeName = command.scopeName.empty() ? path : std::string_view(command.scopeName);

  const auto deadline = Clock::now() + kScopeBound;
  UserBusLoan loan = UserBusLoan::Take(deadline);
  UserBus& bus = loan.bus();
  // A follower may take the connection along.
  const bool connected = bus.connected();
  Attempt attempt = StartOnce(prepared, scopeName, &bus, deadline);
  // The scope is optional, its descriptors and its thread are not free: where the
  // limits (RLIMIT_NOFILE, RLIMIT_NPROC) leave room for the start alone, a start that
  // failed for them is made again without the bus. Nothing ran: the child that
  // failed was the intermediate or the program before exec.
  LaunchStage stage = attempt.report.result.stage;
  if (!connected) {
    attempt.scope = NoScope(bus.stage(), bus.error());
    attempt.scope.errorName = bus.why();
  } else if (stage == LaunchStage::Pipe || stage == LaunchStage::Fork) {
    ScopeOutcome why = NoScope(ScopeStage::Resources, attempt.report.result.error);
    loan.Drop();
    // A joined thread still counts against RLIMIT_NPROC until the kernel has
    // released it, which its entry in /proc shows.
    if (attempt.spawner > 0) {
      std::string task = "/proc/self/task/" + std::to_string(attempt.spawner);
      for (int spins = 0; spins < 10000 && access(task.c_str(), F_OK) == 0; ++spins) sched_yield();
    }
    attempt = StartOnce(prepared, scopeName, nullptr, deadline);
    attempt.scope = why;
  } else if (attempt.gated) {
    loan.Returned(attempt.scope);
  }
  // A late scope's end is told by its follower.
  const bool late = attempt.follower && attempt.follower->late();
  if (!attempt.scope.ok() && !late && attempt.report.result.ok() && ScopeDebugWanted())
    ReportNoScope(scopeName, attempt.scope);

  ChildReport& report = attempt.report;
  if (report.result.ok()) {
    if (!info) report.result.nice = getpriority(PRIO_PROCESS, 0);  // inherited unchanged
    if (const ScopeOutcome& scope = attempt.scope; scope.ok()) {
      report.result.scope = scope.unit;
      // The row's weight where idle was refused or not asked for; without one, systemd's default.
      report.result.scopeCpuIdle = scope.cpuIdle;
      report.result.scopeCpuWeight = scope.cpuIdle ? 0 : ScopeCpuWeight(info);
    }
    report.result.scopeLate = late;
    if (report.autogroup)
      after_start::DeferGroupNice(std::move(report.autogroup), std::move(report.exited), report.result.pid,
                                  report.result.groupNice);
    // Only now, with the intermediate child gone, has the program been re-parented.
    if (after_start::AdoptsOrphans()) after_start::ReapWhenExited(report.result.pid);
  }
  // Also for a program that failed to exec: a scope made for it is empty, and stopped.
  if (attempt.follower) after_start::FollowScope(std::move(attempt.follower), ScopeCpuWeight(info));
  return report.result;
}

bool StartProgram(std::string_view path, std::uint32_t creationFlags) {
  return LaunchProgram(path, creationFlags).ok();
}

std::vector<UnsetGroupNice> WaitForGroupWrites(std::chrono::milliseconds bound) {
  return after_start::WaitForGroupWrites(bound);
}

std::vector<UnsetGroupNice> HandOverGroupWrites(
    int errFd, const std::function<std::string(const UnsetGroupNice&)>& lineWhenGivenUp,
    std::chrono::milliseconds bound) {
  return after_start::HandOverGroupWrites(errFd, lineWhenGivenUp, bound);
}

std::vector<LateScope> WaitForLateScopes(std::chrono::milliseconds bound) {
  return after_start::WaitForLateScopes(bound);
}

}  // namespace vlx32
