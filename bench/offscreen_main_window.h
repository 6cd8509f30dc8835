// vlx32's real main window in this process, offscreen unless QT_QPA_PLATFORM says
// otherwise, remembering its path in $XDG_CONFIG_HOME/NAME (or /tmp/NAME).
#pragma once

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

// Qt is given only the program's name, as vlx32 gives it.
struct OffscreenMainWindow {
  OffscreenMainWindow(char* programName, const char* settingsName)
      : FArgv{programName, nullptr},
        FApp(FArgc, FArgv),
        FMain({.settingsFile = BenchSettingsFile(settingsName), .parameters = {},
               .applicationTitle = "vlx32", .launch = {}}) {}

  bool FOffscreen = DefaultToOffscreen();
  int FArgc = 1;
  char* FArgv[2];
  QApplication FApp;
  TfrmMain FMain;
};

}  // namespace vlx32::bench
