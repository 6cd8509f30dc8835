// Start-up where no window can be opened: command-line mode without its window.
#pragma once

#include "launch/command_line.h"

#include <string_view>

namespace vlx32 {

// Command-line mode without its window: runs the parameter check and, when it
// launches, returns the start's exit status at once; there is no countdown to wait
// for. Otherwise (interactive mode, or a first parameter that is no program file)
// writes "vlx32: cannot open a window: <why>" as one line on standard error and
// returns the command line's exit status for no window (see ExitStatus). Never
// creates a Qt application object.
int RunWithoutDisplay(TCommandLineStart& commandLine, std::string_view why);

}  // namespace vlx32
