// What the main window says after a button's start: one line in the command line's words.
#pragma once

#include "launch/launcher.h"
#include "launch/start_report.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vlx32 {

// The note for a start of `path` with `requestedFlags` that gave `result`; `folder`
// is the starter's current folder (a bare or relative name was looked for there),
// `searchPath` the PATH value, nullptr when unset. The search path is never used
// to start anything: a bare name that is missing here but lies on it is named so
// that the user can take it. The forms:
//   "Started with idle priority"                          (", in its scope UNIT" where it got one)
//   "Started GIMP with idle priority"                     (an application: its localized Name;
//                              a Flatpak or Snap one adds WindowNote's remark on its scope)
//   "Started with normal priority: no right to high priority"
//   "PROGRAM: not started: no such file in FOLDER; the search path is not used"
//                                             (the clause for a bare name only; no FOLDER for a full path)
//                                             ("; on it: /usr/bin/PROGRAM" where found there)
//   "PROGRAM: not started: <the command line's reason>"  (WindowNote of the command line's account)
//   "GIMP (ENTRY): not started: <its refusal or failure>" (an application, its entry not looked at
//                                                          as a program file)
// An empty path gives no note: nothing was asked for. In English, or in `words`.
StartNote WindowStartNote(std::string_view path, std::uint32_t requestedFlags, const LaunchResult& result,
                          std::string_view folder, const char* searchPath, const ReportWords& words = {});

// The first entry of `searchPath` (":"-separated, an empty entry meaning the
// current folder, as execvp takes it) holding a regular file called `name` that
// this user may run; "" when none, or when `name` holds a slash or is empty.
std::string FindOnSearchPath(std::string_view name, const char* searchPath);

}  // namespace vlx32
