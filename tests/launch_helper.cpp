// Runs one launch and prints its result, so tests can launch as another user:
//   launch_helper PATH FLAGS   ->  "ok PID" (exit 0) or "fail STAGE ERRNO" (exit 1)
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
    std::printf("ok %d\n", static_cast<int>(result.pid));
    return 0;
  }
  std::printf("fail %d %d\n", static_cast<int>(result.stage), result.error);
  return 1;
}
