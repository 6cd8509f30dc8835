// Runs one launch and prints its result, so tests can launch as another user:
//   launch_helper PATH FLAGS   ->  "ok PID GRANTED" (exit 0) or "fail STAGE ERRNO" (exit 1)
// It exits as vlx32's command line does: once the program's group nice is written,
// or with "group unset PID NICE ERRNO" on stderr and exit 3 once it was given up, and
// once a scope the manager was late with has come ("late scope PID UNIT" on stderr)
// or not ("late scope PID -").
#include "launch/launcher.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: launch_helper PATH FLAGS\n");
    return 2;
  }
  auto result = vlx32::LaunchProgram(argv[1], static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0)));
  if (result.ok()) {
    std::printf("ok %d %u\n", static_cast<int>(result.pid), result.grantedFlags);
    std::fflush(stdout);
    auto unset = vlx32::WaitForGroupWrites();
    for (const auto& late : vlx32::WaitForLateScopes())
      std::fprintf(stderr, "late scope %d %s\n", late.pid, late.unit.empty() ? "-" : late.unit.c_str());
    for (const auto& write : unset) std::fprintf(stderr, "group unset %d %d %d\n", write.pid, write.nice, write.error);
    return unset.empty() ? 0 : 3;
  }
  std::printf("fail %d %d\n", static_cast<int>(result.stage), result.error);
  return 1;
}
