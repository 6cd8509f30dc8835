// Build-time tool: writes the 32x32 XPM icon as the PNG the icon theme wants.
#include <QImage>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: xpm2png ICON.xpm ICON.png\n");
    return 2;
  }
  QImage image(QString::fromLocal8Bit(argv[1]), "XPM");
  if (image.isNull() || !image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "xpm2png: cannot convert %s to %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
