// A file descriptor that closes itself.
#pragma once

#include <cerrno>

#include <unistd.h>

namespace vlx32 {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : FFd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : FFd(other.FFd) { other.FFd = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  int get() const { return FFd; }
  explicit operator bool() const { return FFd >= 0; }
  void Reset(int fd = -1) {
    if (FFd >= 0) ::close(FFd);
    FFd = fd;
  }
  int Release() {
    int fd = FFd;
    FFd = -1;
    return fd;
  }
  // Closes and reports the close's error (0 or an errno), which for NFS can be the
  // write's.
  int Close() {
    int fd = Release();
    return fd < 0 || ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int FFd;
};

}  // namespace vlx32
