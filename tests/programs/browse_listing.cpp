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
  TfrmMain main(
      {.settingsFile = "/nonexistent/vlx32.ini", .parameters = {}, .applicationTitle = "vlx32", .launch = {}});
  for (const QString& name : vlx32::test::ListedNames(main.OpenDialog(), argv[1], argv[2]))
    std::printf("%s\n", qPrintable(name));
  return 0;
}
