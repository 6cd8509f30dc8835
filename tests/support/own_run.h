// A run for a test's own window, made as main makes one: a TCommandLineStart over the
// test's parameters, and the calls a window makes into it. Every start, the command
// line's and the buttons', goes to `start`: LaunchProgram unless the test says otherwise.
#pragma once

#include "launch/command_line.h"
#include "launch/launcher.h"
#include "launch/window_calls.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlx32::test {

inline LaunchResult LaunchForReal(std::string_view path, std::uint32_t flags, const Activation& activation) {
  return LaunchProgram(path, flags, activation);
}

class OwnRun {
 public:
  explicit OwnRun(std::vector<std::string> parameters = {}, WindowCalls::ButtonStart start = LaunchForReal)
      : FStart(std::move(start)),
        FRun(std::move(parameters),
             [this](std::string_view path, std::uint32_t flags) { return FStart(path, flags, {}).ok(); }),
        FCalls(FRun, "vlx32", "", FStart) {}

  // What TfrmMain is handed; valid while this run lives.
  const WindowStart& Start() const { return FCalls.Start(); }

 private:
  WindowCalls::ButtonStart FStart;
  TCommandLineStart FRun;
  WindowCalls FCalls;
};

}  // namespace vlx32::test
