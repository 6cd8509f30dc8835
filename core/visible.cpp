/*
 * Turns text into a form that stays on one line: Visible returns a non-empty name without control
 * characters unchanged, and puts any other through CEscaped, byte by byte, inside double quotes.
 */
#include "core/visible.h"

#include "core/ascii.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace vlx32 {

std::string CEscaped(std::string_view text, char quote) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        // Known only at run time, so it cannot be a case label above.
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += quote;
        } else if (IsAsciiControl(c)) {
          // Four characters and the terminating NUL: byte 0x1b becomes \x1b.
          std::array<char, 5> hex{};
          std::snprintf(hex.data(), hex.size(), "\\x%02x", c);
          out += hex.data();
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string Visible(std::string_view text) {
  // A quote or backslash alone does not lead to quoting: a"b comes back as a"b.
  if (!text.empty() && std::ranges::none_of(text, [](unsigned char c) { return IsAsciiControl(c); })) return std::string(text);
  return "\"" + CEscaped(text, '"') + "\"";
}

}  // namespace vlx32
