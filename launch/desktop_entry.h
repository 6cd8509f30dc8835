// Reading a desktop entry file (`*.desktop`): the keys of its [Desktop Entry] group
// that starting an application and showing it by name need, and where entries and
// desktop file IDs are found. Plain C++ with no launcher in it, so the windows read
// names, icons and folders with the same rules the start uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vlx32 {

// The keys of [Desktop Entry] that are read. Strings hold the value with the general
// escapes (\s \n \t \r \\) undone; an unknown escape is kept as written, backslash and
// all, so an Exec line's `\$` reaches its own quoting rules. Booleans are "true" or
// "1" (anything else is false, as a missing key is).
struct DesktopEntry {
  std::string type;            // Type: "Application", "Link", "Directory", ...
  std::string name;            // Name, in the best locale that has it (see LocaleNames)
  std::string genericName;     // GenericName, likewise
  std::string icon;            // Icon: a theme's icon name or an absolute file path
  std::string exec;            // Exec, before its quoting and field codes are undone
  bool hasExec = false;        // Exec was there (an empty one too)
  std::string tryExec;         // TryExec
  std::string path;            // Path: the folder to start in
  bool terminal = false;       // Terminal
  bool dbusActivatable = false;  // DBusActivatable
  bool noDisplay = false;      // NoDisplay
  bool hidden = false;         // Hidden: deleted at this level
  std::string startupWMClass;  // StartupWMClass
  bool startupNotify = false;  // StartupNotify
  bool hasStartupNotify = false;  // StartupNotify was there (false and missing differ)
  std::vector<std::string> mimeTypes;  // MimeType, split at ';' (`\;` is a ';')
  bool isApplication() const { return type == "Application"; }
};

// Why a file could not be read as a desktop entry.
enum class DesktopEntryStage {
  None,      // read
  Open,      // open() or fstat() failed: `error` is its errno (ENOENT, EACCES, ELOOP, ...)
  NotFile,   // no regular file: EISDIR for a folder, ENODEV for a device, a FIFO or a socket
  TooLarge,  // larger than kDesktopEntryMaxBytes (EFBIG)
  Read,      // read() failed: `error`
  NotEntry,  // no [Desktop Entry] group before any other group or key (EINVAL)
  BadLine,   // `line` is neither a group, a key, a comment nor blank (EINVAL)
};

// No desktop entry is this large; a bigger file is refused rather than read whole.
inline constexpr std::size_t kDesktopEntryMaxBytes = 1 << 20;

struct DesktopEntryRead {
  DesktopEntry entry;  // when ok()
  DesktopEntryStage stage = DesktopEntryStage::None;
  int error = 0;
  std::size_t line = 0;  // BadLine: its number, from 1
  bool ok() const { return stage == DesktopEntryStage::None; }
};

// The locale names to look up localized keys with, best first, from the
// environment as gettext reads it: the first set of LC_ALL, LC_MESSAGES and LANG,
// preceded by LANGUAGE's colon-separated list unless that locale is "C" or "POSIX"
// (or none is set): then the list is empty and only unlocalized values are read.
// Values holding anything but [A-Za-z0-9_@.-] are ignored.
std::vector<std::string> LocaleNames();

// The desktop entry format's order for one locale "lang_COUNTRY.ENCODING@MODIFIER"
// (the encoding is dropped): lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER, lang,
// each only where its parts are there.
std::vector<std::string> LocaleVariants(std::string_view locale);

// Reads the text of a desktop entry. A localized key (Name[de]) is taken for the
// first of `locales` with a variant (LocaleVariants) that the group has, else the
// key without locale. Keys of other groups ([Desktop Action ...]) are skipped;
// of duplicate keys the first counts.
DesktopEntryRead ParseDesktopEntry(std::string_view text, const std::vector<std::string>& locales);

// Opens `path` (following links, never blocking on a FIFO or a device) and reads it
// with ParseDesktopEntry.
DesktopEntryRead ReadDesktopEntry(const std::string& path, const std::vector<std::string>& locales);

// Whether `path` names a desktop entry: a regular file (a link to one counts) whose
// first line that is neither blank nor a comment is "[Desktop Entry]". Reads at
// most a few kilobytes; false for anything it cannot open. The Type is not
// looked at (see DesktopEntry::isApplication).
bool IsDesktopEntryFile(const std::string& path);

// Undoes the general string escapes of a value (see DesktopEntry).
std::string UnescapeDesktopValue(std::string_view raw);

// Where desktop entries are looked for, best first: $XDG_DATA_HOME/applications
// ($HOME/.local/share where it is unset, empty or not absolute; none where HOME is not
// absolute either), then each absolute entry of $XDG_DATA_DIRS (/usr/local/share:/usr/share
// where it is unset or empty) with /applications appended. Relative entries are ignored,
// as freedesktop.org's base directory rules say.
std::vector<std::string> ApplicationFolders();

// The file of desktop file ID `id` ("org.example.App.desktop"; '-' in it may stand
// for a subfolder: "kde4-foo.desktop" is also kde4/foo.desktop) in the first of
// `folders` that has it; "" where none does, or where that one is Hidden (deleted
// at that level) or `id` holds a '/'. `hidden` tells the latter.
std::string FindDesktopFileId(std::string_view id, const std::vector<std::string>& folders, bool* hidden = nullptr);

// The ID of the entry at `path` without ".desktop": its path below one of `folders`
// with '/' as '-', else its file name. What names its scope.
std::string ApplicationIdOf(std::string_view path, const std::vector<std::string>& folders);

// Whether `name` is a bare desktop file ID as a first parameter may give one: no
// '/', ending in ".desktop" with something before it.
bool IsDesktopFileIdName(std::string_view name);

// A desktop entry's reason in words, "" when ok(): "cannot be read: Permission
// denied", "is a folder", "is no desktop entry: no [Desktop Entry] group",
// "line 4 is neither a group, a key nor a comment", ...
std::string DesktopEntryReadReason(const DesktopEntryRead& read);

}  // namespace vlx32
