/*
 * Checks how a command line of the form "[switch] -- command" is told from the other form, how the
 * command's file is then looked up on a search path, and what hint a user gets who left out the
 * "--". The first part runs from a table of argument lists, the lookup in a scratch folder with
 * files that may and may not be run. The hints join both: they name the file found on the path and
 * spell the command out again, quoted for a shell.
 */
#include "launch/command_form.h"

#include "launch/command_words.h"
#include "tests/support/class_flags.h"
#include "tests/support/probe_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;
using namespace test::flags;

// A form of nullopt means the arguments belong to the other form; a form with an empty command is
// still this one, as in the NoCommand row.
struct FormRow {
  const char* name;
  std::vector<const char*> args;  // after argv[0]
  std::optional<CommandForm> form;
  friend void PrintTo(const FormRow& row, std::ostream* out) { *out << row.name; }
};

class CommandFormOfTest : public ::testing::TestWithParam<FormRow> {};

// The presence check is an ASSERT because the lines after it dereference both optionals: once it
// holds, a got with a value means the row has one too.
TEST_P(CommandFormOfTest, IsChosenOnlyByASwitchAndThenDashDashOrDashDashItself) {
  std::vector<const char*> argv = GetParam().args;
  argv.insert(argv.begin(), "vlx32");
  std::optional<CommandForm> got = CommandFormOf(argv);
  ASSERT_EQ(got.has_value(), GetParam().form.has_value());
  if (!got) return;
  EXPECT_EQ(got->flags, GetParam().form->flags);
  EXPECT_EQ(got->command, GetParam().form->command);
}

// The first "--" ends vlx32's own part and whatever follows is passed on untouched, so {"--",
// "--", "/I", "--"} is Idle with the command {"--", "/I", "--"}. Without a switch the class is
// Idle.
const FormRow kFormRows[] = {
    {"DashDashAloneIsIdle", {"--", "make", "-j8"}, CommandForm{kIdle, {"make", "-j8"}}},
    {"SwitchThenDashDash", {"/H", "--", "make"}, CommandForm{kHigh, {"make"}}},
    {"LowerCaseSwitch", {"/r", "--", "make"}, CommandForm{kRealTime, {"make"}}},
    {"EmptyArgumentsReachTheCommand", {"/N", "--", "printf", "", "%s", ""}, CommandForm{kNormal, {"printf", "", "%s", ""}}},
    {"LaterDashDashAndSwitchesAreTheCommands", {"--", "--", "/I", "--"}, CommandForm{kIdle, {"--", "/I", "--"}}},
    {"NoCommand", {"/I", "--"}, CommandForm{kIdle, {}}},
    {"UnknownSwitchIsTheOtherForm", {"/X", "--", "make"}, std::nullopt},
    {"ProgramFirstIsTheOtherForm", {"make", "--", "-j8"}, std::nullopt},
    {"SwitchAloneIsTheOtherForm", {"/I", "make"}, std::nullopt},
    {"EmptyFirstIsTheOtherForm", {"", "--", "make"}, std::nullopt},
    {"NoParameters", {}, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Rows, CommandFormOfTest, ::testing::ValuesIn(kFormRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The search path as execvp walks it, in a folder of fixtures.
class FindCommandTest : public ::testing::Test {
 protected:
  // Each name meets a different obstacle in a, the first folder searched: text lacks the execute
  // bit and has a runnable copy in b, tool-folder is a directory and has one in c, and only-text
  // has no runnable copy at all.
  void SetUp() override {
    for (const char* folder : {"a", "b", "c"}) fs::create_directory(FScratch / folder);
    test::WriteFile(FScratch / "a" / "text", "no program\n");  // no right to run it
    fs::create_directory(FScratch / "a" / "tool-folder");
    test::WriteFile(FScratch / "b" / "text", "#!/bin/sh\n", fs::perms::owner_all);
    test::WriteFile(FScratch / "c" / "tool-folder", "#!/bin/sh\n", fs::perms::owner_all);
    test::WriteFile(FScratch / "a" / "only-text", "no program\n");
  }
  std::string In(const char* folder) { return (FScratch / folder).string(); }
  test::ScratchDir FScratch;
};

TEST_F(FindCommandTest, TakesTheFirstFileThatMayBeRunAndSaysWhyThereIsNone) {
  const std::string path = In("a") + ":" + In("b") + ":" + In("c");
  struct {
    const char* name;
    std::string searchPath;
    // Error 0 comes with the file to run, EACCES with the file that was found but may not be run,
    // and ENOENT with an empty name.
    FoundCommand want;
  } rows[] = {
      {"text", path, {In("b") + "/text", 0}},                    // a's may not be run
      {"tool-folder", path, {In("c") + "/tool-folder", 0}},      // a's is a folder
      {"only-text", path, {In("a") + "/only-text", EACCES}},     // found only where it may not be run
      {"nowhere", path, {"", ENOENT}},
      {"", path, {"", ENOENT}},
      {"./text", path, {"./text", 0}},                           // a slash: as named
      // An empty entry is the current folder, here b.
      {"text", ":" + In("a"), {"./text", 0}},
      {"only-text", In("a") + "::", {In("a") + "/only-text", EACCES}},
  };
  // The current folder belongs to the whole process, so it is put back after the loop. The checks
  // in between are EXPECTs, which do not return early and skip that.
  const fs::path before = fs::current_path();
  fs::current_path(FScratch / "b");
  for (const auto& row : rows) {
    FoundCommand got = FindCommand(row.name, row.searchPath.c_str());
    EXPECT_EQ(got.file, row.want.file) << row.name << " on " << row.searchPath;
    EXPECT_EQ(got.error, row.want.error) << row.name << " on " << row.searchPath;
  }
  fs::current_path(before);
  // Unset: the system's default, as execvp takes it.
  EXPECT_EQ(FindCommand("sh", nullptr).error, 0);
  EXPECT_EQ(FindCommand("nowhere-at-all", nullptr).error, ENOENT);
}

// A single quote cannot stand inside single quotes, so it's is closed, given an escaped quote and
// opened again. An empty word needs its '' or the shell would drop it, and a line feed is written
// as \n within $'' so that the shown command stays on one line.
TEST(ShellWord, ReadsBackAsTheSameArgument) {
  struct {
    const char* word;
    const char* shown;
  } rows[] = {
      {"-j8", "-j8"},
      {"/usr/bin/make", "/usr/bin/make"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"$HOME", "'$HOME'"},
      {"line\nfeed", "$'line\\nfeed'"},
  };
  for (const auto& row : rows) EXPECT_EQ(ShellWord(row.word), row.shown) << row.word;
}

TEST(CommandFormHint, PointsToTheFormOnlyWhereACommandWasMeant) {
  test::ScratchDir scratch;
  test::WriteFile(scratch / "make", "#!/bin/sh\n", fs::perms::owner_all);
  const std::string path = scratch.path().string();
  using Words = std::vector<std::string>;
  // Joins both parts of the hint, so " | " alone means that neither was given.
  auto fileHint = [&](Words words, int fileError) {
    CommandFormHint hint = ProgramFileHint(words, fileError, path.c_str());
    return hint.onSearchPath + " | " + hint.commandForm;
  };
  // The trailing switch is taken out of the arguments and moved in front in upper case: make /h
  // becomes vlx32 /H -- make. With no switch there, as in the next row, /I is suggested.
  EXPECT_EQ(fileHint({"make", "/h"}, ENOENT), path + "/make | vlx32 /H -- make");
  EXPECT_EQ(fileHint({"make", "-C", "a b"}, ENOENT), path + "/make | vlx32 /I -- make -C 'a b'");
  EXPECT_EQ(fileHint({"nowhere"}, ENOENT), " | ");
  EXPECT_EQ(fileHint({"make"}, EISDIR), " | ");      // a folder of that name here
  EXPECT_EQ(fileHint({"sub/make"}, ENOENT), " | ");  // a slash: no search meant
  EXPECT_EQ(SwitchHint(Words{"/usr/bin/make", "-j8", "/I"}), "vlx32 /I -- /usr/bin/make -j8");
  EXPECT_EQ(SwitchHint(Words{"prog", "file.txt"}), "vlx32 /I -- prog file.txt");
  // A second word that looks like a mistyped switch gives no hint, whereas file.txt above counts
  // as an argument of a command.
  for (const char* mistyped : {"H", "/X", "/hi", "--"}) EXPECT_EQ(SwitchHint(Words{"prog", mistyped}), "") << mistyped;
  EXPECT_EQ(SwitchHint(Words{"prog", "/N"}), "");
  EXPECT_EQ(SwitchHint(Words{"/X", "make"}), "");
}

}  // namespace
}  // namespace vlx32
