#include "launch/after_start.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
  pid_t pid;
  int nice;
  std::string text;
  Clock::time_point queued;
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
      }
      poll(watched.data(), watched.size(), timeout);
      std::uint64_t count;
      if (read(FWake.get(), &count, sizeof count) < 0) {
        // EAGAIN: woken by a program's exit or the retry interval, not by Wake().
      }

      std::lock_guard lock(FLock);
      if (FStop) return;
      WriteGroupsLocked();
      ReapLocked();
    }
  }

  // In order of arrival; the kernel takes at most one of them per pass. A refusal
  // (EAGAIN) means someone's write went through in the last 100 ms: the queue of
  // all processes moves, so only the total bound ends the wait.
  void WriteGroupsLocked() {
    auto now = Clock::now();
    std::erase_if(FWrites, [&](const GroupWrite& pending) {
      if (write(pending.autogroup.get(), pending.text.data(), pending.text.size()) ==
          static_cast<ssize_t>(pending.text.size()))
        return true;
      int error = errno;
      if (error == EAGAIN || error == EINTR) {
        if (now - pending.queued < kGroupWriteBound) return false;
        error = ETIMEDOUT;
      }
      if (error != ESRCH) FUnset.push_back({pending.pid, pending.nice, error});  // ESRCH: the program has gone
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
  UniqueFd FWake;
  bool FStop = false;
  std::thread FThread;
};

}  // namespace

void DeferGroupNice(UniqueFd autogroup, pid_t pid, int nice) {
  Worker::Get().Add(GroupWrite{std::move(autogroup), pid, nice, std::to_string(nice), Clock::now()});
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

}  // namespace vlx32::after_start
