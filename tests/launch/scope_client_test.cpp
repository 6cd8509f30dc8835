// Each started program in a scope of its own: against a stand-in for systemd's user
// manager on a private bus (applying scopes on the cgroup-v1 hierarchies as systemd
// 252 does), against a real systemd user manager that tests/with_real_user_manager.sh
// runs for the test, confined, and against buses that fail.
#include "launch/io_priority.h"
#include "launch/desktop_start.h"
#include "launch/launcher.h"
#include "launch/priority.h"
#include "launch/scope_client.h"
#include "launch/sd_bus_library.h"
#include "tests/support/class_flags.h"
#include "tests/support/probe_fixture.h"
#include "tests/support/probe_support.h"
#include "tests/support/requirements.h"
#include "tests/support/saved_environment.h"

#include <gtest/gtest.h>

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

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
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
const fs::path kUnified = "/sys/fs/cgroup";

bool OnCgroup2() {
  struct statfs top {};
  return statfs(kUnified.c_str(), &top) == 0 && top.f_type == CGROUP2_SUPER_MAGIC;
}

// Groups standing in for the user manager's app.slice, made for this test and removed
// with every scope group under them. On cgroup v1 on the cpu hierarchy and, where it is
// mounted, on name=systemd. On cgroup v2 a subtree of its own with the cpu controller,
// delegated as systemd delegates a user's: app.slice and a group "launcher" for the
// programs that start others, so that a manager of the same user may move them.
class SliceGroup {
 public:
  SliceGroup() {
    FName = "vlx32-test-" + std::to_string(getpid()) + "-" + std::to_string(++FCount);
    std::error_code error;
    if (FVersion == 2) {
      FWritable = EnableCpu(kUnified, error) && fs::create_directory(top(), error) && EnableCpu(top(), error) &&
                  fs::create_directory(top() / "launcher", error) && fs::create_directory(dir(), error) &&
                  EnableCpu(dir(), error);
      FWhyNot = error ? error.message() : "";
      FUnits = FWritable;
      return;
    }
    FWritable = fs::create_directory(kCpuHierarchy / FName, error) &&
                fs::create_directory(kCpuHierarchy / FName / "app.slice", error);
    FWhyNot = error.message();
    FUnits = FWritable && fs::exists(kUnitHierarchy / "cgroup.procs") &&
             fs::create_directory(kUnitHierarchy / FName, error) &&
             fs::create_directory(kUnitHierarchy / FName / "app.slice", error);
  }
  ~SliceGroup() {
    const std::vector<fs::path> hierarchies =
        FVersion == 2 ? std::vector<fs::path>{kUnified} : std::vector<fs::path>{kCpuHierarchy, kUnitHierarchy};
    for (const fs::path& hierarchy : hierarchies) {
      std::error_code ignored;
      fs::path top = hierarchy / FName;
      for (const char* below : {"app.slice", "launcher"}) {
        if (!fs::exists(top / below, ignored)) continue;
        for (const auto& scope : fs::directory_iterator(top / below, ignored))
          if (scope.is_directory(ignored)) Remove(hierarchy, scope.path());
        Remove(hierarchy, top / below);
      }
      if (fs::exists(top, ignored)) Remove(hierarchy, top);
    }
  }
  SliceGroup(const SliceGroup&) = delete;
  SliceGroup& operator=(const SliceGroup&) = delete;
  int version() const { return FVersion; }
  bool writable() const { return FWritable; }
  // Whether the unit a process is in shows in its groups: on name=systemd as systemd's
  // units are on v1, always on v2.
  bool hasUnits() const { return FUnits; }
  const std::string& whyNot() const { return FWhyNot; }
  fs::path dir() const { return (FVersion == 2 ? kUnified : kCpuHierarchy) / FName / "app.slice"; }
  fs::path unitDir() const { return FVersion == 2 ? dir() : kUnitHierarchy / FName / "app.slice"; }
  // The slice's path as /proc/PID/cgroup names it, on either hierarchy.
  std::string named() const { return "/" + FName + "/app.slice"; }
  std::string named(const std::string& scope) const { return named() + "/" + scope; }
  // `argv` run in the group "launcher" on v2 (it joins as root, then drops its rights
  // as argv says); as it is on v1.
  std::vector<std::string> Entering(const std::vector<std::string>& argv) const {
    if (FVersion != 2) return argv;
    return Joined({"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", (top() / "launcher" / "cgroup.procs").string()},
                  argv);
  }
  // Makes the groups the user `uid`'s to write in, as a user manager's are; on v2 with
  // the top's cgroup.procs, which a move between its children needs.
  void GiveTo(uid_t uid) {
    if (FVersion == 2 && lchown((top() / "cgroup.procs").c_str(), uid, uid) != 0) FGiven = false;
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
  fs::path top() const { return kUnified / FName; }

  // The cpu controller for the groups below `group`.
  static bool EnableCpu(const fs::path& group, std::error_code& error) {
    if (ReadBytes(group / "cgroup.subtree_control").find("cpu") != std::string::npos) return true;
    std::ofstream(group / "cgroup.subtree_control") << "+cpu";
    if (ReadBytes(group / "cgroup.subtree_control").find("cpu") != std::string::npos) return true;
    error = std::make_error_code(std::errc::operation_not_supported);
    return false;
  }

  // A program still running there goes back to the root group first; a group whose
  // last child has just gone may stay busy for a moment.
  static void Remove(const fs::path& hierarchy, const fs::path& group) {
    std::ifstream procs(group / "cgroup.procs");
    for (std::string pid; procs >> pid;) std::ofstream(hierarchy / "cgroup.procs") << pid;
    for (int attempt = 0; attempt < 50 && rmdir(group.c_str()) != 0 && errno == EBUSY; ++attempt)
      std::this_thread::sleep_for(20ms);
  }

  static inline const int FVersion = OnCgroup2() ? 2 : 1;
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
    test::SetOrUnset("DBUS_SESSION_BUS_ADDRESS", address ? address->c_str() : nullptr);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }

 private:
  test::SavedEnvironment FSaved{"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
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
    if (!RunAs().empty()) {
      VLX32_NEEDS_ROOT("to run the bus and the manager as nobody", test::Right::BecomeOtherUsers,
                       test::Right::GiveFilesAway);
    }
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

  // Starts the stand-in; with the slice group when `applyScopes`, and `more` options.
  void StartStandIn(const std::string& mode, bool applyScopes, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {VLX32_STAND_IN, "--log", (FScratch / "calls").string(), "--ready",
                                     (FScratch / "ready").string(), "--mode", mode};
    argv.insert(argv.end(), more.begin(), more.end());
    if (applyScopes) argv.insert(argv.end(), {"--slice-dir", FSlice.dir().string()});
    // On v2 the scope's one group is both.
    if (applyScopes && FSlice.version() == 2) argv.insert(argv.end(), {"--cgroup-version", "2"});
    if (applyScopes && FSlice.version() == 1 && FSlice.hasUnits())
      argv.insert(argv.end(), {"--unit-dir", FSlice.unitDir().string()});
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

// Where the stand-in keeps its scopes, in `slice`.
ManagerGroups Where(const SliceGroup& slice) {
  return {slice.version(), slice.named(), slice.version() == 2 ? kUnified : kCpuHierarchy};
}

// The program's group where its CPU settings are: the cpu hierarchy's on v1.
std::string CpuGroup(const SliceGroup& slice, const ProbeReport& report) {
  return slice.version() == 2 ? report.at("cgroup.") : CpuLine(report);
}

// The program's group that names its unit: name=systemd's on v1.
std::string UnitGroup(const SliceGroup& slice, const ProbeReport& report) {
  return slice.version() == 2 ? report.at("cgroup.") : UnitLine(report);
}

// The program's group has CPUWeight=idle as systemd 252 writes it: cpu.shares 2 on
// v1, cpu.idle 1 on v2; or the weight 932 (shares 9543 on v1).
void ExpectIdleGroup(const SliceGroup& slice, const ProbeReport& report) {
  if (slice.version() == 2) {
    EXPECT_EQ(report.at("group.cpu.idle"), "1");
  } else {
    EXPECT_EQ(report.at("group.cpu.shares"), "2");
  }
}
void ExpectHighGroup(const SliceGroup& slice, const ProbeReport& report) {
  if (slice.version() == 2) {
    EXPECT_EQ(report.at("group.cpu.weight"), "932");
  } else {
    EXPECT_EQ(report.at("group.cpu.shares"), "9543");
  }
}

// The program is in `unit` from its first instruction, with the class's CPU share:
// what the kernel shows, read by the program itself.
void ExpectInScope(const ProbeReport& report, const ScopeRow& row, const std::string& unit,
                   const ManagerGroups& where) {
  const std::string group = where.slice + "/" + unit;
  if (where.version == 2) {
    EXPECT_EQ(report.at("cgroup."), group) << "the program ran its first instruction elsewhere";
    // systemd enables the cpu controller below the slice only while one of its units
    // sets a weight: a lone scope at the defaults has no cpu files at all.
    if (row.flags == kIdle) {
      EXPECT_EQ(report.at("group.cpu.idle"), "1");
    } else if (row.shares.empty()) {
      EXPECT_NE(report.at("group.cpu.idle"), "1");
    } else {
      EXPECT_EQ(report.at("group.cpu.idle"), "0");
    }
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
    GTEST_SKIP() << "the groups for a stand-in slice cannot be made here: " << FSlice.whyNot();
  VLX32_NEEDS_ROOT("for the classes", test::Right::RaiseClasses);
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
  ExpectInScope(report, row, unit, Where(FSlice));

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

// An application's scope is named after its desktop file ID, as the desktops name
// theirs, so a system monitor groups it with the application; its weight is the class's.
TEST_F(StandInTest, ApplicationIsInAScopeNamedAfterItsDesktopFileId) {
  if (!FSlice.writable() || !FSlice.hasUnits())
    GTEST_SKIP() << "the groups for a stand-in slice cannot be made here: " << FSlice.whyNot();
  StartStandIn("systemd-252", true);
  fs::create_directories(FScratch / "data/applications/org.example");
  const fs::path entry = FScratch / "data/applications/org.example/Probe.desktop";
  test::WriteFile(entry, "[Desktop Entry]\nType=Application\nName=Probe\nExec=" + FProbe.string() + " --app\n");
  const LaunchResult result = [&] {
    const test::SavedEnvironment saved{"XDG_DATA_HOME"};
    setenv("XDG_DATA_HOME", (FScratch / "data").c_str(), 1);
    FOwnChildren = test::UnreapedChildren();
    return StartDesktopEntry(entry.string(), kIdle, {});
  }();
  ASSERT_TRUE(result.ok()) << result.refusal;
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the probe did not report";
  EXPECT_EQ(report->at("argv1"), "--app");
  // '-' stands for the subfolder, and is escaped in the unit's name as systemd-escape does.
  const std::string unit = "app-vlx32-org.example\\x2dProbe-" + report->at("pid") + ".scope";
  EXPECT_EQ(result.scope, unit);
  ExpectInScope(*report, kScopeRows[0], unit, Where(FSlice));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The log writes a backslash as two.
  EXPECT_EQ(calls.back()["name"], Quoted("app-vlx32-org.example\\\\x2dProbe-" + report->at("pid") + ".scope"));
  EXPECT_EQ(calls.back()["property.CPUWeight"], "t 0");
  ExpectScheduling(*report, kIdleScheduling);
  EXPECT_EQ(test::UnreapedChildren(), FOwnChildren);
}

// vlx32 itself, from a command line where no window can be opened (as in CI), or
// offscreen otherwise: the program it starts is in its scope.
TEST_F(StandInTest, CommandLineStartIsInItsScope) {
  if (!FSlice.writable()) GTEST_SKIP() << "the groups for a stand-in slice cannot be made here: " << FSlice.whyNot();
  StartStandIn("systemd-252", true);
  test::RunResult run = test::Run({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                   "DBUS_SESSION_BUS_ADDRESS=" + FBus->address(),
                                   "XDG_RUNTIME_DIR=" + (FScratch / "runtime").string(),
                                   "XDG_CONFIG_HOME=" + (FScratch / "config").string(), VLX32_EXECUTABLE, FProbe.string(),
                                   "/I"});
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the probe did not report";
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  std::string unit = "app-vlx32-probe-" + (*report)["pid"] + ".scope";
  EXPECT_EQ(CpuGroup(FSlice, *report), FSlice.named(unit));
  ExpectIdleGroup(FSlice, *report);
  if (FSlice.hasUnits()) {
    EXPECT_EQ(UnitGroup(FSlice, *report), FSlice.named(unit));
  }
}

// The bus, the manager stand-in and vlx32 all run as a user without rights, as on a
// desktop: High cannot lower the nice value, but the scope's weight needs no right.
class UnprivilegedScopeTest : public StandInTest {
 protected:
  std::vector<std::string> RunAs() const override { return kAsNobody; }
  // `command` run as nobody in the stand-in's slice, on its bus, with the probe told
  // where to report and how long to linger.
  test::RunResult RunOnTheStandInsBus(const std::vector<std::string>& command, const fs::path& report,
                                      int lingerMs) {
    return test::Run(Joined({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                             "DBUS_SESSION_BUS_ADDRESS=" + FBus->address(),
                             "XDG_RUNTIME_DIR=" + (FScratch / "runtime").string(), "VLX32_PROBE_OUT=" + report.string(),
                             "VLX32_PROBE_LINGER_MS=" + std::to_string(lingerMs)},
                            FSlice.Entering(test::AsUser(test::kNobody, command))));
  }
};

TEST_F(UnprivilegedScopeTest, HighWithoutRightStillGetsTheScopesWeight) {
  VLX32_NEEDS_ROOT("to drop to nobody", test::Right::BecomeOtherUsers);
  if (!FSlice.writable() || !FSliceForOthers)
    GTEST_SKIP() << "the groups for a stand-in slice cannot be made here: " << FSlice.whyNot();
  StartStandIn("systemd-252", true);
  ShareWithOthers(VLX32_LAUNCH_HELPER);
  test::RunResult helper = test::Run(Joined(
      {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + FBus->address(), "XDG_RUNTIME_DIR=" + (FScratch / "runtime").string()},
      FSlice.Entering(
          test::AsUser(test::kNobody, {(FScratch / "launch_helper").string(), FProbe.string(), std::to_string(kHigh)}))));
  ASSERT_EQ(helper.exitCode, 0) << helper.output << helper.errors;
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the probe did not report";

  std::string unit = "app-vlx32-probe-" + (*report)["pid"] + ".scope";
  EXPECT_EQ(CpuGroup(FSlice, *report), FSlice.named(unit));
  ExpectHighGroup(FSlice, *report);
  ExpectScheduling(*report, {"other", 0, 0, ioprio::kClassBestEffort});
}

// What the command line says of it: the scope's weight and the nice the program has.
TEST_F(UnprivilegedScopeTest, CommandLineHighWithoutRightNamesTheScopesWeight) {
  VLX32_NEEDS_ROOT("to drop to nobody", test::Right::BecomeOtherUsers);
  if (!FSlice.writable() || !FSliceForOthers)
    GTEST_SKIP() << "the groups for a stand-in slice cannot be made here: " << FSlice.whyNot();
  StartStandIn("systemd-252", true);
  test::LetOthersRun(FProbe);
  test::RunResult run = test::Run(Joined(
      {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
       "DBUS_SESSION_BUS_ADDRESS=" + FBus->address(), "XDG_RUNTIME_DIR=" + (FScratch / "runtime").string()},
      FSlice.Entering(test::AsUser(test::kNobody, {VLX32_EXECUTABLE, FProbe.string(), "/H"}))));
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the probe did not report";

  std::string unit = "app-vlx32-probe-" + (*report)["pid"] + ".scope";
  EXPECT_EQ(CpuGroup(FSlice, *report), FSlice.named(unit));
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
  if (!FSlice.writable()) GTEST_SKIP() << "the groups for a stand-in slice cannot be made here: " << FSlice.whyNot();
  if (!fs::exists("/usr/bin/systemd-run")) GTEST_SKIP() << "needs systemd-run (package systemd)";
  StartStandIn("systemd-252", true);
  // systemd-run tries the manager's private socket under XDG_RUNTIME_DIR first, then the bus.
  test::RunResult run = test::Run({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + FBus->address(),
                                   "XDG_RUNTIME_DIR=" + (FScratch / "runtime").string(), "/usr/bin/systemd-run",
                                   "--user", "--scope", "--quiet", "-p", "CPUWeight=idle", "/bin/cat",
                                   "/proc/self/cgroup"});
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  const std::string& said = run.output;

  // The cpu hierarchy's line on v1, the one line on v2.
  const std::string key = FSlice.version() == 2 ? "0::" : ":cpu:";
  auto at = said.find(key), name = said.rfind('/');
  ASSERT_TRUE(at != std::string::npos && name != std::string::npos && name > at) << said;
  at += key.size();
  std::string group = said.substr(at, said.find('\n', at) - at), unit = group.substr(group.rfind('/') + 1);
  EXPECT_TRUE(unit.starts_with("run-") && unit.ends_with(".scope")) << said;
  EXPECT_EQ(group, FSlice.named(unit));
  if (FSlice.version() == 2) {
    EXPECT_EQ(FirstLine(FSlice.dir() / unit / "cpu.idle"), "1");
  } else {
    EXPECT_EQ(FirstLine(FSlice.dir() / unit / "cpu.shares"), "2");
  }
}

// In a PID namespace of its own (bubblewrap, firejail, a rootless container) that
// reaches the session bus, a pid from inside names another process to the manager:
// none is asked, so none is moved, and the debug line says why. The stand-in moves
// nothing here, so even a call that names a foreign pid moves no process.
TEST_F(StandInTest, LauncherInAPidNamespaceOfItsOwnAsksNoManager) {
  if (test::Run({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"}).exitCode != 0)
    GTEST_SKIP() << "cannot make a PID namespace here (needs root)";
  StartStandIn("systemd-252", false);
  // The shell, PID 1 there, stays until the program has reported: its end ends them all.
  test::RunResult run = test::Run(
      {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/usr/bin/env",
       "DBUS_SESSION_BUS_ADDRESS=" + FBus->address(), "XDG_RUNTIME_DIR=" + (FScratch / "runtime").string(),
       "VLX32_DEBUG=scope", "VLX32_PROBE_OUT=" + FReport.string(), "/bin/sh", "-c",
       "\"$0\" \"$@\"; status=$?; for i in $(seq 200); do [ -e \"$VLX32_PROBE_OUT\" ] && break; sleep 0.05; done; "
       "exit $status",
       VLX32_LAUNCH_HELPER, FProbe.string(), std::to_string(kNormal)});
  EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
  EXPECT_TRUE(test::WaitForReport(FReport)) << "the program did not start";
  EXPECT_EQ(Calls().size(), 0u) << "the manager was asked to move a pid of the namespace's";
  EXPECT_NE(run.errors.find("vlx32: no scope for " + FProbe.string() + ": stage=pid-namespace"), std::string::npos)
      << run.errors;
}

// A manager slower than the start's bound (a desktop at login, a loaded or emulated
// machine): the program starts without its scope, the job is followed on, and what
// came of it is told once the manager has finished.
class SlowManagerTest : public StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!FSlice.writable() || !FSlice.hasUnits())
      GTEST_SKIP() << "the cgroup-v1 cpu and name=systemd hierarchies are not writable here: " << FSlice.whyNot();
  }

  // The probe started by `starter` (vlx32 or the launch helper) with the scope's debug
  // line on, from a command line with no display.
  test::RunResult Start(const std::string& starter, const std::string& flags, int lingerMs) {
    return test::Run({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                      "XDG_CONFIG_HOME=" + (FScratch / "config").string(), "VLX32_DEBUG=scope",
                      "VLX32_PROBE_LINGER_MS=" + std::to_string(lingerMs), starter, FProbe.string(), flags});
  }

  // The group of process `pid` on systemd's own hierarchy now, "" once it has gone.
  static std::string UnitGroupOf(const std::string& pid) {
    std::string table = ReadBytes("/proc/" + pid + "/cgroup");
    auto at = table.find(":name=systemd:");
    return at == std::string::npos ? "" : table.substr(at + 14, table.find('\n', at) - at - 14);
  }
};

TEST_F(SlowManagerTest, ProgramGetsItsScopeLateAndTheCommandLineSaysSo) {
  StartStandIn("systemd-252", true, {"--job-delay-ms", "800"});
  test::RunResult run = Start(VLX32_EXECUTABLE, "/N", 4000);
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the program did not start";
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  std::string unit = "app-vlx32-probe-" + (*report)["pid"] + ".scope";
  EXPECT_NE(UnitLine(*report), FSlice.named(unit)) << "the manager was quicker than the bound";
  EXPECT_EQ(UnitGroupOf((*report)["pid"]), FSlice.named(unit)) << "the job was not run";
  EXPECT_EQ(run.errors, "vlx32: late scope for " + FProbe.string() + ": unit=" + unit + "\n" +
                            "vlx32: " + FProbe.string() + ": in its scope " + unit +
                            " with CPU weight 100 only after it had started: the manager took longer than 250 ms\n");
  EXPECT_EQ(Calls().back().count("stopped"), 0u) << "the scope the program is in was stopped";
}

// The program has exited before the late job runs: its job is withdrawn, or the
// manager would leave the scope active and empty for good (systemd 252), or move
// whatever process has the pid by then.
TEST_F(SlowManagerTest, JobOfAProgramThatHasGoneIsWithdrawn) {
  StartStandIn("systemd-252", true, {"--job-delay-ms", "1500"});
  test::RunResult run = Start(VLX32_LAUNCH_HELPER, std::to_string(kIdle), 0);
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the program did not start";
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  std::string unit = "app-vlx32-probe-" + (*report)["pid"] + ".scope";
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["canceled"], Quoted(unit)) << "the job was left to make an empty scope";
  EXPECT_NE(run.errors.find("late scope " + (*report)["pid"] + " -"), std::string::npos) << run.errors;
}

// A job that ended "done" without the program in its scope (a manager that may not
// move it) leaves the scope active with nothing in it: it is stopped.
TEST_F(StandInTest, ScopeThatDoesNotHoldTheProgramIsStopped) {
  StartStandIn("systemd-252", false);  // makes no groups: moves nothing
  test::RunResult run = test::Run({"/usr/bin/env", "VLX32_DEBUG=scope", VLX32_LAUNCH_HELPER, FProbe.string(),
                                   std::to_string(kNormal)});
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the program did not start";
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  std::string unit = "app-vlx32-probe-" + (*report)["pid"] + ".scope";
  EXPECT_NE(run.errors.find("vlx32: no scope for " + FProbe.string() + ": stage=not-in-scope"), std::string::npos)
      << run.errors;
  std::string stopped;
  for (auto until = std::chrono::steady_clock::now() + 5s; stopped.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    auto calls = Calls();
    if (!calls.empty()) stopped = calls.back()["stopped"];
  }
  EXPECT_EQ(stopped, Quoted(unit)) << "the empty scope stays";
}

// A job still waiting when the follower's bound ends is withdrawn: no scope comes after.
TEST_F(SlowManagerTest, JobStillWaitingAtTheEndIsWithdrawn) {
  StartStandIn("systemd-252", true, {"--job-delay-ms", std::to_string((kScopeBound + kLateScopeBound + 3s).count())});
  test::RunResult run = Start(VLX32_LAUNCH_HELPER, std::to_string(kNormal), 20000);
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the program did not start";
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  std::string unit = "app-vlx32-probe-" + (*report)["pid"] + ".scope";
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["canceled"], Quoted(unit)) << "the job was left to make its scope later";
  EXPECT_NE(run.errors.find("vlx32: no scope for " + FProbe.string() + ": stage=timed-out"), std::string::npos)
      << run.errors;
  kill(std::stoi((*report)["pid"]), SIGKILL);
}

// The command form waits for a late manager before it becomes the command: nobody
// could follow the job after the exec, so the command starts in its scope or in none.
TEST_F(SlowManagerTest, CommandFormWaitsForALateManagerAndStartsInItsScope) {
  StartStandIn("systemd-252", true, {"--job-delay-ms", "800"});
  test::RunResult run = test::Run({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", VLX32_EXECUTABLE, "/N",
                                   "--", FProbe.string()});
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the command did not start";
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  std::string unit = "app-vlx32-probe-" + (*report)["pid"] + ".scope";
  EXPECT_EQ(UnitLine(*report), FSlice.named(unit)) << "the command ran its first instruction outside its scope";
}

TEST_F(SlowManagerTest, CommandFormWithdrawsAJobStillWaitingAndSaysSo) {
  StartStandIn("systemd-252", true, {"--job-delay-ms", std::to_string((kScopeBound + kLateScopeBound + 3s).count())});
  test::RunResult run = test::Run({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", VLX32_EXECUTABLE, "/I",
                                   "--", FProbe.string()});
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the command did not start";
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  std::string unit = "app-vlx32-probe-" + (*report)["pid"] + ".scope";
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["canceled"], Quoted(unit)) << "the job was left to make its scope after the exec";
  EXPECT_NE(UnitLine(*report), FSlice.named(unit));
  ExpectScheduling(*report, kIdleScheduling);
  EXPECT_EQ(run.errors, "vlx32: " + FProbe.string() +
                            ": runs without a scope of its own: the manager did not make it within 5250 ms\n");
}

// vlx32 SWITCH -- PROBE: vlx32 moves itself into the scope and becomes the probe.
std::vector<std::string> CommandForm(const std::string& vlx32, std::uint32_t flags, const std::string& probe) {
  return {vlx32, std::string(FindPriorityClass(flags)->cliSwitch), "--", probe};
}

// Where the session bus answers but libsystemd cannot be loaded (a broken or partial
// install: here an empty file in its place, in a mount namespace of the start's own),
// the program starts in its class without a scope, in both forms, and the debug line
// names the loader's reason. The manager is never asked.
TEST_F(StandInTest, StartWithoutLibsystemdHasNoScopeAndSaysWhy) {
  VLX32_NEEDS_ROOT("for the class", test::Right::RaiseClasses);
  if (test::Run({VLX32_PRIVATE_MOUNTS, "/bin/true"}).exitCode != 0)
    GTEST_SKIP() << "cannot make a mount namespace here (needs root)";
  void* library = dlopen(kSdBusLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  Dl_info where{};
  ASSERT_NE(dladdr(dlsym(library, "sd_bus_new"), &where), 0);
  const std::string file = fs::canonical(where.dli_fname).string();
  StartStandIn("systemd-252", false);
  struct Form {
    const char* name;
    std::vector<std::string> argv;
  };
  for (const Form& form : {Form{"program form", {VLX32_EXECUTABLE, FProbe.string(), "/H"}},
                           Form{"command form", CommandForm(VLX32_EXECUTABLE, kHigh, FProbe.string())}}) {
    SCOPED_TRACE(form.name);
    fs::remove(FReport);
    test::RunResult run = test::Run(Joined(
        {VLX32_PRIVATE_MOUNTS, "/bin/sh", "-c", "mount --bind /dev/null \"$0\" && exec \"$@\"", file,
         "/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS=" + FBus->address(),
         "XDG_RUNTIME_DIR=" + (FScratch / "runtime").string(), "VLX32_DEBUG=scope",
         "VLX32_PROBE_OUT=" + FReport.string()},
        form.argv));
    EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
    auto report = test::WaitForReport(FReport);
    ASSERT_TRUE(report) << "the program did not start: " << run.errors;
    ExpectScheduling(*report, {"other", 0, -10, ioprio::kClassBestEffort});
    EXPECT_EQ(Calls().size(), 0u);
    EXPECT_NE(run.errors.find("vlx32: no scope for " + FProbe.string() + ": stage=connect errno=ELIBACC error=" +
                              std::string(where.dli_fname) + ": file too short\n"),
              std::string::npos)
        << run.errors;
  }
}

// A bus socket that takes connections and never says a word.
class SilentSocket {
 public:
  explicit SilentSocket(const fs::path& path) {
    FFd = test::ListenOn(path, 8);
  }
  ~SilentSocket() {
    if (FFd >= 0) close(FFd);
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  bool up() const { return FFd >= 0; }

 private:
  int FFd = -1;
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
  VLX32_NEEDS_ROOT("for the class", test::Right::RaiseClasses);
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

// The command form on the same failures: the command still runs in its class; one
// line says what the manager did, and nothing is said where no manager is there to ask.
TEST_P(ScopeFallbackTest, CommandRunsInItsClassAndTheLineSaysWhatTheManagerDid) {
  const FallbackRow& row = GetParam();
  std::optional<SilentSocket> silent;
  std::vector<std::string> bus = {"DBUS_SESSION_BUS_ADDRESS=" + FBus->address()};
  if (row.bus == FallbackRow::NoAddress) {
    bus = {"-u", "DBUS_SESSION_BUS_ADDRESS"};
  } else if (row.bus == FallbackRow::Silent) {
    silent.emplace(FScratch / "silent-bus");
    ASSERT_TRUE(silent->up());
    bus = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (FScratch / "silent-bus").string()};
  }
  if (row.standInMode) StartStandIn(row.standInMode, false);
  // env's "-u" before its assignments.
  std::vector<std::string> prefix = Joined({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"}, bus);
  prefix.push_back("XDG_RUNTIME_DIR=" + (FScratch / "runtime").string());
  test::RunResult run = test::Run(Joined(prefix, CommandForm(VLX32_EXECUTABLE, kIdle, FProbe.string())));
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the command did not run";
  ExpectScheduling(*report, kIdleScheduling);
  const std::string line = "vlx32: " + FProbe.string() + ": runs without a scope of its own: ";
  // A bus that never answers has the call queued as one whose reply never comes: both
  // are waited for until the late bound.
  switch (row.bus == FallbackRow::Silent ? 's' : row.standInMode ? row.standInMode[0] : '-') {
    case 'r': EXPECT_TRUE(run.errors.starts_with(line + "the manager refused it: ")) << run.errors; break;
    case 's': EXPECT_EQ(run.errors, line + "the manager did not make it within 5250 ms\n"); break;
    default: EXPECT_EQ(run.errors, "") << "no manager to ask: nothing to say"; break;
  }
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
  std::string v2Weight;   // its cpu.weight on cgroup v2, "" when not set
  std::string v2Idle;
  friend void PrintTo(const RetryRow& row, std::ostream* out) { *out << row.name; }
};

class ScopeRetryTest : public StandInTest, public ::testing::WithParamInterface<RetryRow> {};

TEST_P(ScopeRetryTest, IdleIsAskedAgainWithoutWhatTheManagerRefused) {
  const RetryRow& row = GetParam();
  if (!FSlice.writable()) GTEST_SKIP() << "the groups for a stand-in slice cannot be made here: " << FSlice.whyNot();
  VLX32_NEEDS_ROOT("for the class", test::Right::RaiseClasses);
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
  EXPECT_EQ(CpuGroup(FSlice, report), FSlice.named(unit));
  if (FSlice.version() == 2) {
    if (!row.v2Weight.empty()) {
      EXPECT_EQ(report["group.cpu.weight"], row.v2Weight);
    }
    EXPECT_EQ(report["group.cpu.idle"], row.v2Idle);
  } else {
    EXPECT_EQ(report["group.cpu.shares"], row.shares);
    EXPECT_EQ(report["group.cpu.idle"], row.idle);
  }
  ExpectScheduling(report, {"idle", 0, 0, ioprio::kClassIdle});
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ScopeRetryTest,
    ::testing::Values(RetryRow{"ManagerBefore252GetsTheLowestWeight", "before-252",
                               "org.freedesktop.DBus.Error.InvalidArgs", "t 1", "t 1", "10", "0", "1", "0"},
                      RetryRow{"ManagerWithoutIOWeightGetsIdleAlone", "without-io-weight",
                               "org.freedesktop.DBus.Error.PropertyReadOnly", "t 0", "", "2", "0", "", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Launches the probe with `flags` as a user without rights, reporting to `report`
// and staying `lingerMs` after: vlx32's launcher as that user runs it.
using LaunchAsUser = std::function<test::RunResult(std::uint32_t flags, const fs::path& report, int lingerMs)>;

// One row, run unchanged against the stand-in and against a real user manager: the
// program is in its scope from its first instruction with the class's share, and has
// what a user without rights may have. A row with a sibling starts that first and
// keeps it running in the slice meanwhile.
// `descriptorsOwn`: the program has only 0, 1 and 2, as the launcher hands them on;
// else (the command form) the caller's, which the row checks elsewhere.
void ExpectRowHolds(const ScopeRow& row, const fs::path& scratch, const LaunchAsUser& launch,
                    const ManagerGroups& where, bool descriptorsOwn = true) {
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
  if (descriptorsOwn) {
    EXPECT_EQ(report->at("fds"), "0,1,2");
  }
}

// The stand-in's side of a row: it, the bus and the launcher run as nobody, with the
// probe and the launcher where nobody may run them and the reports where it may write.
class NobodysRowTest : public UnprivilegedScopeTest, public ::testing::WithParamInterface<ScopeRow> {
 protected:
  void SetUp() override {
    UnprivilegedScopeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;  // the base needs the rights to drop to nobody
    if (!FSlice.writable() || !FSlice.hasUnits() || !FSliceForOthers)
      GTEST_SKIP() << "the groups for a stand-in slice cannot be made here: " << FSlice.whyNot();
    StartStandIn("systemd-252", true);
    if (HasFatalFailure()) return;
    ShareWithOthers(VLX32_LAUNCH_HELPER);
  }
};

class StandInRowsTest : public NobodysRowTest {};

TEST_P(StandInRowsTest, ProgramGetsItsClassesScope) {
  auto launch = [&](std::uint32_t flags, const fs::path& report, int lingerMs) {
    return RunOnTheStandInsBus({(FScratch / "launch_helper").string(), FProbe.string(), std::to_string(flags)},
                               report, lingerMs);
  };
  ExpectRowHolds(GetParam(), FScratch.path(), launch, Where(FSlice));
}

INSTANTIATE_TEST_SUITE_P(Classes, StandInRowsTest, ::testing::ValuesIn(kScopeRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The command form's rows: a class named, and no sibling, whose linger would hold a
// launch that waits for its command.
std::vector<ScopeRow> CommandFormRows() {
  std::vector<ScopeRow> rows;
  for (const ScopeRow& row : kScopeRows)
    if (row.flags != kNoPriorityClass && !row.sibling) rows.push_back(row);
  return rows;
}

class StandInCommandFormTest : public NobodysRowTest {};

TEST_P(StandInCommandFormTest, CommandGetsItsClassesScope) {
  auto launch = [&](std::uint32_t flags, const fs::path& report, int lingerMs) {
    return RunOnTheStandInsBus(CommandForm(VLX32_EXECUTABLE, flags, FProbe.string()), report, lingerMs);
  };
  ExpectRowHolds(GetParam(), FScratch.path(), launch, Where(FSlice), false);
}

INSTANTIATE_TEST_SUITE_P(Classes, StandInCommandFormTest, ::testing::ValuesIn(CommandFormRows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The command is vlx32's own process, in the scope the call named by that pid, and
// the lines say nothing of a scope that was made.
TEST_F(StandInTest, CommandFormIsVlx32ItselfInItsScope) {
  if (!FSlice.writable() || !FSlice.hasUnits())
    GTEST_SKIP() << "the groups for a stand-in slice cannot be made here: " << FSlice.whyNot();
  StartStandIn("systemd-252", true);
  std::vector<std::string> argv = Joined({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                          "DBUS_SESSION_BUS_ADDRESS=" + FBus->address(),
                                          "XDG_RUNTIME_DIR=" + (FScratch / "runtime").string()},
                                         FSlice.Entering(CommandForm(VLX32_EXECUTABLE, kIdle, FProbe.string())));
  test::RunResult run = test::Run(argv);
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the probe did not report";
  std::string unit = "app-vlx32-probe-" + (*report)["pid"] + ".scope";
  EXPECT_EQ(UnitGroup(FSlice, *report), FSlice.named(unit));
  ExpectIdleGroup(FSlice, *report);
  ExpectScheduling(*report, kIdleScheduling);
  // The command has the descriptors its caller had: none of vlx32's own (the bus's).
  test::RunResult direct = test::Run({"/usr/bin/env", "VLX32_PROBE_OUT=" + (FScratch / "direct").string(), FProbe});
  ASSERT_EQ(direct.exitCode, 0);
  auto directReport = test::WaitForReport(FScratch / "direct");
  ASSERT_TRUE(directReport);
  EXPECT_EQ((*report)["fds"], (*directReport)["fds"]);
}

// A manager that refuses: the command still runs, in its class, and one line says
// it has no scope of its own.
TEST_F(StandInTest, CommandFormWithoutItsScopeSaysSo) {
  StartStandIn("refuse", false);
  test::RunResult run = test::Run(Joined({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                          "DBUS_SESSION_BUS_ADDRESS=" + FBus->address(),
                                          "XDG_RUNTIME_DIR=" + (FScratch / "runtime").string()},
                                         CommandForm(VLX32_EXECUTABLE, kIdle, FProbe.string())));
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the probe did not report";
  ExpectScheduling(*report, kIdleScheduling);
  EXPECT_TRUE(run.errors.starts_with("vlx32: " + FProbe.string() + ": runs without a scope of its own: the manager refused it: "))
      << run.errors;
  EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
}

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
    ShareWithOthers(VLX32_LAUNCH_HELPER);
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
    return Joined({"/usr/bin/nsenter", "--mount", "--root", "--target", FManager, "--", "/usr/bin/setpriv", "--reuid=" + FUid,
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

// vlx32 SWITCH -- PROBE started as a desktop's terminal would: a service of the
// manager's, which it moves out of into its own scope before it becomes the probe.
class RealManagerCommandFormTest : public RealManager, public ::testing::WithParamInterface<ScopeRow> {};

TEST_P(RealManagerCommandFormTest, CommandGetsItsClassesScope) {
  fs::copy_file(VLX32_EXECUTABLE, FScratch / "vlx32");
  test::LetOthersRun(FScratch / "vlx32");
  auto launch = [&](std::uint32_t flags, const fs::path& report, int lingerMs) {
    return test::Run(AsManagersUser(Joined(
        {"/usr/bin/systemd-run", "--user", "--quiet", "--wait", "--collect", "--setenv=VLX32_PROBE_OUT=" + report.string(),
         "--setenv=VLX32_PROBE_LINGER_MS=" + std::to_string(lingerMs)},
        CommandForm((FScratch / "vlx32").string(), flags, FProbe.string()))));
  };
  ExpectRowHolds(GetParam(), FScratch.path(), launch, Groups(), false);
}

INSTANTIATE_TEST_SUITE_P(Classes, RealManagerCommandFormTest, ::testing::ValuesIn(CommandFormRows()),
                         [](const auto& info) { return std::string(info.param.name); });

// An application started from its desktop entry by vlx32 itself, as a service of
// the user's manager (a desktop's start): in app-vlx32-ID-PID.scope, at Idle's weight.
TEST_F(RealManager, ApplicationIsInAScopeNamedAfterItsDesktopFileId) {
  const fs::path entry = FScratch / "org.example.Probe.desktop";
  test::WriteFile(entry, "[Desktop Entry]\nType=Application\nName=Probe\nExec=" + FProbe.string() + " --app\n",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  test::RunResult started = test::Run(AsManagersUser(
      {"/usr/bin/systemd-run", "--user", "--quiet", "--wait", "--collect", "--setenv=VLX32_PROBE_OUT=" + FReport.string(),
       "--setenv=XDG_CONFIG_HOME=" + FScratch.path().string(), VLX32_EXECUTABLE, entry.string(), "/I"}));
  ASSERT_EQ(started.exitCode, 0) << started.output << started.errors;
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report) << "the probe did not report";
  EXPECT_EQ(report->at("argv1"), "--app");
  ExpectInScope(*report, kScopeRows[0], "app-vlx32-org.example.Probe-" + report->at("pid") + ".scope", Groups());
  ExpectScheduling(*report, kScopeRows[0].withoutRights);
}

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

// The real manager made slow: stopped (SIGSTOP) from just before the launch until
// well past the start's bound, as a loaded or emulated machine's is. The launcher
// runs inside the user's session, in a service that waits for a go.
struct SlowRealManagerRow {
  const char* name;
  int lingerMs;  // how long the program runs: 0, gone before the manager wakes
  friend void PrintTo(const SlowRealManagerRow& row, std::ostream* out) { *out << row.name; }
};

class SlowRealManagerTest : public RealManager, public ::testing::WithParamInterface<SlowRealManagerRow> {};

TEST_P(SlowRealManagerTest, LateScopeHoldsTheProgramOrIsGone) {
  const SlowRealManagerRow& row = GetParam();
  fs::path go = FScratch / "go", said = FScratch / "said", waiting = FScratch / "waiting";
  test::RunResult started = test::Run(AsManagersUser(
      {"/usr/bin/systemd-run", "--user", "--quiet", "--collect", "--setenv=VLX32_PROBE_OUT=" + FReport.string(),
       "--setenv=VLX32_PROBE_LINGER_MS=" + std::to_string(row.lingerMs), "/bin/sh", "-c",
       "touch \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.02; done; exec \"$3\" \"$4\" \"$5\" 2>\"$2\"",
       waiting.string(), go.string(), said.string(), (FScratch / "launch_helper").string(), FProbe.string(),
       std::to_string(kNormal)}));
  ASSERT_EQ(started.exitCode, 0) << started.output << started.errors;
  ASSERT_TRUE(WaitFor(waiting)) << "the service did not start";
  pid_t manager = std::stoi(FManager);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{manager};
  ASSERT_EQ(kill(manager, SIGSTOP), 0);
  test::WriteFile(go, "");
  auto report = test::WaitForReport(FReport);
  std::this_thread::sleep_for(kScopeBound + 500ms);
  kill(manager, SIGCONT);
  ASSERT_TRUE(report) << "the program did not start while the manager was stopped";
  std::string unit = "app-vlx32-probe-" + report->at("pid") + ".scope";
  ManagerGroups where = Groups();
  EXPECT_NE(where.version == 2 ? report->at("cgroup.") : UnitLine(*report), where.slice + "/" + unit)
      << "the manager answered within the bound";

  // The launcher exits once the job is through (or withdrawn) and the scope tidied.
  std::string units;
  for (auto until = std::chrono::steady_clock::now() + kLateScopeBound + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    units = test::Run(AsManagersUser({"/usr/bin/systemctl", "--user", "list-units", "--all", "--plain", "--no-legend",
                                      "app-vlx32-*"}))
                .output;
    if (ReadBytes(said).find("late scope") != std::string::npos && (row.lingerMs > 0 || units.empty())) break;
  }
  std::string told = ReadBytes(said);
  if (row.lingerMs > 0) {
    std::string table = ReadBytes("/proc/" + report->at("pid") + "/cgroup");
    EXPECT_NE(table.find(where.slice + "/" + unit + "\n"), std::string::npos) << "not in its scope late: " << table;
    EXPECT_NE(told.find("late scope " + report->at("pid") + " " + unit), std::string::npos) << told;
    kill(std::stoi(report->at("pid")), SIGKILL);
  } else {
    EXPECT_EQ(units, "") << "a scope stays behind without its program";
    EXPECT_NE(told.find("late scope " + report->at("pid") + " -"), std::string::npos) << told;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, SlowRealManagerTest,
                         ::testing::Values(SlowRealManagerRow{"StillRunning", 20000},
                                           SlowRealManagerRow{"GoneBeforeTheJob", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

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
  if (!FSlice.writable()) GTEST_SKIP() << "the groups for a stand-in slice cannot be made here: " << FSlice.whyNot();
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
    EXPECT_EQ(UnitGroup(FSlice, report), FSlice.named(second));
  }
}

}  // namespace
}  // namespace vlx32
