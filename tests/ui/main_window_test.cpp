/*
 * Drives the main window with real mouse, key, focus and drop events and checks what the user
 * sees, what was asked of the launcher, and what a started process says of itself. Before each
 * test a probe program is copied into a fresh scratch folder and told where to write its report;
 * tests that start it wait for that report and compare scheduling policy, nice value or process id
 * with what was expected. Tests about wording or layout put a prepared result into the fixture's
 * FAnswer instead, and read the requested starts back from FLaunches. Methods ending in _data fill
 * the rows that the method of the same name fetches. The private helpers at the end imitate drops,
 * desktop fonts and a user answering the Browse dialog. Fonts and environment have to be set
 * before the window is built, and settings saved before it reads them.
 */
#include "launch/io_priority.h"
#include "launch/priority.h"
#include "settings/settings_file.h"
#include "tests/support/requirements.h"
#include "tests/support/settings_support.h"
#include "tests/ui/headless_main.h"
#include "tests/ui/window_fixture.h"
#include "ui/app_title.h"

#include <QAccessible>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QScopeGuard>
#include <QLabel>
#include <QTreeView>
#include <QMenuBar>
#include <QUrl>
#include <QMimeData>
#include <QProcess>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <sys/resource.h>
#include <unistd.h>

using vlx32::CreationFlag;
using vlx32::PriorityClass;
using vlx32::test::ScopedEnvironment;
using vlx32::test::WindowFixture;
namespace fs = std::filesystem;
using vlx32::test::ReadBytes;

// How often a widget was shown.
class ShowCounter : public QObject {
 public:
  // The counter becomes a child of the widget it watches. One on the stack must therefore go
  // before the widget does, as it does when declared after the window; otherwise the widget's
  // destructor would delete an object that lives on the stack.
  explicit ShowCounter(QWidget* widget) : QObject(widget) { widget->installEventFilter(this); }
  int FCount = 0;

 protected:
  // Counts and passes the event on: the base class returns false, so the widget still gets its
  // Show event and behaves as it would without the counter.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) ++FCount;
    return QObject::eventFilter(watched, event);
  }
};

// Qt Test runs the private slots as tests, with init before and cleanup after each data row, so
// two rows of one test share no probe, report or current folder. Helpers sit in the plain private
// section, where they are not taken for tests.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    // Browse tests move the current folder of the whole process, so it is noted here and put back
    // in cleanup; otherwise a later test that resolves relative names would depend on which tests
    // ran before it.
    FSavedDir = QDir::currentPath();
    FProbeDir = std::make_unique<vlx32::test::ScratchDir>();
    FProbe = *FProbeDir / "probe";
    fs::copy_file(VLX32_PROBE, FProbe);
    FReport = *FProbeDir / "report";
    // The report path lies in this row's own scratch folder, so waiting for a report cannot pick
    // up one left by an earlier row.
    vlx32::test::DirectProbeTo(FReport);
  }
  void cleanup() { QDir::setCurrent(FSavedDir); }

  // Each row pairs a button with the flags the launcher must be asked for and the policy and nice
  // value the probe must then report about itself. High, for example, is no policy of its own: it
  // shows as "other" with nice -10.
  void eachButtonStartsTheProbeInItsClass_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<uint>("flags");
    QTest::addColumn<QString>("policy");
    QTest::addColumn<int>("nice");
    QTest::newRow("idle") << "btnIdle" << CreationFlag(PriorityClass::Idle) << "idle" << 0;
    QTest::newRow("normal") << "btnNormal" << CreationFlag(PriorityClass::Normal) << "other" << 0;
    QTest::newRow("high") << "btnHigh" << CreationFlag(PriorityClass::High) << "other" << -10;
    // The 0 here is a placeholder, since the test replaces it with its own nice value before
    // comparing.
    QTest::newRow("real-time") << "btnRealTime" << CreationFlag(PriorityClass::RealTime) << "rr" << 0;
  }
  // Checks a start at both ends: the flags in FLaunches show what the window asked for, and the
  // probe's report shows what the kernel really gave the new process.
  void eachButtonStartsTheProbeInItsClass() {
    QFETCH(QString, button);
    QFETCH(uint, flags);
    QFETCH(QString, policy);
    QFETCH(int, nice);
    // Where new sessions get a scheduling group of their own, the idle row expects batch with nice
    // 19 instead of the idle policy with nice 0, so the expected values are swapped before
    // anything is started.
    if (button == "btnIdle" && vlx32::test::NewSessionsGetOwnSchedulingGroup()) {
      policy = "batch";  // Idle in a session group of its own
      nice = 19;
    }
    // SCHED_RR leaves the nice value as the starter has it: the suite's own (nice ./dev test).
    if (button == "btnRealTime") nice = getpriority(PRIO_PROCESS, 0);
    // Lowering the nice value to -10 and the rr policy both take rights an ordinary user usually
    // lacks, while the idle and normal rows can run for anyone.
    if (flags != CreationFlag(PriorityClass::Idle) && flags != CreationFlag(PriorityClass::Normal)) {
      VLX32_QT_NEEDS_ROOT("for the class", vlx32::test::Right::RaiseClasses);
    }
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText(QString::fromStdString(FProbe.string()));

    QTest::mouseClick(window.Find<QPushButton>(button.toUtf8()), Qt::LeftButton);

    QCOMPARE(window.FLaunches.size(), 1u);
    QCOMPARE(window.FLaunches[0].path, FProbe.string());
    QCOMPARE(window.FLaunches[0].flags, flags);
    // The probe is a separate process and writes when it gets to it, so its report is waited for.
    // The result has to be checked before it is dereferenced, as it is empty when no report came.
    auto report = vlx32::test::WaitForReport(FReport);
    QVERIFY2(report, "the probe did not report");
    QCOMPARE(QString::fromStdString(report->at("policy")), policy);
    QCOMPARE(std::stoi(report->at("nice")), nice);
    // The window stays as it was, ready for the next start.
    QVERIFY(window.FMain->isVisible());
    QCOMPARE(window.Edit1()->text(), QString::fromStdString(FProbe.string()));
    // The countdown that closes the window belongs to a start from the command line; a start by
    // button must not set it off.
    QVERIFY(!window.FMain->CountdownActive());
  }

  // What a start gave, said on a line the window gains below the buttons for a few
  // seconds: in no box, covering no caption, inside the window, read by a screen
  // reader; the window takes its size back after.
  void aStartIsSaidOnTheNoteLine_data() {
    // The column "granted" is what the prepared answer says was given, which may be less than the
    // button asked for. Pressing btnHigh with normal granted must read "Started with normal
    // priority: no right to high priority"; with high granted the part after the colon goes away.
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("path");
    QTest::addColumn<uint>("granted");
    QTest::addColumn<bool>("started");
    QTest::addColumn<QString>("note");
    const uint normal = CreationFlag(PriorityClass::Normal), high = CreationFlag(PriorityClass::High);
    QTest::newRow("high refused") << "btnHigh" << "/bin/true" << normal << true
                                  << "Started with normal priority: no right to high priority";
    QTest::newRow("real-time refused, high given") << "btnRealTime" << "/bin/true" << high << true
                                                   << "Started with high priority: no right to real-time priority";
    QTest::newRow("high granted") << "btnHigh" << "/bin/true" << high << true << "Started with high priority";
    // For rows that do not start, the granted flags are ignored: the test builds an answer with
    // the Exec stage and ENOENT instead, and the note must turn that error into "no such file".
    QTest::newRow("not started") << "btnRealTime" << "/nonexistent/prog" << normal << false
                                 << "/nonexistent/prog: not started: no such file";
    // An empty expected note means that no line may appear at all, which the test checks on a
    // branch of its own.
    QTest::newRow("empty path") << "btnIdle" << "" << normal << false << "";
  }
  // Follows one note from the prepared answer to the label, the accessible description and the
  // window's geometry. The size is taken before the click, because growth by the note and the
  // later return to the old size are both measured against it.
  void aStartIsSaidOnTheNoteLine() {
    QFETCH(QString, button);
    QFETCH(QString, path);
    QFETCH(uint, granted);
    QFETCH(bool, started);
    QFETCH(QString, note);
    WindowFixture window;
    window.FAnswer = started ? vlx32::LaunchResult{.pid = 1, .grantedFlags = granted}
                             : vlx32::LaunchResult{.stage = vlx32::LaunchStage::Exec, .error = ENOENT};
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText(path);
    const QSize size = window.FMain->size();
    auto* label = window.Find<QLabel>("Label1");
    // The click runs under a helper that answers message boxes and returns what they said; the
    // list must stay empty, since the outcome of a start belongs on the note line and not in a
    // box.
    QStringList boxes = vlx32::test::AnswerMessageBoxes(
        [&] { QTest::mouseClick(window.Find<QPushButton>(button.toUtf8()), Qt::LeftButton); });
    QVERIFY(boxes.isEmpty());
    QAccessibleInterface* said = QAccessible::queryAccessibleInterface(window.FMain.get());
    if (note.isEmpty()) {
      // Pending events are handled first, so that a line shown late would still be caught.
      QApplication::processEvents();
      QVERIFY2(!label->isVisible(), qPrintable(label->text()));
      QCOMPARE(window.FMain->size(), size);
      QCOMPARE(said->text(QAccessible::Description), QString());
      return;
    }
    QVERIFY(label->isVisible());
    QCOMPARE(label->text(), note);
    QCOMPARE(said->text(QAccessible::Description), note);
    // The line itself as a screen reader gets it: a notification, which a reader
    // announces as it shows, named by what it says.
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(label);
    QCOMPARE(read->role(), QAccessible::Notification);
    QCOMPARE(read->text(QAccessible::Name), note);
    // A line of its own: as wide as the window, taller by the note, the rest unmoved.
    QCOMPARE(window.FMain->width(), size.width());
    QVERIFY(window.FMain->height() > size.height());
    QCOMPARE(window.FMain->minimumSize(), window.FMain->maximumSize());  // still not resizable
    // A label's own position counts from its parent, so it is mapped into window coordinates
    // before it is compared with the window or with controls that have other parents.
    const QRect line(label->mapTo(window.FMain.get(), QPoint(0, 0)), label->size());
    QVERIFY2(window.FMain->rect().contains(line), "the note runs past the window");
    QVERIFY(line.height() >= label->fontMetrics().height());
    // Looks at visible buttons and group boxes only. The label itself and the containers around it
    // are passed over, because they overlap the note by nature and would fail the check without
    // anything being covered.
    for (QWidget* control : window.FMain->findChildren<QWidget*>()) {
      if (control == label || !control->isVisible() || control->isAncestorOf(label) ||
          !(qobject_cast<QPushButton*>(control) || qobject_cast<QGroupBox*>(control)))
        continue;
      const QRect taken(control->mapTo(window.FMain.get(), QPoint(0, 0)), control->size());
      QVERIFY2(!taken.intersects(line), qPrintable(control->objectName() + " is covered by the note"));
    }
    // The pointer leaving the button does not take the note away.
    QTest::mouseMove(window.Edit1());
    // The wait gives a hide triggered by the leaving pointer time to happen; checking at once
    // would pass even if the note were about to go.
    QTest::qWait(600);
    QVERIFY(label->isVisible());
    // One row is enough to see the note time out, so the wait of up to 20 seconds is not paid for
    // each row. With the note gone, the size and the accessible description must be back as before
    // the click.
    if (QTest::currentDataTag() == QByteArray("high granted")) {
      QTRY_VERIFY_WITH_TIMEOUT(!label->isVisible(), 20000);  // it goes by itself
      QCOMPARE(window.FMain->size(), size);
      QCOMPARE(said->text(QAccessible::Description), QString());
    }
  }

  // A note in place of the one on show, and a long one: the window grows by the
  // note's own lines, wrapped to its width, never by what an older note needed; the
  // new note shows anew, which is when screen readers announce it.
  void aNewNoteTakesTheOldOnesPlace() {
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    const QSize size = window.FMain->size();
    auto* label = window.Find<QLabel>("Label1");
    // Installed before the first click, so the first note's appearance is counted as well.
    ShowCounter shows(label);
    window.FAnswer = vlx32::LaunchResult{.stage = vlx32::LaunchStage::Exec, .error = ENOENT};
    // The 200 letters have no space to break at, so the failure note is far wider than the window
    // and has to take several lines.
    window.Edit1()->setText("/nonexistent/" + QString(200, 'x'));
    QTest::mouseClick(window.Find<QPushButton>("btnIdle"), Qt::LeftButton);
    const int longHeight = window.FMain->height();
    QVERIFY(label->height() >= 2 * label->fontMetrics().height());  // wrapped, not cut
    QVERIFY(window.FMain->rect().contains(QRect(label->mapTo(window.FMain.get(), QPoint(0, 0)), label->size())));
    window.FAnswer = vlx32::LaunchResult{.pid = 1, .grantedFlags = CreationFlag(PriorityClass::Idle)};
    QTest::mouseClick(window.Find<QPushButton>("btnIdle"), Qt::LeftButton);
    QCOMPARE(label->text(), QString("Started with idle priority"));
    // Bounded on both sides: lower than with the long note, so the old note's space was given
    // back, yet higher than with no note, so the short one has its line.
    QVERIFY(window.FMain->height() < longHeight);
    QVERIFY(window.FMain->height() > size.height());
    // One show for each of the two notes. A label that merely changed its text while visible would
    // count 1, and one that flickered would count more.
    QCOMPARE(shows.FCount, 2);
    QCOMPARE(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name), label->text());
  }

  // A note naming a path is never cut: a name longer than the line breaks inside
  // itself, and no line runs past the buttons the note stands under, at any font.
  void aNoteNamingAPathIsNeverCut_data() {
    QTest::addColumn<QFont>("desktopFont");
    QTest::addColumn<QString>("path");
    // The first path is 5 + 195 = 200 characters with no slash after "/tmp/", so a break must fall
    // inside the name. The second is 4 + 22 x 9 = 202 characters, with a slash to break near in
    // each group of nine.
    const QList<std::pair<const char*, QString>> paths{{"a name longer than the line", "/tmp/" + QString(195, 'x')},
                                                        {"200 letters in folders", "/tmp" + QString("/folder-7").repeated(22)}};
    // Five fonts times two paths make ten rows, named like "a name longer than the line, small, 7
    // pt".
    for (const auto& [fontName, font] : DesktopFonts())
      for (const auto& [pathName, path] : paths)
        QTest::addRow("%s, %s", pathName, fontName) << font << path;
  }
  void aNoteNamingAPathIsNeverCut() {
    QFETCH(QFont, desktopFont);
    QFETCH(QString, path);
    // Declared before the window so that the window is built with this font, and so that the old
    // font returns only after the window is gone.
    DesktopFont desktop(desktopFont);
    WindowFixture window;
    window.FAnswer = vlx32::LaunchResult{.stage = vlx32::LaunchStage::Exec, .error = ENOENT};
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText(path);
    QTest::mouseClick(window.Find<QPushButton>("btnIdle"), Qt::LeftButton);
    auto* label = window.Find<QLabel>("Label1");
    QVERIFY(label->isVisible());
    QCOMPARE(label->text(), path + ": not started: no such file");  // whole, for copying too
    // The lines as the label paints them: none wider than the label, all within its height.
    QApplication::processEvents();
    (void)label->grab();
    // The lines are read from the text document the label holds as a child. The grab above makes
    // the label paint, so the document is laid out for its present width before its lines are
    // counted.
    auto* text = label->findChild<QTextDocument*>();
    QVERIFY(text);
    int lines = 0;
    for (QTextBlock block = text->begin(); block.isValid(); block = block.next()) {
      QTextLayout* layout = block.layout();
      // Text widths are fractions and the label's width is whole pixels, so half a pixel of
      // difference is let through. The line count runs on across blocks, which lets a failure name
      // the line within the whole note.
      for (int i = 0; i < layout->lineCount(); ++i, ++lines)
        QVERIFY2(layout->lineAt(i).naturalTextWidth() <= label->contentsRect().width() + 0.5,
                 qPrintable(QString("line %1 is %2 wide in a note %3 wide")
                                .arg(lines).arg(layout->lineAt(i).naturalTextWidth()).arg(label->contentsRect().width())));
    }
    // With a single line nothing would have been wrapped, and the width check above would have
    // proved little.
    QVERIFY(lines >= 2);
    QVERIFY2(text->size().height() <= label->height() + 0.5,
             qPrintable(QString("%1 of text in a note %2 high").arg(text->size().height()).arg(label->height())));
    auto* button = window.Find<QPushButton>("btnIdle");
    // Both rectangles are put into window coordinates, and their left and right edges compared;
    // btnIdle gives the span that the note has to keep to.
    const QRect line(label->mapTo(window.FMain.get(), QPoint()), label->size());
    const QRect buttons(button->mapTo(window.FMain.get(), QPoint()), button->size());
    QVERIFY2(line.left() >= buttons.left() && line.right() <= buttons.right(),
             qPrintable(QString("the note spans %1 to %2, the buttons %3 to %4")
                            .arg(line.left()).arg(line.right()).arg(buttons.left()).arg(buttons.right())));
  }

  // Low on the screen, the window grows upward by the note, within the screen's area,
  // and goes back down when the note goes.
  void aNoteLowOnTheScreenGrowsTheWindowUpward() {
    // Needs a real position on the screen: the window is first put flush with the lower edge of
    // the usable area, so a note can find room only above.
    WindowFixture window;
    window.FAnswer = vlx32::LaunchResult{.pid = 1, .grantedFlags = CreationFlag(PriorityClass::Idle)};
    QVERIFY(window.ShowAndActivate());
    const QRect available = window.FMain->screen()->availableGeometry();
    // QRect's bottom is the last row inside, hence the + 1. With an area ending at row 1079 and a
    // frame 300 high, y becomes 1080 - 300 = 780, and the frame covers rows 780 to 1079.
    window.FMain->move(window.FMain->x(), available.bottom() + 1 - window.FMain->frameGeometry().height());
    // The window system may carry out a move later, so the position is polled; the place to return
    // to is noted only once the move has settled.
    QTRY_COMPARE(window.FMain->frameGeometry().bottom(), available.bottom());
    const QPoint before = window.FMain->pos();
    const int height = window.FMain->frameGeometry().height();
    QTest::mouseClick(window.Find<QPushButton>("btnIdle"), Qt::LeftButton);
    QVERIFY(window.Find<QLabel>("Label1")->isVisible());
    // The growth of the frame is polled as well, since checking the old geometry against the
    // screen area would pass without showing anything.
    QTRY_VERIFY(window.FMain->frameGeometry().height() > height);
    QVERIFY2(available.contains(window.FMain->frameGeometry()),
             qPrintable(QString("the window reaches down to %1 on a screen area down to %2")
                            .arg(window.FMain->frameGeometry().bottom()).arg(available.bottom())));
    QTRY_VERIFY_WITH_TIMEOUT(!window.Find<QLabel>("Label1")->isVisible(), 20000);
    QTRY_COMPARE(window.FMain->pos(), before);
  }

  // Presses the four buttons one after another in the same window and collects the process ids; a
  // set drops duplicates, so four entries mean four separate processes. The classes themselves do
  // not matter here, so no rights are asked for.
  void allFourButtonsStartFourProcesses() {
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText(QString::fromStdString(FProbe.string()));
    std::set<std::string> pids;
    for (const char* name : {"btnIdle", "btnNormal", "btnHigh", "btnRealTime"}) {
      // Without removing the last report, the next wait could return the previous process's report
      // and its id would be counted twice.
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
    // The window does pass the empty path on, so one request is recorded; what must not follow is
    // a child process, a box or a closed window.
    QCOMPARE(window.FLaunches.size(), 1u);
    QCOMPARE(window.FLaunches[0].path, std::string());
    QCOMPARE(vlx32::test::UnreapedChildren(), 0);
    QVERIFY(window.FMain->isVisible());
    // Makes sure the loop below has widgets to look at, as it would pass on an empty list.
    QVERIFY(QApplication::topLevelWidgets().size() >= 1);
    for (QWidget* widget : QApplication::topLevelWidgets())
      QVERIFY2(!qobject_cast<QMessageBox*>(widget) || !widget->isVisible(), "a box was shown");
  }

  void enterAndEscapeInThePathFieldPressNothing() {
    WindowFixture window({}, false);
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText("/bin/true");
    // Qt gives the main Return key and the Enter key of the number pad different codes, so both
    // are tried along with Escape.
    QTest::keyClick(window.Edit1(), Qt::Key_Return);
    QTest::keyClick(window.Edit1(), Qt::Key_Enter);
    QTest::keyClick(window.Edit1(), Qt::Key_Escape);
    QVERIFY(window.FLaunches.empty());
    QVERIFY(window.FMain->isVisible());
  }

  // Four buttons with two keys each give eight rows. The key travels as an int and is cast back to
  // Qt::Key in the test.
  void returnPressesTheFocusedButton_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<uint>("flags");
    for (auto [name, flags] : {std::pair{"btnIdle", CreationFlag(PriorityClass::Idle)},
                               std::pair{"btnNormal", CreationFlag(PriorityClass::Normal)},
                               std::pair{"btnHigh", CreationFlag(PriorityClass::High)},
                               std::pair{"btnRealTime", CreationFlag(PriorityClass::RealTime)}}) {
      QTest::addRow("Return on %s", name) << name << int(Qt::Key_Return) << flags;
      QTest::addRow("Enter on %s", name) << name << int(Qt::Key_Enter) << flags;
    }
  }
  void returnPressesTheFocusedButton() {
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(uint, flags);
    WindowFixture window({}, false);
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText("/bin/true");
    auto* focused = window.Find<QPushButton>(button.toUtf8());
    // The focus is put on the button first, as Tab would do, since the rule under test is about
    // the button that has it. Exactly one start with that button's own flags shows that no
    // neighbour was pressed instead.
    focused->setFocus(Qt::TabFocusReason);
    QTest::keyClick(focused, Qt::Key(key));
    QCOMPARE(window.FLaunches.size(), 1u);
    QCOMPARE(window.FLaunches[0].flags, flags);
    // Escape on it presses nothing.
    QTest::keyClick(focused, Qt::Key_Escape);
    QCOMPARE(window.FLaunches.size(), 1u);
  }

  // Reads the order from Qt's focus chain, then repeats the first three steps with real Tab
  // presses, so the chain and the keyboard are both covered.
  void tabOrderRunsBrowseNormalIdleHighRealTime() {
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    QStringList order;
    QWidget* widget = window.Edit1();
    for (int i = 0; i < 6; ++i) {
      order << widget->objectName();
      // Moves on at least once and then past widgets that Tab would skip: those without Tab focus
      // and those hidden in the window. The name is noted before each move, so Edit1 comes first
      // and six rounds give six names.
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

  // Builds a second main window, because the path has to be in the settings file before the window
  // reads it. The fixture's own window stays unshown and just lends its settings path.
  void firstActivationFocusesThePathWithItsTextSelected() {
    WindowFixture window;
    vlx32::SaveProgramPath(window.FSettings, "/usr/bin/remembered");
    vlx32::test::OwnRun run;
    TfrmMain main({.settingsFile = window.FSettings, .applicationTitle = "vlx32", .run = run.Start()});
    main.show();
    QVERIFY(QTest::qWaitForWindowActive(&main));
    auto* edit = main.findChild<QLineEdit*>("Edit1");
    QCOMPARE(edit->text(), QString("/usr/bin/remembered"));
    QTRY_VERIFY(edit->hasFocus());
    QTRY_COMPARE(edit->selectedText(), edit->text());

    // Keyboard focus selects everything; a click places the caret.
    main.findChild<QPushButton*>("btnBrowse")->setFocus(Qt::TabFocusReason);
    // Setting the caret clears the selection while the focus is on Browse, so a selection found
    // after the click could only have come from the click.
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

  // The counterpart to selecting on keyboard focus: coming back from the menu bar is also a focus
  // change by keyboard, but it must keep the caret, or the next letter would wipe out the path.
  void altThenEscapeLeavesThePathAsItWas() {
    WindowFixture window({}, false);
    QVERIFY(window.ShowAndActivate());
    QLineEdit* edit = window.Edit1();
    edit->setText("/usr/bin/remembered");
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(5, edit->height() / 2));
    QTRY_VERIFY(edit->hasFocus());
    QVERIFY(!edit->hasSelectedText());
    // Where the click puts the caret depends on the font, so the position is read rather than
    // assumed and serves for the comparisons after Escape.
    const int caret = edit->cursorPosition();

    // Alt alone hands the keyboard to the menu bar; Escape hands it back.
    auto* bar = window.Find<QMenuBar>("MainMenu1");
    QTest::keyClick(edit, Qt::Key_Alt, Qt::AltModifier);
    QTRY_VERIFY(bar->hasFocus());
    QTest::keyClick(bar, Qt::Key_Escape);
    QTRY_VERIFY(edit->hasFocus());
    QVERIFY2(!edit->hasSelectedText(), "the next key would replace the path");
    QCOMPARE(edit->cursorPosition(), caret);
    QTest::keyClick(edit, Qt::Key_X);
    // The letter must land at the old caret. With the caret at 0, for instance, the field would
    // read "x/usr/bin/remembered"; had the text been selected, it would read just "x".
    QCOMPARE(edit->text(), QString("/usr/bin/remembered").insert(caret, 'x'));
  }

  // A drop fills the path field with the one local file it names, as Browse does, and
  // starts nothing; what names no single local file, or can only be moved, leaves the
  // field as it was. The start hands on the dropped bytes, not the field's UTF-8.
  void aDropOfALocalFileFillsThePathField_data() {
    // Most rows carry a URI list as raw bytes and give the path it must turn into; rows with an
    // empty path must be refused when the drag enters. The lambda fills in the usual case, copy or
    // move onto the path field, so a row spells out only what differs.
    QTest::addColumn<QString>("format");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("actions");
    QTest::addColumn<QString>("onto");
    QTest::addColumn<QByteArray>("path");  // empty: refused
    constexpr int copyOrMove = Qt::CopyAction | Qt::MoveAction;
    char host[256] = {};
    // The buffer starts as zeros and one byte less than its size is offered, so the name stays
    // terminated whatever length is written.
    QVERIFY(gethostname(host, sizeof host - 1) == 0);
    auto row = [&](const char* name, const QByteArray& payload, const QByteArray& path, int actions = Qt::CopyAction | Qt::MoveAction,
                   const char* onto = "Edit1", const QString& format = "text/uri-list") {
      QTest::newRow(name) << format << payload << actions << QString(onto) << path;
    };
    row("a program", "file:///usr/bin/env\r\n", "/usr/bin/env");
    row("a space", "file:///opt/My%20Games/run%20me\r\n", "/opt/My Games/run me");
    // Escapes are decoded exactly once: "%25%20" becomes a percent sign and a space. A second pass
    // would stumble over the "% " that the first one produced.
    row("an escaped percent sign", "file:///tmp/100%25%20done\r\n", "/tmp/100% done");
    row("UTF-8 escapes", "file:///tmp/caf%C3%A9\r\n", "/tmp/caf\xc3\xa9");
    // The byte E9 on its own is not valid UTF-8, so the field cannot show it faithfully, yet the
    // start has to receive that very byte.
    row("a name that is not UTF-8", "file:///tmp/caf%E9\r\n", "/tmp/caf\xe9");
    row("an escaped newline", "file:///tmp/two%0Alines\r\n", "/tmp/two\nlines");
    row("localhost", "file://localhost/usr/bin/env\r\n", "/usr/bin/env");
    // A host part is accepted when it names this machine, here by its own host name and in the row
    // above by "localhost"; other hosts are refused further down.
    row("this machine's name", "file://" + QByteArray(host) + "/usr/bin/env\r\n", "/usr/bin/env");
    row("scheme in capitals", "FILE:///usr/bin/env\r\n", "/usr/bin/env");
    row("the short form", "file:/usr/bin/env\n", "/usr/bin/env");
    row("a comment line before it", "# from a file manager\r\nfile:///usr/bin/env\r\n", "/usr/bin/env");
    row("an application", "file:///usr/share/applications/xterm.desktop\r\n",
        "/usr/share/applications/xterm.desktop");
    row("onto a start button", "file:///usr/bin/env\r\n", "/usr/bin/env", copyOrMove, "btnHigh");
    row("link only", "file:///usr/bin/env\r\n", "/usr/bin/env", Qt::LinkAction);
    // With nothing but a move on offer, accepting would let the source remove its file, so the
    // drop is turned down although the path itself is fine.
    row("move only", "file:///usr/bin/env\r\n", "", Qt::MoveAction);
    row("another machine", "file://elsewhere.example/usr/bin/env\r\n", "");
    row("a web link", "https://example.org/setup.sh\r\n", "");
    row("several files", "file:///usr/bin/env\r\nfile:///usr/bin/true\r\n", "");
    // One local file is left if the foreign one is filtered out first. The row asks for a refusal
    // all the same: the list has to be judged as a whole.
    row("files on several hosts", "file:///usr/bin/env\r\nfile://elsewhere.example/usr/bin/true\r\n", "");
    row("no URI at all", "# only a comment\r\n", "");
    row("a relative path", "file:usr/bin/env\r\n", "");
    row("a query", "file:///usr/bin/env?x=1\r\n", "");
    row("a broken escape", "file:///tmp/caf%E\r\n", "");
    // A NUL would end the path early in a C string and name a different file, "/tmp/a", so the
    // whole drop is refused.
    row("an escaped NUL", "file:///tmp/a%00b\r\n", "");
    // Plain text is refused by its format, even where it reads exactly like a path or, in the next
    // row, like a file URI.
    row("plain text naming a path", "/usr/bin/env", "", copyOrMove, "Edit1", "text/plain");
    row("plain text naming a file URI", "file:///usr/bin/env", "", copyOrMove, "Edit1", "text/plain");
  }
  // Drops the row's data on the chosen widget and checks three things: whether it was accepted,
  // what the field shows, and which bytes a later start passes on.
  void aDropOfALocalFileFillsThePathField() {
    QFETCH(QString, format);
    QFETCH(QByteArray, payload);
    QFETCH(int, actions);
    QFETCH(QString, onto);
    QFETCH(QByteArray, path);
    WindowFixture window;
    window.FAnswer = vlx32::LaunchResult{.pid = 1, .grantedFlags = CreationFlag(PriorityClass::Idle)};
    QVERIFY(window.ShowAndActivate());
    // A known text in the field makes an unwanted change visible in the refused rows, and a
    // missing change visible in the accepted ones.
    window.Edit1()->setText("typed by hand");
    QWidget* target = window.Find<QWidget>(onto.toUtf8());
    const DropAnswer drop = Drop(target, RawDropData(format, payload), Qt::DropActions(actions));

    QVERIFY(window.FLaunches.empty());  // a drop starts nothing
    if (path.isEmpty()) {
      // The refusal must already come on entering, since that answer decides whether the pointer
      // promises a drop.
      QVERIFY2(!drop.entered, "the pointer offers a drop that is then refused");
      QVERIFY(!drop.dropped);
      QCOMPARE(window.Edit1()->text(), QString("typed by hand"));
      return;
    }
    QVERIFY(drop.entered);
    QVERIFY(drop.dropped);
    QVERIFY2(drop.action != Qt::MoveAction, "the source would delete the file");
    // The field shows the bytes decoded as UTF-8, which loses the odd byte in "/tmp/caf\xe9". The
    // comparison after the start uses the raw bytes, so a path rebuilt from the field's text would
    // fail there.
    QCOMPARE(window.Edit1()->text(), QString::fromUtf8(path));
    window.FMain->btnIdleClick();
    QCOMPARE(window.FLaunches.size(), 1u);
    QCOMPARE(QByteArray::fromStdString(window.FLaunches[0].path), path);
  }

  // While the countdown closes the window, keys cannot reach the path field, and
  // neither can a drop.
  void aDropDuringTheCountdownIsRefused() {
    WindowFixture window({FProbe.string()});
    QVERIFY(window.ShowAndActivate());
    // Checked first, because the refusal below should come from the countdown. The same data is
    // accepted by an ordinary window in the row "a program".
    QVERIFY(window.FMain->CountdownActive());
    const QString before = window.Edit1()->text();
    QVERIFY(!Drop(window.Edit1(), RawDropData("text/uri-list", "file:///usr/bin/env\r\n")).entered);
    QCOMPARE(window.Edit1()->text(), before);
  }

  // An application dragged from the menu onto the window and started with Idle: its
  // program runs in the idle class, and the note names the application as the desktop
  // names it, in the desktop's language.
  void aDroppedApplicationStartsAndIsNamedOnTheNoteLine() {
    // LC_ALL and LC_MESSAGES outrank LANG, so they are set too and not left as the caller has
    // them. The environment has to be in place before the window and the application's name are
    // looked up.
    const ScopedEnvironment german({{"LANGUAGE", "de"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "de_DE.UTF-8"}});
    const fs::path entry = *FProbeDir / "org.example.Chess.desktop";
    vlx32::test::WriteFile(entry, "[Desktop Entry]\nType=Application\nName=Chess\nName[de]=Schach\nExec=" +
                                      FProbe.string() + "\n", static_cast<fs::perms>(0644));
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    // The path is percent-encoded with its slashes kept, as a file manager would write it, so a
    // scratch folder with unusual characters in its name still gives a valid URI.
    Drop(window.Edit1(), RawDropData("text/uri-list", "file://" + QUrl::toPercentEncoding(QString::fromStdString(entry.string()), "/") + "\r\n"));
    QCOMPARE(window.Edit1()->text(), QString::fromStdString(entry.string()));

    QTest::mouseClick(window.Find<QPushButton>("btnIdle"), Qt::LeftButton);
    auto report = vlx32::test::WaitForReport(FReport);
    QVERIFY2(report, "the entry's program did not start");
    // The probe's own argv0 shows that the program on the Exec line ran, although the field and
    // the request name the .desktop file.
    QCOMPARE(QString::fromStdString(report->at("argv0")), QString::fromStdString(FProbe.string()));
    QVERIFY(report->at("policy") == "idle" || report->at("policy") == "batch");  // batch: Idle in a group of its own
    const QString note = window.Find<QLabel>("Label1")->text();
    // "Schach" can only come from the Name[de] line. Comparing the beginning leaves room for more
    // text after the priority.
    QVERIFY2(note.startsWith("Started Schach with idle priority"), qPrintable(note));
  }

  void browseConfirmReplacesTypedTextAndMovesTheCurrentFolder_data() {
    QTest::addColumn<bool>("typedFullPath");
    QTest::newRow("picked in the folder shown") << false;
    QTest::newRow("full path typed while another folder is shown") << true;
  }
  // Covers one visit to Browse from both ends: the field takes the picked path, and the current
  // folder becomes that of the picked file. In the typed row the dialog shows /usr/bin, yet the
  // current folder must be the probe's.
  void browseConfirmReplacesTypedTextAndMovesTheCurrentFolder() {
    QFETCH(bool, typedFullPath);
    const QString probeDir = QString::fromStdString(FProbeDir->path().string());
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText("typed by hand");
    Browse(window, [&](QFileDialog* dialog) {
      if (typedFullPath) {
        dialog->setDirectory("/usr/bin");
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(name);
        // Pasted rather than typed: typing would open the completion pop-up,
        // which takes the Return for itself.
        name->setFocus();
        name->setText(QString::fromStdString(FProbe.string()));
        QTest::keyClick(name, Qt::Key_Return);
      } else {
        dialog->setDirectory(probeDir);
        dialog->selectFile("probe");
        // accept is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
      }
    });
    QCOMPARE(window.Edit1()->text(), QString::fromStdString(FProbe.string()));
    QCOMPARE(QDir::currentPath(), probeDir);

    // A bare name typed next resolves in that folder.
    window.Edit1()->setText("probe");
    fs::remove(FReport);
    window.FMain->btnNormalClick();
    QVERIFY(vlx32::test::WaitForReport(FReport));

    // And the dialog opens there next time.
    QString opened;
    Browse(window, [&](QFileDialog* dialog) {
      opened = dialog->directory().absolutePath();
      dialog->reject();
    });
    QCOMPARE(opened, probeDir);
    QCOMPARE(QDir::currentPath(), probeDir);
  }

  // The word "last" stands for the scratch folder, whose path is not known until the test runs.
  // Rows with an existing folder must open there, even if the file in it does not exist.
  void browseOpensInTheFolderOfThePathInTheField_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("opensIn");  // "last" for where it was left
    QTest::newRow("a program elsewhere") << "/usr/bin/env" << "/usr/bin";
    QTest::newRow("a name not there, in a folder that is") << "/usr/bin/no-such-program" << "/usr/bin";
    QTest::newRow("a folder with a slash") << "/usr/lib/" << "/usr/lib";
    QTest::newRow("in a folder that does not exist") << "/no/such/folder/program" << "last";
    QTest::newRow("empty") << "" << "last";
  }
  void browseOpensInTheFolderOfThePathInTheField() {
    QFETCH(QString, field);
    QFETCH(QString, opensIn);
    const QString probeDir = QString::fromStdString(FProbeDir->path().string());
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    // Gives "last" a definite value and puts the dialog somewhere none of the expected /usr
    // folders match, so those rows cannot pass by staying put.
    window.FMain->OpenDialog()->setDirectory(probeDir);  // where it was left
    window.Edit1()->setText(field);
    QString opened;
    Browse(window, [&](QFileDialog* dialog) {
      opened = dialog->directory().absolutePath();
      dialog->reject();
    });
    QCOMPARE(opened, opensIn == "last" ? probeDir : opensIn);
    QCOMPARE(window.Edit1()->text(), field);
  }

  // Types the path of a missing file, answers the box that follows, and only then looks whether
  // the dialog is still open; the cancel afterwards would hide that.
  void browseRefusesATypedNameThatDoesNotExist() {
    const QString probeDir = QString::fromStdString(FProbeDir->path().string());
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText("typed by hand");
    QStringList boxes;
    bool stayedOpen = false;
    Browse(window, [&](QFileDialog* dialog) {
      dialog->setDirectory(probeDir);
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      name->setFocus();
      name->setText("/usr/no/such/program");
      // The box opens from inside the key press, so the press has to run within the helper that
      // answers it, or the test would wait in the box.
      boxes = vlx32::test::AnswerMessageBoxes([&] { QTest::keyClick(name, Qt::Key_Return); });
      stayedOpen = dialog->isVisible();
      dialog->reject();
    });
    QCOMPARE(boxes.size(), 1);  // the dialog says why
    QVERIFY2(stayedOpen, "the dialog took a name that names nothing");
    QCOMPARE(window.Edit1()->text(), QString("typed by hand"));
    // Even a cancelled visit moves the current folder to the one the dialog showed, though it
    // leaves the path field alone.
    QCOMPARE(QDir::currentPath(), probeDir);  // the folder it last showed
  }

  void browseCancelKeepsThePathField() {
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText("typed by hand");
    Browse(window, [](QFileDialog* dialog) { dialog->reject(); });
    QCOMPARE(window.Edit1()->text(), QString("typed by hand"));
  }

  // After a full path typed in the name box while another folder was shown, the box
  // on reopening holds the field's file by its name where the dialog shows its folder,
  // and nothing otherwise: a Return must not pick the old file again.
  void browseNameBoxHoldsOnlyAFileOfTheFolderShown_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("nameBox");
    QTest::newRow("the field's file, in the folder shown") << "/usr/bin/env" << "env";
    QTest::newRow("a name not there") << "/usr/bin/no-such-program" << "";
    QTest::newRow("a folder that does not exist") << "/no/such/folder/program" << "";
    QTest::newRow("empty") << "" << "";
  }
  void browseNameBoxHoldsOnlyAFileOfTheFolderShown() {
    QFETCH(QString, field);
    QFETCH(QString, nameBox);
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    // The first visit leaves the dialog showing /usr/bin while the chosen file lies in the scratch
    // folder. The second visit then shows whether the name box still holds that file or follows
    // the field.
    Browse(window, [&](QFileDialog* dialog) {
      dialog->setDirectory("/usr/bin");
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      name->setFocus();
      name->setText(QString::fromStdString(FProbe.string()));
      QTest::keyClick(name, Qt::Key_Return);
    });
    QCOMPARE(window.Edit1()->text(), QString::fromStdString(FProbe.string()));
    window.Edit1()->setText(field);
    QString shown;
    Browse(window, [&](QFileDialog* dialog) {
      shown = dialog->findChild<QLineEdit*>("fileNameEdit")->text();
      dialog->reject();
    });
    QCOMPARE(shown, nameBox);
  }

  // Browse's Applications: the desktop's applications folder opens when the entry is
  // chosen, each application by its name in the desktop's language and its icon, sorted
  // by name, what is no application left out; Open takes the entry's own path, and the
  // next Browse shows the applications again.
  void browseApplicationsListsEntriesByTheirNames_data() {
    // The expected names come in display order with the folder "games" first. In the German row
    // the game becomes "Testspiel" while "Another Game", which has no German name, keeps its own.
    QTest::addColumn<QByteArray>("language");  // LANGUAGE
    QTest::addColumn<bool>("relativeDataHome");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("untranslated") << QByteArray("C") << false
                                  << QStringList{"games", "Another Game", "Test Game"};
    QTest::newRow("German") << QByteArray("de") << false << QStringList{"games", "Another Game", "Testspiel"};
    // A relative XDG_DATA_HOME has to be ignored in favour of .local/share under HOME. Both lead
    // to the same folder here, so the list matches the first row.
    QTest::newRow("a relative XDG_DATA_HOME is not used") << QByteArray("C") << true
                                                          << QStringList{"games", "Another Game", "Test Game"};
  }
  void browseApplicationsListsEntriesByTheirNames() {
    QFETCH(QByteArray, language);
    QFETCH(bool, relativeDataHome);
    QFETCH(QStringList, shown);
    vlx32::test::ScratchDir scratch;
    const fs::path data = scratch / "home" / ".local" / "share";
    const fs::path applications = data / "applications";
    fs::create_directories(applications / "games");
    // One solid colour lets a single pixel from the middle prove that the entry's own icon is
    // drawn and not a general file icon.
    QImage red(16, 16, QImage::Format_RGB32);
    red.fill(Qt::red);
    const fs::path icon = scratch / "red.png";
    QVERIFY(red.save(QString::fromStdString(icon.string())));
    auto entry = [&](const char* file, const std::string& keys) {
      vlx32::test::WriteFile(applications / file, "[Desktop Entry]\n" + keys, static_cast<fs::perms>(0644));
    };
    entry("test-game.desktop", "Type=Application\nName=Test Game\nName[de]=Testspiel\nExec=true\nIcon=" +
                                   icon.string() + "\n");
    // Named to sort first by file name, last by its own.
    entry("aaa-zz.desktop", "Type=Application\nName=Another Game\nExec=true\n");
    // From here on nothing may be listed: two applications marked as not shown or removed, a link,
    // a file that is no desktop entry, and a program without the .desktop ending.
    entry("helper.desktop", "Type=Application\nName=Helper\nExec=true\nNoDisplay=true\n");
    entry("removed.desktop", "Type=Application\nName=Removed\nExec=true\nHidden=true\n");
    entry("website.desktop", "Type=Link\nName=Website\nURL=https://example.org/\n");
    vlx32::test::WriteFile(applications / "notes.desktop", "not a desktop entry\n", static_cast<fs::perms>(0644));
    vlx32::test::WriteFile(applications / "program", "#!/bin/sh\n", static_cast<fs::perms>(0755));
    const std::map<const char*, QByteArray> environment{
        {"XDG_DATA_HOME", relativeDataHome ? QByteArray("relative/share") : QByteArray::fromStdString(data.string())},
        {"HOME", QByteArray::fromStdString((scratch / "home").string())},
        {"LANGUAGE", language},
        {"LC_ALL", QByteArray()},
        {"LC_MESSAGES", QByteArray()},
        {"LANG", language == "C" ? QByteArray("C") : QByteArray("de_DE.UTF-8")}};
    // Has to exist before the window is built and stay to the end of the test, since later visits
    // to Browse look up the folder and language again.
    const ScopedEnvironment set(environment);
    const QString folder = QString::fromStdString(applications.string());
    const QString game = QString::fromStdString((applications / "test-game.desktop").string());

    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText(QString::fromStdString(FProbe.string()));  // opens in another folder
    QStringList listed;
    QColor gameIcon;
    Browse(window, [&](QFileDialog* dialog) {
      auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
      auto* view = dialog->findChild<QTreeView*>("treeView");
      QVERIFY(types && view);
      // Steps through the list with the Up key because that counts as a user's choice in
      // QComboBox; setting the index from code would not send its activated signal.
      types->setFocus();
      while (types->currentText() != "Applications" && types->currentIndex() > 0) QTest::keyClick(types, Qt::Key_Up);
      QCOMPARE(types->currentText(), QString("Applications"));
      QTRY_COMPARE(dialog->directory().absolutePath(), folder);
      const QAbstractItemModel* model = view->model();
      // The dialog's model loads folders in the background, so rows are waited for before they are
      // read; an early look could find the list half filled.
      QTRY_VERIFY(model->rowCount(view->rootIndex()) >= shown.size());
      for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
        const QModelIndex index = model->index(row, 0, view->rootIndex());
        // The model offers the application's name for accessibility and still gives the file name
        // as display text. The list prefers the former and falls back to the latter for plain
        // folders; the icon check below finds its row by file name.
        const QVariant name = index.data(Qt::AccessibleTextRole);
        listed << (name.isValid() ? name.toString() : index.data().toString());
        if (index.data().toString() == "test-game.desktop")
          gameIcon = index.data(Qt::DecorationRole).value<QIcon>().pixmap(16).toImage().pixelColor(8, 8);
      }
      listed.removeAll("..");
      dialog->selectFile("test-game.desktop");
      QMetaObject::invokeMethod(dialog, "accept");
    });
    QCOMPARE(listed, shown);
    QCOMPARE(gameIcon, QColor(Qt::red));
    QCOMPARE(window.Edit1()->text(), game);
    QVERIFY(window.FLaunches.empty());

    QString type, opened;
    // A second visit without touching the type shows that the choice is remembered: the field now
    // holds an entry from the applications folder. Once it holds a program again, the type has to
    // switch back.
    Browse(window, [&](QFileDialog* dialog) {
      type = dialog->findChild<QComboBox*>("fileTypeCombo")->currentText();
      opened = dialog->directory().absolutePath();
      dialog->reject();
    });
    QCOMPARE(type, QString("Applications"));
    QCOMPARE(opened, folder);

    // A program in the field shows among the programs again.
    window.Edit1()->setText(QString::fromStdString(FProbe.string()));
    Browse(window, [&](QFileDialog* dialog) {
      type = dialog->findChild<QComboBox*>("fileTypeCombo")->currentText();
      dialog->reject();
    });
    QCOMPARE(type, QString("Programs (files you may run)"));
  }

  // A folder as Browse meets it: a program, a script with the run bit, a text file, a
  // subfolder, and files whose run bits only some users have.
  void browseListsFoldersAndWhatTheUserMayRun_data() {
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("listed");
    // These names show for both users under both filters. "owner-only" has mode 0744, so for
    // another user it drops out of the programs but stays among all files; "notes.txt" has no run
    // bit and shows under all files alone.
    const QStringList everyone{"..", "program", "run-bits-only", "script.sh", "subfolder"};
    QTest::newRow("owner, programs") << false << "Programs (files you may run)" << everyone + QStringList{"owner-only"};
    QTest::newRow("owner, all files") << false << "All files (*)"
                                      << everyone + QStringList{"notes.txt", "owner-only"};
    QTest::newRow("user without rights, programs") << true << "Programs (files you may run)" << everyone;
    QTest::newRow("user without rights, all files") << true << "All files (*)"
                                                    << everyone + QStringList{"notes.txt", "owner-only"};
  }
  void browseListsFoldersAndWhatTheUserMayRun() {
    QFETCH(bool, asNobody);
    QFETCH(QString, filter);
    QFETCH(QStringList, listed);
    if (asNobody) {
      VLX32_QT_NEEDS_ROOT("to become another user", vlx32::test::Right::BecomeOtherUsers);
    }
    vlx32::test::ScratchDir scratch;
    fs::permissions(scratch.path(), static_cast<fs::perms>(0755));  // nobody must reach it
    const fs::path folder = scratch / "folder";
    fs::create_directories(folder / "subfolder");
    fs::copy_file(FProbe, folder / "program");
    fs::permissions(folder / "program", static_cast<fs::perms>(0755));
    vlx32::test::WriteFile(folder / "script.sh", "#!/bin/sh\nexit 0\n", static_cast<fs::perms>(0755));
    vlx32::test::WriteFile(folder / "notes.txt", "not a program\n", static_cast<fs::perms>(0644));
    vlx32::test::WriteFile(folder / "owner-only", "#!/bin/sh\n", static_cast<fs::perms>(0744));
    // With mode 0111 the file can be run but not read by users without special rights, so the
    // listing must go by the run bits and not by looking into the file.
    vlx32::test::WriteFile(folder / "run-bits-only", "", static_cast<fs::perms>(0111));
    const QString where = QString::fromStdString(folder.string());
    // The rows append the extra names at the end, so the list is sorted before it is compared.
    listed.sort();

    if (!asNobody) {
      WindowFixture window;
      QCOMPARE(vlx32::test::ListedNames(window.FMain->OpenDialog(), where, filter), listed);
      return;
    }
    QProcess helper;
    // Becoming another user inside the test process would stick for the tests that follow, so a
    // helper does the listing. Groups and capabilities are dropped as well, because a leftover
    // right to bypass file permissions would make files look runnable that are not.
    helper.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                             "--bounding-set=-all", VLX32_BROWSE_LISTING, where, filter});
    QVERIFY(helper.waitForFinished(30000));
    QVERIFY2(helper.exitCode() == 0, helper.readAllStandardError().constData());
    // The helper writes one name per line; skipping empty parts drops the one after the last line
    // break.
    QStringList names = QString::fromLocal8Bit(helper.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(names, listed);
  }

  // At the size it opens with, a folder's names, sizes, types and dates show whole,
  // with a large desktop font too.
  void browseShowsWholeNamesSizesTypesAndDates_data() {
    QTest::addColumn<double>("points");  // 0: the desktop's
    QTest::newRow("desktop font") << 0.0;
    QTest::newRow("13 pt") << 13.0;
  }
  void browseShowsWholeNamesSizesTypesAndDates() {
    QFETCH(double, points);
    const QFont saved = QApplication::font();
    if (points > 0) {
      QFont font = saved;
      font.setPointSizeF(points);
      QApplication::setFont(font);
    }
    // A failed check returns from the test at once, so the old font is restored by a guard. It is
    // declared before the window and therefore runs after the window is gone.
    auto restore = qScopeGuard([&] { QApplication::setFont(saved); });
    vlx32::test::ScratchDir scratch;
    fs::copy_file(FProbe, scratch / "program");
    vlx32::test::WriteFile(scratch / "notes.txt", "text\n", static_cast<fs::perms>(0644));
    {
      // The inner block closes the stream, so the file has its full size before the dialog reads
      // it.
      std::ofstream big(scratch / "large file.iso", std::ios::binary);
      // The one byte written after the seek makes the file 15 x 1048576 + 123456 + 1 = 15852097
      // bytes long, which is about 15.12 MiB, while hardly any disk space is used.
      big.seekp((15u << 20) + 123456);  // sparse: "15.1 MiB", a size with all its digits
      big.put('\0');
    }
    fs::create_directories(scratch / "folder");
    vlx32::test::WriteFile(scratch / "x.desktop", "[Desktop Entry]\n", static_cast<fs::perms>(0644));
    WindowFixture window;
    QFileDialog* dialog = window.FMain->OpenDialog();
    auto* view = dialog->findChild<QTreeView*>("treeView");
    QVERIFY(view);
    vlx32::test::ListedNames(dialog, QString::fromStdString(scratch.path().string()), "All files (*)",
                             [&] {
                               QHeaderView* header = view->header();
                               const QAbstractItemModel* shown = view->model();
                               // Six rows: "..", the folder and the four files. Waiting for the
                               // full count matters because column widths are judged by the rows
                               // present.
                               QCOMPARE(shown->rowCount(view->rootIndex()), 6);
                               for (int column = 0; column <= 3; ++column) {
                                 const QString name = shown->headerData(column, Qt::Horizontal).toString();
                                 // QTreeView makes this method protected while its base class has
                                 // it public, hence the cast.
                                 const int needed = static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column);
                                 QVERIFY2(header->sectionSize(column) >= needed,
                                          qPrintable(QString("%1: %2 of %3 pixels")
                                                         .arg(name)
                                                         .arg(header->sectionSize(column))
                                                         .arg(needed)));
                                 // A column wide enough for its content could still lie outside
                                 // the view, so its right edge is checked as well; together the
                                 // two checks mean nothing has to be scrolled sideways.
                                 const int right = header->sectionViewportPosition(column) + header->sectionSize(column);
                                 QVERIFY2(right <= view->viewport()->width(), qPrintable(name + " runs off the view"));
                               }
                             });
  }

  void browseListsTheSystemsPrograms() {
    WindowFixture window;
    QStringList names = vlx32::test::ListedNames(window.FMain->OpenDialog(), "/usr/bin", "Programs (files you may run)");
    for (const char* program : {"env", "sh", "true"}) QVERIFY2(names.contains(program), program);
  }

  // Starts from a command line with a real process. The remembered path stays in the field and in
  // the settings file throughout, since the program named on the command line must not replace it.
  void commandLineStartsTheProbeAndClosesOnTheThirdTick() {
    WindowFixture seed;
    vlx32::SaveProgramPath(seed.FSettings, "/remembered/program");
    vlx32::test::OwnRun run({FProbe.string(), "/h"});
    TfrmMain main({.settingsFile = seed.FSettings, .applicationTitle = "vlx32", .run = run.Start()});
    main.show();
    auto report = vlx32::test::WaitForReport(FReport);
    QVERIFY2(report, "the command line started nothing");
    QCOMPARE(std::stoi(report->at("ioclass")), vlx32::ioprio::kClassBestEffort);
    QVERIFY(main.CountdownActive());
    QCOMPARE(main.findChild<QLineEdit*>("Edit1")->text(), QString("/remembered/program"));

    // The ticks are called by hand, so the count does not hang on the clock: two leave the window
    // open and the third closes it.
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
    // The start has to happen within show itself, as no events have been waited for yet.
    QCOMPARE(window.FLaunches.size(), 1u);
    QTRY_VERIFY_WITH_TIMEOUT(!window.FMain->isVisible(), 6000);
    // The clock began before the window was shown. The lower bound shows that the close waited for
    // its ticks, and the limit of 6 seconds that it came without help.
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
    // Ten ticks are well past the three that close a window with a running countdown, so staying
    // open shows that none was begun.
    for (int tick = 0; tick < 10; ++tick) window.FMain->Timer1Timer();
    QVERIFY(window.FLaunches.empty());
    QVERIFY(window.FMain->isVisible());
    QVERIFY(!window.FMain->CountdownActive());
  }

  void onlyAReturnFromTheHelpWindowRunsTheCheckAgain() {
    // The file does not exist yet, so the check at the first showing finds nothing to start. It is
    // created afterwards, and from then on a repeated check would start it at once and be seen in
    // FLaunches.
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
    QVERIFY(window.WaitForActive(window.FMain.get()));
    QVERIFY(window.FLaunches.empty());

    // A return from the help window does.
    window.FMain->Help1Click();
    QVERIFY(window.WaitForActive(window.FHelp.get()));
    window.FMain->activateWindow();
    QVERIFY(window.WaitForActive(window.FMain.get()));
    QCOMPARE(window.FLaunches.size(), 1u);

    // ... and never launches a second time.
    window.FMain->Help1Click();
    QVERIFY(window.WaitForActive(window.FHelp.get()));
    // Closing the help window gives the focus back just as switching windows does, but the one
    // start has been made, so the count stays at 1.
    window.FHelp->close();
    QVERIFY(window.WaitForActive(window.FMain.get()));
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
    // An older value is saved first, so that an empty path has something to overwrite; a close
    // that skipped empty paths would leave "/old/value" behind.
    vlx32::SaveProgramPath(window.FSettings, "/old/value");
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText(path);
    window.FMain->Quit1Click();
    QVERIFY(!window.FMain->isVisible());
    // Neither row uses the word "missing", so getting that fallback back fails the test; a path
    // saved as empty is thus told apart from one not saved at all.
    QCOMPARE(QString::fromStdString(vlx32::LoadProgramPath(window.FSettings, "missing")), path);

    vlx32::test::OwnRun againRun;
    TfrmMain again({.settingsFile = window.FSettings, .applicationTitle = "vlx32", .run = againRun.Start()});
    QCOMPARE(again.findChild<QLineEdit*>("Edit1")->text(), path);
  }

  void failedSaveShowsOneBoxThenCloses() {
    WindowFixture window;
    // Writing a file fails where a folder has the same name, whatever rights the user has.
    fs::create_directories(window.FSettings);  // a folder where the file should be
    QVERIFY(window.ShowAndActivate());
    window.Edit1()->setText("/changed");  // an unchanged path field writes nothing
    QStringList boxes = vlx32::test::AnswerMessageBoxes([&] { window.FMain->Quit1Click(); },
                                                        [&] {
                                                          // A close asked for while the box is open starts no second box.
                                                          window.FMain->close();
                                                        });
    // Boxes are reported as title, text and icon number joined by bars, the last being 3 for
    // Critical. Comparing the whole list also proves there was exactly one box, although a second
    // close was asked for meanwhile.
    QCOMPARE(boxes, QStringList{QString("vlx32|Kann nicht nach vlx32.ini schreiben.|%1").arg(QMessageBox::Critical)});
    QVERIFY(!window.FMain->isVisible());
    QVERIFY(window.FMain->SaveFailed());
  }

  // A command-line run never writes the settings file: not what reached the path
  // field, not over another copy's save, and so never a failed save either.
  void commandLineCloseLeavesTheSettingsFileAlone_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("keys typed into the path field") << "typed";
    QTest::newRow("another copy saved meanwhile") << "other copy";
    QTest::newRow("an unwritable settings file") << "unwritable";
  }
  void commandLineCloseLeavesTheSettingsFileAlone() {
    QFETCH(QString, what);
    WindowFixture window({FProbe.string(), "/N"}, false);
    vlx32::SaveProgramPath(window.FSettings, "/remembered/program");
    // The fixture built its window before the path was saved, so the form's start-up step is run
    // again to make it read the new value.
    window.FMain->FormCreate();  // as a start after that save
    window.FMain->show();
    QVERIFY(window.FMain->CountdownActive());
    QVERIFY2(!window.FMain->isActiveWindow(), "a command-line start took the keyboard");
    if (what == "typed") {
      window.FMain->activateWindow();
      // The window is made active on purpose and the field given the focus, so the keys fail to
      // arrive because of the countdown and not because the window was in the background.
      QVERIFY(window.WaitForActive(window.FMain.get()));
      window.Edit1()->setFocus(Qt::MouseFocusReason);
      QTest::keyClicks(window.Edit1(), "ls -la");
      QTest::keyClick(window.Edit1(), Qt::Key_Backspace);
      QCOMPARE(window.Edit1()->text(), QString("/remembered/program"));
    } else if (what == "other copy") {
      vlx32::SaveProgramPath(window.FSettings, "/saved/by/another/copy");
    } else {
      // Taking the write right from the folder keeps an ordinary user from creating files there.
      // The changed text matters too: an unchanged field would not be written in an ordinary close
      // either.
      fs::permissions(window.FSettings.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
      window.Edit1()->setText("/changed");
    }
    // Read after the row's own changes, so in the "other copy" row the other copy's save is the
    // state that has to survive.
    const std::string before = ReadBytes(window.FSettings);
    QStringList boxes = vlx32::test::AnswerMessageBoxes([&] {
      for (int tick = 0; tick < 3; ++tick) window.FMain->Timer1Timer();
    });
    // Given back before the checks, as a failing one leaves the test at once and the folder would
    // stay unwritable for whoever has to remove it.
    fs::permissions(window.FSettings.parent_path(), fs::perms::owner_all);
    QVERIFY(boxes.isEmpty());
    QVERIFY(!window.FMain->isVisible());
    QCOMPARE(ReadBytes(window.FSettings), before);
    QVERIFY(!window.FMain->SaveFailed());
  }

  void minimisingTakesTheHelpWindowAlong() {
    fs::path later = FProbeDir->path() / "later";
    WindowFixture window({later.string()}, false);
    QVERIFY(window.ShowAndActivate());
    window.FMain->Help1Click();
    QVERIFY(window.WaitForActive(window.FHelp.get()));
    // The program appears while the help window is open, so a repeated check would now find it. An
    // empty FLaunches after the restore therefore means the check did not run, not that it found
    // nothing.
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
    // The field differs from the saved path, so an ordinary close would have written it; the end
    // of the session has to leave "/kept" in the file.
    window.Edit1()->setText("/chosen/since/start");
    window.FMain->SessionEnding();
    vlx32::test::QuitAsTheSessionManagerDoes();
    QCOMPARE(vlx32::LoadProgramPath(window.FSettings), std::string("/kept"));
  }

  void windowIsFixedAndNoCaptionIsClipped_data() { AddDesktopFontRows(); }
  void windowIsFixedAndNoCaptionIsClipped() {
    QFETCH(QFont, desktopFont);
    DesktopFont desktop(desktopFont);
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    QCOMPARE(window.FMain->windowTitle(), QString("Dorvath Velarix 32, Vers. 1.01"));
    QCOMPARE(window.FMain->minimumSize(), window.FMain->maximumSize());
    QVERIFY(!(window.FMain->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(window.FMain->windowFlags() & Qt::WindowMinimizeButtonHint);
    // The text is the desktop's, at its size, and the layout grows with its height.
    const QFontInfo shown(window.Edit1()->font());
    const QFontInfo wanted(QApplication::font());
    QCOMPARE(shown.family(), wanted.family());
    QCOMPARE(shown.pixelSize(), wanted.pixelSize());
    // The stored sizes belong to a font 16 pixels high. With one 20 pixels high the scale is 1.25:
    // the client area must be qRound(533.75) = 534 wide and at least 244 high, and the help window
    // 563 high.
    const double scale = QFontMetricsF(QApplication::font(), window.FMain.get()).height() / 16.0;
    const QSize client = window.FMain->centralWidget()->size();
    QCOMPARE(client.width(), qRound(427 * scale));
    QVERIFY2(client.height() >= qRound(195 * scale), qPrintable(QString::number(client.height())));
    // The help window too: its text 18 pixels where the main window's has 13.
    const QFontInfo help(window.FHelp->findChild<QWidget*>("Memo1")->font());
    // With 20 pixels in the main window the help text should have about 27.7, so 27 and 28 both
    // pass; the slack of one pixel covers rounding.
    QVERIFY2(qAbs(help.pixelSize() - wanted.pixelSize() * 18.0 / 13.0) <= 1.0, qPrintable(QString::number(help.pixelSize())));
    // As wide as the page's widest line needs where that is more than the stored width.
    QCOMPARE(window.FHelp->height(), qRound(450 * scale));
    QVERIFY(window.FHelp->width() >= qRound(618 * scale));

    for (auto* button : window.FMain->findChildren<QPushButton*>()) {
      QFontMetrics metrics(button->font());
      // The ampersand marks the shortcut letter and is not drawn, so it must not count towards the
      // caption's width.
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

  // The path field and Browse sit inside the frame the style draws, below its title.
  void groupBoxHoldsItsControlsInsideItsFrame_data() { AddDesktopFontRows(); }
  void groupBoxHoldsItsControlsInsideItsFrame() {
    QFETCH(QFont, desktopFont);
    DesktopFont desktop(desktopFont);
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    auto* group = window.Find<QGroupBox>("GroupBox1");
    // The option is filled by hand because QGroupBox keeps its own initStyleOption protected. The
    // style is then asked where it would draw the frame and the title, which differs from style to
    // style.
    QStyleOptionGroupBox option;
    option.initFrom(group);
    option.text = group->title();
    option.lineWidth = 1;
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QRect frame = group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, group);
    const QRect label = group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
    // One pixel is taken off each side, so a control lying on the frame line counts as outside.
    const QRect insideFrame = frame.adjusted(1, 1, -1, -1);
    for (QWidget* control : {static_cast<QWidget*>(window.Edit1()), window.Find<QWidget>("btnBrowse")}) {
      // geometry counts from the parent, so comparing it with the group's rectangles is right as
      // long as these controls are direct children of the group box.
      const QRect at = control->geometry();
      const QString where = QString("%1 at %2,%3 %4x%5")
                                .arg(control->objectName())
                                .arg(at.x())
                                .arg(at.y())
                                .arg(at.width())
                                .arg(at.height());
      QVERIFY2(group->contentsRect().contains(at), qPrintable(where + " outside the contents"));
      QVERIFY2(insideFrame.contains(at), qPrintable(where + " on or outside the frame"));
      QVERIFY2(at.top() > label.bottom(), qPrintable(where + " under the title"));
      QVERIFY2(control->height() >= control->minimumSizeHint().height(), qPrintable(where + " cut"));
    }
    // Nothing below is covered, and all stays in the window.
    const QRect client = window.FMain->centralWidget()->rect();
    for (const char* name : {"btnIdle", "btnNormal", "btnHigh", "btnRealTime"}) {
      auto* button = window.Find<QPushButton>(name);
      // Button and group are compared without mapping, which relies on both having the central
      // widget as their parent.
      QVERIFY2(!button->geometry().intersects(group->geometry()), name);
      QVERIFY2(client.contains(button->geometry()), name);
    }
    QVERIFY(client.contains(group->geometry()));
  }

  void menusInTheWindowInItsFont() {
    WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    auto* bar = window.Find<QMenuBar>("MainMenu1");
    // Help acts from the bar itself, so the bar stays in the window (a desktop's
    // global menu is tried in the X server tests).
    QVERIFY(bar->isVisible());
    // An action that is not laid out in the bar has an empty rectangle, so this shows that Help
    // has a place of its own there.
    QVERIFY(!bar->actionGeometry(window.FMain->findChild<QAction*>("Help1")).isEmpty());

    auto* file = window.Find<QMenu>("File1");
    QTest::keyClick(window.Edit1(), Qt::Key_F, Qt::AltModifier);
    QTRY_VERIFY(file->isVisible());
    const QFontInfo windowFont(window.FMain->font());
    for (QWidget* menu : {static_cast<QWidget*>(bar), static_cast<QWidget*>(file)}) {
      const QFontInfo shown(menu->font());
      QCOMPARE(shown.pixelSize(), windowFont.pixelSize());
      QCOMPARE(shown.family(), windowFont.family());
    }
    // An open menu takes mouse and keyboard for itself, so it is closed before the test ends.
    file->hide();
  }

  void startButtonsSayWhatEachClassDoes_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("says");
    QTest::newRow("idle") << "btnIdle" << "runs only when nothing else wants the processor";
    QTest::newRow("normal") << "btnNormal" << "shares the processor evenly";
    QTest::newRow("high") << "btnHigh" << "nice -10";
    QTest::newRow("real-time") << "btnRealTime" << "real-time";
  }
  void startButtonsSayWhatEachClassDoes() {
    QFETCH(QString, button);
    QFETCH(QString, says);
    WindowFixture window;
    auto* widget = window.Find<QPushButton>(button.toUtf8());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(accessible);
    // The name stays the caption, and what the class does goes into the description, so a screen
    // reader says the short part first and can leave out the rest.
    QCOMPARE(accessible->text(QAccessible::Name), widget->text());
    const QString description = accessible->text(QAccessible::Description);
    QVERIFY2(description.startsWith("Starts the program") && description.contains(says), qPrintable(description));
  }

  // The folders go first, then the rest from the first period on, then all letters but the first
  // become small. "VLX32.EXE" thus gives "VLX32" and then "Vlx32"; in "./Vlx32Tool" the period
  // belongs to the folder part and cuts nothing.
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
  // A drop's data as the platform hands it over, byte for byte: QMimeData's own
  // setData would parse a URI list and write it back mended.
  class RawDropData : public QMimeData {
   public:
    RawDropData(QString format, QByteArray bytes) : FFormat(std::move(format)), FBytes(std::move(bytes)) {}
    bool hasFormat(const QString& format) const override { return format == FFormat; }
    QStringList formats() const override { return {FFormat}; }

   protected:
    // QMimeData's getters such as data() fetch their content here. The one format gives the
    // untouched bytes and other formats an invalid value, in line with hasFormat and formats.
    QVariant retrieveData(const QString& format, QMetaType) const override {
      return format == FFormat ? QVariant(FBytes) : QVariant();
    }

   private:
    QString FFormat;
    QByteArray FBytes;
  };

  // What a widget answered a drag that enters it and drops at its centre.
  struct DropAnswer {
    bool entered;
    bool dropped;
    Qt::DropAction action;
  };
  // Sends the two events a drag would cause, enter before drop, since Qt directs a drop by who
  // accepted the enter. The drop is sent even after a refusal, so that a widget taking it anyway
  // is noticed. The data must outlive the call but is not kept.
  static DropAnswer Drop(QWidget* target, const QMimeData& data, Qt::DropActions possible = Qt::CopyAction) {
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, possible, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(at), possible, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    // dropAction is read after delivery, so it holds what the receiver settled on; a move there
    // would tell the source to delete its file.
    return {enter.isAccepted(), drop.isAccepted(), drop.dropAction()};
  }

  // The desktop's font as a platform theme hands it to Qt, for the life of a test.
  struct DesktopFont {
    // Saves the present font before setting the new one, and the destructor puts it back even when
    // a failed check leaves the test early.
    explicit DesktopFont(const QFont& font) : FSaved(QApplication::font()) { QApplication::setFont(font); }
    ~DesktopFont() { QApplication::setFont(FSaved); }
    QFont FSaved;
  };
  static QList<std::pair<const char*, QFont>> DesktopFonts() {
    const QFont base = QApplication::font();
    auto sized = [&](double points) {
      QFont font = base;
      font.setPointSizeF(points);
      return font;
    };
    // A font sized in pixels reports a point size of -1, so layout code that relies on points
    // shows its mistake with this entry.
    QFont pixels = base;
    pixels.setPixelSize(22);
    return {{"desktop default", base}, {"small, 7 pt", sized(7)}, {"large, 13 pt", sized(13)},
            {"very large, 20 pt", sized(20)}, {"set in pixels, 22 px", pixels}};
  }
  static void AddDesktopFontRows() {
    QTest::addColumn<QFont>("desktopFont");
    for (const auto& [name, font] : DesktopFonts()) QTest::newRow(name) << font;
  }

  // Presses Browse and, once the dialog is up, answers it with `answer`.
  static void Browse(WindowFixture& window, const std::function<void(QFileDialog*)>& answer) {
    QFileDialog* dialog = window.FMain->OpenDialog();
    // Captures by reference, which holds because the press below lasts until the dialog has been
    // answered. With the dialog as context, the call is dropped if the dialog is destroyed first.
    QTimer::singleShot(0, dialog, [&] {
      QTRY_VERIFY(dialog->isVisible());
      answer(dialog);
    });
    window.FMain->btnBrowseClick();
  }

  QString FSavedDir;
  // Replaced in init for each data row; FProbe and FReport are paths inside it and go stale with
  // it.
  std::unique_ptr<vlx32::test::ScratchDir> FProbeDir;
  fs::path FProbe;
  // Tests that start the probe more than once remove this file in between, so that the next wait
  // cannot be satisfied by the earlier start.
  fs::path FReport;
};

// The class uses Q_OBJECT inside a source file, so the generated moc code has to be included after
// it; without that the meta-object would be undefined at link time.
VLX32_UI_TEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
