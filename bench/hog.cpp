// A CPU hog: pins itself to $BENCH_CPU when set, writes its pid to $BENCH_PID_FILE and
// spins for at most $BENCH_SECONDS (default 30), so it cannot outlive a crashed harness.
// $BENCH_THREADS spins on that many threads (default 1); with $BENCH_JOBS=1 each of them
// instead runs short-lived child processes of about 40 ms of work, one after another,
// as a `make -jN` does.
#include "bench/bench_env.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace {

using namespace vlx32::bench;

void SpinUntil(std::int64_t end) {
  std::uint64_t state = 88172645463325252ull;
  while (MonotonicNs() < end) state = Spin(1'000'000, state);
  if (state == 0) std::puts("");  // keeps the work observable
}

void RunJobsUntil(std::int64_t end) {
  while (MonotonicNs() < end) {
    pid_t job = fork();
    if (job == 0) {
      SpinUntil(MonotonicNs() + 40'000'000);
      _exit(0);
    }
    if (job < 0) return;
    waitpid(job, nullptr, 0);
  }
}

}  // namespace

int main() {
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
  const long threads = EnvNumber("BENCH_THREADS", 1);
  const bool jobs = EnvNumber("BENCH_JOBS", 0) == 1;
  std::vector<std::thread> workers;
  for (long i = 1; i < threads; ++i) workers.emplace_back(jobs ? RunJobsUntil : SpinUntil, end);
  jobs ? RunJobsUntil(end) : SpinUntil(end);
  for (std::thread& worker : workers) worker.join();
  return 0;
}
