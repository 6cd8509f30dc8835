// The scope client against what a hostile environment hands it: bus addresses that
// run programs or need look-ups, another user's bus, a manager that floods, one that
// says "done" and moves nothing, names that are not UTF-8, limits that leave room for
// the start alone. The program always starts; what it got is read from the program.
#include "core/deadline_io.h"
#include "launch/command_line.h"
#include "launch/launcher.h"
#include "launch/priority.h"
#include "launch/scope_client.h"
#include "tests/support/class_flags.h"
#include "tests/support/probe_fixture.h"
#include "tests/support/probe_support.h"
#include "tests/support/requirements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

extern char** environ;

namespace vlx32 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test::flags;
using test::Child;
using test::Joined;
using test::ProbeReport;
using test::ReadBytes;
using test::WaitFor;

// The most one variable may hold across execve (MAX_ARG_STRLEN, less the name).
const std::string kLargestVariable(128 * 1024 - 64, 'x');

// ---- Launches against hostile buses -----------------------------------------------

// systemd's own hierarchy, where a scope's group is made: name=systemd on cgroup v1
// (hybrid too), the unified one on v2.
fs::path SystemdHierarchy() {
  if (fs::exists("/sys/fs/cgroup/systemd/cgroup.procs")) return "/sys/fs/cgroup/systemd";
  if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) return "/sys/fs/cgroup";
  return {};
}

// The program's group on that hierarchy, from its report ("name=systemd:/x" is
// reported as "cgroup.name=systemd=/x").
std::string SystemdGroupOf(ProbeReport& report) {
  if (SystemdHierarchy() != "/sys/fs/cgroup/systemd") return report["cgroup."];
  const std::string& line = report["cgroup.name"];
  return line.starts_with("systemd=") ? line.substr(8) : "";
}

// A folder on systemd's hierarchy standing in for app.slice, removed with the groups
// under it (their processes back to the root group first).
class SliceOnSystemdHierarchy {
 public:
  SliceOnSystemdHierarchy() {
    FRoot = SystemdHierarchy();
    if (FRoot.empty()) return;
    FTop = FRoot / ("vlx32-hostile-" + std::to_string(getpid()) + "-" + std::to_string(++FCount));
    std::error_code error;
    FMade = fs::create_directory(FTop, error) && fs::create_directory(FTop / "app.slice", error);
  }
  ~SliceOnSystemdHierarchy() {
    if (FTop.empty()) return;
    std::error_code ignored;
    if (fs::exists(FTop / "app.slice", ignored)) {
      for (const auto& group : fs::directory_iterator(FTop / "app.slice", ignored)) Remove(group.path());
      Remove(FTop / "app.slice");
    }
    Remove(FTop);
  }
  SliceOnSystemdHierarchy(const SliceOnSystemdHierarchy&) = delete;
  SliceOnSystemdHierarchy& operator=(const SliceOnSystemdHierarchy&) = delete;
  bool made() const { return FMade; }
  fs::path dir() const { return FTop / "app.slice"; }
  std::string named(const std::string& unit) const {
    return "/" + fs::relative(FTop, FRoot).string() + "/app.slice/" + unit;
  }

 private:
  void Remove(const fs::path& group) const {
    std::ifstream procs(group / "cgroup.procs");
    for (std::string pid; procs >> pid;) std::ofstream(FRoot / "cgroup.procs") << pid;
    for (int attempt = 0; attempt < 50 && rmdir(group.c_str()) != 0 && errno == EBUSY; ++attempt)
      std::this_thread::sleep_for(20ms);
  }

  static inline int FCount = 0;
  fs::path FRoot, FTop;
  bool FMade = false;
};

bool PeersCanRun() {
  return fs::exists("/usr/bin/dbus-daemon") && fs::exists("/usr/bin/setpriv") && fs::exists("/usr/bin/prlimit") &&
         std::system("/usr/bin/python3 -c 'import dbus, gi.repository.GLib' 2>/dev/null") == 0;
}

// The part of `said` (vlx32's standard error) that the scope's debug line holds.
std::string DebugLine(const std::string& said) {
  auto at = said.find("vlx32: no scope for ");
  if (at == std::string::npos) return "";
  return said.substr(at, said.find('\n', at) - at);
}

class HostileBusTest : public test::ProbeFixture {
 protected:
  void SetUp() override {
    VLX32_NEEDS_ROOT("to drop to other users and make cgroups", test::Right::BecomeOtherUsers,
                     test::Right::GiveFilesAway);
    if (!PeersCanRun()) GTEST_SKIP() << "needs dbus-daemon, setpriv, prlimit and python3-dbus with python3-gi";
    ProbeFixture::SetUp();
    // Everything another user runs or writes lives where it may.
    FHelper = ShareWithOthers(VLX32_LAUNCH_HELPER);
  }

  // A private bus at FScratch/bus, run by `runAs` (a command prefix, empty for root).
  void StartBus(const std::vector<std::string>& runAs = {}) {
    FBusAddress = "unix:path=" + (FScratch / "bus").string();
    FBus.emplace(Joined(runAs, {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--address=" + FBusAddress}));
    ASSERT_TRUE(FBus->started() && WaitFor(FScratch / "bus")) << "the private bus did not start";
  }

  // The manager in `mode` on that bus, run by `runAs`.
  void StartManager(const std::string& mode, const std::vector<std::string>& runAs = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + FBusAddress};
    argv = Joined(argv, runAs);
    argv = Joined(argv, {"/usr/bin/python3", VLX32_HOSTILE_MANAGER, "--log", (FScratch / "calls").string(),
                         "--ready", (FScratch / "ready").string(), "--mode", mode});
    if (mode == "move") argv = Joined(argv, {"--group-dir", FSlice.dir().string()});
    FManager.emplace(argv);
    ASSERT_TRUE(FManager->started() && WaitFor(FScratch / "ready")) << "the manager did not start";
  }

  // vlx32's launcher in a process of its own, with `address` as the session bus and
  // the scope's debug line on, run by `prefix`; then the probe's report.
  struct Launched {
    test::RunResult run;
    ProbeReport report;
  };
  Launched Launch(std::uint32_t flags, const std::string& address, const std::vector<std::string>& prefix = {},
                  const fs::path& program = {}) {
    fs::remove(FReport);
    std::vector<std::string> argv = Joined(prefix, {"/usr/bin/env", "-u", "DBUS_SESSION_BUS_ADDRESS",
                                                    "XDG_RUNTIME_DIR=" + (FScratch / "no-runtime").string(),
                                                    "VLX32_DEBUG=scope", "DBUS_SESSION_BUS_ADDRESS=" + address,
                                                    FHelper.string(), (program.empty() ? FProbe : program).string(),
                                                    std::to_string(flags)});
    Launched launched{test::Run(argv), {}};
    EXPECT_EQ(launched.run.exitCode, 0) << launched.run.output << launched.run.errors;
    auto report = test::WaitForReport(FReport);
    EXPECT_TRUE(report) << "the program did not start";
    if (report) launched.report = *report;
    return launched;
  }

  std::string Calls() const { return ReadBytes(FScratch / "calls"); }

  // The group on systemd's hierarchy that this test process is in: where a program
  // that got no scope stays.
  static std::string OwnSystemdGroup() {
    std::ifstream own("/proc/self/cgroup");
    std::string key = SystemdHierarchy() == "/sys/fs/cgroup/systemd" ? ":name=systemd:" : "0::";
    for (std::string line; std::getline(own, line);)
      if (auto at = line.find(key); at != std::string::npos) return line.substr(at + key.size());
    return "";
  }

  fs::path FHelper;
  SliceOnSystemdHierarchy FSlice;
  std::string FBusAddress;
  std::optional<Child> FBus;
  std::optional<Child> FManager;
};

// Programs an address names are never run: the program starts, as without a bus.
TEST_F(HostileBusTest, UnixexecAddressRunsNothing) {
  fs::path marker = FScratch / "marker";
  std::string address = "unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=touch%20" + marker.string();
  Launched launched = Launch(kIdle, address);
  EXPECT_FALSE(fs::exists(marker)) << "the program the address names ran";
  EXPECT_EQ(SystemdGroupOf(launched.report), OwnSystemdGroup());
  EXPECT_NE(DebugLine(launched.run.errors).find("stage=address"), std::string::npos) << launched.run.errors;
}

// In a list, the unix: entry is the bus, and the unixexec: one is still never run.
TEST_F(HostileBusTest, UnixEntryBesideUnixexecIsTheBus) {
  if (!FSlice.made()) GTEST_SKIP() << "no writable systemd hierarchy here";
  StartBus();
  StartManager("move");
  fs::path marker = FScratch / "marker";
  Launched launched =
      Launch(kNormal, "unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=touch%20" + marker.string() + ";" + FBusAddress);
  EXPECT_FALSE(fs::exists(marker)) << "the program the address names ran";
  std::string unit = "app-vlx32-probe-" + launched.report["pid"] + ".scope";
  EXPECT_EQ(SystemdGroupOf(launched.report), FSlice.named(unit));
  EXPECT_EQ(DebugLine(launched.run.errors), "");
}

// The debug line and the command line's own lines show one name alike: a line feed
// stays one line, in the same quotes and escapes.
TEST_F(HostileBusTest, DebugLineNamesTheProgramAsTheCommandLineDoes) {
  fs::path program = FScratch / "line\nfeed \xc3\xa9";
  fs::copy_file(FProbe, program);
  Launched launched = Launch(kIdle, "tcp:host=never.invalid,port=9", {}, program);
  std::string debug = DebugLine(launched.run.errors);
  const std::string prefix = "vlx32: no scope for ", suffix = ": stage=address";
  ASSERT_TRUE(debug.starts_with(prefix) && debug.find(suffix) != std::string::npos) << launched.run.errors;
  std::string shown = debug.substr(prefix.size(), debug.find(suffix) - prefix.size());
  EXPECT_EQ(shown, "\"" + FScratch.path().string() + "/line\\nfeed \xc3\xa9\"");
  std::string line = ProgramFileReport(program.string(), EISDIR);
  EXPECT_EQ(line, "vlx32: " + shown + ": is a folder\n") << "the command line shows the name otherwise";
}

struct UnusableBusRow {
  const char* name;
  enum Bus { Address, OtherUsersBus, SetIdStarter } bus;
  std::string address;  // for Address
  const char* stage;    // as the debug line names it
  friend void PrintTo(const UnusableBusRow& row, std::ostream* out) { *out << row.name; }
};

class UnusableBusTest : public HostileBusTest, public ::testing::WithParamInterface<UnusableBusRow> {};

// No manager is asked, and the program starts where it would without one, with the
// debug line saying why.
TEST_P(UnusableBusTest, NoManagerIsAskedAndTheProgramStarts) {
  const UnusableBusRow& row = GetParam();
  std::string address = row.address;
  std::vector<std::string> prefix;
  if (row.bus != UnusableBusRow::Address) {
    // A bus and a manager of nobody's: what `sudo -E` hands a root vlx32.
    std::vector<std::string> owner = row.bus == UnusableBusRow::OtherUsersBus ? test::AsUser(test::kNobody, {})
                                                                              : std::vector<std::string>{};
    StartBus(owner);
    StartManager("done", owner);
    address = FBusAddress;
    if (row.bus == UnusableBusRow::SetIdStarter) {
#if defined(__SANITIZE_ADDRESS__)
      // The kernel runs it as set-id (AT_SECURE), where LeakSanitizer ends it at exit
      // whatever ASAN_OPTIONS say.
      GTEST_SKIP() << "LeakSanitizer cannot check a process whose effective id is not its real one";
#endif
      prefix = {"/usr/bin/setpriv", "--euid=" + std::to_string(test::kNobody)};
    }
  }
  Launched launched = Launch(kIdle, address, prefix);
  EXPECT_EQ(Calls(), "") << "a manager was asked";
  EXPECT_EQ(SystemdGroupOf(launched.report), OwnSystemdGroup());
  EXPECT_NE(DebugLine(launched.run.errors).find(std::string("stage=") + row.stage), std::string::npos)
      << launched.run.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Buses, UnusableBusTest,
    ::testing::Values(UnusableBusRow{"NameThatNeedsALookUp", UnusableBusRow::Address, "tcp:host=never.invalid,port=9", "address"},
                      UnusableBusRow{"ListenOnlyAddress", UnusableBusRow::Address, "unix:tmpdir=/tmp", "address"},
                      UnusableBusRow{"ControlCharacters", UnusableBusRow::Address, "unix:path=/run/\x1b[2J\x07", "address"},
                      UnusableBusRow{"LargestAddressAVariableHolds", UnusableBusRow::Address, "unix:path=/" + kLargestVariable, "address"},
                      UnusableBusRow{"AnotherUsersBus", UnusableBusRow::OtherUsersBus, "", "rights"},
                      UnusableBusRow{"SetIdStarter", UnusableBusRow::SetIdStarter, "", "rights"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadManagerRow {
  const char* name;
  const char* mode;
  const char* stage;
  friend void PrintTo(const BadManagerRow& row, std::ostream* out) { *out << row.name; }
};

class BadManagerTest : public HostileBusTest, public ::testing::WithParamInterface<BadManagerRow> {};

// A manager that says "done" having moved nothing: the program starts outside any
// scope and takes the class's policy for a program without one.
TEST_P(BadManagerTest, ProgramStartsAsWithoutAScope) {
  const BadManagerRow& row = GetParam();
  StartBus();
  StartManager(row.mode);
  Launched launched = Launch(kIdle, FBusAddress);
  EXPECT_NE(Calls(), "") << "the manager was not asked";
  EXPECT_EQ(SystemdGroupOf(launched.report), OwnSystemdGroup());
  std::string policy = test::NewSessionsGetOwnSchedulingGroup() ? "batch" : "idle";
  EXPECT_EQ(launched.report["policy"], policy) << "the program took the policy for a scope it is not in";
  EXPECT_NE(DebugLine(launched.run.errors).find(std::string("stage=") + row.stage), std::string::npos)
      << launched.run.errors;
}

INSTANTIATE_TEST_SUITE_P(Managers, BadManagerTest,
                         ::testing::Values(BadManagerRow{"DoneThatMovedNothing", "done", "not-in-scope"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bus peer of its own on a socket, faster than any dbus-daemon: it answers the
// handshake, Hello, AddMatch and StartTransientUnit, then writes JobRemoved for
// other jobs (half of them for the unit asked for) as fast as the socket takes
// them, never for the job it named, until the other end closes.
class FloodingPeer {
 public:
  explicit FloodingPeer(const fs::path& path) {
    FListen = test::ListenOn(path, 4);
    FUp = FListen >= 0;
    if (FUp) FThread = std::thread([this] { Serve(); });
  }
  ~FloodingPeer() {
    FStop = true;
    shutdown(FListen, SHUT_RDWR);
    if (FConnection >= 0) shutdown(FConnection, SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
    if (FConnection >= 0) close(FConnection);
    if (FListen >= 0) close(FListen);
  }
  FloodingPeer(const FloodingPeer&) = delete;
  FloodingPeer& operator=(const FloodingPeer&) = delete;
  bool up() const { return FUp; }
  bool flooded() const { return FFlooded; }

 private:
  // D-Bus's wire format, little-endian.
  struct Writer {
    std::string bytes;
    void Align(std::size_t n) { bytes.resize((bytes.size() + n - 1) / n * n, '\0'); }
    void Byte(char c) { bytes += c; }
    void U32(std::uint32_t v) {
      Align(4);
      bytes.append(reinterpret_cast<const char*>(&v), 4);
    }
    void Str(std::string_view text) {
      U32(static_cast<std::uint32_t>(text.size()));
      bytes.append(text);
      bytes += '\0';
    }
    void Sig(std::string_view text) {
      Byte(static_cast<char>(text.size()));
      bytes.append(text);
      bytes += '\0';
    }
    void Field(char code, char type, std::string_view value) {
      Align(8);
      Byte(code);
      Sig(std::string(1, type));
      if (type == 'g') {
        Sig(value);
      } else if (type == 'u') {
        U32(static_cast<std::uint32_t>(std::stoul(std::string(value))));
      } else {
        Str(value);
      }
    }
  };

  static std::string Message(char type, std::uint32_t serial, const std::vector<std::tuple<char, char, std::string>>& fields,
                             const std::string& body) {
    Writer header;
    header.bytes = {'l', type, 0, 1};
    header.U32(static_cast<std::uint32_t>(body.size()));
    header.U32(serial);
    Writer array;
    for (const auto& [code, kind, value] : fields) array.Field(code, kind, value);
    header.U32(static_cast<std::uint32_t>(array.bytes.size()));
    header.bytes += array.bytes;  // the array starts at 16, 8-aligned like its writer
    header.Align(8);
    return header.bytes + body;
  }

  static std::string Reply(std::uint32_t serial, std::uint32_t replyTo, const std::string& signature,
                           const std::string& body) {
    std::vector<std::tuple<char, char, std::string>> fields = {
        {5, 'u', std::to_string(replyTo)}, {6, 's', ":1.1"}, {7, 's', ":1.0"}};
    if (!signature.empty()) fields.emplace_back(8, 'g', signature);
    return Message(2, serial, fields, body);
  }

  static std::string JobRemoved(std::uint32_t serial, std::uint32_t job, const std::string& unit) {
    Writer body;
    body.U32(job);
    body.Str("/org/freedesktop/systemd1/job/" + std::to_string(job));
    body.Str(unit);
    body.Str("done");
    return Message(4, serial,
                   {{1, 'o', "/org/freedesktop/systemd1"}, {2, 's', "org.freedesktop.systemd1.Manager"},
                    {3, 's', "JobRemoved"}, {7, 's', ":1.0"}, {8, 'g', "uoss"}},
                   body.bytes);
  }

  static std::uint32_t U32At(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  }

  // The member and the first string argument of the message at the front of `in`.
  static void Parse(const std::string& in, std::size_t fieldsEnd, std::string& member, std::string& firstString,
                    std::size_t bodyAt) {
    std::size_t at = 16;
    while (at < fieldsEnd) {
      at = (at + 7) / 8 * 8;
      char code = in[at];
      std::size_t sigLength = static_cast<unsigned char>(in[at + 1]);
      char type = in[at + 2];
      at += 3 + sigLength;
      if (type == 'g') {
        at += 2 + static_cast<unsigned char>(in[at]);
      } else if (type == 'u') {
        at = (at + 3) / 4 * 4 + 4;
      } else {
        at = (at + 3) / 4 * 4;
        std::uint32_t length = U32At(in, at);
        if (code == 3) member = in.substr(at + 4, length);
        at += 4 + length + 1;
      }
    }
    if (bodyAt + 4 <= in.size()) {
      std::uint32_t length = U32At(in, bodyAt);
      if (bodyAt + 4 + length <= in.size()) firstString = in.substr(bodyAt + 4, length);
    }
  }

  bool Send(const std::string& bytes) {
    return io::WriteFull(FConnection, bytes).error == 0;
  }

  void Serve() {
    FConnection = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (FConnection < 0) return;
    std::string in;
    char chunk[4096];
    bool authenticated = false;
    std::uint32_t serial = 1;
    while (!FStop) {
      ssize_t n = read(FConnection, chunk, sizeof chunk);

      if (n <= 0) return;
      in.append(chunk, static_cast<std::size_t>(n));
      if (!authenticated) {
        auto begin = in.find("BEGIN\r\n");
        if (begin == std::string::npos) continue;
        // sd-bus sends "AUTH EXTERNAL", an empty "DATA", perhaps "NEGOTIATE_UNIX_FD",
        // and "BEGIN" at once.
        bool fds = in.find("NEGOTIATE_UNIX_FD") != std::string::npos;
        if (!Send(std::string("DATA\r\nOK 0123456789abcdef0123456789abcdef\r\n") + (fds ? "AGREE_UNIX_FD\r\n" : "")))
          return;
        in.erase(0, begin + 7);
        authenticated = true;
      }
      while (in.size() >= 16) {
        std::size_t fieldsEnd = 16 + U32At(in, 12);
        std::size_t bodyAt = (fieldsEnd + 7) / 8 * 8;
        std::size_t total = bodyAt + U32At(in, 4);
        if (in.size() < total) break;
        std::string member, first;
        Parse(in, fieldsEnd, member, first, bodyAt);
        std::uint32_t callSerial = U32At(in, 8);
        bool call = in[1] == 1;
        in.erase(0, total);
        if (!call) continue;
        if (member == "Hello") {
          Writer name;
          name.Str(":1.1");
          if (!Send(Reply(serial++, callSerial, "s", name.bytes))) return;
        } else if (member == "StartTransientUnit") {
          Writer job;
          job.Str("/org/freedesktop/systemd1/job/1");
          if (!Send(Reply(serial++, callSerial, "o", job.bytes))) return;
          Flood(first, serial);
          return;
        } else {
          if (!Send(Reply(serial++, callSerial, "", ""))) return;
        }
      }
    }
  }

  void Flood(const std::string& unit, std::uint32_t serial) {
    std::string burst;
    for (std::uint32_t job = 2; job < 1002; ++job) burst += JobRemoved(serial++, job, job % 2 ? unit : "other.scope");
    FFlooded = true;
    while (!FStop && send(FConnection, burst.data(), burst.size(), MSG_NOSIGNAL) > 0) {
    }
  }

  int FListen = -1;
  int FConnection = -1;
  bool FUp = false;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FFlooded{false};
  std::thread FThread;
};

// The flood never lets the bus go quiet, so only a wait that looks at the deadline on
// every pass ends: the program starts (a hang shows as the test's timeout), outside
// any scope.
TEST_F(HostileBusTest, FloodOfRemovalsHoldsTheStartNoLongerThanTheBound) {
  FloodingPeer peer(FScratch / "flood");
  ASSERT_TRUE(peer.up());
  Launched launched = Launch(kIdle, "unix:path=" + (FScratch / "flood").string());
  EXPECT_TRUE(peer.flooded()) << "the launcher did not ask for a scope";
  EXPECT_EQ(SystemdGroupOf(launched.report), OwnSystemdGroup());
  EXPECT_NE(DebugLine(launched.run.errors).find("stage=timed-out"), std::string::npos) << launched.run.errors;
}

// A name that is not UTF-8 gets its scope: the unit named in systemd's escapes, the
// description in valid UTF-8, and collected when it fails.
TEST_F(HostileBusTest, NameThatIsNotUtf8GetsAScope) {
  if (!FSlice.made()) GTEST_SKIP() << "no writable systemd hierarchy here";
  StartBus();
  StartManager("move");
  fs::path program = FScratch / "caf\xe9\xff-probe";
  fs::copy_file(FProbe, program);
  Launched launched = Launch(kIdle, FBusAddress, {}, program);
  std::string unit = "app-vlx32-caf\\xe9\\xff\\x2dprobe-" + launched.report["pid"] + ".scope";
  EXPECT_EQ(SystemdGroupOf(launched.report), FSlice.named(unit));
  EXPECT_EQ(DebugLine(launched.run.errors), "");
  std::string calls = Calls();
  // As the manager's log has them, JSON-escaped.
  EXPECT_NE(calls.find("\"Description\": [\"s\", \"" + FScratch.path().string() +
                       "/caf\\ufffd\\ufffd-probe in the idle class, started by vlx32\"]"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("\"CollectMode\": [\"s\", \"inactive-or-failed\"]"), std::string::npos) << calls;
  EXPECT_EQ(launched.report["policy"], "idle");
}

// A process that starts program after program (the window) keeps its connection;
// when the bus goes away and comes back at the same address, the next start
// connects anew and gets its scope.
TEST_F(HostileBusTest, KeptConnectionReconnectsAfterTheBusRestarts) {
  if (!FSlice.made()) GTEST_SKIP() << "no writable systemd hierarchy here";
  struct Restore {
    std::optional<std::string> address;
    ~Restore() {
      if (address) {
        setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
      } else {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
      }
    }
  } restore{std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
                                                     : std::nullopt};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round == 0 ? "first start" : round == 1 ? "same bus" : "bus restarted");
    if (round != 1) {
      FManager.reset();
      FBus.reset();
      fs::remove(FScratch / "bus");
      fs::remove(FScratch / "ready");
      StartBus();
      StartManager("move");
      setenv("DBUS_SESSION_BUS_ADDRESS", FBusAddress.c_str(), 1);
    }
    fs::remove(FReport);
    LaunchResult result = LaunchProgram(FProbe.string(), kNormal);
    ASSERT_TRUE(result.ok()) << "stage " << static_cast<int>(result.stage) << " errno " << result.error;
    auto report = test::WaitForReport(FReport);
    ASSERT_TRUE(report) << "the program did not start";
    std::string unit = "app-vlx32-probe-" + (*report)["pid"] + ".scope";
    EXPECT_EQ(SystemdGroupOf(*report), FSlice.named(unit));
    EXPECT_EQ(result.scope, unit);
  }
}

// Standard error a pipe that is full and never read: the debug line waits its bound,
// as every other report does, and the start goes on.
using DebugLineTest = test::ProbeFixture;

TEST_F(DebugLineTest, ToAFullPipeHoldsTheStartNoLongerThanTheReportBound) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  fcntl(ends[1], F_SETPIPE_SZ, 4096);
  const std::string fill(4096, 'x');
  while (write(ends[1], fill.data(), fill.size()) > 0) {
  }
  fcntl(ends[1], F_SETFL, 0);  // a blocking descriptor, as a terminal or a shell's pipe is
  std::vector<std::string> args = {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=tcp:host=never.invalid,port=9",
                                   "VLX32_DEBUG=scope", "VLX32_PROBE_OUT=" + FReport.string(), VLX32_LAUNCH_HELPER,
                                   FProbe.string(), std::to_string(kNormal)};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  pid_t helper = -1;
  int spawned = posix_spawn(&helper, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  ASSERT_EQ(spawned, 0);
  int status = -1;
  auto until = std::chrono::steady_clock::now() + kReportBound + 10s;
  while (waitpid(helper, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  bool ended = waitpid(helper, &status, WNOHANG) != 0 || WIFEXITED(status);
  if (!ended) {
    kill(helper, SIGKILL);
    waitpid(helper, &status, 0);
  }
  close(ends[0]);
  EXPECT_TRUE(ended) << "the launch waits on the full pipe";
  EXPECT_TRUE(test::WaitForReport(FReport)) << "the program did not start";
}

// Tasks of `uid` now, threads included: what RLIMIT_NPROC counts.
int TasksOf(uid_t uid) {
  int tasks = 0;
  std::error_code ignored;
  for (const auto& process : fs::directory_iterator("/proc", ignored)) {
    std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& task : fs::directory_iterator(process.path() / "task", ignored)) {
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:")) {
          if (std::stoul(line.substr(4)) == uid) ++tasks;
          break;
        }
      }
    }
  }
  return tasks;
}

// The RLIMIT_NOFILE that leaves a launcher run from here `free` places for new
// descriptors: it holds 1 and 2 (the runner's files), 0 when this process has it,
// and any that ctest or a shell hands down.
int NoFileLeaving(int free) {
  std::vector<int> held = {1, 2};
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ignored)) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    if ((fd == 0 || fd >= 3) && flags >= 0 && !(flags & FD_CLOEXEC)) held.push_back(fd);
  }
  for (int limit = free;; ++limit) {
    int taken = static_cast<int>(std::count_if(held.begin(), held.end(), [&](int fd) { return fd < limit; }));
    if (limit - taken == free) return limit;
  }
}

struct LimitRow {
  const char* name;
  int nofile;  // 0: none set
  bool nproc;  // room for the start alone
  friend void PrintTo(const LimitRow& row, std::ostream* out) { *out << row.name; }
};

class ScopeLimitTest : public HostileBusTest, public ::testing::WithParamInterface<LimitRow> {};

// The scope's descriptors and thread are extra: where the limits leave room only for
// the start itself, the program starts without a scope.
TEST_P(ScopeLimitTest, LimitThatFitsTheStartAloneStillStarts) {
  const LimitRow& row = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  if (row.nofile > 0) GTEST_SKIP() << "the sanitizers' runtime opens descriptors of its own (its log, /proc)";
#endif
  std::vector<std::string> owner;
  std::vector<std::string> prefix = {"/usr/bin/prlimit"};
  // As if the launcher held just descriptors 0, 1 and 2 when it starts.
  if (row.nofile > 0) prefix.push_back("--nofile=" + std::to_string(NoFileLeaving(row.nofile - 3)));
  if (row.nproc) {
    // A user that runs nothing else here, so no other process counts against its
    // RLIMIT_NPROC; the bus needs one the password database knows.
    const passwd* account = getpwnam("irc");
    if (!account) GTEST_SKIP() << "needs Debian's system user irc (package base-passwd)";
    // One such row on the machine at a time (a second suite beside this one runs it
    // too): held until this process ends, after the fixture has ended irc's bus and
    // manager.
    static const int lock = open("/run/lock/vlx32-nproc-irc.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (lock >= 0 && flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    owner = test::AsUser(account->pw_uid, {});
    StartBus(owner);
    StartManager("done", owner);
    // The bus, the manager and the launcher, then the two children of a start.
    prefix.push_back("--nproc=" + std::to_string(TasksOf(account->pw_uid) + 3));
  } else {
    StartBus();
    StartManager("done");
  }
  prefix.push_back("--");
  Launched launched = Launch(kIdle, FBusAddress, Joined(prefix, owner));
  EXPECT_NE(DebugLine(launched.run.errors).find("stage=resources"), std::string::npos) << launched.run.errors;
  EXPECT_EQ(launched.report["policy"], test::NewSessionsGetOwnSchedulingGroup() ? "batch" : "idle");
}

INSTANTIATE_TEST_SUITE_P(Limits, ScopeLimitTest,
                         ::testing::Values(LimitRow{"FiveDescriptors", 5, false}, LimitRow{"SixDescriptors", 6, false},
                                           LimitRow{"SevenDescriptors", 7, false}, LimitRow{"EightDescriptors", 8, false},
                                           LimitRow{"NineDescriptors", 9, false},
                                           LimitRow{"ProcessesForTheStartAlone", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlx32
