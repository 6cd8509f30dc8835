// The interactive stand-in: pinned to $BENCH_CPU, it repeats $BENCH_WORK_ITERATIONS of
// work (about 2 ms) and a 1 ms sleep for $BENCH_MILLISECONDS, then prints its work
// rate and how late each sleep ended:
//   work_per_s=... wakeup_p50_us=... wakeup_p99_us=... cycles=...
// With BENCH_CALIBRATE=1 it prints instead the iterations that take 2 ms of its own
// CPU time, measured on its thread's clock so a competing process does not skew it.
#include "bench/bench_env.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using namespace vlx32::bench;

std::int64_t ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

int Calibrate() {
  constexpr std::uint64_t kChunk = 200'000;
  std::uint64_t state = 1;
  std::vector<double> perIteration;
  for (int round = 0; round < 15; ++round) {
    std::int64_t start = ThreadCpuNs();
    state = Spin(kChunk, state);
    perIteration.push_back(static_cast<double>(ThreadCpuNs() - start) / kChunk);
  }
  std::sort(perIteration.begin(), perIteration.end());
  double median = perIteration[perIteration.size() / 2];
  std::printf("iterations=%llu\n",
              static_cast<unsigned long long>(2'000'000.0 / median) + (state & 0));
  return 0;
}

double Percentile(std::vector<std::int64_t>& values, double fraction) {
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return static_cast<double>(values[index]);
}

}  // namespace

int main() {
  if (!PinFromEnv()) {
    std::perror("stand_in: sched_setaffinity");
    return 1;
  }
  if (EnvNumber("BENCH_CALIBRATE", 0) == 1) return Calibrate();

  const auto iterations = static_cast<std::uint64_t>(EnvNumber("BENCH_WORK_ITERATIONS", 1'000'000));
  const std::int64_t duration = EnvNumber("BENCH_MILLISECONDS", 4000) * 1'000'000;
  std::vector<std::int64_t> lateness;
  lateness.reserve(static_cast<std::size_t>(duration / 1'000'000));
  std::uint64_t state = 1, units = 0;
  const std::int64_t start = MonotonicNs();
  std::int64_t now = start;
  while (now - start < duration) {
    state = Spin(iterations, state);
    ++units;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    std::int64_t wanted = std::int64_t{deadline.tv_sec} * 1'000'000'000 + deadline.tv_nsec + 1'000'000;
    deadline = {static_cast<time_t>(wanted / 1'000'000'000), static_cast<long>(wanted % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {
    }
    now = MonotonicNs();
    lateness.push_back(now - wanted);
  }
  if (lateness.empty()) return 1;
  double seconds = static_cast<double>(now - start) / 1e9;
  double p50 = Percentile(lateness, 0.50), p99 = Percentile(lateness, 0.99);
  std::printf("work_per_s=%.3f wakeup_p50_us=%.2f wakeup_p99_us=%.2f cycles=%zu\n",
              static_cast<double>(units) * static_cast<double>(iterations) / seconds / 1e6,
              p50 / 1e3, p99 / 1e3, lateness.size() + (state & 0));
  return 0;
}
