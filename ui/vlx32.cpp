// Entry point.
#include "launch/command_line.h"
#include "launch/launcher.h"

#include <cstdio>
#include <span>

int main(int argc, char** argv) {
  vlx32::TCommandLineMode mode;
  auto parameters = vlx32::CommandLineParameters(std::span<const char* const>(argv, argc));
  if (mode.ParameterCheck(parameters, vlx32::StartProgram)) return 0;
  std::fprintf(stderr, "vlx32: interactive mode is not built yet\n");
  return 1;
}
