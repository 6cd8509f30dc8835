#include "launch/child_syscalls_only.h"

#include "launch/io_priority.h"
#include "launch/launcher.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sched.h>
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

bool SetPolicy(int policy, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return sched_setscheduler(0, policy, &param) == 0;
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

// Writes the nice value of the calling process's autogroup. The kernel rate-limits
// this for processes without CAP_SYS_ADMIN (EAGAIN within 100 ms of the last
// write by anyone), so a burst of launches waits its turn rather than losing it.
bool SetGroupNice(int nice) {
  int fd = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;  // kernel without autogroups: nothing to do
  char text[8];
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
  bool done = false;
  for (int attempt = 0; attempt < 30 && !done; ++attempt) {
    if (write(fd, text, n) == n) {
      done = true;
    } else if (errno == EAGAIN || errno == EINTR) {
      timespec pause{0, 20'000'000};
      nanosleep(&pause, nullptr);
    } else {
      break;
    }
  }
  close(fd);
  return done;
}

// nice -10, else the lowest the limit grants, else 0 (which a niced starter may
// not be allowed either: then it keeps what it has).
void RaiseNice(bool (*set)(int), int target) {
  if (set(target) || !Refused(errno)) return;
  int lowest = LowestGrantedNice();
  if (lowest < 0 && lowest > target && set(lowest)) return;
  set(0);
}

// SCHED_OTHER at `nice`; a starter that may not leave its policy or nice keeps it.
void ApplyOtherCpu(int nice) {
  SetPolicy(SCHED_OTHER, 0);
  if (nice < 0) {
    RaiseNice(SetNice, nice);
  } else {
    SetNice(nice);
  }
}

void ApplyPriorityClass(const PriorityClassInfo& info) {
  switch (info.policy) {
    case CpuPolicy::Idle:
      if (!SetPolicy(SCHED_IDLE, 0)) {
        SetPolicy(SCHED_BATCH, 0);
        SetNice(19);
      }
      break;
    case CpuPolicy::Other:
      ApplyOtherCpu(info.nice);
      break;
    case CpuPolicy::RoundRobin:
      if (!SetPolicy(SCHED_RR, info.rtPriority)) {
        rlimit limit{};
        bool granted = getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= 1 &&
                       limit.rlim_cur < static_cast<rlim_t>(info.rtPriority) &&
                       SetPolicy(SCHED_RR, static_cast<int>(limit.rlim_cur));
        if (!granted) ApplyOtherCpu(FindPriorityClass(CreationFlag(PriorityClass::High))->nice);
      }
      break;
  }
  switch (info.ioClass) {
    case IoClass::Default: SetIoPriority(ioprio::kClassNone, 0); break;
    case IoClass::BestEffort: SetIoPriority(ioprio::kClassBestEffort, info.ioLevel); break;
    case IoClass::Idle: SetIoPriority(ioprio::kClassIdle, 0); break;
  }
  // A new session's group starts at nice 0; only other values need a write.
  if (info.groupNice > 0) {
    SetGroupNice(info.groupNice);
  } else if (info.groupNice < 0) {
    RaiseNice(SetGroupNice, info.groupNice);
  }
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
void WaitForRelease(const ChildPlan& plan) {
  pid_t self = getpid();
  while (write(plan.pidFd, &self, sizeof self) < 0 && errno == EINTR) {
  }
  close(plan.pidFd);
  char released;
  while (read(plan.releaseFd, &released, 1) < 0 && errno == EINTR) {
  }
  close(plan.releaseFd);
}

int RunProgram(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  setsid();
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigaction(sig, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP, libc's own
  }
  if (plan.releaseFd >= 0) WaitForRelease(plan);
  if (plan.info) ApplyPriorityClass(*plan.info);
  MarkDescriptorsCloseOnExec();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(plan.path, plan.argv, plan.envp);
  WriteRecord(plan.statusFd, {StatusRecord::Failure, static_cast<std::int32_t>(LaunchStage::Exec), errno});
  _exit(127);
}

}  // namespace

// Both children share the starter's memory and each suspends its parent until it
// has exec'd or exited (CLONE_VM | CLONE_VFORK, as posix_spawn does): copying a Qt
// process's page tables twice cost milliseconds a launch.
pid_t SpawnSharingMemory(int (*child)(void*), char* stackTop, void* arg) {
  return clone(child, stackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
}

int StartDetached(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  if (plan.releaseWriteFd >= 0) close(plan.releaseWriteFd);
  pid_t pid = SpawnSharingMemory(RunProgram, plan.programStack, arg);
  if (pid < 0) {
    WriteRecord(plan.statusFd, {StatusRecord::Failure, static_cast<std::int32_t>(LaunchStage::Fork), errno});
    _exit(1);
  }
  WriteRecord(plan.statusFd, {StatusRecord::Pid, 0, pid});
  _exit(0);
}

}  // namespace vlx32::child
