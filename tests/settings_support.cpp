#include "tests/settings_support.h"

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vlx32::test {

LockHolder::LockHolder(const std::filesystem::path& lockFile) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char yes = 'y';
    [[maybe_unused]] ssize_t put = ::write(ready[1], &yes, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  // Zero bytes: the child ended without the lock.
  if (pid > 0 && ::read(ready[0], &got, 1) == 1) {
    FPid = pid;
  } else if (pid > 0) {
    ::waitpid(pid, nullptr, 0);
  }
  ::close(ready[0]);
}

LockHolder::~LockHolder() {
  if (FPid <= 0) return;
  ::kill(FPid, SIGKILL);
  ::waitpid(FPid, nullptr, 0);
}

}  // namespace vlx32::test
