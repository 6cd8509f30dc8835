// The windows, a module of their own that is loaded only when a window opens: the
// vlx32 executable links no window toolkit, so a start without a window never
// pays for loading one, and no failure of the toolkit can lose a start made
// before it.
#pragma once

#include "launch/window_start.h"

#include <optional>
#include <string>

namespace vlx32 {

// Where the module is, found from the executable's own path, never from the
// current folder or the environment: beside a build tree's vlx32 (the folder holds
// CMakeCache.txt), else the installed one, lib/<triplet>/vlx32/ beside bin/.
std::string WindowModulePath();

// Loads the module and runs the windows until they close: the exit status, or
// nullopt with one line for the user in `why` when the module cannot be loaded or
// is not of this build (its token is not VLX32_WINDOW_TOKEN, the hash of
// launch/window_start.h that the build was configured with).
std::optional<int> RunWindow(const WindowStart& start, std::string* why);

}  // namespace vlx32
