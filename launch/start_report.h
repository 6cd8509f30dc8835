// What a start, and the command line before it, has to say, as values: what
// happened, why, the class asked for and given, the scope. The command line's
// standard error and the main window's note each put a value in their own words;
// neither reads the other's.
#pragma once

#include "launch/launcher.h"
#include "launch/priority.h"
#include "launch/report_words.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vlx32 {

// Why `name` is no program file to start, following symbolic links and taking the
// name literally ('*' and '?' are ordinary characters): 0 when it is an existing
// entry that is not a folder; EISDIR for a folder; else stat's errno (ENOENT,
// ELOOP, EACCES for a folder on the way that may not be searched, ENOTDIR, ...).
int ProgramFileError(std::string_view name);
inline bool NamesExistingFile(std::string_view name) { return ProgramFileError(name) == 0; }

// What happened. A new kind gets its words in CommandLineLine and WindowNote.
enum class Happened {
  NoProgramFile,        // the first parameter (or the command) names no file to start: `reason`
  SwitchNotUnderstood,  // the second parameter (`subject`) is none of the switches
  NoCommand,            // nothing after the command form's "--" (no `subject`)
  NotStarted,           // the start failed at `stage`: `reason`
  StartedAsAsked,       // running in the class asked for (`given`), or none was asked; a
                        // `sandbox` that leaves its scope is said
  StartedLower,         // running in a lower class than asked: the kernel refused `asked`
  GroupNiceUnset,       // its session group stays at nice 0, not `nice`: `reason`
  ScopeLate,            // in its scope only after it had started ("" `scope`: none came)
  NoScope,              // runs without the scope its manager was asked for: `reason`
};

// Why, in more words than an errno where the file system or the file tells more.
// A new cause gets its words in ReasonText (start_report.cpp).
enum class Cause {
  Errno,                // strerror(error) alone
  NoSuchFile,           // nothing of that name (lookedIn, onSearchPath say more)
  NotOnSearchPath,      // a command's bare name that no entry of the search path holds
  LinkToNothing,        // a symbolic link whose target does not exist
  IsFolder,
  LinkLoop,             // the symbolic links on the way form a loop
  FolderNotSearchable,  // `name`: the first folder on the way this user may not search, "" none found
  MayNotRun,            // exec's EACCES for a file this user has no right to run
  Interpreter,          // exec's error is about the "#!" line's interpreter `name`
  MissingLoader,        // exec's ENOENT for an ELF program whose loader `name` ("" unread) is missing
  ProcNotMounted,       // the group nice: no /proc to write it in
  GroupWriteLimit,      // the group nice: the kernel's rate limit held it past kGroupWriteBound
  EntryRefused,         // a desktop entry that cannot be started (LaunchStage::Entry): `refusal`
  NoApplicationId,      // a desktop file ID that names no file here and no application
  ManagerRefused,       // the scope: the manager answered the call with the D-Bus error `name`
  ScopeJobFailed,       // the scope: the manager's job ended with the result `name`
  NotMovedIntoScope,    // the scope: the job was done, but the process is not in `name`
  BusTimedOut,          // the scope: no answer on the session bus within kScopeBound
  ManagerTimedOut,      // the scope: not made within kScopeBound and kLateScopeBound after it
  ManagerCallFailed,    // the scope: the call failed with `error`
};

struct Reason {
  Cause cause = Cause::Errno;
  int error = 0;     // the errno, where one applies
  std::string name{};  // the folder, the interpreter or the loader, as the file system has it
  // The window's help with a missing name: the folder a bare or relative name was
  // looked for in (said with NoSuchFile), and a file of that name on the search
  // path that this user may run. "" where not said.
  std::string lookedIn{};
  std::string onSearchPath{};
  // EntryRefused: the reader's words for what the entry lacks ("TryExec names ...").
  std::string refusal{};
};

struct StartAccount {
  Happened happened = Happened::StartedAsAsked;
  std::string subject{};                    // the program as given; the switch, for SwitchNotUnderstood
  // An application started from its desktop entry is named "APPLICATION (ENTRY)":
  // its localized Name and the entry's path ("" for `subject`, as an ID that was
  // not found). "" for a program file.
  std::string application{};
  std::string entryPath{};
  LaunchStage stage = LaunchStage::None;    // NotStarted: where
  Reason reason{};                          // NoProgramFile, NotStarted, GroupNiceUnset
  // NotStarted at exec: the program an application's Exec line names, which is what
  // failed to run ("" where that is `subject` itself).
  std::string file{};
  std::uint32_t asked = kNoPriorityClass;   // the class asked for
  std::uint32_t given = kNoPriorityClass;   // the class it runs in
  int nice = 0;                             // its nice; GroupNiceUnset: the nice its group was to get
  std::string scope{};                      // its systemd scope, "" for none
  bool cpuIdle = false;                     // the scope's CPU weight: "idle", or cpuWeight
  int cpuWeight = 0;
  // "Flatpak" or "Snap" where the program is one's sandbox, which moves itself into a
  // scope of its own: where `scope` gave it weights of its class, they do not hold.
  std::string sandbox{};
  // NoProgramFile, SwitchNotUnderstood: where a command was evidently meant, the
  // command form's line that takes it (CommandFormLine, command_words.h); "" for none.
  std::string commandForm{};
};

// The accounts, from what the launcher and the file system say. Those of a failure
// look at the file: its links, the folders on its way, its "#!" line or its loader.

// A first parameter that is no program file (ProgramFileError's `error`, not 0).
StartAccount NoProgramFileAccount(std::string_view program, int error);
// A first parameter that is a desktop file ID ("x.desktop") naming no file here and
// no application in the applications folders.
StartAccount NoApplicationIdAccount(std::string_view id);
// A second parameter that is none of the switches; nullopt when there is none or
// it is one. Parameters after the second are ignored.
std::optional<StartAccount> SwitchAccount(std::span<const std::string> parameters);
// A start of `program` in `asked` that gave `result`: an application's (its
// LaunchResult::application) named after it; a failed exec looked at as
// LaunchResult::executable where that is set.
StartAccount LaunchAccount(std::string_view program, std::uint32_t asked, const LaunchResult& result);
// `account` naming what `started` started: an application by its Name and entry.
StartAccount NamedAfter(StartAccount account, const LaunchResult& started);
// A session group whose nice `nice` could not be set, for `error` (ENOENT: no
// /proc, ETIMEDOUT: the rate limit, else the write's errno).
StartAccount GroupNiceAccount(std::string_view program, int nice, int error);
// A scope that came after the program had started.
StartAccount LateScopeAccount(std::string_view program, const LateScope& late);

// The account as one line (ending in a line feed) for the command line's standard
// error, "" where there is nothing to say (a start as asked, a late scope that
// never came). SUBJECT stands as given, or "APPLICATION (ENTRY)" for an
// application; either in double quotes with C escapes where it holds a control
// character (core/visible.h):
//   "vlx32: PROGRAM: no such file; the search path is not used"    (NoProgramFile; without the
//        search path's clause for a name with a slash, which is never looked for there)
//        ("; on it: FILE (COMMAND FORM starts it from there)" with onSearchPath and commandForm)
//   "vlx32: ID: no such file here, and no application has that ID in the applications folders"
//   "vlx32: SWITCH: switch not understood (not /I, /N, /H or /R); the program gets no priority class"
//        (" (COMMAND FORM passes the arguments on)" with commandForm)
//   "vlx32: no command after --: vlx32 [/I | /N | /H | /R] -- COMMAND [ARGUMENT...]"
//   "vlx32: PROGRAM: not started: <reason>"
//   "vlx32: GIMP (/usr/share/applications/gimp.desktop): not started: TryExec names ..."
//   "vlx32: GIMP (...): not started: /usr/bin/gimp: <reason>"      (its Exec line's program)
//   "vlx32: PROGRAM: started with normal priority at nice 0: no right to high priority"
//   "vlx32: PROGRAM: started at nice 0 in its scope UNIT with CPU weight 932: no right to high priority"
//   "vlx32: GIMP (...): started with idle priority; Flatpak moves it out of its scope UNIT into one
//    of its own, so its CPU weight idle does not hold there (its policy, nice and I/O class do)"
//    (a sandbox's remark; lowered, "... no right to high priority; Flatpak moves it out of that scope ...")
//   "vlx32: PROGRAM: its session group stays at nice 0, not 19: <reason>"
//   "vlx32: PROGRAM: in its scope UNIT with CPU weight idle only after it had started: the manager took
//    longer than 250 ms"
//   "vlx32: PROGRAM: runs without a scope of its own: the manager refused it: ERROR"
std::string CommandLineLine(const StartAccount& account);

// What the main window says after a button's start: one line in the command line's words.
struct StartNote {
  std::string text;     // "" when there is nothing to say
  bool failed = false;  // the program is not running
};

// The account in the window's words, without "vlx32: " (the window is vlx32's own):
//   "Started with idle priority"                          (", in its scope UNIT" where it got one)
//   "Started GIMP with idle priority"                     (an application, by its Name alone)
//   "Started with normal priority: no right to high priority"
//   "PROGRAM: not started: <reason>"                      (NoProgramFile and NotStarted alike)
// with a sandbox's remark after a start ("; Flatpak moves it out of that scope ...", or
// of "its scope UNIT" where the note has not named it), and the other kinds as the
// command line says them, without its frame (nor the command form: the window starts
// no command). Those are the English `words`; in others, each text in their language.
StartNote WindowNote(const StartAccount& account, const ReportWords& words = {});

}  // namespace vlx32
