// vlx32's real main window in this process, offscreen unless QT_QPA_PLATFORM says
// otherwise, remembering its path in $XDG_CONFIG_HOME/NAME (or /tmp/NAME).
#pragma once

#include "launch/command_line.h"
#include "launch/window_calls.h"
#include "ui/main/TfrmMain.h"

#include <QApplication>

#include <cstdlib>
#include <filesystem>

namespace vlx32::bench {

inline bool DefaultToOffscreen() {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  return true;
}

inline std::filesystem::path BenchSettingsFile(const char* name) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return std::filesystem::path(config ? config : "/tmp") / name;
}

// Qt is given only the program's name, as vlx32 gives it; the buttons start through
// a run without parameters and its launcher, as vlx32's do.
struct OffscreenMainWindow {
  OffscreenMainWindow(char* programName, const char* settingsName)
      : FArgv{programName, nullptr},
        FApp(FArgc, FArgv),
        FCalls(FRun, programName, ""),
        FMain({.settingsFile = BenchSettingsFile(settingsName), .applicationTitle = "vlx32", .run = FCalls.Start()}) {}

  bool FOffscreen = DefaultToOffscreen();
  int FArgc = 1;
  char* FArgv[2];
  QApplication FApp;
  TCommandLineStart FRun{{}};
  WindowCalls FCalls;
  TfrmMain FMain;
};

}  // namespace vlx32::bench
