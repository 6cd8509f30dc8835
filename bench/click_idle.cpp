// bench_click_idle PROGRAM: vlx32's main window, in this process, with PROGRAM typed
// into Edit1 and a mouse click on btnIdle, as a user starts a job from the window.
// The window then stays open, as vlx32's does, until the process is ended.
#include "bench/offscreen_main_window.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_click_idle PROGRAM\n");
    return 64;
  }
  vlx32::bench::OffscreenMainWindow window(argv[0], "vlx32-bench-click.ini");
  TfrmMain& frmMain = window.FMain;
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
  return window.FApp.exec();
}
