/*
 * Checks that LoadMenuBarExtensionIconsWhenDrawn puts a proxy over the application's style without
 * changing how the menu bar's extension arrow looks. The style's name is read before that call,
 * because afterwards the application's style is the proxy. The name then serves to create a
 * separate style as the reference, and the arrow is compared with it pixel by pixel, first as a
 * standard icon and then on a real menu bar.
 */
#include "tests/ui/headless_main.h"
#include "ui/lazy_icons.h"

#include <QImage>
#include <QMenuBar>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QToolButton>
#include <QtTest>

#include <memory>

// The arrow a menu bar shows when it is too narrow for its menus: loaded late, still
// the style's own.
class LazyIconsTest : public QObject {
  Q_OBJECT

 private slots:
  void theExtensionArrowIsTheStylesOwnWhenDrawn() {
    const QString styleName = QApplication::style()->name();
    vlx32::LoadMenuBarExtensionIconsWhenDrawn();
    const auto* proxy = qobject_cast<QProxyStyle*>(QApplication::style());
    QVERIFY(proxy);
    QCOMPARE(proxy->baseStyle()->name(), styleName);  // over the style the application had
    // Created by name and never installed, so its icons do not pass through the proxy.
    const std::unique_ptr<QStyle> plain(QStyleFactory::create(styleName));
    QVERIFY(plain);
    for (auto which : {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton}) {
      const QIcon lazy = QApplication::style()->standardIcon(which);
      QVERIFY(!lazy.isNull());
      // Asking for a pixmap forces the icon to be drawn. Both sides are converted to one format so
      // that only the pixels are compared.
      const QImage drawn = lazy.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
      const QImage own = plain->standardIcon(which).pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
      // Two null images would compare equal, so an empty reference has to fail first.
      QVERIFY(!own.isNull());
      QCOMPARE(drawn, own);
    }
    // A bar too narrow for its menus shows the arrow, drawn.
    QMenuBar bar;
    for (const char* title : {"&First menu", "&Second menu", "&Third menu"}) bar.addMenu(title);
    // Only the width is short; the height stays what the bar asks for.
    bar.resize(40, bar.sizeHint().height());
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    const QImage shown = bar.grab().toImage();
    QVERIFY(!shown.isNull());
    // This is the object name Qt itself gives the button inside QMenuBar.
    const auto* arrow = bar.findChild<QToolButton*>("qt_menubar_ext_button");
    QVERIFY(arrow);
    QVERIFY2(arrow->isVisible(), "the bar too narrow for its menus shows no arrow");
    QCOMPARE(arrow->icon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32),
             plain->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton)
                 .pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32));
  }
};

VLX32_UI_TEST_MAIN(LazyIconsTest)
#include "lazy_icons_test.moc"
