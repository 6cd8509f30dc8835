/*
 * Gives settings tests a textual picture of a folder tree, a helper run under another user id, and
 * two uses of a forked child: one to put a time limit on a save, one to hold a lock. The tree
 * picture needs no child; the helper goes through Run with an argument list put together here. The
 * time limit and the lock rest on SIGKILL, which a child cannot block, followed by waitpid so that
 * no zombie stays behind.
 */
#include "tests/support/settings_support.h"

#include "settings/settings_file.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vlx32::test {

namespace fs = std::filesystem;

std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::ostringstream about;
    // The mode is octal with its type bits: a 0644 file owned by root begins "100644 uid 0 ".
    // Folders and special files end after the owner, so only their type, mode and owner are
    // compared.
    about << std::oct << st.st_mode << " uid " << std::dec << st.st_uid << " ";
    if (S_ISREG(st.st_mode)) about << ReadBytes(entry.path());
    if (S_ISLNK(st.st_mode)) about << fs::read_symlink(entry.path()).string();
    // Lexically: fs::relative follows the link, which root may not do in a sticky
    // folder where fs.protected_symlinks is on.
    tree[entry.path().lexically_relative(dir).string()] = about.str();
  }
  return tree;
}

RunResult RunSettingsHelperAs(const fs::path& helper, const std::vector<std::string>& args, uid_t uid,
                              const fs::path& folder, const std::optional<std::vector<std::string>>& environment) {
  std::vector<std::string> helperArgv = {helper.string()};
  helperArgv.insert(helperArgv.end(), args.begin(), args.end());
  std::vector<std::string> argv;
  if (environment) {
    argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), environment->begin(), environment->end());
  }
  // env stands in front of the user change, so the environment is already replaced when the
  // helper's user is set.
  std::vector<std::string> dropped = AsUser(uid, std::move(helperArgv));
  argv.insert(argv.end(), dropped.begin(), dropped.end());
  return Run(argv, folder);
}

std::optional<int> SaveErrorWithin(const fs::path& file, std::string_view value, std::chrono::seconds limit) {
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  // _exit skips the exit handlers and stdio buffers copied from the parent. A status keeps only
  // eight bits, so without the cap an error of 256 would read as 0.
  if (pid == 0) ::_exit(std::min(SaveProgramPath(file, value).error, 255));
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal has no exit status and gives nullopt too.
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

LockHolder::LockHolder(const fs::path& lockFile) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Opened after the fork, so the parent shares no descriptor of the lock file and the lock ends
    // with the child.
    int fd = ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char yes = 'y';
    [[maybe_unused]] ssize_t put = ::write(ready[1], &yes, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // The parent's write end is closed by now; otherwise the read would wait forever on a child that
  // exited without writing.
  char got = 0;
  // Zero bytes: the child ended without the lock.
  if (pid > 0 && ::read(ready[0], &got, 1) == 1) {
    FPid = pid;
  } else if (pid > 0) {
    ::waitpid(pid, nullptr, 0);
  }
  ::close(ready[0]);
}

// Waiting for the killed child means its descriptor is closed, and the lock free, before the
// destructor returns.
LockHolder::~LockHolder() {
  if (FPid <= 0) return;
  ::kill(FPid, SIGKILL);
  ::waitpid(FPid, nullptr, 0);
}

}  // namespace vlx32::test
