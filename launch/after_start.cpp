#include "launch/after_start.h"

#include "launch/launcher.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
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
  std::string text;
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
    if (FWrites.empty()) FLastProgress = Clock::now();
    FWrites.push_back(std::move(write));
    StartLocked();
  }

  void Add(Adopted adopted) {
    std::lock_guard lock(FLock);
    FAdopted.push_back(std::move(adopted));
    StartLocked();
  }

  bool WaitForWrites(std::chrono::milliseconds bound) {
    std::unique_lock lock(FLock);
    return FWritesDone.wait_for(lock, bound, [this] { return FWrites.empty(); });
  }

 private:
  Worker() = default;

  void StartLocked() {
    if (!FWake) FWake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
    Wake();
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

  // In order of arrival; the kernel takes at most one of them per pass.
  void WriteGroupsLocked() {
    auto now = Clock::now();
    std::erase_if(FWrites, [&](const GroupWrite& pending) {
      if (write(pending.autogroup.get(), pending.text.data(), pending.text.size()) ==
          static_cast<ssize_t>(pending.text.size())) {
        FLastProgress = now;
        return true;
      }
      return errno != EAGAIN && errno != EINTR;  // ESRCH: the program has gone
    });
    if (!FWrites.empty() && now - FLastProgress > kGroupWriteStall) FWrites.clear();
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
  Clock::time_point FLastProgress;
  std::vector<Adopted> FAdopted;
  UniqueFd FWake;
  bool FStop = false;
  std::thread FThread;
};

}  // namespace

void DeferGroupNice(UniqueFd autogroup, int nice) {
  Worker::Get().Add(GroupWrite{std::move(autogroup), std::to_string(nice)});
}

void ReapWhenExited(pid_t pid) {
  Worker::Get().Add(Adopted{pid, UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)))});
}

bool AdoptsOrphans() {
  int subreaper = 0;
  return getpid() == 1 || (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0);
}

}  // namespace vlx32::after_start

namespace vlx32 {

bool WaitForGroupWrites(std::chrono::milliseconds bound) { return after_start::Worker::Get().WaitForWrites(bound); }

}  // namespace vlx32
