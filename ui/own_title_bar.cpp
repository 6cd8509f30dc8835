#include "ui/own_title_bar.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QStyle>
#include <QToolButton>
#include <QWindow>

namespace {

class TitleBar : public QWidget {
 public:
  explicit TitleBar(QMainWindow& window) : QWidget(&window), FWindow(window) {
    setObjectName("TitleBar");
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Midlight);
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
    auto* minimize = AddButton(row, "TitleMinimize", QStyle::SP_TitleBarMinButton, "Minimize");
    auto* close = AddButton(row, "TitleClose", QStyle::SP_TitleBarCloseButton, "Close");
    connect(minimize, &QToolButton::clicked, &FWindow, &QWidget::showMinimized);
    connect(close, &QToolButton::clicked, &FWindow, &QWidget::close);
    Follow();
    window.installEventFilter(this);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && FWindow.windowHandle()) FWindow.windowHandle()->startSystemMove();
  }
  // A double click maximises elsewhere; this window keeps its size.
  void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }

  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Resize:
      case QEvent::WindowTitleChange:
      case QEvent::WindowIconChange:
        Follow();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  QToolButton* AddButton(QHBoxLayout* row, const char* name, QStyle::StandardPixmap pixmap, const QString& text) {
    auto* button = new QToolButton(this);
    button->setObjectName(name);
    button->setIcon(style()->standardIcon(pixmap, nullptr, this));
    button->setToolTip(text);
    button->setAccessibleName(text);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);  // the tab order stays the window's
    row->addWidget(button);
    return button;
  }

  void Follow() {
    setGeometry(0, 0, FWindow.width(), height());
    FCaption->setText(FWindow.windowTitle());
    const int side = FCaption->fontMetrics().height();
    FIcon->setPixmap(FWindow.windowIcon().pixmap(side, side));
  }

  QMainWindow& FWindow;
  QLabel* FIcon;
  QLabel* FCaption;
};

}  // namespace

namespace vlx32 {

int AddOwnTitleBarOnWayland(QMainWindow& window) {
  if (!QGuiApplication::platformName().startsWith("wayland")) return 0;
  // Frameless alone: with title or button hints beside it, Qt 6.4 still decorates.
  window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  auto* bar = new TitleBar(window);
  const int height = bar->sizeHint().height();
  bar->resize(window.width(), height);
  window.setContentsMargins(0, height, 0, 0);
  return height;
}

}  // namespace vlx32
