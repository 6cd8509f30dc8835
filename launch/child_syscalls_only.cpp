#include "launch/child_syscalls_only.h"

#include "launch/io_priority.h"
#include "launch/launch_types.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vlx32::child {
namespace {

bool Refused(int err) { return err == EPERM || err == EACCES; }

void WriteRecord(int fd, StatusRecord record) {
  while (write(fd, &record, sizeof record) < 0 && errno == EINTR) {
  }
}

int KernelPolicy(CpuPolicy policy) {
  switch (policy) {
    case CpuPolicy::Idle: return SCHED_IDLE;
    case CpuPolicy::Batch: return SCHED_BATCH;
    case CpuPolicy::RoundRobin: return SCHED_RR;
    case CpuPolicy::Other: break;
  }
  return SCHED_OTHER;
}

bool SetPolicy(CpuPolicy policy, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return sched_setscheduler(0, KernelPolicy(policy), &param) == 0;
}

// A record with `fds` attached (-1 for none). The group's descriptor the program
// opened itself stays good for the write after it has exec'd (once it has exited the
// write says ESRCH), where one opened by path from outside after the exec met a
// program that may already be exiting or gone and took that for a failure; its
// pidfd tells that it has exited, also as a zombie that no one reaps.
void WriteRecordWithFds(int socketFd, StatusRecord record, const int (&fds)[2]) {
  iovec data{&record, sizeof record};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  int count = fds[1] >= 0 ? 2 : 1;
  message.msg_controllen = CMSG_SPACE(count * sizeof(int));
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(count * sizeof(int));
  std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
  while (sendmsg(socketFd, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

bool SetNice(int nice) { return setpriority(PRIO_PROCESS, 0, nice) == 0; }

bool SetIoPriority(int ioClass, int level) {
  return syscall(SYS_ioprio_set, ioprio::kWhoProcess, 0, ioprio::Value(ioClass, level)) == 0;
}

// The lowest nice value the soft RLIMIT_NICE grants (20 - limit), or 0 when it
// grants nothing below 0.
int LowestGrantedNice() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur <= 20) return 0;
  if (limit.rlim_cur >= 40) return -20;
  return 20 - static_cast<int>(limit.rlim_cur);
}

// The values to try in turn for a nice of `target`: a refused value below 0 takes
// the lowest RLIMIT_NICE grants, then 0 (which a niced starter may not be allowed
// either: then it keeps what it has). Returns how many of `steps` it filled.
int NiceSteps(int target, int (&steps)[3]) {
  int n = 0;
  steps[n++] = target;
  if (target >= 0) return n;
  int lowest = LowestGrantedNice();
  if (lowest < 0 && lowest > target) steps[n++] = lowest;
  steps[n++] = 0;
  return n;
}

void SetNiceInSteps(int target) {
  int steps[3];
  int n = NiceSteps(target, steps);
  for (int i = 0; i < n; ++i)
    if (SetNice(steps[i]) || !Refused(errno)) return;
}

int FormatNice(int nice, char (&text)[8]) {
  int n = 0;
  unsigned magnitude = nice < 0 ? -nice : nice;
  char digits[4];
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0 && d < 4);
  if (nice < 0) text[n++] = '-';
  while (d > 0) text[n++] = digits[--d];
  return n;
}

// Sets the nice value of the calling process's autogroup, one write per step, and
// reports what became of it. The kernel takes one such write per 100 ms system-wide
// from a process without CAP_SYS_ADMIN (EAGAIN otherwise, checked after the right to
// the value), and this child holds the starter until it execs, so it does not wait
// its turn: GroupPending leaves the value, and the open group, to the starter.
// `group` is what the starter found: without /proc (Unknown) a process cannot reach
// its autogroup, where a kernel without autogroups only lacks the file.
void SetGroupNice(int target, SessionGroup group, int statusFd) {
  int fd = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error != ENOENT || group == SessionGroup::Unknown)
      WriteRecord(statusFd, {StatusRecord::GroupUnset, target, error});
    return;  // else a kernel without autogroups: nothing to do
  }
  int steps[3];
  int n = NiceSteps(target, steps);
  for (int i = 0; i < n; ++i) {
    char text[8];
    int length = FormatNice(steps[i], text);
    if (write(fd, text, length) == length) {
      WriteRecord(statusFd, {StatusRecord::GroupSet, 0, steps[i]});
      break;
    }
    int error = errno;
    // Turned away by the rate limit: left to the starter, but for a 0, which a new
    // session's group has already.
    if (error == EAGAIN || error == EINTR) {
      if (steps[i] != 0) {
        // Without pidfds (before Linux 5.3) only the write's ESRCH tells.
        int fds[2] = {fd, static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0))};
        WriteRecordWithFds(statusFd, {StatusRecord::GroupPending, 0, steps[i]}, fds);
        if (fds[1] >= 0) close(fds[1]);
      }
      break;
    }
    if (!Refused(error) || i == n - 1) {
      // A refused 0 was the last step of a nice below 0: the group keeps its 0.
      if (steps[i] != 0) WriteRecord(statusFd, {StatusRecord::GroupUnset, steps[i], error});
      break;
    }
  }
  close(fd);
}

CpuPolicy CurrentPolicy() {
  switch (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) {
    case SCHED_IDLE: return CpuPolicy::Idle;
    case SCHED_BATCH: return CpuPolicy::Batch;
    case SCHED_RR:
    case SCHED_FIFO: return CpuPolicy::RoundRobin;
    default: return CpuPolicy::Other;
  }
}

void ApplyCpuPolicy(const PriorityClassInfo& info, bool ownGroup) {
  CpuPolicy wanted = ownGroup ? info.ownGroupPolicy : info.policy;
  bool granted = SetPolicy(wanted, info.rtPriority);
  if (!granted && wanted == CpuPolicy::RoundRobin) {
    rlimit limit{};
    granted = getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= 1 &&
              limit.rlim_cur < static_cast<rlim_t>(info.rtPriority) &&
              SetPolicy(CpuPolicy::RoundRobin, static_cast<int>(limit.rlim_cur));
  }
  CpuPolicy policy = granted ? wanted : info.refusedPolicy;
  if (!granted) SetPolicy(policy, 0);  // a starter that may not leave its policy keeps it
  // Only these policies weigh by nice; under the others it stays as inherited.
  if (policy == CpuPolicy::Other || policy == CpuPolicy::Batch)
    SetNiceInSteps(!granted ? info.refusedNice : ownGroup ? info.ownGroupNice : info.nice);
}

}  // namespace

AppliedClass ApplyClass(const PriorityClassInfo& info, bool ownSessionGroup) {
  ApplyCpuPolicy(info, ownSessionGroup);
  switch (info.ioClass) {
    case IoClass::Default: SetIoPriority(ioprio::kClassNone, 0); break;
    case IoClass::BestEffort: SetIoPriority(ioprio::kClassBestEffort, info.ioLevel); break;
    case IoClass::Idle: SetIoPriority(ioprio::kClassIdle, 0); break;
  }
  // The class as the kernel now sees it, whatever steps were refused.
  int nice = getpriority(PRIO_PROCESS, 0);
  return {CreationFlag(ClassOfScheduling(CurrentPolicy(), nice)), nice};
}

namespace {

void ApplyPriorityClass(const PriorityClassInfo& info, SessionGroup group, int statusFd) {
  AppliedClass got = ApplyClass(info, group == SessionGroup::Weighs);
  WriteRecord(statusFd, {StatusRecord::Granted, 0, static_cast<std::int32_t>(got.grantedFlags)});
  WriteRecord(statusFd, {StatusRecord::Nice, 0, got.nice});
  // A new session's group starts at nice 0; only other values need a write, and only
  // where the group weighs (or nothing tells): elsewhere it would only take the machine's slot.
  if (info.groupNice != 0 && group != SessionGroup::Ignored) SetGroupNice(info.groupNice, group, statusFd);
}

void MarkDescriptorsCloseOnExec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: walk up to the descriptor limit instead.
  rlimit limit{};
  int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1u << 20
                 ? static_cast<int>(limit.rlim_cur)
                 : 1 << 20;
  for (int fd = 3; fd < last; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The class comes after the move into the scope: a cgroup-v1 group may refuse a
// real-time task, and a refusal inside the group is then met by the usual steps.
char WaitForRelease(const ChildPlan& plan) {
  pid_t self = getpid();
  while (write(plan.pidFd, &self, sizeof self) < 0 && errno == EINTR) {
  }
  close(plan.pidFd);
  char released = kReleased;
  while (read(plan.releaseFd, &released, 1) < 0 && errno == EINTR) {
  }
  close(plan.releaseFd);
  return released;
}

int RunProgram(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  SetDispositions(*plan.inheritedSignals);
  // In a scope of its own the program is out of the session groups' reach, whatever
  // the starter found before the clone.
  SessionGroup group = plan.sessionGroup;
  if (plan.releaseFd >= 0 && WaitForRelease(plan) == kReleasedIntoScope) group = SessionGroup::Ignored;
  if (plan.info) ApplyPriorityClass(*plan.info, group, plan.statusFd);
  // The folder last: the class and the release do not depend on it, and a folder
  // that cannot be entered is reported like a failed exec.
  if (plan.folderFd >= 0 && fchdir(plan.folderFd) != 0) {
    WriteRecord(plan.statusFd, {StatusRecord::Failure, static_cast<std::int32_t>(LaunchStage::Folder), errno});
    _exit(127);
  }
  MarkDescriptorsCloseOnExec();
  SetMask(*plan.inheritedSignals);
  execve(plan.path, plan.argv, plan.envp);
  WriteRecord(plan.statusFd, {StatusRecord::Failure, static_cast<std::int32_t>(LaunchStage::Exec), errno});
  _exit(127);
}

}  // namespace

InheritedSignals CurrentSignals() {
  InheritedSignals state{};
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action{};
    // libc's own signals cannot be asked for; a handler given with SA_SIGINFO is no SIG_IGN.
    if (sigaction(sig, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN)
      sigaddset(&state.ignored, sig);
  }
  sigprocmask(SIG_BLOCK, nullptr, &state.blocked);
  return state;
}

void SetDispositions(const InheritedSignals& state) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action{};
    action.sa_handler = sigismember(&state.ignored, sig) == 1 ? SIG_IGN : SIG_DFL;
    sigaction(sig, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP, libc's own
  }
}

void SetMask(const InheritedSignals& state) { sigprocmask(SIG_SETMASK, &state.blocked, nullptr); }

// Both children share the starter's memory and each suspends its parent until it
// has exec'd or exited (CLONE_VM | CLONE_VFORK, as posix_spawn does): copying a Qt
// process's page tables twice cost milliseconds a launch.
pid_t SpawnSharingMemory(int (*child)(void*), char* stackTop, void* arg) {
  return clone(child, stackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
}

int StartDetached(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  if (plan.releaseWriteFd >= 0) close(plan.releaseWriteFd);
  // The new session (and its scheduling group) is made here and left when this child
  // exits: the program is a member, never the leader, so it cannot take a terminal
  // for its controlling one by opening it.
  setsid();
  pid_t pid = SpawnSharingMemory(RunProgram, plan.programStack, arg);
  if (pid < 0) {
    WriteRecord(plan.statusFd, {StatusRecord::Failure, static_cast<std::int32_t>(LaunchStage::Fork), errno});
    _exit(1);
  }
  WriteRecord(plan.statusFd, {StatusRecord::Pid, 0, pid});
  _exit(0);
}

}  // namespace vlx32::child
