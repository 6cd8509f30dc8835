// Shared by the settings tests of the core and of the window.
#pragma once

#include "tests/support/probe_support.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace vlx32::test {

// Everything under `dir` as the file system holds it: type, owner, mode, and the
// bytes of files or the target of links. Two equal snapshots mean nothing was touched.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir);

// The settings helper at `helper` run as `uid` with no capabilities: what a user
// without rights gets, even when the tests run as root. In `folder` when one is
// given; with only `environment` as its environment when that is given.
RunResult RunSettingsHelperAs(const std::filesystem::path& helper, const std::vector<std::string>& args,
                              uid_t uid, const std::filesystem::path& folder = {},
                              const std::optional<std::vector<std::string>>& environment = std::nullopt);

// SaveProgramPath's errno, from a child, so a save that hangs fails the test instead
// of hanging it; nullopt when it took longer than `limit`.
std::optional<int> SaveErrorWithin(const std::filesystem::path& file, std::string_view value,
                                   std::chrono::seconds limit = std::chrono::seconds(10));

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
