#include "core/deadline_io.h"
#include "core/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vlx32 {
namespace {

using namespace std::chrono_literals;

struct Ends {
  UniqueFd read, write;
};

Ends MakePipe(int flags = O_CLOEXEC) {
  int fd[2];
  EXPECT_EQ(pipe2(fd, flags), 0);
  return {UniqueFd(fd[0]), UniqueFd(fd[1])};
}

io::Clock::time_point Soon() { return io::Clock::now() + 100ms; }

std::span<std::byte> Bytes(std::string& s) { return std::as_writable_bytes(std::span(s.data(), s.size())); }

TEST(TimeLeft, NeverEndsAWaitEarlyAndIsZeroOncePassed) {
  EXPECT_EQ(io::PollTimeout(io::kNoDeadline), -1);
  EXPECT_EQ(io::PollTimeout(io::Clock::now() - 1s), 0);
  EXPECT_EQ(io::TimeLeft(io::Clock::now() - 1s).count(), 0);
  // Less than a millisecond ahead is one whole millisecond for poll, not 0 (which
  // would not wait): 0 only once the deadline has really passed.
  const auto soon = io::Clock::now() + 200us;
  const int timeout = io::PollTimeout(soon);
  EXPECT_TRUE(timeout == 1 || (timeout == 0 && io::Clock::now() >= soon)) << timeout;
  EXPECT_EQ(io::TimeLeft(io::kNoDeadline), std::chrono::microseconds::max());
}

// Each row: what the writer end does before the reader asks for 4 bytes.
struct ReadRow {
  const char* name;
  std::string sent;
  bool closeAfter;
  bool nonBlocking;
  std::size_t bytes;
  int error;
};

void PrintTo(const ReadRow& row, std::ostream* out) { *out << row.name; }

class ReadFullRows : public testing::TestWithParam<ReadRow> {};

TEST_P(ReadFullRows, StopsWhereTheWriterStops) {
  const ReadRow& row = GetParam();
  Ends ends = MakePipe(O_CLOEXEC | (row.nonBlocking ? O_NONBLOCK : 0));
  ASSERT_EQ(write(ends.write.get(), row.sent.data(), row.sent.size()), static_cast<ssize_t>(row.sent.size()));
  if (row.closeAfter) ends.write.Reset();
  std::string got(4, '\0');
  io::Transfer t = io::ReadFull(ends.read.get(), Bytes(got), Soon());
  EXPECT_EQ(t.bytes, row.bytes);
  EXPECT_EQ(t.error, row.error) << std::strerror(t.error);
  EXPECT_EQ(got.substr(0, t.bytes), row.sent.substr(0, t.bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Pipe, ReadFullRows,
    testing::Values(ReadRow{"all_there", "abcd", false, false, 4, 0},
                    ReadRow{"more_than_asked_leaves_the_rest", "abcdef", false, false, 4, 0},
                    ReadRow{"short_then_end_of_file", "ab", true, false, 2, 0},
                    ReadRow{"short_then_silence_times_out", "ab", false, false, 2, ETIMEDOUT},
                    ReadRow{"non_blocking_short_then_silence_times_out", "ab", false, true, 2, ETIMEDOUT},
                    ReadRow{"nothing_then_end_of_file", "", true, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadFull, WithoutDeadlineWaitsOutANonBlockingSilence) {
  Ends ends = MakePipe(O_CLOEXEC | O_NONBLOCK);
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    (void)!write(ends.write.get(), "wxyz", 4);
  });
  std::string got(4, '\0');
  io::Transfer t = io::ReadFull(ends.read.get(), Bytes(got));
  late.join();
  EXPECT_EQ(t.bytes, 4u);
  EXPECT_EQ(t.error, 0);
  EXPECT_EQ(got, "wxyz");
}

void Ignore(int) {}

TEST(ReadFull, ASignalDoesNotEndTheWait) {
  struct sigaction action {};
  action.sa_handler = Ignore;  // no SA_RESTART: poll and read return EINTR
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &before), 0);
  Ends ends = MakePipe();
  itimerval every{.it_interval = {0, 5000}, .it_value = {0, 5000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    (void)!write(ends.write.get(), "abcd", 4);
  });
  std::string got(4, '\0');
  io::Transfer t = io::ReadFull(ends.read.get(), Bytes(got), io::Clock::now() + 5s);
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  late.join();
  sigaction(SIGALRM, &before, nullptr);
  EXPECT_EQ(t.error, 0) << std::strerror(t.error);
  EXPECT_EQ(got, "abcd");
}

TEST(ReadToEnd, KeepsWhatArrivedAndRefusesPastTheCap) {
  Ends ends = MakePipe();
  ASSERT_EQ(write(ends.write.get(), "0123456789", 10), 10);
  ends.write.Reset();
  std::string small = "<";
  io::Transfer t = io::ReadToEnd(ends.read.get(), small, 4);
  EXPECT_EQ(t.error, EFBIG);
  EXPECT_EQ(small, "<0123456789");

  Ends again = MakePipe();
  ASSERT_EQ(write(again.write.get(), "0123", 4), 4);
  again.write.Reset();
  std::string whole;
  t = io::ReadToEnd(again.read.get(), whole, 4);
  EXPECT_EQ(t.error, 0);
  EXPECT_EQ(whole, "0123");
}

TEST(WriteFull, AFullPipeNobodyReadsTimesOutWithWhatFitted) {
  Ends ends = MakePipe(O_CLOEXEC | O_NONBLOCK);
  const int room = fcntl(ends.write.get(), F_GETPIPE_SZ);
  ASSERT_GT(room, 0);
  std::vector<std::byte> bytes(static_cast<std::size_t>(room) * 2, std::byte{'x'});
  io::Transfer t = io::WriteFull(ends.write.get(), bytes, Soon());
  EXPECT_EQ(t.error, ETIMEDOUT);
  EXPECT_EQ(t.bytes, static_cast<std::size_t>(room));
}

TEST(WriteFull, ASocketWhosePeerLeftGivesEpipeNotSigpipe) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd mine(pair[0]);
  close(pair[1]);
  // SIGPIPE at its default would end this test process.
  io::Transfer t = io::WriteFull(mine.get(), std::string_view("hello"), Soon());
  EXPECT_EQ(t.error, EPIPE);
  EXPECT_EQ(t.bytes, 0u);
}

TEST(WriteFull, ReachesAReaderThroughAPipeAndAFile) {
  Ends ends = MakePipe();
  io::Transfer t = io::WriteFull(ends.write.get(), std::string_view("through"), Soon());
  EXPECT_EQ(t.error, 0);
  EXPECT_EQ(t.bytes, 7u);
  ends.write.Reset();
  std::string got;
  EXPECT_EQ(io::ReadToEnd(ends.read.get(), got, 100).error, 0);
  EXPECT_EQ(got, "through");

  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(io::WriteFull(fileno(file), std::string_view("on disk")).error, 0);
  ASSERT_EQ(lseek(fileno(file), 0, SEEK_SET), 0);
  std::string held;
  EXPECT_EQ(io::ReadToEnd(fileno(file), held, 100).error, 0);
  EXPECT_EQ(held, "on disk");
  fclose(file);
}

TEST(WriteFull, AClosedDescriptorIsAnErrorNotAWait) {
  int closed = MakePipe().read.get();  // both ends closed again at once
  EXPECT_EQ(io::WriteFull(closed, std::string_view("x"), io::Clock::now() + 5s).error, EBADF);
  std::string got(1, '\0');
  EXPECT_EQ(io::ReadFull(closed, Bytes(got), io::Clock::now() + 5s).error, EBADF);
}

}  // namespace
}  // namespace vlx32
