// ASCII case rules, the same in every locale: switches, INI names and titles fold
// only A-Z and a-z, as the profile service and the command line do.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace vlx32 {

// C0 controls and DEL: what a line of text or a socket name must not hold.
constexpr bool IsAsciiControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string AsciiUpperCase(std::string_view text) {
  std::string upper(text);
  std::ranges::transform(upper, upper.begin(), AsciiUpper);
  return upper;
}

constexpr bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace vlx32
