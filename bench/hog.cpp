// A CPU hog: pins itself to $BENCH_CPU, writes its pid to $BENCH_PID_FILE and spins
// for at most $BENCH_SECONDS (default 30), so it cannot outlive a crashed harness.
#include "bench/bench_env.h"

#include <cstdio>
#include <string>

int main() {
  using namespace vlx32::bench;
  if (!PinFromEnv()) {
    std::perror("hog: sched_setaffinity");
    return 1;
  }
  const char* pidFile = std::getenv("BENCH_PID_FILE");
  if (pidFile && !WriteFileWhole(pidFile, std::to_string(getpid()) + "\n")) {
    std::perror("hog: pid file");
    return 1;
  }
  const std::int64_t end = MonotonicNs() + EnvNumber("BENCH_SECONDS", 30) * 1'000'000'000;
  std::uint64_t state = 88172645463325252ull;
  while (MonotonicNs() < end) state = Spin(1'000'000, state);
  return static_cast<int>(state & 1) * 0;
}
