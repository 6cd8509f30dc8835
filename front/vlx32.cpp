// Entry point: the command line, its start, and the window only where one opens.
// Plain C++: the window toolkit is loaded with the window module, never before.
#include "front/display_check.h"
#include "front/window_module.h"
#include "launch/child_syscalls_only.h"
#include "launch/command_form.h"
#include "launch/command_line.h"
#include "launch/own_environment.h"
#include "launch/window_calls.h"

#include <csignal>
#include <cstdlib>
#include <span>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
  // What the caller ignored and blocked (nohup, a script's trap '' PIPE, a service),
  // before anything in vlx32 changes it: a command line's start hands it on, as nice
  // does; a button's start gives the defaults, as the desktop's launchers do.
  const vlx32::InheritedSignals callerSignals = vlx32::child::CurrentSignals();
  // vlx32 [SWITCH] -- COMMAND...: decided on argv as given (an empty argument is the
  // command's), before vlx32 changes anything the command would inherit.
  if (auto form = vlx32::CommandFormOf(std::span<const char* const>(argv, argc)))
    return vlx32::RunCommandForm(*form, std::getenv("PATH"), callerSignals);
  // Qt's warnings go to standard error as vlx32's own lines do: into a pipe whose
  // reader has gone, that must not end vlx32 by SIGPIPE. No program it starts gets
  // this: the launcher sets every disposition before exec.
  std::signal(SIGPIPE, SIG_IGN);
  vlx32::TCommandLineStart run(vlx32::CommandLineParameters(std::span<const char* const>(argv, argc)),
                               STDERR_FILENO, callerSignals);
  if (auto answered = vlx32::AnswerRequest(run.Parameters())) return *answered;
  vlx32::OpenClosedStandardDescriptors();
  run.ReportParameters();
  // The start comes first: nothing the window needs, and no failure of it, can
  // hold it up or lose it.
  const bool launched = run.ParameterCheck();
  // Where no window opens: the start's status, once its group nice has been set.
  auto withoutWindow = [&run](const std::string& why, bool say) {
    if (say) run.Say("vlx32: cannot open a window: " + why + "\n");
    run.FinishGroupWrites();  // the program's group nice may still be on its way
    return run.ExitStatus(vlx32::TCommandLineStart::OwnFailure::NoWindow);
  };

  // A WAYLAND_SOCKET whose descriptor is gone makes libwayland-client fail without
  // trying WAYLAND_DISPLAY; the launcher never hands it on.
  if (const char* socket = std::getenv("WAYLAND_SOCKET"); socket && !vlx32::NamesOpenSocket(socket))
    unsetenv("WAYLAND_SOCKET");
  // Before any window: without a display Qt would abort the process, and on a
  // display that never answers it would wait for ever.
  std::string why, platform;
  bool pluginMissing = false;
  // Without a display a command line's start is all there is to say; a display
  // Qt cannot reach for want of a package is worth a line.
  if (!vlx32::DisplayAvailable(vlx32::DisplayEnvironment::FromProcess(), &why, &platform, &pluginMissing)) {
    // The check's display library may have failed to load for the limits: they are the reason then.
    if (pluginMissing) vlx32::RoomForWindow(&why);
    return withoutWindow(why, !launched || pluginMissing);
  }
  // A display, but limits that leave Qt no room: it would crash or hang.
  if (!vlx32::RoomForWindow(&why)) return withoutWindow(why, true);

  // A command-line start leaves the keyboard where it is: on Wayland, no activation
  // with a token a launcher handed on (Qt's xdg-shell would use it at the first show).
  if (!run.Parameters().empty()) unsetenv("XDG_ACTIVATION_TOKEN");
  // Qt must start no session bus: without an address it would autolaunch one (as
  // root under pkexec, in the user's home). For vlx32 alone; programs never see it.
  vlx32::SetForThisProcessOnly("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  const char* self = argc > 0 ? argv[0] : "vlx32";
  // Button starts go through this run and its launcher, as the command line's did.
  const vlx32::WindowCalls calls(run, self, platform.c_str());
  auto status = vlx32::RunWindow(calls.Start(), &why);
  // The module has waited for the group writes itself, before the windows' teardown.
  return status ? *status : withoutWindow(why, true);
}
