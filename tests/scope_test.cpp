// Each started program in a scope of its own: against a stand-in for systemd's user
// manager on a private bus (applying scopes on the cgroup-v1 cpu hierarchy), against
// a real user manager where one is reachable, and against buses that fail.
#include "launch/io_priority.h"
#include "launch/launcher.h"
#include "launch/priority.h"
#include "launch/scope_client.h"
#include "tests/class_flags.h"
#include "tests/probe_fixture.h"
#include "tests/probe_support.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vlx32 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ProbeReport;

using namespace test::flags;

// Far above the bound and far below sd-bus's own 25 s: a hang, not a speed figure.
constexpr auto kHangCeiling = kScopeBound + 1500ms;

const fs::path kCpuHierarchy = "/sys/fs/cgroup/cpu";

std::string ReadWhole(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string FirstLine(const fs::path& file) {
  std::string text = ReadWhole(file);
  return text.substr(0, text.find('\n'));
}

// A program started with `argv` and `env`, ended (SIGTERM, then reaped) on destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args, envp;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    if (posix_spawn(&FPid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) FPid = -1;
  }
  ~Child() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    while (waitpid(FPid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return FPid > 0; }

 private:
  pid_t FPid = -1;
};

bool WaitFor(const fs::path& file, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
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

std::vector<std::string> Prefixed(std::vector<std::string> prefix, const std::vector<std::string>& command) {
  prefix.insert(prefix.end(), command.begin(), command.end());
  return prefix;
}

// A private session bus, on a socket in a scratch folder, run by `runAs` (a prefix).
class PrivateBus {
 public:
  PrivateBus(const fs::path& folder, const std::vector<std::string>& runAs)
      : FAddress("unix:path=" + (folder / "bus").string()),
        FDaemon(Prefixed(runAs, {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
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

// A group standing in for the user manager's app.slice, made for this test and
// removed with every scope group under it.
class SliceGroup {
 public:
  SliceGroup() {
    FTop = kCpuHierarchy / ("vlx32-test-" + std::to_string(getpid()) + "-" + std::to_string(++FCount));
    std::error_code error;
    FWritable = fs::create_directory(FTop, error) && fs::create_directory(FTop / "app.slice", error);
    FWhyNot = error.message();
  }
  ~SliceGroup() {
    std::error_code ignored;
    if (fs::exists(FTop / "app.slice", ignored)) {
      for (const auto& scope : fs::directory_iterator(FTop / "app.slice", ignored)) Remove(scope.path());
      Remove(FTop / "app.slice");
    }
    Remove(FTop);
  }
  SliceGroup(const SliceGroup&) = delete;
  SliceGroup& operator=(const SliceGroup&) = delete;
  bool writable() const { return FWritable; }
  const std::string& whyNot() const { return FWhyNot; }
  fs::path dir() const { return FTop / "app.slice"; }
  // The group's path as /proc/PID/cgroup names it.
  std::string named(const std::string& scope) const {
    return "/" + fs::relative(FTop, kCpuHierarchy).string() + "/app.slice/" + scope;
  }

 private:
  // A program still running there goes back to the root group first; a group whose
  // last child has just gone may stay busy for a moment.
  static void Remove(const fs::path& group) {
    std::ifstream procs(group / "cgroup.procs");
    for (std::string pid; procs >> pid;) std::ofstream(kCpuHierarchy / "cgroup.procs") << pid;
    for (int attempt = 0; attempt < 50 && rmdir(group.c_str()) != 0 && errno == EBUSY; ++attempt)
      std::this_thread::sleep_for(20ms);
  }

  static inline int FCount = 0;
  fs::path FTop;
  bool FWritable = false;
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
  return {result, took, ReadWhole(caught)};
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
      if (FSlice.writable()) {
        for (const auto& entry : fs::recursive_directory_iterator(FSlice.dir()))
          if (lchown(entry.path().c_str(), 65534, 65534) != 0) break;
        if (chown(FSlice.dir().c_str(), 65534, 65534) != 0) FSliceForOthers = false;
      }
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
    FStandIn.emplace(Prefixed(RunAs(), argv), EnvironmentWith(FBus->address(), FScratch / "runtime"));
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
  const char* className;  // nullptr: none named
  std::string cpuWeight;  // the property as logged, "" when not sent
  std::string ioWeight;
  std::string shares;     // the group's cpu.shares, as the program sees it
  std::string idle;       // the group's cpu.idle
  Scheduling scheduling;  // for RealTime, where the group admits SCHED_RR
  friend void PrintTo(const ScopeRow& row, std::ostream* out) { *out << row.name; }
};

const ScopeRow kScopeRows[] = {
    {"Idle", kIdle, "idle", "t 0", "t 1", "3", "1", {"idle", 0, 0, ioprio::kClassIdle}},
    {"Normal", kNormal, "normal", "", "", "1024", "0", {"other", 0, 0, ioprio::kClassNone}},
    {"High", kHigh, "high", "t 932", "", "9543", "0", {"other", 0, -10, ioprio::kClassBestEffort}},
    {"RealTime", kRealTime, "real-time", "t 932", "", "9543", "0", {"rr", 10, 0, ioprio::kClassBestEffort}},
    // No class named: the starter's own scheduling, and a scope at the defaults.
    {"NoneNamed", kNoPriorityClass, nullptr, "", "", "1024", "0", {}},
};

// Where the kernel schedules real-time tasks per group and a new group has no
// real-time time (cpu.rt_runtime_us 0), SCHED_RR is refused there: High's steps.
Scheduling InScope(const ScopeRow& row, const fs::path& group) {
  if (row.flags != kRealTime) return row.scheduling;
  std::string runtime = FirstLine(group / "cpu.rt_runtime_us");
  if (runtime == "0" || !test::MayUseRealTime(row.scheduling.rtprio)) return {"other", 0, -10, ioprio::kClassBestEffort};
  return row.scheduling;
}

class ScopePerClassTest : public StandInTest, public ::testing::WithParamInterface<ScopeRow> {};

TEST_P(ScopePerClassTest, ProgramStartsInAScopeWithTheClassesWeights) {
  const ScopeRow& row = GetParam();
  if (!FSlice.writable()) GTEST_SKIP() << "the cgroup-v1 cpu hierarchy is not writable here: " << FSlice.whyNot();
  if (geteuid() != 0) GTEST_SKIP() << "needs root (CAP_SYS_NICE) for the classes";
  StartStandIn("systemd-252", true);
  ProbeReport report = LaunchAndReport(row.flags);
  ASSERT_FALSE(report.empty());

  std::string unit = "app-vlx32-probe-" + report["pid"] + ".scope";
  EXPECT_EQ(report["cgroup.cpu"], FSlice.named(unit)) << "the program ran its first instruction elsewhere";
  EXPECT_EQ(report["group.cpu.shares"], row.shares);
  EXPECT_EQ(report["group.cpu.idle"], row.idle);

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  Call& call = calls[0];
  EXPECT_EQ(call["name"], Quoted(unit));
  EXPECT_EQ(call["mode"], Quoted("fail"));
  EXPECT_EQ(call["property.Description"],
            "s " + Quoted(FProbe.string() + (row.className ? std::string(" in the ") + row.className + " class" : "") +
                          ", started by vlx32"));
  EXPECT_EQ(call["property.Slice"], "s " + Quoted("app.slice"));
  EXPECT_EQ(call["property.PIDs"], "au [" + report["pid"] + "]");
  EXPECT_EQ(call["property.CPUWeight"], row.cpuWeight);
  EXPECT_EQ(call["property.IOWeight"], row.ioWeight);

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
  EXPECT_EQ((*report)["group.cpu.idle"], "1");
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
  test::RunResult helper = test::Run(Prefixed(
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
  test::RunResult run = test::Run(Prefixed(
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
  EXPECT_EQ(FirstLine(FSlice.dir() / unit / "cpu.idle"), "1");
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
                               "org.freedesktop.DBus.Error.PropertyReadOnly", "t 0", "", "3", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether the session bus of this environment has a systemd user manager on it.
bool RealManagerReachable() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int has = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", &error, &reply, "s", "org.freedesktop.systemd1") >= 0)
    sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_close_unref(bus);
  return has != 0;
}

class RealManagerTest : public ProbeTest, public ::testing::WithParamInterface<ScopeRow> {
 protected:
  void SetUp() override {
    if (!RealManagerReachable()) GTEST_SKIP() << "no systemd user manager on this session bus (a desktop has one)";
    ProbeTest::SetUp();
  }
};

TEST_P(RealManagerTest, ProgramStartsInAScopeWithTheClassesWeights) {
  const ScopeRow& row = GetParam();
  ASSERT_TRUE(LaunchProgram(FProbe.string(), row.flags).ok());
  auto found = test::WaitForReport(FReport);
  ASSERT_TRUE(found) << "the probe did not report";
  ProbeReport& report = *found;
  std::string unit = "app-vlx32-probe-" + report["pid"] + ".scope";
  std::string group = report.count("cgroup.cpu") ? report["cgroup.cpu"] : report["cgroup."];
  EXPECT_TRUE(group.ends_with("/app.slice/" + unit)) << group;
  if (report.count("group.cpu.weight")) {
    if (row.flags != kIdle) {
      EXPECT_EQ(report["group.cpu.weight"], row.cpuWeight.empty() ? "100" : row.cpuWeight.substr(2));
    }
  } else {
    EXPECT_EQ(report["group.cpu.shares"], row.shares);
  }
  EXPECT_EQ(report["group.cpu.idle"], row.idle);
  fs::path hierarchy = report.count("cgroup.cpu") ? kCpuHierarchy : fs::path("/sys/fs/cgroup");
  if (geteuid() == 0 && row.flags != kNoPriorityClass) ExpectScheduling(report, InScope(row, hierarchy.string() + group));
}

INSTANTIATE_TEST_SUITE_P(Classes, RealManagerTest, ::testing::ValuesIn(kScopeRows),
                         [](const auto& info) { return std::string(info.param.name); });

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
  EXPECT_EQ(report["cgroup.cpu"], FSlice.named(second));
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
