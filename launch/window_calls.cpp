#include "launch/window_calls.h"

#include "launch/start_note.h"

#include <cstdlib>
#include <filesystem>

namespace vlx32 {
namespace {

WindowCalls& Of(void* self) { return *static_cast<WindowCalls*>(self); }

}  // namespace

WindowCalls::WindowCalls(TCommandLineStart& run, const char* argv0, const char* platform, ButtonStart start)
    : FRun(run), FButtonStart(std::move(start)) {
  if (!FButtonStart)
    FButtonStart = [&run](std::string_view path, std::uint32_t flags, const Activation& activation) {
      return run.Start(path, flags, activation);
    };
  FStart = {
      .parameterCount = run.Parameters().size(),
      .argv0 = argv0,
      .platform = platform ? platform : "",
      .run = this,
      .parameterCheck = &WindowCalls::ParameterCheck,
      .countdownActive = &WindowCalls::CountdownActive,
      .countdownStep = &WindowCalls::CountdownStep,
      .resetCountdown = &WindowCalls::ResetCountdown,
      .exitStatus = &WindowCalls::ExitStatus,
      .finishGroupWrites = &WindowCalls::FinishGroupWrites,
      .say = &WindowCalls::Say,
      .start = &WindowCalls::ButtonClick,
  };
}

int WindowCalls::ParameterCheck(void* self) { return Of(self).FRun.ParameterCheck(); }

int WindowCalls::CountdownActive(void* self) { return Of(self).FRun.Mode().FCountdownActive; }

int WindowCalls::CountdownStep(void* self) { return Of(self).FRun.CountdownStep(); }

void WindowCalls::ResetCountdown(void* self) { Of(self).FRun.ResetCountdown(); }

int WindowCalls::ExitStatus(void* self, int ownFailure) {
  using Own = TCommandLineStart::OwnFailure;
  return Of(self).FRun.ExitStatus(ownFailure == kWindowNotSaved    ? Own::NotSaved
                                  : ownFailure == kWindowNotOpened ? Own::NoWindow
                                                                   : Own::None);
}

void WindowCalls::FinishGroupWrites(void* self) { Of(self).FRun.FinishGroupWrites(); }

void WindowCalls::Say(void* self, const char* line, std::size_t length) {
  Of(self).FRun.Say(std::string_view(line, length));
}

WindowButtonNote WindowCalls::ButtonClick(void* self, const char* path, std::size_t pathLength, std::uint32_t creationFlags,
                                          const char* xdgActivationToken, const char* desktopStartupId,
                                          const WindowWords* words) {
  WindowCalls& calls = Of(self);
  const std::string_view program(path, pathLength);
  const Activation activation{.xdgActivationToken = xdgActivationToken ? xdgActivationToken : "",
                              .desktopStartupId = desktopStartupId ? desktopStartupId : ""};
  const LaunchResult result = calls.FButtonStart(program, creationFlags, activation);
  // The folder a bare name was looked for in: the launcher's, this process's.
  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string();
  StartNote note =
      WindowStartNote(program, creationFlags, result, folder, std::getenv("PATH"), ReportWords(words));
  calls.FNote = std::move(note.text);
  return {.text = calls.FNote.data(),
          .length = calls.FNote.size(),
          .failed = note.failed,
          .pid = result.ok() ? static_cast<int>(result.pid) : -1,
          .grantedFlags = result.grantedFlags};
}

}  // namespace vlx32
