// Waits, reads and writes on a descriptor, bounded by one deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>

namespace vlx32::io {

using Clock = std::chrono::steady_clock;

// No bound: for descriptors that never keep a caller waiting (regular files).
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// The time left until `deadline`, 0 once it has passed. Rounded up, so a wait for
// it never ends before the deadline; kNoDeadline gives the duration's maximum.
std::chrono::microseconds TimeLeft(Clock::time_point deadline);

// The same as a poll(2) timeout: milliseconds rounded up, -1 for kNoDeadline.
int PollTimeout(Clock::time_point deadline);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT). 0 when ready, also on
// POLLHUP or POLLERR, which the next read or write turns into its result;
// ETIMEDOUT at the deadline; poll's errno otherwise. A signal does not end the wait.
int WaitForEvent(int fd, short events, Clock::time_point deadline);

// What a transfer moved, and why it stopped: `error` 0 when it moved everything
// (for a read, also at end of file: then `bytes` is short).
struct Transfer {
  std::size_t bytes = 0;
  int error = 0;
};

// Reads until `buffer` is full, end of file, an error or the deadline (ETIMEDOUT).
// EINTR is retried and EAGAIN waits for input, so `fd` may be blocking or not;
// on a blocking descriptor only the wait before each read is bounded.
Transfer ReadFull(int fd, std::span<std::byte> buffer, Clock::time_point deadline = kNoDeadline);

// Appends what `fd` gives to `out` until end of file (error 0), `cap` bytes are
// exceeded (EFBIG, with what arrived kept), an error or the deadline.
Transfer ReadToEnd(int fd, std::string& out, std::size_t cap, Clock::time_point deadline = kNoDeadline);

// Writes all of `bytes`, with the same rules as ReadFull. A socket whose peer has
// gone gives EPIPE, never SIGPIPE; a pipe raises SIGPIPE unless the process
// ignores it.
Transfer WriteFull(int fd, std::span<const std::byte> bytes, Clock::time_point deadline = kNoDeadline);

inline Transfer WriteFull(int fd, std::string_view text, Clock::time_point deadline = kNoDeadline) {
  return WriteFull(fd, std::as_bytes(std::span(text.data(), text.size())), deadline);
}

}  // namespace vlx32::io
