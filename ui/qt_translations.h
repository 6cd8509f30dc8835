// The windows in the user's language: Qt's own texts (the file dialog, the message
// boxes' buttons) and the window's own words, beside the texts that stay as they are
// in every language (the captions, the help text, the save failure's message).
#pragma once

#include "launch/window_start.h"

#include <QString>

class QCoreApplication;

namespace vlx32 {

// Loads Qt's translation for the locale from Qt's translations folder, if there is one.
void LoadQtTranslations(QCoreApplication& app);

// Where the window's own translations (vlx32_LANGUAGE.qm) lie: where the installed
// module finds the data folder's vlx32/translations, else translations/ beside the
// module, as in the build tree.
QString OwnTranslationsFolder();

// Loads the window's own translation for the locale from `folder`, if there is one;
// without it the words stay English. True when one was loaded.
bool LoadOwnTranslations(QCoreApplication& app, const QString& folder);

// The words the executable frames a start's note in: the window's translations of the
// note's texts (context and English source as the executable marks them).
const WindowWords* NoteWords();

}  // namespace vlx32
