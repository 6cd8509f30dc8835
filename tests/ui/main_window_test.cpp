#include "launch/io_priority.h"
#include "launch/priority.h"
#include "settings/settings_file.h"
#include "tests/ui/headless_main.h"
#include "tests/ui/window_fixture.h"
#include "ui/app_title.h"

#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QMenuBar>
#include <QStyle>
#include <QtTest>

#include <filesystem>
#include <set>

#include <unistd.h>

using vlx32::CreationFlag;
using vlx32::PriorityClass;
using vlx32::test::WindowFixture;
namespace fs = std::filesystem;

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    FSavedDir = QDir::currentPath();
    FProbeDir = std::make_unique<vlx32::test::ScratchDir>();
    FProbe = *FProbeDir / "probe";
    fs::copy_file(VLX32_PROBE, FProbe);
    FReport = *FProbeDir / "report";
    vlx32::test::DirectProbeTo(FReport);
  }
  void cleanup() { QDir::setCurrent(FSavedDir); }

  void eachButtonStartsTheProbeInItsClass_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<uint>("flags");
    QTest::addColumn<QString>("policy");
    QTest::addColumn<int>("nice");
    QTest::newRow("idle") << "btnIdle" << CreationFlag(PriorityClass::Idle) << "idle" << 0;
    QTest::newRow("normal") << "btnNormal" << CreationFlag(PriorityClass::Normal) << "other" << 0;
    QTest::newRow("high") << "btnHigh" << CreationFlag(PriorityClass::High) << "other" << -10;
    QTest::newRow("real-time") << "btnRealTime" << CreationFlag(PriorityClass::RealTime) << "rr" << 0;
  }
  void eachButtonStartsTheProbeInItsClass() {
    QFETCH(QString, button);
    QFETCH(uint, flags);
    QFETCH(QString, policy);
    QFETCH(int, nice);
    if (button == "btnIdle" && vlx32::test::NewSessionsGetOwnSchedulingGroup()) {
      policy = "batch";  // Idle in a session group of its own
      nice = 19;
    }
    if (geteuid() != 0 && flags != CreationFlag(PriorityClass::Idle) && flags != CreationFlag(PriorityClass::Normal))
      QSKIP("needs CAP_SYS_NICE");
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText(QString::fromStdString(FProbe.string()));

    QTest::mouseClick(window.Find<QPushButton>(button.toUtf8()), Qt::LeftButton);

    QCOMPARE(window.FLaunches.size(), 1u);
    QCOMPARE(window.FLaunches[0].path, FProbe.string());
    QCOMPARE(window.FLaunches[0].flags, flags);
    auto report = vlx32::test::WaitForReport(FReport);
    QVERIFY2(report, "the probe did not report");
    QCOMPARE(QString::fromStdString(report->at("policy")), policy);
    QCOMPARE(std::stoi(report->at("nice")), nice);
    // The window stays as it was, ready for the next start.
    QVERIFY(window.FMain->isVisible());
    QCOMPARE(window.Edit1()->text(), QString::fromStdString(FProbe.string()));
    QVERIFY(!window.FMain->FCountdownActive);
  }

  void allFourButtonsStartFourProcesses() {
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText(QString::fromStdString(FProbe.string()));
    std::set<std::string> pids;
    for (const char* name : {"btnIdle", "btnNormal", "btnHigh", "btnRealTime"}) {
      fs::remove(FReport);
      QTest::mouseClick(window.Find<QPushButton>(name), Qt::LeftButton);
      auto report = vlx32::test::WaitForReport(FReport);
      QVERIFY(report);
      pids.insert(report->at("pid"));
    }
    QCOMPARE(pids.size(), 4u);
  }

  void emptyPathStartsNothingAndChangesNothing() {
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->clear();
    QTest::mouseClick(window.Find<QPushButton>("btnIdle"), Qt::LeftButton);
    QCOMPARE(window.FLaunches.size(), 1u);
    QCOMPARE(window.FLaunches[0].path, std::string());
    QCOMPARE(vlx32::test::UnreapedChildren(), 0);
    QVERIFY(window.FMain->isVisible());
    QVERIFY(QApplication::topLevelWidgets().size() >= 1);
    for (QWidget* widget : QApplication::topLevelWidgets())
      QVERIFY2(!qobject_cast<QMessageBox*>(widget) || !widget->isVisible(), "a box was shown");
  }

  void enterAndEscapeInThePathFieldPressNothing() {
    WindowFixture window({}, false);
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText("/bin/true");
    QTest::keyClick(window.Edit1(), Qt::Key_Return);
    QTest::keyClick(window.Edit1(), Qt::Key_Enter);
    QTest::keyClick(window.Edit1(), Qt::Key_Escape);
    QVERIFY(window.FLaunches.empty());
    QVERIFY(window.FMain->isVisible());
  }

  void tabOrderRunsBrowseNormalIdleHighRealTime() {
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    QStringList order;
    QWidget* widget = window.Edit1();
    for (int i = 0; i < 6; ++i) {
      order << widget->objectName();
      do widget = widget->nextInFocusChain();
      while (!(widget->focusPolicy() & Qt::TabFocus) || !widget->isVisibleTo(window.FMain.get()));
    }
    QCOMPARE(order, (QStringList{"Edit1", "btnBrowse", "btnNormal", "btnIdle", "btnHigh", "btnRealTime"}));
    // And the keyboard agrees.
    window.Edit1()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(window.Edit1(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget()->objectName(), QString("btnBrowse"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget()->objectName(), QString("btnNormal"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget()->objectName(), QString("btnIdle"));
  }

  void firstActivationFocusesThePathWithItsTextSelected() {
    WindowFixture window;
    vlx32::SaveProgramPath(window.FSettings, "/usr/bin/remembered");
    TfrmMain main({.settingsFile = window.FSettings, .parameters = {}, .applicationTitle = "vlx32", .launch = {}});
    main.show();
    QVERIFY(QTest::qWaitForWindowActive(&main));
    auto* edit = main.findChild<QLineEdit*>("Edit1");
    QCOMPARE(edit->text(), QString("/usr/bin/remembered"));
    QTRY_VERIFY(edit->hasFocus());
    QTRY_COMPARE(edit->selectedText(), edit->text());

    // Keyboard focus selects everything; a click places the caret.
    main.findChild<QPushButton*>("btnBrowse")->setFocus(Qt::TabFocusReason);
    edit->setCursorPosition(0);
    QApplication::processEvents();
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(5, edit->height() / 2));
    QApplication::processEvents();
    QVERIFY(!edit->hasSelectedText());
    main.findChild<QPushButton*>("btnBrowse")->setFocus(Qt::TabFocusReason);
    edit->setFocus(Qt::BacktabFocusReason);
    QTRY_COMPARE(edit->selectedText(), edit->text());
    // Coming back to the window selects it all too.
    edit->deselect();
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    main.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&main));
    QTRY_COMPARE(edit->selectedText(), edit->text());
  }

  void browseConfirmReplacesTypedTextAndMovesTheCurrentFolder() {
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText("typed by hand");
    Browse(window, [&](QFileDialog* dialog) {
      dialog->setDirectory(QString::fromStdString(FProbeDir->path().string()));
      dialog->selectFile("probe");
      QMetaObject::invokeMethod(dialog, "accept");
    });
    QCOMPARE(window.Edit1()->text(), QString::fromStdString(FProbe.string()));
    QCOMPARE(QDir::currentPath(), QString::fromStdString(FProbeDir->path().string()));

    // A bare name typed next resolves in that folder.
    window.Edit1()->setText("probe");
    fs::remove(FReport);
    window.FMain->btnNormalClick();
    QVERIFY(vlx32::test::WaitForReport(FReport));
  }

  void browseCancelKeepsThePathField() {
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText("typed by hand");
    Browse(window, [](QFileDialog* dialog) { dialog->reject(); });
    QCOMPARE(window.Edit1()->text(), QString("typed by hand"));
  }

  void browseShowsOnlyProgramsAndFolders() {
    WindowFixture window;
    auto* dialog = window.FMain->OpenDialog();
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
    QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
    QVERIFY(dialog->filter() & QDir::Executable);
    QCOMPARE(dialog->nameFilters(), QStringList{"Programs (*)"});
  }

  void commandLineStartsTheProbeAndClosesOnTheThirdTick() {
    WindowFixture seed;
    vlx32::SaveProgramPath(seed.FSettings, "/remembered/program");
    TfrmMain main({.settingsFile = seed.FSettings, .parameters = {FProbe.string(), "/h"},
                   .applicationTitle = "vlx32", .launch = {}});
    main.show();
    auto report = vlx32::test::WaitForReport(FReport);
    QVERIFY2(report, "the command line started nothing");
    QCOMPARE(std::stoi(report->at("ioclass")), vlx32::ioprio::kClassBestEffort);
    QVERIFY(main.FCountdownActive);
    QCOMPARE(main.findChild<QLineEdit*>("Edit1")->text(), QString("/remembered/program"));

    main.Timer1Timer();
    main.Timer1Timer();
    QVERIFY(main.isVisible());
    main.Timer1Timer();
    QVERIFY(!main.isVisible());
    QCOMPARE(vlx32::LoadProgramPath(seed.FSettings), std::string("/remembered/program"));
  }

  void commandLineCloseComesFromTheRealTimer() {
    WindowFixture window({FProbe.string(), "/N"}, false);
    QElapsedTimer clock;
    clock.start();
    window.FMain->show();
    QCOMPARE(window.FLaunches.size(), 1u);
    QTRY_VERIFY_WITH_TIMEOUT(!window.FMain->isVisible(), 6000);
    QVERIFY2(clock.elapsed() >= 1900, "closed before the third tick");
  }

  void commandLineWithNoFileStaysOpen_data() {
    QTest::addColumn<QString>("program");
    QTest::newRow("missing file") << "/no/such/program";
    QTest::newRow("folder") << "/usr/bin";
  }
  void commandLineWithNoFileStaysOpen() {
    QFETCH(QString, program);
    WindowFixture window({program.toStdString(), "/H"});
    QVERIFY(window.ShowAndActivate());
    for (int tick = 0; tick < 10; ++tick) window.FMain->Timer1Timer();
    QVERIFY(window.FLaunches.empty());
    QVERIFY(window.FMain->isVisible());
    QVERIFY(!window.FMain->FCountdownActive);
  }

  void onlyAReturnFromTheHelpWindowRunsTheCheckAgain() {
    fs::path later = FProbeDir->path() / "later";
    WindowFixture window({later.string()}, false);
    QVERIFY(window.ShowAndActivate());
    QVERIFY(window.FLaunches.empty());
    fs::copy_file(FProbe, later);

    // Another window of another kind (as another program's) taking the focus and
    // giving it back does not count.
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    window.FMain->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.FMain.get()));
    QVERIFY(window.FLaunches.empty());

    // A return from the help window does.
    window.FMain->Help1Click();
    QVERIFY(QTest::qWaitForWindowActive(window.FHelp.get()));
    window.FMain->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.FMain.get()));
    QCOMPARE(window.FLaunches.size(), 1u);

    // ... and never launches a second time.
    window.FMain->Help1Click();
    QVERIFY(QTest::qWaitForWindowActive(window.FHelp.get()));
    window.FHelp->close();
    QVERIFY(QTest::qWaitForWindowActive(window.FMain.get()));
    QCOMPARE(window.FLaunches.size(), 1u);
  }

  void closeSavesThePathEvenWhenEmpty_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("typed path") << "/opt/tool/run me";
    QTest::newRow("empty") << "";
  }
  void closeSavesThePathEvenWhenEmpty() {
    QFETCH(QString, path);
    WindowFixture window;
    vlx32::SaveProgramPath(window.FSettings, "/old/value");
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText(path);
    window.FMain->Quit1Click();
    QVERIFY(!window.FMain->isVisible());
    QCOMPARE(QString::fromStdString(vlx32::LoadProgramPath(window.FSettings, "missing")), path);

    TfrmMain again({.settingsFile = window.FSettings, .parameters = {}, .applicationTitle = "vlx32", .launch = {}});
    QCOMPARE(again.findChild<QLineEdit*>("Edit1")->text(), path);
  }

  void failedSaveShowsOneBoxThenCloses() {
    WindowFixture window({FProbe.string()}, false);
    fs::create_directories(window.FSettings);  // a folder where the file should be
    window.FMain->show();
    QVERIFY(window.FMain->FCountdownActive);
    QStringList boxes = vlx32::test::AnswerMessageBoxes(
        [&] {
          for (int tick = 0; tick < 3; ++tick) window.FMain->Timer1Timer();
        },
        [&] {
          // Ticks that fall while the box is open start no further boxes.
          for (int tick = 0; tick < 3; ++tick) window.FMain->Timer1Timer();
        });
    QCOMPARE(boxes, QStringList{QString("vlx32|Kann nicht nach vlx32.ini schreiben.|%1").arg(QMessageBox::Critical)});
    QVERIFY(!window.FMain->isVisible());
  }

  void minimisingTakesTheHelpWindowAlong() {
    fs::path later = FProbeDir->path() / "later";
    WindowFixture window({later.string()}, false);
    QVERIFY(window.ShowAndActivate());
    window.FMain->Help1Click();
    QVERIFY(QTest::qWaitForWindowActive(window.FHelp.get()));
    fs::copy_file(FProbe, later);
    window.FMain->showMinimized();
    QTRY_VERIFY(!window.FHelp->isVisible());
    window.FMain->showNormal();
    QTRY_VERIFY(window.FHelp->isVisible());
    QApplication::processEvents();
    QVERIFY2(window.FLaunches.empty(), "a restore counted as a return from the help window");
  }

  void sessionEndSavesNothing() {
    WindowFixture window;
    vlx32::SaveProgramPath(window.FSettings, "/kept");
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText("/chosen/since/start");
    window.FMain->SessionEnding();
    window.FMain->close();
    QCOMPARE(vlx32::LoadProgramPath(window.FSettings), std::string("/kept"));
  }

  void windowIsFixedAndNoCaptionIsClipped() {
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    QCOMPARE(window.FMain->windowTitle(), QString("Dorvath Velarix 32, Vers. 1.01"));
    QCOMPARE(window.FMain->minimumSize(), window.FMain->maximumSize());
    QVERIFY(!(window.FMain->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(window.FMain->windowFlags() & Qt::WindowMinimizeButtonHint);
    const double scale = window.FMain->logicalDpiY() / 120.0;
    QCOMPARE(window.FMain->centralWidget()->size(), QSize(qRound(427 * scale), qRound(195 * scale)));

    for (auto* button : window.FMain->findChildren<QPushButton*>()) {
      QFontMetrics metrics(button->font());
      QString text = button->text().remove('&');
      int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
      QVERIFY2(metrics.horizontalAdvance(text) + margin <= button->width(), qPrintable(text));
      QVERIFY2(metrics.height() <= button->height(), qPrintable(text));
    }
    auto* group = window.Find<QGroupBox>("GroupBox1");
    QVERIFY(QFontMetrics(group->font()).horizontalAdvance(group->title()) < group->width());
    QVERIFY(window.Edit1()->geometry().bottom() <= group->height());
    QFontMetrics editMetrics(window.Edit1()->font());
    QVERIFY(editMetrics.height() < window.Edit1()->height());
  }

  void applicationTitleFollowsTheProgramFileName_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/usr/bin/vlx32" << "vlx32";
    QTest::newRow("upper case with extension") << "VLX32.EXE" << "Vlx32";
    QTest::newRow("cut at the first period") << "/opt/vlx32.new.exe" << "vlx32";
    QTest::newRow("first character kept") << "./Vlx32Tool" << "Vlx32tool";
  }
  void applicationTitleFollowsTheProgramFileName() {
    QFETCH(QString, file);
    QFETCH(QString, title);
    QCOMPARE(QString::fromStdString(vlx32::ApplicationTitle(file.toStdString())), title);
  }

 private:
  // Presses Browse and, once the dialog is up, answers it with `answer`.
  static void Browse(WindowFixture& window, const std::function<void(QFileDialog*)>& answer) {
    QFileDialog* dialog = window.FMain->OpenDialog();
    QTimer::singleShot(0, dialog, [&] {
      QTRY_VERIFY(dialog->isVisible());
      answer(dialog);
    });
    window.FMain->btnBrowseClick();
  }

  QString FSavedDir;
  std::unique_ptr<vlx32::test::ScratchDir> FProbeDir;
  fs::path FProbe;
  fs::path FReport;
};

VLX32_UI_TEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
