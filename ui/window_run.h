// The run the executable handed the windows, as they call it: a thin face over
// WindowStart, compiled into the module alone.
#pragma once

#include "launch/launch_types.h"
#include "launch/window_start.h"

#include <cstdint>
#include <string_view>

namespace vlx32 {

class WindowRun {
 public:
  // Not explicit: a run is handed over as its WindowStart. `start` outlives this.
  WindowRun(const WindowStart& start) : FStart(&start) {}

  bool HasParameters() const { return FStart->parameterCount > 0; }
  const char* Argv0() const { return FStart->argv0; }
  const char* Platform() const { return FStart->platform; }

  bool ParameterCheck() const { return FStart->parameterCheck(FStart->run) != 0; }
  bool CountdownActive() const { return FStart->countdownActive(FStart->run) != 0; }
  bool CountdownStep() const { return FStart->countdownStep(FStart->run) != 0; }
  void ResetCountdown() const { FStart->resetCountdown(FStart->run); }
  int ExitStatus(WindowOwnFailure ownFailure = kWindowNoFailure) const {
    return FStart->exitStatus(FStart->run, ownFailure);
  }
  void FinishGroupWrites() const { FStart->finishGroupWrites(FStart->run); }
  void Say(std::string_view line) const { FStart->say(FStart->run, line.data(), line.size()); }

  // A button's start: the note's text, in `words` (null: English), stays valid until the next one.
  WindowButtonNote Start(std::string_view path, std::uint32_t creationFlags, const Activation& activation,
                         const WindowWords* words = nullptr) const {
    return FStart->start(FStart->run, path.data(), path.size(), creationFlags,
                         activation.xdgActivationToken.c_str(), activation.desktopStartupId.c_str(), words);
  }

 private:
  const WindowStart* FStart;
};

}  // namespace vlx32
