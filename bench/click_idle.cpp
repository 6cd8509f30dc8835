// bench_click_idle PROGRAM: vlx32's main window, in this process, with PROGRAM typed
// into Edit1 and a mouse click on btnIdle, as a user starts a job from the window.
// The window then stays open, as vlx32's does, until the process is ended.
#include "ui/main/TfrmMain.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_click_idle PROGRAM\n");
    return 64;
  }
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication app(qtArgc, qtArgv);
  const char* config = std::getenv("XDG_CONFIG_HOME");
  TfrmMain frmMain({
      .settingsFile = std::filesystem::path(config ? config : "/tmp") / "vlx32-bench-click.ini",
      .parameters = {},
      .applicationTitle = "vlx32",
      .launch = {},
  });
  frmMain.show();
  if (!QTest::qWaitForWindowActive(&frmMain)) {
    std::fprintf(stderr, "bench_click_idle: the window never became active\n");
    return 1;
  }
  auto* edit = frmMain.findChild<QLineEdit*>("Edit1");
  auto* button = frmMain.findChild<QPushButton*>("btnIdle");
  if (!edit || !button) {
    std::fprintf(stderr, "bench_click_idle: Edit1 or btnIdle not found\n");
    return 1;
  }
  edit->setText(QString::fromLocal8Bit(argv[1]));
  QTest::mouseClick(button, Qt::LeftButton);
  return app.exec();
}
