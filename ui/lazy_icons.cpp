#include "ui/lazy_icons.h"

#include <QApplication>
#include <QIconEngine>
#include <QPointer>
#include <QProxyStyle>

#include <memory>

namespace vlx32 {
namespace {

// A style's icon, asked of the style when it is first needed.
class TLazyStyleIcon : public QIconEngine {
 public:
  TLazyStyleIcon(const QStyle* style, QStyle::StandardPixmap which) : FStyle(style), FWhich(which) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    Made().paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return Made().pixmap(size, mode, state);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    return Made().pixmap(size, scale, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return Made().actualSize(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return Made().availableSizes(mode, state);
  }
  bool isNull() override { return false; }  // asked when the button is laid out: not yet made
  QString key() const override { return QStringLiteral("vlx32-lazy-style-icon"); }
  QIconEngine* clone() const override { return new TLazyStyleIcon(*this); }

 private:
  QIcon& Made() {
    if (!FMade && FStyle) FMade = std::make_shared<QIcon>(FStyle->standardIcon(FWhich));
    if (!FMade) FMade = std::make_shared<QIcon>();
    return *FMade;
  }

  QPointer<const QStyle> FStyle;
  QStyle::StandardPixmap FWhich;
  std::shared_ptr<QIcon> FMade;  // shared by the copies Qt makes of the icon
};

class TLazyExtensionIconsStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override {
    if ((which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton) && !option)
      return QIcon(new TLazyStyleIcon(baseStyle(), which));
    return QProxyStyle::standardIcon(which, option, widget);
  }
};

}  // namespace

void LoadMenuBarExtensionIconsWhenDrawn() {
  // No base named: the proxy makes the style the application would have had.
  QApplication::setStyle(new TLazyExtensionIconsStyle());
}

}  // namespace vlx32
