// The command form, as nice, chrt and systemd-run --scope take a command:
//   vlx32 [/I | /N | /H | /R] -- COMMAND [ARGUMENT...]
// No window: the class, its scope and its I/O class are applied to vlx32 itself,
// which then becomes COMMAND (exec), so the command keeps the terminal, its signals,
// its standard input and output, and its exit status is the command's own.
#pragma once

#include "launch/launch_types.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

namespace vlx32 {

struct CommandForm {
  std::uint32_t flags;               // a PriorityClass flag: the switch's, Idle without one
  std::vector<std::string> command;  // COMMAND and its arguments, as given (empty ones too)
};

// The command form of `argv` (argv[0] being vlx32), taken before any parameter is
// dropped: a first parameter "--", or a switch (upper-cased, as the other form
// compares it) and then "--". nullopt for any other command line, which is the
// other forms' (vlx32, vlx32 PROGRAM [SWITCH]).
std::optional<CommandForm> CommandFormOf(std::span<const char* const> argv);

// What is exec'd for a command: `file` (FindCommand's, see command_words.h) with
// `argv`, the command as given (argv[0] the name as typed); `error` ENOENT or EACCES
// where the search path holds no file to run. Where a command becomes something else
// to exec (a desktop entry's Exec line), this is the one place it is turned into it.
// A COMMAND that names a desktop entry (a path, or a desktop file ID, see
// NamesDesktopEntry in desktop_start.h) is the application: its Exec line with the
// ARGUMENTs as the files of %f %F %u %U, in its Path, its scope named after its ID;
// `refusal` says why it cannot be (an Exec line that takes one file at a time, %f or
// %u, is refused more than one: the form becomes one program).
struct ExecTarget {
  std::string file;
  std::vector<std::string> argv;
  int error = 0;
  std::string folder{};       // the entry's Path, "" to stay where vlx32 is
  std::string scopeName{};    // the entry's application ID, "" for COMMAND
  std::string application{};  // its localized Name, "" for a program
  std::string entryPath{};
  std::string sandbox{};
  std::string refusal{};      // why the entry cannot be started (error then set)
};
ExecTarget CommandTarget(std::span<const std::string> command, const char* searchPath);

// Runs the command form. Before the exec, in this order: the command looked up
// (`searchPath`, $PATH: nothing else starts for one that cannot be found), the scope
// (where the user's manager answers on the session bus: a scope of its own, asked for
// vlx32's own pid, with the class's weights, within kScopeBound; a manager that has
// not answered by then is waited for until kLateScopeBound more, and its job is
// withdrawn then, because after the exec nobody could follow it: the command never
// starts outside a scope that comes later), then the class as the launcher's program
// gets it in its scope or in a group it shares (SCHED_IDLE for Idle; the steps down
// where the kernel refuses), never the session group's nice: the command stays in
// the terminal's session and its group. The command gets `callerSignals`, the ignored
// signals and the mask vlx32 got (child::CurrentSignals in main, every other signal at
// its default), and the environment, descriptors and current folder as vlx32 got them
// (0, 1 and 2 as well, closed ones closed again).
//
// Returns only where there is no exec: kExitFailure (125) for a command line without
// COMMAND; kExitNotFound (127) for a command found nowhere or a file that does not
// exist; kExitCannotRun (126) for one that cannot be run; each with one line on
// `err`. Before an exec that goes ahead, one line for a class the kernel lowered
// (as StartReport says it), and one for a scope the manager did not make.
int RunCommandForm(const CommandForm& form, const char* searchPath, const InheritedSignals& callerSignals,
                   int err = STDERR_FILENO);

}  // namespace vlx32
