// The words of the command form (vlx32 [SWITCH] -- COMMAND [ARGUMENT...]) that the
// other forms share: a command found on the search path as execvp finds it, and a
// command line written back for the user to type.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vlx32 {

// What COMMAND names: `file` to exec, or why there is none. A name with a slash is
// taken as named (error 0; exec tells what is wrong with it). A name without one is
// looked for as execvp looks: in each entry of `searchPath` (':'-separated; an empty
// entry is the current folder, given as "./NAME"; unset: confstr's default,
// "/bin:/usr/bin"), the first regular file that this user may run. ENOENT when no
// entry holds NAME (an empty name too); EACCES when entries hold only files or
// folders that may not be run, `file` then naming the first of them.
struct FoundCommand {
  std::string file;
  int error = 0;
};
FoundCommand FindCommand(std::string_view name, const char* searchPath);

// `word` as a POSIX shell reads it back into the same argument: as it is where it
// holds only letters, digits and "@%+=:,./_-", else in single quotes, or in $'...'
// with C escapes where it holds a control character.
std::string ShellWord(std::string_view word);

// The command form of what the parameters of `vlx32 PROGRAM [WORD...]` evidently
// meant: "vlx32 SWITCH -- PROGRAM WORD...", SWITCH being the last parameter where
// that is a switch (and left out of the words), else "/I".
std::string CommandFormLine(std::span<const std::string> parameters);

// For a first parameter that is no file (ProgramFileError `fileError`) but a bare
// name the command form finds on `searchPath`: that file, and the command form's
// line that starts it ("vlx32 /I -- NAME WORD..."). Both "" where none fits.
struct CommandFormHint {
  std::string onSearchPath;
  std::string commandForm;
};
CommandFormHint ProgramFileHint(std::span<const std::string> parameters, int fileError, const char* searchPath);

// For a second parameter that is no switch: the command form's line that passes the
// arguments on ("vlx32 /I -- PROGRAM WORD..."), "" where none fits. None for a word
// that looks like a switch mistyped ("H", "/X", "/hi": a letter, or a slash and one
// or two letters), nor when the first parameter looks like one, nor when either is
// "--" (a command form mistyped: no line of this form would be the one meant).
std::string SwitchHint(std::span<const std::string> parameters);

}  // namespace vlx32
