/*
 * Reads vlx32's parameters, answers help and version requests, starts the named program or
 * application, and turns the outcome into lines on standard error and an exit status. The free
 * functions hold the rules, and TCommandLineStart applies them for one run. Its constructor checks
 * the first parameter, ParameterCheck passes that parameter and the chosen class to the launcher,
 * and the launcher stores the result that FinishGroupWrites and ExitStatus read later.
 * TCommandLineMode holds the countdown, whose active flag also prevents a second launch.
 */
#include "launch/command_line.h"

#include "core/ascii.h"
#include "launch/command_words.h"
#include "launch/desktop_start.h"
#include "launch/priority.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace vlx32 {

std::vector<std::string> CommandLineParameters(std::span<const char* const> argv) {
  std::vector<std::string> parameters;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    // The null test must come before the dereference. Dropping an empty word shifts the later ones
    // down, so `vlx32 "" prog` makes prog the first parameter, and the other functions here go by
    // position.
    if (argv[i] && *argv[i]) parameters.emplace_back(argv[i]);
  }
  return parameters;
}

std::uint32_t SwitchFlags(std::string_view cliSwitch) {
  // Upper-casing lets "/h" select the same class as "/H". A null result becomes kNoPriorityClass,
  // which callers must test for before using the flags.
  const PriorityClassInfo* info = FindPriorityClassBySwitch(AsciiUpperCase(cliSwitch));
  return info ? CreationFlag(info->cls) : kNoPriorityClass;
}

Request RequestOf(std::span<const std::string> parameters) {
  if (parameters.empty()) return Request::Program;
  // Only the first parameter is looked at, so `vlx32 prog --help` is a request to start prog.
  Request asked = parameters[0] == "-h" || parameters[0] == "--help"      ? Request::Help
                  : parameters[0] == "-V" || parameters[0] == "--version" ? Request::Version
                                                                          : Request::Program;
  // The file system is asked only about a request's name: the start looks up any
  // other first parameter itself.
  return asked != Request::Program && NamesExistingFile(parameters[0]) ? Request::Program : asked;
}

std::string_view UsageText() {
  return "Usage: vlx32 [PROGRAM [/I | /N | /H | /R]]\n"
         "  or:  vlx32 [/I | /N | /H | /R] -- COMMAND [ARGUMENT...]\n"
         "Starts PROGRAM in a CPU priority class: /I idle (the default), /N normal,\n"
         "/H high, /R real-time, and closes its window 2 to 3 seconds later. Any other\n"
         "switch is reported and names no class: PROGRAM keeps the one vlx32 runs in.\n"
         "PROGRAM is taken as named, without arguments: the search path is not used,\n"
         "and a bare name is looked for in the current folder. Without PROGRAM, or\n"
         "when it names no file (a folder, nothing), vlx32 opens its window and\n"
         "stays open; the exit status then comes when the window is closed.\n"
         "A desktop entry (an application's .desktop file, or its ID such as\n"
         "org.gimp.GIMP.desktop) as PROGRAM or COMMAND starts the application it\n"
         "describes, with COMMAND's arguments as its files.\n"
         "\n"
         "With --, as nice and chrt do, vlx32 takes the class (and a systemd scope of\n"
         "its own where the user's manager answers) and becomes COMMAND, found on the\n"
         "search path when it has no slash, with its arguments exactly as given. No\n"
         "window: COMMAND keeps the terminal, and its exit status is vlx32's.\n"
         "\n"
         "  -h, --help     show this text and exit\n"
         "  -V, --version  show the version and exit\n"
         "\n"
         "Exit status:\n"
         "  0    PROGRAM was started; without PROGRAM, the window was closed\n"
         "  125  vlx32 itself failed: no window could be opened, the settings could\n"
         "       not be saved, no process could be made\n"
         "  126  PROGRAM exists but cannot be run\n"
         "  127  PROGRAM does not exist\n"
         "With --, the status is COMMAND's; 125, 126 (cannot run) and 127 (not found)\n"
         "are vlx32's before COMMAND runs.\n";
}

std::optional<int> AnswerRequest(std::span<const std::string> parameters, int out, int err) {
  std::string text;
  switch (RequestOf(parameters)) {
    case Request::Help: text = UsageText(); break;
    // The pieces are joined as adjacent literals, so VLX32_VERSION has to be a string literal
    // itself.
    case Request::Version: text = "vlx32 " VLX32_VERSION "\n"; break;
    case Request::Program: return std::nullopt;
  }
  // WriteText gives 0 or an error number, so a failed write ends in 125 rather than in a success
  // the reader never saw.
  if (int error = WriteText(out, text)) {
    Report("vlx32: write error: " + std::string(std::strerror(error)) + "\n", err);
    return kExitFailure;
  }
  return kExitStarted;
}

// Ascending order matters, because open() takes the lowest free number. Afterwards a closed
// descriptor can't be told from an open one, so a caller that wants to close them again must note
// them first, as RunCommandForm does.
void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // errno is read only after fcntl has failed; EBADF is the one error that means the descriptor
    // is closed.
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The numbers below are open by now, so open() gives this one; without a
    // /dev/null it stays closed.
    int opened = open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    // If opening for 0 failed but the attempt for 1 succeeds, open() returns 0, which is not the
    // number wanted here, so it is closed again.
    if (opened >= 0 && opened != fd) close(opened);
  }
}

std::string ProgramFileReport(std::string_view program, int error) {
  return error == 0 ? std::string() : CommandLineLine(NoProgramFileAccount(program, error));
}

std::string SwitchReport(std::span<const std::string> parameters) {
  const std::optional<StartAccount> account = SwitchAccount(parameters);
  return account ? CommandLineLine(*account) : std::string();
}

std::string StartReport(std::string_view program, std::uint32_t requestedFlags, const LaunchResult& result) {
  return CommandLineLine(LaunchAccount(program, requestedFlags, result));
}

std::string GroupNiceReport(std::string_view program, int nice, int error) {
  return CommandLineLine(GroupNiceAccount(program, nice, error));
}

// ENOENT gives 127 and any other error 126, so EACCES ends in 126.
int ProgramFileStatus(int error) {
  if (error == 0) return kExitStarted;
  return error == ENOENT ? kExitNotFound : kExitCannotRun;
}

int StartStatus(const LaunchResult& result) {
  switch (result.stage) {
    case LaunchStage::None: return kExitStarted;
    case LaunchStage::Path:
    case LaunchStage::Exec:
    case LaunchStage::Entry: return ProgramFileStatus(result.error);  // never 0 here: these stages fail with an errno
    // A folder that can't be entered gives 126 whatever its errno: passing ENOENT on would give
    // 127, which says the program is missing.
    case LaunchStage::Folder: return kExitCannotRun;
    case LaunchStage::Flags:
    case LaunchStage::Pipe:
    case LaunchStage::Fork: return kExitFailure;
  }
  // Reached only by a value outside the stages listed above.
  return kExitFailure;
}

void TCommandLineMode::ResetCountdown() {
  FCountdownActive = false;
  FCountdownTicks = kCountdownTicks;
}

bool TCommandLineMode::ParameterCheck(std::span<const std::string> parameters,
                                      const Launcher& launch) {
  // Must come first: the window repeats this check on later activations, and each would otherwise
  // start the program again.
  if (FCountdownActive) return false;
  if (parameters.size() < 2) {
    FPriorityFlags = CreationFlag(PriorityClass::Idle);
  } else if (std::uint32_t flags = SwitchFlags(parameters[1]); flags != kNoPriorityClass) {
    // With an unknown switch neither branch runs, so a first check with "/X" launches with flags
    // 0, the field's initial value.
    FPriorityFlags = flags;
  }
  // The class has been stored by now, so it stays set even when nothing is launched.
  if (parameters.empty() || !(NamesExistingFile(parameters[0]) || NamesDesktopFileId(parameters[0]))) return false;
  launch(parameters[0], FPriorityFlags);  // a failed start still counts down
  FCountdownActive = true;
  return true;
}

bool TCommandLineMode::CountdownStep() {
  if (!FCountdownActive) return false;
  // From 3 the ticks go to 2, 1 and 0, and the third returns true. Stopping at 0 keeps later ticks
  // true without counting below it.
  if (FCountdownTicks > 0) --FCountdownTicks;
  return FCountdownTicks <= 0;
}

TCommandLineStart::TCommandLineStart(std::vector<std::string> parameters, int err,
                                     const InheritedSignals& callerSignals)
    : FParameters(std::move(parameters)), FErr(err), FCallerSignals(callerSignals) {
  if (!FParameters.empty()) FFileError = ProgramFileError(FParameters[0]);
  // A desktop file ID found in the applications folders is no file here, yet can be started, so
  // its error is cleared. A nonzero error also proves there is a first parameter to index.
  if (FFileError != 0 && NamesDesktopFileId(FParameters[0])) FFileError = 0;
}

TCommandLineStart::TCommandLineStart(std::vector<std::string> parameters, Launcher launch)
    : TCommandLineStart(std::move(parameters)) {
  // The delegated constructor has already checked the file; only the launcher is replaced.
  FLaunch = std::move(launch);
}

void TCommandLineStart::ReportParameters() {
  if (FParameters.empty()) return;
  // Where the user evidently meant a command, the line names the form that takes it.
  CommandFormHint fileHint = ProgramFileHint(FParameters, FFileError, std::getenv("PATH"));
  if (FFileError == ENOENT && IsDesktopFileIdName(FParameters[0])) {
    // A desktop file ID that names nothing is said to be one.
    Report(CommandLineLine(NoApplicationIdAccount(FParameters[0])), FErr);
  } else if (FFileError != 0) {
    StartAccount account = NoProgramFileAccount(FParameters[0], FFileError);
    account.reason.onSearchPath = std::move(fileHint.onSearchPath);
    // Copied, not moved, because the switch part below still tests fileHint.commandForm.
    account.commandForm = fileHint.commandForm;
    Report(CommandLineLine(account), FErr);
  }
  if (std::optional<StartAccount> account = SwitchAccount(FParameters)) {
    // The hint is added only if the file hint holds no command form, so it isn't given twice.
    if (fileHint.commandForm.empty()) account->commandForm = SwitchHint(FParameters);
    Report(CommandLineLine(*account), FErr);
  }
}

Launcher TCommandLineStart::Launch() {
  if (FLaunch) return FLaunch;
  // The lambda captures this, so it must not outlive the run. It fills FResult and FProgram, which
  // an injected launcher leaves unset.
  return [this](std::string_view path, std::uint32_t flags) {
    FResult = StartPath(path, flags, {.xdgActivationToken = {}, .desktopStartupId = {},
                                      .inheritedSignals = FCallerSignals});
    FProgram = path;
    Report(StartReport(path, flags, *FResult), FErr);
    // Only a group nice already given up is told here; writes still waiting are left to
    // FinishGroupWrites.
    if (FResult->ok() && FResult->groupState == GroupNiceState::Unset)
      Report(CommandLineLine(NamedAfter(GroupNiceAccount(path, FResult->groupNice, FResult->groupError), *FResult)),
             FErr);
    return FResult->ok();
  };
}

LaunchResult StartPath(std::string_view path, std::uint32_t creationFlags, const Activation& activation) {
  if (NamesDesktopEntry(path)) return StartDesktopEntry(path, creationFlags, activation);
  return LaunchProgram(path, creationFlags, activation);
}

bool NamesDesktopFileId(std::string_view name) {
  struct stat st{};
  // The tests run from cheapest to dearest, and the folders are searched only for a fitting name
  // that stat can't reach. A file of that name therefore wins over the ID.
  return IsDesktopFileIdName(name) && stat(std::string(name).c_str(), &st) != 0 &&
         !FindDesktopFileId(name, ApplicationFolders()).empty();
}

// Leaves FResult alone, so button starts don't change the exit status.
LaunchResult TCommandLineStart::Start(std::string_view path, std::uint32_t creationFlags,
                                      const Activation& activation) {
  return StartPath(path, creationFlags, activation);
}

bool TCommandLineStart::ParameterCheck() { return FMode.ParameterCheck(FParameters, Launch()); }

bool TCommandLineStart::CountdownStep() { return FMode.CountdownStep(); }

void TCommandLineStart::ResetCountdown() {
  // Clearing the flag during a countdown would keep the window open and let the next check launch
  // again.
  if (!FMode.FCountdownActive) FMode.ResetCountdown();
}

void TCommandLineStart::FinishGroupWrites() const {
  // The later lines name an application as the start's line does; a write still
  // waiting goes on in a process of its own, which says it where it is given up.
  auto line = [this](const UnsetGroupNice& unset) {
    // Writes for other processes, such as button starts, get an empty line: only the pid of this
    // run's own launch matches.
    if (!FResult || !FResult->ok() || unset.pid != FResult->pid) return std::string();
    return CommandLineLine(NamedAfter(GroupNiceAccount(FProgram, unset.nice, unset.error), *FResult));
  };
  for (const UnsetGroupNice& unset : HandOverGroupWrites(FErr, line)) Report(line(unset), FErr);
  for (const LateScope& late : WaitForLateScopes())
    if (FResult && FResult->ok() && late.pid == FResult->pid)
      Report(CommandLineLine(NamedAfter(LateScopeAccount(FProgram, late), *FResult)), FErr);
}

void TCommandLineStart::Say(std::string_view line) const { Report(line, FErr); }

int TCommandLineStart::ExitStatus(OwnFailure ownFailure) const {
  // A failed save outranks even a successful launch, while a missing window counts only without
  // parameters.
  if (ownFailure == OwnFailure::NotSaved) return kExitFailure;
  if (FParameters.empty()) return ownFailure == OwnFailure::NoWindow ? kExitFailure : kExitStarted;
  if (FResult) return StartStatus(*FResult);
  return FFileError != 0 ? ProgramFileStatus(FFileError) : kExitNotFound;
}

}  // namespace vlx32
