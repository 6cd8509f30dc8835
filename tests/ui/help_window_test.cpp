/*
 * Checks the help window's text, its fit at several font sizes, its keys, its ways of closing and
 * where it is placed. Some tests build a TfrmHelp alone, while those about its dealings with the
 * main window go through WindowFixture, call Help1Click and wait for FHelp to show or become
 * active. The placement test opens no window at all: it calls the static Placement with plain
 * rectangles, so its results do not depend on the real screen.
 */
#include "tests/ui/headless_main.h"
#include "tests/ui/window_fixture.h"

#include <QAccessible>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QtTest>

#include <filesystem>

using vlx32::test::WindowFixture;

// Qt Test runs each private slot as a test. A slot ending in _data fills a table first, and its
// namesake then runs once per row, reading the columns by name with QFETCH.
class HelpWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void showsThePageLineByLine() {
    // Compared exactly, line by line, so the blank lines, the space after "as parameter." and the
    // wider gap after /I all count.
    const QStringList expected{
        "Dorvath Velarix for Windows 95/NT",
        QString(54, '-'),
        "",
        "With VLX32 you can start you programs in different",
        "priority classes. So, if you want a program to run in",
        "the background without disturbing you, start it in",
        "the idle-priority class. If you want your program to",
        "be safe against interruptions (say, you want to write",
        "on a CD), start it in the high or real-time priority class.",
        "",
        "You can either start VLX32.exe without parameter to enter",
        "the interactive mode or with the program you want to start",
        "as parameter. ",
        "",
        "E.g.",
        "",
        "VLX32 c.\\msoffice\\word.exe /H",
        "",
        "will start the program \"word.exe\". The second parameter defines",
        "the priority class. You can choose between four classes:",
        "",
        "/I    Idle",
        "/N   normal",
        "/H   high",
        "/R   real-time",
    };
    TfrmHelp help;
    auto* memo = help.findChild<QPlainTextEdit*>("Memo1");
    QVERIFY(memo);
    QCOMPARE(memo->toPlainText().split('\n'), expected);
    QCOMPARE(help.windowTitle(), QString("VLX Help"));
    QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
    QVERIFY(!memo->isReadOnly());
    // QFontInfo describes the font actually matched, which may differ from the one requested.
    QVERIFY(!QFontInfo(memo->font()).fixedPitch());
  }

  // The page fits its box at the window's own size, at every font: no line is cut
  // and no horizontal bar is needed to read it.
  void thePageFitsWithoutAHorizontalBar_data() {
    QTest::addColumn<double>("points");
    QTest::newRow("9 pt") << 9.0;
    QTest::newRow("13 pt") << 13.0;
    QTest::newRow("20 pt") << 20.0;
  }
  void thePageFitsWithoutAHorizontalBar() {
    QFETCH(double, points);
    // The font belongs to the whole application and would carry over into later tests. The inner
    // block destroys the help window before the old font is put back.
    const QFont saved = QApplication::font();
    QFont font = saved;
    font.setPointSizeF(points);
    QApplication::setFont(font);
    {
      TfrmHelp help;
      help.show();
      QVERIFY(QTest::qWaitForWindowExposed(&help));
      auto* memo = help.findChild<QPlainTextEdit*>("Memo1");
      QApplication::processEvents();
      // Never larger than the screen: a bar only where the screen is what holds it in.
      const QRect available = help.screen()->availableGeometry();
      QVERIFY(available.contains(help.frameGeometry()));
      if (help.frameGeometry().width() < available.width()) {
        QVERIFY2(!memo->horizontalScrollBar()->isVisible(),
                 qPrintable(QString("a horizontal bar over %1 pixels").arg(memo->horizontalScrollBar()->maximum())));
        // A maximum of 0 means there is nothing to scroll to, which a hidden bar alone would not
        // prove.
        QCOMPARE(memo->horizontalScrollBar()->maximum(), 0);
      }
      // Made narrower by hand, the page can still be reached.
      help.resize(help.width() / 2, help.height());
      // The layout follows the resize through events, so the check is retried instead of made
      // once.
      QTRY_VERIFY(memo->horizontalScrollBar()->isVisible());
    }
    QApplication::setFont(saved);
  }

  void screenReadersAndGlobalMenusFindIt() {
    TfrmHelp help;
    QAccessibleInterface* memo = QAccessible::queryAccessibleInterface(help.findChild<QPlainTextEdit*>("Memo1"));
    QVERIFY(memo);
    QCOMPARE(memo->text(QAccessible::Name), QString("Help text"));
    // Close acts from the bar itself, so the bar stays in the window (a desktop's
    // global menu is tried in the X server tests).
    help.show();
    QVERIFY(QTest::qWaitForWindowExposed(&help));
    auto* bar = help.findChild<QMenuBar*>("MainMenu1");
    QVERIFY(bar->isVisible());
    // An action that got no place in the bar has an empty rectangle.
    QVERIFY(!bar->actionGeometry(help.findChild<QAction*>("Close1")).isEmpty());
  }

  // Alt with a letter is an access key or nothing, never typing; the letter alone types.
  void altWithALetterTypesNothing_data() {
    QTest::addColumn<bool>("inHelp");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("alt");
    QTest::addColumn<QString>("typed");
    QTest::newRow("Alt+H in the help text") << true << int(Qt::Key_H) << true << "";
    QTest::newRow("H in the help text") << true << int(Qt::Key_H) << false << "h";
    QTest::newRow("Alt+X in the path field") << false << int(Qt::Key_X) << true << "";
    QTest::newRow("X in the path field") << false << int(Qt::Key_X) << false << "x";
  }
  void altWithALetterTypesNothing() {
    QFETCH(bool, inHelp);
    QFETCH(int, key);
    QFETCH(bool, alt);
    QFETCH(QString, typed);
    WindowFixture window({}, false);
    QVERIFY(window.ShowAndActivate());
    QWidget* field = window.Edit1();
    // Captures field by reference: in the help case it may be called only after field has been
    // pointed at Memo1, because the cast is unchecked.
    auto text = [&] { return inHelp ? static_cast<QPlainTextEdit*>(field)->toPlainText() : window.Edit1()->text(); };
    if (inHelp) {
      window.FMain->Help1Click();
      QVERIFY(window.WaitForActive(window.FHelp.get()));
      field = window.FHelp->findChild<QPlainTextEdit*>("Memo1");
      static_cast<QPlainTextEdit*>(field)->moveCursor(QTextCursor::Start);
    } else {
      window.Edit1()->setText("/bin/true");
      window.Edit1()->setCursorPosition(0);
    }
    field->setFocus();
    // The cursor is at the start in both cases, so a typed letter lands in front: "x" gives
    // "x/bin/true", while Alt+X must leave "/bin/true".
    const QString before = text();
    QTest::keyClick(field, Qt::Key(key), alt ? Qt::AltModifier : Qt::NoModifier);
    QCOMPARE(text(), typed + before);
  }

  void helpTwiceShowsOneWindow() {
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.FMain->Help1Click();
    window.FMain->Help1Click();
    QVERIFY(window.WaitForActive(window.FHelp.get()));
    int shown = 0;
    // Each visible help window adds 1, so a second instance opened by the second click would make
    // the count 2.
    for (QWidget* widget : QApplication::topLevelWidgets()) shown += qobject_cast<TfrmHelp*>(widget) && widget->isVisible();
    QCOMPARE(shown, 1);
  }

  void closeF10AndTheCloseBoxHideIt_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("menu item") << "Close1";
    QTest::newRow("F10") << "F10";
    QTest::newRow("close box") << "close box";
  }
  void closeF10AndTheCloseBoxHideIt() {
    QFETCH(QString, how);
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.FMain->Help1Click();
    QVERIFY(window.WaitForActive(window.FHelp.get()));
    // QPointer turns null when its object is deleted, which lets the check below tell a hidden
    // window from a destroyed one.
    QPointer<TfrmHelp> help = window.FHelp.get();
    if (how == "Close1") {
      help->findChild<QAction*>("Close1")->trigger();
    } else if (how == "F10") {
      QTest::keyClick(help->findChild<QPlainTextEdit*>("Memo1"), Qt::Key_F10);
    } else {
      help->close();
    }
    QTRY_VERIFY(!help->isVisible());
    QVERIFY(help);  // hidden, not destroyed
    QVERIFY(window.FMain->isVisible());
  }

  // On a screen of 1600 x 1000: the main window's frame, of which the top 80 pixels
  // (title, menu bar, path field and Browse) stay uncovered, and the help's frame.
  void opensBesideTheMainWindow_data() {
    QTest::addColumn<QRect>("main");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("help");
    const QSize usual(600, 500);
    // The gap beside the main window is 8 pixels: 100 + 400 + 8 = 508 on the right. In the next
    // row the right side would end at 2008, past 1600, so the left is used: 1000 - 8 - 600 = 392.
    QTest::newRow("room on the right") << QRect(100, 300, 400, 200) << usual << QRect(508, 300, 600, 500);
    QTest::newRow("room only on the left") << QRect(1000, 300, 400, 200) << usual << QRect(392, 300, 600, 500);
    // From 750 a height of 500 would end at 1250, so the top moves up to 1000 - 500 = 500.
    QTest::newRow("low on the screen: the top moves up") << QRect(100, 750, 400, 200) << usual
                                                          << QRect(508, 500, 600, 500);
    // The right would end at 1708 and the left would start at -108. Below, the main window ends at
    // 500 and the help needs all 500 pixels that remain, so it touches the frame without a gap.
    QTest::newRow("room on neither side: below it") << QRect(500, 300, 600, 200) << usual << QRect(500, 500, 600, 500);
    // The help sits in the screen's lower right corner, 1600 - 600 = 1000 and 1000 - 500 = 500. It
    // covers part of the main window but not the strip from 150 to 230 that must stay clear.
    QTest::newRow("no room below it either: over its lower part, at the edge")
        << QRect(500, 150, 600, 700) << usual << QRect(1000, 500, 600, 500);
    // Only 250 pixels remain below the main window, against 450 above it. Less the gap of 8 the
    // help gets 442, so it is made lower than its usual 500.
    QTest::newRow("room above it only") << QRect(500, 450, 600, 300) << usual << QRect(500, 0, 600, 442);
    // The clear strip ends at 480, so the help starts at 488 and takes the remaining 512 pixels at
    // the full width of 1600. Above the strip only 392 would be left.
    QTest::newRow("larger than the screen: as large as the room it gets")
        << QRect(600, 400, 400, 200) << QSize(2000, 1200) << QRect(0, 488, 1600, 512);
  }
  void opensBesideTheMainWindow() {
    QFETCH(QRect, main);
    QFETCH(QSize, size);
    QFETCH(QRect, help);
    const QRect screen(0, 0, 1600, 1000);
    const QRect keepClear(main.topLeft(), QSize(main.width(), 80));
    const QRect placed = TfrmHelp::Placement(main, keepClear, size, screen);
    QCOMPARE(placed, help);
    // These two rules hold for every row whatever its exact rectangle, so a new row with a wrong
    // expectation fails here as well.
    QVERIFY(screen.contains(placed));
    QVERIFY(!placed.intersects(keepClear));
  }

  void comesBackAsItWasLeft() {
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.FMain->Help1Click();
    QVERIFY(QTest::qWaitForWindowExposed(window.FHelp.get()));
    auto* memo = window.FHelp->findChild<QPlainTextEdit*>("Memo1");
    memo->appendPlainText("a note of my own");
    window.FHelp->resize(400, 300);
    window.FHelp->move(40, 50);
    QApplication::processEvents();
    // Read back after the events are handled, so the comparison uses the geometry the window
    // really got rather than the one requested.
    const QRect left = window.FHelp->geometry();
    window.FHelp->close();
    window.FMain->Help1Click();
    QVERIFY(QTest::qWaitForWindowExposed(window.FHelp.get()));
    QCOMPARE(window.FHelp->geometry(), left);
    QVERIFY(memo->toPlainText().endsWith("a note of my own"));

    // A second window in the same process stands for the next run: the note lives in the first
    // window's text box and must not show up in a new one.
    TfrmHelp nextRun;
    QVERIFY(!nextRun.findChild<QPlainTextEdit*>("Memo1")->toPlainText().contains("a note of my own"));
  }

  void returningFromHelpRunsTheCheckButStartsNothingAgain() {
    vlx32::test::ScratchDir dir;
    vlx32::test::WriteFile(dir / "program", "", std::filesystem::perms::owner_all);
    WindowFixture window({(dir / "program").string(), "/N"}, false);
    QVERIFY(window.ShowAndActivate());
    // The program and /N given as arguments cause one launch when the window is shown. Returning
    // from help activates the main window again, and the count must still be 1 then, while the
    // countdown is running.
    QCOMPARE(window.FLaunches.size(), 1u);
    window.FMain->Help1Click();
    QVERIFY(window.WaitForActive(window.FHelp.get()));
    window.FHelp->findChild<QAction*>("Close1")->trigger();
    QVERIFY(window.WaitForActive(window.FMain.get()));
    QCOMPARE(window.FLaunches.size(), 1u);
    QVERIFY(window.FMain->CountdownActive());
  }
};

VLX32_UI_TEST_MAIN(HelpWindowTest)
#include "help_window_test.moc"
