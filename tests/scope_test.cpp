// Each started program in a scope of its own: against a stand-in for systemd's user
// manager on a private bus (applying scopes on the cgroup-v1 hierarchies as systemd
// 252 does), against a real systemd user manager that tests/with_real_user_manager.sh
// runs for the test, confined, and against buses that fail.
#include "launch/io_priority.h"
#include "launch/launcher.h"
#include "launch/priority.h"
#include "launch/scope_client.h"
#include "tests/class_flags.h"
#include "tests/probe_fixture.h"
#include "tests/probe_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vlx32 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::Joined;
using test::ProbeReport;
using test::ReadBytes;
using test::WaitFor;

using namespace test::flags;

// Far above the bound and far below sd-bus's own 25 s: a hang, not a speed figure.
constexpr auto kHangCeiling = kScopeBound + 1500ms;

const fs::path kCpuHierarchy = "/sys/fs/cgroup/cpu";

std::string FirstLine(const fs::path& file) {
  std::string text = ReadBytes(file);
  return text.substr(0, text.find('\n'));
}

// The environment with DBUS_SESSION_BUS_ADDRESS (and XDG_RUNTIME_DIR, so no real
// bus is found by its path) replaced.
std::vector<std::string> EnvironmentWith(const std::string& address, const fs::path& runtime) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("DBUS_SESSION_BUS_ADDRESS=") || text.starts_with("XDG_RUNTIME_DIR=")) continue;
    env.emplace_back(text);
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  return env;
}

// Prefixed to a command, runs it as nobody without capabilities.
const std::vector<std::string> kAsNobody = test::AsUser(test::kNobody, {});

// A private session bus, on a socket in a scratch folder, run by `runAs` (a prefix).
class PrivateBus {
 public:
  PrivateBus(const fs::path& folder, const std::vector<std::string>& runAs)
      : FAddress("unix:path=" + (folder / "bus").string()),
        FDaemon(Joined(runAs, {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--address=" + FAddress}),
                EnvironmentWith("", folder)) {
    FUp = FDaemon.started() && WaitFor(folder / "bus");
  }
  bool up() const { return FUp; }
  const std::string& address() const { return FAddress; }

 private:
  std::string FAddress;
  Child FDaemon;
  bool FUp = false;
};

const fs::path kUnitHierarchy = "/sys/fs/cgroup/systemd";  // name=systemd, where v1 keeps the unit

// Groups standing in for the user manager's app.slice on the cpu hierarchy and, where
// it is mounted, on name=systemd; made for this test and removed with every scope
// group under them.
class SliceGroup {
 public:
  SliceGroup() {
    FName = "vlx32-test-" + std::to_string(getpid()) + "-" + std::to_string(++FCount);
    std::error_code error;
    FWritable = fs::create_directory(kCpuHierarchy / FName, error) &&
                fs::create_directory(kCpuHierarchy / FName / "app.slice", error);
    FWhyNot = error.message();
    FUnits = FWritable && fs::exists(kUnitHierarchy / "cgroup.procs") &&
             fs::create_directory(kUnitHierarchy / FName, error) &&
             fs::create_directory(kUnitHierarchy / FName / "app.slice", error);
  }
  ~SliceGroup() {
    for (const fs::path& hierarchy : {kCpuHierarchy, kUnitHierarchy}) {
      std::error_code ignored;
      fs::path top = hierarchy / FName;
      if (fs::exists(top / "app.slice", ignored)) {
        for (const auto& scope : fs::directory_iterator(top / "app.slice", ignored))
          if (scope.is_directory(ignored)) Remove(hierarchy, scope.path());
        Remove(hierarchy, top / "app.slice");
      }
      if (fs::exists(top, ignored)) Remove(hierarchy, top);
    }
  }
  SliceGroup(const SliceGroup&) = delete;
  SliceGroup& operator=(const SliceGroup&) = delete;
  bool writable() const { return FWritable; }
  // Whether scopes also get a group on name=systemd, as systemd's units do on v1.
  bool hasUnits() const { return FUnits; }
  const std::string& whyNot() const { return FWhyNot; }
  fs::path dir() const { return kCpuHierarchy / FName / "app.slice"; }
  fs::path unitDir() const { return kUnitHierarchy / FName / "app.slice"; }
  // The slice's path as /proc/PID/cgroup names it, on either hierarchy.
  std::string named() const { return "/" + FName + "/app.slice"; }
  std::string named(const std::string& scope) const { return named() + "/" + scope; }
  // Makes the groups the user `uid`'s to write in, as a user manager's are.
  void GiveTo(uid_t uid) {
    for (const fs::path& slice : {dir(), unitDir()}) {
      std::error_code ignored;
      if (!fs::exists(slice, ignored)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(slice, ignored))
        if (lchown(entry.path().c_str(), uid, uid) != 0) FGiven = false;
      if (chown(slice.c_str(), uid, uid) != 0) FGiven = false;
    }
  }
  bool given() const { return FGiven; }

 private:
  // A program still running there goes back to the root group first; a group whose
  // last child has just gone may stay busy for a moment.
  static void Remove(const fs::path& hierarchy, const fs::path& group) {
    std::ifstream procs(group / "cgroup.procs");
    for (std::string pid; procs >> pid;) std::ofstream(hierarchy / "cgroup.procs") << pid;
    for (int attempt = 0; attempt < 50 && rmdir(group.c_str()) != 0 && errno == EBUSY; ++attempt)
      std::this_thread::sleep_for(20ms);
  }

  static inline int FCount = 0;
  std::string FName;
  bool FWritable = false;
  bool FUnits = false;
  bool FGiven = true;
  std::string FWhyNot;
};

using Call = std::map<std::string, std::string>;

// The calls the stand-in logged, oldest first.
std::vector<Call> LoggedCalls(const fs::path& log) {
  std::vector<Call> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line == "call") {
      calls.emplace_back();
    } else if (auto eq = line.find('='); eq != std::string::npos && !calls.empty()) {
      calls.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return calls;
}

std::string Quoted(const std::string& text) { return '"' + text + '"'; }

struct Scheduling {
  std::string policy;
  int rtprio;
  int nice;
  int ioclass;
};

void ExpectScheduling(const ProbeReport& report, const Scheduling& expected) {
  EXPECT_EQ(report.at("policy"), expected.policy);
  EXPECT_EQ(std::stoi(report.at("rtprio")), expected.rtprio);
  EXPECT_EQ(std::stoi(report.at("nice")), expected.nice);
  EXPECT_EQ(std::stoi(report.at("ioclass")), expected.ioclass);
}

// A launch with stdout and stderr caught, timed.
struct Launch {
  LaunchResult result;
  std::chrono::steady_clock::duration took;
  std::string said;
};

Launch LaunchQuietly(const std::string& path, std::uint32_t flags, const fs::path& scratch) {
  fs::path caught = scratch / "said";
  int out = open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
  fflush(nullptr);
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  auto start = std::chrono::steady_clock::now();
  LaunchResult result = LaunchProgram(path, flags);
  auto took = std::chrono::steady_clock::now() - start;
  fflush(nullptr);
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  for (int fd : {out, savedOut, savedErr}) close(fd);
  return {result, took, ReadBytes(caught)};
}

// Sets the bus for launches from this process, and puts the old one back.
class BusAddressForLaunches {
 public:
  BusAddressForLaunches(const std::optional<std::string>& address, const fs::path& runtime) {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      const char* value = getenv(name);
      FSaved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    if (address) {
      setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~BusAddressForLaunches() {
    for (const auto& [name, value] : FSaved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

bool StandInCanRun() {
  return fs::exists("/usr/bin/dbus-daemon") &&
         std::system("/usr/bin/python3 -c 'import dbus, gi.repository.GLib' 2>/dev/null") == 0;
}

using ProbeTest = test::ProbeFixture;

// The probe, a private bus, the stand-in in `mode`, and launches pointed at them.
class StandInTest : public ProbeTest {
 protected:
  void SetUp() override {
    if (!StandInCanRun()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus with python3-gi (./dev test installs them)";
    ProbeTest::SetUp();
    fs::create_directory(FScratch / "runtime");
    if (!RunAs().empty()) {
      // Everything the other user runs or writes lives where it may.
      fs::permissions(FScratch.path(), fs::perms::all);
      fs::permissions(FScratch / "runtime", fs::perms::all);
      if (FSlice.writable()) FSlice.GiveTo(test::kNobody);
      FSliceForOthers = FSlice.given();
    }
    FBus.emplace(FScratch.path(), RunAs());
    ASSERT_TRUE(FBus->up()) << "the private bus did not start";
    FAddress.emplace(FBus->address(), FScratch / "runtime");
  }

  // Starts the stand-in; with the slice group when `applyScopes`.
  void StartStandIn(const std::string& mode, bool applyScopes) {
    std::vector<std::string> argv = {VLX32_STAND_IN, "--log", (FScratch / "calls").string(), "--ready",
                                     (FScratch / "ready").string(), "--mode", mode};
    if (applyScopes) argv.insert(argv.end(), {"--slice-dir", FSlice.dir().string()});
    if (applyScopes && FSlice.hasUnits()) argv.insert(argv.end(), {"--unit-dir", FSlice.unitDir().string()});
    FStandIn.emplace(Joined(RunAs(), argv), EnvironmentWith(FBus->address(), FScratch / "runtime"));
    ASSERT_TRUE(FStandIn->started() && WaitFor(FScratch / "ready")) << "the stand-in did not start";
  }

  ProbeReport LaunchAndReport(std::uint32_t flags, Launch* launch = nullptr) {
    fs::remove(FReport);
    FOwnChildren = test::UnreapedChildren();  // the bus and the stand-in
    Launch done = LaunchQuietly(FProbe, flags, FScratch.path());
    EXPECT_TRUE(done.result.ok()) << "stage " << static_cast<int>(done.result.stage) << " errno " << done.result.error;
    if (launch) *launch = done;
    auto report = test::WaitForReport(FReport);
    EXPECT_TRUE(report) << "the probe did not report";
    return report.value_or(ProbeReport{});
  }

  std::vector<Call> Calls() const { return LoggedCalls(FScratch / "calls"); }

  // Who runs the bus and the stand-in: this user, or (a prefix) another.
  virtual std::vector<std::string> RunAs() const { return {}; }

  SliceGroup FSlice;
  bool FSliceForOthers = true;
  std::optional<PrivateBus> FBus;
  std::optional<BusAddressForLaunches> FAddress;
  std::optional<Child> FStandIn;
  int FOwnChildren = 0;
};

struct ScopeRow {
  const char* name;
  std::uint32_t flags;
  std::uint32_t sibling;  // a program of this class runs in app.slice meanwhile; 0: none
  const char* className;  // nullptr: none named
  std::string cpuWeight;  // the property as sent, "" when not sent
  std::string ioWeight;
  // The program's cpu group on cgroup v1: its cpu.shares, "" where it has no group of
  // its own and shares the slice's. systemd 252 writes CPUWeight=idle as shares 2
  // there, and makes a unit's group only while it or a sibling sets a weight.
  std::string shares;
  std::string v2Weight;   // its cpu.weight on cgroup v2, "" when not set
  Scheduling asRoot;      // for RealTime, where the group admits SCHED_RR
  Scheduling withoutRights;
  friend void PrintTo(const ScopeRow& row, std::ostream* out) { *out << row.name; }
};

const Scheduling kIdleScheduling = {"idle", 0, 0, ioprio::kClassIdle};
const Scheduling kNormalScheduling = {"other", 0, 0, ioprio::kClassNone};
const Scheduling kNoRightToRaise = {"other", 0, 0, ioprio::kClassBestEffort};

const ScopeRow kScopeRows[] = {
    {"Idle", kIdle, 0, "idle", "t 0", "t 1", "2", "", kIdleScheduling, kIdleScheduling},
    {"NormalAlone", kNormal, 0, "normal", "", "", "", "", kNormalScheduling, kNormalScheduling},
    {"NormalBesideIdle", kNormal, kIdle, "normal", "", "", "1024", "", kNormalScheduling, kNormalScheduling},
    {"High", kHigh, 0, "high", "t 932", "", "9543", "932", {"other", 0, -10, ioprio::kClassBestEffort},
     kNoRightToRaise},
    {"RealTime", kRealTime, 0, "real-time", "t 932", "", "9543", "932", {"rr", 10, 0, ioprio::kClassBestEffort},
     kNoRightToRaise},
    // No class named: the starter's own scheduling, and a scope at the defaults.
    {"NoneNamed", kNoPriorityClass, 0, nullptr, "", "", "", "", {}, {}},
};

// Where the kernel schedules real-time tasks per group and a new group has no
// real-time time (cpu.rt_runtime_us 0), SCHED_RR is refused there: High's steps.
Scheduling InScope(const ScopeRow& row, const fs::path& group) {
  if (row.flags != kRealTime) return row.asRoot;
  std::string runtime = FirstLine(group / "cpu.rt_runtime_us");
  if (runtime == "0" || !test::MayUseRealTime(row.asRoot.rtprio)) return {"other", 0, -10, ioprio::kClassBestEffort};
  return row.asRoot;
}

// Where a manager keeps its scopes, as /proc/PID/cgroup names the groups.
struct ManagerGroups {
  int version;        // cgroup 1 (units on name=systemd, weights on cpu) or 2
  std::string slice;  // app.slice's path, the same on every hierarchy it is on
  fs::path cpuHierarchy;
};

// The probe's line for the hierarchy of the cpu controller, "" without one.
std::string CpuLine(const ProbeReport& report) {
  for (const char* key : {"cgroup.cpu", "cgroup.cpu,cpuacct", "cgroup.cpuacct,cpu"})
    if (auto found = report.find(key); found != report.end()) return found->second;
  return "";
}

// The probe's name=systemd line, "" without one (its key is cut at the first '=').
std::string UnitLine(const ProbeReport& report) {
  auto found = report.find("cgroup.name");
  if (found == report.end() || !found->second.starts_with("systemd=")) return "";
  return found->second.substr(std::string_view("systemd=").size());
}

// The program is in `unit` from its first instruction, with the class's CPU share:
// what the kernel shows, read by the program itself.
void ExpectInScope(const ProbeReport& report, const ScopeRow& row, const std::string& unit,
                   const ManagerGroups& where) {
  const std::string group = where.slice + "/" + unit;
  if (where.version == 2) {
    EXPECT_EQ(report.at("cgroup."), group) << "the program ran its first instruction elsewhere";
    EXPECT_EQ(report.at("group.cpu.idle"), row.flags == kIdle ? "1" : "0");
    if (!row.v2Weight.empty()) {
      EXPECT_EQ(report.at("group.cpu.weight"), row.v2Weight);
    }
    return;
  }
  EXPECT_EQ(UnitLine(report), group) << "the program ran its first instruction elsewhere";
  if (row.shares.empty()) {
    EXPECT_EQ(CpuLine(report), where.slice) << "a cpu group of its own, though nothing in the slice needs one";
    EXPECT_EQ(report.at("group.cpu.shares"), "1024");
  } else {
    EXPECT_EQ(CpuLine(report), group);
    EXPECT_EQ(report.at("group.cpu.shares"), row.shares);
  }
  EXPECT_NE(report.at("group.cpu.idle"), "1") << "systemd 252 sets no cpu.idle on cgroup v1";
}

class ScopePerClassTest : public StandInTest, public ::testing::WithParamInterface<ScopeRow> {};

// As root, against the stand-in: what vlx32 asks for, and the scheduling it sets.
TEST_P(ScopePerClassTest, ProgramStartsInAScopeWithTheClassesWeights) {
  const ScopeRow& row = GetParam();
  if (!FSlice.writable() || !FSlice.hasUnits())
    GTEST_SKIP() << "the cgroup-v1 cpu and name=systemd hierarchies are not writable here: " << FSlice.whyNot();
  if (geteuid() != 0) GTEST_SKIP() << "needs root (CAP_SYS_NICE) for the classes";
  StartStandIn("systemd-252", true);
  std::optional<ProbeReport> sibling;
  if (row.sibling) {
    setenv("VLX32_PROBE_LINGER_MS", "5000", 1);
    LaunchQuietly(FProbe, row.sibling, FScratch.path());
    unsetenv("VLX32_PROBE_LINGER_MS");
    sibling = test::WaitForReport(FReport);
    ASSERT_TRUE(sibling) << "the sibling did not report";
  }
  ProbeReport report = LaunchAndReport(row.flags);
  if (sibling) kill(std::stoi(sibling->at("pid")), SIGKILL);
  ASSERT_FALSE(report.empty());

  std::string unit = "app-vlx32-probe-" + report["pid"] + ".scope";
  ExpectInScope(report, row, unit, {1, FSlice.named(), kCpuHierarchy});

  auto calls = Calls();
  ASSERT_EQ(calls.size(), row.sibling ? 2u : 1u);
  Call& call = calls.back();
  EXPECT_EQ(call["name"], Quoted(unit));
  EXPECT_EQ(call["mode"], Quoted("fail"));
  EXPECT_EQ(call["property.Description"],
            "s " + Quoted(FProbe.string() + (row.className ? std::string(" in the ") + row.className + " class" : "") +
                          ", started by vlx32"));
  EXPECT_EQ(call["property.Slice"], "s " + Quoted("app.slice"));
  EXPECT_EQ(call["property.PIDs"], "au [" + report["pid"] + "]");
  EXPECT_EQ(call["property.CPUWeight"], row.cpuWeight);
  EXPECT_EQ(call["property.IOWeight"], row.ioWeight);
  // A scope whose job fails (vlx32 run from outside the user's session) must not
  // stay behind, failed, for good.
  EXPECT_EQ(call["property.CollectMode"], "s " + Quoted("inactive-or-failed"));

  if (row.flags != kNoPriorityClass) ExpectScheduling(report, InScope(row, FSlice.dir() / unit));
  EXPECT_EQ(report["fds"], "0,1,2") << "a descriptor of the starter's, the bus socket perhaps, reached the program";
  EXPECT_EQ(test::UnreapedChildren(), FOwnChildren);
}

INSTANTIATE_TEST_SUITE_P(Classes, ScopePerClassTest, ::testing::ValuesIn(kScopeRows),
                         [](const auto& info) { return std::string(info.param.name); });

// vlx32 itself, from a command line where no window can be opened (as in CI), or
// offscreen otherwise: the program it starts is in its scope.
TEST_F(StandInTest, CommandLineStartIsInItsScope) {
  if (!FSlice.writable()) GTEST_SKIP() << "the cgroup-v1 cpu hierarchy is not writable here: " << FSlice.whyNot();
  StartStandIn("systemd-252", true);
  std::vector<std::string> env;
  for (auto& entry : EnvironmentWith(FBus->address(), FScratch / "runtime")) {
    if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=") &&
        !entry.starts_with("QT_QPA_PLATFORM=") && !entry.starts_with("XDG_CONFIG_HOME="))
      env.push_back(entry);
  }
  env.push_back("XDG_CONFIG_HOME=" + (FScratch / "config").string());
  std::vector<char*> argv = {const_cast<char*>(VLX32_EXECUTABLE), const_cast<char*>(FProbe.c_str()),
                             const_cast<char*>("/I"), nullptr};
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t vlx32 = -1;
  ASSERT_EQ(posix_spawn(&vlx32, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);

  auto report = test::WaitForReport(FReport);
  int status = -1;
  while (waitpid(vlx32, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(report) << "the probe did not report";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string unit = "app-vlx32-probe-" + (*report)["pid"] + ".scope";
  EXPECT_EQ((*report)["cgroup.cpu"], FSlice.named(unit));
  EXPECT_EQ((*report)["group.cpu.shares"], "2");
  if (FSlice.hasUnits()) {
    EXPECT_EQ(UnitLine(*report), FSlice.named(unit));
  }
}

// The bus, the manager stand-in and vlx32 all run as a user without rights, as on a
// desktop: High cannot lower the nice value, but the scope's weight needs no right.
class UnprivilegedScopeTest : public StandInTest {
 protected:
  std::vector<std::string> RunAs() const override { return kAsNobody; }
};

TEST_F(UnprivilegedScopeTest, HighWithoutRightStillGetsTheScopesWeight) {
  if (geteuid() != 0 || !fs::exists(kAsNobody[0])) GTEST_SKIP() << "needs root and setpriv to drop to nobody";
  if (!FSlice.writable() || !FSliceForOthers)
    GTEST_SKIP() << "the cgroup-v1 cpu hierarchy is not writable here: " << FSlice.whyNot();
  StartStandIn("systemd-252", true);
  fs::copy_file(VLX32_LAUNCH_HELPER, FScratch / "launch_helper");
  for (const char* program : {"probe", "launch_helper"})
    fs::permissions(FScratch / program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  test::RunResult helper = test::Run(Joined(
      {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + FBus->address(), "XDG_RUNTIME_DIR=" + (FScratch / "runtime").string()},
      test::AsUser(test::kNobody, {(FScratch / "launch_helper").string(), FProbe.string(), std::to_string(kHigh)})));
  ASSERT_EQ(helper.exitCode, 0) << helper.output << helper.errors;
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the probe did not report";

  std::string unit = "app-vlx32-probe-" + (*report)["pid"] + ".scope";
  EXPECT_EQ((*report)["cgroup.cpu"], FSlice.named(unit));
  EXPECT_EQ((*report)["group.cpu.shares"], "9543");
  ExpectScheduling(*report, {"other", 0, 0, ioprio::kClassBestEffort});
}

// What the command line says of it: the scope's weight and the nice the program has.
TEST_F(UnprivilegedScopeTest, CommandLineHighWithoutRightNamesTheScopesWeight) {
  if (geteuid() != 0 || !fs::exists(kAsNobody[0])) GTEST_SKIP() << "needs root and setpriv to drop to nobody";
  if (!FSlice.writable() || !FSliceForOthers)
    GTEST_SKIP() << "the cgroup-v1 cpu hierarchy is not writable here: " << FSlice.whyNot();
  StartStandIn("systemd-252", true);
  fs::permissions(FProbe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  test::RunResult run = test::Run(Joined(
      {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
       "DBUS_SESSION_BUS_ADDRESS=" + FBus->address(), "XDG_RUNTIME_DIR=" + (FScratch / "runtime").string()},
      test::AsUser(test::kNobody, {VLX32_EXECUTABLE, FProbe.string(), "/H"})));
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the probe did not report";

  std::string unit = "app-vlx32-probe-" + (*report)["pid"] + ".scope";
  EXPECT_EQ((*report)["cgroup.cpu"], FSlice.named(unit));
  EXPECT_EQ((*report)["nice"], "0");
  EXPECT_EQ(run.errors, "vlx32: " + FProbe.string() + ": started at nice 0 in its scope " + unit +
                            " with CPU weight 932: no right to high priority\n");
}

TEST_F(StandInTest, ProgramThatCannotStartLeavesNothingWaiting) {
  StartStandIn("systemd-252", false);
  FOwnChildren = test::UnreapedChildren();
  Launch launch = LaunchQuietly((FScratch / "no-such-program").string(), kIdle, FScratch.path());
  EXPECT_EQ(launch.result.stage, LaunchStage::Exec);
  EXPECT_EQ(launch.result.error, ENOENT);
  EXPECT_LT(launch.took, kHangCeiling);
  EXPECT_EQ(test::UnreapedChildren(), FOwnChildren);
}

TEST_F(StandInTest, SystemdRunPutsItsCommandInAnIdleGroup) {
  if (!FSlice.writable()) GTEST_SKIP() << "the cgroup-v1 cpu hierarchy is not writable here: " << FSlice.whyNot();
  if (!fs::exists("/usr/bin/systemd-run")) GTEST_SKIP() << "needs systemd-run (package systemd)";
  StartStandIn("systemd-252", true);
  // systemd-run tries the manager's private socket under XDG_RUNTIME_DIR first, then the bus.
  test::RunResult run = test::Run({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + FBus->address(),
                                   "XDG_RUNTIME_DIR=" + (FScratch / "runtime").string(), "/usr/bin/systemd-run",
                                   "--user", "--scope", "--quiet", "-p", "CPUWeight=idle", "/bin/grep", ":cpu:",
                                   "/proc/self/cgroup"});
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  const std::string& said = run.output;

  auto at = said.find(":cpu:"), name = said.rfind('/');
  ASSERT_TRUE(at != std::string::npos && name != std::string::npos && name > at) << said;
  std::string group = said.substr(at + 5, said.find('\n') - at - 5), unit = group.substr(group.rfind('/') + 1);
  EXPECT_TRUE(unit.starts_with("run-") && unit.ends_with(".scope")) << said;
  EXPECT_EQ(group, FSlice.named(unit));
  EXPECT_EQ(FirstLine(FSlice.dir() / unit / "cpu.shares"), "2");
}

// A bus socket that takes connections and never says a word.
class SilentSocket {
 public:
  explicit SilentSocket(const fs::path& path) {
    FFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    FUp = FFd >= 0 && bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(FFd, 8) == 0;
  }
  ~SilentSocket() {
    if (FFd >= 0) close(FFd);
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  bool up() const { return FUp; }

 private:
  int FFd = -1;
  bool FUp = false;
};

struct FallbackRow {
  const char* name;
  const char* standInMode;  // nullptr: no manager on the bus
  enum Bus { NoAddress, Private, Silent } bus;
  friend void PrintTo(const FallbackRow& row, std::ostream* out) { *out << row.name; }
};

class ScopeFallbackTest : public StandInTest, public ::testing::WithParamInterface<FallbackRow> {};

// Whatever goes wrong on the way to a scope, the program starts as without systemd,
// within the bound and without a word.
TEST_P(ScopeFallbackTest, ProgramStartsAsWithoutSystemdSilently) {
  const FallbackRow& row = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root (CAP_SYS_NICE) for the class";
  std::optional<SilentSocket> silent;
  std::optional<BusAddressForLaunches> address;
  if (row.bus == FallbackRow::NoAddress) {
    address.emplace(std::nullopt, FScratch / "runtime");  // and nothing at $XDG_RUNTIME_DIR/bus
  } else if (row.bus == FallbackRow::Silent) {
    silent.emplace(FScratch / "silent-bus");
    ASSERT_TRUE(silent->up());
    address.emplace("unix:path=" + (FScratch / "silent-bus").string(), FScratch / "runtime");
  }
  if (row.standInMode) StartStandIn(row.standInMode, false);

  Launch launch;
  ProbeReport report = LaunchAndReport(kHigh, &launch);
  ASSERT_FALSE(report.empty());
  EXPECT_LT(launch.took, kHangCeiling);
  EXPECT_EQ(launch.said, "");
  ExpectScheduling(report, {"other", 0, -10, ioprio::kClassBestEffort});
  // Still in the starter's own group.
  std::ifstream own("/proc/self/cgroup");
  for (std::string line; std::getline(own, line);) {
    auto cpu = line.find(":cpu:");
    if (cpu != std::string::npos) {
      EXPECT_EQ(report["cgroup.cpu"], line.substr(cpu + 5));
    }
  }
  EXPECT_EQ(report["fds"], "0,1,2");
  EXPECT_EQ(test::UnreapedChildren(), FOwnChildren);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ScopeFallbackTest,
    ::testing::Values(FallbackRow{"NoBusAddress", nullptr, FallbackRow::NoAddress},
                      FallbackRow{"BusWithoutTheManager", nullptr, FallbackRow::Private},
                      FallbackRow{"BusThatNeverAnswers", nullptr, FallbackRow::Silent},
                      FallbackRow{"ErrorReply", "refuse", FallbackRow::Private},
                      FallbackRow{"ReplyThatNeverComes", "silent", FallbackRow::Private}),
    [](const auto& info) { return std::string(info.param.name); });

// A manager that refuses a property is asked again without it: the program still
// gets a scope, with what the manager takes.
struct RetryRow {
  const char* name;
  const char* standInMode;
  std::string firstAnswer;
  std::string cpuWeight;  // as asked the second time, "" when not sent
  std::string ioWeight;
  std::string shares;     // the group's, as the program sees them
  std::string idle;
  friend void PrintTo(const RetryRow& row, std::ostream* out) { *out << row.name; }
};

class ScopeRetryTest : public StandInTest, public ::testing::WithParamInterface<RetryRow> {};

TEST_P(ScopeRetryTest, IdleIsAskedAgainWithoutWhatTheManagerRefused) {
  const RetryRow& row = GetParam();
  if (!FSlice.writable()) GTEST_SKIP() << "the cgroup-v1 cpu hierarchy is not writable here: " << FSlice.whyNot();
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the class";
  StartStandIn(row.standInMode, true);
  Launch launch;
  ProbeReport report = LaunchAndReport(kIdle, &launch);
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(launch.said, "");

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["property.CPUWeight"], "t 0");
  EXPECT_EQ(calls[0]["property.IOWeight"], "t 1");
  EXPECT_EQ(calls[0]["answer"], Quoted(row.firstAnswer));
  EXPECT_EQ(calls[1]["property.CPUWeight"], row.cpuWeight);
  EXPECT_EQ(calls[1]["property.IOWeight"], row.ioWeight);
  std::string unit = "app-vlx32-probe-" + report["pid"] + ".scope";
  EXPECT_EQ(calls[1]["name"], Quoted(unit));
  EXPECT_EQ(report["cgroup.cpu"], FSlice.named(unit));
  EXPECT_EQ(report["group.cpu.shares"], row.shares);
  EXPECT_EQ(report["group.cpu.idle"], row.idle);
  ExpectScheduling(report, {"idle", 0, 0, ioprio::kClassIdle});
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ScopeRetryTest,
    ::testing::Values(RetryRow{"ManagerBefore252GetsTheLowestWeight", "before-252",
                               "org.freedesktop.DBus.Error.InvalidArgs", "t 1", "t 1", "10", "0"},
                      RetryRow{"ManagerWithoutIOWeightGetsIdleAlone", "without-io-weight",
                               "org.freedesktop.DBus.Error.PropertyReadOnly", "t 0", "", "2", "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Launches the probe with `flags` as a user without rights, reporting to `report`
// and staying `lingerMs` after: vlx32's launcher as that user runs it.
using LaunchAsUser = std::function<test::RunResult(std::uint32_t flags, const fs::path& report, int lingerMs)>;

// One row, run unchanged against the stand-in and against a real user manager: the
// program is in its scope from its first instruction with the class's share, and has
// what a user without rights may have. A row with a sibling starts that first and
// keeps it running in the slice meanwhile.
void ExpectRowHolds(const ScopeRow& row, const fs::path& scratch, const LaunchAsUser& launch,
                    const ManagerGroups& where) {
  std::optional<ProbeReport> sibling;
  if (row.sibling) {
    // Ended as soon as the row's program has reported: the linger only has to
    // outlast a start that waits its turn for the kernel's group writes.
    test::RunResult started = launch(row.sibling, scratch / "sibling", 60000);
    ASSERT_EQ(started.exitCode, 0) << started.output << started.errors;
    sibling = test::WaitForReport(scratch / "sibling");
    ASSERT_TRUE(sibling) << "the sibling did not report";
    // Else it is no sibling in the slice, and the row would show nothing.
    std::string own = "app-vlx32-probe-" + sibling->at("pid") + ".scope";
    ASSERT_EQ(where.version == 2 ? sibling->at("cgroup.") : UnitLine(*sibling), where.slice + "/" + own)
        << "the sibling got no scope in time";
  }
  test::RunResult started = launch(row.flags, scratch / "report", 0);
  auto report = test::WaitForReport(scratch / "report");
  if (sibling) kill(std::stoi(sibling->at("pid")), SIGKILL);
  ASSERT_EQ(started.exitCode, 0) << started.output << started.errors;
  ASSERT_TRUE(report) << "the probe did not report";
  ExpectInScope(*report, row, "app-vlx32-probe-" + report->at("pid") + ".scope", where);
  if (row.flags != kNoPriorityClass) ExpectScheduling(*report, row.withoutRights);
  EXPECT_EQ(report->at("fds"), "0,1,2");
}

// The probe and the launcher where another user may run them, and the scratch folder
// open to that user for the reports.
void OpenToOthers(const test::ScratchDir& scratch) {
  fs::permissions(scratch.path(), fs::perms::all);
  fs::copy_file(VLX32_LAUNCH_HELPER, scratch / "launch_helper");
  const auto runnable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  for (const char* program : {"probe", "launch_helper"}) fs::permissions(scratch / program, runnable);
}

// The stand-in's side: it, the bus and the launcher run as nobody.
class StandInRowsTest : public UnprivilegedScopeTest, public ::testing::WithParamInterface<ScopeRow> {};

TEST_P(StandInRowsTest, ProgramGetsItsClassesScope) {
  if (geteuid() != 0 || !fs::exists(kAsNobody[0])) GTEST_SKIP() << "needs root and setpriv to drop to nobody";
  if (!FSlice.writable() || !FSlice.hasUnits() || !FSliceForOthers)
    GTEST_SKIP() << "the cgroup-v1 cpu and name=systemd hierarchies are not writable here: " << FSlice.whyNot();
  StartStandIn("systemd-252", true);
  OpenToOthers(FScratch);
  auto launch = [&](std::uint32_t flags, const fs::path& report, int lingerMs) {
    return test::Run(Joined({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + FBus->address(),
                             "XDG_RUNTIME_DIR=" + (FScratch / "runtime").string(), "VLX32_PROBE_OUT=" + report.string(),
                             "VLX32_PROBE_LINGER_MS=" + std::to_string(lingerMs)},
                            test::AsUser(test::kNobody, {(FScratch / "launch_helper").string(), FProbe.string(),
                                                         std::to_string(flags)})));
  };
  ExpectRowHolds(GetParam(), FScratch.path(), launch, {1, FSlice.named(), kCpuHierarchy});
}

INSTANTIATE_TEST_SUITE_P(Classes, StandInRowsTest, ::testing::ValuesIn(kScopeRows),
                         [](const auto& info) { return std::string(info.param.name); });

std::string EnvOr(const char* name, const std::string& otherwise = "") {
  const char* value = getenv(name);
  return value ? value : otherwise;
}

// A real systemd user manager, run by tests/with_real_user_manager.sh (ctest runs
// these tests through it), as its test user in a mount namespace of its own.
class RealManager : public ProbeTest {
 protected:
  void SetUp() override {
    FManager = EnvOr("VLX32_REAL_MANAGER_PID");
    if (FManager.empty()) GTEST_SKIP() << "run through tests/with_real_user_manager.sh (ctest -R real_user_manager)";
    FUid = EnvOr("VLX32_REAL_MANAGER_UID");
    FGid = EnvOr("VLX32_REAL_MANAGER_GID");
    FRuntime = EnvOr("VLX32_REAL_MANAGER_RUNTIME");
    ASSERT_FALSE(FUid.empty() || FUid == "0" || FGid.empty() || FRuntime.empty()) << "the fixture named no user";
    ProbeTest::SetUp();
    OpenToOthers(FScratch);
    // Every row starts with app.slice as a fresh session has it: the programs of the
    // rows before gone, and their scopes with them.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (std::string units;;) {
      units = test::Run(AsManagersUser({"/usr/bin/systemctl", "--user", "list-units", "--plain", "--no-legend",
                                        "--state=active,activating,deactivating,reloading", "app-vlx32-*"}))
                  .output;
      if (units.empty()) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "scopes of earlier rows stay: " << units;
      std::this_thread::sleep_for(20ms);
    }
  }

  void TearDown() override {
    if (!FManager.empty()) test::Run(AsManagersUser({"/usr/bin/systemctl", "--user", "reset-failed", "app-vlx32-*"}));
  }

  // `argv` as the manager's user in its namespace, with its bus, from outside its
  // session (a root shell's groups).
  std::vector<std::string> AsManagersUser(const std::vector<std::string>& argv) const {
    return Joined({"/usr/bin/nsenter", "--mount", "--target", FManager, "--", "/usr/bin/setpriv", "--reuid=" + FUid,
                   "--regid=" + FGid, "--clear-groups", "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs",
                   "--", "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + FRuntime,
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + FRuntime + "/bus"},
                  argv);
  }

  // The probe launched as the user from inside the user's session: the launcher is a
  // service of the manager's, as a program a desktop starts. Its output goes to the
  // manager's log, so that a probe that stays holds no pipe of this test's.
  test::RunResult Launch(std::uint32_t flags, const fs::path& report, int lingerMs) const {
    return test::Run(AsManagersUser({"/usr/bin/systemd-run", "--user", "--quiet", "--wait", "--collect",
                                     "--setenv=VLX32_PROBE_OUT=" + report.string(),
                                     "--setenv=VLX32_PROBE_LINGER_MS=" + std::to_string(lingerMs),
                                     (FScratch / "launch_helper").string(), FProbe.string(), std::to_string(flags)}));
  }

  ManagerGroups Groups() const {
    struct statfs top {};
    int version = statfs("/sys/fs/cgroup", &top) == 0 && top.f_type == CGROUP2_SUPER_MAGIC ? 2 : 1;
    return {version, EnvOr("VLX32_REAL_MANAGER_CGROUP") + "/app.slice",
            version == 2 ? fs::path("/sys/fs/cgroup") : kCpuHierarchy};
  }

  std::string FManager, FUid, FGid, FRuntime;
};

class RealManagerTest : public RealManager, public ::testing::WithParamInterface<ScopeRow> {};

TEST_P(RealManagerTest, ProgramGetsItsClassesScope) {
  ExpectRowHolds(GetParam(), FScratch.path(),
                 [&](std::uint32_t flags, const fs::path& report, int lingerMs) { return Launch(flags, report, lingerMs); },
                 Groups());
}

INSTANTIATE_TEST_SUITE_P(Classes, RealManagerTest, ::testing::ValuesIn(kScopeRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Started from outside the user's session (a root shell, an ssh login, a service),
// where the manager cannot move the program and its job fails: the program still
// starts, and no failed scope stays to leave the session degraded.
TEST_F(RealManager, ScopeThatCannotBeMadeLeavesNoFailedUnit) {
  test::RunResult started = test::Run(AsManagersUser(
      {"/usr/bin/env", "VLX32_PROBE_OUT=" + FReport.string(), (FScratch / "launch_helper").string(), FProbe.string(),
       std::to_string(kIdle)}));
  ASSERT_EQ(started.exitCode, 0) << started.output << started.errors;
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the probe did not report";
  test::RunResult failed = test::Run(AsManagersUser(
      {"/usr/bin/systemctl", "--user", "list-units", "--failed", "--plain", "--no-legend", "app-vlx32-*"}));
  EXPECT_EQ(failed.exitCode, 0) << failed.errors;
  EXPECT_EQ(failed.output, "") << "a failed scope stays behind";
}

// What the manager answers a call vlx32 must never make, or a caller that is gone:
// the same rows against the stand-in and the real manager, so that the stand-in
// refuses no less than systemd 252 and with its error names.
struct RefusalRow {
  const char* name;
  std::string unit;        // "" : one named after the row
  std::string properties;  // JSON for start_transient_unit.py
  std::string answer;      // "reply", or the error's name
  friend void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.name; }
};

const std::string kOwnPid = R"(["PIDs","au",["$PID"]])";
// A scope the real manager cannot fill (the caller is outside the session) is not
// left behind failed.
const std::string kCollected = R"(["CollectMode","s","inactive-or-failed"])";
const std::string kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
const std::string kEnxio = "System.Error.ENXIO";

const RefusalRow kRefusalRows[] = {
    {"AcceptedWithCollectMode", "", "[" + kOwnPid + "," + kCollected + "]", "reply"},
    {"CPUWeightAsU", "", "[" + kOwnPid + R"(,["CPUWeight","u",50]])", kEnxio},
    {"CPUWeightAsString", "", "[" + kOwnPid + R"(,["CPUWeight","s","idle"]])", kEnxio},
    {"IOWeightAsU", "", "[" + kOwnPid + R"(,["IOWeight","u",50]])", kEnxio},
    {"PIDsAsAi", "", R"([["PIDs","ai",["$PID"]]])", kEnxio},
    {"NoPIDs", "", R"([["Description","s","no pids"]])", "org.freedesktop.DBus.Error.FileNotFound"},
    {"PidThatIsGone", "", R"([["PIDs","au",["$GONE"]]])", "org.freedesktop.DBus.Error.UnixProcessIdUnknown"},
    {"SliceThatIsNoSlice", "", "[" + kOwnPid + R"(,["Slice","s","app.service"]])", kInvalidArgs},
    {"CPUWeightOutOfRange", "", "[" + kOwnPid + R"(,["CPUWeight","t",10001]])", kInvalidArgs},
    {"UnknownCollectMode", "", "[" + kOwnPid + R"(,["CollectMode","s","always"]])", kInvalidArgs},
    {"UnknownProperty", "", "[" + kOwnPid + R"(,["Frobnicate","s","x"]])", "org.freedesktop.DBus.Error.PropertyReadOnly"},
    {"NameOf255Bytes", std::string(249, 'n'), "[" + kOwnPid + "," + kCollected + "]", "reply"},
    {"NameOf256Bytes", std::string(250, 'n'), "[" + kOwnPid + "]", kInvalidArgs},
    {"NameWithRawUtf8", "caf\xc3\xa9", "[" + kOwnPid + "]", kInvalidArgs},
    {"NameWithAt", "app@vlx32", "[" + kOwnPid + "]", kInvalidArgs},
};

// `run` runs start_transient_unit.py's arguments as the manager's caller.
void ExpectAnswer(const RefusalRow& row, const std::function<test::RunResult(const std::vector<std::string>&)>& run) {
  std::string unit = (row.unit.empty() ? "vlx32-" + std::string(row.name) + "-" + std::to_string(getpid()) : row.unit) +
                     ".scope";
  test::RunResult answer = run({unit, row.properties});
  ASSERT_EQ(answer.exitCode, 0) << answer.errors;
  if (row.answer == "reply") {
    EXPECT_TRUE(answer.output.starts_with("reply /org/freedesktop/systemd1/job/")) << answer.output;
    EXPECT_NE(answer.output.find("\njobnew before-reply\n"), std::string::npos)
        << "JobNew must come before the reply: " << answer.output;
  } else {
    EXPECT_EQ(answer.output, "error " + row.answer + "\n");
  }
}

// A caller that leaves the bus right after its call gets no unit: the name is free
// for the next call.
void ExpectNoUnitForCallerThatLeft(const std::function<test::RunResult(const std::vector<std::string>&)>& run) {
  std::string unit = "vlx32-left-" + std::to_string(getpid()) + ".scope";
  test::RunResult left = run({unit, "[" + kOwnPid + "," + kCollected + "]", "--leave"});
  ASSERT_EQ(left.exitCode, 0) << left.errors;
  // The manager sees the caller go when the bus tells it, which on a busy machine
  // may come after the next call: the name must be free by then or soon after.
  test::RunResult again;
  for (auto until = std::chrono::steady_clock::now() + 10s;;) {
    again = run({unit, "[" + kOwnPid + "," + kCollected + "]"});
    if (again.output.find("UnitExists") == std::string::npos || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(again.output.starts_with("reply ")) << again.output;
}

class StandInRefusalTest : public StandInTest, public ::testing::WithParamInterface<RefusalRow> {
 protected:
  test::RunResult Ask(const std::vector<std::string>& args) {
    return test::Run(Joined({"/usr/bin/python3", VLX32_START_TRANSIENT_UNIT, FBus->address()}, args));
  }
};

TEST_P(StandInRefusalTest, AnswersAsSystemdDoes) {
  StartStandIn("systemd-252", false);
  ExpectAnswer(GetParam(), [&](const auto& args) { return Ask(args); });
}

INSTANTIATE_TEST_SUITE_P(Calls, StandInRefusalTest, ::testing::ValuesIn(kRefusalRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandInRefusalTest, CallerThatLeftGetsNoUnit) {
  StartStandIn("systemd-252", false);
  ExpectNoUnitForCallerThatLeft([&](const auto& args) { return Ask(args); });
}

class RealManagerRefusalTest : public RealManager, public ::testing::WithParamInterface<RefusalRow> {
 protected:
  test::RunResult Ask(const std::vector<std::string>& args) {
    fs::path script = FScratch / "start_transient_unit.py";
    if (!fs::exists(script)) {
      fs::copy_file(VLX32_START_TRANSIENT_UNIT, script);
      fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
    return test::Run(AsManagersUser(Joined(
        {"/usr/bin/python3", script.string(), "unix:path=" + FRuntime + "/bus"}, args)));
  }
};

TEST_P(RealManagerRefusalTest, AnswersAsSystemdDoes) {
  ExpectAnswer(GetParam(), [&](const auto& args) { return Ask(args); });
}

INSTANTIATE_TEST_SUITE_P(Calls, RealManagerRefusalTest, ::testing::ValuesIn(kRefusalRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealManagerRefusalTest, CallerThatLeftGetsNoUnit) {
  ExpectNoUnitForCallerThatLeft([&](const auto& args) { return Ask(args); });
}

TEST_F(StandInTest, NameStillTakenIsAskedForAgainWithAnotherUniquePart) {
  if (!FSlice.writable()) GTEST_SKIP() << "the cgroup-v1 cpu hierarchy is not writable here: " << FSlice.whyNot();
  StartStandIn("name-taken", true);
  ProbeReport report = LaunchAndReport(kNormal);
  ASSERT_FALSE(report.empty());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::string first = "app-vlx32-probe-" + report["pid"] + ".scope";
  EXPECT_EQ(calls[0]["name"], Quoted(first));
  EXPECT_EQ(calls[0]["answer"], Quoted("org.freedesktop.systemd1.UnitExists"));
  std::string second = calls[1]["name"].substr(1, calls[1]["name"].size() - 2);
  EXPECT_TRUE(second.starts_with("app-vlx32-probe-" + report["pid"] + "_") && second.ends_with(".scope")) << second;
  if (FSlice.hasUnits()) {
    EXPECT_EQ(UnitLine(report), FSlice.named(second));
  }
}

struct EscapeRow {
  const char* name;
  std::string program;
  std::string escaped;
  friend void PrintTo(const EscapeRow& row, std::ostream* out) { *out << row.name; }
};

class UnitNameEscapeTest : public ::testing::TestWithParam<EscapeRow> {};

// What systemd-escape prints for `text`, or nullopt without the tool.
std::optional<std::string> SystemdEscape(const std::string& text) {
  if (!fs::exists("/usr/bin/systemd-escape")) return std::nullopt;
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string tool = "/usr/bin/systemd-escape", dashes = "--";
  char* argv[] = {tool.data(), dashes.data(), const_cast<char*>(text.c_str()), nullptr};
  pid_t pid = -1;
  int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string printed;
  char buffer[1024];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  if (failed == 0) waitpid(pid, &status, 0);
  if (failed != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return printed.substr(0, printed.find('\n'));
}

TEST_P(UnitNameEscapeTest, EscapesAsSystemdDoes) {
  const EscapeRow& row = GetParam();
  EXPECT_EQ(EscapeForUnitName(row.program), row.escaped);
  if (auto tool = SystemdEscape(row.program)) {
    EXPECT_EQ(EscapeForUnitName(row.program), *tool) << "systemd-escape disagrees";
  }
  EXPECT_EQ(ScopeUnitName("/some/folder/" + row.program, "42"), "app-vlx32-" + row.escaped + "-42.scope");
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnitNameEscapeTest,
    ::testing::Values(EscapeRow{"Plain", "make", "make"},
                      EscapeRow{"KeptPunctuation", "a:b_c.d", "a:b_c.d"},
                      EscapeRow{"DashIsEscaped", "x-y", "x\\x2dy"},
                      EscapeRow{"Blank", "my program", "my\\x20program"},
                      EscapeRow{"LeadingDot", ".hidden.", "\\x2ehidden."},
                      EscapeRow{"Backslash", "a\\b", "a\\x5cb"},
                      EscapeRow{"Utf8Bytes", "caf\xc3\xa9", "caf\\xc3\\xa9"},
                      EscapeRow{"NotUtf8", "\xff\xfe", "\\xff\\xfe"},
                      EscapeRow{"LineFeed", "line\nfeed", "line\\x0afeed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether `escaped` is whole escapes and bytes that need none.
bool CleanlyEscaped(std::string_view escaped) {
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\') continue;
    if (i + 3 >= escaped.size() || escaped[i + 1] != 'x' || !std::isxdigit(escaped[i + 2]) ||
        !std::isxdigit(escaped[i + 3]))
      return false;
    i += 3;
  }
  return true;
}

// Names of 255 bytes, where every byte takes an escape: the cut must not split one,
// wherever it falls.
TEST(ScopeUnitName, LongNamesAreCutBetweenEscapesWithinSystemdsLimit) {
  const std::string prefix = "app-vlx32-", suffix = "-4194304.scope";
  for (std::size_t plain = 0; plain < 4; ++plain) {
    SCOPED_TRACE(std::to_string(plain) + " plain bytes first");
    std::string program = std::string(plain, 'p') + std::string(255 - plain, '\xe9');
    std::string name = ScopeUnitName("/bin/" + program, "4194304");
    EXPECT_LE(name.size(), 255u);
    EXPECT_GE(name.size(), 252u) << "cut more than one escape";
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(suffix)) << name;
    std::string escaped = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    EXPECT_TRUE(CleanlyEscaped(escaped)) << name;
    EXPECT_TRUE(EscapeForUnitName(program).starts_with(escaped)) << name;
  }
}

}  // namespace
}  // namespace vlx32
