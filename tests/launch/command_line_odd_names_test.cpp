// Program paths that a shell would split, expand or take for options: each is one
// file name, started when it is a program and refused otherwise, through the
// launcher and through the command line of the real vlx32.
#include "launch/launcher.h"
#include "launch/priority.h"
#include "tests/support/class_flags.h"
#include "tests/support/probe_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vlx32 {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using namespace test::flags;

// What a shell would run if it ever saw the name: it leaves a file named "pwned".
const std::string kShellText = "touch pwned\n";

struct NameRow {
  const char* name;
  std::string file;  // relative to the scratch folder, which is the current folder
};

// A name of exactly `total` bytes once put after `folder` and '/', in folders of 200
// bytes (a single name may hold at most 255).
std::string LongName(const fs::path& folder, std::size_t total) {
  std::string name;
  std::size_t used = folder.string().size() + 1;
  while (total - used - name.size() > 255) name += std::string(200, 'd') + "/";
  return name + std::string(total - used - name.size(), 'p');
}

std::vector<NameRow> Rows(const fs::path& scratch) {
  return {
      {"Blanks", "two  blanks\tand a tab "},
      {"Quotes", "it's \"quoted\""},
      {"Semicolon", "probe; touch pwned"},
      {"CommandSubstitution", "$(touch pwned)"},
      {"Backticks", "`touch pwned`"},
      {"Glob", "pro*"},
      {"LeadingDash", "-platform"},
      {"LineFeed", "line\nfeed"},
      {"NotUtf8", "caf\xe9 \xff\xfe"},
      {"FourThousandBytes", LongName(scratch, 4000)},
  };
}

// The probe reports in lines: a name holding a line feed shows up to it.
std::string ReportedName(const std::string& path) { return path.substr(0, path.find('\n')); }

// Works in a scratch folder of its own as the current folder, so a bare name (and
// any shell that ran by mistake) acts there.
class OddNames : public ::testing::Test {
 protected:
  void SetUp() override {
    FBefore = fs::current_path();
    fs::current_path(FScratch.path());
  }
  void TearDown() override { fs::current_path(FBefore); }

  // Puts `content` (the probe when empty) at `file`, making its folders, mode 0755.
  void Place(const std::string& file, const std::string& content = {}) {
    fs::path path = FScratch / file;
    fs::create_directories(path.parent_path());
    fs::remove(path);  // a new file: the old one may still be running (ETXTBSY)
    if (content.empty()) {
      fs::copy_file(VLX32_PROBE, path);
    } else {
      test::WriteFile(path, content, static_cast<fs::perms>(0755));
    }
  }

  bool Pwned() const { return fs::exists(FScratch / "pwned"); }

  test::ScratchDir FScratch;
  fs::path FBefore;
};

TEST_F(OddNames, LauncherStartsEachAsOneFileNameAndRefusesWhatIsNoProgram) {
  const fs::path report = FScratch / "report";
  test::DirectProbeTo(report);
  for (const NameRow& row : Rows(FScratch.path())) {
    SCOPED_TRACE(row.name);
    for (std::string path : {row.file, (FScratch / row.file).string()}) {
      // The program: it runs, and sees exactly that name as its own.
      Place(row.file);
      fs::remove(report);
      LaunchResult started = LaunchProgram(path, kNormal);
      ASSERT_TRUE(started.ok()) << "stage " << static_cast<int>(started.stage) << " errno " << started.error;
      auto seen = test::WaitForReport(report);
      ASSERT_TRUE(seen) << "the probe did not report";
      EXPECT_EQ(seen->at("argc"), "1");
      EXPECT_TRUE(seen->at("argv0") == ReportedName(path));

      // Shell text with the run bit: refused, never handed to a shell.
      Place(row.file, kShellText);
      LaunchResult text = LaunchProgram(path, kNormal);
      EXPECT_EQ(text.stage, LaunchStage::Exec);
      EXPECT_EQ(text.error, ENOEXEC);

      fs::remove(FScratch / row.file);
      LaunchResult missing = LaunchProgram(path, kNormal);
      EXPECT_EQ(missing.stage, LaunchStage::Exec);
      EXPECT_EQ(missing.error, ENOENT);
    }
    EXPECT_FALSE(Pwned()) << "a shell saw the name";
    EXPECT_EQ(test::UnreapedChildren(), 0);
  }
}

// The real program, headless, on a command line `path /N`: it starts the program and
// closes by itself, as it does when the start fails.
struct ProgramRun {
  pid_t pid;
  fs::path report;
  fs::path log;
};

ProgramRun StartVlx32(const fs::path& home, const std::string& path) {
  fs::create_directories(home);
  ProgramRun run{-1, home / "report", home / "log"};
  std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "VLX32_PROBE_OUT=" + run.report.string()};
  for (char** entry = environ; *entry; ++entry) {
    std::string_view e(*entry);
    if (!e.starts_with("QT_QPA_PLATFORM=") && !e.starts_with("HOME=") && !e.starts_with("XDG_CONFIG_HOME=") &&
        !e.starts_with("VLX32_PROBE_OUT=") && !e.starts_with("DISPLAY=") && !e.starts_with("WAYLAND_DISPLAY="))
      env.emplace_back(e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = VLX32_EXECUTABLE, level = "/N";
  std::string argument = path;
  char* argv[] = {program.data(), argument.data(), level.data(), nullptr};
  int log = ::open(run.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  run.pid = ::fork();
  if (run.pid == 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(log);
  return run;
}

// The exit status, or -1 when it had not ended after `timeout` (it is killed then).
int WaitForExit(pid_t pid, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Tail(const fs::path& log) {
  const std::string text = test::ReadBytes(log);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

TEST_F(OddNames, CommandLineOfTheProgramStartsEachAsOneFileName) {
  // Every case at once: each run lasts its three-second countdown.
  struct Case {
    std::string label, path;
    bool program;
    ProgramRun run;
  };
  std::vector<Case> cases;
  int n = 0;
  for (const NameRow& row : Rows(FScratch.path())) {
    std::string shellName = row.file + ".sh";
    if (row.file.size() > 1000) shellName = row.file.substr(0, row.file.size() - 3) + ".sh";
    Place(row.file);
    Place(shellName, kShellText);
    cases.push_back({row.name + " program"s, row.file, true, {}});
    cases.push_back({row.name + " shell text"s, shellName, false, {}});
  }
  for (Case& c : cases) c.run = StartVlx32(FScratch / "runs" / std::to_string(n++), c.path);

  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Shell text without "#!" is no program: the start fails, and the run says so (126, cannot run).
    EXPECT_EQ(WaitForExit(c.run.pid, std::chrono::seconds(60)), c.program ? 0 : 126) << Tail(c.run.log);
    if (c.program) {
      auto seen = test::WaitForReport(c.run.report);
      ASSERT_TRUE(seen) << "not started\n" << Tail(c.run.log);
      EXPECT_EQ(seen->at("argc"), "1");
      EXPECT_TRUE(seen->at("argv0") == ReportedName(c.path));
      EXPECT_EQ(seen->at("policy"), "other");
    }
  }
  EXPECT_FALSE(Pwned()) << "a shell saw a name";
}

}  // namespace
}  // namespace vlx32
