// Many `vlx32 PROGRAM /I` at once without the right to skip the kernel's limit of one
// session group write per 100 ms, as when several files are opened through the
// desktop entry: the real command line must not exit before its program's group
// has nice 19.
#include "launch/launcher.h"
#include "launch/priority.h"
#include "tests/probe_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;

TEST(CommandLineBurst, EveryIdleProgramWithoutRightsReachesGroupNice19) {
  if (!test::GroupNiceOf(getpid())) GTEST_SKIP() << "the kernel has no autogroups";
  test::ScratchDir scratch;
  fs::permissions(scratch.path(), fs::perms::all);
  fs::copy_file(VLX32_PROBE, scratch / "probe");
  fs::permissions(scratch / "probe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  constexpr int kStarts = 20;
  std::vector<test::RunResult> runs(kStarts);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarts; ++i) {
    starters.emplace_back([&, i] {
      // No display: the command line starts the program and exits without a window.
      std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                       "QT_QPA_PLATFORM",
                                       "VLX32_PROBE_OUT=" + (scratch / ("report" + std::to_string(i))).string(),
                                       "VLX32_PROBE_LINGER_MS=30000"};
      for (std::string& arg : test::AsNobodyWhenRoot({VLX32_EXECUTABLE, (scratch / "probe").string(), "/I"}))
        argv.push_back(std::move(arg));
      runs[i] = test::Run(argv);
    });
  }
  for (std::thread& starter : starters) starter.join();

  std::vector<int> groupNice, pids;
  for (int i = 0; i < kStarts; ++i) {
    EXPECT_EQ(runs[i].exitCode, 0) << runs[i].errors;
    auto report = test::WaitForReport(scratch / ("report" + std::to_string(i)));
    if (!report) continue;
    pids.push_back(std::stoi(report->at("pid")));
    groupNice.push_back(test::GroupNiceOf(pids.back()).value_or(-99));
  }
  for (int pid : pids) kill(pid, SIGKILL);
  EXPECT_EQ(groupNice, std::vector<int>(kStarts, 19));
}

}  // namespace
}  // namespace vlx32
