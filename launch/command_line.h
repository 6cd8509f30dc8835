// Command-line mode: the parameter check with its launch, and the countdown to the
// automatic close. The main window calls these from its activation and timer handlers.
#pragma once

#include "launch/launcher.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlx32 {

// The parameters of `argv` (argv[0] is the starter and is skipped). Empty ones are
// dropped, so `vlx32 prog "" /H` still has "/H" second. None is ever cut.
std::vector<std::string> CommandLineParameters(std::span<const char* const> argv);

// The creation flag a switch selects: ASCII upper-cased, then compared whole with
// the table's switches ("/I", "/N", "/H", "/R"). 0 for anything else.
std::uint32_t SwitchFlags(std::string_view cliSwitch);

// True when `name` is an existing entry that is not a folder, following symbolic
// links. The name is taken literally: '*' and '?' are ordinary characters.
bool NamesExistingFile(std::string_view name);

// What a first parameter of "-h", "--help" or "--version" asks for; such a name is
// a program only where a file of that name exists (Program then, as for any other
// first parameter, and for none).
enum class Request { Program, Help, Version };
Request RequestOf(std::span<const std::string> parameters);

// The one line (ending in a line feed) that a command-line start leaves on
// standard error, or "" when the program runs in the class asked for:
//   "vlx32: PROGRAM: not started: <reason>"
//   "vlx32: PROGRAM: started with normal priority at nice 0: no right to high priority"
//   "vlx32: PROGRAM: started at nice 0 in its scope UNIT with CPU weight 932: no right to high priority"
std::string StartReport(std::string_view program, std::uint32_t requestedFlags, const LaunchResult& result);

// The line for a session group whose nice could not be set (GroupNiceState::Unset,
// or an UnsetGroupNice): "vlx32: PROGRAM: its session group stays at nice 0, not
// NICE: WHY", WHY naming a missing /proc (ENOENT), the rate limit (ETIMEDOUT) or the errno.
std::string GroupNiceReport(std::string_view program, int nice, int error);

// "vlx32: PROGRAM: no such file; the search path is not used" and a line feed.
std::string MissingProgramReport(std::string_view program);

using Launcher = std::function<bool(std::string_view path, std::uint32_t creationFlags)>;

// The three fields and two steps of command-line mode; the main window carries them.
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

}  // namespace vlx32
