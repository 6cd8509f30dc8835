// The run as the window module reaches it: a WindowStart whose calls go to one
// TCommandLineStart, and whose button starts go to the executable's launcher.
#pragma once

#include "launch/command_line.h"
#include "launch/launcher.h"
#include "launch/window_start.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vlx32 {

class WindowCalls {
 public:
  // A button's start: LaunchProgram unless a test says otherwise.
  using ButtonStart =
      std::function<LaunchResult(std::string_view path, std::uint32_t creationFlags, const Activation& activation)>;

  // `run` and the two strings outlive this object.
  WindowCalls(TCommandLineStart& run, const char* argv0, const char* platform, ButtonStart start = {});
  WindowCalls(const WindowCalls&) = delete;
  WindowCalls& operator=(const WindowCalls&) = delete;

  // What the module's entry is handed: valid while this object lives.
  const WindowStart& Start() const { return FStart; }

 private:
  static int ParameterCheck(void* self);
  static int CountdownActive(void* self);
  static int CountdownStep(void* self);
  static void ResetCountdown(void* self);
  static int ExitStatus(void* self, int ownFailure);
  static void FinishGroupWrites(void* self);
  static void Say(void* self, const char* line, std::size_t length);
  static WindowButtonNote ButtonClick(void* self, const char* path, std::size_t pathLength, std::uint32_t creationFlags,
                                      const char* xdgActivationToken, const char* desktopStartupId,
                                      const WindowWords* words);

  TCommandLineStart& FRun;
  ButtonStart FButtonStart;
  std::string FNote;  // the text of the last WindowButtonNote
  WindowStart FStart;
};

}  // namespace vlx32
