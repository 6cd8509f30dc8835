#include "launch/report_words.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "launch/start_report.h"
#include "tests/support/probe_support.h"

namespace vlx32 {
namespace {

// A window's language as the module gives it: each source in `texts`, none for the rest.
struct FakeLanguage {
  std::map<std::string, std::string> texts;
  static const char* Translate(void* state, const char*, const char* source) {
    const auto& texts = static_cast<FakeLanguage*>(state)->texts;
    const auto found = texts.find(source);
    return found == texts.end() ? nullptr : found->second.c_str();
  }
  WindowWords Words() { return {.state = this, .translate = &FakeLanguage::Translate}; }
};

struct FillRow {
  const char* name;
  const char* source;
  const char* first;
  const char* second;  // nullptr: one argument
  const char* filled;
  friend void PrintTo(const FillRow& row, std::ostream* out) { *out << row.name; }
};

class FillTest : public ::testing::TestWithParam<FillRow> {};

TEST_P(FillTest, EachPlaceTakesItsArgumentOnce) {
  const FillRow& row = GetParam();
  const ReportText text = VLX32_REPORT_TEXT("Test", row.source);
  EXPECT_EQ(row.second ? ReportWords()(text, {row.first, row.second}) : ReportWords()(text, {row.first}), row.filled);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FillTest,
    ::testing::Values(FillRow{"InOrder", "%1: %2", "a", "b", "a: b"},
                      // A path's own '%2' is text: it is never filled again.
                      FillRow{"ArgumentHoldingAPlaceIsNotFilledAgain", "%1 and %2", "/tmp/%2", "b", "/tmp/%2 and b"},
                      FillRow{"PlaceWithoutArgumentStays", "%1 %3", "a", nullptr, "a %3"},
                      FillRow{"PercentThatIsNoPlaceStays", "100% of %1, %0 and %", "a", nullptr, "100% of a, %0 and %"},
                      FillRow{"PlaceTakenTwice", "%1/%1", "x", nullptr, "x/x"}));

TEST(ReportWordsTest, TheWindowsLanguageOrdersTheArgumentsAndFallsBackToEnglish) {
  FakeLanguage german{.texts = {{"Started with %1 priority", "Mit Priorität „%1“ gestartet"}, {"idle", "Leerlauf"}}};
  const WindowWords words = german.Words();
  const StartAccount started{
      .happened = Happened::StartedAsAsked, .subject = "/bin/true", .asked = 0x40, .given = 0x40};
  EXPECT_EQ(WindowNote(started, ReportWords(&words)).text, "Mit Priorität „Leerlauf“ gestartet");
  // A text the language lacks stays English, and so does the command line's line.
  StartAccount inScope = started;
  inScope.scope = "app-x.scope";
  EXPECT_EQ(WindowNote(inScope, ReportWords(&words)).text, "Started with Leerlauf priority, in its scope app-x.scope");
  EXPECT_EQ(WindowNote(started).text, "Started with idle priority");
  const WindowWords none{};
  EXPECT_EQ(WindowNote(started, ReportWords(&none)).text, "Started with idle priority");
}

// The window's toolkit sets the process's locale from the environment (Qt calls
// setlocale): the command line's lines after that stay in English, and the window's
// note takes the C library's words for an errno in that language.
TEST(ReportWordsTest, CommandLineErrnoTextStaysEnglishUnderTheWindowsLocale) {
  test::ScratchDir scratch;
  const std::string made = (scratch / "de_DE.UTF-8").string();
  const std::string localedef = "localedef -i de_DE -f UTF-8 " + made + " 2>/dev/null";
  ASSERT_EQ(std::system(localedef.c_str()), 0) << "localedef could not make de_DE.UTF-8 (Debian: locales)";
  ::setenv("LOCPATH", scratch.path().c_str(), 1);
  const std::string before = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  const std::string german = std::strerror(ENOENT);
  const StartAccount missing{
      .happened = Happened::NotStarted, .subject = "/opt/p", .stage = LaunchStage::Exec, .reason = {.error = ENOENT}};
  const std::string line = CommandLineLine(missing);
  FakeLanguage language;
  const WindowWords words = language.Words();
  const std::string note = WindowNote(missing, ReportWords(&words)).text;
  std::setlocale(LC_ALL, before.c_str());
  ::unsetenv("LOCPATH");
  ASSERT_NE(german, "No such file or directory") << "no German messages of the C library (Debian: libc-l10n)";
  EXPECT_EQ(line, "vlx32: /opt/p: not started: No such file or directory\n");
  EXPECT_EQ(note, "/opt/p: not started: " + german);
}

}  // namespace
}  // namespace vlx32
