#include "ui/app_icon.h"

#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QPixmap>

#include <algorithm>

namespace vlx32 {
namespace {

// Read as the format it is: a reader left to find the format itself first loads every
// image plugin of the machine (SVG, JPEG, GIF...) to ask each whether it takes the file,
// a few milliseconds of the window's start for images Qt reads itself.
void AddImage(QIcon& icon, const QString& path, const char* format) {
  QImageReader reader(path, format);
  reader.setAutoDetectImageFormat(false);
  const QImage image = reader.read();
  if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
}

}  // namespace

QIcon ApplicationIcon() {
  QIcon icon;
  AddImage(icon, ":/vlx32/vlx32.xpm", "xpm");
  // One folder per size, "16x16" and up, as in the icon theme; smallest first.
  const QDir sizes(":/vlx32/icons");
  QStringList folders = sizes.entryList(QDir::Dirs);
  std::sort(folders.begin(), folders.end(),
            [](const QString& a, const QString& b) { return a.section('x', 0, 0).toInt() < b.section('x', 0, 0).toInt(); });
  // The names are tested by hand: a name filter is a regular expression to QDir, and
  // compiling it costs the start PCRE2's compiler (0.4 MiB of the window's peak).
  for (const QString& folder : folders) {
    for (const QString& file : QDir(sizes.filePath(folder)).entryList(QDir::Files))
      if (file.endsWith(QLatin1String(".png"))) AddImage(icon, sizes.filePath(folder + "/" + file), "png");
  }
  return icon;
}

}  // namespace vlx32
