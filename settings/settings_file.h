// The settings file on disk: where it lives, its load, and its durable save.
#pragma once

#include "settings/ini_text.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vlx32 {

inline constexpr std::string_view kSettingsFileName = "vlx32.ini";
inline constexpr std::string_view kSettingsSection = "general";
inline constexpr std::string_view kProgramKey = "program";

// The largest settings file read or rewritten. A larger file counts as unreadable:
// LoadProgramPath gives its default and a save fails with EFBIG, leaving it alone.
inline constexpr std::size_t kSettingsFileMaxSize = std::size_t{16} << 20;

// How long a save waits for another process's lock before it fails with ETIMEDOUT:
// long enough for any real save to finish, short enough that a close never hangs.
inline constexpr std::chrono::milliseconds kSettingsLockWait{2000};

// $XDG_CONFIG_HOME/vlx32.ini, or HOME/.config/vlx32.ini when XDG_CONFIG_HOME is
// unset, empty or not absolute. The caller passes the environment's values (or
// nullptr); this library never reads the environment itself. When `home` is unset,
// empty or not absolute, the home folder of the user's passwd entry stands in for it.
// Never a relative path: an empty one when no absolute home folder is found, and then
// there is no settings file (the load gives its default, a save of anything else
// fails with ENOENT).
std::filesystem::path SettingsFilePath(const char* xdgConfigHome, const char* home);

struct SaveResult {
  int error = 0;               // errno of the step that failed (see SaveIniValue), 0 on success
  std::filesystem::path file;  // the settings file the save was for, as handed in
  bool ok() const { return error == 0; }
};

// The value of `key` in `section` of `file`, or `defaultValue` when the file, section
// or key is missing or the file cannot be read (no permission, a folder, not a regular
// file, larger than kSettingsFileMaxSize), and when the stored value holds a NUL byte.
std::string LoadIniValue(const std::filesystem::path& file, std::string_view section, std::string_view key,
                         std::string_view defaultValue = {});

// LoadIniValue for the remembered program path.
std::string LoadProgramPath(const std::filesystem::path& file, std::string_view defaultValue = {});

// Sets `key` in `section` of `file` to `value` with ReplaceIniValue: every other byte
// of the file is kept. A value that LoadIniValue with an empty default already gives
// back touches nothing: no rewrite, and no new file, folder or lock file.
//
// The save is atomic (temporary file in the same folder, fsync, rename), under an
// advisory lock held across the read-modify-write. It keeps the file's permissions,
// its access ACL and its user.* extended attributes, and writes through a symbolic
// link to its target (created when missing, in a folder that must exist). It creates
// the file's own folder and missing parents (new folders get mode 0700, a new file
// 0666 less the umask).
//
// It never writes or creates anything in a folder owned by another user than the
// effective one, and never follows a symbolic link, anywhere on the way, owned by a
// user other than the effective one or root: as root in a user's home, the save
// fails rather than leave root-owned files there or write through the user's links.
//
// Errors (SaveResult::error), each leaving every file and folder as it was; a file
// that is not a regular one is refused before anything is made beside it:
//   ENOENT     `file` is empty (no absolute home), or a symbolic link whose target's
//              folder is missing
//   EINVAL     `file` is relative; `value` fails IsStorableValue; the file or its lock
//              file ".NAME.lock" beside it is neither a regular file nor missing
//              (EISDIR for a folder)
//   EPERM      a folder to write in, or a link on the way, belongs to another user
//   ETIMEDOUT  another process held the lock for kSettingsLockWait
//   EFBIG      the file is larger than kSettingsFileMaxSize
//   EACCES     the file may not be written (a read-only file is not replaced) or its
//              folder may not be written (temporary and lock files live there)
//   ELOOP      too many symbolic links, or the lock file is one; other values come
//              from the failing system call.
// Concurrent saves to one file, from any process, are serialised by flock() on the
// lock file, which is left in place. A temporary file left by a save that was killed
// is removed by the next save.
SaveResult SaveIniValue(const std::filesystem::path& file, std::string_view section,
                        std::string_view key, std::string_view value);

// SaveIniValue for the remembered program path.
SaveResult SaveProgramPath(const std::filesystem::path& file, std::string_view programPath);

}  // namespace vlx32
