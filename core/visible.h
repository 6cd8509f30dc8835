// A name as one line of a report shows it.
#pragma once

#include <string>
#include <string_view>

namespace vlx32 {

// `text` as it stands, or where it holds a control character (a line feed, a
// carriage return, a terminal's escape) or is empty, in double quotes with C
// escapes (\r, \n, \t, \", \\, else \xNN): a report stays one line, and what is
// odd about a name can be seen. Other bytes, UTF-8 or not, stay as they are.
std::string Visible(std::string_view text);

// The bytes of `text` with C escapes for a quoted string that ends in `quote`
// (\r, \n, \t, \\, \QUOTE, \xNN for other control characters), without the quotes.
std::string CEscaped(std::string_view text, char quote);

}  // namespace vlx32
