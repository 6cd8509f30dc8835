// The settings file: an INI file read and written as the Windows profile service
// does, keeping every byte it does not change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vlx32 {

inline constexpr std::string_view kSettingsFileName = "vlx32.ini";
inline constexpr std::string_view kSettingsSection = "general";
inline constexpr std::string_view kProgramKey = "program";

// $XDG_CONFIG_HOME/vlx32.ini, or $HOME/.config/vlx32.ini when XDG_CONFIG_HOME is
// unset, empty or not absolute. The caller passes the environment's values (or
// nullptr); this library never reads the environment itself.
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
// value is replaced in place; a missing key is appended at the end of its section; a
// missing section is appended at the end of the text. Every other byte is kept,
// the line-end style included. nullopt when `value` holds CR, LF or NUL, which
// cannot be stored verbatim without changing the file's structure.
std::optional<std::string> ReplaceIniValue(std::string_view text, std::string_view section,
                                           std::string_view key, std::string_view value);

struct SaveResult {
  int error = 0;        // errno of the step that failed; EINVAL for a value that cannot be stored
  std::string message;  // "Kann nicht nach vlx32.ini schreiben" (the file's name), when failed
  bool ok() const { return error == 0; }
};

// The remembered program path, or `defaultValue` when the file, section or key is
// missing or the file cannot be read (no permission, a folder, not a regular file).
std::string LoadProgramPath(const std::filesystem::path& file, std::string_view defaultValue = {});

// Stores `programPath` atomically (temporary file in the same folder, fsync, rename),
// under an advisory lock held across the read-modify-write, keeping the file's
// permissions and writing through a symbolic link to its target. Creates the folder
// when missing. On failure the old file is left byte for byte as it was.
SaveResult SaveProgramPath(const std::filesystem::path& file, std::string_view programPath);

}  // namespace vlx32
