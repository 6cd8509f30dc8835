// Runs vlx32's main window on the Wayland platform and uses its title bar as a
// person would: a double click, a click where Qt's decoration puts maximise, a right
// click, minimise, then the path typed and the window closed by its close button or by
// File, Quit. The help window has the same bar, without maximise. Prints what it saw as key=value lines; exits with the window's
// event loop.
// With "show", it only shows the window and tells where its parts are (in the window's
// logical pixels) and each change of activation, for a test that looks at the
// compositor's screen and clicks through the compositor; it runs until the window closes.
// With "windows", it shows all three windows (main, help, file dialog) and tells each one's
// title, bar and bar colour; it runs until it is ended.
// With "tooltips", it shows the window with the window's translations for the locale
// loaded, as the module loads them, tells the bar buttons' tooltips and ends.
#include "tests/support/own_run.h"
#include "ui/help/TfrmHelp.h"
#include "ui/main/TfrmMain.h"
#include "ui/qt_translations.h"

#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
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

QString Place(const QWidget* widget, const QWidget& window) {
  if (!widget || !widget->isVisible()) return "none";
  const QRect r(widget->mapTo(&window, QPoint(0, 0)), widget->size());
  return QString("%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

void SayParts(const QWidget& window) {
  Say("window", Size(window));
  Say("bar", Place(window.findChild<QWidget*>("TitleBar"), window));
  Say("minimize", Place(window.findChild<QWidget*>("TitleMinimize"), window));
  Say("close", Place(window.findChild<QWidget*>("TitleClose"), window));
  Say("menu_bar", Place(window.findChild<QWidget*>("MainMenu1"), window));
}

// Each change of activation, and the parts again whenever the window changes its size.
class Report : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::ActivationChange) Say("active", window->isActiveWindow() ? "1" : "0");
    // After the layout has placed the bar and menu bar for the new size.
    if (event->type() == QEvent::Resize) QTimer::singleShot(100, window, [window] { SayParts(*window); });
    return false;
  }
};

int Show(TfrmMain& frmMain, QApplication& app) {
  Report report;
  frmMain.installEventFilter(&report);
  frmMain.show();
  if (!QTest::qWaitForWindowExposed(&frmMain)) return 3;
  // A compositor's answer to the decoration may come with the next configure.
  QTest::qWait(300);
  Say("platform", QGuiApplication::platformName());
  Say("ratio", QString::number(frmMain.devicePixelRatioF()));
  SayParts(frmMain);
  Say("ready", "1");
  return app.exec();
}

// All of the program's windows, as the compositor decorates them.
int Windows(TfrmMain& frmMain, QApplication& app) {
  TfrmHelp frmHelp;
  frmMain.SetHelpWindow(&frmHelp);
  frmMain.show();
  if (!QTest::qWaitForWindowExposed(&frmMain)) return 3;
  frmMain.Help1Click();
  QFileDialog* dialog = frmMain.OpenDialog();
  dialog->show();
  const std::pair<const char*, QWidget*> windows[] = {{"main", &frmMain}, {"help", &frmHelp}, {"dialog", dialog}};
  for (const auto& [name, window] : windows)
    if (!QTest::qWaitForWindowExposed(window)) return 3;
  QTest::qWait(500);  // the compositors' answers to the decorations
  Say("platform", QGuiApplication::platformName());
  // Where the bar is the window's own, the dialog's maximise button fills the screen
  // and restores the dialog; the others' bars offer none.
  if (auto* maximize = dialog->findChild<QAbstractButton*>("TitleMaximize"); maximize && maximize->isVisible()) {
    const QSize before = dialog->size();
    QTest::mouseClick(maximize, Qt::LeftButton);
    Say("dialog_maximised", QTest::qWaitFor([&] { return dialog->isMaximized(); }, 3000) ? "1" : "0");
    QTest::mouseClick(maximize, Qt::LeftButton);
    Say("dialog_restored",
        QTest::qWaitFor([&] { return !dialog->isMaximized() && dialog->size() == before; }, 3000) ? "1" : "0");
    QTest::qWait(300);
  }
  for (const auto& [name, window] : windows) {
    const QByteArray key(name);
    auto* bar = window->findChild<QWidget*>("TitleBar");
    auto* maximize = window->findChild<QAbstractButton*>("TitleMaximize");
    Say((key + "_maximise_button").constData(), maximize && maximize->isVisible() ? "1" : "0");
    Say((key + "_title").constData(), window->windowTitle());
    Say((key + "_window").constData(), Size(*window));
    Say((key + "_bar").constData(), Place(bar, *window));
    Say((key + "_bar_colour").constData(), bar ? bar->palette().color(QPalette::Window).name() : "none");
    Say((key + "_active").constData(), window->isActiveWindow() ? "1" : "0");
  }
  Say("ready", "1");
  // A test that looks at the screen hides a window by making SETTINGS_FILE.hide-NAME,
  // to see the ones below it.
  QTimer hider;
  QObject::connect(&hider, &QTimer::timeout, [&] {
    for (const auto& [name, window] : windows) {
      if (!window->isVisible() || !QFile::exists(frmMain.property("hideFiles").toString() + name)) continue;
      window->hide();
      // The bars as the others now are: one of them may have become the active window.
      QTimer::singleShot(500, [&windows, hidden = QByteArray(name)] {
        for (const auto& [other, shown] : windows) {
          auto* bar = shown->findChild<QWidget*>("TitleBar");
          Say((QByteArray(other) + "_bar_colour").constData(),
              bar ? bar->palette().color(QPalette::Window).name() : "none");
        }
        Say((hidden + "_hidden").constData(), "1");
      });
    }
  });
  hider.start(100);
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  const QString how = argc == 4 ? argv[3] : argc == 3 ? argv[2] : "";
  if ((argc != 4 || (how != "close-button" && how != "file-quit")) &&
      (argc != 3 || (how != "show" && how != "windows" && how != "tooltips"))) {
    std::fprintf(stderr, "usage: title_bar_driver SETTINGS_FILE PATH_TO_TYPE close-button|file-quit\n"
                         "       title_bar_driver SETTINGS_FILE show|windows|tooltips\n");
    return 2;
  }
  QApplication app(argc, argv);
  if (how == "tooltips") vlx32::LoadOwnTranslations(app, VLX32_TRANSLATIONS_DIR);
  vlx32::test::OwnRun run;
  TfrmMain frmMain({.settingsFile = argv[1], .applicationTitle = "vlx32", .run = run.Start()});
  if (how == "show") return Show(frmMain, app);
  if (how == "windows") {
    frmMain.setProperty("hideFiles", QString::fromLocal8Bit(argv[1]) + ".hide-");
    return Windows(frmMain, app);
  }
  if (how == "tooltips") {
    frmMain.show();
    if (!QTest::qWaitForWindowExposed(&frmMain)) return 3;
    for (const char* name : {"TitleMinimize", "TitleClose"}) {
      auto* button = frmMain.findChild<QAbstractButton*>(name);
      Say(name, button ? button->toolTip() : "none");
    }
    return 0;
  }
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
  auto* maximize = frmMain.findChild<QAbstractButton*>("TitleMaximize");
  Say("maximise_button", maximize && maximize->isVisible() ? "1" : "0");
  Say("size_before", Size(frmMain));

  // Where a maximise button would sit: left of minimise.
  QTest::mouseDClick(bar, Qt::LeftButton, {}, caption->geometry().center());
  QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(minimize->x() - minimize->width() / 2, minimize->y() + 4));
  // Without a seat there is no window menu to ask for: nothing happens, nothing breaks.
  QTest::mouseClick(bar, Qt::RightButton, {}, caption->geometry().center());
  QTest::qWait(500);  // time for a configure from the compositor, had anything been asked
  Say("size_after_maximise_attempts", Size(frmMain));
  Say("maximised", frmMain.isMaximized() ? "1" : "0");

  TfrmHelp frmHelp;
  frmMain.SetHelpWindow(&frmHelp);
  frmMain.Help1Click();
  if (QTest::qWaitForWindowExposed(&frmHelp)) {
    QTest::qWait(300);
    Say("help_bar", Place(frmHelp.findChild<QWidget*>("TitleBar"), frmHelp));
    auto* helpMaximize = frmHelp.findChild<QAbstractButton*>("TitleMaximize");
    Say("help_maximise_button", helpMaximize && helpMaximize->isVisible() ? "1" : "0");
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
