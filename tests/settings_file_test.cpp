/*
 * Checks reading, replacing and saving of a value in an INI file, from pure text up to hostile
 * conditions on disk. The first tables feed strings straight to FindIniValue and ReplaceIniValue,
 * and a third checks which path is chosen. The later tests save and load real files in a scratch
 * folder that each fixture object owns, then compare bytes, modes and the names left in the
 * folder. The hardest cases use other processes: a helper without rights, forked savers that
 * compete, and savers killed in mid-save. Faults are set up before the save under test, because
 * the tests compare the state just before it with the state after.
 */
#include "settings/settings_file.h"
#include "tests/probe_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The message names the file, so this constant fits only saves to a path whose last part is
// vlx32.ini. The dangling link test uses another file name and spells out its own text.
const std::string kFailMessage = "Kann nicht nach vlx32.ini schreiben";

// Gives the raw bytes, so line ends and NULs can be compared exactly. A file that can't be opened
// gives an empty string, the same as an empty file; callers that must tell the two apart check
// that the file exists first.
std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Follows symbolic links, so a link gives its target's mode. The mask drops the file type bits and
// keeps the permission, set-id and sticky bits. If stat fails, the test is marked as failed and
// the zeroed struct gives 0.
mode_t ModeOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// Lists one level only, hidden names included, so lock files and forgotten temporaries show up.
// The set makes comparisons independent of the order in which the folder is read.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

struct RunResult {
  // Stays -1 when no pipe could be made, and is set to -1 when the program was ended by a signal,
  // so it can't be mistaken for a real exit status.
  int exitCode = -1;
  std::string out;
};

// Runs `argv` to its end and collects its standard output; no shell, so no quoting.
RunResult RunProgram(const std::vector<std::string>& argv) {
  // Both ends close themselves at exec. The copy that dup2 puts on descriptor 1 does not inherit
  // that flag, so the program keeps just its standard output.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    // execv wants an array of char pointers closed by a null pointer. The pointers refer to the
    // strings in argv, which stay alive until exec replaces the process.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  RunResult result;
  char buffer[4096];
  // Reads to end of file before waiting for the child: a program that prints more than the pipe
  // holds would block on its write, and waiting first would then never end. End of file comes only
  // because the parent has closed its own write end above.
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, got);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit code of 127 means that execv itself failed, for example because the program isn't
  // there.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The settings helper run as "nobody" with no capabilities: what a user without
// rights gets, even when the tests run as root.
RunResult RunHelperAsNobody(const std::vector<std::string>& args) {
  // Dropping the supplementary groups matters as much as changing the ids, since a group kept from
  // the caller could still open a file. The helper's path ends setpriv's own options; what is
  // appended after it goes to the helper.
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "--inh-caps=-all", "--bounding-set=-all", VLX32_SETTINGS_HELPER};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// ---------------------------------------------------------------- reading

struct ReadRow {
  // Also becomes the last part of the test's name, so it must be unique within the table and use
  // only letters and digits.
  const char* name;
  // A std::string rather than a char pointer, so a row can hold NUL bytes.
  std::string text;
  // nullopt means that the key isn't found; an empty string means that it is there with an empty
  // value.
  std::optional<std::string> expected;  // value of program in [general]
};
// GoogleTest finds this overload by argument type and uses it to print the parameter; the row's
// short name keeps long or binary texts out of the output.
void PrintTo(const ReadRow& row, std::ostream* os) { *os << row.name; }

class ReadRule : public ::testing::TestWithParam<ReadRow> {};

// The names asked for are always lower case, so the rows that spell them otherwise in the text
// prove that case is ignored.
TEST_P(ReadRule, FindsWhatTheProfileServiceFinds) {
  EXPECT_EQ(FindIniValue(GetParam().text, "general", "program"), GetParam().expected);
}

// 5000 bytes with the slash, more than a 4096-byte buffer would hold, so a value cut short would
// show.
const std::string kLongValue = "/" + std::string(4999, 'x');

// The search commits to the first section whose name matches: in FirstMatchingSectionWins the
// second [General] does hold the key, yet the result is nullopt. One matching outer pair of quotes
// is removed and no more, so "a" "b" becomes a" "b. In BinaryGarbage the literal is split after
// \x7f because the E of ELF would otherwise be read as another hex digit, and the s suffix keeps
// the NULs that would end a plain C string.
INSTANTIATE_TEST_SUITE_P(
    Settings, ReadRule,
    ::testing::Values(
        ReadRow{"Plain", "[general]\nprogram=/usr/bin/top\n", "/usr/bin/top"},
        ReadRow{"SectionNameIgnoresCase", "[GeNeRaL]\nprogram=a\n", "a"},
        ReadRow{"KeyNameIgnoresCase", "[general]\nPROGRAM=a\n", "a"},
        ReadRow{"BlanksAroundNamesAndValueIgnored", "  [ general ]  \n \t program \t=  /a b  \t\n", "/a b"},
        ReadRow{"DoubleQuotesStripped", "[general]\nprogram=\"/a b\"\n", "/a b"},
        ReadRow{"SingleQuotesStripped", "[general]\nprogram='/a b'\n", "/a b"},
        ReadRow{"QuotesInsideBlanksStripped", "[general]\nprogram = \"/a\" \n", "/a"},
        ReadRow{"OnlyTheOuterPairStripped", "[general]\nprogram=\"a\" \"b\"\n", "a\" \"b"},
        ReadRow{"MismatchedQuotesKept", "[general]\nprogram=\"a'\n", "\"a'"},
        ReadRow{"LoneQuoteKept", "[general]\nprogram=\"\n", "\""},
        ReadRow{"EmptyQuotesGiveEmpty", "[general]\nprogram=\"\"\n", ""},
        ReadRow{"EmptyValue", "[general]\nprogram=\n", ""},
        ReadRow{"FirstMatchingSectionWins", "[general]\nother=1\n[x]\n[General]\nprogram=second\n", std::nullopt},
        ReadRow{"FirstMatchingKeyWins", "[general]\nprogram=first\nProgram=second\n", "first"},
        ReadRow{"KeyOfAnotherSectionNotFound", "[general]\n[other]\nprogram=a\n", std::nullopt},
        ReadRow{"KeyBeforeAnySectionNotFound", "program=a\n[general]\n", std::nullopt},
        ReadRow{"CommentLineSkipped", "[general]\n;program=commented\nprogram=real\n", "real"},
        ReadRow{"IndentedCommentLineSkipped", "[general]\n  ;program=commented\n", std::nullopt},
        ReadRow{"SemicolonInsideValueKept", "[general]\nprogram=/a ; not a comment\n", "/a ; not a comment"},
        ReadRow{"HashIsNoComment", "[general]\nprogram=#1\n", "#1"},
        ReadRow{"EqualsInsideValueKept", "[general]\nprogram=a=b=c\n", "a=b=c"},
        ReadRow{"LineWithoutEqualsIgnored", "[general]\nprogram\nprogram=a\n", "a"},
        ReadRow{"TextAfterHeaderBracketIgnored", "[general] ; main\nprogram=a\n", "a"},
        ReadRow{"UnclosedBracketIsNoHeader", "[general\nprogram=a\n", std::nullopt},
        ReadRow{"CrLfLineEnds", "[general]\r\nprogram=/a b\r\n[x]\r\n", "/a b"},
        ReadRow{"Utf8BomSkipped", "\xEF\xBB\xBF[general]\nprogram=a\n", "a"},
        ReadRow{"NoFinalLineEnd", "[general]\nprogram=a", "a"},
        ReadRow{"NonAsciiKept", "[general]\nprogram=/home/jörg/Übung €\n", "/home/jörg/Übung €"},
        ReadRow{"LongValueComesBackWhole", "[general]\nprogram=" + kLongValue + "\n", kLongValue},
        ReadRow{"EmptyText", "", std::nullopt},
        ReadRow{"MissingKey", "[general]\nother=a\n", std::nullopt},
        ReadRow{"BinaryGarbage", "\x7f" "ELF\x02\x01\0\0[\0]\xff\xfe=\r\r\n\0="s, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- replacing

struct ReplaceRow {
  const char* name;
  std::string text;
  std::string value;
  // The whole text after the change, or nullopt when the value must be refused.
  std::optional<std::string> expected;
};
void PrintTo(const ReplaceRow& row, std::ostream* os) { *os << row.name; }

class ReplaceRule : public ::testing::TestWithParam<ReplaceRow> {};

// Compares the complete text, so a change to any byte outside the value fails the row too.
TEST_P(ReplaceRule, ChangesOnlyTheValue) {
  EXPECT_EQ(ReplaceIniValue(GetParam().text, "general", "program", GetParam().value), GetParam().expected);
}

// What precedes the value stays and what follows it on the line goes: '  Program = "/old"  '
// becomes '  Program = /new'. A missing key is placed after the section's last line that is
// neither blank nor a comment, so a comment above the next header stays with that header. New
// lines take CR LF if the file uses it. After a lone CR only an LF is added, which completes the
// pair instead of leaving a blank line. Line breaks and NUL are refused because the value couldn't
// be read back as one line.
INSTANTIATE_TEST_SUITE_P(
    Settings, ReplaceRule,
    ::testing::Values(
        ReplaceRow{"NewFileHoldsSectionAndKey", "", "/a", "[general]\nprogram=/a\n"},
        ReplaceRow{"ValueReplacedInPlace", "; c\n[general]\nx=1\nprogram=/old\ny=2\n", "/new",
                   "; c\n[general]\nx=1\nprogram=/new\ny=2\n"},
        ReplaceRow{"SpellingAndBlanksBeforeValueKept", "[General]\n  Program = \"/old\"  \n", "/new",
                   "[General]\n  Program = /new\n"},
        ReplaceRow{"OnlyFirstKeyOfFirstSectionReplaced",
                   "[general]\nprogram=1\nprogram=2\n[general]\nprogram=3\n", "x",
                   "[general]\nprogram=x\nprogram=2\n[general]\nprogram=3\n"},
        ReplaceRow{"ValueWrittenVerbatim", "[general]\nprogram=a\n", " 'q' ;#[x]= ", "[general]\nprogram= 'q' ;#[x]= \n"},
        ReplaceRow{"ValueWithLeadingBlankDoesNotGrowTheLine", "[general]\nprogram= /a\n", " /a",
                   "[general]\nprogram= /a\n"},
        ReplaceRow{"EmptyValueWritten", "[general]\nprogram=/a\n", "", "[general]\nprogram=\n"},
        ReplaceRow{"CommentedKeyNotReplaced", "[general]\n;program=a\n", "b", "[general]\nprogram=b\n;program=a\n"},
        ReplaceRow{"MissingKeyAddedAfterSectionsLastLine", "[general]\nx=1\n\n; about other\n[other]\ny=2\n", "/a",
                   "[general]\nx=1\nprogram=/a\n\n; about other\n[other]\ny=2\n"},
        ReplaceRow{"MissingKeyAddedToFirstMatchingSection", "[general]\nx=1\n[general]\nprogram=2\n", "/a",
                   "[general]\nx=1\nprogram=/a\n[general]\nprogram=2\n"},
        ReplaceRow{"MissingKeyAddedAfterLastLineWithoutLineEnd", "[general]\nx=1", "/a", "[general]\nx=1\nprogram=/a\n"},
        ReplaceRow{"MissingKeyAfterLastLineEndingInLoneCr", "[general]\nx=1\r", "/a", "[general]\nx=1\r\nprogram=/a\n"},
        ReplaceRow{"MissingKeyInFileWithOnlyCrLineEnds", "[general]\rx=1\r", "/a", "[general]\rx=1\r\nprogram=/a\n"},
        ReplaceRow{"MissingKeyKeepsCrLf", "[general]\r\nx=1\r\n[y]\r\n", "/a", "[general]\r\nx=1\r\nprogram=/a\r\n[y]\r\n"},
        ReplaceRow{"MissingSectionAddedAtEnd", "[other]\ny=2\n", "/a", "[other]\ny=2\n[general]\nprogram=/a\n"},
        ReplaceRow{"MissingSectionAfterAddedLineEnd", "[other]\ny=2", "/a", "[other]\ny=2\n[general]\nprogram=/a\n"},
        ReplaceRow{"MissingSectionKeepsCrLf", "[other]\r\ny=2", "/a", "[other]\r\ny=2\r\n[general]\r\nprogram=/a\r\n"},
        ReplaceRow{"BomOnlyFileGetsNoBlankLine", "\xEF\xBB\xBF", "/a", "\xEF\xBB\xBF[general]\nprogram=/a\n"},
        ReplaceRow{"LineFeedRefused", "[general]\nprogram=a\n", "a\nb", std::nullopt},
        ReplaceRow{"CarriageReturnRefused", "[general]\nprogram=a\n", "a\rb", std::nullopt},
        ReplaceRow{"NulRefused", "[general]\nprogram=a\n", "a\0b"s, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the location

struct PathRow {
  const char* name;
  // nullptr stands for a variable that isn't set, which is a different case from an empty one;
  // both lead to the folder under the home.
  const char* xdg;
  const char* expected;
};
void PrintTo(const PathRow& row, std::ostream* os) { *os << row.name; }

class SettingsPath : public ::testing::TestWithParam<PathRow> {};

// The home is passed in as a fixed string, so the result doesn't depend on the environment of the
// test run.
TEST_P(SettingsPath, FollowsXdgConfigHome) {
  EXPECT_EQ(SettingsFilePath(GetParam().xdg, "/home/u"), fs::path(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsPath,
                         ::testing::Values(PathRow{"XdgAbsolute", "/xdg/conf", "/xdg/conf/vlx32.ini"},
                                           PathRow{"XdgRelativeIgnored", "conf", "/home/u/.config/vlx32.ini"},
                                           PathRow{"XdgEmptyIgnored", "", "/home/u/.config/vlx32.ini"},
                                           PathRow{"XdgUnset", nullptr, "/home/u/.config/vlx32.ini"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With neither variable given, the home comes from the password database. The test needs an entry
// there for the current user and stops at the assertion if there is none.
TEST(SettingsPathWithoutHome, UsesThePasswdHome) {
  struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(SettingsFilePath(nullptr, nullptr), fs::path(entry->pw_dir) / ".config/vlx32.ini");
}

// ---------------------------------------------------------------- files

class SettingsFile : public ::testing::Test {
 protected:
  // Must stay declared before FFile, whose initializer uses it; members are initialized in the
  // order of their declaration.
  test::ScratchDir FScratch;
  fs::path FFile = FScratch / "vlx32.ini";
};

TEST_F(SettingsFile, ValuesThatBreakNaiveIniCodeRoundTrip) {
  // Holds characters that have a meaning in INI files, at the start of a value and inside it. The
  // empty string is here to show that a key with an empty value gives "" and not the default.
  const std::vector<std::string> values = {
      "/opt/My Programs/run me", "/a;b", "/a=b", "/a#b", "#/a", ";/a", "[general]", "/a[b]", "/home/jörg/Übung €",
      "", "100%(x)s", "/" + std::string(3999, 'p')};
  for (const auto& value : values) {
    SCOPED_TRACE(value.substr(0, 40));
    ASSERT_TRUE(SaveProgramPath(FFile, value).ok());
    // "default" is none of the values, so a load that falls back can't pass for a good one.
    EXPECT_EQ(LoadProgramPath(FFile, "default"), value);
  }
}

TEST_F(SettingsFile, FirstSaveCreatesFileAndFolders) {
  // Two levels are missing, and both modes are checked below, because a parent made along the way
  // could get other rights than the last folder.
  fs::path file = FScratch / "a" / "b" / "vlx32.ini";
  ASSERT_TRUE(SaveProgramPath(file, "/usr/bin/x").ok());
  EXPECT_EQ(ReadBytes(file), "[general]\nprogram=/usr/bin/x\n");
  EXPECT_EQ(ModeOf(FScratch / "a"), 0700u);
  EXPECT_EQ(ModeOf(FScratch / "a" / "b"), 0700u);
}

TEST_F(SettingsFile, SaveKeepsEveryOtherByte) {
  // Mixes what a rewrite could normalize by mistake: CR LF, an odd-case header, quotes and a
  // trailing comment in another section, blank lines, and a last line without a line end.
  const std::string before =
      "; written by hand\r\n[Other]\r\nkey = \"quoted\" ; trailing\r\n\r\n[GENERAL]\r\n  Program = /old/path  \r\n"
      "colour=blue\r\n\r\n; about the last one\r\n[last]\r\nx=1";
  // Each case takes another route: the value replaced in place, the key added to its section, and
  // the section added at the end. The last one must first end the line x=1 with CR LF.
  struct Case {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"KeyPresent", before,
       "; written by hand\r\n[Other]\r\nkey = \"quoted\" ; trailing\r\n\r\n[GENERAL]\r\n  Program = /new;path\r\n"
       "colour=blue\r\n\r\n; about the last one\r\n[last]\r\nx=1"},
      {"KeyMissing", "; c\r\n[general]\r\ncolour=blue\r\n\r\n[last]\r\nx=1",
       "; c\r\n[general]\r\ncolour=blue\r\nprogram=/new;path\r\n\r\n[last]\r\nx=1"},
      {"SectionMissing", "; c\r\n[last]\r\nx=1", "; c\r\n[last]\r\nx=1\r\n[general]\r\nprogram=/new;path\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(FFile, c.before);
    ASSERT_TRUE(SaveProgramPath(FFile, "/new;path").ok());
    EXPECT_EQ(ReadBytes(FFile), c.after);
    // The lock file is expected to remain after a save; any third name is a leftover.
    EXPECT_EQ(Names(FScratch.path()), (std::set<std::string>{"vlx32.ini", ".vlx32.ini.lock"}))
        << "a temporary file was left behind";
  }
}

TEST_F(SettingsFile, SaveKeepsTheFilesMode) {
  // None of these is the 0644 that a new file gets under the common umask 022, so a save that puts
  // a fresh file in place without copying the mode would be noticed.
  for (mode_t mode : {0600u, 0640u, 0604u}) {
    test::WriteFile(FFile, "[general]\nprogram=a\n", static_cast<fs::perms>(mode));
    ASSERT_TRUE(SaveProgramPath(FFile, "b").ok());
    EXPECT_EQ(ModeOf(FFile), mode);
  }
}

TEST_F(SettingsFile, NewFileGetsModeFromUmask) {
  // The expected mode is 0666 without the mask's bits: 022 gives 0644, 077 gives 0600 and 002
  // gives 0664. The old file is removed first because an existing one would pass on its mode.
  for (auto [mask, mode] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {002, 0664}}) {
    fs::remove(FFile);
    // The umask belongs to the whole process, so it is put back before the first assertion that
    // could leave the test early.
    mode_t old = ::umask(mask);
    SaveResult result = SaveProgramPath(FFile, "a");
    ::umask(old);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(ModeOf(FFile), mode) << "umask " << std::oct << mask;
  }
}

TEST_F(SettingsFile, SaveWritesThroughSymbolicLink) {
  fs::create_directory(FScratch / "conf");
  fs::create_directory(FScratch / "dotfiles");
  fs::path link = FScratch / "conf" / "vlx32.ini";
  fs::path target = FScratch / "dotfiles" / "vlx32-settings";
  test::WriteFile(target, "[x]\ny=1\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A relative target counts from the folder that holds the link, not from the working directory,
  // so a save has to resolve it against conf.
  fs::create_symlink("../dotfiles/vlx32-settings", link);

  SaveResult result = SaveProgramPath(link, "/usr/bin/x");
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadBytes(target), "[x]\ny=1\n[general]\nprogram=/usr/bin/x\n");
  EXPECT_EQ(ModeOf(target), 0640u);
  // Nothing may appear beside the link. The lock lies next to the target and bears the target's
  // name, so savers that reach the file by different links meet at the same lock.
  EXPECT_EQ(Names(FScratch / "conf"), std::set<std::string>{"vlx32.ini"});
  EXPECT_EQ(Names(FScratch / "dotfiles"), (std::set<std::string>{"vlx32-settings", ".vlx32-settings.lock"}));
  EXPECT_EQ(LoadProgramPath(link), "/usr/bin/x");
}

// A dotfile manager links the file before its target exists: the save creates the
// target, but only in a folder that is there; a missing one may be an unmounted
// drive or a moved checkout, which is not the program's to create.
TEST_F(SettingsFile, SaveThroughDanglingLink) {
  fs::create_directory(FScratch / "dotfiles");
  fs::create_symlink("dotfiles/real.ini", FFile);
  ASSERT_TRUE(SaveProgramPath(FFile, "/a").ok());
  EXPECT_TRUE(fs::is_symlink(FFile));
  EXPECT_EQ(ReadBytes(FScratch / "dotfiles" / "real.ini"), "[general]\nprogram=/a\n");

  fs::path file = FScratch / "elsewhere.ini";
  fs::create_symlink(FScratch / "unmounted" / "real.ini", file);
  SaveResult result = SaveProgramPath(file, "/a");
  EXPECT_EQ(result.error, ENOENT) << std::strerror(result.error);
  // The message names the path that was asked for, not real.ini, where the link leads.
  EXPECT_EQ(result.message, "Kann nicht nach elsewhere.ini schreiben");
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_FALSE(fs::exists(FScratch / "unmounted")) << "a folder was made at the link's target";
}

struct RefusalRow {
  const char* name;
  // Puts the obstacle at the path it is given; the path doesn't exist before the call.
  std::function<void(const fs::path&)> setUp;
  std::string value;
  int error;
};
void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

// Takes the parameter through WithParamInterface because TestWithParam is itself derived from
// Test, and the fixture already brings that base.
class SaveRefusal : public SettingsFile, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(SaveRefusal, LeavesTheFileAsItWas) {
  GetParam().setUp(FFile);
  std::error_code ec;
  // Only a regular file is read: opening the FIFO would wait for a writer. The overload with an
  // error code is needed for the symlink loop, where the other one throws.
  std::string before = fs::is_regular_file(FFile, ec) ? ReadBytes(FFile) : "";
  // Looks at the entry itself without following it, so the symlink loop has a type that can be
  // compared after the save.
  auto type = fs::symlink_status(FFile).type();

  SaveResult result = SaveProgramPath(FFile, GetParam().value);
  EXPECT_EQ(result.error, GetParam().error) << std::strerror(result.error);
  EXPECT_EQ(result.message, kFailMessage);
  EXPECT_EQ(fs::symlink_status(FFile).type(), type);
  if (type == fs::file_type::regular) {
    // Compares inside EXPECT_TRUE so that a failure doesn't print both files, one of which is
    // larger than the cap.
    EXPECT_TRUE(ReadBytes(FFile) == before) << "the file changed";
  }
  // The lock file is allowed but not required, so a refusal may come before or after the lock is
  // taken.
  for (const auto& name : Names(FScratch.path()))
    EXPECT_TRUE(name == "vlx32.ini" || name == ".vlx32.ini.lock") << "left behind: " << name;
}

void WriteSmallFile(const fs::path& file) { test::WriteFile(file, "; keep\n[general]\nprogram=/old\n"); }

void WriteOverCapFile(const fs::path& file) {
  WriteSmallFile(file);
  // Growing the file fills it with zero bytes, so it is one byte too long while its first lines
  // are still valid. Only the size can be the reason for a refusal.
  fs::resize_file(file, kSettingsFileMaxSize + 1);
}

// The first value shows why line breaks are refused: "/a\n[x]" would write a section header of its
// own into the file.
INSTANTIATE_TEST_SUITE_P(
    Settings, SaveRefusal,
    ::testing::Values(RefusalRow{"LineFeedInValue", WriteSmallFile, "/a\n[x]", EINVAL},
                      RefusalRow{"CarriageReturnInValue", WriteSmallFile, "/a\r", EINVAL},
                      RefusalRow{"NulInValue", WriteSmallFile, "/a\0b"s, EINVAL},
                      RefusalRow{"FileOverTheCap", WriteOverCapFile, "/a", EFBIG},
                      RefusalRow{"FolderInItsPlace", [](const fs::path& f) { fs::create_directory(f); }, "/a", EISDIR},
                      RefusalRow{"FifoInItsPlace", [](const fs::path& f) { ::mkfifo(f.c_str(), 0644); }, "/a",
                                 EINVAL},
                      RefusalRow{"SymlinkLoop", [](const fs::path& f) { fs::create_symlink(f, f); }, "/a", ELOOP}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnreadableRow {
  const char* name;
  std::function<void(const fs::path&)> setUp;
};
void PrintTo(const UnreadableRow& row, std::ostream* os) { *os << row.name; }

class UnreadableFile : public SettingsFile, public ::testing::WithParamInterface<UnreadableRow> {};

// The load has no way to report an error, so each obstacle must end in the default. With the FIFO
// it must also return at all, since a plain blocking open for reading waits for a writer.
TEST_P(UnreadableFile, LoadsTheDefault) {
  GetParam().setUp(FFile);
  EXPECT_EQ(LoadProgramPath(FFile, "/default"), "/default");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UnreadableFile,
    ::testing::Values(
        UnreadableRow{"Missing", [](const fs::path&) {}},
        UnreadableRow{"DanglingLink", [](const fs::path& f) { fs::create_symlink("none/vlx32.ini", f); }},
        UnreadableRow{"FolderInItsPlace", [](const fs::path& f) { fs::create_directory(f); }},
        UnreadableRow{"FifoInItsPlace", [](const fs::path& f) { ::mkfifo(f.c_str(), 0644); }},
        UnreadableRow{"BinaryGarbage",
                      [](const fs::path& f) {
                        std::string bytes;
                        // 7919 is odd, so every run of 256 steps yields each byte value exactly
                        // once, NUL, line ends and brackets among them; the first two bytes are 0
                        // and 239.
                        for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 7919) % 256);
                        test::WriteFile(f, bytes);
                      }},
        UnreadableRow{"NulInsideValue", [](const fs::path& f) { test::WriteFile(f, "[general]\nprogram=/a\0b\n"s); }},
        UnreadableRow{"OverTheCap", WriteOverCapFile}),
    [](const auto& info) { return std::string(info.param.name); });

// The other side of the limit: exactly the cap is still accepted. The zero bytes added lie after
// the last line end and so outside the value, unlike in the NulInsideValue row. "/new" is as long
// as "/old", so the saved file stays at the cap and the second load can still read it.
TEST_F(SettingsFile, FileAtTheCapIsRead) {
  WriteSmallFile(FFile);
  fs::resize_file(FFile, kSettingsFileMaxSize);
  EXPECT_EQ(LoadProgramPath(FFile, "/default"), "/old");
  ASSERT_TRUE(SaveProgramPath(FFile, "/new").ok());
  EXPECT_EQ(LoadProgramPath(FFile, "/default"), "/new");
}

// ---------------------------------------------------------------- without rights

struct NobodyRow {
  const char* name;
  // Folder and file belong to the user who runs the tests, so the last octal digit of each mode is
  // what applies to the helper: 7 lets it create files in the folder, 5 does not.
  mode_t folderMode;
  mode_t fileMode;
  std::vector<std::string> args;  // after "FILE" is put in place of "@"
  // The output is compared whole, including the line end after a save and its absence after a
  // load.
  RunResult expected;
  bool fileChanges;
};
void PrintTo(const NobodyRow& row, std::ostream* os) { *os << row.name; }

class WithoutRights : public SettingsFile, public ::testing::WithParamInterface<NobodyRow> {};

TEST_P(WithoutRights, GetsWhatTheFolderAndFileAllow) {
  const NobodyRow& row = GetParam();
  // The scratch folder is root's 0700; nobody must be able to reach the one inside it.
  fs::permissions(FScratch.path(), static_cast<fs::perms>(0755));
  fs::path dir = FScratch / "conf";
  fs::create_directory(dir);
  fs::path file = dir / "vlx32.ini";
  const std::string before = "; hand-made\n[general]\nprogram=/old\n[x]\ny=1\n";
  test::WriteFile(file, before, static_cast<fs::perms>(row.fileMode));
  // Set explicitly, since a folder is created with the umask applied: under 022 a wish for 0777
  // would give 0755 and the control row would fail.
  fs::permissions(dir, static_cast<fs::perms>(row.folderMode));

  // The rows are built before any scratch folder exists, so the path can only be filled in here,
  // in a copy.
  std::vector<std::string> args = row.args;
  for (auto& arg : args)
    if (arg == "@") arg = file.string();
  RunResult result = RunHelperAsNobody(args);
  EXPECT_EQ(result.exitCode, row.expected.exitCode) << result.out;
  EXPECT_EQ(result.out, row.expected.out);
  if (row.fileChanges) {
    EXPECT_EQ(ReadBytes(file), "; hand-made\n[general]\nprogram=/new\n[x]\ny=1\n");
  } else {
    EXPECT_TRUE(ReadBytes(file) == before) << "the file changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WithoutRights,
    ::testing::Values(
        // The control: the helper does save when the rights are there.
        NobodyRow{"WritableFolderAndFile", 0777, 0666, {"save", "@", "/new"}, {0, "ok\n"}, true},
        NobodyRow{"UnwritableFolder", 0755, 0666, {"save", "@", "/new"},
                  {1, "fail " + std::to_string(EACCES) + " " + kFailMessage + "\n"}, false},
        // rename() could replace it, but a read-only file is not the user's to change.
        NobodyRow{"ReadOnlyFileInWritableFolder", 0777, 0644, {"save", "@", "/new"},
                  {1, "fail " + std::to_string(EACCES) + " " + kFailMessage + "\n"}, false},
        NobodyRow{"UnreadableFileLoadsDefault", 0755, 0600, {"load", "@", "/default"}, {0, "/default"}, false},
        NobodyRow{"ReadableFileLoads", 0755, 0644, {"load", "@", "/default"}, {0, "/old"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- concurrency

TEST_F(SettingsFile, ConcurrentSavesLoseNothing) {
  // Eight processes make 50 rounds of two saves each, 800 in all, on one file. The parent reads it
  // all the while without taking part in any locking.
  constexpr int kProcesses = 8;
  constexpr int kSaves = 50;
  const std::string head = "; shared by all copies\n[general]\nprogram=";
  const std::string tail = "\n\n[other]\nkeep=yes\n";
  test::WriteFile(FFile, head + "/start" + tail);

  // Holds the 401 values that may ever be seen: the start value and 8 times 50 such as
  // "/opt/p3/run 7". Anything else in the file would be a mixture of two saves.
  std::set<std::string> written = {"/start"};
  for (int p = 0; p < kProcesses; ++p)
    for (int s = 0; s < kSaves; ++s) written.insert("/opt/p" + std::to_string(p) + "/run " + std::to_string(s));

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit; by returning it would carry on with the rest of the test
    // run as a second process.
    if (pid == 0) {
      // Each copy also keeps a section of its own: a save that read a stale file
      // would drop the other copies' latest counts.
      bool ok = true;
      for (int s = 0; s < kSaves; ++s) {
        ok &= SaveProgramPath(FFile, "/opt/p" + std::to_string(p) + "/run " + std::to_string(s)).ok();
        ok &= SaveIniValue(FFile, "copy" + std::to_string(p), "count", std::to_string(s)).ok();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }

  int reads = 0;
  // Each pass checks one snapshot before asking who is still running, so at least one read takes
  // place even if the children finish quickly.
  for (size_t running = children.size(); running > 0;) {
    std::string text = ReadBytes(FFile);
    ++reads;
    ASSERT_TRUE(text.starts_with(head)) << text;
    ASSERT_EQ(FindIniValue(text, "other", "keep"), "yes") << text;
    auto value = FindIniValue(text, "general", "program");
    ASSERT_TRUE(value && written.count(*value)) << text;
    running = 0;
    // waitpid gives 0 only for a child that still runs. It gives the pid once when the child has
    // ended and -1 after that, and neither counts as running.
    for (pid_t pid : children)
      if (::waitpid(pid, nullptr, WNOHANG) == 0) ++running;
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);

  std::string text = ReadBytes(FFile);
  auto value = FindIniValue(text, "general", "program");
  ASSERT_TRUE(value);
  // Whichever copy saves the program last, that save is its own last one and so ends in "/run 49".
  EXPECT_TRUE(value->ends_with("/run " + std::to_string(kSaves - 1))) << *value << " is not any copy's last save";
  ASSERT_TRUE(text.starts_with(head + *value + tail)) << text;
  // The copies' sections follow in the order in which their first saves happened, which varies.
  // Each is therefore searched for and cut out, and nothing may remain at the end.
  std::string rest = text.substr(head.size() + value->size() + tail.size());
  for (int p = 0; p < kProcesses; ++p) {
    std::string section = "[copy" + std::to_string(p) + "]\ncount=" + std::to_string(kSaves - 1) + "\n";
    auto at = rest.find(section);
    ASSERT_NE(at, std::string::npos) << "copy " << p << " lost its section or count:\n" << text;
    rest.erase(at, section.size());
  }
  EXPECT_EQ(rest, "") << "unexpected bytes";
  EXPECT_EQ(Names(FScratch.path()), (std::set<std::string>{"vlx32.ini", ".vlx32.ini.lock"}));
  RecordProperty("reads_during_saves", reads);
}

// ---------------------------------------------------------------- crashes and faults

TEST_F(SettingsFile, SaveKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
  constexpr int kKills = 400;
  const std::string head = "; hand-made\r\n[other]\r\nkeep = yes\r\n\r\n[General]\r\n  Program = ";
  const std::string tail = "\r\ncolour=blue\r\n";
  // Values of different lengths, so a file written in part shows.
  const std::string first = "/opt/first";
  // 5012 bytes against 10 for the first value, so the two complete files differ by about 5000
  // bytes.
  const std::string second = "/opt/second/" + std::string(5000, 's');
  const std::string firstFile = head + first + tail, secondFile = head + second + tail;
  test::WriteFile(FFile, firstFile);

  // A kill lands somewhere in one save: let the delays span a few of them.
  auto start = std::chrono::steady_clock::now();
  // Odd rounds write the first value, so after the tenth the file equals firstFile again. These
  // saves also create the lock file that the count of leftovers below relies on.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(SaveProgramPath(FFile, i % 2 ? first : second).ok());
  auto perSave = (std::chrono::steady_clock::now() - start) / 10;
  // With 200 microseconds per save the delays run from 0 to 600; the lower bound of 300 keeps the
  // range from shrinking to almost nothing on a fast disk.
  auto span = std::max<std::chrono::nanoseconds>(3 * perSave, std::chrono::microseconds(300));

  // Takes GoogleTest's seed, so a run with the same seed draws the same delays.
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  std::uniform_int_distribution<std::int64_t> delay(0, span.count());
  int firstSeen = 0, secondSeen = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    // The child never leaves this loop by itself. SIGKILL can't be caught, so nothing in it gets
    // to clean up, and the parent waits for its end before it looks at the file.
    if (saver == 0) {
      for (;;) {
        SaveProgramPath(FFile, second);
        SaveProgramPath(FFile, first);
      }
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(delay(random)));
    ::kill(saver, SIGKILL);
    ::waitpid(saver, nullptr, 0);

    ASSERT_TRUE(fs::is_regular_file(FFile)) << "missing after kill " << kill;
    std::string text = ReadBytes(FFile);
    ASSERT_TRUE(text == firstFile || text == secondFile)
        << "torn after kill " << kill << ": " << text.size() << " bytes";
    (text == firstFile ? firstSeen : secondSeen)++;
    // Each save clears what the killed ones left, so at most one is ever there.
    int leftovers = static_cast<int>(Names(FScratch.path()).size()) - 2;
    // The two names subtracted above are the settings file and its lock.
    ASSERT_LE(leftovers, 1) << "temporaries pile up";
  }
  // A save right after the last kill must still work, which fails if a dead process could keep the
  // lock, and it must also remove what that process left.
  ASSERT_TRUE(SaveProgramPath(FFile, first).ok());
  EXPECT_EQ(ReadBytes(FFile), firstFile);
  EXPECT_EQ(Names(FScratch.path()), (std::set<std::string>{"vlx32.ini", ".vlx32.ini.lock"}));
  std::printf("%d kills: old file %d times, new file %d, never torn; one save takes %lld us\n", kKills,
              firstSeen, secondSeen, static_cast<long long>(perSave.count() / 1000));
}

// Writes to `file` until the filesystem refuses, then gives back `spare` bytes.
void FillFilesystem(const fs::path& file, std::size_t spare) {
  // Meant for the small filesystem only: it writes until the space is gone, however much there is.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  off_t size = 0;
  // Adds up what was really written, since the last write before the refusal may be a short one.
  for (ssize_t put; (put = ::write(fd, block.data(), block.size())) > 0;) size += put;
  // Kept at once, because ftruncate and close may overwrite errno. The assertions wait until the
  // descriptor is closed, as a failed one returns from here.
  int error = errno;
  // With 200000 bytes written and 8192 to spare, the file is cut to 191808; if less than the spare
  // was written, it is emptied.
  int truncated = ::ftruncate(fd, size > static_cast<off_t>(spare) ? size - static_cast<off_t>(spare) : 0);
  ::close(fd);
  ASSERT_EQ(error, ENOSPC);
  ASSERT_EQ(truncated, 0);
}

// Takes every free inode.
void UseAllInodes(const fs::path& dir) {
  for (int i = 0;; ++i) {
    // The files stay empty, so inodes run out while there is still room for data.
    int fd = ::open((dir / ("i" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      return;
    }
    ::close(fd);
  }
}

// A small tmpfs of our own, in a mount namespace of this process's own.
class SmallFilesystem : public SettingsFile {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp and leaves the test body out, but TearDown still runs; this is
    // why FMounted is set only after the mount succeeded.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    // A new namespace begins with the sharing of the old one. Without this step the tmpfs below
    // could spread to the rest of the system, so it must come before the mount.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "mounts stay shared: " << std::strerror(errno);
    FMount = FScratch / "mnt";
    fs::create_directory(FMount);
    // 256 KiB and 64 inodes are few enough to be used up in a moment.
    if (::mount("vlx32-test", FMount.c_str(), "tmpfs", 0, "size=256k,nr_inodes=64,mode=0755") != 0)
      GTEST_SKIP() << "tmpfs refused: " << std::strerror(errno);
    FMounted = true;
    // Moves the inherited path onto the small filesystem; tests that use FFile then save there.
    FFile = FMount / "vlx32.ini";
  }
  void TearDown() override {
    // Detaches the mount even if something in it is still open, and does so before the fixture's
    // members, the scratch folder among them, are destroyed.
    if (FMounted) ::umount2(FMount.c_str(), MNT_DETACH);
  }

  fs::path FMount;
  bool FMounted = false;
};

struct FaultRow {
  const char* name;
  // Receives the mount's folder rather than the settings file, because the faults concern the
  // whole filesystem. A plain function pointer is enough, as the lambdas capture nothing.
  void (*setUp)(const fs::path& mount);
  int error;
};
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class WriteFault : public SmallFilesystem, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(WriteFault, FailsWithTheMessageAndKeepsTheOldFile) {
  // Large enough that its copy needs many blocks; the new value makes it grow.
  const std::string before = "; hand-made\n[general]\nprogram=/old\n[pad]\nx=" + std::string(20000, 'p') + "\n";
  test::WriteFile(FFile, before);
  // Writes the value that is already there, so the bytes still equal `before`.
  ASSERT_TRUE(SaveProgramPath(FFile, "/old").ok());  // the lock file exists, as after any earlier save
  GetParam().setUp(FMount);
  // Taken after the fault is set up, so the filler or the files that use up the inodes belong to
  // the expected names.
  auto namesBefore = Names(FMount);

  SaveResult result = SaveProgramPath(FFile, "/new/and/longer");
  EXPECT_EQ(result.error, GetParam().error) << std::strerror(result.error);
  EXPECT_EQ(result.message, kFailMessage);
  EXPECT_TRUE(ReadBytes(FFile) == before) << "the file changed";
  EXPECT_EQ(Names(FMount), namesBefore) << "a temporary file was left behind";
}

// With 8192 bytes free, a new copy of more than 20000 can be begun but not finished, which tests
// the clean-up of a half-written file; with no space or no inode it fails sooner.
INSTANTIATE_TEST_SUITE_P(
    Settings, WriteFault,
    ::testing::Values(FaultRow{"DiskFull", [](const fs::path& m) { FillFilesystem(m / "filler", 0); }, ENOSPC},
                      FaultRow{"RoomForPartOfTheFile",
                               [](const fs::path& m) { FillFilesystem(m / "filler", 8192); }, ENOSPC},
                      FaultRow{"NoInodeLeft", [](const fs::path& m) { UseAllInodes(m); }, ENOSPC},
                      FaultRow{"ReadOnlyMount",
                               [](const fs::path& m) {
                                 ASSERT_EQ(::mount(nullptr, m.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                                     << std::strerror(errno);
                               },
                               EROFS}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- another reader

TEST_F(SettingsFile, IndependentIniReaderAgrees) {
  // configparser is strict about duplicates and reads values whole, without our
  // quote rule, so the file and values are ones both readers must agree on.
  const char* script =
      "import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None)\n"
      "c.read(sys.argv[1], encoding='utf-8')\n"
      "sys.stdout.write(c['general']['program'].encode('utf-8').hex() + ' ' + c['other']['keep'])\n";
  // The script turns interpolation off, so "100%(x)s" is read as it stands, and prints the value
  // in hex, so the result doesn't depend on the encoding of Python's standard output.
  const std::vector<std::string> values = {
      "/opt/My Programs/run me", "/a;b", "/a=b", "/a#b", "#/a", ";/a", "[general]", "/home/jörg/Übung €",
      "", "100%(x)s", "/" + std::string(3999, 'p')};
  // The section is there without the key, so the first save adds the line and the later ones
  // replace it.
  test::WriteFile(FFile, "; hand-made\r\n[other]\r\nkeep = yes\r\n\r\n[general]\r\ncolour=blue\r\n");
  for (const auto& value : values) {
    SCOPED_TRACE(value.substr(0, 40));
    ASSERT_TRUE(SaveProgramPath(FFile, value).ok());
    RunResult result = RunProgram({VLX32_PYTHON, "-c", script, FFile.string()});
    ASSERT_EQ(result.exitCode, 0) << result.out;
    std::string hex;
    // Unsigned, so bytes from 0x80 up give valid indexes: the first byte of ö, 0xC3, becomes "c3".
    // An empty value leaves just " yes" to compare.
    for (unsigned char c : value) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    EXPECT_EQ(result.out, hex + " yes");
  }
}

}  // namespace
}  // namespace vlx32
