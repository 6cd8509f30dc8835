// The display check's cost on a live display: the check as built now beside the
// hand-written one it replaced, call after call in one process. Reads DISPLAY,
// WAYLAND_DISPLAY and XDG_RUNTIME_DIR as vlx32 does; BENCH_CALLS calls of each.
#include "bench/bench_env.h"
#include "bench/display_check_before.h"
#include "front/display_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double Percentile(std::vector<std::int64_t> ns, double fraction) {
  std::sort(ns.begin(), ns.end());
  return static_cast<double>(ns[static_cast<std::size_t>(fraction * static_cast<double>(ns.size() - 1))]) / 1000.0;
}

}  // namespace

int main() {
  long calls = vlx32::bench::EnvNumber("BENCH_CALLS", 200);
  std::vector<std::int64_t> before, now;
  for (long i = 0; i < calls; ++i) {
    std::string whyBefore, whyNow;
    // Alternating, so that a busy moment of the shared machine falls on both.
    std::int64_t start = vlx32::bench::MonotonicNs();
    bool byHand = vlx32::before::DisplayAvailable(&whyBefore);
    std::int64_t middle = vlx32::bench::MonotonicNs();
    bool asked = vlx32::DisplayAvailable(&whyNow);
    std::int64_t end = vlx32::bench::MonotonicNs();
    if (!byHand || !asked) {
      std::fprintf(stderr, "no display: %s\n", (byHand ? whyNow : "by hand: " + whyBefore).c_str());
      return 1;
    }
    before.push_back(middle - start);
    now.push_back(end - middle);
  }
  // Each call's pair divided, then the median: the ratio as the pairs saw it.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < now.size(); ++i)
    ratios.push_back(static_cast<double>(now[i]) / static_cast<double>(std::max<std::int64_t>(before[i], 1)));
  std::sort(ratios.begin(), ratios.end());
  std::printf("before_p50_us=%.1f before_p90_us=%.1f now_p50_us=%.1f now_p90_us=%.1f ratio_p50=%.3f\n",
              Percentile(before, 0.5), Percentile(before, 0.9), Percentile(now, 0.5), Percentile(now, 0.9),
              ratios[ratios.size() / 2]);
  return 0;
}
