/*
 * Puts a report's text in the window's words or as written, fills its numbered places from the
 * arguments, and words an errno in the matching locale.
 */
#include "launch/report_words.h"

#include <cstring>

#include <locale.h>

namespace vlx32 {

std::string ReportWords::operator()(ReportText text, std::initializer_list<std::string_view> arguments) const {
  const char* translated = FWords ? FWords->translate(FWords->state, text.context, text.source) : nullptr;
  const std::string_view pattern = translated ? translated : text.source;
  std::string filled;
  filled.reserve(pattern.size());
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    const char c = pattern[at];
    if (c == '%' && at + 1 < pattern.size() && pattern[at + 1] >= '1' && pattern[at + 1] <= '9') {
      // With one argument, "%1" gives index 0 and is replaced, while "%2" gives 1, fails the test
      // and is copied character by character.
      const std::size_t index = static_cast<std::size_t>(pattern[at + 1] - '1');
      if (index < arguments.size()) {
        filled += *(arguments.begin() + index);
        // The loop's own step then passes the digit.
        ++at;
        continue;
      }
    }
    filled += c;
  }
  return filled;
}

std::string ReportWords::Error(int error) const {
  if (FWords) return std::strerror(error);
  // Made once; a process never frees it.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c ? strerror_l(error, c) : std::strerror(error);
}

}  // namespace vlx32
