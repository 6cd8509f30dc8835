// What starting a desktop entry runs: its Exec line with the quoting and field codes
// of freedesktop.org's desktop entry format, TryExec, Path, Terminal and
// DBusActivatable, and the desktop file IDs looked up in the XDG data folders. Nothing is started here:
// the result is a LaunchCommand for LaunchProgramWith, or the reason there is none.
#pragma once

#include "launch/desktop_entry.h"
#include "launch/launcher.h"

#include <string>
#include <string_view>
#include <vector>

namespace vlx32 {

// An Exec line split into its arguments with the quoting undone and the field codes
// expanded, or why it cannot be. The rules, checked whole before anything is run:
// - arguments are separated by blanks (space, tab, line feed); an argument may be
//   quoted whole or in part with double quotes, inside which \" \` \$ \\ stand for
//   " ` $ \ and any other backslash, or an unescaped ` or $, is an error;
// - outside quotes a reserved character (' \ > < ~ | & ; $ * ? # `) is an error: the
//   argument holding it must be quoted; a quote left open is an error;
// - field codes: %f and %u give the first file (the start is made once per file where
//   there are several, see DesktopCommands), %F and %U all files, each an argument;
//   without files they give nothing (an argument that was only the code is dropped);
//   %i gives "--icon" and the Icon as two arguments (nothing without an Icon), %c the
//   localized Name, %k the entry's path; %d %D %n %N %v %m (deprecated) give nothing;
//   %% gives %. Any other code, or a % at the end, is an error; %F %U and %i must be
//   an argument of their own, unquoted.
struct ExecFields {
  std::vector<std::string> files;  // as given: paths or URIs (%f takes a file:// URI's path)
  std::string icon;
  std::string name;
  std::string entryPath;
};
struct ExecLine {
  std::vector<std::string> argv;  // argv[0] the program as the line names it
  std::string error;              // "" when ok: "the quote opened at column 5 is not closed", ...
  bool ok() const { return error.empty(); }
};
ExecLine ExpandExecLine(std::string_view exec, const ExecFields& fields);

// The first folder of `searchPath` (':'-separated; empty and relative entries are
// skipped, unlike execvp's) holding a regular file `name` this user may run; a name
// with a '/' is taken as it is when it names one. "" where none does.
std::string FindProgram(std::string_view name, const char* searchPath);

// What a start of an entry needs: the commands to start (one, or one per file for
// %f/%u with several files) or the refusal.
struct DesktopStart {
  std::vector<LaunchCommand> commands;
  std::string name;         // the localized Name, or the file name where it has none
  std::string entryPath;    // the entry's file (an ID's, as found); "" for an ID found nowhere
  std::string applicationId;
  std::string sandbox;      // "Flatpak" or "Snap" where the Exec line runs one, else ""
  bool startupNotify = false;  // the program takes startup notification (see ActivationFor)
  bool hasStartupNotify = false;
  std::string startupWMClass;
  int error = 0;            // when refused: ENOENT, EINVAL, EOPNOTSUPP, EACCES, ...
  std::string refusal;      // "" when commands hold the start
  bool ok() const { return refusal.empty(); }
};

// The start of the entry read from `path`, with `files` for the field codes.
// `searchPath` is PATH (nullptr: unset, /usr/local/bin:/usr/bin:/bin). Refused, with the
// reason in words: an entry that cannot be read (DesktopEntryReadReason), one of
// another Type than Application, DBusActivatable without Exec (the bus would start
// it, in no class vlx32 could give), no Exec, a malformed Exec line, a program the
// line names by a relative path or that is on no folder of the search path, a
// TryExec that is missing or may not be run, a Path that is no folder, and
// Terminal=true where no x-terminal-emulator is on the search path (with one, the
// command is "x-terminal-emulator -e ARGV...", as Debian's terminals take it).
DesktopStart PrepareDesktopStart(const std::string& path, const std::vector<std::string>& files,
                                 const char* searchPath, const std::vector<std::string>& folders);

// The same for a COMMAND that is a desktop entry's path or a desktop file ID, as the
// command-line forms give one: an ID (IsDesktopFileIdName) that names no file here is
// looked up in `folders`; ENOENT and "no application with the ID ..." where it is in none.
DesktopStart PrepareDesktopCommand(const std::string& command, const std::vector<std::string>& files,
                                   const char* searchPath, const std::vector<std::string>& folders);

// The activation to hand the program: the X11 startup ID only to a program that ends
// its startup sequence (StartupNotify=true) or whose window can be told by its class
// (StartupWMClass); the Wayland token to any but one that says StartupNotify=false.
// The signals are the caller's, whatever the entry says.
Activation ActivationFor(const DesktopStart& start, const Activation& activation);

// Whether `program`, a first parameter or the window's path, names a desktop entry to
// start as an application: a file that IsDesktopEntryFile (or, named "*.desktop", one
// this user may not read, so that the refusal says so), or a desktop file ID
// (IsDesktopFileIdName) that names no file here and is found in ApplicationFolders().
bool NamesDesktopEntry(std::string_view program);

// Starts the entry `program` names (a path or an ID, as PrepareDesktopCommand takes
// it) with LaunchProgramWith, once per command, in the class of `creationFlags`, handing
// the first the activation ActivationFor allows (each its signals). The result is the first start's,
// or the first failed one's, with application (the localized Name), entryPath,
// executable and sandbox set; a refusal is LaunchStage::Entry with its error and words.
LaunchResult StartDesktopEntry(std::string_view program, std::uint32_t creationFlags, const Activation& activation,
                               const std::vector<std::string>& files = {});

}  // namespace vlx32
