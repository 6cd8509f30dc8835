#include "ui/help/TfrmHelp.h"

#include "ui/alt_letters.h"
#include "ui/scaling.h"

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextDocument>
#include <QtMath>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>

#include <algorithm>

const QString TfrmHelp::kHelpText = QStringLiteral(
    R"(Dorvath Velarix for Windows 95/NT
------------------------------------------------------

With VLX32 you can start you programs in different
priority classes. So, if you want a program to run in
the background without disturbing you, start it in
the idle-priority class. If you want your program to
be safe against interruptions (say, you want to write
on a CD), start it in the high or real-time priority class.

You can either start VLX32.exe without parameter to enter
the interactive mode or with the program you want to start
as parameter. 

E.g.

VLX32 c.\msoffice\word.exe /H

will start the program "word.exe". The second parameter defines
the priority class. You can choose between four classes:

/I    Idle
/N   normal
/H   high
/R   real-time)");

TfrmHelp::TfrmHelp(QWidget* parent) : QMainWindow(parent) {
  setObjectName("frmHelp");
  setWindowTitle("VLX Help");
  // Closing it from the main window's point of view only hides it; it must not keep
  // the program alive once the main window has closed.
  setAttribute(Qt::WA_QuitOnClose, false);
  // Left to right as the main window, in every language: an English page, its
  // scroll bar on the right.
  setLayoutDirection(Qt::LeftToRight);
  // No maximise: a page of fixed text has nothing to gain from the whole screen, and
  // window managers drop the button where the hints say so. A dialog by type, as Qt's
  // X11 support names a transient parent (WM_TRANSIENT_FOR) for dialogs only.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

  MainMenu1 = menuBar();
  MainMenu1->setObjectName("MainMenu1");
  // Close acts from the bar itself; a desktop's global menu shows only sub-menus.
  MainMenu1->setNativeMenuBar(false);
  Close1 = MainMenu1->addAction("&Close");
  Close1->setObjectName("Close1");
  // Escape as in any window that only shows something; the bar still shows the caption alone.
  Close1->setShortcuts({QKeySequence(Qt::Key_F10), QKeySequence(Qt::Key_Escape)});
  connect(Close1, &QAction::triggered, this, &TfrmHelp::Close1Click);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName("Memo1");
  Memo1->setAccessibleName("Help text");
  vlx32::AltLettersFilter::Install(Memo1);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  // The bar comes when the window is made narrower than the page; the page fits at
  // the window's own size.
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Proportional on purpose: the blanks after the switches line up the list only there.
  // 18 pixels where the main window's text has 13, on the desktop's font.
  Memo1->setFont(vlx32::ScaledFont(QApplication::font(), 18.0 / 13.0));
  Memo1->setPlainText(kHelpText);
  setCentralWidget(Memo1);

  const vlx32::Scaler scale(*this);
  resize(std::max(scale(618), PageWidth()), scale(450));
}

int TfrmHelp::PageWidth() const {
  const QFontMetrics metrics(Memo1->font());
  int widest = 0;
  for (const QString& line : kHelpText.split('\n')) widest = std::max(widest, metrics.horizontalAdvance(line));
  // The page's margins on both sides, the caret after the last letter, the frame and
  // the vertical bar, which is always there.
  const int margins = qCeil(2 * Memo1->document()->documentMargin()) + Memo1->cursorWidth() + 2 * Memo1->frameWidth();
  return widest + margins + Memo1->verticalScrollBar()->sizeHint().width();
}

void TfrmHelp::Close1Click() { close(); }

QPoint TfrmHelp::BesidePosition(const QRect& besideFrame, const QSize& size, const QRect& available) {
  constexpr int kGap = 8;
  const int roomRight = available.right() - besideFrame.right() - kGap;
  const int roomLeft = besideFrame.left() - available.left() - kGap;
  int x;
  if (size.width() <= roomRight)
    x = besideFrame.right() + 1 + kGap;
  else if (size.width() <= roomLeft)
    x = besideFrame.left() - kGap - size.width();
  else
    x = roomRight >= roomLeft ? available.right() + 1 - size.width() : available.left();
  const int y = std::clamp(besideFrame.top(), available.top(),
                           std::max(available.top(), available.bottom() + 1 - size.height()));
  return {std::max(x, available.left()), y};
}

void TfrmHelp::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (FShownBefore || event->spontaneous()) return;
  FShownBefore = true;
  // A transient of the main window: the window manager or compositor stacks it
  // above that one, and places it where this window cannot (Wayland).
  if (QWindow* own = windowHandle(); own && FBeside && FBeside->windowHandle())
    own->setTransientParent(FBeside->windowHandle());
  QScreen* screen = this->screen();
  if (!screen) return;
  const QWindow* besideWindow = FBeside && FBeside->isVisible() ? FBeside->windowHandle() : nullptr;
  if (!besideWindow) {
    move(screen->availableGeometry().center() - rect().center());
    return;
  }
  // Not mapped yet, this window has no frame of its own: the main window's, under
  // the same window manager, stands for it. That frame as the platform window has
  // it now: the widget keeps the one it first saw, from before the window manager
  // framed the window.
  const QMargins frame = besideWindow->frameMargins();
  const QPoint at = BesidePosition(besideWindow->frameGeometry(), size().grownBy(frame), screen->availableGeometry());
  // The client's geometry, not move(): with its frame unknown, Qt would put the
  // client where the frame was meant to go.
  setGeometry(QRect(at + QPoint(frame.left(), frame.top()), size()));
}
