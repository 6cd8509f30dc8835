// Entry point.
#include "launch/command_line.h"
#include "launch/launcher.h"
#include "ui/display_check.h"
#include "ui/without_display.h"

#include <cstdio>
#include <span>
#include <string>

int main(int argc, char** argv) {
  // Before any Qt object: without a display Qt would abort the process.
  if (std::string why; !vlx32::DisplayAvailable(&why)) return vlx32::RunWithoutDisplay(argc, argv, why);

  vlx32::TCommandLineMode mode;
  auto parameters = vlx32::CommandLineParameters(std::span<const char* const>(argv, argc));
  if (mode.ParameterCheck(parameters, vlx32::StartProgram)) return 0;
  std::fprintf(stderr, "vlx32: interactive mode is not built yet\n");
  return 1;
}
