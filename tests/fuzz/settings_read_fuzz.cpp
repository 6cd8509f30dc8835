// The settings reader on any bytes: it never fails, and what it finds depends only
// on the read rules, not on line-end style or on text outside the section.
#include "settings/ini_text.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::optional<std::string> Program(std::string_view text) { return vlx32::FindIniValue(text, "general", "program"); }

std::string WithCrLf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto found = Program(text);

  // The value is a piece of the text, never made up or cut from two lines.
  if (found) FUZZ_CHECK(found->find('\n') == std::string::npos && text.find(*found) != std::string_view::npos);

  // CR is a blank to the reader, so CRLF line ends read the same as LF.
  FUZZ_CHECK(Program(WithCrLf(text)) == found);

  // A later section of another name cannot change what the first [general] holds.
  std::string appended(text);
  if (!appended.empty() && appended.back() != '\n') appended += '\n';
  appended += "[zz]\nprogram=/from/another/section\n";
  FUZZ_CHECK(Program(appended) == found);

  // Nor can a key above every section.
  if (!text.starts_with("\xEF\xBB\xBF")) FUZZ_CHECK(Program("program=/outside\n" + std::string(text)) == found);

  // Names match without regard to case.
  FUZZ_CHECK(vlx32::FindIniValue(text, "GENERAL", "Program") == found);
  return 0;
}
