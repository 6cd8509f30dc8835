// Text for standard error and the like, written whole but never waited on for long:
// a terminal stopped with Ctrl-S or a full pipe must not freeze vlx32.
#pragma once

#include <chrono>
#include <string_view>

#include <unistd.h>

namespace vlx32 {

// Writes all of `text` to `fd`, within `bound` when that is not zero (then in
// pieces of PIPE_BUF, which a pipe or terminal with room takes without blocking,
// so a blocking descriptor waits only where the bound holds). A pipe that
// nobody reads gives EPIPE and never a SIGPIPE: the signal is blocked in this
// thread for the write, and one it raised is taken off again. 0 or the errno.
int WriteText(int fd, std::string_view text, std::chrono::milliseconds bound = {});

// How long a line on standard error may keep vlx32 waiting (a terminal stopped
// with Ctrl-S, a full pipe): the window must not freeze on it.
inline constexpr std::chrono::milliseconds kReportBound{1000};

// A line for standard error: WriteText within kReportBound, its failure ignored.
void Report(std::string_view line, int fd = STDERR_FILENO);

}  // namespace vlx32
