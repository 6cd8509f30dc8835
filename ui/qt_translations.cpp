/*
 * Installs translators for the current locale on the application, and supplies the note's words
 * through a callback that asks whichever translators are installed when it is called.
 */
#include "ui/qt_translations.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <dlfcn.h>

namespace vlx32 {
namespace {

// The windows' one thread asks, and reads the answer before it asks again.
const char* TranslateNoteText(void*, const char* context, const char* source) {
  // Static, so the returned pointer outlives the call; the next translated text replaces it.
  static QByteArray last;
  const QString translated = QCoreApplication::translate(context, source);
  // translate() returns the source when it finds nothing, so a translation identical to the
  // English also gives null.
  if (translated == QString::fromUtf8(source)) return nullptr;
  last = translated.toUtf8();
  return last.constData();
}

const WindowWords kNoteWords{.state = nullptr, .translate = &TranslateNoteText};

}  // namespace

void LoadQtTranslations(QCoreApplication& app) {
  // Without a translation for the locale, Qt's English: the empty translator stays unused.
  auto* qtTexts = new QTranslator(&app);
  if (qtTexts->load(QLocale(), "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    app.installTranslator(qtTexts);
}

QString OwnTranslationsFolder() {
  Dl_info self{};
  // Looking up this function's own address yields the path of the binary that contains it.
  if (dladdr(reinterpret_cast<void*>(&OwnTranslationsFolder), &self) == 0 || !self.dli_fname) return {};
  const QDir beside = QFileInfo(QFile::decodeName(self.dli_fname)).absoluteDir();
  const QString installed = beside.filePath(QStringLiteral(VLX32_TRANSLATIONS_FROM_MODULE));
  return QDir(installed).exists() ? QDir::cleanPath(installed) : beside.filePath("translations");
}

bool LoadOwnTranslations(QCoreApplication& app, const QString& folder) {
  auto* own = new QTranslator(&app);
  // For de_DE, load() tries vlx32_de_DE.qm before shorter names such as vlx32_de.qm.
  if (folder.isEmpty() || !own->load(QLocale(), "vlx32", "_", folder)) {
    delete own;
    return false;
  }
  return app.installTranslator(own);
}

const WindowWords* NoteWords() { return &kNoteWords; }

}  // namespace vlx32
