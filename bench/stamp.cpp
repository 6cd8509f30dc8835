// The started program of the start-up benchmark: its first act is to send its
// CLOCK_MONOTONIC time (ns, one line) to the FIFO named by $BENCH_STAMP_FIFO.
// Without that variable it just exits, as the click benchmark wants.
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

int main() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* fifo = std::getenv("BENCH_STAMP_FIFO");
  if (!fifo) return 0;
  char line[32];
  int n = std::snprintf(line, sizeof line, "%lld\n",
                        static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
  int fd = open(fifo, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, line, static_cast<size_t>(n)) != n) return 1;
  close(fd);
  return 0;
}
