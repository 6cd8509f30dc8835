// A main window on a scratch settings file, with every launch it makes recorded.
#pragma once

#include "launch/launcher.h"
#include "tests/support/own_run.h"
#include "tests/support/probe_support.h"
#include "ui/help/TfrmHelp.h"
#include "ui/main/TfrmMain.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vlx32::test {

struct Launch {
  std::string path;
  std::uint32_t flags;
};

// Variables set (an empty value: unset) for the life of a test, then as they were.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<const char*, QByteArray>& values) {
    for (const auto& [name, value] : values) {
      FSaved[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
      value.isEmpty() ? qunsetenv(name) : qputenv(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : FSaved) value ? qputenv(name, *value) : qunsetenv(name);
  }

 private:
  std::map<const char*, std::optional<QByteArray>> FSaved;
};

struct WindowFixture {
  explicit WindowFixture(std::vector<std::string> parameters = {}, bool realLaunches = true)
      : FSettings(FScratch / "config" / "vlx32.ini"),
        FRun(std::move(parameters),
             [this, realLaunches](std::string_view path, std::uint32_t flags, const Activation& activation) {
               FLaunches.push_back({std::string(path), flags});
               if (FAnswer) return *FAnswer;
               // What the executable's run starts a button's path with: a program, or an application.
               if (realLaunches) return StartPath(path, flags, activation);
               return LaunchResult{.stage = LaunchStage::Exec, .error = ENOENT};
             }) {
    FMain = std::make_unique<TfrmMain>(
        TfrmMain::Options{.settingsFile = FSettings, .applicationTitle = "vlx32", .run = FRun.Start()});
    FHelp = std::make_unique<TfrmHelp>();
    FMain->SetHelpWindow(FHelp.get());
  }

  template <typename T = QWidget>
  T* Find(const char* name) const {
    T* found = FMain->findChild<T*>(name);
    if (!found) qFatal("no child named %s", name);
    return found;
  }
  QLineEdit* Edit1() const { return Find<QLineEdit>("Edit1"); }

  // Shows the main window and waits until it is the active one.
  bool ShowAndActivate() {
    FMain->show();
    FMain->activateWindow();
    return QTest::qWaitForWindowActive(FMain.get());
  }

  // Waits until `window` has the keyboard. Not qWaitForWindowActive: the help window
  // is a transient of the main one, and Qt counts either as active while the other is.
  static bool WaitForActive(QWidget* window) {
    return QTest::qWaitFor([window] { return QApplication::activeWindow() == window; });
  }

  ScratchDir FScratch;
  std::filesystem::path FSettings;
  std::vector<Launch> FLaunches;
  std::optional<LaunchResult> FAnswer;  // what every launch answers, without starting anything
  OwnRun FRun;                          // the command line's and the buttons' starts go to the launches above
  std::unique_ptr<TfrmMain> FMain;
  std::unique_ptr<TfrmHelp> FHelp;  // goes first, as in the program, while the main window watches it
};

// What the file dialog lists in `folder` with the file-type entry `filter` chosen
// as a user chooses it, once the folder has loaded: the names in its view, sorted.
// `whileShown` runs then, before the dialog closes.
inline QStringList ListedNames(QFileDialog* dialog, const QString& folder, const QString& filter,
                               const std::function<void()>& whileShown = {}) {
  auto* files = dialog->findChild<QFileSystemModel*>();
  auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
  auto* view = dialog->findChild<QTreeView*>("treeView");
  if (!files || !types || !view) qFatal("the file dialog lacks its model, type box or view");
  bool loaded = false;
  QMetaObject::Connection watch = QObject::connect(files, &QFileSystemModel::directoryLoaded, [&](const QString& path) {
    loaded = loaded || QDir(path) == QDir(folder);
  });
  dialog->open();
  dialog->setDirectory(folder);
  if (!QTest::qWaitFor([&] { return loaded; }, 10000)) qWarning("%s did not load", qPrintable(folder));
  QObject::disconnect(watch);
  // The arrow keys in the box, as a user picks an entry: that is what the dialog hears.
  types->setFocus();
  const int wanted = types->findText(filter);
  while (wanted >= 0 && types->currentIndex() != wanted)
    QTest::keyClick(types, types->currentIndex() < wanted ? Qt::Key_Down : Qt::Key_Up);
  if (types->currentText() != filter) qWarning("no file-type entry %s", qPrintable(filter));
  QApplication::processEvents();
  QStringList names;
  const QAbstractItemModel* shown = view->model();
  for (int row = 0; row < shown->rowCount(view->rootIndex()); ++row)
    names << shown->index(row, 0, view->rootIndex()).data().toString();
  if (whileShown) whileShown();
  dialog->reject();
  names.sort();
  return names;
}

// Runs `act` on each message box that opens while `during` runs, after accepting it.
// Returns the texts and titles seen, as "title|text|icon", or with `withDetail` as
// "title|text|informative text|icon".
inline QStringList AnswerMessageBoxes(const std::function<void()>& during,
                                      const std::function<void()>& whileOpen = {}, bool withDetail = false) {
  QStringList seen;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (!box || !box->isVisible() || box->property("answered").toBool()) continue;
      box->setProperty("answered", true);
      QStringList parts = {box->windowTitle(), box->text()};
      if (withDetail) parts << box->informativeText();
      seen << (parts << QString::number(box->icon())).join('|');
      if (whileOpen) whileOpen();
      box->accept();
    }
  });
  poll.start();
  during();
  return seen;
}

// The session manager's "die", as Qt's X11 session support delivers it: a quit sent
// to the application from inside its message loop, which closes the windows and ends
// the loop.
inline void QuitAsTheSessionManagerDoes() {
  QTimer::singleShot(0, qApp, [] {
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(qApp, &quit);
  });
  QCoreApplication::exec();
}

}  // namespace vlx32::test
