#include "core/report.h"

#include "core/deadline_io.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>

#include <pthread.h>

namespace vlx32 {

int WriteText(int fd, std::string_view text, std::chrono::milliseconds bound) {
  // Blocked in this thread for the write, not ignored: the disposition stays the
  // process's own choice (vlx32's main ignores it for Qt's warnings too).
  sigset_t pipeSignal, previous, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigpending(&pending);
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  auto deadline = bound.count() > 0 ? io::Clock::now() + bound : io::kNoDeadline;
  int error = 0;
  // Bounded, in pieces of PIPE_BUF: once poll says a pipe or terminal has room,
  // a write that size does not block, so the wait before each one is the only wait.
  std::size_t piece = deadline == io::kNoDeadline ? text.size() : PIPE_BUF;
  for (std::size_t at = 0; at < text.size() && error == 0; at += piece)
    error = io::WriteFull(fd, text.substr(at, piece), deadline).error;
  if (error == EPIPE && !pendingBefore) {
    const timespec now{};
    while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

void Report(std::string_view line, int fd) {
  if (!line.empty()) WriteText(fd, line, kReportBound);  // a report that cannot be written has nowhere to go
}

}  // namespace vlx32
