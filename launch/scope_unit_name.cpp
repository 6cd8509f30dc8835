/*
 * Turns a program path into the name of its systemd scope, and arbitrary bytes into text that
 * D-Bus accepts. ScopeUnitName escapes the last path component with EscapeForUnitName, then
 * shortens it until the whole name fits the length limit. ValidUtf8 is independent of both and
 * replaces bad input instead of failing.
 */
#include "launch/scope_unit_name.h"

#include "core/ascii.h"

#include <cstddef>

namespace vlx32 {
namespace {

constexpr std::string_view kNamePrefix = "app-vlx32-";
constexpr std::string_view kNameSuffix = ".scope";
constexpr std::size_t kUnitNameMax = 255;  // systemd's UNIT_NAME_MAX, less its NUL

bool StaysInUnitName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '.';
}

}  // namespace

std::string EscapeForUnitName(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '/') {
      escaped += '-';
    } else if (StaysInUnitName(c) && !(i == 0 && c == '.')) {
      escaped += static_cast<char>(c);
    } else {
      // A '-' in the text lands here too, since a plain '-' already stands for '/': my-app becomes
      // my\x2dapp.
      escaped += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return escaped;
}

std::string ScopeUnitName(std::string_view programPath, std::string_view unique) {
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
  std::string_view program = programPath.substr(programPath.rfind('/') + 1);
  std::string escaped = EscapeForUnitName(program);
  // Prefix (10), '-' and suffix (6) leave 238 bytes: an 8-byte unique gives room 230. The
  // subtraction is unsigned, so unique must not exceed 238 bytes.
  std::size_t room = kUnitNameMax - kNamePrefix.size() - 1 - unique.size() - kNameSuffix.size();
  if (escaped.size() > room) {
    std::size_t cut = room;
    // Step back to the start of an escape that the cut would split.
    for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
      // Each backslash here starts a four-byte escape. With room 230 and an escape at 228, back =
      // 2 finds it and cut becomes 228; one at 226 ends at 229 and stays whole.
      if (escaped[cut - back] == '\\') {
        cut -= back;
        break;
      }
    }
    escaped.resize(cut);
  }
  std::string name(kNamePrefix);
  return name.append(escaped).append("-").append(unique).append(kNameSuffix);
}

std::string ValidUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (IsAsciiControl(c)) {
        out += kReplacement;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The length of the sequence c starts, and the range its second byte must lie in
    // (which rules out overlong forms, surrogates and code points above U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    }
    bool whole = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      whole = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xbf;
    }
    if (whole) {
      // C1 controls (U+0080..U+009F) are characters, but no printable ones.
      bool c1Control = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
      if (c1Control) {
        out += kReplacement;
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
    } else {
      out += kReplacement;
      // Only one byte is skipped, so the next is judged anew: e2 82 41 gives two U+FFFD, then A.
      ++i;
    }
  }
  return out;
}

}  // namespace vlx32
