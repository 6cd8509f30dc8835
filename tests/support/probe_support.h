// Shared by the tests that launch the probe: a scratch folder and the probe's report.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vlx32::test {

inline constexpr uid_t kNobody = 65534;

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return FPath; }
  std::filesystem::path operator/(const std::string& name) const { return FPath / name; }

 private:
  std::filesystem::path FPath;
};

using ProbeReport = std::map<std::string, std::string>;

// Points the probe's report at `file` for every launch from this process from now on.
void DirectProbeTo(const std::filesystem::path& file);

// Whether `file` exists within `timeout`.
bool WaitFor(const std::filesystem::path& file, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits for the probe to write `file` and parses it; nullopt after `timeout`.
std::optional<ProbeReport> WaitForReport(const std::filesystem::path& file,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// "/autogroup-42 nice 19" -> 19; nullopt when the kernel has no autogroups.
std::optional<int> GroupNice(const ProbeReport& report);

// Whether this process may use SCHED_RR at `priority` (a container may refuse even root).
bool MayUseRealTime(int priority);

// Number of children of this process that have not been reaped (zombies included).
int UnreapedChildren();

// The whole file, or "" when it cannot be read.
std::string ReadBytes(const std::filesystem::path& file);

// A stream socket listening at `path` with room for `backlog` waiting connections
// (close-on-exec, this process's to close); -1 when it cannot be made.
int ListenOn(const std::filesystem::path& path, int backlog);

// Lets every user read and run `program`; only its owner may change it.
void LetOthersRun(const std::filesystem::path& program);

// Writes `text` to `file` and sets its mode.
void WriteFile(const std::filesystem::path& file, const std::string& text,
               std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);

struct RunResult {
  int exitCode = -1;  // -1 when it did not exit by itself
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs argv[0] with `argv`, no shell, and collects its output. Safe from any thread.
RunResult Run(const std::vector<std::string>& argv, const std::filesystem::path& folder = {});

// Run, with standard output and error read until every process that holds them has
// let go (what a shell's $(...) waits for): also what a starter's processes say after
// it has exited. The programs it starts must let go of them (the probe's
// VLX32_PROBE_LET_GO_OUTPUT), or this waits for their end.
RunResult RunUntilSaid(const std::vector<std::string>& argv);

// A program started with `argv` (no shell) and `env`, or this process's environment;
// ended with SIGTERM and reaped on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return FPid > 0; }

 private:
  void Start(const std::vector<std::string>& argv, char** envp);

  pid_t FPid = -1;
};

// `first` and then `second`: a command after a prefix that runs it.
std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second);

// `argv` run as `uid` (its group too) with no capabilities, no supplementary groups
// and no way to gain rights: what a user without rights gets, even as root.
std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> argv);

// `argv` run as nobody with no capabilities when this process may become nobody
// (root, CI); unchanged otherwise, where this user has no rights to drop.
std::vector<std::string> AsNobodyWhenRoot(std::vector<std::string> argv);

// Whether a process started in a new session from here gets a scheduling group of
// its own: autogroups on and this process in the root group of the cpu controller.
bool NewSessionsGetOwnSchedulingGroup();

// The group nice of process `pid` now, read from outside; nullopt when it has gone
// or the kernel has no autogroups.
std::optional<int> GroupNiceOf(int pid);

}  // namespace vlx32::test
