#include "ui/own_title_bar.h"

#include "ui/wayland_window.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include <algorithm>

namespace {

constexpr int kBorder = 1;  // logical pixels, as the frames of the compositor's own windows
constexpr int kGrip = 5;    // how far inside its edges a resizable window can be taken to resize it

bool Resizable(const QWidget& window) { return window.minimumSize() != window.maximumSize(); }

QColor Blend(const QColor& a, const QColor& b) {
  return QColor((a.red() + b.red()) / 2, (a.green() + b.green()) / 2, (a.blue() + b.blue()) / 2);
}

// Minimise and close, drawn in device pixels without smoothing: a style's title bar
// pixmaps are made for scale 1 and come out blurred when the output is scaled.
class GlyphButton : public QAbstractButton {
 public:
  enum Glyph { Minimize, Maximize, Close };

  GlyphButton(QWidget* parent, Glyph glyph) : QAbstractButton(parent), FGlyph(glyph) {
    setFocusPolicy(Qt::NoFocus);  // the tab order stays the window's
    setAttribute(Qt::WA_Hover);
  }

  QSize sizeHint() const override {
    const int text = fontMetrics().height();
    return {text + text / 2, text + 2};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QColor ink = palette().color(QPalette::WindowText);
    if (isDown() || underMouse()) {
      QColor shade = ink;
      shade.setAlpha(isDown() ? 90 : 45);
      painter.fillRect(rect(), shade);
    }
    // From here on one unit is one device pixel.
    const qreal ratio = devicePixelRatioF();
    painter.scale(1 / ratio, 1 / ratio);
    const int stroke = std::max(2, qRound(1.5 * ratio));
    const int side = std::max(3 * stroke, qRound(fontMetrics().height() * 0.6 * ratio));
    const int rows = side - stroke + 1;  // a diagonal one pixel a row, `stroke` wide
    const int left = (qRound(width() * ratio) - side) / 2, top = (qRound(height() * ratio) - rows) / 2;
    if (FGlyph == Minimize) {
      painter.fillRect(left, top + rows - stroke, side, stroke, ink);
      return;
    }
    if (FGlyph == Maximize) {
      painter.fillRect(left, top, side, stroke, ink);
      painter.fillRect(left, top + rows - 1, side, 1, ink);
      painter.fillRect(left, top, 1, rows, ink);
      painter.fillRect(left + side - 1, top, 1, rows, ink);
      return;
    }
    for (int i = 0; i < rows; ++i) {
      painter.fillRect(left + i, top + i, stroke, 1, ink);
      painter.fillRect(left + side - stroke - i, top + i, stroke, 1, ink);
    }
  }

 private:
  Glyph FGlyph;
};

// The border round the whole window, above its other children. A fixed-size window lets
// every click through; a resizable one takes the presses near its edges to resize it.
class Frame : public QWidget {
 public:
  explicit Frame(QWidget& window) : QWidget(&window), FWindow(window) {
    setObjectName("TitleFrame");
    setMouseTracking(true);
  }

  void SetColor(const QColor& color) {
    FColor = color;
    update();
  }

  // Follows the window's size and whether it may be resized.
  void Follow() {
    setGeometry(FWindow.rect());
    const bool grips = Resizable(FWindow) && !FWindow.isMaximized();
    setAttribute(Qt::WA_TransparentForMouseEvents, !grips);
    const QRect all = rect();
    setMask(grips ? QRegion(all).subtracted(all.adjusted(kGrip, kGrip, -kGrip, -kGrip)) : QRegion(all));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QRect all = rect();
    painter.fillRect(all.left(), all.top(), all.width(), kBorder, FColor);
    painter.fillRect(all.left(), all.bottom() - kBorder + 1, all.width(), kBorder, FColor);
    painter.fillRect(all.left(), all.top(), kBorder, all.height(), FColor);
    painter.fillRect(all.right() - kBorder + 1, all.top(), kBorder, all.height(), FColor);
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    static const Qt::CursorShape kShapes[] = {Qt::ArrowCursor, Qt::SizeHorCursor, Qt::SizeVerCursor, Qt::SizeFDiagCursor,
                                              Qt::SizeBDiagCursor};
    const Qt::Edges edges = EdgesAt(event->position().toPoint());
    int shape = 0;
    if (edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge)) shape = 3;
    else if (edges == (Qt::TopEdge | Qt::RightEdge) || edges == (Qt::BottomEdge | Qt::LeftEdge)) shape = 4;
    else if (edges & (Qt::LeftEdge | Qt::RightEdge)) shape = 1;
    else if (edges) shape = 2;
    setCursor(kShapes[shape]);
  }

  void mousePressEvent(QMouseEvent* event) override {
    QWindow* handle = FWindow.windowHandle();
    const Qt::Edges edges = EdgesAt(event->position().toPoint());
    if (handle && edges && event->button() == Qt::LeftButton) handle->startSystemResize(edges);
  }

 private:
  Qt::Edges EdgesAt(QPoint at) const {
    // The corners reach further along the edges, as with the compositors' own frames.
    const int corner = 4 * kGrip;
    Qt::Edges edges;
    const bool left = at.x() < kGrip, right = at.x() >= width() - kGrip;
    const bool top = at.y() < kGrip, bottom = at.y() >= height() - kGrip;
    if (left || ((top || bottom) && at.x() < corner)) edges |= Qt::LeftEdge;
    if (right || ((top || bottom) && at.x() >= width() - corner)) edges |= Qt::RightEdge;
    if (top || ((left || right) && at.y() < corner)) edges |= Qt::TopEdge;
    if (bottom || ((left || right) && at.y() >= height() - corner)) edges |= Qt::BottomEdge;
    return edges;
  }

  QWidget& FWindow;
  QColor FColor;
};

class TitleBar : public QWidget {
  Q_DECLARE_TR_FUNCTIONS(TitleBar)

 public:
  TitleBar(QWidget& window, bool hasSeat, bool maximizable)
      : QWidget(&window), FWindow(window), FHasSeat(hasSeat), FMaximizable(maximizable) {
    setObjectName("TitleBar");
    setAutoFillBackground(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 2, 2);
    row->setSpacing(4);
    FIcon = new QLabel(this);
    FIcon->setObjectName("TitleIcon");
    row->addWidget(FIcon);
    FCaption = new QLabel(this);
    FCaption->setObjectName("TitleCaption");
    FCaption->setAttribute(Qt::WA_TransparentForMouseEvents);  // a press on it moves the window
    row->addWidget(FCaption, 1);
    auto* minimize = AddButton(row, "TitleMinimize", GlyphButton::Minimize, tr("Minimize"));
    FMaximize = AddButton(row, "TitleMaximize", GlyphButton::Maximize, tr("Maximize"));
    auto* close = AddButton(row, "TitleClose", GlyphButton::Close, tr("Close"));
    connect(minimize, &QAbstractButton::clicked, &FWindow, &QWidget::showMinimized);
    connect(FMaximize, &QAbstractButton::clicked, this, &TitleBar::ToggleMaximized);
    connect(close, &QAbstractButton::clicked, &FWindow, &QWidget::close);
    FFrame = new Frame(window);
    FFrame->hide();
    hide();
    window.installEventFilter(this);
  }

  // Shows or hides the bar and border, the window's fixed size growing or shrinking by them.
  QMargins SetShown(bool shown) {
    const QMargins margins(kBorder, kBorder + sizeHint().height(), kBorder, kBorder);
    if (shown == FShown) return shown ? margins : QMargins();
    FShown = shown;
    const QSize inside = FWindow.size().shrunkBy(FWindow.contentsMargins());
    FWindow.setContentsMargins(shown ? margins : QMargins());
    if (FWindow.minimumSize() == FWindow.maximumSize() && !inside.isEmpty())
      FWindow.setFixedSize(inside.grownBy(FWindow.contentsMargins()));
    setVisible(shown);
    FFrame->setVisible(shown);
    FFrame->raise();
    Follow();
    return shown ? margins : QMargins();
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    QWindow* handle = FWindow.windowHandle();
    if (!handle) return;
    if (event->button() == Qt::LeftButton) {
      handle->startSystemMove();
    } else if (event->button() == Qt::RightButton) {
      vlx32::wayland::ShowWindowMenu(*handle, mapTo(&FWindow, event->position().toPoint()), FHasSeat);
    }
  }
  // A double click maximises a window that may change its size; a fixed one keeps it.
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    event->accept();
    if (event->button() == Qt::LeftButton) ToggleMaximized();
  }

  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Resize:
      case QEvent::WindowTitleChange:
      case QEvent::WindowIconChange:
      case QEvent::ActivationChange:
      case QEvent::WindowStateChange:
        if (FShown) Follow();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  QAbstractButton* AddButton(QHBoxLayout* row, const char* name, GlyphButton::Glyph glyph, const QString& text) {
    auto* button = new GlyphButton(this, glyph);
    button->setObjectName(name);
    button->setToolTip(text);
    button->setAccessibleName(text);
    row->addWidget(button);
    return button;
  }

  bool MaySizeToScreen() const { return FMaximizable && Resizable(FWindow); }

  void ToggleMaximized() {
    if (!MaySizeToScreen()) return;
    if (FWindow.isMaximized()) FWindow.showNormal();
    else FWindow.showMaximized();
  }

  void Follow() {
    // Only a window that may change its size, and says it may fill the screen, offers to.
    FMaximize->setVisible(MaySizeToScreen());
    FMaximize->setToolTip(FWindow.isMaximized() ? tr("Restore") : tr("Maximize"));
    setGeometry(kBorder, kBorder, FWindow.width() - 2 * kBorder, sizeHint().height());
    FFrame->Follow();
    // Active: the selection's colours, as the other windows' bars; inactive: a muted bar.
    const QPalette& colours = FWindow.palette();
    const bool active = FWindow.isActiveWindow();
    const QColor back = active ? colours.color(QPalette::Active, QPalette::Highlight)
                               : colours.color(QPalette::Inactive, QPalette::Window).darker(115);
    const QColor text = active ? colours.color(QPalette::Active, QPalette::HighlightedText)
                               : Blend(back, colours.color(QPalette::Inactive, QPalette::WindowText));
    QPalette own = palette();
    own.setColor(QPalette::Window, back);
    own.setColor(QPalette::WindowText, text);
    setPalette(own);
    FFrame->SetColor(active ? back.darker(140) : colours.color(QPalette::Inactive, QPalette::Dark));
    FCaption->setText(FWindow.windowTitle());
    const int side = FCaption->fontMetrics().height();
    FIcon->setPixmap(FWindow.windowIcon().pixmap(QSize(side, side), FIcon->devicePixelRatioF()));
  }

  QWidget& FWindow;
  bool FHasSeat;
  bool FMaximizable;  // as the window's flags said before the bar replaced them
  bool FShown = false;
  QLabel* FIcon;
  QLabel* FCaption;
  QAbstractButton* FMaximize;
  Frame* FFrame;
};

}  // namespace

namespace vlx32 {

QMargins AddOwnTitleBarOnWayland(QWidget& window) {
  if (!QGuiApplication::platformName().startsWith("wayland")) return {};
  // Frameless alone: with title or button hints beside it, Qt 6.4 still decorates, and
  // asks the compositor for a decoration object of its own. A dialog stays a dialog.
  const Qt::WindowFlags flags = window.windowFlags();
  const bool maximizable = !(flags & Qt::CustomizeWindowHint) || (flags & Qt::WindowMaximizeButtonHint);
  window.setWindowFlags((flags & Qt::WindowType_Mask) | Qt::FramelessWindowHint);
  wayland::Compositor compositor = wayland::QueryCompositor();
  auto* bar = new TitleBar(window, compositor.hasSeat, maximizable);
  if (!compositor.decorationManager) return bar->SetShown(true);
  auto* decoration = new wayland::ServerSideDecoration(window, std::move(compositor));
  QObject::connect(decoration, &wayland::ServerSideDecoration::modeChanged, bar,
                   [bar](bool serverSide) { bar->SetShown(!serverSide); });
  return {};
}

}  // namespace vlx32
