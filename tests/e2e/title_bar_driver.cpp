// Runs vlx32's main window on the Wayland platform and uses its title bar as a
// person would: a double click, a click where Qt's decoration puts maximise,
// minimise, then the path typed and the window closed by its close button or by File,
// Quit. The help
// window keeps Qt's decoration (it may be resized): its maximise button is pressed.
// Prints what it saw as key=value lines; exits with the window's event loop.
#include "ui/help/TfrmHelp.h"
#include "ui/main/TfrmMain.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QAbstractButton>
#include <QToolButton>
#include <QWindow>

#include <cstdio>

namespace {

void Say(const char* key, const QString& value) {
  std::printf("%s=%s\n", key, value.toUtf8().constData());
  std::fflush(stdout);
}

QString Size(const QWidget& widget) { return QString("%1x%2").arg(widget.width()).arg(widget.height()); }

}  // namespace

int main(int argc, char** argv) {
  const QString how = argc == 4 ? argv[3] : "";
  if (argc != 4 || (how != "close-button" && how != "file-quit")) {
    std::fprintf(stderr, "usage: title_bar_driver SETTINGS_FILE PATH_TO_TYPE close-button|file-quit\n");
    return 2;
  }
  QApplication app(argc, argv);
  TfrmMain frmMain({.settingsFile = argv[1], .parameters = {}, .applicationTitle = "vlx32", .launch = {}});
  frmMain.show();
  if (!QTest::qWaitForWindowExposed(&frmMain)) {
    Say("exposed", "0");
    return 3;
  }
  Say("platform", QGuiApplication::platformName());
  auto* bar = frmMain.findChild<QWidget*>("TitleBar");
  auto* caption = frmMain.findChild<QLabel*>("TitleCaption");
  auto* minimize = frmMain.findChild<QAbstractButton*>("TitleMinimize");
  auto* close = frmMain.findChild<QAbstractButton*>("TitleClose");
  if (!bar || !caption || !minimize || !close) {
    Say("title_bar", "missing");
    return 4;
  }
  Say("caption", caption->text());
  Say("caption_shown_whole", caption->width() >= caption->sizeHint().width() ? "1" : "0");
  Say("maximise_button", frmMain.findChild<QAbstractButton*>("TitleMaximize") ? "1" : "0");
  Say("size_before", Size(frmMain));

  // Where a maximise button would sit: left of minimise.
  QTest::mouseDClick(bar, Qt::LeftButton, {}, caption->geometry().center());
  QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(minimize->x() - minimize->width() / 2, minimize->y() + 4));
  QTest::qWait(500);  // time for a configure from the compositor, had anything been asked
  Say("size_after_maximise_attempts", Size(frmMain));
  Say("maximised", frmMain.isMaximized() ? "1" : "0");

  TfrmHelp frmHelp;
  frmHelp.show();
  if (QTest::qWaitForWindowExposed(&frmHelp)) {
    // What the decoration's maximise button does.
    frmHelp.windowHandle()->setWindowStates(Qt::WindowMaximized);
    Say("help_maximised", QTest::qWaitFor([&] { return frmHelp.isMaximized(); }, 3000) ? "1" : "0");
    frmHelp.windowHandle()->setWindowStates(Qt::WindowNoState);
    Say("help_restored", QTest::qWaitFor([&] { return !frmHelp.isMaximized(); }, 3000) ? "1" : "0");
    frmHelp.hide();
  }

  QTest::mouseClick(minimize, Qt::LeftButton);
  QTest::qWait(300);
  frmMain.findChild<QLineEdit*>("Edit1")->setText(QString::fromLocal8Bit(argv[2]));
  if (how == "close-button") {
    QTest::mouseClick(close, Qt::LeftButton);
  } else {
    // The menu item itself: a pop-up menu needs a seat, which the headless compositor lacks.
    frmMain.showNormal();
    frmMain.findChild<QAction*>("Quit1")->trigger();
  }
  // The close ends the loop; a lost connection would have ended the process already.
  const int status = QTest::qWaitFor([&] { return !frmMain.isVisible(); }, 5000) ? 0 : 5;
  Say("closed", status == 0 ? "1" : "0");
  return status;
}
