// Qt's own texts (the file dialog, the message boxes' buttons) in the user's language.
#pragma once

class QCoreApplication;

namespace vlx32 {

// Loads Qt's translation for the locale from Qt's translations folder, if there is
// one; vlx32's own texts are not translated and stay as they are.
void LoadQtTranslations(QCoreApplication& app);

}  // namespace vlx32
