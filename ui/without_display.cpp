#include "ui/without_display.h"

#include "launch/command_line.h"
#include "launch/launcher.h"

#include <cstdio>
#include <span>
#include <string>

namespace vlx32 {

int RunWithoutDisplay(int argc, char** argv, std::string_view why) {
  auto parameters = CommandLineParameters(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  bool started = false;
  TCommandLineMode mode;
  bool launched = mode.ParameterCheck(parameters, [&](std::string_view path, std::uint32_t flags) {
    started = StartProgram(path, flags);
    WaitForGroupWrites();  // the program's group nice may still be on its way
    return started;
  });
  if (launched) return started ? 0 : 1;
  std::string line = "vlx32: cannot open a window: " + std::string(why) + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace vlx32
