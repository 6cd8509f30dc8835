/*
 * Starts a probe program through LaunchProgram and compares what the probe reports about itself
 * with what the launch should have given it: scheduling, session, signals, descriptors and
 * environment. Most tests go through LaunchAndReport, which clears the old report, launches, keeps
 * the result in the fixture and waits for the new report. Tests for a starter without rights run a
 * helper program instead and take the pid and the granted class from its output. Environment
 * variables, the current folder and signal settings belong to the whole test process, so a test
 * plants them before the launch and puts them back afterwards. Tables of rows drive the class,
 * failure and fallback tests.
 */
#include "launch/io_priority.h"
#include "launch/launcher.h"
#include "launch/priority.h"
#include "tests/support/class_flags.h"
#include "tests/support/probe_fixture.h"
#include "tests/support/probe_support.h"
#include "tests/support/requirements.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Stays outside the namespaces: declared inside them it would name another variable, not the C
// library's.
extern char** environ;

namespace vlx32 {
namespace {

namespace fs = std::filesystem;
using test::ProbeReport;

using namespace test::flags;

// The rows fill this by position, so a new or moved field changes the meaning of each table below.
struct Expected {
  std::string policy;
  int rtprio;
  int nice;
  int ioclass;  // ioprio::kClass...
  int iolevel;
  // Nice value of the program's autogroup, apart from its own nice; 0 also stands for a group that
  // was not written.
  int groupNice;
  std::uint32_t granted;  // what LaunchResult::grantedFlags says
};

std::string Describe(const ProbeReport& r, const std::string& prefix = "") {
  std::ostringstream out;
  for (const char* key : {"policy", "rtprio", "nice", "ioclass", "iolevel"})
    out << key << '=' << r.at(prefix + key) << ' ';
  // The report has one autogroup entry, without a prefix, so it is added only to the description
  // of the process.
  if (prefix.empty()) out << "autogroup='" << r.at("autogroup") << "'";
  return out.str();
}

// `groupNice`: the program's group nice as read when it counts (nullopt: no autogroups).
void ExpectScheduling(const ProbeReport& r, const Expected& e, std::optional<int> groupNice) {
  // The same five values are reported for the process and for a thread it started. A thread takes
  // its scheduling from its creator, so a setting that reached the program must show in both.
  for (std::string prefix : {"", "thread."}) {
    SCOPED_TRACE(prefix.empty() ? "process" : "its thread");
    EXPECT_EQ(r.at(prefix + "policy"), e.policy) << Describe(r, prefix);
    EXPECT_EQ(std::stoi(r.at(prefix + "rtprio")), e.rtprio);
    EXPECT_EQ(std::stoi(r.at(prefix + "nice")), e.nice);
    EXPECT_EQ(std::stoi(r.at(prefix + "ioclass")), e.ioclass);
    EXPECT_EQ(std::stoi(r.at(prefix + "iolevel")), e.iolevel);
  }
  // With no autogroups there is nothing to compare, and only the checks above count.
  if (groupNice) {
    EXPECT_EQ(*groupNice, e.groupNice) << r.at("autogroup");
  }
}

// Idle in a session group of its own is SCHED_BATCH at nice 19, elsewhere SCHED_IDLE;
// a group that weighs nothing (a cpu cgroup, autogroups off) is not written.
Expected InThisLayout(std::uint32_t flags, Expected expected) {
  // Example: the Idle row {idle, nice 0, group 19} becomes {batch, nice 19, group 19} when new
  // sessions get their own group, and {idle, nice 0, group 0} when they do not. The granted flags
  // stay the same in both.
  const bool ownGroup = test::NewSessionsGetOwnSchedulingGroup();
  if (flags == kIdle && ownGroup) {
    expected.policy = "batch";
    expected.nice = 19;
  }
  if (!ownGroup) expected.groupNice = 0;
  return expected;
}

class LauncherTest : public test::ProbeFixture {
 protected:
  // Launches `path` and returns the probe's report; fails the test when it does not come.
  ProbeReport LaunchAndReport(const std::string& path, std::uint32_t flags, const Activation& activation = {}) {
    // Each launch writes to the same file, so a report left from an earlier launch would be taken
    // for the new one.
    fs::remove(FReport);
    LaunchResult result = LaunchProgram(path, flags, activation);
    FGranted = result.grantedFlags;
    FResult = result;
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. A failed
    // launch therefore still goes through the wait below and gives back an empty report.
    EXPECT_TRUE(result.ok()) << "stage " << static_cast<int>(result.stage) << " errno " << result.error;
    auto report = test::WaitForReport(FReport);
    EXPECT_TRUE(report) << "the probe did not report";
    return report.value_or(ProbeReport{});
  }

  // What the last LaunchAndReport call was granted, kept here because its return value carries the
  // probe's report.
  std::uint32_t FGranted = 0;
  LaunchResult FResult;
};

// What the starter itself runs with, for launches that name no class.
Expected Inherited() {
  sched_param param{};
  int policy = sched_getscheduler(0);
  sched_getparam(0, &param);
  // The C library has no wrapper for ioprio_get, hence the raw system call.
  long io = syscall(SYS_ioprio_get, ioprio::kWhoProcess, 0);
  const char* names[] = {"other", "fifo", "rr", "batch", "?", "idle"};
  // The group is expected at 0, where a new autogroup starts, since a launch without a class
  // leaves it unwritten.
  return {names[policy & 7], param.sched_priority, getpriority(PRIO_PROCESS, 0),
          ioprio::ClassOf(io), ioprio::LevelOf(io), 0, kNoPriorityClass};
}

struct ClassRow {
  const char* name;
  std::uint32_t flags;
  Expected expected;
  // GoogleTest finds this by argument-dependent lookup; without it a row would be printed as raw
  // bytes in a failure message.
  friend void PrintTo(const ClassRow& row, std::ostream* out) { *out << row.name; }
};

class PrivilegedClassTest : public LauncherTest, public ::testing::WithParamInterface<ClassRow> {};

TEST_P(PrivilegedClassTest, ProbeRunsInTheClassOfTheTable) {
  const ClassRow& row = GetParam();
  VLX32_NEEDS_ROOT("for the full table", test::Right::RaiseClasses);
  // Priority 10 is what the RealTime row expects. It is asked for apart from the root check
  // because a machine can refuse it to root too.
  if (row.flags == kRealTime && !test::MayUseRealTime(10)) GTEST_SKIP() << "the machine refuses SCHED_RR even to root";
  ProbeReport report = LaunchAndReport(FProbe, row.flags);
  // The row that names no class holds an empty Expected, which is replaced here by the starter's
  // own values. The other rows are only fitted to the machine's autogroup layout.
  Expected expected = row.flags == kNoPriorityClass ? Inherited() : InThisLayout(row.flags, row.expected);
  // SCHED_RR leaves the nice value as the starter has it: the suite's own (nice ./dev test).
  if (row.flags == kRealTime) expected.nice = getpriority(PRIO_PROCESS, 0);
  // Root's group writes are not rate-limited: the group is set before the first instruction.
  std::optional<int> groupNice = test::GroupNice(report);
  ExpectScheduling(report, expected, groupNice);
  // Compared after the nice value was adjusted above, which does not touch the granted flags.
  EXPECT_EQ(FGranted, expected.granted);
  // The result says what the probe found.
  EXPECT_EQ(FResult.nice, std::stoi(report.at("nice")));
  // A group nice other than 0 can only come from a write, so the result must say Set with the same
  // number, such as -10 for High. A group still at 0 must be reported as Untouched.
  if (groupNice && *groupNice != 0) {
    EXPECT_EQ(FResult.groupState, GroupNiceState::Set);
    EXPECT_EQ(FResult.groupNice, *groupNice);
  } else if (groupNice) {
    EXPECT_EQ(FResult.groupState, GroupNiceState::Untouched);
  }
}

// Columns after the flags: policy, real-time priority, nice, I/O class, I/O level, group nice,
// granted flags. The name of a row becomes part of the test's name, so it must be unique and free
// of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Classes, PrivilegedClassTest,
    ::testing::Values(ClassRow{"Idle", kIdle, {"idle", 0, 0, ioprio::kClassIdle, 0, 19, kIdle}},
                      ClassRow{"Normal", kNormal, {"other", 0, 0, ioprio::kClassNone, 0, 0, kNormal}},
                      ClassRow{"High", kHigh, {"other", 0, -10, ioprio::kClassBestEffort, 0, -10, kHigh}},
                      ClassRow{"RealTime", kRealTime, {"rr", 10, 0, ioprio::kClassBestEffort, 0, -10, kRealTime}},
                      ClassRow{"NoneNamedInheritsTheStarters", kNoPriorityClass, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, ProgramIsDetachedWithOnlyTheStandardDescriptors) {
  // A descriptor of the starter's that is not close-on-exec must not leak either.
  int leaked = dup(STDERR_FILENO);
  // dup returns the lowest free number, so a result below 3 means a standard descriptor was closed
  // and the copy took its place; the leak check would then prove nothing.
  ASSERT_GE(leaked, 3);
  ProbeReport report = LaunchAndReport(FProbe, kNormal);
  close(leaked);

  EXPECT_EQ(report["argc"], "1");
  EXPECT_EQ(report["argv0"], FProbe.string());
  EXPECT_EQ(report["cwd"], fs::current_path().string());
  // This check and the next together ask for a plain member of a new session: neither in the
  // starter's session nor the leader of its own.
  EXPECT_NE(report["sid"], std::to_string(getsid(0))) << "runs in the starter's session";
  EXPECT_NE(report["sid"], report["pid"]) << "leads its session: a terminal it opens becomes its controlling one";
  // The file is absent on kernels without autogroups, and then the comparison is left out.
  std::ifstream ownGroup("/proc/self/autogroup");
  std::string ownGroupLine;
  if (std::getline(ownGroup, ownGroupLine)) {
    // Only the first word, the group's name, is compared. The rest of the line holds the nice
    // value, which could differ within one group or agree between two.
    EXPECT_NE(report["autogroup"].substr(0, report["autogroup"].find(' ')), ownGroupLine.substr(0, ownGroupLine.find(' ')))
        << "shares the starter's session group";
  }
  EXPECT_NE(report["ppid"], std::to_string(getpid())) << "is still the starter's child";

  // Built from the descriptors this process really has, normally "0,1,2", so a suite run with its
  // input closed does not fail here.
  std::string standard;
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) != -1) standard += (standard.empty() ? "" : ",") + std::to_string(fd);
  EXPECT_EQ(report["fds"], standard);
  // No process used on the way to the program may be left as a zombie of the starter.
  EXPECT_EQ(test::UnreapedChildren(), 0);
}

// As a script's bash does under sudo's pty: it opens ttyname(0) without O_NOCTTY. A
// session leader without a terminal would take it, and die of SIGHUP when the pty's
// owner goes; a terminal of the test's own, no one's controlling terminal yet, shows it.
TEST_F(LauncherTest, TerminalTheProgramOpensDoesNotBecomeItsControllingTerminal) {
  // O_NOCTTY keeps the test itself from taking the terminal, and O_CLOEXEC keeps the master side
  // out of the launched program.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0) << "no pseudo-terminal: " << std::strerror(errno);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // Tells the probe which terminal to open. The master must stay open until the report is in,
  // because the other side cannot be opened without it.
  setenv("VLX32_PROBE_TTY", ptsname(master), 1);
  ProbeReport report = LaunchAndReport(FProbe, kNormal);
  unsetenv("VLX32_PROBE_TTY");
  close(master);
  // Without this check the next one would also pass when the probe never opened the terminal.
  EXPECT_EQ(report["tty.opened"], "yes");
  EXPECT_EQ(report["ctty"], "0") << "the program took the terminal for its controlling one";
  EXPECT_NE(report["sid"], report["pid"]);
}

// The starter's own state stands for vlx32's: SIGPIPE ignored, a handler, a blocked
// signal. The program gets exactly the signals the start hands on, never the starter's.
TEST_F(LauncherTest, TheProgramGetsTheSignalsItsStartHandsOnAndNoneOfTheStartersOwn) {
  // The handler alone would be reset by exec, but an ignored signal and a blocked one survive it.
  // Those two reach the program unless the launch clears them.
  struct sigaction handler{}, oldTerm{};
  handler.sa_handler = [](int) {};
  sigaction(SIGTERM, &handler, &oldTerm);
  sigset_t own, previous;
  sigemptyset(&own);
  sigaddset(&own, SIGUSR2);
  sigprocmask(SIG_BLOCK, &own, &previous);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);

  InheritedSignals caller{};
  sigaddset(&caller.ignored, SIGHUP);
  sigaddset(&caller.ignored, SIGINT);
  sigaddset(&caller.blocked, SIGUSR1);
  struct Row {
    const char* name;
    InheritedSignals handed;
    const char* sigign;
    const char* sigblk;
  };
  // In these masks signal n is bit n-1: SIGHUP (1) and SIGINT (2) give 3, SIGUSR1 (10) gives 200
  // hex. A leaked SIGPIPE (13) would show as 1000 in the ignored mask and a leaked SIGUSR2 (12) as
  // 800 in the blocked one.
  const Row rows[] = {
      {"a button's start: the defaults", {}, "0000000000000000", "0000000000000000"},
      {"the caller's: SIGHUP and SIGINT ignored, SIGUSR1 blocked", caller, "0000000000000003", "0000000000000200"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProbeReport report = LaunchAndReport(FProbe, kNormal, {.xdgActivationToken = {}, .desktopStartupId = {},
                                                           .inheritedSignals = row.handed});
    EXPECT_EQ(report["sigign"], row.sigign);
    EXPECT_EQ(report["sigblk"], row.sigblk);
  }

  // Later tests run in this same process, so the earlier signal settings come back. The loop uses
  // EXPECT, so a failed comparison still reaches these lines.
  signal(SIGPIPE, oldPipe);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
}

TEST_F(LauncherTest, TwoLaunchesOfOnePathAreTwoIndependentProcesses) {
  ProbeReport first = LaunchAndReport(FProbe, kIdle);
  ProbeReport second = LaunchAndReport(FProbe, kIdle);
  EXPECT_NE(first["pid"], second["pid"]);
  EXPECT_NE(first["sid"], second["sid"]);
  EXPECT_EQ(test::UnreapedChildren(), 0);
}

TEST_F(LauncherTest, PathWithBlanksIsOneArgument) {
  // The name holds both a blank and something that looks like an option. Splitting it at blanks
  // would give more than one argument or fail to find the file.
  fs::path spaced = FScratch / "my probe -x";
  fs::copy_file(FProbe, spaced);
  ProbeReport report = LaunchAndReport(spaced, kNormal);
  EXPECT_EQ(report["argc"], "1");
  EXPECT_EQ(report["argv0"], spaced.string());
}

TEST_F(LauncherTest, BareNameResolvesAgainstTheCurrentFolder) {
  fs::path before = fs::current_path();
  // The current folder belongs to the whole process, so it is set only around the launch. The
  // program starts in it, and its argv[0] stays the bare name as given, not the resolved path.
  fs::current_path(FScratch.path());
  ProbeReport report = LaunchAndReport("probe", kNormal);
  fs::current_path(before);
  EXPECT_EQ(report["argv0"], "probe");
  EXPECT_EQ(report["cwd"], FScratch.path().string());
}

struct FailureRow {
  const char* name;
  std::string path;  // relative to the scratch folder, unless empty
  // Tells a path turned down before exec from one that exec itself refused; `error` is the errno
  // that goes with it.
  LaunchStage stage;
  int error;
  friend void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }
};

class LaunchFailureTest : public LauncherTest, public ::testing::WithParamInterface<FailureRow> {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    fs::create_directory(FScratch / "folder");
    test::WriteFile(FScratch / "not-executable", "#!/bin/sh\nexit 0\n");
    // execve refuses a text file without a #! line with ENOEXEC. A start through execvp or a shell
    // would run it as a script instead.
    test::WriteFile(FScratch / "document.txt", "just some text\n", fs::perms::owner_all);
    fs::create_directory(FScratch / "on-path");
    // A copy of the probe, so a launch that wrongly searched PATH would find a working program and
    // leave a report.
    fs::copy_file(FProbe, FScratch / "on-path" / "only-on-path");
  }
};

TEST_P(LaunchFailureTest, FailsAndStartsNothing) {
  const FailureRow& row = GetParam();
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  // Makes the bare name in the last row findable by a PATH search, so ENOENT there shows that no
  // search took place.
  setenv("PATH", (FScratch.path() / "on-path").c_str(), 1);
  // An empty path must stay empty, since joining it would name the scratch folder itself. A path
  // starting with a slash is used as it is, and "folder" becomes the folder inside the scratch
  // folder.
  std::string path = row.path.empty() ? "" : row.path[0] == '/' ? row.path : (FScratch / row.path).string();
  if (row.path == "only-on-path") path = row.path;  // a bare name, looked for in the current folder

  LaunchResult result = LaunchProgram(path, kIdle);
  setenv("PATH", oldPath.c_str(), 1);

  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.stage, row.stage);
  EXPECT_EQ(result.error, row.error);
  // The short form must turn down the same path, here with the former PATH back in place.
  EXPECT_FALSE(StartProgram(path, kIdle));
  EXPECT_FALSE(fs::exists(FReport)) << "the probe ran";
  EXPECT_EQ(test::UnreapedChildren(), 0);
}

// Only the empty path fails at the Path stage. In "probe /H" the whole text is taken as one file
// name, so the launch fails with ENOENT although "probe" exists.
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
  pid_t child = fork();
  if (child == 0) {
    rlimit raised{value, value};
    // _exit skips the exit handlers and buffered output the child copied from the test process.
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
  // The row's starter nice, whatever this suite runs at (nice ./dev test): nice -n adds.
  const int ownNice = getpriority(PRIO_PROCESS, 0);
  // Example: with the suite at nice 10, a row that wants 0 needs a step of -10, which takes the
  // right to raise priority. A row that wants 5 from a suite at 0 only adds 5.
  if (row.starterNice < ownNice && !test::Has({test::Right::RaiseClasses}))
    GTEST_SKIP() << "this process runs at nice " << ownNice << " and may not start one at nice " << row.starterNice;
  fs::path helper = ShareWithOthers(VLX32_LAUNCH_HELPER);
  // The probe stays a while, so its group can be read once the helper has exited.
  setenv("VLX32_PROBE_LINGER_MS", "10000", 1);
  // prlimit sets the limits and then runs nice, which runs the rest of the line. Both come before
  // the switch to nobody, while root may still raise limits and lower the nice value. Soft and
  // hard limit are set alike, so the helper cannot raise its own.
  std::vector<std::string> argv = {"/usr/bin/prlimit",
                                   "--nice=" + std::to_string(row.niceLimit) + ':' + std::to_string(row.niceLimit),
                                   "--rtprio=" + std::to_string(row.rtprioLimit) + ':' + std::to_string(row.rtprioLimit),
                                   "/usr/bin/nice", "-n", std::to_string(row.starterNice - ownNice)};
  for (std::string& arg : test::AsNobodyWhenRoot({helper, FProbe, std::to_string(row.flags)}))
    argv.push_back(std::move(arg));
  test::RunResult run = test::Run(argv);
  unsetenv("VLX32_PROBE_LINGER_MS");

  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  int pid = 0;
  unsigned granted = 0;
  // The helper prints the program's pid and the granted flags; the pid is the only way to find the
  // group and to end the lingering probe.
  ASSERT_EQ(std::sscanf(run.output.c_str(), "ok %d %u", &pid, &granted), 2) << run.output;
  auto report = test::WaitForReport(FReport);
  // Read before the kill, because the group is looked up through a process that must still exist.
  std::optional<int> groupNice = test::GroupNiceOf(pid);
  kill(pid, SIGKILL);
  // Checked only after the kill, so a missing report does not leave the probe running.
  ASSERT_TRUE(report) << "the probe did not report";
  ExpectScheduling(*report, InThisLayout(row.flags, row.expected), groupNice);
  EXPECT_EQ(granted, row.expected.granted);
}

// A nice limit of 25 allows 20 - 25 = -5, so High gets -5 instead of -10; with 40 the floor is -20
// and the full -10 fits. With no limit High ends at nice 0 and is granted as Normal, yet keeps its
// best-effort I/O class. RealTime takes a priority limit of 5 as SCHED_RR at 5, and without one
// falls back to what High would get.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, UnprivilegedClassTest,
    ::testing::Values(
        UnprivilegedRow{"IdleNeedsNoRight", kIdle, 0, 0, 0, {"idle", 0, 0, ioprio::kClassIdle, 0, 19, kIdle}},
        UnprivilegedRow{"NormalNeedsNoRight", kNormal, 0, 0, 0, {"other", 0, 0, ioprio::kClassNone, 0, 0, kNormal}},
        UnprivilegedRow{"NormalFromANicedStarterKeepsItsNice", kNormal, 0, 0, 5, {"other", 0, 5, 0, 0, 0, kNormal}},
        UnprivilegedRow{"HighWithoutRightIsNiceZero", kHigh, 0, 0, 0, {"other", 0, 0, ioprio::kClassBestEffort, 0, 0, kNormal}},
        UnprivilegedRow{"HighTakesWhatTheNiceLimitGrants", kHigh, 25, 0, 0, {"other", 0, -5, ioprio::kClassBestEffort, 0, -5, kHigh}},
        UnprivilegedRow{"HighWithAmpleNiceLimitGetsMinusTen", kHigh, 40, 0, 0, {"other", 0, -10, ioprio::kClassBestEffort, 0, -10, kHigh}},
        UnprivilegedRow{"RealTimeWithoutRightFallsToHigh", kRealTime, 0, 0, 0, {"other", 0, 0, ioprio::kClassBestEffort, 0, 0, kNormal}},
        UnprivilegedRow{"RealTimeTakesTheRtprioLimit", kRealTime, 0, 5, 0, {"rr", 5, 0, ioprio::kClassBestEffort, 0, 0, kRealTime}},
        UnprivilegedRow{"RealTimeWithNiceLimitOnlyIsHigh", kRealTime, 25, 0, 0, {"other", 0, -5, ioprio::kClassBestEffort, 0, -5, kHigh}}),
    [](const auto& info) { return std::string(info.param.name); });

// The kernel takes one group write per 100 ms from all processes without
// CAP_SYS_ADMIN together: 20 starters at once, as when several files are opened
// through the desktop entry, must each still get their program's group to 19.
TEST_F(LauncherTest, BurstOfIdleStartsWithoutRightsAllReachGroupNice19) {
  fs::path helper = ShareWithOthers(VLX32_LAUNCH_HELPER);
  // Set before the threads start and removed after they are joined, since changing the environment
  // while other threads use it is a data race.
  setenv("VLX32_PROBE_LINGER_MS", "30000", 1);
  // At one write per 100 ms, 20 groups need about two seconds, so the later starters have to keep
  // trying.
  constexpr int kStarters = 20;
  // Sized in advance, so each thread writes only its own element and no lock is needed.
  std::vector<test::RunResult> runs(kStarters);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i) {
    // `i` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before it goes out of scope.
    starters.emplace_back([&, i] {
      // Each probe needs its own report file. The name is set through env for that one command, as
      // setenv would change it for all threads at once.
      std::string report = "VLX32_PROBE_OUT=" + (FScratch / ("report" + std::to_string(i))).string();
      std::vector<std::string> argv = {"/usr/bin/env", report};
      for (std::string& arg : test::AsNobodyWhenRoot({helper, FProbe, std::to_string(kIdle)}))
        argv.push_back(std::move(arg));
      runs[i] = test::Run(argv);
    });
  }
  for (std::thread& starter : starters) starter.join();
  unsetenv("VLX32_PROBE_LINGER_MS");

  std::vector<int> pids;
  for (const test::RunResult& run : runs) {
    int pid = 0;
    unsigned granted = 0;
    // A run whose output does not parse is left out here and shows up in the size check below,
    // after the probes that did start have been killed.
    if (std::sscanf(run.output.c_str(), "ok %d %u", &pid, &granted) == 2) pids.push_back(pid);
    EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
  }
  std::vector<int> groupNice;
  // -99 lies outside the nice range of -20 to 19, so a group that could not be read cannot pass
  // for a real value.
  for (int pid : pids) groupNice.push_back(test::GroupNiceOf(pid).value_or(-99));
  for (int pid : pids) kill(pid, SIGKILL);
  ASSERT_EQ(pids.size(), std::size_t{kStarters});
  if (!test::GroupNiceOf(getpid())) GTEST_SKIP() << "the kernel has no autogroups";
  EXPECT_EQ(groupNice, std::vector<int>(kStarters, 19));
}

// WAYLAND_SOCKET names a descriptor the program does not get.
TEST_F(LauncherTest, EveryVariableButTheActivationTokensAndTheWaylandSocketPassesAndTheStartsOwnTokensAreAdded) {
  struct Variable {
    const char* name;
    const char* value;
  };
  // The near-miss names hold a removed name at their start or end, and must pass: a filter that
  // matched loosely would drop them. The empty value and the one with '=' and a line break must
  // arrive unchanged.
  const Variable planted[] = {{"XDG_ACTIVATION_TOKEN", "vlx32-own-token"},
                              {"DESKTOP_STARTUP_ID", "vlx32-own-id"},
                              {"XDG_ACTIVATION_TOKEN_OF_ANOTHER", "kept"},
                              {"MY_DESKTOP_STARTUP_ID", "kept"},
                              {"WAYLAND_SOCKET", "3"},
                              {"WAYLAND_SOCKET_OF_ANOTHER", "kept"},
                              {"VLX32_EMPTY", ""},
                              {"VLX32_ODD", "a=b\nc d"}};
  struct Row {
    const char* name;
    Activation activation;
    std::vector<std::string> added;
  };
  // Even the first row, which brings no tokens, must lose the starter's own. An empty token adds
  // no variable at all, not one with an empty value.
  const Row rows[] = {
      {"none", {}, {}},
      {"Wayland and X11", {"token-for-this-start", "id-for-this-start_TIME42"},
       {"XDG_ACTIVATION_TOKEN=token-for-this-start", "DESKTOP_STARTUP_ID=id-for-this-start_TIME42"}},
      {"X11 alone", {"", "x11-only_TIME7"}, {"DESKTOP_STARTUP_ID=x11-only_TIME7"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const Variable& variable : planted) setenv(variable.name, variable.value, 1);
    // A multiset, so a variable passed twice counts as a difference.
    std::multiset<std::string> expected(row.added.begin(), row.added.end());
    for (char** variable = environ; *variable; ++variable) {
      // The comparison includes the '=', which keeps XDG_ACTIVATION_TOKEN_OF_ANOTHER among the
      // expected entries.
      std::string_view text = *variable;
      if (!text.starts_with("XDG_ACTIVATION_TOKEN=") && !text.starts_with("DESKTOP_STARTUP_ID=") &&
          !text.starts_with("WAYLAND_SOCKET="))
        expected.insert(std::string(text));
    }
    ProbeReport report = LaunchAndReport(FProbe, kNormal, row.activation);
    for (const Variable& variable : planted) unsetenv(variable.name);

    std::ifstream file(FReport.string() + ".env", std::ios::binary);
    std::multiset<std::string> passed;
    // Entries end in a null byte, so a value with a line break in it stays one entry.
    for (std::string entry; std::getline(file, entry, '\0');) passed.insert(entry);
    // These only serve the message. They test for presence, so a difference in count alone leaves
    // both empty while the comparison below still fails.
    std::string lost, added;
    for (const std::string& entry : expected)
      if (!passed.contains(entry)) lost += " " + entry;
    for (const std::string& entry : passed)
      if (!expected.contains(entry)) added += " " + entry;
    EXPECT_TRUE(passed == expected) << "lost:" << lost << "\nadded:" << added;
  }
}

struct AdoptionRow {
  const char* name;
  std::vector<std::string> prefix;  // what makes the starter adopt its orphans
  std::vector<std::string> arguments;
  friend void PrintTo(const AdoptionRow& row, std::ostream* out) { *out << row.name; }
};

// Needs no fixture: the starter is a separate program, because the test process itself should not
// become the adopter of orphans.
class AdoptedProgramTest : public ::testing::TestWithParam<AdoptionRow> {};

TEST_P(AdoptedProgramTest, IsReapedAndNoOtherChildIs) {
  const AdoptionRow& row = GetParam();
  if (!row.prefix.empty()) {
    // Runs the prefix with a harmless command first, so a machine that forbids namespaces skips
    // the test instead of failing it.
    std::vector<std::string> probe = row.prefix;
    probe.push_back("/bin/true");
    if (test::Run(probe).exitCode != 0) GTEST_SKIP() << "cannot make a PID namespace here (needs root)";
  }
  std::vector<std::string> argv = row.prefix;
  argv.push_back(VLX32_ADOPTING_STARTER);
  argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
  test::RunResult run = test::Run(argv);
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  // The exact text is compared: the adopted program must be reaped, and the starter's own child
  // must be left for the starter to wait for.
  EXPECT_EQ(run.output, "program reaped\nown child left alone\n");
}

// With --fork and --pid the starter becomes process 1 of the new namespace, and orphans inside it
// become its children. A child subreaper gets its orphaned descendants without a namespace, so
// that row needs no prefix.
INSTANTIATE_TEST_SUITE_P(
    Adopters, AdoptedProgramTest,
    ::testing::Values(AdoptionRow{"PidOneOfANamespace",
                                  {VLX32_PRIVATE_MOUNTS, "/usr/bin/unshare", "--fork", "--pid", "--mount-proc"},
                                  {"/bin/true"}},
                      AdoptionRow{"ChildSubreaper", {}, {"--subreaper", "/bin/true"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchProgram, RefusesInputThatNamesNoFileOrNoClass) {
  // The explicit length of 11 keeps the null byte and the x in the view. Cut at the null byte, the
  // path would name /bin/true and the launch would go ahead.
  EXPECT_EQ(LaunchProgram(std::string_view("/bin/true\0x", 11), kIdle).stage, LaunchStage::Path);
  // The path is a usual one in both calls, so the stage shows that the flags alone were refused.
  EXPECT_EQ(LaunchProgram("/bin/true", 0x40 | 0x80).stage, LaunchStage::Flags);
  EXPECT_EQ(LaunchProgram("/bin/true", 0x8).stage, LaunchStage::Flags);
}

}  // namespace
}  // namespace vlx32
