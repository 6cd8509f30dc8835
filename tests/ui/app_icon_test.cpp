#include "tests/ui/headless_main.h"
#include "ui/app_icon.h"

#include <QImage>
#include <QtTest>

// The icon as window managers and panels get it, at each size.
class AppIconTest : public QObject {
  Q_OBJECT

 private slots:
  // Every size but the drawn 32 x 32: only opaque black letters, each pixel of them
  // ringed by light ones, on transparency. No grey smudge, and black never borders the
  // panel, whatever its colour.
  void eachDerivedSizeHasCrispLettersInALightHalo_data() {
    QTest::addColumn<int>("size");
    for (int size : {16, 22, 24, 48, 64, 128, 256}) QTest::addRow("%d px", size) << size;
  }
  void eachDerivedSizeHasCrispLettersInALightHalo() {
    QFETCH(int, size);
    const QImage image = QImage(QString(":/vlx32/icons/%1x%1/io.github.vlx32.Vlx32.png").arg(size))
                             .convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.size(), QSize(size, size));
    auto black = [&](int x, int y) { return image.valid(x, y) && image.pixel(x, y) == qRgba(0, 0, 0, 255); };
    int letters = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const QRgb pixel = image.pixel(x, y);
        const bool light = qAlpha(pixel) == 255 && qGray(pixel) >= 0xF0;
        QVERIFY2(qAlpha(pixel) == 0 || black(x, y) || light,
                 qPrintable(QString("(%1, %2) is #%3").arg(x).arg(y).arg(pixel, 8, 16, QChar('0'))));
        if (!black(x, y)) continue;
        ++letters;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            QVERIFY2(image.valid(x + dx, y + dy), qPrintable(QString("(%1, %2) is black at the edge").arg(x).arg(y)));
            QVERIFY2(qAlpha(image.pixel(x + dx, y + dy)) == 255,
                     qPrintable(QString("(%1, %2) borders on the panel").arg(x + dx).arg(y + dy)));
          }
      }
    // Strokes, not specks: at least a tenth of the picture is letter.
    QVERIFY2(letters * 10 >= size * size, qPrintable(QString("%1 black pixels").arg(letters)));
  }

  // The drawn original stays as it is: black letters on transparency, no halo.
  void theDrawn32PixelIconIsTheOriginal() {
    const QImage image = vlx32::ApplicationIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage original = QImage(":/vlx32/vlx32.xpm").convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image, original);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        QVERIFY(qAlpha(original.pixel(x, y)) == 0 || original.pixel(x, y) == qRgba(0, 0, 0, 255));
  }
};

VLX32_UI_TEST_MAIN(AppIconTest)
#include "app_icon_test.moc"
