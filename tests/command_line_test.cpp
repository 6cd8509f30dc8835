/*
 * Runs the command-line start against real files in a scratch folder and compares the text of its
 * reports word for word. Check builds the parameters and passes them to the test's one FMode, with
 * a lambda as launcher that stores its calls in FCalls, so a launch can be told from a mere change
 * of flags. FMode keeps its state from one Check to the next, which the countdown and activation
 * tests depend on. The report tests touch no files: they pass in a hand-made LaunchResult or an
 * errno value.
 */
#include "launch/command_line.h"
#include "launch/priority.h"
#include "tests/class_flags.h"
#include "tests/probe_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <utime.h>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;

struct Call {
  std::string path;
  std::uint32_t flags;
};

// The parameter check against a folder of fixtures, with a launcher that records.
class ParameterCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(FScratch / "prog", "#!/bin/sh\n", fs::perms::owner_all);
    fs::create_directory(FScratch / "folder");
    test::WriteFile(FScratch / "old", "#!/bin/sh\n", fs::perms::owner_all);
    utimbuf epoch{0, 0};  // 1970-01-01, as reproducible builds date their files
    ASSERT_EQ(utime((FScratch / "old").c_str(), &epoch), 0);
    fs::create_symlink(FScratch / "prog", FScratch / "link");
    fs::create_symlink(FScratch / "gone", FScratch / "dangling");
  }

  // Runs vlx32's command line `args` (without the starter's own name).
  bool Check(std::vector<const char*> args) {
    // CommandLineParameters takes a whole argument vector, so an empty `args` still reaches it
    // with one entry, the starter's name.
    args.insert(args.begin(), "vlx32");
    std::vector<std::string> parameters = CommandLineParameters(args);
    return FMode.ParameterCheck(parameters, [this](std::string_view path, std::uint32_t flags) {
      // The path is copied because `parameters` ends with Check, and a stored view would then
      // point at freed text.
      FCalls.push_back({std::string(path), flags});
      return true;
    });
  }

  std::string Path(const char* name) { return (FScratch / name).string(); }

  test::ScratchDir FScratch;
  // gtest builds a new fixture object for each test, so the countdown and the launch state start
  // afresh there.
  TCommandLineMode FMode;
  std::vector<Call> FCalls;
};

struct Row {
  const char* name;
  std::vector<const char*> args;  // "@x" is the fixture x, with its folder
  // Also the expected result of ParameterCheck and the expected FCountdownActive: the three go
  // together in the table.
  bool launches;
  std::uint32_t flags;            // FPriorityFlags afterwards
  friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

class ParameterCheckTableTest : public ParameterCheckTest, public ::testing::WithParamInterface<Row> {};

using namespace test::flags;

TEST_P(ParameterCheckTableTest, SelectsTheClassAndLaunchesOnlyAnExistingFile) {
  const Row& row = GetParam();
  std::vector<std::string> storage;
  // `args` keeps pointers into these strings. Without the reserve, a growing vector would move
  // them, and a short string's characters move with the string object, which leaves the earlier
  // pointers dangling.
  storage.reserve(row.args.size());
  std::vector<const char*> args;
  for (const char* arg : row.args) {
    // "@prog" becomes the scratch folder's path plus "/prog". An empty argument has '\0' as its
    // first character and stays empty.
    storage.push_back(arg[0] == '@' ? Path(arg + 1) : arg);
    args.push_back(storage.back().c_str());
  }
  EXPECT_EQ(Check(args), row.launches);
  EXPECT_EQ(FMode.FPriorityFlags, row.flags);
  EXPECT_EQ(FMode.FCountdownActive, row.launches);
  // Fatal on a mismatch, since FCalls[0] is read below.
  ASSERT_EQ(FCalls.size(), row.launches ? 1u : 0u);
  if (row.launches) {
    // Empty parameters are dropped before the check, so for {"", "@prog", "", "/H"} the path to
    // launch is the second entry, not the first.
    auto first = std::find_if(storage.begin(), storage.end(), [](const auto& s) { return !s.empty(); });
    EXPECT_EQ(FCalls[0].path, *first) << "launches the parameter itself";
    EXPECT_EQ(FCalls[0].flags, row.flags);
  }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores. The class is chosen even where nothing starts: the folder row with "/H" ends with
// kHigh and no call.
INSTANTIATE_TEST_SUITE_P(
    Switches, ParameterCheckTableTest,
    ::testing::Values(
        Row{"NoSwitchIsIdle", {"@prog"}, true, kIdle},
        Row{"SlashIUpperIsIdle", {"@prog", "/I"}, true, kIdle},
        Row{"SlashILowerIsIdle", {"@prog", "/i"}, true, kIdle},
        Row{"SlashNUpperIsNormal", {"@prog", "/N"}, true, kNormal},
        Row{"SlashNLowerIsNormal", {"@prog", "/n"}, true, kNormal},
        Row{"SlashHUpperIsHigh", {"@prog", "/H"}, true, kHigh},
        Row{"SlashHLowerIsHigh", {"@prog", "/h"}, true, kHigh},
        Row{"SlashRUpperIsRealTime", {"@prog", "/R"}, true, kRealTime},
        Row{"SlashRLowerIsRealTime", {"@prog", "/r"}, true, kRealTime},
        Row{"UnknownSwitchNamesNoClass", {"@prog", "/X"}, true, kNoPriorityClass},
        Row{"HWithoutSlashNamesNoClass", {"@prog", "H"}, true, kNoPriorityClass},
        Row{"SwitchIsComparedWhole", {"@prog", "/HIGH"}, true, kNoPriorityClass},
        Row{"EmptyParametersAreDropped", {"", "@prog", "", "/H"}, true, kHigh},
        Row{"ThirdParameterChangesNothing", {"@prog", "/H", "/N"}, true, kHigh},
        Row{"FileDated1970Starts", {"@old", "/N"}, true, kNormal},
        Row{"SymbolicLinkToAFileStarts", {"@link"}, true, kIdle},
        Row{"NoParametersStartsNothing", {}, false, kIdle},
        Row{"FolderStartsNothing", {"@folder", "/H"}, false, kHigh},
        Row{"MissingFileStartsNothing", {"@missing"}, false, kIdle},
        Row{"DanglingLinkStartsNothing", {"@dangling"}, false, kIdle},
        Row{"WildcardIsTakenLiterally", {"@p*"}, false, kIdle},
        Row{"QuestionMarkIsTakenLiterally", {"@pro?"}, false, kIdle}),
    [](const auto& info) { return std::string(info.param.name); });

// Three nested folders of 250 characters give a path of more than 750, while each single name
// stays below the usual file system limit of 255.
TEST_F(ParameterCheckTest, LongParameterIsNeverCut) {
  std::string name(250, 'x');
  fs::path deep = FScratch.path();
  for (int i = 0; i < 3; ++i) deep /= name;
  fs::create_directories(deep);
  test::WriteFile(deep / "prog", "", fs::perms::owner_all);
  std::string path = (deep / "prog").string();
  ASSERT_GT(path.size(), 256u);
  ASSERT_TRUE(Check({path.c_str()}));
  EXPECT_EQ(FCalls.at(0).path, path);
}

TEST_F(ParameterCheckTest, CountdownClosesOnTheThirdTickAfterTheLaunch) {
  FMode.ResetCountdown();
  // The temporary string from Path lives until the end of the full expression, so its pointer is
  // valid throughout Check.
  ASSERT_TRUE(Check({Path("prog").c_str(), "/H"}));
  EXPECT_FALSE(FMode.CountdownStep());
  EXPECT_FALSE(FMode.CountdownStep());
  EXPECT_TRUE(FMode.CountdownStep());
  EXPECT_TRUE(FMode.CountdownStep()) << "a close that did not happen is asked for again";
}

TEST_F(ParameterCheckTest, WithoutALaunchTheCountdownNeverRuns) {
  ASSERT_FALSE(Check({Path("missing").c_str()}));
  // Stops at the first wrong tick instead of reporting up to a thousand. The check after the loop
  // shows that the counter did not move at all.
  for (int tick = 0; tick < 1000; ++tick) ASSERT_FALSE(FMode.CountdownStep());
  EXPECT_EQ(FMode.FCountdownTicks, TCommandLineMode::kCountdownTicks);
}

// The second Check returns false and leaves the countdown alone: one step before it and two after
// it make up the three that a launch needs.
TEST_F(ParameterCheckTest, LaterActivationsNeverLaunchAgain) {
  ASSERT_TRUE(Check({Path("prog").c_str(), "/R"}));
  EXPECT_FALSE(FMode.CountdownStep());
  EXPECT_FALSE(Check({Path("prog").c_str(), "/R"}));
  EXPECT_EQ(FCalls.size(), 1u);
  EXPECT_FALSE(FMode.CountdownStep()) << "the countdown goes on where it stood";
  EXPECT_TRUE(FMode.CountdownStep());
}

// True from ParameterCheck means that a launch was tried, not that it succeeded. This calls it
// directly because the launcher in Check cannot fail.
TEST_F(ParameterCheckTest, FailedLaunchStillCountsDown) {
  std::vector<std::string> parameters{Path("prog")};
  ASSERT_TRUE(FMode.ParameterCheck(parameters, [](std::string_view, std::uint32_t) { return false; }));
  EXPECT_TRUE(FMode.FCountdownActive);
}

// Only a launch uses up the check. Here the file appears between two calls on the same FMode, and
// the second call starts it.
TEST_F(ParameterCheckTest, ACheckThatFoundNothingRunsAgainOnTheNextActivation) {
  ASSERT_FALSE(Check({Path("later").c_str()}));
  test::WriteFile(FScratch / "later", "", fs::perms::owner_all);
  EXPECT_TRUE(Check({Path("later").c_str()}));
}

// The one line a command-line start leaves on standard error.
struct ReportRow {
  const char* name;
  std::uint32_t requested;
  LaunchResult result;
  // Empty when the start has nothing to report, as when the class granted is the one requested.
  const char* line;
  friend void PrintTo(const ReportRow& row, std::ostream* out) { *out << row.name; }
};

class StartReportTest : public ::testing::TestWithParam<ReportRow> {};

TEST_P(StartReportTest, SaysWhatBecameOfTheStartInOneLine) {
  EXPECT_EQ(StartReport("/opt/my prog", GetParam().requested, GetParam().result), GetParam().line);
}

LaunchResult Started(std::uint32_t granted, int nice = 0) {
  return {.pid = 42, .stage = LaunchStage::None, .error = 0, .grantedFlags = granted, .nice = nice};
}
// The scope name holds a backslash followed by x20, systemd's escape for a space, and the report
// must print it unchanged. With a scope set, the expected line gives the CPU weight in place of
// the granted class.
LaunchResult InScope(std::uint32_t granted, int nice, int weight) {
  LaunchResult result = Started(granted, nice);
  result.scope = "app-vlx32-my\\x20prog-1a.scope";
  result.scopeCpuWeight = weight;
  return result;
}
// The stage alters the wording: Fork puts "cannot create a process" before the error text, while
// Exec gives the error text alone.
LaunchResult Failed(LaunchStage stage, int error) { return {.pid = -1, .stage = stage, .error = error, .grantedFlags = 0}; }

INSTANTIATE_TEST_SUITE_P(
    Outcomes, StartReportTest,
    ::testing::Values(
        ReportRow{"StartedInTheClassAskedForSaysNothing", kHigh, Started(kHigh), ""},
        ReportRow{"NoClassNamedSaysNothing", kNoPriorityClass, Started(kNoPriorityClass), ""},
        ReportRow{"HighLoweredToNormal", kHigh, Started(kNormal),
                  "vlx32: /opt/my prog: started with normal priority at nice 0: no right to high priority\n"},
        ReportRow{"RealTimeLoweredToHigh", kRealTime, Started(kHigh, -5),
                  "vlx32: /opt/my prog: started with high priority at nice -5: no right to real-time priority\n"},
        ReportRow{"HighWithoutRightInItsScopeNamesTheScopesWeight", kHigh, InScope(kNormal, 0, 932),
                  "vlx32: /opt/my prog: started at nice 0 in its scope app-vlx32-my\\x20prog-1a.scope with CPU weight "
                  "932: no right to high priority\n"},
        ReportRow{"InTheClassAskedForInAScopeSaysNothing", kHigh, InScope(kHigh, -10, 932), ""},
        ReportRow{"NoProgramFile", kIdle, Failed(LaunchStage::Exec, ENOEXEC),
                  "vlx32: /opt/my prog: not started: Exec format error\n"},
        ReportRow{"NoRightToRun", kIdle, Failed(LaunchStage::Exec, EACCES),
                  "vlx32: /opt/my prog: not started: Permission denied\n"},
        ReportRow{"NoProcessLeft", kNormal, Failed(LaunchStage::Fork, EAGAIN),
                  "vlx32: /opt/my prog: not started: cannot create a process: Resource temporarily unavailable\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct GroupReportRow {
  const char* name;
  // ENOENT and ETIMEDOUT have explanations of their own in the report; EACCES comes out as the
  // system's error text.
  int error;
  const char* line;
  friend void PrintTo(const GroupReportRow& row, std::ostream* out) { *out << row.name; }
};

class GroupNiceReportTest : public ::testing::TestWithParam<GroupReportRow> {};

TEST_P(GroupNiceReportTest, SaysWhyTheGroupStaysAtNiceZero) {
  // 19 is the nice value that was wanted, and it returns in each line as "not 19".
  EXPECT_EQ(GroupNiceReport("/opt/my prog", 19, GetParam().error), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, GroupNiceReportTest,
    ::testing::Values(
        GroupReportRow{"NoProc", ENOENT, "vlx32: /opt/my prog: its session group stays at nice 0, not 19: /proc is not mounted\n"},
        GroupReportRow{"RateLimitHeldItPastTheBound", ETIMEDOUT,
                       "vlx32: /opt/my prog: its session group stays at nice 0, not 19: the kernel's limit of one group "
                       "change per 100 ms kept it waiting for 60 s\n"},
        GroupReportRow{"RefusedWrite", EACCES,
                       "vlx32: /opt/my prog: its session group stays at nice 0, not 19: Permission denied\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MissingProgramReport, NamesTheFileAndThatThePathIsNotSearched) {
  EXPECT_EQ(MissingProgramReport("top"), "vlx32: top: no such file; the search path is not used\n");
}

}  // namespace
}  // namespace vlx32
