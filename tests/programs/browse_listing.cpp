// Prints what vlx32's Browse dialog lists in a folder, one name a line: run as
// another user to see what that user is shown.
//   browse_listing FOLDER FILE-TYPE-ENTRY
#include "tests/ui/window_fixture.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: browse_listing FOLDER FILE-TYPE-ENTRY\n");
    return 2;
  }
  // Nothing is saved: the window is never closed, only destroyed.
  vlx32::test::OwnRun run;
  TfrmMain main({.settingsFile = "/nonexistent/vlx32.ini", .applicationTitle = "vlx32", .run = run.Start()});
  for (const QString& name : vlx32::test::ListedNames(main.OpenDialog(), argv[1], argv[2]))
    std::printf("%s\n", qPrintable(name));
  return 0;
}
