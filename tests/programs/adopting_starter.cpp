// A starter that inherits its orphans, as vlx32 does as PID 1 of a namespace or as
// a child subreaper:  adopting_starter [--subreaper] PROGRAM
// Has a child of its own exit first, starts PROGRAM (which should exit at once),
// and prints "program reaped" once the worker has reaped it, then "own child left
// alone" when its own child is still there for it to wait for. Exit 0 for both.
#include "core/unique_fd.h"
#include "launch/launcher.h"
#include "launch/priority.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// 'Z' for a zombie, 0 once the pid is gone. A process reaped between the open and the
// read fails the read (ESRCH): gone too, an answer, not an error (a stream throws there).
char StateOf(pid_t pid) {
  vlx32::UniqueFd stat(open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat) return 0;
  char buffer[1024];
  ssize_t got = read(stat.get(), buffer, sizeof buffer);
  if (got <= 0) return 0;
  std::string_view text(buffer, static_cast<std::size_t>(got));
  auto close = text.rfind(')');
  return close == std::string_view::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

bool WaitForState(pid_t pid, char state) {
  for (int i = 0; i < 500; ++i) {
    if (StateOf(pid) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool subreaper = argc == 3 && std::strcmp(argv[1], "--subreaper") == 0;
  if (argc != 2 && !subreaper) {
    std::fprintf(stderr, "usage: adopting_starter [--subreaper] PROGRAM\n");
    return 2;
  }
  if (subreaper && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("PR_SET_CHILD_SUBREAPER");
    return 2;
  }
  pid_t own = fork();
  if (own == 0) _exit(7);
  if (!WaitForState(own, 'Z')) return 2;

  auto result = vlx32::LaunchProgram(argv[argc - 1], vlx32::CreationFlag(vlx32::PriorityClass::Normal));
  if (!result.ok()) {
    std::printf("launch failed: stage %d errno %d\n", static_cast<int>(result.stage), result.error);
    return 1;
  }
  bool reaped = WaitForState(result.pid, 0);
  std::printf(reaped ? "program reaped\n" : "program left a zombie\n");
  int status = 0;
  bool leftAlone = StateOf(own) == 'Z' && waitpid(own, &status, WNOHANG) == own && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 7;
  std::printf(leftAlone ? "own child left alone\n" : "own child was reaped by someone else\n");
  return reaped && leftAlone ? 0 : 1;
}
