// The scope's unit name and description, against systemd-escape where it is installed.
#include "launch/scope_unit_name.h"
#include "tests/support/probe_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;

// Table-driven checks of three functions: EscapeForUnitName, ScopeUnitName and ValidUtf8. Each
// escape row goes through EscapeForUnitName and ScopeUnitName and is compared with a fixed
// expectation, then with the installed systemd-escape if that yields an answer. A separate test
// drives ScopeUnitName past the length limit and uses CleanlyEscaped to inspect where it cut. The
// last table feeds ValidUtf8 malformed and control bytes.
struct EscapeRow {
  const char* name;
  std::string program;
  std::string escaped;
  // GoogleTest finds this through argument-dependent lookup, so a failing row shows its name
  // rather than raw bytes.
  friend void PrintTo(const EscapeRow& row, std::ostream* out) { *out << row.name; }
};

class UnitNameEscapeTest : public ::testing::TestWithParam<EscapeRow> {};

// What systemd-escape prints for `text`, or nullopt without the tool.
std::optional<std::string> SystemdEscape(const std::string& text) {
  if (!fs::exists("/usr/bin/systemd-escape")) return std::nullopt;
  // The "--" ends the options, so a text that starts with a dash is still taken as text.
  test::RunResult run = test::Run({"/usr/bin/systemd-escape", "--", text});
  if (run.exitCode != 0) return std::nullopt;
  // Drops the line end the tool prints. A line feed inside the text cannot cut the result short,
  // as it comes back as \x0a.
  return run.output.substr(0, run.output.find('\n'));
}

TEST_P(UnitNameEscapeTest, EscapesAsSystemdDoes) {
  const EscapeRow& row = GetParam();
  EXPECT_EQ(EscapeForUnitName(row.program), row.escaped);
  if (auto tool = SystemdEscape(row.program)) {
    EXPECT_EQ(EscapeForUnitName(row.program), *tool) << "systemd-escape disagrees";
  }
  // The folder must drop out and the id follow the escaped name: "x-y" gives
  // app-vlx32-x\x2dy-42.scope.
  EXPECT_EQ(ScopeUnitName("/some/folder/" + row.program, "42"), "app-vlx32-" + row.escaped + "-42.scope");
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnitNameEscapeTest,
    ::testing::Values(EscapeRow{"Plain", "make", "make"},
                      EscapeRow{"KeptPunctuation", "a:b_c.d", "a:b_c.d"},
                      EscapeRow{"DashIsEscaped", "x-y", "x\\x2dy"},
                      EscapeRow{"Blank", "my program", "my\\x20program"},
                      EscapeRow{"LeadingDot", ".hidden.", "\\x2ehidden."},
                      EscapeRow{"Backslash", "a\\b", "a\\x5cb"},
                      EscapeRow{"Utf8Bytes", "caf\xc3\xa9", "caf\\xc3\\xa9"},
                      EscapeRow{"NotUtf8", "\xff\xfe", "\\xff\\xfe"},
                      EscapeRow{"LineFeed", "line\nfeed", "line\\x0afeed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether `escaped` is whole escapes and bytes that need none.
bool CleanlyEscaped(std::string_view escaped) {
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\') continue;
    // An escape takes four bytes, so its last digit at i + 3 must still lie inside the text.
    if (i + 3 >= escaped.size() || escaped[i + 1] != 'x' || !std::isxdigit(escaped[i + 2]) ||
        !std::isxdigit(escaped[i + 3]))
      return false;
    i += 3;
  }
  return true;
}

// Names of 255 bytes, where every byte takes an escape: the cut must not split one,
// wherever it falls.
TEST(ScopeUnitName, LongNamesAreCutBetweenEscapesWithinSystemdsLimit) {
  const std::string prefix = "app-vlx32-", suffix = "-4194304.scope";
  for (std::size_t plain = 0; plain < 4; ++plain) {
    SCOPED_TRACE(std::to_string(plain) + " plain bytes first");
    std::string program = std::string(plain, 'p') + std::string(255 - plain, '\xe9');
    std::string name = ScopeUnitName("/bin/" + program, "4194304");
    EXPECT_LE(name.size(), 255u);
    // Prefix and suffix take 10 and 14 bytes, leaving 231. With no plain bytes, 57 escapes fill
    // 228 and the name has 252; with three, it has exactly 255.
    EXPECT_GE(name.size(), 252u) << "cut more than one escape";
    // Must stop the test here, since the substr below relies on both ends being present.
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(suffix)) << name;
    std::string escaped = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    EXPECT_TRUE(CleanlyEscaped(escaped)) << name;
    // A clean cut is not enough: what remains must also be the unaltered start of the full escape.
    EXPECT_TRUE(EscapeForUnitName(program).starts_with(escaped)) << name;
  }
}


struct Utf8Row {
  const char* name;
  std::string text;
  std::string valid;
  friend void PrintTo(const Utf8Row& row, std::ostream* out) { *out << row.name; }
};

class ValidUtf8Test : public ::testing::TestWithParam<Utf8Row> {};

TEST_P(ValidUtf8Test, EveryByteThatIsNoCharacterBecomesTheReplacement) {
  EXPECT_EQ(ValidUtf8(GetParam().text), GetParam().valid);
}

// A separate literal, because a hex escape takes in every hex digit after it: a "b" written
// directly behind \xbd would become part of it.
#define FFFD "\xef\xbf\xbd"
// Malformed input gives one replacement per byte, so the three surrogate bytes give three. A
// control character gives one as a whole: the two bytes \xc2\x85 become a single replacement.
INSTANTIATE_TEST_SUITE_P(
    Texts, ValidUtf8Test,
    ::testing::Values(Utf8Row{"Utf8Stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                      Utf8Row{"Latin1Bytes", "caf\xe9", "caf" FFFD},
                      Utf8Row{"Overlong", "\xc0\xaf", FFFD FFFD},
                      Utf8Row{"Surrogate", "\xed\xa0\x80", FFFD FFFD FFFD},
                      Utf8Row{"AboveUnicode", "\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD},
                      Utf8Row{"CutShort", "ab\xe2\x82", "ab" FFFD FFFD},
                      Utf8Row{"ControlCharacters", "a\nb\x1b\x7f\xc2\x85", "a" FFFD "b" FFFD FFFD FFFD}),
    [](const auto& info) { return std::string(info.param.name); });
#undef FFFD

}  // namespace
}  // namespace vlx32
