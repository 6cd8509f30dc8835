// The windows' layout is stored for 120 pixels per inch; this maps it to the screen.
#pragma once

#include <QWidget>
#include <QtMath>

namespace vlx32 {

// Scales stored positions and sizes by the widget's logical DPI: 96 (Qt's base,
// under which the device pixel ratio then handles HiDPI) gives 0.8, and a user who
// raises the font DPI gets a layout that grows with the text.
class Scaler {
 public:
  explicit Scaler(const QWidget& widget) : FFactor(widget.logicalDpiY() / 120.0) {}
  int operator()(int storedPixels) const { return qRound(storedPixels * FFactor); }

 private:
  double FFactor;
};

// A font size stored as pixels at 120 DPI, in points (which Qt scales like the layout).
constexpr double PointSizeForPixelsAt120Dpi(int pixels) { return pixels * 72.0 / 120.0; }

}  // namespace vlx32
