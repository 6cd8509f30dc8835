#include "launch/launcher.h"

#include "launch/after_start.h"
#include "launch/child_syscalls_only.h"
#include "launch/priority.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vlx32 {
namespace {

LaunchResult Failed(LaunchStage stage, int error) { return {.pid = -1, .stage = stage, .error = error}; }

// The desktop's token for activating vlx32's own window; a program that took it
// would be let to steal the focus as if it were vlx32 starting.
bool PassedOn(std::string_view variable) {
  return !variable.starts_with("XDG_ACTIVATION_TOKEN=") && !variable.starts_with("DESKTOP_STARTUP_ID=");
}

// Whether a new session gets a scheduling autogroup of its own: autogroups are on
// and the starter is in the root group of the cpu controller, which its children
// share (the kernel uses autogroups only there). cgroup v2: the root, or a tree
// whose root does not hand the cpu controller down.
bool NewSessionGetsOwnGroup() {
  std::ifstream enabled("/proc/sys/kernel/sched_autogroup_enabled");
  int on = 0;
  if (!(enabled >> on) || on != 1) return false;
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line, unifiedPath;
  while (std::getline(cgroups, line)) {
    auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    std::string path = line.substr(second + 1);
    if (controllers.find(",cpu,") != std::string::npos) return path == "/";
    if (controllers == ",,") unifiedPath = path;
  }
  if (unifiedPath.empty() || unifiedPath == "/") return true;
  std::ifstream delegated("/sys/fs/cgroup/cgroup.subtree_control");
  for (std::string controller; delegated >> controller;)
    if (controller == "cpu") return false;
  return true;
}

std::vector<char*> ProgramEnvironment() {
  std::vector<char*> envp;
  for (char** variable = environ; *variable; ++variable)
    if (PassedOn(*variable)) envp.push_back(*variable);
  envp.push_back(nullptr);
  return envp;
}

}  // namespace

LaunchResult LaunchProgram(std::string_view path, std::uint32_t creationFlags) {
  if (path.empty()) return Failed(LaunchStage::Path, ENOENT);
  if (path.find('\0') != std::string_view::npos) return Failed(LaunchStage::Path, EINVAL);
  const PriorityClassInfo* info = FindPriorityClass(creationFlags);
  if (!info && creationFlags != kNoPriorityClass) return Failed(LaunchStage::Flags, EINVAL);

  // Everything the children need is built here, before the clone.
  std::string file(path);
  char* argv[] = {file.data(), nullptr};
  std::vector<char*> envp = ProgramEnvironment();

  // Each child runs on a stack of its own: they share the starter's memory.
  constexpr std::size_t kStackSize = 64 * 1024;
  auto stacks = std::make_unique_for_overwrite<std::max_align_t[]>(2 * kStackSize / sizeof(std::max_align_t));
  char* stackBase = reinterpret_cast<char*>(stacks.get());

  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return Failed(LaunchStage::Pipe, errno);
  child::ChildPlan plan{file.c_str(), argv, envp.data(), info, info && NewSessionGetsOwnGroup(), status[1], stackBase + 2 * kStackSize};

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
  std::uint32_t granted = kNoPriorityClass;
  int pendingGroupNice = 0;
  UniqueFd autogroup;
  child::StatusRecord record{};
  std::size_t filled = 0;
  for (;;) {
    ssize_t n = read(status[0], reinterpret_cast<char*>(&record) + filled, sizeof record - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled < sizeof record) continue;
    filled = 0;
    switch (record.kind) {
      case child::StatusRecord::Failure:
        result = Failed(static_cast<LaunchStage>(record.stage), record.value);
        failed = true;
        break;
      case child::StatusRecord::Granted:
        granted = static_cast<std::uint32_t>(record.value);
        break;
      case child::StatusRecord::GroupPending:
        pendingGroupNice = record.value;
        break;
      case child::StatusRecord::Pid:
        if (failed) break;
        result = {.pid = record.value, .stage = LaunchStage::None, .error = 0, .grantedFlags = granted};
        // Opened at once, while the pid is surely the program's: the program may
        // exit at any time, and its pid be reused.
        if (pendingGroupNice != 0)
          autogroup.Reset(open(("/proc/" + std::to_string(result.pid) + "/autogroup").c_str(), O_WRONLY | O_CLOEXEC));
        break;
    }
  }
  close(status[0]);
  while (waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (result.ok()) {
    if (autogroup) after_start::DeferGroupNice(std::move(autogroup), pendingGroupNice);
    // Only now, with the intermediate child gone, has the program been re-parented.
    if (after_start::AdoptsOrphans()) after_start::ReapWhenExited(result.pid);
  }
  return result;
}

bool StartProgram(std::string_view path, std::uint32_t creationFlags) {
  return LaunchProgram(path, creationFlags).ok();
}

}  // namespace vlx32
