#include "launch/launcher.h"

#include "launch/child_syscalls_only.h"
#include "launch/priority.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <memory>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vlx32 {
namespace {

LaunchResult Failed(LaunchStage stage, int error) { return {.pid = -1, .stage = stage, .error = error}; }

}  // namespace

LaunchResult LaunchProgram(std::string_view path, std::uint32_t creationFlags) {
  if (path.empty()) return Failed(LaunchStage::Path, ENOENT);
  if (path.find('\0') != std::string_view::npos) return Failed(LaunchStage::Path, EINVAL);
  const PriorityClassInfo* info = FindPriorityClass(creationFlags);
  if (!info && creationFlags != kNoPriorityClass) return Failed(LaunchStage::Flags, EINVAL);

  // Everything the children need is built here, before the clone.
  std::string file(path);
  char* argv[] = {file.data(), nullptr};
  char** envp = environ;

  // Each child runs on a stack of its own: they share the starter's memory.
  constexpr std::size_t kStackSize = 64 * 1024;
  auto stacks = std::make_unique_for_overwrite<std::max_align_t[]>(2 * kStackSize / sizeof(std::max_align_t));
  char* stackBase = reinterpret_cast<char*>(stacks.get());

  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return Failed(LaunchStage::Pipe, errno);
  child::ChildPlan plan{file.c_str(), argv, envp, info, status[1], stackBase + 2 * kStackSize};

  // Block every signal across the clone so no handler of the starter's runs in a
  // child, on the starter's memory, before the child has reset the dispositions.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t intermediate = child::SpawnSharingMemory(child::StartDetached, stackBase + kStackSize, &plan);
  int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(status[1]);

  if (intermediate < 0) {
    close(status[0]);
    return Failed(LaunchStage::Fork, forkError);
  }

  // End of file comes when the program has exec'd (its end is close-on-exec) or
  // died, and the intermediate child has exited.
  LaunchResult result = Failed(LaunchStage::Fork, ECHILD);
  bool failed = false;
  child::StatusRecord record{};
  std::size_t filled = 0;
  for (;;) {
    ssize_t n = read(status[0], reinterpret_cast<char*>(&record) + filled, sizeof record - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled < sizeof record) continue;
    filled = 0;
    if (record.kind == child::StatusRecord::Failure) {
      result = Failed(static_cast<LaunchStage>(record.stage), record.value);
      failed = true;
    } else if (record.kind == child::StatusRecord::Pid && !failed) {
      // TODO(launcher): report the class the child really got.
      result = {.pid = record.value, .stage = LaunchStage::None, .error = 0, .grantedFlags = creationFlags};
    }
  }
  close(status[0]);
  while (waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  return result;
}

bool StartProgram(std::string_view path, std::uint32_t creationFlags) {
  return LaunchProgram(path, creationFlags).ok();
}

}  // namespace vlx32
