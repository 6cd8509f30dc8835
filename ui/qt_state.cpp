#include "ui/qt_state.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace vlx32 {
namespace {

// The owner of `folder`, or of the nearest folder above it that exists: the one Qt
// would write in or make its folders in. -1 when none can be looked at.
uid_t OwnerOfNearestFolder(std::filesystem::path folder) {
  while (true) {
    struct stat st{};
    if (lstat(folder.c_str(), &st) == 0) return st.st_uid;
    if (!folder.has_relative_path()) return static_cast<uid_t>(-1);
    folder = folder.parent_path();
  }
}

}  // namespace

void KeepQtStateOutOfOtherUsersFolders() {
  static bool decided = false;
  if (decided) return;
  decided = true;
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  if (!config.isEmpty() && OwnerOfNearestFolder(config.toStdString()) == geteuid()) return;
  // Made only now, so a run that never browses leaves no folder behind; removed with
  // the process's static objects, after the windows (and the dialog's save) are gone.
  static QTemporaryDir own(QDir::tempPath() + "/vlx32-qt-XXXXXX");
  const QString path = own.isValid() ? own.path() : QStringLiteral("/nonexistent");
  for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
    QSettings::setPath(format, QSettings::UserScope, path);
}

}  // namespace vlx32
