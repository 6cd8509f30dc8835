// The settings file: an INI file read and written as the Windows profile service
// does, keeping every byte it does not change.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vlx32 {

inline constexpr std::string_view kSettingsFileName = "vlx32.ini";
inline constexpr std::string_view kSettingsSection = "general";
inline constexpr std::string_view kProgramKey = "program";

// The largest settings file read or rewritten. A larger file counts as unreadable:
// LoadProgramPath gives its default and a save fails with EFBIG, leaving it alone.
inline constexpr std::size_t kSettingsFileMaxSize = std::size_t{16} << 20;

// $XDG_CONFIG_HOME/vlx32.ini, or $HOME/.config/vlx32.ini when XDG_CONFIG_HOME is
// unset, empty or not absolute. The caller passes the environment's values (or
// nullptr); this library never reads the environment itself. When `home` is unset or
// empty too, the home folder of the user's passwd entry stands in for it.
std::filesystem::path SettingsFilePath(const char* xdgConfigHome, const char* home);

// The value of `key` in `section` of the INI text, or nullopt when either is missing.
// Names match without regard to ASCII case; blanks around names and values are
// ignored; a value in a matching pair of '"' or '\'' comes back without them; the
// first matching section and the first matching key in it win. Lines starting with
// ';' are comments; LF and CRLF line ends; a leading UTF-8 BOM is skipped. Never
// fails and has no length limit: the value comes back whole.
std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                         std::string_view key);

// `text` with `key` in `section` set to `value`, verbatim: the first matching key's
// value is replaced in place (blanks before it kept); a missing key is added after the
// section's last line that is neither blank nor a comment; a missing section is
// appended at the end of the text, after a line end if the text lacks a final one.
// Every other byte is kept, the line-end style included. nullopt when `value` holds
// CR, LF or NUL, which cannot be stored verbatim without changing the file's structure.
std::optional<std::string> ReplaceIniValue(std::string_view text, std::string_view section,
                                           std::string_view key, std::string_view value);

struct SaveResult {
  int error = 0;        // errno of the step that failed; EINVAL for a value that cannot be stored
  std::string message;  // "Kann nicht nach vlx32.ini schreiben" (the file's name), when failed
  bool ok() const { return error == 0; }
};

// The remembered program path, or `defaultValue` when the file, section or key is
// missing or the file cannot be read (no permission, a folder, not a regular file,
// larger than kSettingsFileMaxSize), and when the stored value holds a NUL byte.
std::string LoadProgramPath(const std::filesystem::path& file, std::string_view defaultValue = {});

// Sets `key` in `section` of `file` to `value` with ReplaceIniValue, as SaveProgramPath
// does for the program path; every other byte of the file is kept.
//
// Errors (SaveResult::error), each leaving the old file byte for byte as it was:
//   EINVAL  `value` holds CR, LF or NUL, or `file` is neither a regular file nor missing
//   EFBIG   the file is larger than kSettingsFileMaxSize
//   EACCES  the file may not be written (a read-only file is not replaced) or its
//           folder may not be written (temporary and lock files live there)
//   ELOOP   too many symbolic links; other values come from the failing system call.
// Concurrent saves to one file, from any process, are serialised by flock() on
// ".NAME.lock" beside the file; the lock file is left in place.
SaveResult SaveIniValue(const std::filesystem::path& file, std::string_view section,
                        std::string_view key, std::string_view value);

// Stores `programPath` atomically (temporary file in the same folder, fsync, rename),
// under an advisory lock held across the read-modify-write, keeping the file's
// permissions and writing through a symbolic link to its target. Creates the folder
// when missing (new folders get mode 0700, a new file 0666 less the umask). On failure
// the old file is left byte for byte as it was; see SaveIniValue for the errors.
SaveResult SaveProgramPath(const std::filesystem::path& file, std::string_view programPath);

}  // namespace vlx32
