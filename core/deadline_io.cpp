/*
 * Moves bytes over a file descriptor until the work is done, the input ends, a call fails or a
 * deadline passes. The read and write loops hand each system call to Retrying, which uses
 * WaitForEvent to sleep in poll. The deadline is one absolute time shared by all steps, so a slow
 * trickle of bytes does not extend it. Errors come back as errno values beside the count of bytes
 * already moved.
 */
#include "core/deadline_io.h"

#include <cerrno>
#include <climits>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vlx32::io {

std::chrono::microseconds TimeLeft(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return std::chrono::microseconds::max();
  // Rounds up, so 300 ns left counts as 1 us and not as expired.
  auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::microseconds::zero();
}

int PollTimeout(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(TimeLeft(deadline)).count();
  // The cap keeps the cast from going negative, which poll would take as no limit.
  return left < INT_MAX ? static_cast<int>(left) : INT_MAX;
}

int WaitForEvent(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd wait{.fd = fd, .events = events, .revents = 0};
    // Worked out anew after each EINTR, so signals cannot stretch the wait. A past deadline gives
    // 0, which still finds a descriptor that is ready.
    int ready = poll(&wait, 1, PollTimeout(deadline));
    if (ready > 0) return 0;
    if (ready == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

namespace {

// One step of a transfer: retries EINTR, waits out EAGAIN. >0 bytes moved, 0 end
// of file, <0 -errno.
template <typename Step>
ssize_t Retrying(int fd, short events, Clock::time_point deadline, Step step) {
  for (;;) {
    // Polls first under a deadline, since the step could block on a blocking descriptor. Without
    // one, it polls only after EAGAIN.
    if (deadline != kNoDeadline) {
      if (int error = WaitForEvent(fd, events, deadline)) return -error;
    }
    ssize_t n = step();
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    if (deadline == kNoDeadline) {
      if (int error = WaitForEvent(fd, events, deadline)) return -error;
    }
  }
}

}  // namespace

Transfer ReadFull(int fd, std::span<std::byte> buffer, Clock::time_point deadline) {
  Transfer done;
  while (done.bytes < buffer.size()) {
    ssize_t n = Retrying(fd, POLLIN, deadline,
                         [&] { return ::read(fd, buffer.data() + done.bytes, buffer.size() - done.bytes); });
    if (n < 0) done.error = static_cast<int>(-n);
    // End of file sets no error; a count below the buffer's size shows it.
    if (n <= 0) break;
    done.bytes += static_cast<std::size_t>(n);
  }
  return done;
}

Transfer ReadToEnd(int fd, std::string& out, std::size_t cap, Clock::time_point deadline) {
  Transfer done;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = Retrying(fd, POLLIN, deadline, [&] { return ::read(fd, chunk, sizeof chunk); });
    if (n < 0) done.error = static_cast<int>(-n);
    if (n <= 0) return done;
    out.append(chunk, static_cast<std::size_t>(n));
    done.bytes += static_cast<std::size_t>(n);
    // Tested after the append: with a cap of 100, 100 bytes pass, while 101 give EFBIG and stay in
    // out.
    if (done.bytes > cap) {
      done.error = EFBIG;
      return done;
    }
  }
}

Transfer WriteFull(int fd, std::span<const std::byte> bytes, Clock::time_point deadline) {
  Transfer done;
  bool socket = true;  // until send says otherwise
  while (done.bytes < bytes.size()) {
    const std::byte* from = bytes.data() + done.bytes;
    std::size_t size = bytes.size() - done.bytes;
    ssize_t n = Retrying(fd, POLLOUT, deadline, [&]() -> ssize_t {
      if (socket) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. ENOTSOCK switches this
        // and later steps to write.
        ssize_t sent = ::send(fd, from, size, MSG_NOSIGNAL);
        if (sent >= 0 || errno != ENOTSOCK) return sent;
        socket = false;
      }
      return ::write(fd, from, size);
    });
    if (n < 0) {
      done.error = static_cast<int>(-n);
      break;
    }
    if (n == 0) {  // a write that moves nothing would repeat for ever
      done.error = EIO;
      break;
    }
    done.bytes += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace vlx32::io
