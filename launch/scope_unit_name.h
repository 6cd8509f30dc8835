// The names systemd takes for a started program's scope, and the text it takes for
// its description: pure, with no bus and no file.
#pragma once

#include <string>
#include <string_view>

namespace vlx32 {

// `text` escaped as systemd escapes a string for a unit name: '/' becomes '-';
// ASCII letters, digits, ':', '_' and '.' (but a leading '.') stay; every other byte
// becomes "\xNN" (lower-case hex).
std::string EscapeForUnitName(std::string_view text);

// "app-vlx32-<last path component, escaped>-<unique>.scope", the desktops' name for
// an application's scope. The escaped name is shortened, never inside an escape,
// so the whole stays within systemd's 255 bytes.
std::string ScopeUnitName(std::string_view programPath, std::string_view unique);

// `text` as valid UTF-8, for the scope's Description (D-Bus takes nothing else):
// each byte that is not part of a well-formed UTF-8 sequence, and each control
// character, becomes U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace vlx32
