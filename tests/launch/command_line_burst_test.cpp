// `vlx32 PROGRAM /I` without the right to skip the kernel's limit of one session
// group write per 100 ms, many at once as when several files are opened through the
// desktop entry, under limits that leave no room for a thread, and without /proc:
// every program's group reaches nice 19, or its vlx32 says on stderr that it did not,
// and vlx32 never aborts.
#include "launch/launcher.h"
#include "launch/priority.h"
#include "tests/support/probe_fixture.h"
#include "tests/support/probe_support.h"
#include "tests/support/requirements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kGroupNotSet = "its session group stays at nice 0, not 19";

// A user of its own for the rows with RLIMIT_NPROC, which counts all of a user's
// tasks: other tests on the machine run as nobody.
constexpr uid_t kProcessLimitUser = 64932;

// What one command line left: how it ended, and its program's group nice read from
// outside once it had exited (nullopt when no program reported).
struct Start {
  test::RunResult run;
  std::optional<int> pid;
  std::optional<int> groupNice;
};

// No display: the command line starts the program and exits without a window. The
// probe lets go of the output, so a run ends once vlx32 and what it left to make the
// group's write (which says it on the run's stderr where it gives up) are done.
std::vector<std::string> WithoutDisplay(const fs::path& report) {
  return {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
          "VLX32_PROBE_OUT=" + report.string(), "VLX32_PROBE_LINGER_MS=120000", "VLX32_PROBE_LET_GO_OUTPUT=1"};
}

// Reads each program's group nice once every command line has exited, then ends it.
void FindPrograms(const test::SharedProbe& shared, std::vector<Start>& starts) {
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (starts[i].run.exitCode != 0) continue;  // not started: no report comes
    auto report = test::WaitForReport(shared.report(static_cast<int>(i)), 2s);
    if (!report) continue;
    starts[i].pid = std::stoi(report->at("pid"));
    starts[i].groupNice = test::GroupNiceOf(*starts[i].pid);
  }
  for (const Start& start : starts)
    if (start.pid) kill(*start.pid, SIGKILL);
}

// Whether vlx32 ran at all: under RLIMIT_NPROC the kernel may refuse setpriv's exec.
bool Ran(const Start& start) { return !start.run.errors.starts_with("setpriv: failed to execute"); }

// Every vlx32 either ran its program or said why not; none aborted; every program's
// group is at 19, or its vlx32 said that it stays at 0.
void ExpectEveryGroupAt19OrSaidSo(const std::vector<Start>& starts) {
  EXPECT_TRUE(std::ranges::any_of(starts, Ran)) << "no vlx32 ran: " << starts.front().run.errors;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const Start& start = starts[i];
    SCOPED_TRACE("start " + std::to_string(i));
    if (!Ran(start)) continue;
    EXPECT_EQ(start.run.errors.find("terminate called"), std::string::npos) << start.run.errors;
    // 125: vlx32 could not make the process, as env counts its own failures.
    ASSERT_TRUE(start.run.exitCode == 0 || start.run.exitCode == 125) << start.run.exitCode << " " << start.run.errors;
    if (start.run.exitCode == 125) {
      EXPECT_NE(start.run.errors.find("not started"), std::string::npos) << start.run.errors;
      continue;
    }
    ASSERT_TRUE(start.pid) << "the program did not report";
    bool said = start.run.errors.find(kGroupNotSet) != std::string::npos;
    if (said) {
      EXPECT_EQ(start.groupNice, 0) << start.run.errors;
    } else {
      EXPECT_EQ(start.groupNice, 19) << "and its vlx32 said nothing: " << start.run.errors;
    }
  }
}

struct BurstRow {
  const char* name;
  int starts;
  std::vector<std::string> limits;  // prlimit options for each vlx32 (and so its program)
  uid_t uid;
  bool holdTheSlot;  // a writer with CAP_SYS_ADMIN takes the kernel's slot until the programs run
  friend void PrintTo(const BurstRow& row, std::ostream* out) { *out << row.name; }
};

class CommandLineBurst : public ::testing::TestWithParam<BurstRow> {};

TEST_P(CommandLineBurst, EveryIdleGroupReachesNice19OrItsStarterSaysSo) {
  const BurstRow& row = GetParam();
  if (!test::GroupNiceOf(getpid())) GTEST_SKIP() << "the kernel has no autogroups";
  if (!row.limits.empty() || row.holdTheSlot) {
    VLX32_NEEDS_ROOT("to set limits for another user and to hold the kernel's slot", test::Right::BecomeOtherUsers,
                     test::Right::SysAdmin);
  }
#ifdef __SANITIZE_ADDRESS__
  // Its shadow memory does not fit under RLIMIT_AS, and its leak check at exit spins
  // for ever where RLIMIT_NPROC refuses it a task.
  if (!row.limits.empty()) GTEST_SKIP() << "AddressSanitizer cannot run under these limits";
#endif
  test::SharedProbe shared;

  // Root's writes pass the kernel's rate limit and restart its 100 ms each time, so
  // every write without CAP_SYS_ADMIN is turned away while this runs.
  std::atomic<bool> holding = row.holdTheSlot;
  std::thread holder;
  if (holding) {
    holder = std::thread([&] {
      int own = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
      while (holding) {
        if (write(own, "0", 1) < 0) break;
        std::this_thread::sleep_for(20ms);
      }
      close(own);
    });
  }
  std::vector<Start> starts(row.starts);
  std::vector<std::thread> starters;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < row.starts; ++i) {
    starters.emplace_back([&, i] {
      std::vector<std::string> argv = WithoutDisplay(shared.report(i));
      argv.push_back("/usr/bin/prlimit");
      argv.insert(argv.end(), row.limits.begin(), row.limits.end());
      std::vector<std::string> command = {VLX32_EXECUTABLE, shared.probe(), "/I"};
      for (std::string& arg : geteuid() == 0 ? test::AsUser(row.uid, command) : command) argv.push_back(std::move(arg));
      starts[i].run = test::RunUntilSaid(argv);
    });
  }
  if (holding) {
    // Until every program has tried its own write before its first instruction.
    for (int i = 0; i < row.starts; ++i) test::WaitForReport(shared.report(i), 5s);
    holding = false;
    holder.join();
  }
  for (std::thread& starter : starters) starter.join();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  FindPrograms(shared, starts);
  RecordProperty("milliseconds", std::to_string(took.count()));
  ExpectEveryGroupAt19OrSaidSo(starts);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, CommandLineBurst,
    ::testing::Values(
        BurstRow{"TwentyAtOnce", 20, {}, test::kNobody, false},
        // 13 s of the kernel's slots: a start whose own writes were turned away for
        // 10 s used to give up silently while the others' went through.
        BurstRow{"HundredThirtyAtOnce", 130, {}, test::kNobody, false},
        // A thread's stack (RLIMIT_STACK) does not fit in the address space: the
        // deferred write cannot go to a worker thread and used to abort vlx32.
        BurstRow{"NoRoomForAThreadWhileTheSlotIsTaken", 1, {"--stack=1073741824", "--as=536870912"}, test::kNobody,
                 true},
        // Each start's tasks count against one user's RLIMIT_NPROC: some cannot make
        // the program, some cannot make their worker thread.
        BurstRow{"ThirtyAtOnceUnderAProcessLimitOfForty", 30, {"--nproc=40"}, kProcessLimitUser, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A container without /proc: the program runs, but nothing can reach its group.
TEST(CommandLineWithoutProc, IdleSaysItsGroupNiceCouldNotBeSet) {
  if (!test::GroupNiceOf(getpid())) GTEST_SKIP() << "the kernel has no autogroups";
  VLX32_NEEDS_ROOT("for a mount namespace with a tmpfs over /proc", test::Right::SysAdmin,
                   test::Right::BecomeOtherUsers);
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "LeakSanitizer needs /proc";
#endif
  test::SharedProbe shared;
  std::vector<std::string> argv = {VLX32_PRIVATE_MOUNTS, "/bin/sh", "-c",
                                   "/bin/mount -t tmpfs none /proc && exec \"$@\"", "sh"};
  for (std::string& arg : WithoutDisplay(shared.report(0))) argv.push_back(std::move(arg));
  for (std::string& arg : test::AsNobodyWhenRoot({VLX32_EXECUTABLE, shared.probe(), "/I"})) argv.push_back(std::move(arg));
  std::vector<Start> starts(1);
  starts[0].run = test::Run(argv);
  FindPrograms(shared, starts);

  ASSERT_EQ(starts[0].run.exitCode, 0) << starts[0].run.errors;
  ASSERT_TRUE(starts[0].pid) << "the program did not report";
  EXPECT_EQ(starts[0].groupNice, 0);
  EXPECT_EQ(starts[0].run.errors,
            "vlx32: " + shared.probe() + ": " + kGroupNotSet + ": /proc is not mounted\n");
}

}  // namespace
}  // namespace vlx32
