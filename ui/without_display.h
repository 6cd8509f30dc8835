// What vlx32 does where no window can be opened.
#pragma once

#include <string_view>

namespace vlx32 {

// Command-line mode without its window: runs the parameter check and, when it
// launches, returns 0 if the program was started and 1 if not; there is no
// countdown to wait for. Otherwise (interactive mode, or a first parameter that
// names no existing file) prints "vlx32: cannot open a window: <why>" as one line
// on standard error and returns 1. Never creates a Qt application object.
int RunWithoutDisplay(int argc, char** argv, std::string_view why);

}  // namespace vlx32
