#include "ui/app_icon.h"

#include <QDir>

#include <algorithm>

namespace vlx32 {

QIcon ApplicationIcon() {
  QIcon icon;
  icon.addFile(":/vlx32/vlx32.xpm", QSize(32, 32));
  // One folder per size, "16x16" and up, as in the icon theme; smallest first.
  const QDir sizes(":/vlx32/icons");
  QStringList folders = sizes.entryList(QDir::Dirs);
  std::sort(folders.begin(), folders.end(),
            [](const QString& a, const QString& b) { return a.section('x', 0, 0).toInt() < b.section('x', 0, 0).toInt(); });
  for (const QString& folder : folders) {
    for (const QString& png : QDir(sizes.filePath(folder)).entryList({"*.png"}, QDir::Files))
      icon.addFile(sizes.filePath(folder + "/" + png));
  }
  return icon;
}

}  // namespace vlx32
