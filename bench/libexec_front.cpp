// The other way to reach the window, measured beside the module vlx32 loads: a
// front without Qt that, once the display check says yes, starts a private program
// linked with Qt for the window (as a libexec/vlx32/ program would be) and waits
// for it. Without arguments only; run with its window program's path in
// $BENCH_WINDOW_PROGRAM.
#include "front/display_check.h"

#include <cstdlib>
#include <string>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main() {
  std::string why, platform;
  if (!vlx32::DisplayAvailable(vlx32::DisplayEnvironment::FromProcess(), &why, &platform)) return 125;
  const char* program = std::getenv("BENCH_WINDOW_PROGRAM");
  if (!program) return 125;
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(platform.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return 125;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
