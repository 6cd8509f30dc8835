// INI text read and rewritten as the Windows profile service does: text in, text out,
// no files. Every byte a rewrite does not change is kept.
#pragma once

#include "core/ascii.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vlx32 {

// Whether `value` can be stored verbatim as one key line: false when it holds CR, LF
// or NUL, which would change the file's structure or end the value early.
bool IsStorableValue(std::string_view value);

enum class LineKind { Blank, Comment, Section, Key, Other };

struct IniLine {
  std::size_t end = 0;         // end of the content, before "\r\n" or "\n"
  std::size_t next = 0;        // start of the next line
  LineKind kind = LineKind::Blank;
  std::string_view name;       // section or key name, trimmed
  std::string_view value;      // key value, trimmed, quotes still on
  std::size_t valueBegin = 0;  // offset of the value (after '=' and blanks) in the text
};

// Splits INI text into classified lines, skipping a leading UTF-8 BOM. Lines end at
// LF; a CR before it is not content. Blanks are " \t\r\v\f". A line is Blank when only
// blanks, Comment when its first non-blank is ';', Section for "[name]" (text after the
// first ']' ignored), Key when it holds '=' (the name is what comes before the first
// one), Other for anything else. No length limit. The views point into `text`, which
// must outlive the reader.
class IniLineReader {
 public:
  explicit IniLineReader(std::string_view text);
  // The next line into `line`; false at the end of the text.
  bool Next(IniLine& line);

 private:
  std::string_view FText;
  std::size_t FPos;
};

// `value` without one matching pair of '"' or '\'' around it; otherwise unchanged.
std::string_view Unquote(std::string_view value);

// The value of `key` in `section` of the INI text, or nullopt when either is missing.
// Names match with EqualIgnoringAsciiCase; blanks around names and values are ignored;
// a value is unquoted; the first matching section and the first matching key in it
// win. Lines starting with ';' are comments; LF and CRLF line ends; a leading UTF-8 BOM
// is skipped. Never fails and has no length limit: the value comes back whole.
std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                         std::string_view key);

// `text` with `key` in `section` set to `value`, verbatim: the first matching key's
// value is replaced in place (blanks before it kept); a missing key is added after the
// section's last line that is neither blank nor a comment; a missing section is
// appended at the end of the text, after a line end if the text lacks a final one.
// Every other byte is kept, the line-end style included. nullopt when
// !IsStorableValue(value).
std::optional<std::string> ReplaceIniValue(std::string_view text, std::string_view section,
                                           std::string_view key, std::string_view value);

}  // namespace vlx32
