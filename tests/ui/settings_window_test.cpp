// The main window's side of the settings file: the box of a failed save, a paste
// into the path field, and a save skipped only when the session really ends.
#include "settings/settings_file.h"
#include "tests/probe_support.h"
#include "tests/ui/headless_main.h"
#include "tests/ui/window_fixture.h"

#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using vlx32::test::WindowFixture;
namespace fs = std::filesystem;

namespace {

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each message box that opens while `during` runs, as "title|text|detail|icon", after
// pressing its button.
QStringList BoxesWithDetail(const std::function<void()>& during) {
  QStringList seen;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (!box || !box->isVisible() || box->property("answered").toBool()) continue;
      box->setProperty("answered", true);
      seen << QStringList{box->windowTitle(), box->text(), box->informativeText(), QString::number(box->icon())}
                  .join('|');
      box->accept();
    }
  });
  poll.start();
  during();
  return seen;
}

// A child that holds the lock beside `file` until it is killed.
pid_t HoldLock(const fs::path& file) {
  fs::create_directories(file.parent_path());
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open((file.parent_path() / ("." + file.filename().string() + ".lock")).c_str(),
                    O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char yes = 'y';
    [[maybe_unused]] ssize_t put = ::write(ready[1], &yes, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  [[maybe_unused]] ssize_t read = ::read(ready[0], &got, 1);
  ::close(ready[0]);
  return pid;
}

}  // namespace

class SettingsWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void failedSaveBoxNamesTheFileAndTheReason_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("detail");  // "@" stands for the settings file's full path
    QTest::newRow("folder in the file's place") << "folder" << "Kann nicht nach vlx32.ini schreiben."
                                                << "@: Is a directory";
    QTest::newRow("file of another name") << "other name" << "Kann nicht nach settings.ini schreiben."
                                          << "@: Is a directory";
    QTest::newRow("lock never given up") << "lock" << "Kann nicht nach vlx32.ini schreiben."
                                         << "@: another program kept the file locked for 2 s";
    QTest::newRow("folder of another user") << "owner" << "Kann nicht nach vlx32.ini schreiben."
                                            << "@: a folder or link on the way belongs to another user";
    QTest::newRow("no absolute home") << "no home" << "Kann nicht nach vlx32.ini schreiben."
                                      << "There is no absolute home folder (HOME) to keep the file in.";
  }
  void failedSaveBoxNamesTheFileAndTheReason() {
    QFETCH(QString, fault);
    QFETCH(QString, text);
    QFETCH(QString, detail);
    vlx32::test::ScratchDir scratch;
    fs::path file = scratch / "config" / "vlx32.ini";
    pid_t holder = 0;
    if (fault == "folder") {
      fs::create_directories(file);
    } else if (fault == "other name") {
      file = scratch / "settings.ini";
      fs::create_directories(file);
    } else if (fault == "lock") {
      holder = HoldLock(file);
    } else if (fault == "owner") {
      if (geteuid() != 0) QSKIP("giving a folder to another user needs root");
      fs::create_directories(file.parent_path());
      QCOMPARE(::chown(file.parent_path().c_str(), 65534, 65534), 0);
    } else if (fault == "no home") {
      file.clear();
    }
    TfrmMain main({.settingsFile = file, .parameters = {}, .applicationTitle = "vlx32", .launch = {}});
    main.show();
    QVERIFY(QTest::qWaitForWindowActive(&main));
    main.findChild<QLineEdit*>("Edit1")->setText("/usr/bin/top");

    QStringList boxes = BoxesWithDetail([&] { main.Quit1Click(); });
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    detail.replace("@", QString::fromStdString(file.string()));
    const QString expected = QStringList({"vlx32", text, detail, QString::number(QMessageBox::Critical)}).join('|');
    QCOMPARE(boxes, QStringList{expected});
    QVERIFY(!main.isVisible());
  }

  void pasteKeepsTheTextBeforeTheFirstLineBreak_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("from");  // the selection the paste replaces
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QString>("after");
    QTest::newRow("line feed at the end") << "" << 0 << 0 << "/usr/bin/top\n" << "/usr/bin/top";
    QTest::newRow("CR LF at the end") << "" << 0 << 0 << "/usr/bin/top\r\n" << "/usr/bin/top";
    QTest::newRow("lone CR, then more") << "" << 0 << 0 << "/usr/bin/top\rrm -rf ~" << "/usr/bin/top";
    QTest::newRow("several lines") << "" << 0 << 0 << "/a\n/b\n/c" << "/a";
    QTest::newRow("line break first") << "/kept" << 5 << 0 << "\n/usr/bin/top" << "/kept";
    QTest::newRow("into the middle") << "/usr/bin" << 5 << 0 << "local/\nx" << "/usr/local/bin";
    QTest::newRow("over a selection") << "/opt/old/run" << 5 << 3 << "new\nrest" << "/opt/new/run";
    QTest::newRow("selected text pasted again") << "/opt/x" << 0 << 6 << "/opt/x\n" << "/opt/x";
    QTest::newRow("no line break") << "" << 0 << 0 << "/opt/My Tools/run" << "/opt/My Tools/run";
  }
  void pasteKeepsTheTextBeforeTheFirstLineBreak() {
    QFETCH(QString, before);
    QFETCH(int, from);
    QFETCH(int, length);
    QFETCH(QString, clipboard);
    QFETCH(QString, after);
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    QLineEdit* edit = window.Edit1();
    edit->setText(before);
    edit->setSelection(from, length);
    QGuiApplication::clipboard()->setText(clipboard);
    QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);

    QTest::keySequence(edit, QKeySequence::Paste);

    QCOMPARE(edit->text(), after);
  }

  void pastedPathIsSavedAndStarted() {
    WindowFixture window({}, false);
    QVERIFY(window.ShowAndActivate());
    QGuiApplication::clipboard()->setText("/usr/bin/top\n");
    QTest::keySequence(window.Edit1(), QKeySequence::Paste);
    window.Find<QPushButton>("btnNormal")->click();
    QCOMPARE(window.FLaunches.size(), 1u);
    QCOMPARE(window.FLaunches[0].path, std::string("/usr/bin/top"));
    QStringList boxes = BoxesWithDetail([&] { window.FMain->Quit1Click(); });
    QCOMPARE(boxes, QStringList());
    QCOMPARE(ReadBytes(window.FSettings), std::string("[general]\nprogram=/usr/bin/top\n"));
  }

  void saveIsSkippedOnlyWhenTheSessionEnds_data() {
    QTest::addColumn<bool>("commitDataRequest");
    QTest::addColumn<bool>("quit");  // the session manager's "die": the application is told to quit
    QTest::addColumn<bool>("saved");
    QTest::newRow("log-out cancelled, then Quit") << true << false << true;
    QTest::newRow("session ends") << true << true << false;
    QTest::newRow("quit without a session request") << false << true << true;
  }
  void saveIsSkippedOnlyWhenTheSessionEnds() {
    QFETCH(bool, commitDataRequest);
    QFETCH(bool, quit);
    QFETCH(bool, saved);
    WindowFixture window;
    vlx32::SaveProgramPath(window.FSettings, "/old");
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText("/new");
    if (commitDataRequest) window.FMain->SessionEnding();
    if (quit) {
      vlx32::test::QuitAsTheSessionManagerDoes();
    } else {
      window.FMain->Quit1Click();
    }
    QVERIFY(!window.FMain->isVisible());
    QCOMPARE(QString::fromStdString(vlx32::LoadProgramPath(window.FSettings)), saved ? "/new" : "/old");
  }
};

VLX32_UI_TEST_MAIN(SettingsWindowTest)
#include "settings_window_test.moc"
