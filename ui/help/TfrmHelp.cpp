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
#include <optional>
#include <utility>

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
  Memo1->setAccessibleName(tr("Help text"));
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

QRect TfrmHelp::Placement(const QRect& besideFrame, const QRect& keepClear, const QSize& size,
                          const QRect& available) {
  constexpr int kGap = 8;
  const QSize wanted = size.boundedTo(available.size());
  enum class Side { Right, Left, Below, Above };
  const std::pair<Side, QRect> rooms[] = {
      {Side::Right, QRect(QPoint(besideFrame.right() + 1 + kGap, available.top()), available.bottomRight())},
      {Side::Left, QRect(available.topLeft(), QPoint(besideFrame.left() - 1 - kGap, available.bottom()))},
      {Side::Below, QRect(QPoint(available.left(), keepClear.bottom() + 1 + kGap), available.bottomRight())},
      {Side::Above, QRect(available.topLeft(), QPoint(available.right(), besideFrame.top() - 1 - kGap))},
  };
  auto area = [](const QRect& rect) { return rect.isValid() ? qint64(rect.width()) * rect.height() : 0; };
  // Centred on the other window across, inside `room`.
  auto centredX = [&](const QRect& room, int width) {
    return std::clamp(besideFrame.left() + (besideFrame.width() - width) / 2, room.left(), room.right() + 1 - width);
  };
  std::optional<QRect> best;
  qint64 bestScore = 0;
  for (const auto& [side, room] : rooms) {
    // A room that leaves less than a third of either side is no place to read in.
    const QSize fit = wanted.boundedTo(room.size());
    if (!room.isValid() || fit.width() < wanted.width() / 3 || fit.height() < wanted.height() / 3) continue;
    const int levelY = std::clamp(besideFrame.top(), room.top(), room.bottom() + 1 - fit.height());
    QPoint at;
    switch (side) {
      case Side::Right: at = {room.left(), levelY}; break;
      case Side::Left: at = {room.right() + 1 - fit.width(), levelY}; break;
      case Side::Below: {
        // Right under the other window where it fits there, else as low as it goes,
        // and then at the screen's edge where it covers less of the other.
        const int y = std::min(besideFrame.bottom() + 1 + kGap, room.bottom() + 1 - fit.height());
        int x = centredX(room, fit.width());
        if (y <= besideFrame.bottom()) {
          const QRect atRight(QPoint(room.right() + 1 - fit.width(), y), fit), atLeft(QPoint(room.left(), y), fit);
          x = area(atRight & besideFrame) <= area(atLeft & besideFrame) ? atRight.x() : atLeft.x();
        }
        at = {x, y};
        break;
      }
      case Side::Above: at = {centredX(room, fit.width()), room.bottom() + 1 - fit.height()}; break;
    }
    const QRect frame(at, fit);
    // A pixel of the other window covered counts as much as one of this window lost.
    const qint64 score = area(frame) - area(frame & besideFrame);
    if (!best || score > bestScore) {
      best = frame;
      bestScore = score;
    }
  }
  if (best) return *best;
  // No room anywhere: over the other window, at the screen's bottom right.
  return QRect(available.bottomRight() - QPoint(wanted.width() - 1, wanted.height() - 1), wanted);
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
  const QRect available = screen->availableGeometry();
  const QWindow* besideWindow = FBeside && FBeside->isVisible() ? FBeside->windowHandle() : nullptr;
  // Not mapped yet, this window has no frame of its own: the main window's, under
  // the same window manager, stands for it. That frame as the platform window has
  // it now: the widget keeps the one it first saw, from before the window manager
  // framed the window.
  const QMargins frame = besideWindow ? besideWindow->frameMargins() : windowHandle()->frameMargins();
  if (!besideWindow) {
    const QSize outer = size().grownBy(frame).boundedTo(available.size());
    const QPoint at = available.topLeft() + QPoint(available.width() - outer.width(), available.height() - outer.height()) / 2;
    setGeometry(QRect(at, outer).marginsRemoved(frame));
    return;
  }
  const QRect besideFrame = besideWindow->frameGeometry();
  QRect keepClear = besideFrame;
  if (FKeepUncovered)
    keepClear.setBottom(FKeepUncovered->mapToGlobal(QPoint(0, FKeepUncovered->height() - 1)).y());
  const QRect placed = Placement(besideFrame, keepClear, size().grownBy(frame), available);
  // The client's geometry, not move(): with its frame unknown, Qt would put the
  // client where the frame was meant to go.
  setGeometry(placed.marginsRemoved(frame));
}
