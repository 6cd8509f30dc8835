// The settings writer on any file and any value: a storable value reads back as the
// read rules give it (the very bytes for a plain one), and every byte outside the
// value's line survives.
#include "settings/ini_text.h"
#include "tests/fuzz/fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::optional<std::string> Find(std::string_view text, std::string_view section, std::string_view key) {
  return vlx32::FindIniValue(text, section, key);
}

// Neither trimmed nor unquoted by the reader.
bool IsPlain(std::string_view value) {
  constexpr std::string_view blanks = " \t\r\v\f";
  if (value.empty()) return true;
  if (blanks.find(value.front()) != blanks.npos || blanks.find(value.back()) != blanks.npos) return false;
  return !(value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::string value = input.ConsumeRandomLengthString(512);
  std::string text = input.ConsumeRemainingBytesAsString();

  auto out = vlx32::ReplaceIniValue(text, "general", "program", value);
  bool storable = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  FUZZ_CHECK(out.has_value() == storable);
  if (!out) return 0;

  // Read back as from a fresh file holding just that value.
  auto readBack = Find(*out, "general", "program");
  FUZZ_CHECK(readBack == Find("[general]\nprogram=" + value + "\n", "general", "program"));
  if (IsPlain(value)) {
    FUZZ_CHECK(readBack == value);
    // Saving what is already there changes nothing.
    FUZZ_CHECK(vlx32::ReplaceIniValue(*out, "general", "program", value) == out);
  }

  // Outside the common head and tail, the old text keeps at most part of one line:
  // the old value. A key that was there is replaced without adding a line.
  std::size_t head = std::mismatch(text.begin(), text.end(), out->begin(), out->end()).first - text.begin();
  std::size_t limit = std::min(text.size(), out->size()) - head;
  std::size_t tail = 0;
  while (tail < limit && text[text.size() - 1 - tail] == (*out)[out->size() - 1 - tail]) ++tail;
  std::string_view oldMiddle = std::string_view(text).substr(head, text.size() - head - tail);
  std::string_view newMiddle = std::string_view(*out).substr(head, out->size() - head - tail);
  FUZZ_CHECK(oldMiddle.find('\n') == std::string_view::npos);
  if (Find(text, "general", "program")) FUZZ_CHECK(newMiddle.find('\n') == std::string_view::npos);

  // Other keys and sections read as before.
  FUZZ_CHECK(Find(*out, "general", "colour") == Find(text, "general", "colour"));
  FUZZ_CHECK(Find(*out, "other", "program") == Find(text, "other", "program"));
  return 0;
}
