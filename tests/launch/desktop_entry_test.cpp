/*
 * Checks the way of a desktop entry from text to running program. Parsing comes first, from a
 * string or from a file; the Exec value is then split and its field codes filled in, the program
 * is looked up, and the outcome is worded for the command line and the window. Tests that start
 * something run a probe that writes a report file, and they remove an old report before the next
 * start, because a stale one would pass for the new program's. Environment variables and the
 * current folder belong to the whole process, so tests that change them hold the old values and
 * put them back.
 */
#include "launch/desktop_entry.h"

#include "launch/command_line.h"
#include "launch/desktop_start.h"
#include "launch/start_note.h"
#include "tests/support/class_flags.h"
#include "tests/support/exec_quoted.h"
#include "tests/support/probe_support.h"
#include "tests/support/saved_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;

using test::SavedEnvironment;
using test::SetOrUnset;

// One entry holds many kinds of key at once, followed by a second group that repeats Name and
// Exec. The checks therefore show both that values are read and that nothing outside the entry
// group overwrites them.
TEST(DesktopEntryRead, KeysOfTheEntryGroupAreReadAndOthersSkipped) {
  const DesktopEntryRead read = ParseDesktopEntry(
      "# a comment first\n"
      "\n"
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Image Editor\n"
      "GenericName=Editor\n"
      "Icon = gimp\n"
      "Exec=gimp-2.10 %U\n"
      "TryExec=gimp-2.10\n"
      "Path=/srv/work\n"
      "Terminal=false\n"
      "DBusActivatable=1\n"
      "NoDisplay=true\n"
      "Hidden=false\n"
      "StartupWMClass=Gimp-2.10\n"
      "StartupNotify=true\n"
      "MimeType=image/png;image/x-a\\;b;\n"
      "X-Unknown=kept out\n"
      "\n"
      "[Desktop Action new]\n"
      "Name=New Window\n"
      "Exec=gimp --new\n",
      {});
  // An ASSERT, since the fields checked below mean nothing once the parse has failed; the reason
  // is printed instead of a row of misleading mismatches.
  ASSERT_TRUE(read.ok()) << DesktopEntryReadReason(read);
  const DesktopEntry& e = read.entry;
  EXPECT_TRUE(e.isApplication());
  // Still the entry group's Name. A parser that went on collecting keys in "[Desktop Action new]"
  // could end up with "New Window" here and "gimp --new" as the Exec line.
  EXPECT_EQ(e.name, "Image Editor");
  EXPECT_EQ(e.genericName, "Editor");
  // Written "Icon = gimp" in the text: the blanks around the equals sign belong neither to the key
  // nor to the value.
  EXPECT_EQ(e.icon, "gimp");
  EXPECT_EQ(e.exec, "gimp-2.10 %U");
  // Presence is recorded apart from the text, so that an entry without an Exec line can be refused
  // for that reason later on.
  EXPECT_TRUE(e.hasExec);
  EXPECT_EQ(e.tryExec, "gimp-2.10");
  EXPECT_EQ(e.path, "/srv/work");
  EXPECT_FALSE(e.terminal);
  // The text says "DBusActivatable=1", so the numeric spelling of a boolean has to count as true
  // beside the word "true".
  EXPECT_TRUE(e.dbusActivatable);
  EXPECT_TRUE(e.noDisplay);
  EXPECT_FALSE(e.hidden);
  EXPECT_EQ(e.startupWMClass, "Gimp-2.10");
  EXPECT_TRUE(e.startupNotify);
  // Tells "StartupNotify=false" from a missing key. ActivationFor treats the two differently, so
  // the value alone would not be enough.
  EXPECT_TRUE(e.hasStartupNotify);
  // The list is split at semicolons, but "\;" is a semicolon inside an item:
  // "image/png;image/x-a\;b;" gives two items, the second "image/x-a;b". The closing semicolon
  // adds no empty third item.
  EXPECT_EQ(e.mimeTypes, (std::vector<std::string>{"image/png", "image/x-a;b"}));
}

TEST(DesktopEntryRead, TheFirstOfDuplicateKeysCountsAndCarriageReturnsAreNoPartOfAValue) {
  // The text opens with the UTF-8 byte order mark, which has to be stepped over or the first line
  // would not be recognised as the group header. The lines end in "\r\n", and only the "\r" is cut
  // from a value.
  const DesktopEntryRead read =
      ParseDesktopEntry("\xEF\xBB\xBF[Desktop Entry]\r\nName=First \r\nName=Second\r\nType=Application\r\n", {});
  ASSERT_TRUE(read.ok()) << DesktopEntryReadReason(read);
  EXPECT_EQ(read.entry.name, "First ");  // a value's own trailing blank is kept
  EXPECT_TRUE(read.entry.isApplication());
  // A missing Exec line is no parse error. The refusal comes only when the entry is to be started,
  // as the "no Exec line" case further down shows.
  EXPECT_FALSE(read.entry.hasExec);
}

TEST(DesktopEntryRead, GeneralEscapesAreUndoneAndOthersKeptForTheExecLine) {
  // With the C++ escapes taken off, the file's lines read Name=a\sb\tc\nd\re\\f and Exec=sh -c
  // "echo \\$HOME \$USER".
  const DesktopEntryRead read =
      ParseDesktopEntry("[Desktop Entry]\nName=a\\sb\\tc\\nd\\re\\\\f\nExec=sh -c \"echo \\\\$HOME \\$USER\"\n", {});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.entry.name, "a b\tc\nd\re\\f");
  // Both spellings arrive as \$ here: in the first, "\\" became one backslash; in the second, "\$"
  // is no general escape and was left alone. The quoting rules of the Exec line undo that
  // remaining backslash in a second step, so dropping it here would leave a bare dollar inside the
  // quotes.
  EXPECT_EQ(read.entry.exec, "sh -c \"echo \\$HOME \\$USER\"");
}

TEST(DesktopEntryRead, TheNameIsTakenInTheBestLocaleThatHasIt) {
  // The Name lines stand in a mixed order, the plain one in the middle, so that neither taking the
  // first match nor taking the last one would satisfy the rows below.
  const std::string text =
      "[Desktop Entry]\n"
      "Name[sr@latin]=Latinica\n"
      "Name[de_DE]=Deutschland\n"
      "Name=Plain\n"
      "Name[de]=Deutsch\n"
      "Name[sr_RS@latin]=Srbija latinica\n"
      "Name[sr]=Srpski\n";
  struct Row {
    const char* name;
    // Locale names in order of preference, in the form LocaleNames() returns them.
    std::vector<std::string> locales;
    std::string expected;
  };
  // Within one locale the tries go from most to least specific. For "sr_ME@latin" neither
  // sr_ME@latin nor sr_ME is in the text, so sr@latin is taken before sr and gives "Latinica";
  // without the modifier the same country gives "Srpski". The encoding part, as in "de_DE.UTF-8",
  // takes no part in the match. With several locales the first that matches ends the search: fr
  // has nothing, de gives "Deutsch", and sr does not count any more.
  const Row rows[] = {
      {"no locale: the plain key", {}, "Plain"},
      {"lang_COUNTRY before lang", {"de_DE.UTF-8"}, "Deutschland"},
      {"another country falls back to lang", {"de_AT.UTF-8"}, "Deutsch"},
      {"lang_COUNTRY@MODIFIER first", {"sr_RS.UTF-8@latin"}, "Srbija latinica"},
      {"lang@MODIFIER before lang", {"sr_ME@latin"}, "Latinica"},
      {"without the modifier, not lang@MODIFIER", {"sr_ME"}, "Srpski"},
      {"a locale the file lacks: the plain key", {"fr_FR.UTF-8"}, "Plain"},
      {"LANGUAGE's first that the file has", {"fr", "de", "sr"}, "Deutsch"},
  };
  for (const Row& row : rows) {
    const DesktopEntryRead read = ParseDesktopEntry(text, row.locales);
    ASSERT_TRUE(read.ok()) << row.name;
    EXPECT_EQ(read.entry.name, row.expected) << row.name;
  }
}

// LC_ALL outranks LC_MESSAGES, which outranks LANG; the winner comes last in the result, after the
// entries of LANGUAGE.
TEST(DesktopEntryRead, LocaleNamesComeFromTheEnvironmentAsGettextReadsThem) {
  // A null pointer leaves the variable unset for that row.
  struct Row {
    const char* name;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* language;
    std::vector<std::string> expected;
  };
  // In the last row "::fr/x:en" splits into two empty entries, "fr/x" and "en"; only "en"
  // survives, followed by LANG's "de_DE". LANGUAGE has no say when the locale is C or when no
  // locale is set at all, so those rows expect an empty list although LANGUAGE names "fr".
  const Row rows[] = {
      {"LANG alone", nullptr, nullptr, "de_DE.UTF-8", nullptr, {"de_DE.UTF-8"}},
      {"LC_MESSAGES before LANG", nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", nullptr, {"fr_FR.UTF-8"}},
      {"LC_ALL before both", "sv_SE.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", nullptr, {"sv_SE.UTF-8"}},
      {"LANGUAGE's list first", nullptr, nullptr, "de_DE.UTF-8", "fr:en_GB", {"fr", "en_GB", "de_DE.UTF-8"}},
      {"the C locale: no localized keys, LANGUAGE too", nullptr, nullptr, "C.UTF-8", "fr", {}},
      {"nothing set", nullptr, nullptr, nullptr, "fr", {}},
      {"a value that is no locale name is ignored", nullptr, nullptr, "../../etc/passwd", nullptr, {}},
      {"LANGUAGE's odd entries are ignored", nullptr, nullptr, "de_DE", "::fr/x:en", {"en", "de_DE"}},
  };
  // Declared before the loop, so that the values from outside the test are held before the first
  // row overwrites them.
  const SavedEnvironment saved{"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
  for (const Row& row : rows) {
    // All four variables are set or unset in each row; one left out would carry over from the row
    // before and change the order of precedence.
    SetOrUnset("LC_ALL", row.lcAll);
    SetOrUnset("LC_MESSAGES", row.lcMessages);
    SetOrUnset("LANG", row.lang);
    SetOrUnset("LANGUAGE", row.language);
    EXPECT_EQ(LocaleNames(), row.expected) << row.name;
  }
}

// Two kinds of refusal are told apart: text that does not begin as an entry is NotEntry, and an
// entry with a malformed line further down is BadLine.
TEST(DesktopEntryRead, WhatIsNoDesktopEntryIsRefusedWithItsLine) {
  struct Row {
    const char* name;
    const char* text;
    DesktopEntryStage stage;
    // Counted from 1. It is 0 for NotEntry, where no single line is to blame.
    std::size_t line;
  };
  const Row rows[] = {
      {"empty", "", DesktopEntryStage::NotEntry, 0},
      {"a script", "#!/bin/sh\necho hi\n", DesktopEntryStage::NotEntry, 0},
      {"another group first", "[Desktop Action x]\nName=a\n[Desktop Entry]\nName=b\n", DesktopEntryStage::NotEntry, 0},
      {"a key before the group", "Name=a\n[Desktop Entry]\n", DesktopEntryStage::NotEntry, 0},
      {"a line without '='", "[Desktop Entry]\nName=a\njust words\n", DesktopEntryStage::BadLine, 3},
      {"a key with a blank in it", "[Desktop Entry]\nMy Key=a\n", DesktopEntryStage::BadLine, 2},
      {"an open locale bracket", "[Desktop Entry]\nName[de=a\n", DesktopEntryStage::BadLine, 2},
      {"an unclosed group", "[Desktop Entry]\nName=a\n[Desktop Action\n", DesktopEntryStage::BadLine, 3},
      {"a bad line in a later group too", "[Desktop Entry]\n[Desktop Action a]\n???\n", DesktopEntryStage::BadLine, 3},
  };
  for (const Row& row : rows) {
    const DesktopEntryRead read = ParseDesktopEntry(row.text, {});
    EXPECT_EQ(read.stage, row.stage) << row.name;
    EXPECT_EQ(read.line, row.line) << row.name;
    // Whatever the stage, a refusal has words to show the user.
    EXPECT_FALSE(DesktopEntryReadReason(read).empty()) << row.name;
  }
}

// googletest builds a new fixture object for each test, so each one works in a scratch folder of
// its own and the file names below cannot clash between tests.
class DesktopEntryFileTest : public ::testing::Test {
 protected:
  test::ScratchDir FDir;
};

TEST_F(DesktopEntryFileTest, FilesAreTakenByTheirFirstLineAndNeverBlockOnAFifo) {
  // A comment and a blank line come before the group header here; neither may count as the first
  // line.
  test::WriteFile(FDir / "app.desktop", "# made by hand\n\n[Desktop Entry]\nType=Application\nName=App\n");
  // "#!" is a comment to the format: what counts is the first line after it.
  test::WriteFile(FDir / "script", "#!/bin/sh\necho '[Desktop Entry]'\n");
  test::WriteFile(FDir / "empty", "");
  fs::create_symlink(FDir / "app.desktop", FDir / "link.desktop");
  fs::create_symlink(FDir / "gone", FDir / "dangling.desktop");
  // Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody
  // does here. If the kind of file were not checked without blocking, the test would hang instead
  // of failing.
  ASSERT_EQ(mkfifo((FDir / "fifo.desktop").c_str(), 0600), 0);
  fs::create_directory(FDir / "folder.desktop");
  struct Row {
    const char* name;
    std::string file;
    // What IsDesktopEntryFile must say; the stage below is what ReadDesktopEntry must report for
    // the same path.
    bool entry;
    DesktopEntryStage stage;
  };
  // Links are followed, so a good link reads like its target, while a dangling one fails at Open
  // just like a missing file. The FIFO and the folder do exist, and are turned down for their kind
  // as NotFile.
  const Row rows[] = {
      {"an entry", "app.desktop", true, DesktopEntryStage::None},
      {"a link to an entry", "link.desktop", true, DesktopEntryStage::None},
      {"a script naming the group later", "script", false, DesktopEntryStage::NotEntry},
      {"an empty file", "empty", false, DesktopEntryStage::NotEntry},
      {"a dangling link", "dangling.desktop", false, DesktopEntryStage::Open},
      {"a FIFO nobody writes", "fifo.desktop", false, DesktopEntryStage::NotFile},
      {"a folder", "folder.desktop", false, DesktopEntryStage::NotFile},
      {"nothing", "missing.desktop", false, DesktopEntryStage::Open},
  };
  for (const Row& row : rows) {
    const std::string path = (FDir / row.file).string();
    EXPECT_EQ(IsDesktopEntryFile(path), row.entry) << row.name;
    const DesktopEntryRead read = ReadDesktopEntry(path, {});
    // The reader and the quick check are both run on the same path, as a caller would normally ask
    // the one before using the other, and the two should not contradict each other for these
    // files.
    EXPECT_EQ(read.stage, row.stage) << row.name << ": " << DesktopEntryReadReason(read);
    if (read.ok()) {
      EXPECT_EQ(read.entry.name, "App") << row.name;
    }
  }
  // A device that never ends and never yields a newline: looking for the end of a first line in it
  // would go on without limit, so it has to be turned down as no regular file.
  EXPECT_FALSE(IsDesktopEntryFile("/dev/zero"));
  EXPECT_EQ(ReadDesktopEntry("/dev/zero", {}).stage, DesktopEntryStage::NotFile);
}

TEST_F(DesktopEntryFileTest, AFileTooLargeForAnEntryIsRefusedUnread) {
  // The padding alone is kDesktopEntryMaxBytes long, so the header and the Name push the file just
  // over the limit. The padding is one long comment line, which leaves the size as the only thing
  // to object to.
  test::WriteFile(FDir / "big.desktop", "[Desktop Entry]\nName=Big\n" + std::string(kDesktopEntryMaxBytes, '#'));
  // The quick check looks at the beginning and still says yes. The size is the full reader's
  // concern, so a caller must be ready for a refusal after a positive answer here.
  EXPECT_TRUE(IsDesktopEntryFile((FDir / "big.desktop").string()));
  const DesktopEntryRead read = ReadDesktopEntry((FDir / "big.desktop").string(), {});
  EXPECT_EQ(read.stage, DesktopEntryStage::TooLarge);
  EXPECT_EQ(read.error, EFBIG);
}


// ---- The Exec line ----

struct ExecRow {
  const char* name;
  std::string exec;  // as the entry's value, before the general escapes are undone
  // What the user asked to open: plain paths or URIs, which the file field codes turn into
  // arguments.
  std::vector<std::string> files;
  std::vector<std::string> args;  // after the program; unused where `error` is set
  std::string error;              // a part of the refusal's words, "" when it starts
};

std::vector<ExecRow> ExecRows() {
  // Two layers of escapes apply, the file's first and the quoting's second. In the file, "a\\"b"
  // becomes "a\"b" after the general escapes and a"b after the quoting; back\\\\slash becomes
  // back\\slash and then back\slash. The columns in the refusals count within the row's own text,
  // and the test shifts them. "ENTRY" is replaced by the entry's real path, and "Sonde" is the
  // German name the fixture's LANG selects.
  return {
      {"plain arguments", "a b", {}, {"a", "b"}, ""},
      {"runs of blanks separate once", "a  \t b", {}, {"a", "b"}, ""},
      {"a quoted argument keeps its blanks", "\"two words\" x", {}, {"two words", "x"}, ""},
      {"quoted and unquoted parts touching are one argument", "pre\"fix\"post", {}, {"prefixpost"}, ""},
      {"an empty quoted argument stays", "\"\" x", {}, {"", "x"}, ""},
      // In the file: \\ is one backslash (general escapes first), then \" \$ \` \\ inside quotes.
      {"escapes inside quotes", R"("a\\"b" "\\$HOME" "tick\\`" "back\\\\slash")", {}, {"a\"b", "$HOME", "tick`", "back\\slash"}, ""},
      {"an escape the file format leaves alone reaches the quoting", R"("\$USER")", {}, {"$USER"}, ""},
      {"reserved characters inside quotes are plain", "\"a|b;c&d>e<f~g*h?i#j'k\"", {}, {"a|b;c&d>e<f~g*h?i#j'k"}, ""},
      {"\\s is a blank before the line is split", R"(a\sb)", {}, {"a", "b"}, ""},
      {"%% is a percent sign", "100%% \"%%\"", {}, {"100%", "%"}, ""},
      {"%f without a file is dropped", "%f end", {}, {"end"}, ""},
      {"%f inside an argument", "--file=%f", {"/tmp/one"}, {"--file=/tmp/one"}, ""},
      {"%f takes a file URI's path", "%f", {"file:///tmp/a%20b"}, {"/tmp/a b"}, ""},
      {"%F gives each file", "%F end", {"/tmp/one", "file:///tmp/two"}, {"/tmp/one", "/tmp/two", "end"}, ""},
      {"%u passes the file as given", "%u", {"file:///tmp/a%20b"}, {"file:///tmp/a%20b"}, ""},
      {"%U gives each as given", "%U", {"/tmp/one", "https://example.org/"}, {"/tmp/one", "https://example.org/"}, ""},
      {"%i gives --icon and the Icon", "%i x", {}, {"--icon", "probe-icon", "x"}, ""},
      {"%c gives the localized Name", "%c", {}, {"Sonde"}, ""},
      {"%k gives the entry's path", "%k", {}, {"ENTRY"}, ""},
      {"deprecated codes are dropped", "%d %D %n %N %v %m x%dy", {}, {"xy"}, ""},
      {"a missing closing quote", "\"open x", {}, {}, "the quote opened at column 1 is not closed"},
      {"an unknown field code", "%x", {}, {}, "field code %x is none the format knows"},
      {"a lone % at the end", "50%", {}, {}, "ends in a lone %"},
      {"%F inside an argument", "--files=%F", {"/tmp/one"}, {}, "%F must be an argument of its own"},
      {"%U inside quotes", "\"%U\"", {"/tmp/one"}, {}, "%U must be an argument of its own"},
      {"an unquoted reserved character", "a|b", {}, {}, "the | at column 2 is a reserved character"},
      {"an unquoted dollar", R"($HOME)", {}, {}, "the $ at column 1 is a reserved character"},
      {"an unquoted single quote", "'a b'", {}, {}, "the ' at column 1 is a reserved character"},
      {"a backslash escaping nothing inside quotes", R"("a\\nb")", {}, {}, "inside quotes escapes nothing"},
      {"an unescaped backtick inside quotes", "\"a`b\"", {}, {}, "must be escaped as \\`"},
  };
}

// The Idle class as the program itself sees it: SCHED_IDLE, or in a session group of
// its own SCHED_BATCH at nice 19.
void ExpectIdle(const test::ProbeReport& report) {
  const std::string policy = report.at("policy");
  // SCHED_BATCH alone is not enough: at any nice value but 19 it would not be the idle class, so
  // the two are tested together.
  EXPECT_TRUE(policy == "idle" || (policy == "batch" && report.at("nice") == "19"))
      << "the class did not reach the application: " << policy << " at nice " << report.at("nice");
}

// The other way round: arguments of every character the line treats specially, quoted
// as the format says (", `, $ and \ escaped, % doubled), come back exactly.
TEST(DesktopExecLine, ArgumentsQuotedAsTheFormatSaysComeBackExactly) {
  // Includes the percent sign and letters of the field codes, so that an argument such as "%f"
  // turns up and has to come back as those two characters. The last two bytes are one UTF-8
  // character, but they are drawn singly, so halves of it occur and must pass through untouched as
  // well.
  const std::string alphabet = std::string("a \t\n\"'\\><~|&;$*?#`%=fFuUick-") + "\xc3\xa9";
  std::mt19937 random(32);  // fixed: the same lines every run
  for (int round = 0; round < 500; ++round) {
    // The program stays unquoted and fixed; only the arguments after it vary.
    std::vector<std::string> args{"/bin/program"};
    std::string line = "/bin/program";
    // Between 0 and 4 arguments of 0 to 7 bytes. An empty argument is a case of its own: it must
    // be kept as an empty string and not vanish with the blanks around it.
    for (int n = static_cast<int>(random() % 5); n > 0; --n) {
      std::string arg;
      for (int length = static_cast<int>(random() % 8); length > 0; --length) arg += alphabet[random() % alphabet.size()];
      line += " " + test::ExecQuoted(arg);
      args.push_back(arg);
    }
    // The line goes straight to ExpandExecLine, past the general escapes of the file, so only the
    // quoting layer is tested. The file, icon, name and path are given on purpose: a percent sign
    // wrongly taken as a field code would then show up as foreign text in the result.
    const ExecLine back = ExpandExecLine(line, {.files = {"/f"}, .icon = "i", .name = "n", .entryPath = "/e"});
    ASSERT_TRUE(back.ok()) << line << ": " << back.error;
    ASSERT_EQ(back.argv, args) << line;
  }
}

// Entries written into a temporary XDG_DATA_HOME, with the other data folders and
// PATH pointed at folders of the test's own.
class DesktopStartTest : public ::testing::Test {
 protected:
  // Builds the folders, the probe and the environment the tests rely on. The "system" folder is
  // named in XDG_DATA_DIRS but not created, so a test that wants a second level makes it itself.
  void SetUp() override {
    fs::create_directories(FDir / "data/applications");
    fs::create_directories(FDir / "bin");
    FProbe = FDir / "bin/probe";
    // A copy in the test's own bin folder, so that the bare name "probe" can be found through PATH
    // without anything being installed.
    fs::copy_file(VLX32_PROBE, FProbe);
    FReport = FDir / "report";
    test::DirectProbeTo(FReport);
    setenv("XDG_DATA_HOME", (FDir / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (FDir / "system").c_str(), 1);
    // The test's folder comes first, so its programs win over installed ones of the same name; the
    // system folders stay for tools such as grep.
    setenv("PATH", ((FDir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    // These three would outrank LANG or be tried before it. With them gone, LANG alone decides,
    // and "Name[de]" gives "Sonde" wherever the tests are run.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANGUAGE");
    setenv("LANG", "de_DE.UTF-8", 1);
  }
  // An application entry in the data folder, its Exec line the probe and `exec`.
  std::string Entry(const std::string& id, const std::string& exec, const std::string& more = "") {
    // The ID may contain a slash, as in "kde4/sub.desktop"; the folder in between is created
    // below.
    const fs::path file = FDir / "data/applications" / id;
    fs::create_directories(file.parent_path());
    // `more` is appended after the Exec line and still belongs to the entry group, so it must
    // consist of whole lines with their newlines. The file gets no execute permission, and the
    // entries are started all the same.
    test::WriteFile(file, "[Desktop Entry]\nType=Application\nName=Probe\nName[de]=Sonde\nIcon=probe-icon\nExec=" +
                              FProbe.string() + (exec.empty() ? "" : " " + exec) + "\n" + more,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    return file.string();
  }

  // The arguments the probe got after its own name, or nullopt when it did not run.
  std::optional<std::vector<std::string>> ProbeArgs() {
    auto report = test::WaitForReport(FReport, std::chrono::seconds(10));
    if (!report) return std::nullopt;
    std::vector<std::string> args;
    // Begins at 1 because argv[0] is the program itself; argc counts it too, so an argc of 3 gives
    // argv1 and argv2.
    for (int i = 1; i < std::stoi(report->at("argc")); ++i) args.push_back(report->at("argv" + std::to_string(i)));
    // Removed once read, so that a later wait in the same test sees the next start and not this
    // one.
    fs::remove(FReport);
    return args;
  }

  // The first member, so it is constructed before SetUp changes anything and destroyed after the
  // others. HOME is in the list for the test of the data folders, although SetUp leaves it alone.
  SavedEnvironment FSaved{"XDG_DATA_HOME", "XDG_DATA_DIRS", "PATH", "HOME", "LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"};
  test::ScratchDir FDir;
  fs::path FProbe, FReport;
};

TEST_F(DesktopStartTest, EachExecLineGivesTheProbeItsArgumentsOrIsRefusedUnrun) {
  for (const ExecRow& row : ExecRows()) {
    SCOPED_TRACE(row.name);
    // A row that expects a refusal takes a report as proof that something ran, so one left by the
    // row before has to go first.
    fs::remove(FReport);
    const std::string entry = Entry("probe.desktop", row.exec);
    const LaunchResult result = StartDesktopEntry(entry, test::flags::kIdle, {}, row.files);
    if (!row.error.empty()) {
      // The stage says that the entry was at fault and no program was tried; EINVAL marks a line
      // that is malformed, as opposed to something that is missing.
      EXPECT_EQ(result.stage, LaunchStage::Entry);
      EXPECT_EQ(result.error, EINVAL);
      // Columns count from the start of the line, which begins with the probe's path.
      std::string words = row.error;
      // The row counts columns from its own first character, but the real line has the probe's
      // path and one blank in front. With a path of 20 characters, column 2 of "a|b" becomes 2 +
      // 20 + 1 = 23. Refusals that name no column are compared as they stand.
      if (std::size_t at = words.find("column "); at != std::string::npos) {
        const std::size_t digits = at + 7, end = words.find(' ', digits);
        const int column = std::stoi(words.substr(digits, end - digits)) + static_cast<int>(FProbe.string().size()) + 1;
        words.replace(digits, end - digits, std::to_string(column));
      }
      EXPECT_NE(result.refusal.find(words), std::string::npos) << result.refusal;
      // A refusal could be reported and the program started nevertheless; the short wait gives
      // such a start time to show itself.
      EXPECT_FALSE(test::WaitFor(FReport, std::chrono::milliseconds(200))) << "a malformed line was run";
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.refusal << " " << std::strerror(result.error);
    // The localized name, not "Probe": the result carries the name that the messages to the user
    // are built from.
    EXPECT_EQ(result.application, "Sonde");
    std::vector<std::string> expected = row.args;
    for (std::string& arg : expected)
      if (arg == "ENTRY") arg = entry;
    // Compares an optional with a list, so a probe that never reported fails here too, since an
    // empty optional equals no list, not even an empty one.
    EXPECT_EQ(ProbeArgs(), expected);
  }
}

TEST_F(DesktopStartTest, AOneFileCodeStartsTheApplicationOncePerFile) {
  const std::string entry = Entry("probe.desktop", "--open %f");
  // Only prepares: the commands can be inspected without anything being run. Here %f takes a
  // single file, so two files have to become two commands that share the rest of the line.
  const DesktopStart start = PrepareDesktopStart(entry, {"/tmp/a", "/tmp/b"}, getenv("PATH"), ApplicationFolders());
  ASSERT_TRUE(start.ok()) << start.refusal;
  // Must hold before the elements are indexed below.
  ASSERT_EQ(start.commands.size(), 2u);
  EXPECT_EQ(start.commands[0].argv, (std::vector<std::string>{FProbe.string(), "--open", "/tmp/a"}));
  EXPECT_EQ(start.commands[1].argv, (std::vector<std::string>{FProbe.string(), "--open", "/tmp/b"}));
  // A line without a file code takes them as if it ended in %f, as GLib does.
  const DesktopStart plain = PrepareDesktopStart(Entry("plain.desktop", "x"), {"/tmp/a"}, getenv("PATH"), {});
  ASSERT_EQ(plain.commands.size(), 1u);
  EXPECT_EQ(plain.commands[0].argv, (std::vector<std::string>{FProbe.string(), "x", "/tmp/a"}));
}

// Each start of a one-file entry is the caller's, its signals too (its token is the
// first start's alone).
TEST_F(DesktopStartTest, EveryStartOfAnEntryGetsTheSignalsTheCallerHandsOn) {
  const fs::path script = FDir / "bin/signals";
  // The shell replaces itself with grep, so /proc/self/status is that of the started process.
  // Ignored signals and the blocked mask survive an exec, which makes grep's own status show what
  // the start handed on. The output goes to the file given as the argument.
  test::WriteFile(script, "#!/bin/sh\nexec grep '^Sig\\(Ign\\|Blk\\)' /proc/self/status > \"$1\"\n",
                  fs::perms::owner_all);
  const fs::path entry = FDir / "data/applications/signals.desktop";
  test::WriteFile(entry, "[Desktop Entry]\nType=Application\nName=Signals\nExec=" + script.string() + " %f\n",
                  fs::perms::owner_read | fs::perms::owner_write);
  Activation caller{};
  sigaddset(&caller.inheritedSignals.ignored, SIGHUP);
  sigaddset(&caller.inheritedSignals.blocked, SIGUSR1);
  // The files to open double as the places the script writes to: %f puts a different path into
  // each of the two starts, and so their results stay apart.
  const std::vector<std::string> files = {(FDir / "first").string(), (FDir / "second").string()};
  // One call makes both starts, and both must get the caller's signals, not only the first.
  ASSERT_TRUE(StartDesktopEntry(entry.string(), test::flags::kNormal, caller, files).ok());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // The shell creates the file before grep has written to it, so its existence alone does not
    // mean the text is there yet.
    ASSERT_TRUE(test::WaitFor(file, std::chrono::seconds(10)));
    std::string text;
    // Written by grep as one block; read again until it is whole.
    for (int i = 0; i < 100 && std::count(text.begin(), text.end(), '\n') < 2; ++i) {
      std::ifstream in(file);
      text.assign(std::istreambuf_iterator<char>(in), {});
      if (std::count(text.begin(), text.end(), '\n') < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Signal n is bit n - 1 of the hexadecimal mask: SIGHUP is 1 and gives 1, SIGUSR1 is 10 and
    // gives 200. Comparing the whole text also shows that no other signal is blocked or ignored.
    EXPECT_EQ(text, "SigBlk:\t0000000000000200\nSigIgn:\t0000000000000001\n");
  }
}

TEST_F(DesktopStartTest, TheProgramIsLookedUpOnTheSearchPathButNeverInARelativeFolder) {
  // The Exec line gives a bare name, so the program can only come from PATH; the argument "x"
  // proves that the probe was reached.
  test::WriteFile(FDir / "data/applications/bare.desktop", "[Desktop Entry]\nType=Application\nName=Bare\nExec=probe x\n");
  const std::string bare = (FDir / "data/applications/bare.desktop").string();
  ASSERT_TRUE(StartDesktopEntry(bare, test::flags::kIdle, {}).ok());
  EXPECT_EQ(ProbeArgs(), (std::vector<std::string>{"x"}));

  // "." on PATH, and the current folder holding the probe: not found there.
  const fs::path before = fs::current_path();
  fs::current_path(FDir / "bin");
  // Three relative entries: ".", an empty one, which traditionally also means the current folder,
  // and "bin". If relative folders were searched, the probe would be found through the first two,
  // and what runs would depend on where the user happens to stand.
  setenv("PATH", ".::bin", 1);
  const LaunchResult result = StartDesktopEntry(bare, test::flags::kIdle, {});
  // Put back before the checks, because the current folder is shared with the rest of the process.
  fs::current_path(before);
  EXPECT_EQ(result.stage, LaunchStage::Entry);
  EXPECT_EQ(result.error, ENOENT);
  EXPECT_NE(result.refusal.find("\"probe\" is on no folder of the search path"), std::string::npos) << result.refusal;

  // With a slash in it the program is not looked up on PATH at all. A path relative to an unknown
  // folder is refused as such, with words of its own.
  test::WriteFile(FDir / "data/applications/relative.desktop", "[Desktop Entry]\nType=Application\nExec=bin/probe\n");
  const LaunchResult relative = StartDesktopEntry((FDir / "data/applications/relative.desktop").string(), 0, {});
  EXPECT_NE(relative.refusal.find("relative path"), std::string::npos) << relative.refusal;
}

TEST_F(DesktopStartTest, KeysThatDecideWhetherAndWhereItStarts) {
  fs::create_directories(FDir / "work");
  fs::create_directories(FDir / "terminal");
  // A stand-in terminal that notes how it was called and runs the command after -e.
  test::WriteFile(FDir / "terminal/x-terminal-emulator",
                  "#!/bin/sh\necho \"$@\" > \"" + (FDir / "terminal/called").string() +
                      "\"\n[ \"$1\" = -e ] || exit 3\nshift\nexec \"$@\"\n",
                  fs::perms::owner_all);
  struct Row {
    const char* name;
    std::string more;
    std::string path;   // PATH for the row, "" for the fixture's
    int error;          // 0: it starts
    std::string words;  // a part of the refusal
  };
  // The terminal's folder is put in front of the probe's, so both the terminal and the program it
  // is to run can be found.
  const std::string withTerminal = (FDir / "terminal").string() + ":" + (FDir / "bin").string();
  // ENOENT covers whatever is missing, be it a program, a folder or a terminal, and the words tell
  // which it was. TryExec follows the same lookup as the program: a bare name is searched for on
  // PATH, a full path is tested directly. A D-Bus activatable application is started through its
  // Exec line when it has one.
  const Row rows[] = {
      {"TryExec present", "TryExec=probe\n", "", 0, ""},
      {"TryExec missing", "TryExec=no-such-program-here\n", "", ENOENT,
       "TryExec names \"no-such-program-here\", which is on no folder of the search path"},
      {"TryExec by a full path that is gone", "TryExec=/nonexistent/probe\n", "", ENOENT, "missing or may not be run"},
      {"Path is the working folder", "Path=" + (FDir / "work").string() + "\n", "", 0, ""},
      {"Path that is no folder", "Path=" + (FDir / "missing").string() + "\n", "", ENOENT, "which is no folder"},
      {"Terminal=true with a terminal", "Terminal=true\n", withTerminal, 0, ""},
      {"Terminal=true without one", "Terminal=true\n", (FDir / "bin").string(), ENOENT,
       "no terminal is installed: x-terminal-emulator is on no folder of the search path"},
      {"DBusActivatable with an Exec line starts by it", "DBusActivatable=true\n", "", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(FReport);
    // The note the terminal left behind, removed for the same reason as the report: an old one
    // would make a start without a terminal look like one with it.
    fs::remove(FDir / "terminal/called");
    // Rows without a path get the bin folder alone, without the system folders of the fixture, so
    // a terminal installed on the machine cannot change the result.
    setenv("PATH", (row.path.empty() ? (FDir / "bin").string() : row.path).c_str(), 1);
    const LaunchResult result = StartDesktopEntry(Entry("keys.desktop", "a", row.more), test::flags::kIdle, {});
    if (row.error != 0) {
      EXPECT_EQ(result.stage, LaunchStage::Entry);
      EXPECT_EQ(result.error, row.error);
      EXPECT_NE(result.refusal.find(row.words), std::string::npos) << result.refusal;
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.refusal;
    auto report = test::WaitForReport(FReport);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("argv1"), "a");
    // Also holds for the terminal row, where the probe is a program started by the terminal: the
    // class has to survive the step in between.
    ExpectIdle(*report);
    if (row.more.starts_with("Path=")) {
      EXPECT_EQ(report->at("cwd"), (FDir / "work").string());
    } else {
      // Without a Path key the application starts in the folder the caller is in.
      EXPECT_EQ(report->at("cwd"), fs::current_path().string());
    }
    if (row.more.starts_with("Terminal=")) {
      // The command is passed after -e as separate words, first the program's full path and then
      // its arguments.
      EXPECT_EQ(test::ReadBytes(FDir / "terminal/called"), "-e " + FProbe.string() + " a\n");
    }
  }
}

TEST_F(DesktopStartTest, WhatNamesNoApplicationToStartIsRefusedWithItsReason) {
  const fs::path apps = FDir / "data/applications";
  // Activatable over the bus but without an Exec line: there is nothing to execute, so unlike the
  // entry with both keys it cannot be started here.
  test::WriteFile(apps / "bus.desktop", "[Desktop Entry]\nType=Application\nName=Bus\nDBusActivatable=true\n");
  test::WriteFile(apps / "link.desktop", "[Desktop Entry]\nType=Link\nName=Web\nURL=https://example.org/\n");
  test::WriteFile(apps / "noexec.desktop", "[Desktop Entry]\nType=Application\nName=None\n");
  test::WriteFile(apps / "bad.desktop", "[Desktop Entry]\nType=Application\nExec=x\nnot a key\n");
  struct Row {
    const char* name;
    std::string program;
    int error;
    std::string words;
  };
  // EOPNOTSUPP marks an entry that is well formed but of a kind that is not started this way,
  // EINVAL one that is broken or incomplete, ENOENT an ID that was not found. The line number in
  // the fourth row counts from 1 and includes the group header.
  const Row rows[] = {
      {"DBusActivatable without Exec", (apps / "bus.desktop").string(), EOPNOTSUPP,
       "started by the session bus only (DBusActivatable, no Exec line)"},
      {"a Link entry", (apps / "link.desktop").string(), EOPNOTSUPP, "is of Type Link, not an application"},
      {"no Exec line", (apps / "noexec.desktop").string(), EINVAL, "has no Exec line"},
      {"a line that is no key", (apps / "bad.desktop").string(), EINVAL, "line 4 is neither a group, a key"},
      {"an ID nowhere", "nowhere.desktop", ENOENT, "no application has that ID"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LaunchResult result = StartDesktopEntry(row.program, test::flags::kIdle, {});
    EXPECT_EQ(result.stage, LaunchStage::Entry);
    EXPECT_EQ(result.error, row.error);
    EXPECT_NE(result.refusal.find(row.words), std::string::npos) << result.refusal;
    // One line, naming the application, and an exit status as for a program file.
    const std::string line = StartReport(row.program, test::flags::kIdle, result);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_TRUE(line.starts_with("vlx32: ")) << line;
    // Only ENOENT leads to the "not found" status; the other errors in the table share the "cannot
    // run" one.
    EXPECT_EQ(StartStatus(result), row.error == ENOENT ? kExitNotFound : kExitCannotRun);
  }
  EXPECT_FALSE(test::WaitFor(FReport, std::chrono::milliseconds(100)));
}

TEST_F(DesktopStartTest, ALinkToAnEntryStartsTheEntry) {
  const std::string entry = Entry("target.desktop", "linked");
  fs::create_directories(FDir / "desk");
  fs::create_symlink(entry, FDir / "desk/shortcut.desktop");
  // The question is asked of the link itself, since callers decide by it whether to treat a name
  // as an entry or as a program.
  ASSERT_TRUE(NamesDesktopEntry((FDir / "desk/shortcut.desktop").string()));
  const LaunchResult result = StartDesktopEntry((FDir / "desk/shortcut.desktop").string(), test::flags::kIdle, {});
  ASSERT_TRUE(result.ok()) << result.refusal;
  EXPECT_EQ(ProbeArgs(), (std::vector<std::string>{"linked"}));
}

TEST_F(DesktopStartTest, DesktopFileIdsAreFoundInTheDataFoldersInTheirOrder) {
  // The same ID exists in the user's folder and in the system's, with different Exec lines, so the
  // lookup has to make a choice.
  Entry("org.example.Home.desktop", "home");
  Entry("kde4/sub.desktop", "sub");
  fs::create_directories(FDir / "system/applications");
  test::WriteFile(FDir / "system/applications/org.example.Home.desktop",
                  "[Desktop Entry]\nType=Application\nExec=system\n");
  test::WriteFile(FDir / "system/applications/gone.desktop", "[Desktop Entry]\nType=Application\nExec=x\n");
  Entry("gone.desktop", "", "Hidden=true\n");
  const std::vector<std::string> folders = ApplicationFolders();
  // The user's folder comes before the system's. This order is what lets a user's entry replace an
  // installed one of the same ID.
  ASSERT_EQ(folders, (std::vector<std::string>{(FDir / "data/applications").string(),
                                               (FDir / "system/applications").string()}));
  EXPECT_EQ(FindDesktopFileId("org.example.Home.desktop", folders), (FDir / "data/applications/org.example.Home.desktop").string());
  // A dash in an ID may stand for a folder: "kde4-sub.desktop" is found as kde4/sub.desktop.
  EXPECT_EQ(FindDesktopFileId("kde4-sub.desktop", folders), (FDir / "data/applications/kde4/sub.desktop").string());
  bool hidden = false;
  // The search stops at the user's hidden entry and does not fall through to the system's visible
  // one. The result is empty, as for an unknown ID, and the flag is what tells the two apart.
  EXPECT_EQ(FindDesktopFileId("gone.desktop", folders, &hidden), "") << "Hidden at the upper level deletes it";
  EXPECT_TRUE(hidden);
  // A name with a slash is a path and not an ID, even though a file of that relative name lies in
  // the folder.
  EXPECT_EQ(FindDesktopFileId("kde4/sub.desktop", folders), "");
  // The reverse of the lookup: the folder prefix and the suffix go, and the slash becomes a dash.
  // An entry outside the known folders, as in the next check, keeps just its file name without the
  // suffix.
  EXPECT_EQ(ApplicationIdOf((FDir / "data/applications/kde4/sub.desktop").string(), folders), "kde4-sub");
  EXPECT_EQ(ApplicationIdOf("/elsewhere/My App.desktop", folders), "My App");

  // Started by its ID from a folder that has no file of that name.
  const fs::path before = fs::current_path();
  // The scratch folder's top level holds no "kde4-sub.desktop", so the name cannot be taken as a
  // file here and has to be found as an ID.
  fs::current_path(FDir.path());
  EXPECT_TRUE(NamesDesktopFileId("kde4-sub.desktop"));
  const LaunchResult result = StartPath("kde4-sub.desktop", test::flags::kIdle);
  fs::current_path(before);
  ASSERT_TRUE(result.ok()) << result.refusal;
  // The result names the file that was found, which messages need when the user typed only an ID.
  EXPECT_EQ(result.entryPath, (FDir / "data/applications/kde4/sub.desktop").string());
  EXPECT_EQ(ProbeArgs(), (std::vector<std::string>{"sub"}));
}

TEST_F(DesktopStartTest, TheDataFoldersTakeOnlyAbsoluteEntriesOfTheEnvironment) {
  struct Row {
    const char* name;
    const char* dataHome;
    const char* home;
    const char* dataDirs;
    std::vector<std::string> expected;
  };
  // An empty variable counts as unset, and a relative XDG_DATA_HOME falls back to the folder below
  // HOME. From "share::/opt/share/:../x" only "/opt/share/" is absolute, and its closing slash is
  // not doubled in the result. When HOME is relative as well, the user's folder is left out rather
  // than guessed, and the system folders stand alone.
  const Row rows[] = {
      {"unset: the defaults", nullptr, "/home/u", nullptr,
       {"/home/u/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}},
      {"empty: the defaults", "", "/home/u", "",
       {"/home/u/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}},
      {"relative entries are ignored", "rel/data", "/home/u", "share::/opt/share/:../x",
       {"/home/u/.local/share/applications", "/opt/share/applications"}},
      {"a relative HOME gives no user folder", nullptr, "home", "/usr/share", {"/usr/share/applications"}},
  };
  for (const Row& row : rows) {
    SetOrUnset("XDG_DATA_HOME", row.dataHome);
    SetOrUnset("HOME", row.home);
    SetOrUnset("XDG_DATA_DIRS", row.dataDirs);
    EXPECT_EQ(ApplicationFolders(), row.expected) << row.name;
  }
}

TEST_F(DesktopStartTest, AnEntryThisUserMayNotReadIsRefusedWithTheReason) {
  const std::string entry = Entry("secret.desktop", "x");
  fs::permissions(entry, fs::perms::owner_read | fs::perms::owner_write);
  // Others may pass through the folders above the entry, so that the way to it is open to another
  // user and the permission in question is the entry's own.
  fs::permissions(FDir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(FDir / "data", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(FDir / "data/applications", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const test::RunResult run =
      test::Run(test::AsNobodyWhenRoot({VLX32_EXECUTABLE, entry, "/I"}), FDir.path());
  if (getuid() != 0) fs::permissions(entry, fs::perms::none);
  EXPECT_EQ(run.exitCode, kExitCannotRun) << run.errors;
  // The file name stands where the application's name would, because a name kept inside an
  // unreadable file cannot be known.
  EXPECT_EQ(run.errors, "vlx32: secret.desktop (" + entry + "): not started: the desktop entry cannot be read: "
                        "Permission denied\n");
}

// The issue's own tries, with a test entry: `vlx32 ENTRY /I` and `vlx32 ID /H`, run as
// a user would, start the application in its class, or say why in one line.
TEST_F(DesktopStartTest, TheCommandLineStartsAnEntryByItsPathOrItsId) {
  const std::string entry = Entry("org.example.Probe.desktop", "from-the-command-line");
  fs::permissions(FDir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const test::RunResult byPath = test::Run({VLX32_EXECUTABLE, entry, "/I"}, FDir.path());
  // Starting and returning has an exit status of its own, and a start with nothing to report
  // prints nothing.
  EXPECT_EQ(byPath.exitCode, kExitStarted) << byPath.errors;
  EXPECT_EQ(byPath.errors, "");
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("argv1"), "from-the-command-line");
  ExpectIdle(*report);
  fs::remove(FReport);

  // An ID from a folder without such a file; /H as a user without the right to it,
  // who reports where that user may write.
  for (const fs::path& folder : {FDir.path(), FDir / "data", FDir / "data/applications", FDir / "bin"})
    fs::permissions(folder, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // A separate folder that anyone may write to, because the probe may now run as a different user,
  // who could not create a report in the scratch folder.
  fs::create_directory(FDir / "out");
  fs::permissions(FDir / "out", fs::perms::all);
  FReport = FDir / "out/report";
  // Has to be repeated after FReport changes, and before the run, or the probe would go on writing
  // to the old place.
  test::DirectProbeTo(FReport);
  const test::RunResult byId =
      test::Run(test::AsNobodyWhenRoot({VLX32_EXECUTABLE, "org.example.Probe.desktop", "/H"}), FDir.path());
  // A missing right to high priority does not stop the start; the application runs at a lower
  // class and the exit status is still that of a start.
  EXPECT_EQ(byId.exitCode, kExitStarted) << byId.errors;
  report = test::WaitForReport(FReport);
  ASSERT_TRUE(report);
  // Only a run begun as root is switched to nobody, who has no such right. An ordinary user may
  // have been granted it, so the words are not checked for one.
  if (getuid() == 0) {
    // Found, not at the start: a sanitized build may say first that nobody cannot write its log.
    EXPECT_NE(byId.errors.find("vlx32: Sonde (" + entry + "): started "), std::string::npos) << byId.errors;
    EXPECT_NE(byId.errors.find(": no right to high priority"), std::string::npos) << byId.errors;
  }

  const test::RunResult unknown = test::Run({VLX32_EXECUTABLE, "org.example.Missing.desktop", "/I"}, FDir.path());
  // Then, as for any name that is no file, the window (none here: CI has no display).
  EXPECT_EQ(unknown.exitCode, kExitNotFound);
  EXPECT_TRUE(unknown.errors.starts_with("vlx32: org.example.Missing.desktop: no such file here, and no application "
                                         "has that ID in the applications folders\n"))
      << unknown.errors;
}

// The command form takes an entry or an ID as COMMAND and the words after it as its
// files; vlx32 becomes the application, in its Path.
TEST_F(DesktopStartTest, TheCommandFormBecomesTheApplicationWithTheFilesGiven) {
  fs::create_directories(FDir / "work");
  const std::string entry = Entry("org.example.Files.desktop", "--open %F", "Path=" + (FDir / "work").string() + "\n");
  // The words after the entry are its files. "two words" is one argument here and must reach the
  // application as one, not be split again by the Exec line's rules.
  const test::RunResult byPath = test::Run({VLX32_EXECUTABLE, "/I", "--", entry, "one", "two words"}, FDir.path());
  // No separate "started" status as with the path form: the process has turned into the
  // application, so this is the application's own exit status.
  EXPECT_EQ(byPath.exitCode, 0) << byPath.errors;
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("argv1"), "--open");
  EXPECT_EQ(report->at("argv2"), "one");
  EXPECT_EQ(report->at("argv3"), "two words");
  EXPECT_EQ(report->at("cwd"), (FDir / "work").string());
  EXPECT_EQ(report->at("policy"), "idle");
  fs::remove(FReport);

  const test::RunResult byId = test::Run({VLX32_EXECUTABLE, "--", "org.example.Files.desktop"}, FDir.path());
  EXPECT_EQ(byId.exitCode, 0) << byId.errors;
  report = test::WaitForReport(FReport);
  ASSERT_TRUE(report);
  // argc counts the program's name and "--open"; a %F without files leaves no empty argument
  // behind.
  EXPECT_EQ(report->at("argc"), "2") << "%F without files gives nothing";
  fs::remove(FReport);

  const std::string single = Entry("single.desktop", "%f");
  // StartDesktopEntry would start such an entry once per file, but a process can turn into one
  // program only, so two files are refused instead of one being dropped silently.
  const test::RunResult two = test::Run({VLX32_EXECUTABLE, "--", single, "a", "b"}, FDir.path());
  EXPECT_EQ(two.exitCode, kExitCannotRun);
  EXPECT_EQ(two.errors, "vlx32: Sonde (" + single + "): not started: its Exec line takes one file at a time (%f or "
                        "%u), and the command form starts one program: give one file\n");
  const std::string missing = Entry("missing.desktop", "", "TryExec=no-such-program-here\n");
  const test::RunResult refused = test::Run({VLX32_EXECUTABLE, "--", missing}, FDir.path());
  // A missing program behind TryExec ends with the "not found" status, as if the command itself
  // had been missing.
  EXPECT_EQ(refused.exitCode, kExitNotFound);
  EXPECT_TRUE(refused.errors.starts_with("vlx32: Sonde (" + missing + "): not started: TryExec names")) << refused.errors;
  EXPECT_FALSE(test::WaitFor(FReport, std::chrono::milliseconds(100)));
}

TEST_F(DesktopStartTest, TheCommandLineAndTheWindowNameTheApplication) {
  const std::string entry = Entry("probe.desktop", "", "TryExec=no-such-program-here\n");
  const LaunchResult refused = StartPath(entry, test::flags::kIdle);
  // Command line and window use the same sentence; the command line adds its "vlx32: " in front
  // and a newline at the end. The application is called by its localized name, with the entry's
  // path after it.
  EXPECT_EQ(StartReport(entry, test::flags::kIdle, refused),
            "vlx32: Sonde (" + entry + "): not started: TryExec names \"no-such-program-here\", which is on no "
            "folder of the search path: the application is not installed\n");
  EXPECT_EQ(WindowStartNote(entry, test::flags::kIdle, refused, FDir.path().string(), getenv("PATH")).text,
            "Sonde (" + entry + "): not started: TryExec names \"no-such-program-here\", which is on no folder of "
            "the search path: the application is not installed");

  const std::string good = Entry("good.desktop", "");
  const LaunchResult started = StartPath(good, test::flags::kIdle);
  ASSERT_TRUE(started.ok()) << started.refusal;
  const StartNote note = WindowStartNote(good, test::flags::kIdle, started, FDir.path().string(), getenv("PATH"));
  EXPECT_TRUE(note.text.starts_with("Started Sonde with idle priority")) << note.text;
  // The command line stays silent on a start that went as asked, whereas the window confirms it.
  EXPECT_EQ(StartReport(good, test::flags::kIdle, started), "");
  auto report = test::WaitForReport(FReport);
  ASSERT_TRUE(report);
  ExpectIdle(*report);
}

// What failed to run is the Exec line's program, and it is that file, not the entry,
// that the reason is read from.
TEST_F(DesktopStartTest, AProgramOfTheExecLineThatCannotRunIsNamedAndExplained) {
  const fs::path script = FDir / "bin/broken";
  // The script exists and is executable, but its interpreter does not exist. The exec then fails
  // with "No such file or directory", which would mislead if it were reported about the script, so
  // the interpreter has to be read from the first line.
  test::WriteFile(script, "#!/nonexistent/sh\n", fs::perms::owner_all);
  const fs::path entry = FDir / "data/applications/broken.desktop";
  test::WriteFile(entry, "[Desktop Entry]\nType=Application\nName=Kaputt\nExec=broken\n");
  const LaunchResult result = StartPath(entry.string(), test::flags::kIdle);
  // Exec and not Entry: the entry was well formed and its program was found, and only running it
  // failed.
  ASSERT_EQ(result.stage, LaunchStage::Exec);
  // The bare "broken" of the Exec line appears as the full path the lookup gave, so the user can
  // see which file is meant.
  const std::string says = "Kaputt (" + entry.string() + "): not started: " + script.string() +
                           ": interpreter /nonexistent/sh: No such file or directory";
  EXPECT_EQ(StartReport(entry.string(), test::flags::kIdle, result), "vlx32: " + says + "\n");
  const StartNote note = WindowStartNote(entry.string(), test::flags::kIdle, result, FDir.path().string(), getenv("PATH"));
  EXPECT_EQ(note.text, says);
  EXPECT_TRUE(note.failed);
  EXPECT_EQ(StartStatus(result), kExitNotFound);
}

TEST(DesktopStartReport, ASandboxThatMovesTheApplicationIntoItsOwnScopeIsSaid) {
  // Filled in by hand, so the wording can be checked without a sandbox, a scope or even a process.
  LaunchResult result;
  result.pid = 42;
  result.grantedFlags = test::flags::kIdle;
  result.application = "GIMP";
  result.entryPath = "/var/lib/flatpak/exports/share/applications/org.gimp.GIMP.desktop";
  result.sandbox = "Flatpak";
  result.scope = "app-vlx32-org.gimp.GIMP-42.scope";
  result.scopeCpuIdle = true;
  // The idle class was granted as asked, which alone would print nothing. The line appears because
  // the scope's CPU weight is lost once the application is moved.
  EXPECT_EQ(StartReport("org.gimp.GIMP.desktop", test::flags::kIdle, result),
            "vlx32: GIMP (/var/lib/flatpak/exports/share/applications/org.gimp.GIMP.desktop): started with idle "
            "priority; Flatpak moves it out of its scope app-vlx32-org.gimp.GIMP-42.scope into one of its own, so "
            "its CPU weight idle does not hold there (its policy, nice and I/O class do)\n");
  EXPECT_EQ(WindowStartNote("org.gimp.GIMP.desktop", test::flags::kIdle, result, "/", nullptr).text,
            "Started GIMP with idle priority, in its scope app-vlx32-org.gimp.GIMP-42.scope; Flatpak moves it out of "
            "that scope into one of its own, so its CPU weight idle does not hold there (its policy, nice and I/O "
            "class do)");
  // Lowered for want of the right: the line names the scope once.
  LaunchResult lowered = result;
  // High was asked for and normal granted, so the line must carry two notes, the missing right and
  // the move, in one sentence.
  lowered.grantedFlags = test::flags::kNormal;
  lowered.scopeCpuIdle = false;
  lowered.scopeCpuWeight = 932;
  EXPECT_EQ(StartReport("org.gimp.GIMP.desktop", test::flags::kHigh, lowered),
            "vlx32: GIMP (/var/lib/flatpak/exports/share/applications/org.gimp.GIMP.desktop): started at nice 0 in "
            "its scope app-vlx32-org.gimp.GIMP-42.scope with CPU weight 932: no right to high priority; Flatpak moves "
            "it out of that scope into one of its own, so its CPU weight 932 does not hold there (its policy, nice "
            "and I/O class do)\n");
  // A name is one line however it is written.
  LaunchResult odd = result;
  // The line break comes from the entry and could split the message in two, so the name is quoted
  // and the break written as \n. With no sandbox set, the remark about the move disappears as
  // well.
  odd.application = "Two\nLines";
  odd.sandbox.clear();
  EXPECT_EQ(WindowStartNote("x.desktop", test::flags::kIdle, odd, "/", nullptr).text,
            "Started \"Two\\nLines\" with idle priority, in its scope app-vlx32-org.gimp.GIMP-42.scope");
  // Without a scope there is no weight to lose: nothing to say.
  result.scope.clear();
  // The sandbox is still set here, which shows that its name alone does not bring up the remark.
  EXPECT_EQ(StartReport("org.gimp.GIMP.desktop", test::flags::kIdle, result), "");
}

TEST_F(DesktopStartTest, FlatpakAndSnapCommandsAreKnownForTheirSandbox) {
  // Empty scripts that only have to be found: preparing a start looks programs up but does not run
  // them, so the test needs no installed sandbox.
  test::WriteFile(FDir / "bin/flatpak", "#!/bin/sh\n", fs::perms::owner_all);
  test::WriteFile(FDir / "bin/env", "#!/bin/sh\n", fs::perms::owner_all);
  const fs::path apps = FDir / "data/applications";
  test::WriteFile(apps / "flat.desktop", "[Desktop Entry]\nType=Application\nName=Flat\nExec=flatpak run "
                                         "--branch=stable --command=gimp org.gimp.GIMP @@u %U @@\n");
  test::WriteFile(apps / "snap.desktop", "[Desktop Entry]\nType=Application\nName=Snap\nExec=env "
                                         "BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/x_x.desktop "
                                         "/snap/bin/x %U\n");
  // Points into the environment itself, so PATH must not be changed while it is in use.
  const char* path = getenv("PATH");
  EXPECT_EQ(PrepareDesktopStart((apps / "flat.desktop").string(), {}, path, {}).sandbox, "Flatpak");
  // An option may stand before the subcommand, so looking only at the second word would miss this
  // "run".
  test::WriteFile(apps / "user.desktop", "[Desktop Entry]\nType=Application\nExec=flatpak --user run org.x.Y\n");
  EXPECT_EQ(PrepareDesktopStart((apps / "user.desktop").string(), {}, path, {}).sandbox, "Flatpak");
  test::WriteFile(apps / "info.desktop", "[Desktop Entry]\nType=Application\nExec=flatpak info run\n");
  // Here "run" is the operand of "info". It is the subcommand that counts, and this one starts no
  // application.
  EXPECT_EQ(PrepareDesktopStart((apps / "info.desktop").string(), {}, path, {}).sandbox, "");
  // The program that is executed first is env; the variable assignment has to be skipped as well
  // to reach the path below /snap/bin.
  EXPECT_EQ(PrepareDesktopStart((apps / "snap.desktop").string(), {}, path, {}).sandbox, "Snap");
  EXPECT_EQ(PrepareDesktopStart(Entry("plain.desktop", ""), {}, path, {}).sandbox, "");
}

// A startup ID opens a sequence that the started program is expected to end; if it never does, the
// desktop may go on showing it as starting. The ID is therefore passed on only when the entry
// suggests that the program will do its part.
TEST(DesktopStartActivation, TheStartupIdGoesOnlyToAProgramThatEndsItsSequence) {
  const Activation both{.xdgActivationToken = "token", .desktopStartupId = "id"};
  struct Row {
    const char* name;
    bool notify, hasNotify;
    std::string wmClass;
    Activation expected;
  };
  // Either StartupNotify=true or a StartupWMClass is enough for both tokens. An explicit "false"
  // withholds both, while a missing key still lets the activation token through, which is why the
  // key's presence is kept apart from its value.
  const Row rows[] = {
      {"StartupNotify=true", true, true, "", both},
      {"StartupWMClass", false, false, "Gimp", both},
      {"StartupNotify=false", false, true, "", {}},
      {"neither: only the Wayland token", false, false, "", {.xdgActivationToken = "token", .desktopStartupId = ""}},
  };
  for (const Row& row : rows) {
    DesktopStart start;
    start.startupNotify = row.notify;
    start.hasStartupNotify = row.hasNotify;
    start.startupWMClass = row.wmClass;
    const Activation given = ActivationFor(start, both);
    EXPECT_EQ(given.xdgActivationToken, row.expected.xdgActivationToken) << row.name;
    EXPECT_EQ(given.desktopStartupId, row.expected.desktopStartupId) << row.name;
  }
}

}  // namespace
}  // namespace vlx32
