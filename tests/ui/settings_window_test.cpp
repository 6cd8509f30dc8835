// The main window's side of the settings file: the box of a failed save, a paste
// into the path field, and a save skipped only when the session really ends.
#include "settings/settings_file.h"
#include "tests/support/probe_support.h"
#include "tests/support/requirements.h"
#include "tests/support/settings_support.h"
#include "tests/ui/headless_main.h"
#include "tests/ui/window_fixture.h"

#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QtTest>

#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

using vlx32::test::ReadBytes;
using vlx32::test::WindowFixture;
namespace fs = std::filesystem;

namespace {

// Gives each box as "title|text|informative text|icon". Boxes are found by a timer, so `during`
// has to keep an event loop running while its box is open; the timer ends with the call, and a box
// still to come after that is not seen.
QStringList BoxesWithDetail(const std::function<void()>& during) {
  return vlx32::test::AnswerMessageBoxes(during, {}, true);
}

}  // namespace

class SettingsWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // A row names the fault that the test then builds on disk. The text carries the file's bare
  // name, the detail its full path, which differs on each run and is therefore filled in later.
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
    // Declared outside the branches so that the lock outlives the one that takes it and is still
    // held when the window tries to save.
    std::optional<vlx32::test::LockHolder> holder;
    if (fault == "folder") {
      fs::create_directories(file);
    } else if (fault == "other name") {
      // A name other than the usual one shows that the box takes its file name from the path it
      // was given.
      file = scratch / "settings.ini";
      fs::create_directories(file);
    } else if (fault == "lock") {
      fs::create_directories(file.parent_path());
      holder.emplace(file.parent_path() / ".vlx32.ini.lock");
      // Without a held lock the save could go through and the row would fail for the wrong reason.
      QVERIFY(holder->holds());
    } else if (fault == "owner") {
      VLX32_QT_NEEDS_ROOT("to give a folder to another user", vlx32::test::Right::GiveFilesAway);
      fs::create_directories(file.parent_path());
      QCOMPARE(::chown(file.parent_path().c_str(), 65534, 65534), 0);
    } else if (fault == "no home") {
      // With an empty path the text still says vlx32.ini, and the detail has no "@", so the
      // replacement below changes nothing.
      file.clear();
    }
    vlx32::test::OwnRun run;
    TfrmMain main({.settingsFile = file, .applicationTitle = "vlx32", .run = run.Start()});
    main.show();
    QVERIFY(QTest::qWaitForWindowActive(&main));
    // The edit is what makes the window save on closing: with the field untouched, as in the next
    // test, even an empty path brings no box.
    main.findChild<QLineEdit*>("Edit1")->setText("/usr/bin/top");

    QStringList boxes = BoxesWithDetail([&] { main.Quit1Click(); });
    // Let go only after the quit has run into the lock; in the other rows the holder is empty and
    // this does nothing.
    holder.reset();
    detail.replace("@", QString::fromStdString(file.string()));
    const QString expected = QStringList({"vlx32", text, detail, QString::number(QMessageBox::Critical)}).join('|');
    // Comparing whole lists also demands that there is exactly one box.
    QCOMPARE(boxes, QStringList{expected});
    // A failed save does not keep the window open.
    QVERIFY(!main.isVisible());
  }

  // A command-line run in a container without a home folder: nothing to save, no box.
  void unchangedFieldWithoutHomeShowsNoBox() {
    vlx32::test::OwnRun run;
    TfrmMain main({.settingsFile = {}, .applicationTitle = "vlx32", .run = run.Start()});
    main.show();
    QVERIFY(QTest::qWaitForWindowActive(&main));
    QCOMPARE(BoxesWithDetail([&] { main.Quit1Click(); }), QStringList());
    QVERIFY(!main.isVisible());
  }

  // Offsets count characters from 0: in "/usr/bin" position 5 is just after "/usr/", so "local/"
  // gives "/usr/local/bin"; in "/opt/old/run" 5 and 3 select "old". With the break first there is
  // nothing to insert, and "/kept" stays.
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
    // A length of 0 selects nothing and just places the caret at `from`.
    edit->setSelection(from, length);
    QGuiApplication::clipboard()->setText(clipboard);
    QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);

    // Sent as keys, so the paste takes the way a user's does through the field.
    QTest::keySequence(edit, QKeySequence::Paste);

    QCOMPARE(edit->text(), after);
  }

  void pastedPathIsSavedAndStarted() {
    // With real launches off, the start is recorded and answered with ENOENT, so no program runs.
    WindowFixture window({}, false);
    QVERIFY(window.ShowAndActivate());
    QGuiApplication::clipboard()->setText("/usr/bin/top\n");
    QTest::keySequence(window.Edit1(), QKeySequence::Paste);
    window.Find<QPushButton>("btnNormal")->click();
    QCOMPARE(window.FLaunches.size(), 1u);
    QCOMPARE(window.FLaunches[0].path, std::string("/usr/bin/top"));
    QStringList boxes = BoxesWithDetail([&] { window.FMain->Quit1Click(); });
    QCOMPARE(boxes, QStringList());
    // Compared byte for byte: a line break kept from the clipboard would show up here as an extra
    // line.
    QCOMPARE(ReadBytes(window.FSettings), std::string("[general]\nprogram=/usr/bin/top\n"));
  }

  void saveIsSkippedOnlyWhenTheSessionEnds_data() {
    QTest::addColumn<bool>("commitDataRequest");
    QTest::addColumn<bool>("quit");  // the session manager's "die": the application is told to quit
    QTest::addColumn<bool>("saved");
    // A session request alone must not suppress the save: the user goes on working, and the later
    // Quit has to write "/new".
    QTest::newRow("log-out cancelled, then Quit") << true << false << true;
    QTest::newRow("session ends") << true << true << false;
    QTest::newRow("quit without a session request") << false << true << true;
  }
  void saveIsSkippedOnlyWhenTheSessionEnds() {
    QFETCH(bool, commitDataRequest);
    QFETCH(bool, quit);
    QFETCH(bool, saved);
    WindowFixture window;
    // A known old value tells the two outcomes apart: "/old" read back means the save was skipped,
    // "/new" that it was made.
    vlx32::SaveProgramPath(window.FSettings, "/old");
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText("/new");
    // Comes before the quit, since the window has to know of the session's end by the time it
    // closes.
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
