/*
 * Carries out a command line without opening a window: texts asked for go to standard output,
 * reports on a start to standard error. A start runs through the launcher from Launch, which keeps
 * the outcome in its TCommandLineStart; FinishGroupWrites and ExitStatus read it afterwards, so
 * they belong after the start.
 */
#include "ui/without_display.h"

#include "launch/launcher.h"

#include <cstdio>

namespace vlx32 {
namespace {

constexpr const char* kUsage =
    "Usage: vlx32 [PROGRAM [/I | /N | /H | /R]]\n"
    "Starts PROGRAM in a CPU priority class: /I idle (the default), /N normal,\n"
    "/H high, /R real-time, and closes its window 2 to 3 seconds later.\n"
    "PROGRAM is taken as named, without arguments: the search path is not used,\n"
    "and a bare name is looked for in the current folder. Without PROGRAM, vlx32\n"
    "opens its window.\n"
    "\n"
    "  -h, --help    show this text and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "Exit status: 0 when PROGRAM was started, 1 when it was not.\n";

}  // namespace

std::optional<int> AnswerRequest(std::span<const std::string> parameters) {
  switch (RequestOf(parameters)) {
    case Request::Help: std::fputs(kUsage, stdout); return 0;
    // VLX32_VERSION must be a string literal, as it is joined to its neighbours at compile time.
    case Request::Version: std::fputs("vlx32 " VLX32_VERSION "\n", stdout); return 0;
    case Request::Program: break;
  }
  return std::nullopt;
}

// The launcher holds `this`: the object must stay in place as long as the launcher may be called.
// A further call overwrites the outcome of the one before.
Launcher TCommandLineStart::Launch() {
  return [this](std::string_view path, std::uint32_t flags) {
    LaunchResult result = LaunchProgram(path, flags);
    std::fputs(StartReport(path, flags, result).c_str(), stderr);
    if (result.ok() && result.groupState == GroupNiceState::Unset)
      std::fputs(GroupNiceReport(path, result.groupNice, result.groupError).c_str(), stderr);
    FStarted = result.ok();
    // Copied, since the view need not outlast the call and FinishGroupWrites names the program
    // later.
    FProgram = path;
    FPid = result.pid;
    return FStarted;
  };
}

// Waits even after a failed start, but reports only the entry whose pid is that of the program
// started here.
void TCommandLineStart::FinishGroupWrites() const {
  for (const UnsetGroupNice& unset : WaitForGroupWrites())
    if (FStarted && unset.pid == FPid) std::fputs(GroupNiceReport(FProgram, unset.nice, unset.error).c_str(), stderr);
}

void ReportMissingProgram(std::span<const std::string> parameters) {
  if (!parameters.empty() && !NamesExistingFile(parameters[0]))
    std::fputs(MissingProgramReport(parameters[0]).c_str(), stderr);
}

int RunWithoutDisplay(std::span<const std::string> parameters, std::string_view why) {
  TCommandLineStart start;
  TCommandLineMode mode;
  // The start happens inside this call, so its outcome is in `start` before the status is read.
  if (mode.ParameterCheck(parameters, start.Launch())) {
    start.FinishGroupWrites();  // the program's group nice may still be on its way
    return start.ExitStatus();
  }
  std::string line = "vlx32: cannot open a window: " + std::string(why) + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace vlx32
