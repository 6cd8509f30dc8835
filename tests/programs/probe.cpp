// Started by the launcher under test; reports how the kernel sees it, as key=value
// lines, to the file named by $VLX32_PROBE_OUT (written whole, then renamed into place),
// and its environment, NUL-separated, to $VLX32_PROBE_OUT.env just before. With
// $VLX32_PROBE_LINGER_MS it then stays that long, to be looked at from outside. With
// $VLX32_PROBE_TTY it first opens that terminal as a shell script's bash opens
// ttyname(0), without O_NOCTTY, and reports the controlling terminal it has after.
// With $VLX32_PROBE_LET_GO_OUTPUT it lets go of its standard output and error before it
// lingers, so a reader of them sees their end once its starter is done with them.
#include "launch/io_priority.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string PolicyName(int policy) {
  switch (policy & ~SCHED_RESET_ON_FORK) {
    case SCHED_OTHER: return "other";
    case SCHED_BATCH: return "batch";
    case SCHED_IDLE: return "idle";
    case SCHED_FIFO: return "fifo";
    case SCHED_RR: return "rr";
    default: return std::to_string(policy);
  }
}

// policy, rt priority, nice and I/O priority of the calling thread.
void ReportScheduling(std::ostream& out, const std::string& prefix) {
  sched_param param{};
  int policy = sched_getscheduler(0);
  sched_getparam(0, &param);
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  long io = syscall(SYS_ioprio_get, vlx32::ioprio::kWhoProcess, 0);
  out << prefix << "policy=" << PolicyName(policy) << '\n'
      << prefix << "rtprio=" << param.sched_priority << '\n'
      << prefix << "nice=" << nice << '\n'
      << prefix << "ioclass=" << vlx32::ioprio::ClassOf(io) << '\n'
      << prefix << "iolevel=" << vlx32::ioprio::LevelOf(io) << '\n';
}

std::string StatusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string key = std::string(name) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) {
      auto value = line.substr(key.size());
      return value.substr(value.find_first_not_of(" \t"));
    }
  }
  return "";
}

void* ThreadMain(void* out) {
  ReportScheduling(*static_cast<std::ostream*>(out), "thread.");
  return nullptr;
}

std::string FileText(const std::string& path) {
  char text[4096];
  ssize_t size = 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    size = read(fd, text, sizeof text);
    close(fd);
  }
  std::string whole(text, size > 0 ? static_cast<std::size_t>(size) : 0);
  return whole;
}

// /proc/self/cgroup as "cgroup.<controllers>=<path>" lines ("cgroup.=" for cgroup v2),
// and the CPU settings of the group that schedules this program: "group.cpu.shares"
// and "group.cpu.idle" on the cgroup-v1 cpu hierarchy, else "group.cpu.weight" and
// "group.cpu.idle" on cgroup v2. Read first, so they show where the program started.
std::string CgroupLines() {
  std::string lines, v1, v2;
  std::istringstream in(FileText("/proc/self/cgroup"));
  std::string line;
  while (std::getline(in, line)) {
    auto first = line.find(':'), second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
    lines += "cgroup." + controllers + '=' + path + '\n';
    if (controllers == "cpu" || controllers == "cpu,cpuacct") v1 = "/sys/fs/cgroup/" + controllers + path;
    if (controllers.empty()) v2 = "/sys/fs/cgroup" + path;
  }
  auto setting = [&](const std::string& group, const char* file) {
    std::string value = FileText(group + "/" + file);
    lines += std::string("group.") + file + '=' + value.substr(0, value.find('\n')) + '\n';
  };
  if (!v1.empty()) {
    setting(v1, "cpu.shares");
    setting(v1, "cpu.idle");
  } else if (!v2.empty()) {
    setting(v2, "cpu.weight");
    setting(v2, "cpu.idle");
  }
  return lines;
}

// The tty_nr field of /proc/self/stat: the controlling terminal's device, 0 for none.
std::string ControllingTerminal() {
  std::string stat = FileText("/proc/self/stat");
  auto end = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (end == std::string::npos) return "?";
  std::istringstream fields(stat.substr(end + 1));
  std::string state, ppid, pgrp, session, tty;
  fields >> state >> ppid >> pgrp >> session >> tty;
  return tty.empty() ? "?" : tty;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cgroups = CgroupLines();
  const char* target = std::getenv("VLX32_PROBE_OUT");
  if (!target) return 2;

  // Look at descriptors before this program opens any of its own.
  std::string fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      fds += (fds.empty() ? "" : ",") + std::string(entry->d_name);
    }
    closedir(dir);
  }

  // What 0, 1 and 2 are: a starter that had them closed must not hand on its own files.
  std::string stdio;
  for (int fd = 0; fd < 3; ++fd) {
    char link[PATH_MAX] = {};
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(name.c_str(), link, sizeof link - 1);
    stdio += (fd ? "," : "") + std::string(n > 0 ? link : "closed");
  }

  std::ostringstream out;
  out << "argc=" << argc << '\n';
  for (int i = 0; i < argc; ++i) out << "argv" << i << '=' << argv[i] << '\n';
  char cwd[4096];
  out << "cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "?") << '\n';
  out << "pid=" << getpid() << '\n' << "ppid=" << getppid() << '\n';
  out << "sid=" << getsid(0) << '\n';
  if (const char* tty = std::getenv("VLX32_PROBE_TTY")) {
    int fd = open(tty, O_RDWR | O_CLOEXEC);
    out << "tty.opened=" << (fd >= 0 ? "yes" : "no") << '\n' << "ctty=" << ControllingTerminal() << '\n';
  }
  out << "fds=" << fds << '\n';
  out << "stdio=" << stdio << '\n';
  out << "sigblk=" << StatusField("SigBlk") << '\n';
  out << "sigign=" << StatusField("SigIgn") << '\n';
  std::ifstream group("/proc/self/autogroup");
  std::string groupLine;
  std::getline(group, groupLine);
  out << "autogroup=" << groupLine << '\n';
  out << cgroups;
  ReportScheduling(out, "");
  pthread_t thread;
  if (pthread_create(&thread, nullptr, ThreadMain, &out) == 0) pthread_join(thread, nullptr);

  {
    std::ofstream file(std::string(target) + ".env", std::ios::binary);
    for (char** variable = environ; *variable; ++variable) file << *variable << '\0';
    if (!file) return 3;
  }
  std::string partial = std::string(target) + ".part";
  {
    std::ofstream file(partial);
    file << out.str();
    if (!file) return 3;
  }
  if (std::rename(partial.c_str(), target) != 0) return 4;
  if (std::getenv("VLX32_PROBE_LET_GO_OUTPUT")) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  if (const char* linger = std::getenv("VLX32_PROBE_LINGER_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(linger)));
  return 0;
}
