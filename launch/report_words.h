// The words a report is put in: as written (English) for the command line, or in the
// window's language for a note, each text asked of the window module by its English
// source. The executable has no Qt: the module answers from its Qt translations.
#pragma once

#include "launch/window_start.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace vlx32 {

// One English text of a report's, with the context the translations file it under.
struct ReportText {
  const char* context;
  const char* source;
};

// Marks a report's text for the window's translations: the build's lupdate reads this
// mark as Qt's QT_TRANSLATE_NOOP (-tr-function-alias), so no text is left out of them.
#define VLX32_REPORT_TEXT(context, source) ::vlx32::ReportText{context, source}

class ReportWords {
 public:
  // As written: the command line's standard error.
  ReportWords() = default;
  // In the window's language, where `words` (NULL: as written) has a text for it.
  explicit ReportWords(const WindowWords* words) : FWords(words && words->translate ? words : nullptr) {}

  // `text` in these words, with %1 ... %9 replaced by `arguments` in one pass (what
  // an argument holds, a '%' of a path too, is never replaced again); a %N with no
  // argument stays as it stands.
  std::string operator()(ReportText text, std::initializer_list<std::string_view> arguments = {}) const;

  // strerror's text for `error`: as written, the C locale's, whatever locale the
  // window's toolkit set in the process; in the window's words, that locale's.
  std::string Error(int error) const;

 private:
  const WindowWords* FWords = nullptr;
};

}  // namespace vlx32
