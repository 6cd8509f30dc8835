// exec_timer FIFO TIMEOUT_MS COMMAND [ARGS...]
// Takes CLOCK_MONOTONIC just before exec'ing COMMAND, waits for a time stamp on
// FIFO (sent by the started program, or by a window when it is first activated),
// prints the difference in microseconds and then ends COMMAND if it still runs.
// Exit status 2 when no stamp came in time. With BENCH_MAXRSS=1 it waits for
// COMMAND to exit instead and prints its peak RSS in KiB on a second line (this
// small process forks it, so little of that is the timer's own).
#include "bench/bench_env.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

int main(int argc, char** argv) {
  using namespace vlx32::bench;
  if (argc < 4) {
    std::fprintf(stderr, "usage: exec_timer FIFO TIMEOUT_MS COMMAND [ARGS...]\n");
    return 64;
  }
  const char* fifo = argv[1];
  int timeoutMs = std::atoi(argv[2]);
  unlink(fifo);
  if (mkfifo(fifo, 0666) != 0) {
    std::perror("exec_timer: mkfifo");
    return 1;
  }
  chmod(fifo, 0666);  // a program started as another user must be able to write
  // Read-write, so the FIFO always has a writer and poll waits for data rather
  // than reporting hang-up before the program has opened it.
  int fd = open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::perror("exec_timer: open");
    return 1;
  }
  auto* start = static_cast<std::int64_t*>(
      mmap(nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (start == MAP_FAILED) return 1;
  pid_t child = fork();
  if (child == 0) {
    *start = MonotonicNs();
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  if (child < 0) return 1;

  int status = 2;
  pollfd wait{fd, POLLIN, 0};
  int ready;
  while ((ready = poll(&wait, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (ready == 1) {
    char line[64] = {};
    ssize_t n = read(fd, line, sizeof line - 1);
    if (n > 0) {
      long long stamp = std::atoll(line);
      std::printf("%.1f\n", static_cast<double>(stamp - *start) / 1e3);
      status = 0;
    }
  }
  if (std::getenv("BENCH_MAXRSS")) {
    rusage usage{};
    while (wait4(child, nullptr, 0, &usage) < 0 && errno == EINTR) {
    }
    std::printf("%ld\n", usage.ru_maxrss);
    unlink(fifo);
    return status;
  }
  // The command may still run (a window that closes itself later): it has done its part.
  if (waitpid(child, nullptr, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  unlink(fifo);
  return status;
}
