// Shared by the settings tests of the core and of the window.
#pragma once

#include <filesystem>

#include <sys/types.h>

namespace vlx32::test {

// Another process holding the flock() on `lockFile`, as `flock FILE sleep 600` does,
// until this object goes; the lock is held once the constructor returns.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& lockFile);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool holds() const { return FPid > 0; }

 private:
  pid_t FPid = -1;
};

}  // namespace vlx32::test
