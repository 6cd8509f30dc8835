/*
 * Checks vlx32's command line from raw arguments to exit status: which file is launched and in
 * which priority class, the countdown that follows, and the exact line and status for each
 * outcome. ParameterCheckTest passes arguments through CommandLineParameters into
 * TCommandLineMode::ParameterCheck, with a launcher that only records its calls. Fixtures derived
 * from it reuse the scratch folder for stat errors and for real LaunchProgram failures, whose
 * result goes on to StartReport and StartStatus. The output tests write into pipes to see error
 * codes, signals and text. The final test joins TCommandLineStart and TCommandLineMode as one
 * whole run.
 */
#include "launch/command_line.h"

#include "core/deadline_io.h"
#include "core/unique_fd.h"
#include "launch/priority.h"
#include "tests/support/class_flags.h"
#include "tests/support/probe_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <csignal>
#include <cstring>
#include <optional>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;

struct Call {
  std::string path;
  std::uint32_t flags;
};

// The parameter check against a folder of fixtures, with a launcher that records.
class ParameterCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(FScratch / "prog", "#!/bin/sh\n", fs::perms::owner_all);
    fs::create_directory(FScratch / "folder");
    // A modification time of 0 is a valid date and must not pass for "no such file"; the row
    // FileDated1970Starts depends on this fixture.
    test::WriteFile(FScratch / "old", "#!/bin/sh\n", fs::perms::owner_all);
    utimbuf epoch{0, 0};  // 1970-01-01, as reproducible builds date their files
    ASSERT_EQ(utime((FScratch / "old").c_str(), &epoch), 0);
    fs::create_symlink(FScratch / "prog", FScratch / "link");
    // Creating a link does not look at its target, so this succeeds although "gone" is never made.
    // Following the link later gives ENOENT.
    fs::create_symlink(FScratch / "gone", FScratch / "dangling");
  }

  // Runs vlx32's command line `args` (without the starter's own name).
  bool Check(std::vector<const char*> args) {
    // CommandLineParameters takes a whole argument vector, starter's name first, so the name is
    // put in front here and the tests list only what a user would type after it.
    args.insert(args.begin(), "vlx32");
    std::vector<std::string> parameters = CommandLineParameters(args);
    // The launcher notes its arguments and reports success without starting anything. The path is
    // copied into a string because a string_view does not own its bytes. FMode lives as long as
    // the test, so a second Check in one test meets the state the first one left.
    return FMode.ParameterCheck(parameters, [this](std::string_view path, std::uint32_t flags) {
      FCalls.push_back({std::string(path), flags});
      return true;
    });
  }

  // Returns a temporary: a c_str() taken from it is valid only to the end of the full expression,
  // which is why the tests call Path inside the Check call itself.
  std::string Path(const char* name) { return (FScratch / name).string(); }

  test::ScratchDir FScratch;
  TCommandLineMode FMode;
  std::vector<Call> FCalls;
};

struct Row {
  const char* name;
  std::vector<const char*> args;  // "@x" is the fixture x, with its folder
  bool launches;
  std::uint32_t flags;            // FPriorityFlags afterwards
  // googletest finds PrintTo by argument lookup and prints the row's name; without it a failure
  // would show the struct as raw bytes.
  friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

// Joins the fixture folder with the table: each row is a test of its own, with a fresh scratch
// folder, mode and call list.
class ParameterCheckTableTest : public ParameterCheckTest, public ::testing::WithParamInterface<Row> {};

using namespace test::flags;

TEST_P(ParameterCheckTableTest, SelectsTheClassAndLaunchesOnlyAnExistingFile) {
  const Row& row = GetParam();
  std::vector<std::string> storage;
  // args keeps pointers into these strings. Growing the vector would move them, and a short string
  // carries its bytes inside the object, so its pointer would dangle; reserving the full size up
  // front rules that out.
  storage.reserve(row.args.size());
  std::vector<const char*> args;
  for (const char* arg : row.args) {
    storage.push_back(arg[0] == '@' ? Path(arg + 1) : arg);
    args.push_back(storage.back().c_str());
  }
  EXPECT_EQ(Check(args), row.launches);
  // The class is checked for rows that launch nothing too: {"@folder", "/H"} leaves kHigh behind
  // although the folder is refused.
  EXPECT_EQ(FMode.FPriorityFlags, row.flags);
  EXPECT_EQ(FMode.FCountdownActive, row.launches);
  // ASSERT rather than EXPECT, because FCalls[0] below may only be read when the call was
  // recorded.
  ASSERT_EQ(FCalls.size(), row.launches ? 1u : 0u);
  if (row.launches) {
    // Empty parameters are dropped before the file is chosen, so the expected path is the first
    // non-empty one: for {"", "@prog", "", "/H"} that is the path of prog, at index 1.
    auto first = std::find_if(storage.begin(), storage.end(), [](const auto& s) { return !s.empty(); });
    EXPECT_EQ(FCalls[0].path, *first) << "launches the parameter itself";
    EXPECT_EQ(FCalls[0].flags, row.flags);
  }
}

// The rows fix the rules of the second parameter: none means idle, I, N, H and R count in either
// case after a slash, and anything else, such as "/HIGH" or "H", still launches but with
// kNoPriorityClass. The file must exist once links are followed. "@p*" and "@pro?" would both
// match prog if they were expanded, so their refusal shows that they are not.
INSTANTIATE_TEST_SUITE_P(
    Switches, ParameterCheckTableTest,
    ::testing::Values(
        Row{"NoSwitchIsIdle", {"@prog"}, true, kIdle},
        Row{"SlashIUpperIsIdle", {"@prog", "/I"}, true, kIdle},
        Row{"SlashILowerIsIdle", {"@prog", "/i"}, true, kIdle},
        Row{"SlashNUpperIsNormal", {"@prog", "/N"}, true, kNormal},
        Row{"SlashNLowerIsNormal", {"@prog", "/n"}, true, kNormal},
        Row{"SlashHUpperIsHigh", {"@prog", "/H"}, true, kHigh},
        Row{"SlashHLowerIsHigh", {"@prog", "/h"}, true, kHigh},
        Row{"SlashRUpperIsRealTime", {"@prog", "/R"}, true, kRealTime},
        Row{"SlashRLowerIsRealTime", {"@prog", "/r"}, true, kRealTime},
        Row{"UnknownSwitchNamesNoClass", {"@prog", "/X"}, true, kNoPriorityClass},
        Row{"HWithoutSlashNamesNoClass", {"@prog", "H"}, true, kNoPriorityClass},
        Row{"SwitchIsComparedWhole", {"@prog", "/HIGH"}, true, kNoPriorityClass},
        Row{"EmptyParametersAreDropped", {"", "@prog", "", "/H"}, true, kHigh},
        Row{"ThirdParameterChangesNothing", {"@prog", "/H", "/N"}, true, kHigh},
        Row{"FileDated1970Starts", {"@old", "/N"}, true, kNormal},
        Row{"SymbolicLinkToAFileStarts", {"@link"}, true, kIdle},
        Row{"NoParametersStartsNothing", {}, false, kIdle},
        Row{"FolderStartsNothing", {"@folder", "/H"}, false, kHigh},
        Row{"MissingFileStartsNothing", {"@missing"}, false, kIdle},
        Row{"DanglingLinkStartsNothing", {"@dangling"}, false, kIdle},
        Row{"WildcardIsTakenLiterally", {"@p*"}, false, kIdle},
        Row{"QuestionMarkIsTakenLiterally", {"@pro?"}, false, kIdle}),
    [](const auto& info) { return std::string(info.param.name); });

// Three nested folders of 250 characters stay under the 255-byte limit for one name, yet give a
// path of more than 750 bytes, well past 256. The recorded path must equal it byte for byte.
TEST_F(ParameterCheckTest, LongParameterIsNeverCut) {
  std::string name(250, 'x');
  fs::path deep = FScratch.path();
  for (int i = 0; i < 3; ++i) deep /= name;
  fs::create_directories(deep);
  test::WriteFile(deep / "prog", "", fs::perms::owner_all);
  std::string path = (deep / "prog").string();
  ASSERT_GT(path.size(), 256u);
  ASSERT_TRUE(Check({path.c_str()}));
  EXPECT_EQ(FCalls.at(0).path, path);
}

// Ticks one and two return false and the third returns true. The fourth returns true again, so the
// count stays at its end instead of starting over.
TEST_F(ParameterCheckTest, CountdownClosesOnTheThirdTickAfterTheLaunch) {
  FMode.ResetCountdown();
  ASSERT_TRUE(Check({Path("prog").c_str(), "/H"}));
  EXPECT_FALSE(FMode.CountdownStep());
  EXPECT_FALSE(FMode.CountdownStep());
  EXPECT_TRUE(FMode.CountdownStep());
  EXPECT_TRUE(FMode.CountdownStep()) << "a close that did not happen is asked for again";
}

TEST_F(ParameterCheckTest, WithoutALaunchTheCountdownNeverRuns) {
  ASSERT_FALSE(Check({Path("missing").c_str()}));
  for (int tick = 0; tick < 1000; ++tick) ASSERT_FALSE(FMode.CountdownStep());
  // A thousand ticks without a launch use up nothing: the counter still holds its full starting
  // value, so a launch made later would get the whole countdown.
  EXPECT_EQ(FMode.FCountdownTicks, TCommandLineMode::kCountdownTicks);
}

// One tick is spent before the second Check and two after it, so the close falls on the third tick
// overall. Had the second Check restarted the countdown, the last line would still see false.
TEST_F(ParameterCheckTest, LaterActivationsNeverLaunchAgain) {
  ASSERT_TRUE(Check({Path("prog").c_str(), "/R"}));
  EXPECT_FALSE(FMode.CountdownStep());
  EXPECT_FALSE(Check({Path("prog").c_str(), "/R"}));
  EXPECT_EQ(FCalls.size(), 1u);
  EXPECT_FALSE(FMode.CountdownStep()) << "the countdown goes on where it stood";
  EXPECT_TRUE(FMode.CountdownStep());
}

// ParameterCheck returns true when it handed a file to the launcher, not when the launcher
// succeeded. Here the launcher returns false, and the countdown is armed all the same.
TEST_F(ParameterCheckTest, FailedLaunchStillCountsDown) {
  std::vector<std::string> parameters{Path("prog")};
  ASSERT_TRUE(FMode.ParameterCheck(parameters, [](std::string_view, std::uint32_t) { return false; }));
  EXPECT_TRUE(FMode.FCountdownActive);
}

// Only a launch makes the check final. The first call finds no file and leaves the mode open, so
// the same path launches once the file exists.
TEST_F(ParameterCheckTest, ACheckThatFoundNothingRunsAgainOnTheNextActivation) {
  ASSERT_FALSE(Check({Path("later").c_str()}));
  test::WriteFile(FScratch / "later", "", fs::perms::owner_all);
  EXPECT_TRUE(Check({Path("later").c_str()}));
}

// The one line a command-line start leaves on standard error.
struct ReportRow {
  const char* name;
  std::uint32_t requested;
  LaunchResult result;
  const char* line;
  friend void PrintTo(const ReportRow& row, std::ostream* out) { *out << row.name; }
};

class StartReportTest : public ::testing::TestWithParam<ReportRow> {};

TEST_P(StartReportTest, SaysWhatBecameOfTheStartInOneLine) {
  EXPECT_EQ(StartReport("/opt/my prog", GetParam().requested, GetParam().result), GetParam().line);
}

// A successful result whose granted class may differ from the requested one; StartReport is tested
// on exactly that difference.
LaunchResult Started(std::uint32_t granted, int nice = 0) {
  return {.pid = 42, .stage = LaunchStage::None, .error = 0, .grantedFlags = granted, .nice = nice};
}
// The doubled backslash puts the four characters \x20 into the name, the way systemd escapes a
// blank in a unit name. The report must repeat them as they are, not turn them back into a blank.
LaunchResult InScope(std::uint32_t granted, int nice, int weight) {
  LaunchResult result = Started(granted, nice);
  result.scope = "app-vlx32-my\\x20prog-1a.scope";
  result.scopeCpuWeight = weight;
  return result;
}
LaunchResult Failed(LaunchStage stage, int error) { return {.pid = -1, .stage = stage, .error = error, .grantedFlags = 0}; }

// Silence means the granted class equals the requested one, in a scope or not. A lowered class
// names the nice value reached and the right that was lacking; inside a scope the CPU weight takes
// the place of the class name. A failure in the Exec stage gives only the system's error text,
// while the Fork stage first says that no process could be created.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, StartReportTest,
    ::testing::Values(
        ReportRow{"StartedInTheClassAskedForSaysNothing", kHigh, Started(kHigh), ""},
        ReportRow{"NoClassNamedSaysNothing", kNoPriorityClass, Started(kNoPriorityClass), ""},
        ReportRow{"HighLoweredToNormal", kHigh, Started(kNormal),
                  "vlx32: /opt/my prog: started with normal priority at nice 0: no right to high priority\n"},
        ReportRow{"RealTimeLoweredToHigh", kRealTime, Started(kHigh, -5),
                  "vlx32: /opt/my prog: started with high priority at nice -5: no right to real-time priority\n"},
        ReportRow{"HighWithoutRightInItsScopeNamesTheScopesWeight", kHigh, InScope(kNormal, 0, 932),
                  "vlx32: /opt/my prog: started at nice 0 in its scope app-vlx32-my\\x20prog-1a.scope with CPU weight "
                  "932: no right to high priority\n"},
        ReportRow{"InTheClassAskedForInAScopeSaysNothing", kHigh, InScope(kHigh, -10, 932), ""},
        ReportRow{"NoProgramFile", kIdle, Failed(LaunchStage::Exec, ENOEXEC),
                  "vlx32: /opt/my prog: not started: Exec format error\n"},
        ReportRow{"NoRightToRun", kIdle, Failed(LaunchStage::Exec, EACCES),
                  "vlx32: /opt/my prog: not started: Permission denied\n"},
        ReportRow{"NoProcessLeft", kNormal, Failed(LaunchStage::Fork, EAGAIN),
                  "vlx32: /opt/my prog: not started: cannot create a process: Resource temporarily unavailable\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct GroupReportRow {
  const char* name;
  int error;
  const char* line;
  friend void PrintTo(const GroupReportRow& row, std::ostream* out) { *out << row.name; }
};

class GroupNiceReportTest : public ::testing::TestWithParam<GroupReportRow> {};

// 19 is the nice value asked for and appears in each line. ENOENT and ETIMEDOUT get a wording of
// their own, and EACCES shows the plain system text.
TEST_P(GroupNiceReportTest, SaysWhyTheGroupStaysAtNiceZero) {
  EXPECT_EQ(GroupNiceReport("/opt/my prog", 19, GetParam().error), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, GroupNiceReportTest,
    ::testing::Values(
        GroupReportRow{"NoProc", ENOENT, "vlx32: /opt/my prog: its session group stays at nice 0, not 19: /proc is not mounted\n"},
        GroupReportRow{"RateLimitHeldItPastTheBound", ETIMEDOUT,
                       "vlx32: /opt/my prog: its session group stays at nice 0, not 19: the kernel's limit of one group "
                       "change per 100 ms kept it waiting for 60 s\n"},
        GroupReportRow{"RefusedWrite", EACCES,
                       "vlx32: /opt/my prog: its session group stays at nice 0, not 19: Permission denied\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// What stat finds of the first parameter, said before any window and as a status.
struct FileRow {
  const char* name;
  const char* fixture;  // under the scratch folder; made by SetUp
  int error;
  const char* says;     // after "vlx32: PATH: "
  int status;
  friend void PrintTo(const FileRow& row, std::ostream* out) { *out << row.name; }
};

class ProgramFileTest : public ParameterCheckTest, public ::testing::WithParamInterface<FileRow> {
 protected:
  // The base fixtures come first because the rows also use prog, folder and dangling. The two
  // links name each other, so following either one ends in ELOOP.
  void SetUp() override {
    ParameterCheckTest::SetUp();
    fs::create_symlink(FScratch / "loop-b", FScratch / "loop-a");
    fs::create_symlink(FScratch / "loop-a", FScratch / "loop-b");
  }
};

TEST_P(ProgramFileTest, SaysWhatTheFirstParameterIsAndExitsAsEnvDoes) {
  const FileRow& row = GetParam();
  std::string path = Path(row.fixture);
  int error = ProgramFileError(path);
  EXPECT_EQ(error, row.error) << std::strerror(error);
  // An error of 0 must give an empty report, not a line with nothing after the colon; the row
  // marks this with an empty says.
  EXPECT_EQ(ProgramFileReport(path, error), row.says[0] ? "vlx32: " + path + ": " + row.says + "\n" : "");
  EXPECT_EQ(ProgramFileStatus(error), row.status);
}

// The status follows the error: 0 for a usable file, 127 for ENOENT, 126 for something that is
// there or blocked on the way. A folder counts as EISDIR although stat succeeds on it, and a
// dangling link shares ENOENT with a missing file but is told apart in the text.
INSTANTIATE_TEST_SUITE_P(
    Files, ProgramFileTest,
    ::testing::Values(
        FileRow{"FileIsFine", "prog", 0, "", 0},
        FileRow{"MissingFile", "missing", ENOENT, "no such file", 127},  // a full path: no search path to name
        FileRow{"DanglingLink", "dangling", ENOENT, "a symbolic link to nothing; no such file", 127},
        FileRow{"Folder", "folder", EISDIR, "is a folder", 126},
        FileRow{"LinkLoop", "loop-a", ELOOP, "the symbolic links on the way form a loop", 126},
        FileRow{"FileOnTheWay", "prog/x", ENOTDIR, "Not a directory", 126}),
    [](const auto& info) { return std::string(info.param.name); });

// A name with control characters is put in quotes and escaped, so a line feed cannot split the
// report and an escape sequence cannot clear the terminal. Blanks and quote marks alone do not
// cause quoting. The bare name also brings the remark on the search path, which a full path does
// not get.
TEST(ProgramFileReport, StaysOneLineWhateverTheName) {
  EXPECT_EQ(ProgramFileReport("line\nfeed", ENOENT),
            "vlx32: \"line\\nfeed\": no such file; the search path is not used\n");
  EXPECT_EQ(ProgramFileReport("\x1b[2Jwiped", EISDIR), "vlx32: \"\\x1b[2Jwiped\": is a folder\n");
  EXPECT_EQ(ProgramFileReport("it's \"quoted\" here", EISDIR), "vlx32: it's \"quoted\" here: is a folder\n");
}

// The second parameter alone is judged: {"prog", "/X", "/N"} names /X and does not fall back to
// the valid /N after it.
TEST(SwitchReport, NamesTheSwitchNotUnderstoodAndOnlyThatOne) {
  using P = std::vector<std::string>;
  const std::string tail = ": switch not understood (not /I, /N, /H or /R); the program gets no priority class\n";
  EXPECT_EQ(SwitchReport(P{"prog", "H"}), "vlx32: H" + tail);
  EXPECT_EQ(SwitchReport(P{"prog", "/X", "/N"}), "vlx32: /X" + tail);
  EXPECT_EQ(SwitchReport(P{"prog", "/h", "junk"}), "") << "a third parameter is ignored";
  EXPECT_EQ(SwitchReport(P{"prog"}), "");
  EXPECT_EQ(SwitchReport(P{}), "");
}

// A real launch of a file that cannot run: the line names what is wrong, and the
// status tells "not there" (127) from "cannot run" (126).
struct ExecRow {
  const char* name;
  const char* content;
  fs::perms perms;
  const char* says;  // after "vlx32: PATH: not started: "
  int status;
  friend void PrintTo(const ExecRow& row, std::ostream* out) { *out << row.name; }
};

class ExecFailureTest : public ParameterCheckTest, public ::testing::WithParamInterface<ExecRow> {};

constexpr fs::perms kRunnable = fs::perms::owner_all;
// No execute bit at all, so exec fails with EACCES even for root, who needs at least one such bit
// to be set.
constexpr fs::perms kReadable = fs::perms::owner_read | fs::perms::owner_write;

// Unlike the recording launcher of Check, LaunchProgram really tries to execute the file here. The
// same result then feeds both the line and the status, so the two must agree on the cause.
TEST_P(ExecFailureTest, NamesTheCauseAndExitsAsEnvDoes) {
  const ExecRow& row = GetParam();
  test::WriteFile(FScratch / "script", row.content, row.perms);
  std::string path = Path("script");
  LaunchResult result = LaunchProgram(path, kNormal);
  ASSERT_FALSE(result.ok()) << "started";
  EXPECT_EQ(StartReport(path, kNormal, result), "vlx32: " + path + ": not started: " + row.says + "\n");
  EXPECT_EQ(StartStatus(result), row.status);
}

// A missing interpreter makes exec report ENOENT for a script that exists, so the line names the
// interpreter and the status is 127. The name starts after any blanks and ends before "-e". The
// kernel does not strip a carriage return, so "#!/bin/sh\r\n" asks for a file called "/bin/sh\r".
// The folder "/" as interpreter exists but cannot be executed, hence 126.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ExecFailureTest,
    ::testing::Values(
        ExecRow{"NoRightToRun", "#!/bin/sh\n", kReadable, "Permission denied: this user may not run the file", 126},
        ExecRow{"TextWithoutHashBang", "echo hi\n", kRunnable, "Exec format error", 126},
        ExecRow{"MissingInterpreter", "#!/nonexistent/sh -e\necho hi\n", kRunnable,
                "interpreter /nonexistent/sh: No such file or directory", 127},
        ExecRow{"InterpreterAfterBlanks", "#! \t/nonexistent/sh\n", kRunnable,
                "interpreter /nonexistent/sh: No such file or directory", 127},
        ExecRow{"CarriageReturnEndsTheLine", "#!/bin/sh\r\necho hi\r\n", kRunnable,
                "interpreter \"/bin/sh\\r\": No such file or directory (the \"#!\" line ends in a carriage "
                "return, a Windows line end)",
                127},
        ExecRow{"InterpreterThatIsAFolder", "#!/\n", kRunnable, "interpreter /: Permission denied", 126}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParameterCheckTest, AProgramWhoseLoaderIsMissingSaysSo) {
  // /bin/true with the loader it names (its ELF interpreter) renamed to one that
  // does not exist: exec says ENOENT of a file that is plainly there.
  std::string bytes;
  {
    UniqueFd in(open("/bin/true", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in);
    ASSERT_EQ(io::ReadToEnd(in.get(), bytes, 16 << 20).error, 0);
  }
  // The loader's name, where the program headers place it (PT_INTERP): the bytes
  // around it are whatever the linker put there.
  ASSERT_GE(bytes.size(), sizeof(ElfW(Ehdr)));
  ElfW(Ehdr) file;
  // Copied out rather than read through a cast pointer, since the bytes of a string need not be
  // aligned for the header struct.
  std::memcpy(&file, bytes.data(), sizeof file);
  ASSERT_EQ(std::memcmp(file.e_ident, ELFMAG, SELFMAG), 0) << "/bin/true is no ELF file";
  // The loop below steps by sizeof program, which finds the right entries only if the file's own
  // entry size is the same.
  ASSERT_EQ(file.e_phentsize, sizeof(ElfW(Phdr)));
  std::optional<ElfW(Phdr)> interp;
  for (unsigned i = 0; i < file.e_phnum; ++i) {
    ElfW(Phdr) program;
    std::size_t at = file.e_phoff + i * sizeof program;
    // The offsets come from the file, so each entry is checked to lie within the bytes before it
    // is copied.
    ASSERT_LE(at + sizeof program, bytes.size());
    std::memcpy(&program, bytes.data() + at, sizeof program);
    if (program.p_type == PT_INTERP) interp = program;
  }
  if (!interp) GTEST_SKIP() << "/bin/true names no loader (static?)";
  ASSERT_LE(interp->p_offset + interp->p_filesz, bytes.size());
  std::string loader = bytes.substr(interp->p_offset, interp->p_filesz);
  // p_filesz counts the terminating zero byte, which must go before the name is compared with the
  // text of the report.
  loader.resize(std::strlen(loader.c_str()));
  std::size_t base = loader.rfind('/') + 1;  // "/lib64/ld-linux-x86-64.so.2": "/lib64/Xd-..."
  ASSERT_LT(base, loader.size()) << loader;
  loader[base] = 'X';
  // One byte replaces one byte, so the name keeps its length and every offset and size in the
  // headers still holds. loader gets the same change because the expected line quotes it.
  bytes[interp->p_offset + base] = 'X';
  test::WriteFile(FScratch / "no-loader", bytes, fs::perms::owner_all);
  std::string path = Path("no-loader");
  LaunchResult result = LaunchProgram(path, kNormal);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(StartReport(path, kNormal, result), "vlx32: " + path + ": not started: No such file or directory: " +
                                                    "the program's loader " + loader + " is missing\n");
  EXPECT_EQ(StartStatus(result), 127);
}

TEST_F(ParameterCheckTest, AFifoThatMayBeRunIsNotReadToExplainIt) {
  std::string path = Path("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0700), 0);
  // Linux opens a FIFO for reading and writing at once without waiting for a peer, where opening
  // it only for writing would block. The descriptor also keeps a writer present, so a reader would
  // wait instead of seeing the end.
  UniqueFd writer(open(path.c_str(), O_RDWR | O_CLOEXEC));  // a read of it would wait for ever
  ASSERT_TRUE(writer);
  LaunchResult result = LaunchProgram(path, kNormal);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(StartReport(path, kNormal, result), "vlx32: " + path + ": not started: Permission denied\n");
  EXPECT_EQ(StartStatus(result), 126);
}

// The stage decides first: failures in Fork or Pipe are vlx32's own and give 125. In the Exec
// stage the error decides, 127 for ENOENT and 126 for ENOEXEC.
TEST(StartStatus, OwnFailuresAre125) {
  EXPECT_EQ(StartStatus(Started(kIdle)), 0);
  EXPECT_EQ(StartStatus(Failed(LaunchStage::Fork, EAGAIN)), 125);
  EXPECT_EQ(StartStatus(Failed(LaunchStage::Pipe, EMFILE)), 125);
  EXPECT_EQ(StartStatus(Failed(LaunchStage::Exec, ENOEXEC)), 126);
  EXPECT_EQ(StartStatus(Failed(LaunchStage::Exec, ENOENT)), 127);
}

// One descriptor pair: what a writer gets and what a reader saw.
class Pipe {
 public:
  // EXPECT, since googletest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  Pipe() { EXPECT_EQ(pipe2(FEnds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int Read() const { return FEnds[0]; }
  int Write() const { return FEnds[1]; }
  void CloseRead() { Close(FEnds[0]); }
  void CloseWrite() { Close(FEnds[1]); }
  // The write end is closed first: while it is open a reader never sees the end of the pipe, and
  // ReadToEnd would wait. Nothing reads until this call, so whatever was written before must fit
  // in the pipe's buffer.
  std::string Drain() {
    CloseWrite();
    std::string out;
    io::ReadToEnd(Read(), out, 1 << 20);
    return out;
  }

 private:
  // Takes the array slot by reference and sets it to -1, so a later close or the destructor cannot
  // close a descriptor number that has since been reused. After CloseWrite, Write() therefore
  // returns -1.
  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int FEnds[2] = {-1, -1};
};

// sigpending covers signals pending for this thread and for the whole process. A signal shows up
// here only while it is blocked; otherwise it would already have been delivered.
bool SigPipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(WriteText, APipeNobodyReadsGivesEpipeAndNoSignal) {
  Pipe pipe;
  pipe.CloseRead();
  sigset_t before, after;
  // With a null new set the call changes nothing and only reads the current mask; sigaction below
  // is used in the same way.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  EXPECT_EQ(WriteText(pipe.Write(), "vlx32: a report\n"), EPIPE);  // a SIGPIPE would end the test here
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_FALSE(SigPipePending()) << "the signal the write raised is left pending";
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE)) << "the signal mask is not restored";
  struct sigaction action{};
  sigaction(SIGPIPE, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_DFL) << "programs started later would inherit an ignored SIGPIPE";
}

TEST(WriteText, ASigPipeAlreadyPendingIsLeftAlone) {
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // SIGPIPE has to be blocked before it is raised, or its default action would end the test. Once
  // pending, it stands for a signal that was there before WriteText began.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  pthread_kill(pthread_self(), SIGPIPE);
  Pipe pipe;
  pipe.CloseRead();
  EXPECT_EQ(WriteText(pipe.Write(), "x"), EPIPE);
  EXPECT_TRUE(SigPipePending()) << "someone else's signal was taken";
  const timespec now{};
  // Takes the pending signal without waiting, as the timeout is zero. It must come before the mask
  // is restored, because unblocking SIGPIPE while it is pending would end the process.
  sigtimedwait(&pipeSignal, nullptr, &now);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// 1 MiB is far more than a pipe holds by default (64 KiB on Linux), and the read end stays open,
// so the write stalls rather than failing with EPIPE. Only the 50 ms bound can end it.
TEST(WriteText, AFullPipeThatNobodyEmptiesEndsAtTheBound) {
  Pipe pipe;
  std::string big(1 << 20, 'x');
  EXPECT_EQ(WriteText(pipe.Write(), big, std::chrono::milliseconds(50)), ETIMEDOUT);
}

// --help and --version: the text on standard output, or a write error said on
// standard error and a status that is not 0.
struct AnswerRow {
  const char* name;
  const char* request;
  const char* out;  // "full", "closed" or "pipe"
  int status;
  const char* error;  // standard error
  friend void PrintTo(const AnswerRow& row, std::ostream* out) { *out << row.name; }
};

class AnswerRequestTest : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(AnswerRequestTest, WritesTheTextOrSaysItCouldNot) {
  const AnswerRow& row = GetParam();
  Pipe out, err;
  int fd = out.Write();
  UniqueFd full;
  std::string kind = row.out;
  if (kind == "full") {
    // Each write to /dev/full fails with ENOSPC, which gives a full disk without filling one.
    full.Reset(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    fd = full.get();
  } else if (kind == "closed") {
    out.CloseWrite();
    fd = out.Write();  // -1, as a closed descriptor 1 is to write(2)
  }
  std::vector<std::string> parameters{row.request};
  std::optional<int> status = AnswerRequest(parameters, fd, err.Write());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, row.status);
  // Checked for successful rows too: when the text went out, standard error must stay empty.
  EXPECT_EQ(err.Drain(), row.error);
  if (kind == "pipe") {
    std::string text = out.Drain();
    // Of the rows that use a pipe, only "-V" asks for the version, so the other one must yield the
    // usage text. "--version" occurs only with the full device, where no text can be read back.
    EXPECT_EQ(text, std::string(row.request) == "-V" ? "vlx32 " VLX32_TEST_VERSION "\n" : std::string(UsageText()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, AnswerRequestTest,
    ::testing::Values(
        AnswerRow{"VersionByItsShortSwitch", "-V", "pipe", 0, ""},
        AnswerRow{"HelpToAPipe", "--help", "pipe", 0, ""},
        AnswerRow{"HelpIntoAFullDisk", "--help", "full", 125, "vlx32: write error: No space left on device\n"},
        AnswerRow{"VersionIntoAFullDisk", "--version", "full", 125, "vlx32: write error: No space left on device\n"},
        AnswerRow{"HelpIntoAClosedOutput", "-h", "closed", 125, "vlx32: write error: Bad file descriptor\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsageText, SaysEveryExitStatus) {
  std::string_view usage = UsageText();
  for (const char* piece : {"-V, --version", "125", "126", "127", "-- COMMAND [ARGUMENT...]"})
    EXPECT_NE(usage.find(piece), std::string_view::npos) << piece;
}

// The exit status of a whole run, with the window or without.
TEST_F(ParameterCheckTest, ExitStatusOfTheRun) {
  using Own = TCommandLineStart::OwnFailure;
  auto run = [&](std::vector<std::string> parameters, Own own) {
    // Declared before start, so the descriptor that start was given is still open when start is
    // destroyed.
    Pipe err;
    TCommandLineStart start(std::move(parameters), err.Write());
    TCommandLineMode mode;
    // The check must run before ExitStatus is asked, as it is what calls the launcher from
    // start.Launch(). That launcher starts the file for real.
    mode.ParameterCheck(start.Parameters(), start.Launch());
    return start.ExitStatus(own);
  };
  test::WriteFile(FScratch / "true", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
  EXPECT_EQ(run({}, Own::None), 0) << "the window closed";
  EXPECT_EQ(run({}, Own::NoWindow), 125);
  // The own failure counts differently by case: without a program, both a missing window and
  // unsaved settings give 125. With a program that started, only NotSaved does.
  EXPECT_EQ(run({}, Own::NotSaved), 125);
  EXPECT_EQ(run({Path("true")}, Own::None), 0);
  EXPECT_EQ(run({Path("true")}, Own::NoWindow), 0) << "command-line mode needs no window";
  EXPECT_EQ(run({Path("true")}, Own::NotSaved), 125);
  // The missing program outranks the missing window: 127, not 125.
  EXPECT_EQ(run({Path("missing")}, Own::NoWindow), 127);
  EXPECT_EQ(run({Path("missing")}, Own::None), 127) << "the window closed; the program was never there";
  EXPECT_EQ(run({Path("folder")}, Own::None), 126);
  test::WriteFile(FScratch / "notes", "not a program\n");
  EXPECT_EQ(run({Path("notes")}, Own::None), 126) << "no right to run it";
}

}  // namespace
}  // namespace vlx32
