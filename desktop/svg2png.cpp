// Build-time tool: the icon at one size as the PNG an icon theme wants. 16, 22 and 24
// pixels are drawn by hand below (the scalable picture's 2-unit strokes turn into
// grey smudges there); the other sizes draw the scalable icon's bars with their edges
// on whole pixels, so 48 (1.5 pixels a unit) stays as crisp as the multiples of 32.
// Every size gets a light halo, so the black letters hold on dark panels too.
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QXmlStreamReader>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// "VLX" above "32" with fewer, bolder strokes; '#' is a black pixel. The halo is added
// around them, so each picture leaves a pixel free at its edges.
constexpr std::array<std::string_view, 16> k16{
    "................",
    "................",
    "................",
    "..#..#.#...#..#.",
    "..#..#.#...#..#.",
    "..#..#.#....##..",
    "...##..#...#..#.",
    "...##..###.#..#.",
    "................",
    "....####.####...",
    ".......#....#...",
    ".....###.####...",
    ".......#.#......",
    "....####.####...",
    "................",
    "................",
};
constexpr std::array<std::string_view, 22> k22{
    "......................",
    "......................",
    ".##..##.##.....##..##.",
    ".##..##.##.....##..##.",
    ".##..##.##.....##..##.",
    ".##..##.##......####..",
    ".##..##.##......####..",
    "..####..##.....##..##.",
    "..####..#####..##..##.",
    "..####..#####..##..##.",
    "......................",
    "......................",
    "....######.######.....",
    "....######.######.....",
    "........##.....##.....",
    "......####.######.....",
    "......####.######.....",
    "........##.##.........",
    "....######.######.....",
    "....######.######.....",
    "......................",
    "......................",
};
constexpr std::array<std::string_view, 24> k24{
    "........................",
    "........................",
    "..##..##..##.....##..##.",
    "..##..##..##.....##..##.",
    "..##..##..##.....##..##.",
    "..##..##..##.....##..##.",
    "..##..##..##......####..",
    "..##..##..##......####..",
    "...####...##.....##..##.",
    "...####...#####..##..##.",
    "...####...#####..##..##.",
    "........................",
    "........................",
    ".....######..######.....",
    ".....######..######.....",
    ".........##......##.....",
    ".......####..######.....",
    ".......####..######.....",
    ".........##..##.........",
    ".........##..##.........",
    ".....######..######.....",
    ".....######..######.....",
    "........................",
    "........................",
};

template <std::size_t N>
QImage FromRows(const std::array<std::string_view, N>& rows) {
  const int side = static_cast<int>(N);
  QImage image(side, side, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  for (std::size_t y = 0; y < N; ++y)
    for (std::size_t x = 0; x < N && x < rows[y].size(); ++x)
      if (rows[y][x] == '#') image.setPixel(int(x), int(y), qRgba(0, 0, 0, 255));
  return image;
}

// A light pixel under every transparent one within `radius` of a black one (the
// square around it: the halo follows block letters' corners).
void AddHalo(QImage& image, int radius) {
  const QImage letters = image.copy();
  const QRgb light = qRgba(255, 255, 255, 255);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(letters.pixel(x, y)) != 0) continue;
      int nearest = 0;
      for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
          if (letters.valid(x + dx, y + dy)) nearest = std::max(nearest, qAlpha(letters.pixel(x + dx, y + dy)));
      if (nearest != 0) image.setPixel(x, y, light);
    }
}

// The bars of the scalable icon's "letters" group, in its 32-unit grid.
QList<QRectF> LetterBars(const QString& svg) {
  QFile file(svg);
  QList<QRectF> bars;
  if (!file.open(QIODevice::ReadOnly)) return bars;
  QXmlStreamReader xml(&file);
  int depth = 0, lettersAt = -1;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement()) {
      ++depth;
      if (xml.name() == u"g" && xml.attributes().value("id") == u"letters") lettersAt = depth;
      if (xml.name() == u"rect" && lettersAt >= 0) {
        const auto a = xml.attributes();
        bars.append(QRectF(a.value("x").toDouble(), a.value("y").toDouble(), a.value("width").toDouble(),
                           a.value("height").toDouble()));
      }
    } else if (xml.isEndElement()) {
      if (depth == lettersAt) lettersAt = -1;
      --depth;
    }
  }
  return xml.hasError() ? QList<QRectF>{} : bars;
}

// Each bar's edges rounded to whole pixels at `size`: every 2-unit stroke gets the
// same width in pixels, and none is smeared over two.
QImage FromBars(const QList<QRectF>& bars, int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  const double scale = size / 32.0;
  QPainter painter(&image);
  for (const QRectF& bar : bars) {
    const int left = qRound(bar.left() * scale), top = qRound(bar.top() * scale);
    const int right = qRound(bar.right() * scale), bottom = qRound(bar.bottom() * scale);
    painter.fillRect(left, top, right - left, bottom - top, Qt::black);
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::atoi(argv[2]) <= 0) {
    std::fprintf(stderr, "usage: svg2png ICON.svg SIZE ICON.png\n");
    return 2;
  }
  const int size = std::atoi(argv[2]);
  QImage image;
  bool drawn = true;
  if (size == 16 || size == 22 || size == 24) {
    image = size == 16 ? FromRows(k16) : size == 22 ? FromRows(k22) : FromRows(k24);
    AddHalo(image, 1);
  } else {
    const QList<QRectF> bars = LetterBars(QString::fromLocal8Bit(argv[1]));
    drawn = !bars.isEmpty();
    image = FromBars(bars, size);
    AddHalo(image, std::max(1, qRound(size / 32.0)));  // one unit, as the scalable icon's
  }
  if (!drawn || !image.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
    std::fprintf(stderr, "svg2png: cannot render %s at %d to %s\n", argv[1], size, argv[3]);
    return 1;
  }
  return 0;
}
