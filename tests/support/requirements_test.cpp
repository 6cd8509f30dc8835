// The rights probe as the rows meet it: a process that lacks a capability, or is a
// user without rights, is told so, and one that has them is not.
#include "tests/support/probe_support.h"
#include "tests/support/requirements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <linux/capability.h>
#include <unistd.h>

namespace vlx32 {
namespace {

struct RightsRow {
  const char* name;
  std::vector<std::string> prefix;  // what runs the report with fewer rights
  std::vector<const char*> lacking;  // the rights it must find missing, in report order
  friend void PrintTo(const RightsRow& row, std::ostream* out) { *out << row.name; }
};

class RightsProbe : public ::testing::TestWithParam<RightsRow> {};

// Read here without the probe, which is what is tested.
bool HasEveryCapabilityTheRightsName() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const std::uint64_t has = std::stoull(line.substr(7), nullptr, 16);
    std::uint64_t named = 0;
    for (int bit : {CAP_CHOWN, CAP_FOWNER, CAP_SETGID, CAP_SETUID, CAP_SYS_ADMIN, CAP_SYS_NICE})
      named |= std::uint64_t{1} << bit;
    return (has & named) == named;
  }
  return false;
}

TEST_P(RightsProbe, FindsWhatTheProcessLacks) {
  if (geteuid() != 0 || !HasEveryCapabilityTheRightsName())
    GTEST_SKIP() << "needs root with CAP_CHOWN, CAP_FOWNER, CAP_SETGID, CAP_SETUID, CAP_SYS_ADMIN and CAP_SYS_NICE";
  const RightsRow& row = GetParam();
  std::vector<std::string> argv = row.prefix;
  argv.push_back(VLX32_RIGHTS_REPORT);
  test::RunResult run = test::Run(argv);
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  for (const char* right : {"BecomeOtherUsers", "GiveFilesAway", "RaiseClasses", "SysAdmin"}) {
    const std::string line = right + std::string(": ");
    const auto at = run.output.find(line);
    ASSERT_NE(at, std::string::npos) << run.output;
    const std::string said = run.output.substr(at + line.size(), run.output.find('\n', at) - at - line.size());
    const bool lacks = std::any_of(row.lacking.begin(), row.lacking.end(),
                                   [&](const char* name) { return std::string(name) == right; });
    if (lacks) {
      EXPECT_TRUE(said.starts_with("needs root: for the row (")) << right << ": " << said;
    } else {
      EXPECT_EQ(said, "ok") << right;
    }
  }
}

const std::vector<std::string> kSetpriv = {"/usr/bin/setpriv", "--inh-caps=-all"};

INSTANTIATE_TEST_SUITE_P(
    Processes, RightsProbe,
    ::testing::Values(RightsRow{"RootWithEveryCapability", {}, {}},
                      RightsRow{"UserWithoutRights", test::AsUser(test::kNobody, {}),
                                {"BecomeOtherUsers", "GiveFilesAway", "RaiseClasses", "SysAdmin"}},
                      // A container may withhold one capability from root.
                      RightsRow{"RootWithoutSysAdmin", test::Joined(kSetpriv, {"--bounding-set=-sys_admin"}),
                                {"SysAdmin"}},
                      RightsRow{"RootWithoutSetuid", test::Joined(kSetpriv, {"--bounding-set=-setuid"}),
                                {"BecomeOtherUsers"}},
                      RightsRow{"RootWithoutSysNice", test::Joined(kSetpriv, {"--bounding-set=-sys_nice"}),
                                {"RaiseClasses"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlx32
