// The session group (autogroup) nice of an Idle start, as a user without rights
// meets it from the command line: written where the group weighs and nowhere else,
// made after vlx32 has exited where the kernel's one write per 100 ms holds it, and
// never said to have failed for a program that has simply gone.
#include "launch/session_group.h"
#include "tests/support/probe_fixture.h"
#include "tests/support/probe_support.h"
#include "tests/support/requirements.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vlx32 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kGroupNotSet = "its session group stays at nice 0";

// ------------------------------------------------------------ the layouts, as read

struct LayoutRow {
  const char* name;
  SchedulingLayout layout;
  SessionGroup expected;
  friend void PrintTo(const LayoutRow& row, std::ostream* out) { *out << row.name; }
};

class SessionGroupLayout : public ::testing::TestWithParam<LayoutRow> {};

TEST_P(SessionGroupLayout, WeighsOnlyInTheRootTaskGroupWithAutogroupsOn) {
  EXPECT_EQ(SessionGroupOf(GetParam().layout), GetParam().expected);
}

constexpr const char* kHybridRoot =
    "9:name=systemd:/user.slice/user-1000.slice/session-2.scope\n4:memory:/user.slice\n2:cpu,cpuacct:/\n"
    "0::/user.slice/user-1000.slice/session-2.scope\n";
constexpr const char* kHybridInAGroup =
    "9:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/app-x.scope\n"
    "2:cpu,cpuacct:/user.slice\n0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-x.scope\n";
constexpr const char* kUnifiedApp = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-x.scope\n";

INSTANTIATE_TEST_SUITE_P(
    Layouts, SessionGroupLayout,
    ::testing::Values(
        LayoutRow{"HybridAtTheCpuRoot", {true, "1\n", kHybridRoot, std::nullopt, false}, SessionGroup::Weighs},
        LayoutRow{"HybridInACpuGroup", {true, "1\n", kHybridInAGroup, std::nullopt, false}, SessionGroup::Ignored},
        // The controller's name alone: cpuacct or cpuset is no cpu.
        LayoutRow{"V1CpuacctIsNoCpu",
                  {true, "1\n", "3:cpuset:/a\n2:cpuacct:/b\n1:cpu:/\n", std::nullopt, false}, SessionGroup::Weighs},
        LayoutRow{"UnifiedAtTheRoot", {true, "1\n", "0::/\n", "cpuset cpu io memory pids\n", false},
                  SessionGroup::Weighs},
        LayoutRow{"UnifiedWithCpuHandedDown", {true, "1\n", kUnifiedApp, "cpuset cpu io memory pids\n", false},
                  SessionGroup::Ignored},
        LayoutRow{"UnifiedWithoutCpuHandedDown", {true, "1\n", kUnifiedApp, "memory pids\n", false},
                  SessionGroup::Weighs},
        // A cgroup namespace shows its own root as "/", which a cpu.weight marks as a cpu group.
        LayoutRow{"UnifiedNamespaceRootInACpuGroup", {true, "1\n", "0::/\n", "memory\n", true}, SessionGroup::Ignored},
        LayoutRow{"AutogroupsOff", {true, "0\n", kHybridRoot, std::nullopt, false}, SessionGroup::Ignored},
        LayoutRow{"KernelWithoutAutogroups", {true, std::nullopt, "0::/\n", "", false}, SessionGroup::Ignored},
        LayoutRow{"NoProc", {false, std::nullopt, "", std::nullopt, false}, SessionGroup::Unknown}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the command line

// `vlx32 PROBE /I` as nobody, without a display or a bus; the probe lets go of the
// output, so a run reads everything vlx32 and what it left behind say.
std::vector<std::string> IdleStartAsNobody(const test::SharedProbe& shared, int report = 0) {
  return test::Joined({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS",
                       "VLX32_PROBE_OUT=" + shared.report(report).string(), "VLX32_PROBE_LINGER_MS=60000",
                       "VLX32_PROBE_LET_GO_OUTPUT=1"},
                      test::AsUser(test::kNobody, {VLX32_EXECUTABLE, shared.probe(), "/I"}));
}

// Root's writes pass the kernel's rate limit and restart its 100 ms each time: while
// one of these lives, every write without CAP_SYS_ADMIN is turned away.
class SlotHolder {
 public:
  SlotHolder() {
    FThread = std::thread([this] {
      int own = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
      while (FHolding) {
        if (write(own, "0", 1) < 0) break;
        std::this_thread::sleep_for(20ms);
      }
      close(own);
    });
  }
  ~SlotHolder() { LetGo(); }
  void LetGo() {
    FHolding = false;
    if (FThread.joinable()) FThread.join();
  }

 private:
  std::atomic<bool> FHolding = true;
  std::thread FThread;
};

constexpr const char* kCpuHierarchy = "/sys/fs/cgroup/cpu";

// A cgroup v1 cpu group made for the row, removed with it (once its last task is gone).
class CpuGroup {
 public:
  CpuGroup() : FPath(std::string(kCpuHierarchy) + "/vlx32-row-" + std::to_string(getpid())) {
    FMade = mkdir(FPath.c_str(), 0755) == 0;
    FError = errno;
  }
  ~CpuGroup() {
    for (int tries = 0; FMade && tries < 200 && rmdir(FPath.c_str()) != 0 && errno == EBUSY; ++tries)
      std::this_thread::sleep_for(10ms);
  }
  bool made() const { return FMade; }
  int error() const { return FError; }
  const std::string& path() const { return FPath; }

 private:
  std::string FPath;
  bool FMade;
  int FError;
};

struct Layout {
  const char* name;
  enum Kind { CpuRoot, CpuGroupOfItsOwn, AutogroupsOff } kind;
  bool written;  // whether the program's group gets nice 19
  const char* policy;
  friend void PrintTo(const Layout& row, std::ostream* out) { *out << row.name; }
};

class IdleGroupWrite : public ::testing::TestWithParam<Layout> {};

// Read from outside: the program's group nice once everything vlx32 left has ended,
// and the policy the probe reports; vlx32 says nothing in any layout.
TEST_P(IdleGroupWrite, IsMadeOnlyWhereTheGroupWeighs) {
  const Layout& row = GetParam();
  if (!test::GroupNiceOf(getpid())) GTEST_SKIP() << "the kernel has no autogroups";
  VLX32_NEEDS_ROOT("for a cpu group or a mount over the sysctl, and to run as nobody", test::Right::SysAdmin,
                   test::Right::BecomeOtherUsers);
  std::ifstream enabled("/proc/sys/kernel/sched_autogroup_enabled");
  std::string on;
  if (!(enabled >> on) || on != "1") GTEST_SKIP() << "autogroups are off on this machine";
  test::SharedProbe shared;
  std::optional<CpuGroup> group;
  std::vector<std::string> argv;
  switch (row.kind) {
    case Layout::CpuRoot:
    case Layout::CpuGroupOfItsOwn: {
      // On cgroup v2 alone the VM stage has these layouts (tests/vm/guest.sh).
      if (access((std::string(kCpuHierarchy) + "/cgroup.procs").c_str(), F_OK) != 0)
        GTEST_SKIP() << "no cgroup v1 cpu hierarchy at " << kCpuHierarchy;
      std::string procs = std::string(kCpuHierarchy) + "/cgroup.procs";
      if (row.kind == Layout::CpuGroupOfItsOwn) {
        group.emplace();
        ASSERT_TRUE(group->made()) << group->path() << ": " << std::strerror(group->error());
        procs = group->path() + "/cgroup.procs";
      }
      argv = {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", procs};
      break;
    }
    case Layout::AutogroupsOff: {
      test::WriteFile(shared.file("off"), "0\n",
                      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      argv = {VLX32_PRIVATE_MOUNTS, "/bin/sh", "-c",
              "mount --bind \"$0\" /proc/sys/kernel/sched_autogroup_enabled && exec \"$@\"",
              shared.file("off").string()};
      break;
    }
  }
  test::RunResult run = test::RunUntilSaid(test::Joined(argv, IdleStartAsNobody(shared)));
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  auto report = test::WaitForReport(shared.report(), 10s);
  ASSERT_TRUE(report) << "the probe did not report: " << run.errors;
  const int pid = std::stoi(report->at("pid"));
  std::optional<int> groupNice = test::GroupNiceOf(pid);
  kill(pid, SIGKILL);
  EXPECT_EQ(groupNice, row.written ? 19 : 0);
  EXPECT_EQ(report->at("policy"), row.policy);
  EXPECT_EQ(run.errors, "");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, IdleGroupWrite,
    ::testing::Values(Layout{"AtTheRootOfTheCpuHierarchy", Layout::CpuRoot, true, "batch"},
                      // Its group's nice weighs nothing there: SCHED_IDLE is the kernel's best.
                      Layout{"InACpuGroupOfItsOwn", Layout::CpuGroupOfItsOwn, false, "idle"},
                      Layout{"WithAutogroupsOff", Layout::AutogroupsOff, false, "idle"}),
    [](const auto& info) { return std::string(info.param.name); });

// vlx32 and its exit status, and what everything it left says until it lets go of
// standard error, read apart: the exit comes first.
struct Spawned {
  pid_t pid = -1;
  int errors = -1;
};

Spawned SpawnWithErrors(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int err[2];
  Spawned spawned;
  if (pipe2(err, O_CLOEXEC) != 0) return spawned;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (posix_spawn(&spawned.pid, args[0], &actions, nullptr, args.data(), environ) != 0) spawned.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  spawned.errors = err[0];
  return spawned;
}

std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

// The kernel's slot is taken by another writer for as long as vlx32 runs: vlx32 exits
// all the same, without a word, and its program's group gets nice 19 once the slot is
// free. (vlx32 used to hold its exit for its turn, up to 60 s, and then say it stays at 0.)
TEST(IdleGroupWriteHeldByTheRateLimit, IsMadeAfterVlx32HasExited) {
  if (!test::GroupNiceOf(getpid())) GTEST_SKIP() << "the kernel has no autogroups";
  VLX32_NEEDS_ROOT("to hold the kernel's slot and to run as nobody", test::Right::SysAdmin,
                   test::Right::BecomeOtherUsers);
  if (!test::NewSessionsGetOwnSchedulingGroup()) GTEST_SKIP() << "no session group weighs here: nothing is written";
  test::SharedProbe shared;
  SlotHolder holder;
  Spawned vlx32 = SpawnWithErrors(IdleStartAsNobody(shared));
  ASSERT_GT(vlx32.pid, 0);
  int status = 0;
  while (waitpid(vlx32.pid, &status, 0) < 0 && errno == EINTR) {
  }
  auto report = test::WaitForReport(shared.report(), 10s);
  // Before the slot is let go: the write cannot have been made yet.
  std::optional<int> groupWhileHeld = report ? test::GroupNiceOf(std::stoi(report->at("pid"))) : std::nullopt;
  holder.LetGo();
  std::string errors = ReadToEnd(vlx32.errors);
  ASSERT_TRUE(report) << "the probe did not report: " << errors;
  const int pid = std::stoi(report->at("pid"));
  std::optional<int> groupNice = test::GroupNiceOf(pid);
  kill(pid, SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(groupWhileHeld, 0);
  EXPECT_EQ(groupNice, 19);
  EXPECT_EQ(errors, "");
}

// A program that exits at once, many times over while the slot is held, so that
// each write waits: the program is gone, nothing was left undone, nothing is said.
// (vlx32 opened the program's /proc/PID/autogroup by path after the exec, and in 21
// of 60 such starts said its group stays at 0: Permission denied.)
TEST(IdleGroupWriteOfAProgramGoneAtOnce, SaysNothing) {
  if (!test::GroupNiceOf(getpid())) GTEST_SKIP() << "the kernel has no autogroups";
  VLX32_NEEDS_ROOT("to hold the kernel's slot and to run as nobody", test::Right::SysAdmin,
                   test::Right::BecomeOtherUsers);
  constexpr int kRuns = 30;
  SlotHolder holder;
  int said = 0;
  std::string first;
  for (int i = 0; i < kRuns; ++i) {
    test::RunResult run = test::RunUntilSaid(
        test::Joined({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS"},
                     test::AsUser(test::kNobody, {VLX32_EXECUTABLE, "/bin/true", "/I"})));
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    if (run.errors.find(kGroupNotSet) != std::string::npos && said++ == 0) first = run.errors;
  }
  EXPECT_EQ(said, 0) << "of " << kRuns << " runs; the first: " << first;
}

}  // namespace
}  // namespace vlx32
