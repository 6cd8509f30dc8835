// The windows, a module of their own that is loaded only when a window opens: the
// vlx32 executable links no window toolkit, so a start without a window never
// pays for loading one, and no failure of the toolkit can lose a start made
// before it.
#pragma once

#include "launch/command_line.h"

#include <optional>
#include <string>

namespace vlx32 {

// What main hands the module's entry. The module must be of the same build (its
// vlx32_window_build names the version and this layout); it reaches the run only
// through its virtual calls, so every start goes through the executable's launcher.
struct WindowStart {
  TCommandLineStart* run;
  const char* argv0;     // vlx32's own name, for the titles
  const char* platform;  // Qt's platform, as the display check picked it
};

// The module's two symbols: the entry, which returns the exit status, and its build.
inline constexpr const char* kWindowEntryName = "vlx32_window_run";
inline constexpr const char* kWindowBuildName = "vlx32_window_build";
using WindowEntry = int (*)(const WindowStart* start);
#define VLX32_WINDOW_BUILD "vlx32 " VLX32_VERSION ", window start 1"

// Where the module is, found from the executable's own path, never from the
// current folder or the environment: beside a build tree's vlx32 (the folder holds
// CMakeCache.txt), else the installed one, lib/<triplet>/vlx32/ beside bin/.
std::string WindowModulePath();

// Loads the module and runs the windows until they close: the exit status, or
// nullopt with one line for the user in `why` when the module cannot be loaded.
std::optional<int> RunWindow(const WindowStart& start, std::string* why);

}  // namespace vlx32
