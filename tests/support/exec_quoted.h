// An argument for a desktop entry's Exec line, quoted as the format says, written
// apart from the reader so that the two can check each other.
#pragma once

#include <string>
#include <string_view>

namespace vlx32::test {

// `arg` quoted whole: ", `, $ and \ escaped, % doubled.
inline std::string ExecQuoted(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace vlx32::test
