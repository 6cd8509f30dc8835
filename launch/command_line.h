// The command line: its parameters, the parameter check and countdown the main
// window runs, --help and --version, the lines it leaves on standard error and the
// exit status, with a window or without.
#pragma once

#include "core/report.h"
#include "launch/launcher.h"
#include "launch/start_report.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace vlx32 {

// Exit statuses as nice, env and timeout use them.
inline constexpr int kExitStarted = 0;      // the program was started (or, without one, the window closed)
inline constexpr int kExitFailure = 125;    // vlx32 itself failed: no window, no save, no process, no output
inline constexpr int kExitCannotRun = 126;  // the program exists but cannot be run
inline constexpr int kExitNotFound = 127;   // the program does not exist

// The parameters of `argv` (argv[0] is the starter and is skipped). Empty ones are
// dropped, so `vlx32 prog "" /H` still has "/H" second. None is ever cut.
std::vector<std::string> CommandLineParameters(std::span<const char* const> argv);

// The creation flag a switch selects: ASCII upper-cased, then compared whole with
// the table's switches ("/I", "/N", "/H", "/R"). 0 for anything else.
std::uint32_t SwitchFlags(std::string_view cliSwitch);

// ProgramFileError and NamesExistingFile: launch/start_report.h.

// What a first parameter of "-h", "--help", "-V" or "--version" asks for; such a
// name is a program only where a file of that name exists (Program then, as for
// any other first parameter, and for none).
enum class Request { Program, Help, Version };
Request RequestOf(std::span<const std::string> parameters);

// What --help prints.
std::string_view UsageText();

// Answers --help and --version on `out`: 0, or kExitFailure with
// "vlx32: write error: <reason>" on `err` when the text cannot be written whole
// (a full disk, a closed descriptor). nullopt for any other command line.
std::optional<int> AnswerRequest(std::span<const std::string> parameters, int out = STDOUT_FILENO,
                                 int err = STDERR_FILENO);

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// file, socket or pipe opened later takes its number: a line for standard error
// would go into it, and a started program would get it as its own. Called after
// AnswerRequest, which reports a closed output instead.
void OpenClosedStandardDescriptors();

// The line for a first parameter that is no program file (ProgramFileError's
// `error`), "" for 0. In every line of these, PROGRAM stands as given, or in
// double quotes with C escapes where it holds a control character (a line feed).
//   "vlx32: PROGRAM: no such file; the search path is not used"  (a bare name)
//   "vlx32: PROGRAM: no such file"                                (a name with a slash)
//   "vlx32: PROGRAM: a symbolic link to nothing; no such file"
//   "vlx32: PROGRAM: is a folder"
//   "vlx32: PROGRAM: the symbolic links on the way form a loop"
//   "vlx32: PROGRAM: the folder F may not be searched"
//   "vlx32: PROGRAM: <strerror>" for any other
std::string ProgramFileReport(std::string_view program, int error);

// A start of what the command line or the window's path names: where that is a desktop
// entry or an ID (NamesDesktopEntry), the application (StartDesktopEntry), else the
// program file as LaunchProgram takes it.
LaunchResult StartPath(std::string_view path, std::uint32_t creationFlags, const Activation& activation = {});

// Whether `name` is a desktop file ID ("gimp.desktop") that names no file here and
// is found in the applications folders: a first parameter that starts it.
bool NamesDesktopFileId(std::string_view name);

// The line for a second parameter that is none of the switches, "" when there is
// none or it is one: "vlx32: SWITCH: switch not understood (not /I, /N, /H or /R);
// the program gets no priority class". Parameters after the second are ignored.
std::string SwitchReport(std::span<const std::string> parameters);

// The one line (ending in a line feed) that a command-line start leaves on
// standard error, or "" when the program runs in the class asked for:
//   "vlx32: PROGRAM: not started: <reason>"
//   "vlx32: PROGRAM: started with normal priority at nice 0: no right to high priority"
//   "vlx32: PROGRAM: started at nice 0 in its scope UNIT with CPU weight 932: no right to high priority"
// A failed exec is explained from the file: a "#!" line's interpreter is named
// (and one ending in a carriage return is pointed out), so is a program's missing
// loader, and a file without the right to run it is said to be one. An application
// is named "NAME (ENTRY)", its localized Name and its desktop entry's path; its refusal (LaunchStage::Entry) is told in its own
// words, and where its Exec line runs Flatpak or Snap in a scope with weights of its
// class, that the sandbox's own scope drops them:
//   "vlx32: GIMP (/usr/share/applications/gimp.desktop): not started: TryExec names ..."
//   "vlx32: GIMP (...): started with idle priority; Flatpak moves it out of its scope UNIT
//    into one of its own, so its CPU weight idle does not hold there (its policy, nice
//    and I/O class do)"
std::string StartReport(std::string_view program, std::uint32_t requestedFlags, const LaunchResult& result);

// The line for a session group whose nice could not be set (GroupNiceState::Unset,
// or an UnsetGroupNice): "vlx32: PROGRAM: its session group stays at nice 0, not
// NICE: WHY", WHY naming a missing /proc (ENOENT), the rate limit (ETIMEDOUT) or the errno.
std::string GroupNiceReport(std::string_view program, int nice, int error);

// The exit status for ProgramFileError's `error`: 0, kExitNotFound for ENOENT,
// kExitCannotRun otherwise.
int ProgramFileStatus(int error);

// The exit status of a launch: 0 when started; kExitNotFound when exec says
// ENOENT (a missing interpreter, or the file gone), kExitCannotRun for its other
// errors and for a path that can name no file; kExitFailure when vlx32 could not
// make the process or its pipe.
int StartStatus(const LaunchResult& result);

using Launcher = std::function<bool(std::string_view path, std::uint32_t creationFlags)>;

// The three fields and two steps of command-line mode.
struct TCommandLineMode {
  static constexpr std::int32_t kCountdownTicks = 3;

  std::uint32_t FPriorityFlags = 0;  // the class chosen on the command line, or 0
  bool FCountdownActive = false;     // a command-line launch was made
  std::int32_t FCountdownTicks = kCountdownTicks;

  // Countdown off, three ticks; FPriorityFlags is left as it is.
  void ResetCountdown();

  // The parameter check: picks FPriorityFlags from the second parameter (Idle when
  // there is none; an unknown switch leaves it as it is), and when the first names
  // an existing file, hands it to `launch` and starts the countdown. A run makes at
  // most one launch: once the countdown runs, later checks do nothing.
  // Returns whether it launched.
  bool ParameterCheck(std::span<const std::string> parameters, const Launcher& launch);

  // One timer tick. Returns true when the window is to close now (on the third tick
  // after the launch, and on every tick after that until it has closed).
  bool CountdownStep();
};

// One run's command line, owned by main and handed to the window when one opens:
// what it says before any window, its one start with the line on standard error
// (made before any window, so that no failure of the window toolkit loses it), the
// countdown that closes the window after it, and the exit status. The window module
// reaches it only through the WindowStart that WindowCalls (launch/window_calls.h)
// makes of it: it links no launcher, and starts, counts and reports through this run.
class TCommandLineStart {
 public:
  // Its start hands the program `callerSignals`: what vlx32's caller ignored and
  // blocked, as main found them (child::CurrentSignals).
  explicit TCommandLineStart(std::vector<std::string> parameters, int err = STDERR_FILENO,
                             const InheritedSignals& callerSignals = {});
  // A run whose launches go to `launch` and report nothing (the windows' tests).
  TCommandLineStart(std::vector<std::string> parameters, Launcher launch);
  TCommandLineStart(const TCommandLineStart&) = delete;
  TCommandLineStart& operator=(const TCommandLineStart&) = delete;

  const std::vector<std::string>& Parameters() const { return FParameters; }

  // ProgramFileReport and SwitchReport, before a window is thought of, each account
  // with the command form that takes what was meant where a command was
  // (ProgramFileHint, SwitchHint: command_words.h).
  void ReportParameters();

  // For ParameterCheck: StartPath with the caller's signals, then StartReport. Button
  // starts do not go through it: they report nothing.
  Launcher Launch();

  // The countdown's fields, kept here only.
  const TCommandLineMode& Mode() const { return FMode; }

  // A start of the window's buttons: StartPath (a program file, or an application),
  // reporting nothing, with the signals of `activation` (the defaults, as a desktop's
  // launcher gives them, unless a caller says otherwise).
  LaunchResult Start(std::string_view path, std::uint32_t creationFlags, const Activation& activation = {});

  // TCommandLineMode's parameter check with this run's launch: once at start-up
  // before any window, and again on each activation the window counts.
  bool ParameterCheck();
  // TCommandLineMode's countdown step, for each tick of the window's timer.
  bool CountdownStep();
  // Countdown off, three ticks, unless a launch is already counting down.
  void ResetCountdown();

  // Without parameters: 0, or kExitFailure when `ownFailure` (no window could be
  // opened, the settings were not saved). With them: kExitFailure when
  // `ownFailure` is a failed save; else StartStatus of the launch, or without a
  // launch ProgramFileStatus of the first parameter (kExitNotFound if it named a
  // file at start-up that was gone by the check).
  enum class OwnFailure { None, NoWindow, NotSaved };
  int ExitStatus(OwnFailure ownFailure = OwnFailure::None) const;

  // HandOverGroupWrites, then GroupNiceReport's line where this start's group nice was
  // given up; WaitForLateScopes, then the line for this start's scope where it came
  // late ("vlx32: PROGRAM: in its scope UNIT with CPU weight 932 only after it had
  // started: the manager took longer than 250 ms"). Both name an application as the
  // start's line does.
  void FinishGroupWrites() const;

  // One line on this run's standard error, within kReportBound.
  void Say(std::string_view line) const;

 private:
  std::vector<std::string> FParameters;
  int FErr;
  InheritedSignals FCallerSignals;
  Launcher FLaunch;  // set: the tests' start, in place of LaunchProgram
  TCommandLineMode FMode;
  int FFileError = 0;
  std::optional<LaunchResult> FResult;
  std::string FProgram;
};

}  // namespace vlx32
