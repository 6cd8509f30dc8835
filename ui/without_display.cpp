#include "ui/without_display.h"

#include "launch/launcher.h"

#include <string>

namespace vlx32 {

int RunWithoutDisplay(TCommandLineStart& commandLine, std::string_view why) {
  TCommandLineMode mode;
  if (mode.ParameterCheck(commandLine.Parameters(), commandLine.Launch())) {
    commandLine.FinishGroupWrites();  // the program's group nice may still be on its way
  } else {
    Report("vlx32: cannot open a window: " + std::string(why) + "\n");
  }
  return commandLine.ExitStatus(TCommandLineStart::OwnFailure::NoWindow);
}

}  // namespace vlx32
