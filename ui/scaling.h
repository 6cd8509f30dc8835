// The windows' layout is stored for a 16-pixel text at 120 pixels per inch; this maps
// it to the text the desktop gives.
#pragma once

#include <QFont>
#include <QFontMetricsF>
#include <QWidget>
#include <QtMath>

namespace vlx32 {

// The main window's text height the stored layout was drawn for.
inline constexpr double kStoredTextHeight = 16.0;

// Scales stored positions and sizes by the text height of the widget's font, as
// dialog units do: a larger desktop font and a higher font resolution both grow
// the layout with the text, so captions keep their room. At HiDPI the device pixel
// ratio then maps the result to device pixels.
class Scaler {
 public:
  explicit Scaler(const QWidget& widget)
      : FFactor(QFontMetricsF(widget.font(), &widget).height() / kStoredTextHeight) {}
  int operator()(int storedPixels) const { return qRound(storedPixels * FFactor); }

 private:
  double FFactor;
};

// `font` grown or shrunk by `ratio`, whether its size is set in points or pixels.
inline QFont ScaledFont(QFont font, double ratio) {
  if (font.pointSizeF() > 0)
    font.setPointSizeF(font.pointSizeF() * ratio);
  else
    font.setPixelSize(qRound(font.pixelSize() * ratio));
  return font;
}

}  // namespace vlx32
