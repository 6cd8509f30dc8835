// What vlx32 does before a window is thought of, and where no window can be opened:
// the command line's conventions, its report on standard error and its exit status.
#pragma once

#include "launch/command_line.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vlx32 {

// "-h"/"--help" print the usage and "--version" the version on standard output,
// when no file of that name exists (see RequestOf): returns the exit status, 0.
// nullopt for any other command line.
std::optional<int> AnswerRequest(std::span<const std::string> parameters);

// The command line's one start, with or without the window: LaunchProgram, then its
// line on standard error (StartReport); the outcome is kept for the exit status.
class TCommandLineStart {
 public:
  // For ParameterCheck. Button starts do not go through it: they report nothing.
  Launcher Launch();

  // 0 when the command line named a program and it was started; 1 when it named
  // one and it was not (no such file, or a failed start). Only for a command line
  // with parameters: without, the window's own status stands.
  int ExitStatus() const { return FStarted ? 0 : 1; }

  // WaitForGroupWrites, then GroupNiceReport where its program's group nice was given up.
  void FinishGroupWrites() const;

 private:
  bool FStarted = false;
  std::string FProgram;
  pid_t FPid = -1;
};

// Prints MissingProgramReport when the first parameter names no existing file.
void ReportMissingProgram(std::span<const std::string> parameters);

// Command-line mode without its window: runs the parameter check and, when it
// launches, returns 0 if the program was started and 1 if not; there is no
// countdown to wait for. Otherwise (interactive mode, or a first parameter that
// names no existing file) prints "vlx32: cannot open a window: <why>" as one line
// on standard error and returns 1. Never creates a Qt application object.
int RunWithoutDisplay(std::span<const std::string> parameters, std::string_view why);

}  // namespace vlx32
