#include "ui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace vlx32 {

void LoadQtTranslations(QCoreApplication& app) {
  // Without a translation for the locale, Qt's English: the empty translator stays unused.
  auto* qtTexts = new QTranslator(&app);
  if (qtTexts->load(QLocale(), "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    app.installTranslator(qtTexts);
}

}  // namespace vlx32
