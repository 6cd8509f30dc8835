#include "launch/after_start.h"

#include "core/deadline_io.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vlx32::after_start {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kRetryInterval{10};
// Without pidfds (kernels before 5.3) an exit is noticed by looking this often.
constexpr std::chrono::milliseconds kReapPollInterval{500};

struct GroupWrite {
  UniqueFd autogroup;
  UniqueFd exited;  // the program's pidfd; may be unset
  pid_t pid;
  int nice;
  std::string text;
  Clock::time_point queued;
};

// A write handed to a process of its own, with everything it needs prepared: that
// process is forked from one whose other threads may hold any lock, so it makes
// system calls only.
struct Handed {
  int fd;
  int exited;  // -1 for none
  std::string text;
  timespec giveUpAt;  // CLOCK_MONOTONIC, which steady_clock is
  std::string lines[4];  // for kHandedErrors, in order
};

// What a write may still get after the same one passed the kernel's checks before
// exec, with the same rights: the rate limit's hold (ETIMEDOUT), or a security
// module's or the nice limit's refusal; any other takes EPERM's line.
constexpr int kHandedErrors[] = {ETIMEDOUT, EPERM, EACCES, EINVAL};

// Whether the program a pidfd names has exited (a zombie too): nothing is left to do
// for its group then.
bool HasExited(int pidfd) {
  if (pidfd < 0) return false;
  pollfd ready{pidfd, POLLIN, 0};
  return poll(&ready, 1, 0) == 1;
}

// One try at a deferred group write, as the worker and the handed process make it:
// 0 once made; ESRCH where the program has gone (nothing is left undone); EAGAIN
// while the rate limit holds it and `late` is not yet so; else the error that gives
// it up, ETIMEDOUT for a hold past the bound. System calls only.
int TryGroupWrite(int autogroup, int exited, std::string_view text, bool late) {
  if (HasExited(exited)) return ESRCH;
  if (write(autogroup, text.data(), text.size()) == static_cast<ssize_t>(text.size())) return 0;
  const int error = errno;
  if (error == EAGAIN || error == EINTR) return late ? ETIMEDOUT : EAGAIN;
  return error;
}

bool Reached(const timespec& now, const timespec& at) {
  return now.tv_sec > at.tv_sec || (now.tv_sec == at.tv_sec && now.tv_nsec >= at.tv_nsec);
}

void Say(int fd, const std::string& line) {
  for (std::size_t done = 0; done < line.size();) {
    ssize_t wrote = write(fd, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

// Closes every descriptor but those in `kept`, which is sorted.
void CloseAllBut(const std::vector<int>& kept) {
  unsigned from = 0;
  for (int fd : kept) {
    if (fd < 0) continue;
    if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
    if (static_cast<unsigned>(fd) >= from) from = static_cast<unsigned>(fd) + 1;
  }
  close_range(from, ~0U, 0);
}

// The handed process: in a session of its own, so neither the terminal's hang-up nor
// its Ctrl-C ends it with its caller; default signals; `errFd` and the groups kept,
// every other descriptor (the caller's bus, its input and output) closed.
[[noreturn]] void MakeHandedWrites(int errFd, std::vector<Handed>& writes, const std::vector<int>& kept) {
  setsid();
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  CloseAllBut(kept);

  std::size_t left = writes.size();
  while (left > 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    for (Handed& handed : writes) {
      if (handed.fd < 0) continue;
      const int error = TryGroupWrite(handed.fd, handed.exited, handed.text, Reached(now, handed.giveUpAt));
      if (error == EAGAIN) continue;
      if (error != 0 && error != ESRCH) {
        int which = 1;
        for (int i = 0; i < 4; ++i)
          if (kHandedErrors[i] == error) which = i;
        Say(errFd, handed.lines[which]);
      }
      close(handed.fd);
      if (handed.exited >= 0) close(handed.exited);
      handed.fd = -1;
      --left;
    }
    if (left == 0) break;
    timespec pause{0, std::chrono::nanoseconds(kRetryInterval).count()};
    while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
    }
  }
  _exit(0);
}

struct Followed {
  std::unique_ptr<ScopeFollower> follower;
  int cpuWeight;
};

struct Adopted {
  pid_t pid;
  UniqueFd pidfd;  // readable once the program has exited; may be unset
};

class Worker {
 public:
  static Worker& Get() {
    static Worker worker;
    return worker;
  }

  ~Worker() {
    {
      std::lock_guard lock(FLock);
      FStop = true;
    }
    Wake();
    if (FThread.joinable()) FThread.join();
  }

  void Add(GroupWrite write) {
    std::lock_guard lock(FLock);
    FWrites.push_back(std::move(write));
    StartOrDoLocked();
  }

  void Add(Adopted adopted) {
    std::lock_guard lock(FLock);
    FAdopted.push_back(std::move(adopted));
    StartOrDoLocked();
  }

  void Add(Followed followed) {
    std::lock_guard lock(FLock);
    FFollowed.push_back(std::move(followed));
    ++FFollowing;
    StartOrDoLocked();
  }

  std::vector<LateScope> WaitForScopes(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    std::unique_lock lock(FLock);
    bool worker = FFollowing > 0 && StartLocked();
    if (worker) FScopesDone.wait_until(lock, deadline, [this] { return FFollowing == 0; });
    while (!worker && FFollowing > 0 && Clock::now() < deadline) {
      // No worker: the caller polls the followers.
      std::vector<pollfd> watched;
      int timeout = io::PollTimeout(deadline);
      for (const Followed& followed : FFollowed) {
        watched.push_back({followed.follower->fd(), followed.follower->events(), 0});
        watched.push_back({followed.follower->programFd(), POLLIN, 0});
        timeout = ShorterTimeout(timeout, followed.follower->PollTimeout());
      }
      lock.unlock();
      poll(watched.data(), watched.size(), timeout);
      lock.lock();
      StepFollowersLocked(lock);
    }
    return std::exchange(FLate, {});
  }

  std::vector<UnsetGroupNice> HandOver(int errFd,
                                       const std::function<std::string(const UnsetGroupNice&)>& lineWhenGivenUp,
                                       std::chrono::milliseconds bound) {
    {
      std::unique_lock lock(FLock);
      WriteGroupsLocked();  // one whose turn has come needs no process
      if (FWrites.empty()) return std::exchange(FUnset, {});
      std::vector<Handed> handed;
      std::vector<int> kept;  // the descriptors the helper keeps
      try {
        for (const GroupWrite& pending : FWrites) {
          auto giveUpAt = pending.queued + kGroupWriteBound;
          auto seconds = std::chrono::duration_cast<std::chrono::seconds>(giveUpAt.time_since_epoch());
          Handed one{pending.autogroup.get(), pending.exited.get(), pending.text,
                     {static_cast<time_t>(seconds.count()),
                      static_cast<long>((giveUpAt.time_since_epoch() - seconds) / std::chrono::nanoseconds(1))},
                     {}};
          for (int i = 0; i < 4; ++i) one.lines[i] = lineWhenGivenUp({pending.pid, pending.nice, kHandedErrors[i]});
          handed.push_back(std::move(one));
        }
        kept.push_back(errFd);
        for (const Handed& one : handed) kept.insert(kept.end(), {one.fd, one.exited});
        std::sort(kept.begin(), kept.end());
      } catch (const std::bad_alloc&) {
        handed.clear();
      }
      // _Fork: no atfork handlers, which may take locks other threads hold.
      pid_t helper = handed.empty() ? -1 : _Fork();
      if (helper == 0) MakeHandedWrites(errFd, handed, kept);
      if (helper > 0) {
        FWrites.clear();  // the helper has its own copies of the descriptors
        // Reaped here should the caller live on after all.
        FAdopted.push_back({helper, UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, helper, 0)))});
        Wake();
        return std::exchange(FUnset, {});
      }
    }
    // No process (RLIMIT_NPROC): the caller waits for them itself.
    return WaitForWrites(bound);
  }

  std::vector<UnsetGroupNice> WaitForWrites(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    std::unique_lock lock(FLock);
    bool worker = !FWrites.empty() && StartLocked();
    if (worker) FWritesDone.wait_until(lock, deadline, [this] { return FWrites.empty(); });
    while (!worker && !FWrites.empty()) {
      // No worker: the caller writes, at the worker's pace.
      WriteGroupsLocked();
      ReapLocked();
      if (FWrites.empty() || Clock::now() >= deadline) break;
      lock.unlock();
      std::this_thread::sleep_for(std::min<Clock::duration>(kRetryInterval, deadline - Clock::now()));
      lock.lock();
    }
    for (const GroupWrite& left : FWrites) FUnset.push_back({left.pid, left.nice, ETIMEDOUT});
    FWrites.clear();
    return std::exchange(FUnset, {});
  }

 private:
  Worker() = default;

  // Whether the worker runs: a thread cannot be made where the process has reached
  // RLIMIT_NPROC or its address space has no room for a stack (RLIMIT_AS).
  bool StartLocked() {
    if (!FWake) FWake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!FThread.joinable()) {
      try {
        FThread = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    Wake();
    return true;
  }

  // One pass in the caller where the worker cannot run; the next call tries again.
  void StartOrDoLocked() {
    if (StartLocked()) return;
    WriteGroupsLocked();
    ReapLocked();
  }

  static int ShorterTimeout(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

  // Steps every follower with the lock let go (a step reads the bus and /proc), and
  // keeps the ends of the late ones. Only one thread steps at a time: the worker, or
  // the caller where there is none.
  void StepFollowersLocked(std::unique_lock<std::mutex>& lock) {
    std::vector<Followed> stepping = std::exchange(FFollowed, {});
    lock.unlock();
    std::vector<Followed> going;
    std::vector<const Followed*> finished;
    for (Followed& followed : stepping) {
      if (followed.follower->Step()) {
        const ScopeFollower& follower = *followed.follower;
        if (follower.late() && ScopeDebugWanted()) ReportLateScope(follower.programPath(), follower.outcome());
        finished.push_back(&followed);
      }
    }
    lock.lock();
    for (Followed& followed : stepping) {
      if (std::find(finished.begin(), finished.end(), &followed) == finished.end()) {
        FFollowed.push_back(std::move(followed));
        continue;
      }
      const ScopeFollower& follower = *followed.follower;
      const ScopeOutcome& outcome = follower.outcome();
      if (follower.late())
        FLate.push_back({follower.pid(), outcome.ok() ? outcome.unit : std::string(), outcome.ok() && outcome.cpuIdle,
                         outcome.ok() && !outcome.cpuIdle ? followed.cpuWeight : 0});
      --FFollowing;
    }
    if (FFollowing == 0) FScopesDone.notify_all();
  }

  void Wake() {
    std::uint64_t one = 1;
    if (FWake && write(FWake.get(), &one, sizeof one) < 0) {
      // Only a counter at its maximum refuses: the worker has been woken already.
    }
  }

  void Run() {
    std::vector<pollfd> watched;
    for (;;) {
      int timeout = -1;
      watched.assign(1, pollfd{FWake.get(), POLLIN, 0});
      {
        std::lock_guard lock(FLock);
        if (FStop) return;
        for (const Adopted& adopted : FAdopted) {
          if (adopted.pidfd) {
            watched.push_back({adopted.pidfd.get(), POLLIN, 0});
          } else {
            timeout = static_cast<int>(kReapPollInterval.count());
          }
        }
        if (!FWrites.empty()) timeout = static_cast<int>(kRetryInterval.count());
        for (const Followed& followed : FFollowed) {
          watched.push_back({followed.follower->fd(), followed.follower->events(), 0});
          watched.push_back({followed.follower->programFd(), POLLIN, 0});
          timeout = ShorterTimeout(timeout, followed.follower->PollTimeout());
        }
      }
      poll(watched.data(), watched.size(), timeout);
      std::uint64_t count;
      if (read(FWake.get(), &count, sizeof count) < 0) {
        // EAGAIN: woken by a program's exit or the retry interval, not by Wake().
      }

      std::unique_lock lock(FLock);
      if (FStop) return;
      WriteGroupsLocked();
      ReapLocked();
      if (!FFollowed.empty()) StepFollowersLocked(lock);
    }
  }

  // In order of arrival; the kernel takes at most one of them per pass. A refusal
  // (EAGAIN) means someone's write went through in the last 100 ms: the queue of
  // all processes moves, so only the total bound ends the wait.
  void WriteGroupsLocked() {
    auto now = Clock::now();
    std::erase_if(FWrites, [&](const GroupWrite& pending) {
      const int error = TryGroupWrite(pending.autogroup.get(), pending.exited.get(), pending.text,
                                      now - pending.queued >= kGroupWriteBound);
      if (error == EAGAIN) return false;
      if (error != 0 && error != ESRCH) FUnset.push_back({pending.pid, pending.nice, error});
      return true;
    });
    if (FWrites.empty()) FWritesDone.notify_all();
  }

  // waitpid on the program's own pid only: any other child is someone else's to wait for.
  void ReapLocked() {
    std::erase_if(FAdopted, [](const Adopted& adopted) {
      pid_t reaped = waitpid(adopted.pid, nullptr, WNOHANG);
      return reaped == adopted.pid || (reaped < 0 && errno == ECHILD);
    });
  }

  std::mutex FLock;
  std::condition_variable FWritesDone;
  std::vector<GroupWrite> FWrites;
  std::vector<UnsetGroupNice> FUnset;  // given up, until WaitForWrites hands them out
  std::vector<Adopted> FAdopted;
  std::vector<Followed> FFollowed;  // not while they are stepped
  int FFollowing = 0;               // followers not yet finished, stepped ones too
  std::condition_variable FScopesDone;
  std::vector<LateScope> FLate;     // finished, until WaitForScopes hands them out
  UniqueFd FWake;
  bool FStop = false;
  std::thread FThread;
};

}  // namespace

void DeferGroupNice(UniqueFd autogroup, UniqueFd exited, pid_t pid, int nice) {
  Worker::Get().Add(GroupWrite{std::move(autogroup), std::move(exited), pid, nice, std::to_string(nice), Clock::now()});
}

void ReapWhenExited(pid_t pid) {
  Worker::Get().Add(Adopted{pid, UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)))});
}

bool AdoptsOrphans() {
  int subreaper = 0;
  return getpid() == 1 || (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0);
}

std::vector<UnsetGroupNice> WaitForGroupWrites(std::chrono::milliseconds bound) {
  return Worker::Get().WaitForWrites(bound);
}

std::vector<UnsetGroupNice> HandOverGroupWrites(
    int errFd, const std::function<std::string(const UnsetGroupNice&)>& lineWhenGivenUp,
    std::chrono::milliseconds bound) {
  return Worker::Get().HandOver(errFd, lineWhenGivenUp, bound);
}

void FollowScope(std::unique_ptr<ScopeFollower> follower, int cpuWeight) {
  Worker::Get().Add(Followed{std::move(follower), cpuWeight});
}

std::vector<LateScope> WaitForLateScopes(std::chrono::milliseconds bound) {
  return Worker::Get().WaitForScopes(bound);
}

}  // namespace vlx32::after_start
