#include "tests/support/probe_support.h"

#include "tests/support/requirements.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vlx32::test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "vlx32-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(FPath, ignored);
}

void DirectProbeTo(const fs::path& file) { setenv("VLX32_PROBE_OUT", file.c_str(), 1); }

bool WaitFor(const fs::path& file, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::optional<ProbeReport> WaitForReport(const fs::path& file, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ProbeReport report;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return report;
}

namespace {

std::optional<int> NiceOfGroupLine(const std::string& line) {
  auto pos = line.find(" nice ");
  if (pos == std::string::npos) return std::nullopt;
  return std::stoi(line.substr(pos + 6));
}

}  // namespace

std::optional<int> GroupNice(const ProbeReport& report) {
  auto it = report.find("autogroup");
  if (it == report.end()) return std::nullopt;
  return NiceOfGroupLine(it->second);
}

std::optional<int> GroupNiceOf(int pid) {
  std::ifstream group("/proc/" + std::to_string(pid) + "/autogroup");
  std::string line;
  if (!std::getline(group, line)) return std::nullopt;
  return NiceOfGroupLine(line);
}

namespace {

std::string ReadWhole(int fd) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (ssize_t got; (got = pread(fd, buffer, sizeof buffer, offset)) > 0; offset += got)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

}  // namespace

bool NewSessionsGetOwnSchedulingGroup() {
  std::ifstream enabled("/proc/sys/kernel/sched_autogroup_enabled");
  std::string on;
  if (!(enabled >> on) || on != "1") return false;
  std::ifstream cgroups("/proc/self/cgroup");
  std::string unified;
  for (std::string line; std::getline(cgroups, line);) {
    if (line.find(":cpu:") != std::string::npos || line.find(":cpu,") != std::string::npos ||
        line.find(",cpu:") != std::string::npos || line.find(",cpu,") != std::string::npos)
      return line.substr(line.rfind(':') + 1) == "/";
    if (line.rfind("0::", 0) == 0) unified = line.substr(3);
  }
  if (unified.empty()) return true;
  // A cgroup namespace's root shows as "/"; one with a cpu.weight is itself a cpu group.
  if (std::ifstream("/sys/fs/cgroup/cpu.weight")) return false;
  if (unified == "/") return true;
  std::ifstream delegated("/sys/fs/cgroup/cgroup.subtree_control");
  for (std::string controller; delegated >> controller;)
    if (controller == "cpu") return false;
  return true;
}

RunResult Run(const std::vector<std::string>& argv, const std::filesystem::path& folder) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Files rather than pipes: a program it starts keeps them open, and only the
  // direct child's end counts.
  int out = memfd_create("run-output", MFD_CLOEXEC);
  int err = memfd_create("run-errors", MFD_CLOEXEC);
  RunResult result;
  if (out >= 0 && err >= 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error == 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      result.output = ReadWhole(out);
      result.errors = ReadWhole(err);
    } else {
      result.errors = argv[0] + ": " + std::strerror(error);
    }
  }
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  return result;
}

RunResult RunUntilSaid(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  RunResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (error != 0) {
    result.errors = argv[0] + ": " + std::strerror(error);
  } else {
    pollfd ends[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&result.output, &result.errors};
    while (ends[0].fd >= 0 || ends[1].fd >= 0) {
      if (poll(ends, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (ends[i].fd < 0 || ends[i].revents == 0) continue;
        char buffer[4096];
        ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          texts[i]->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          ends[i].fd = -1;
        }
      }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(out[0]);
  close(err[0]);
  return result;
}

Child::Child(const std::vector<std::string>& argv) { Start(argv, environ); }

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  Start(argv, envp.data());
}

void Child::Start(const std::vector<std::string>& argv, char** envp) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  if (posix_spawn(&FPid, args[0], nullptr, nullptr, args.data(), envp) != 0) FPid = -1;
}

Child::~Child() {
  if (FPid <= 0) return;
  kill(FPid, SIGTERM);
  while (waitpid(FPid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> argv) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> dropped = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                      "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs"};
  dropped.insert(dropped.end(), argv.begin(), argv.end());
  return dropped;
}

std::vector<std::string> AsNobodyWhenRoot(std::vector<std::string> argv) {
  return Has({Right::BecomeOtherUsers}) ? AsUser(kNobody, std::move(argv)) : argv;
}

bool MayUseRealTime(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  int old = sched_getscheduler(0);
  sched_param oldParam{};
  sched_getparam(0, &oldParam);
  if (sched_setscheduler(0, SCHED_RR, &param) != 0) return false;
  sched_setscheduler(0, old, &oldParam);
  return true;
}

int UnreapedChildren() {
  std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
  int count = 0;
  std::string pid;
  while (children >> pid) ++count;
  return count;
}

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int ListenOn(const fs::path& path, int backlog) {
  sockaddr_un address{};
  if (path.native().size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

void LetOthersRun(const fs::path& program) {
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

void WriteFile(const fs::path& file, const std::string& text, fs::perms perms) {
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  fs::permissions(file, perms);
}

}  // namespace vlx32::test
