// Under a right-to-left locale (Arabic: Qt's own translation turns the application
// right to left) the fixed layout stays left to right whole, in both windows.
#include "tests/ui/headless_main.h"
#include "tests/ui/window_fixture.h"

#include <QGroupBox>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionGroupBox>


namespace {

// Where the style puts the group box's caption, as it paints it.
QRect CaptionRect(const QGroupBox& box) {
  QStyleOptionGroupBox option;
  option.initFrom(&box);
  option.text = box.title();
  option.lineWidth = 1;
  option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
  option.textAlignment = box.alignment();
  return box.style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, &box);
}

}  // namespace

class RightToLeftTest : public QObject {
  Q_OBJECT

 private slots:
  void theLocaleTurnsQtRightToLeft() {
    // Else the rows below would show nothing.
    QCOMPARE(QGuiApplication::layoutDirection(), Qt::RightToLeft);
  }

  void theMainWindowKeepsItsLayoutLeftToRight() {
    vlx32::test::WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    TfrmMain& main = *window.FMain;
    auto* bar = main.findChild<QMenuBar*>("MainMenu1");
    const QRect file = bar->actionGeometry(main.findChild<QMenu*>("File1")->menuAction());
    const QRect help = bar->actionGeometry(main.findChild<QAction*>("Help1"));
    QVERIFY2(file.left() < bar->width() / 4 && file.right() < help.left(),
             qPrintable(QString("File at %1, Help at %2 on a bar %3 wide").arg(file.left()).arg(help.left()).arg(bar->width())));
    auto* box = window.Find<QGroupBox>("GroupBox1");
    const QRect caption = CaptionRect(*box);
    QVERIFY2(caption.left() < box->width() / 4,
             qPrintable(QString("the caption at %1 in a box %2 wide").arg(caption.left()).arg(box->width())));
    auto* edit = window.Edit1();
    auto* browse = window.Find<QPushButton>("btnBrowse");
    QVERIFY(edit->geometry().right() < browse->geometry().left());
    QVERIFY(!edit->isRightToLeft());  // the caret and the text start on the left
    for (const char* name : {"btnIdle", "btnNormal", "btnHigh", "btnRealTime"}) {
      auto* button = window.Find<QPushButton>(name);
      QCOMPARE(button->x(), box->x());
      QVERIFY(!button->isRightToLeft());
    }
    // The File menu is a window of its own: its items read left to right as well.
    QVERIFY(!main.findChild<QMenu*>("File1")->isRightToLeft());
  }

  void theHelpWindowKeepsItsScrollBarOnTheRight() {
    vlx32::test::WindowFixture window;
    QVERIFY(window.ShowAndActivate());
    window.FMain->Help1Click();
    QVERIFY(QTest::qWaitForWindowExposed(window.FHelp.get()));
    auto* memo = window.FHelp->findChild<QPlainTextEdit*>("Memo1");
    QScrollBar* bar = memo->verticalScrollBar();
    QVERIFY(bar->isVisible());
    const int barLeft = bar->mapTo(memo, QPoint()).x();
    QVERIFY2(barLeft > memo->width() / 2, qPrintable(QString("the bar at %1 of %2").arg(barLeft).arg(memo->width())));
    QVERIFY(!memo->isRightToLeft());
    const QRect close = window.FHelp->menuBar()->actionGeometry(window.FHelp->findChild<QAction*>("Close1"));
    QVERIFY2(close.left() < window.FHelp->width() / 4, qPrintable(QString("Close at %1").arg(close.left())));
  }
};

// The locale as an Arabic desktop sets it.
VLX32_UI_TEST_MAIN_IN_LOCALE(RightToLeftTest, "ar_EG.UTF-8")
#include "right_to_left_test.moc"
