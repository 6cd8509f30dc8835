#include "launch/io_priority.h"
#include "launch/launcher.h"
#include "launch/priority.h"
#include "tests/probe_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;
using test::ProbeReport;

constexpr std::uint32_t kIdle = CreationFlag(PriorityClass::Idle);
constexpr std::uint32_t kNormal = CreationFlag(PriorityClass::Normal);
constexpr std::uint32_t kHigh = CreationFlag(PriorityClass::High);
constexpr std::uint32_t kRealTime = CreationFlag(PriorityClass::RealTime);

struct Expected {
  std::string policy;
  int rtprio;
  int nice;
  int ioclass;  // ioprio::kClass...
  int iolevel;
  int groupNice;
};

// Failure text for one set of report keys: an empty prefix reads the process, "thread." its
// thread. The autogroup is printed for the process alone, since it belongs to the session and not
// to a thread.
std::string Describe(const ProbeReport& r, const std::string& prefix = "") {
  std::ostringstream out;
  for (const char* key : {"policy", "rtprio", "nice", "ioclass", "iolevel"})
    out << key << '=' << r.at(prefix + key) << ' ';
  if (prefix.empty()) out << "autogroup='" << r.at("autogroup") << "'";
  return out.str();
}

void ExpectScheduling(const ProbeReport& r, const Expected& e) {
  for (std::string prefix : {"", "thread."}) {
    SCOPED_TRACE(prefix.empty() ? "process" : "its thread");
    EXPECT_EQ(r.at(prefix + "policy"), e.policy) << Describe(r, prefix);
    EXPECT_EQ(std::stoi(r.at(prefix + "rtprio")), e.rtprio);
    EXPECT_EQ(std::stoi(r.at(prefix + "nice")), e.nice);
    EXPECT_EQ(std::stoi(r.at(prefix + "ioclass")), e.ioclass);
    EXPECT_EQ(std::stoi(r.at(prefix + "iolevel")), e.iolevel);
  }
  if (auto group = test::GroupNice(r)) {
    EXPECT_EQ(*group, e.groupNice) << r.at("autogroup");
  }
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FProbe = FScratch / "probe";
    fs::copy_file(VLX32_PROBE, FProbe);
    FReport = FScratch / "report";
    test::DirectProbeTo(FReport);
  }

  // Launches `path` and returns the probe's report; fails the test when it does not come.
  ProbeReport LaunchAndReport(const std::string& path, std::uint32_t flags) {
    fs::remove(FReport);
    LaunchResult result = LaunchProgram(path, flags);
    EXPECT_TRUE(result.ok()) << "stage " << static_cast<int>(result.stage) << " errno " << result.error;
    auto report = test::WaitForReport(FReport);
    EXPECT_TRUE(report) << "the probe did not report";
    return report.value_or(ProbeReport{});
  }

  test::ScratchDir FScratch;
  fs::path FProbe;
  fs::path FReport;
};

// What the starter itself runs with, for launches that name no class.
Expected Inherited() {
  sched_param param{};
  int policy = sched_getscheduler(0);
  sched_getparam(0, &param);
  long io = syscall(SYS_ioprio_get, ioprio::kWhoProcess, 0);
  const char* names[] = {"other", "fifo", "rr", "batch", "?", "idle"};
  return {names[policy & 7], param.sched_priority, getpriority(PRIO_PROCESS, 0),
          ioprio::ClassOf(io), ioprio::LevelOf(io), 0};
}

// PrintTo makes a failing test show the row's name; without it the framework would print the raw
// bytes of the struct.
struct ClassRow {
  const char* name;
  std::uint32_t flags;
  Expected expected;
  friend void PrintTo(const ClassRow& row, std::ostream* out) { *out << row.name; }
};

class PrivilegedClassTest : public LauncherTest, public ::testing::WithParamInterface<ClassRow> {};

TEST_P(PrivilegedClassTest, ProbeRunsInTheClassOfTheTable) {
  const ClassRow& row = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root (CAP_SYS_NICE) for the full table";
  if (row.flags == kRealTime && !test::MayUseRealTime(10)) GTEST_SKIP() << "the machine refuses SCHED_RR even to root";
  ProbeReport report = LaunchAndReport(FProbe, row.flags);
  ExpectScheduling(report, row.flags == kNoPriorityClass ? Inherited() : row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, PrivilegedClassTest,
    ::testing::Values(ClassRow{"Idle", kIdle, {"idle", 0, 0, ioprio::kClassIdle, 0, 19}},
                      ClassRow{"Normal", kNormal, {"other", 0, 0, ioprio::kClassNone, 0, 0}},
                      ClassRow{"High", kHigh, {"other", 0, -10, ioprio::kClassBestEffort, 0, -10}},
                      ClassRow{"RealTime", kRealTime, {"rr", 10, 0, ioprio::kClassBestEffort, 0, -10}},
                      ClassRow{"NoneNamedInheritsTheStarters", kNoPriorityClass, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, ProgramIsDetachedWithOnlyTheStandardDescriptors) {
  // A descriptor of the starter's that is not close-on-exec must not leak either.
  int leaked = dup(STDERR_FILENO);
  ASSERT_GE(leaked, 3);
  ProbeReport report = LaunchAndReport(FProbe, kNormal);
  close(leaked);

  EXPECT_EQ(report["argc"], "1");
  EXPECT_EQ(report["argv0"], FProbe.string());
  EXPECT_EQ(report["cwd"], fs::current_path().string());
  EXPECT_NE(report["sid"], std::to_string(getsid(0))) << "runs in the starter's session";
  EXPECT_EQ(report["sid"], report["pid"]) << "is not the leader of a session of its own";
  EXPECT_NE(report["ppid"], std::to_string(getpid())) << "is still the starter's child";

  std::string standard;
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) != -1) standard += (standard.empty() ? "" : ",") + std::to_string(fd);
  EXPECT_EQ(report["fds"], standard);
  EXPECT_EQ(test::UnreapedChildren(), 0);
}

// A blocked mask and ignored signals both survive exec, while handlers do not, so SIG_IGN is the
// disposition that has to be planted here.
TEST_F(LauncherTest, SignalMaskAndDispositionsAreReset) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  auto oldHup = signal(SIGHUP, SIG_IGN);

  ProbeReport report = LaunchAndReport(FProbe, kNormal);

  signal(SIGHUP, oldHup);
  signal(SIGPIPE, oldPipe);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  // The masks are hexadecimal with bit n-1 for signal n. Left as planted, SIGUSR1 (10) would show
  // as 0000000000000200, and ignored SIGHUP (1) and SIGPIPE (13) as 0000000000001001.
  EXPECT_EQ(report["sigblk"], "0000000000000000");
  EXPECT_EQ(report["sigign"], "0000000000000000");
}

TEST_F(LauncherTest, TwoLaunchesOfOnePathAreTwoIndependentProcesses) {
  ProbeReport first = LaunchAndReport(FProbe, kIdle);
  ProbeReport second = LaunchAndReport(FProbe, kIdle);
  EXPECT_NE(first["pid"], second["pid"]);
  EXPECT_NE(first["sid"], second["sid"]);
  EXPECT_EQ(test::UnreapedChildren(), 0);
}

// The name looks like a command with an option. Split at blanks, it would give argc 3 or name a
// file that does not exist.
TEST_F(LauncherTest, PathWithBlanksIsOneArgument) {
  fs::path spaced = FScratch / "my probe -x";
  fs::copy_file(FProbe, spaced);
  ProbeReport report = LaunchAndReport(spaced, kNormal);
  EXPECT_EQ(report["argc"], "1");
  EXPECT_EQ(report["argv0"], spaced.string());
}

// argv0 must stay "probe" just as given, not turned into a full path, while the program's current
// folder is the scratch folder the name was resolved in.
TEST_F(LauncherTest, BareNameResolvesAgainstTheCurrentFolder) {
  fs::path before = fs::current_path();
  fs::current_path(FScratch.path());
  ProbeReport report = LaunchAndReport("probe", kNormal);
  fs::current_path(before);
  EXPECT_EQ(report["argv0"], "probe");
  EXPECT_EQ(report["cwd"], FScratch.path().string());
}

struct FailureRow {
  const char* name;
  std::string path;  // relative to the scratch folder, unless empty
  // Where the launch gave up: Path before anything is run, Exec when the kernel refuses the file,
  // with `error` holding its errno.
  LaunchStage stage;
  int error;
  friend void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }
};

class LaunchFailureTest : public LauncherTest, public ::testing::WithParamInterface<FailureRow> {
 protected:
  // Each entry is made to fail in one way only. The text document has its run bit, so it gets past
  // the permission check and fails on its format; the file without a run bit is refused even to
  // root. The copy in on-path is a working probe that would leave a report if a search found it.
  void SetUp() override {
    LauncherTest::SetUp();
    fs::create_directory(FScratch / "folder");
    test::WriteFile(FScratch / "not-executable", "#!/bin/sh\nexit 0\n");
    test::WriteFile(FScratch / "document.txt", "just some text\n", fs::perms::owner_all);
    fs::create_directory(FScratch / "on-path");
    fs::copy_file(FProbe, FScratch / "on-path" / "only-on-path");
  }
};

TEST_P(LaunchFailureTest, FailsAndStartsNothing) {
  const FailureRow& row = GetParam();
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  // PATH names only the folder with the working copy, so a launcher that searched it would succeed
  // and the test would notice.
  setenv("PATH", (FScratch.path() / "on-path").c_str(), 1);
  // An empty path stays empty and an absolute one is kept; otherwise "folder" becomes the scratch
  // folder's "folder". Joining the empty path too would name the scratch folder itself and test
  // something else.
  std::string path = row.path.empty() ? "" : row.path[0] == '/' ? row.path : (FScratch / row.path).string();
  if (row.path == "only-on-path") path = row.path;  // a bare name, looked for in the current folder

  LaunchResult result = LaunchProgram(path, kIdle);
  setenv("PATH", oldPath.c_str(), 1);

  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.stage, row.stage);
  EXPECT_EQ(result.error, row.error);
  EXPECT_FALSE(StartProgram(path, kIdle));
  EXPECT_FALSE(fs::exists(FReport)) << "the probe ran";
  EXPECT_EQ(test::UnreapedChildren(), 0);
}

// "probe /H" is one path, read as a file H in a folder named "probe " with a trailing blank, hence
// ENOENT. The document must give ENOEXEC, where execvp would have handed it to a shell.
INSTANTIATE_TEST_SUITE_P(
    Failures, LaunchFailureTest,
    ::testing::Values(FailureRow{"EmptyPath", "", LaunchStage::Path, ENOENT},
                      FailureRow{"MissingFile", "no-such-program", LaunchStage::Exec, ENOENT},
                      FailureRow{"Folder", "folder", LaunchStage::Exec, EACCES},
                      FailureRow{"NoRunBit", "not-executable", LaunchStage::Exec, EACCES},
                      FailureRow{"DocumentWithRunBitButNoShebang", "document.txt", LaunchStage::Exec, ENOEXEC},
                      FailureRow{"PathFollowedByAnOption", "probe /H", LaunchStage::Exec, ENOENT},
                      FailureRow{"BareNameOnlyOnTheSearchPath", "only-on-path", LaunchStage::Exec, ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

// Launches without the right to raise priority. As root (CI) the launch runs as
// nobody, with no capabilities and the given limits; otherwise as this user.
struct UnprivilegedRow {
  const char* name;
  std::uint32_t flags;
  int niceLimit;    // RLIMIT_NICE: lowest nice is 20 - limit
  int rtprioLimit;  // RLIMIT_RTPRIO
  int starterNice;  // the starter's own nice value
  Expected expected;
  friend void PrintTo(const UnprivilegedRow& row, std::ostream* out) { *out << row.name; }
};

// Whether this machine lets a process raise `resource` to `value` (a sandbox may
// hold the hard limit even against root).
bool MayRaiseLimit(int resource, rlim_t value) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0) return false;
  if (limit.rlim_max >= value) return true;
  // A child tries the raise, so the test's own limits stay as they are for the rows that follow.
  // It leaves by _exit to skip exit handlers and not write out the parent's buffered output a
  // second time.
  pid_t child = fork();
  if (child == 0) {
    rlimit raised{value, value};
    _exit(setrlimit(resource, &raised) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class UnprivilegedClassTest : public LauncherTest, public ::testing::WithParamInterface<UnprivilegedRow> {};

TEST_P(UnprivilegedClassTest, GetsTheNearestClassTheKernelAllows) {
  const UnprivilegedRow& row = GetParam();
  if (!MayRaiseLimit(RLIMIT_NICE, row.niceLimit) || !MayRaiseLimit(RLIMIT_RTPRIO, row.rtprioLimit))
    GTEST_SKIP() << "this machine will not raise RLIMIT_NICE to " << row.niceLimit << " and RLIMIT_RTPRIO to "
                 << row.rtprioLimit;
  // Everything the other user runs lives in a folder it may enter and write.
  fs::permissions(FScratch.path(), fs::perms::all);
  fs::copy_file(VLX32_LAUNCH_HELPER, FScratch / "launch_helper");
  fs::permissions(FScratch / "probe", fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(FScratch / "launch_helper", fs::status(FScratch / "probe").permissions());

  std::ostringstream command;
  command << "prlimit --nice=" << row.niceLimit << ':' << row.niceLimit << " --rtprio=" << row.rtprioLimit
          << ':' << row.rtprioLimit << " nice -n " << row.starterNice << ' ';
  if (geteuid() == 0) {
    command << "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all "
               "--no-new-privs ";
  }
  command << '"' << (FScratch / "launch_helper").string() << "\" \"" << FProbe.string() << "\" " << row.flags
          << " 2>&1";

  FILE* helper = popen(command.str().c_str(), "r");
  ASSERT_TRUE(helper);
  char line[128] = {};
  std::string output = fgets(line, sizeof line, helper) ? line : "";
  int status = pclose(helper);
  ASSERT_EQ(status, 0) << command.str() << "\n" << output;
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the probe did not report";
  ExpectScheduling(*report, row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fallbacks, UnprivilegedClassTest,
    ::testing::Values(
        UnprivilegedRow{"IdleNeedsNoRight", kIdle, 0, 0, 0, {"idle", 0, 0, ioprio::kClassIdle, 0, 19}},
        UnprivilegedRow{"NormalNeedsNoRight", kNormal, 0, 0, 0, {"other", 0, 0, ioprio::kClassNone, 0, 0}},
        UnprivilegedRow{"NormalFromANicedStarterKeepsItsNice", kNormal, 0, 0, 5, {"other", 0, 5, 0, 0, 0}},
        UnprivilegedRow{"HighWithoutRightIsNiceZero", kHigh, 0, 0, 0, {"other", 0, 0, ioprio::kClassBestEffort, 0, 0}},
        UnprivilegedRow{"HighTakesWhatTheNiceLimitGrants", kHigh, 25, 0, 0, {"other", 0, -5, ioprio::kClassBestEffort, 0, -5}},
        UnprivilegedRow{"HighWithAmpleNiceLimitGetsMinusTen", kHigh, 40, 0, 0, {"other", 0, -10, ioprio::kClassBestEffort, 0, -10}},
        UnprivilegedRow{"RealTimeWithoutRightFallsToHigh", kRealTime, 0, 0, 0, {"other", 0, 0, ioprio::kClassBestEffort, 0, 0}},
        UnprivilegedRow{"RealTimeTakesTheRtprioLimit", kRealTime, 0, 5, 0, {"rr", 5, 0, ioprio::kClassBestEffort, 0, 0}},
        UnprivilegedRow{"RealTimeWithNiceLimitOnlyIsHigh", kRealTime, 25, 0, 0, {"other", 0, -5, ioprio::kClassBestEffort, 0, -5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchProgram, RefusesInputThatNamesNoFileOrNoClass) {
  // The length is given because a plain literal would end at the NUL: 9 characters of path, the
  // NUL and the x make 11. Cut at the NUL, the path would name a real program.
  EXPECT_EQ(LaunchProgram(std::string_view("/bin/true\0x", 11), kIdle).stage, LaunchStage::Path);
  // Two flags joined, 0xC0, are no class of their own, and neither is 0x8. Both are refused at the
  // Flags stage and not rounded to a near class.
  EXPECT_EQ(LaunchProgram("/bin/true", 0x40 | 0x80).stage, LaunchStage::Flags);
  EXPECT_EQ(LaunchProgram("/bin/true", 0x8).stage, LaunchStage::Flags);
}

}  // namespace
}  // namespace vlx32
