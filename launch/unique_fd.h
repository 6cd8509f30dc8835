// A file descriptor that closes itself.
#pragma once

#include <utility>

#include <unistd.h>

namespace vlx32 {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : FFd(fd) {}
  ~UniqueFd() { Reset(); }
  // Leaves -1 behind, so only one of the two objects closes the descriptor.
  UniqueFd(UniqueFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.FFd, -1));
    return *this;
  }
  int get() const { return FFd; }
  explicit operator bool() const { return FFd >= 0; }
  // Takes ownership of `fd`. It must not be the descriptor already held, which would be closed and
  // its number kept.
  void Reset(int fd = -1) {
    if (FFd >= 0) ::close(FFd);
    FFd = fd;
  }

 private:
  int FFd;
};

}  // namespace vlx32
