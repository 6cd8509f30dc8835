/*
 * Checks that one StartAccount value turns into the right sentence in two places: CommandLineLine
 * gives the line for standard error, WindowNote gives the window's text and its failed flag. The
 * table at the end pairs an account with both expected texts, and a single parameterized test runs
 * once per row. Small builders fill in the parts that rows of a kind share, so a row shows what
 * matters to it. Nothing is launched and no file is read: the paths, scopes and error codes are
 * plain data, and rows share no state.
 */
#include "launch/start_report.h"

#include "tests/support/class_flags.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace vlx32 {
namespace {

using namespace test::flags;

// One value, and what each of its two frames makes of it.
struct FrameRow {
  // Ends up in the test's full name through the generator at the end of the table. GoogleTest
  // accepts ASCII letters, digits and underscores there and wants no name twice, so a new row
  // needs a unique name without spaces or hyphens.
  const char* name;
  // Rows set the fields they need by name and the rest keep their defaults, so an account without
  // asked and given reads "Started with inherited priority". Designated initializers must follow
  // the order in which StartAccount declares its fields. The meaning of nice depends on happened:
  // in StartedLower it is the level the program runs at ("at nice -5"), in GroupNiceUnset it is
  // the level that was not reached ("stays at nice 0, not 19").
  StartAccount account;
  // The whole output, with the "vlx32: " prefix and the closing line feed, or an empty string when
  // there is nothing to report. A start as asked is silent here, except when a sandbox leaves a
  // scope whose CPU weight is idle or otherwise not the default: weight 100 gives no line, an idle
  // scope does.
  const char* line;  // on the command line's standard error
  // Has neither the prefix nor the line feed. It is not simply the line without them: a missing
  // file gains "not started: " here, a command form such as "vlx32 /I -- make -C 'a b'" is
  // dropped, and a start as asked has a text although the line is empty.
  const char* note;  // in the window
  // True for NoProgramFile, NoCommand and NotStarted. The other kinds report on a program that
  // runs with less than was asked, or on a switch that was ignored, so they stay false even though
  // the command line prints a complaint for them.
  bool failed;       // the window says the program is not running
  // GoogleTest finds this by argument-dependent lookup and uses it to print the parameter. Without
  // it a failure or a test listing would show the struct as raw bytes.
  friend void PrintTo(const FrameRow& row, std::ostream* out) { *out << row.name; }
};

// Holds no state of its own: what a run needs comes from GetParam(), so rows can run in any order
// or alone through a filter.
class StartAccountTest : public ::testing::TestWithParam<FrameRow> {};

// The checks are EXPECT and not ASSERT, so a wrong command line does not hide a wrong note: a
// change in shared wording shows up in both texts in one run.
TEST_P(StartAccountTest, BothFramesSayTheSameReasonInTheirOwnWords) {
  // A reference is enough, since GoogleTest keeps the parameter alive for the whole test.
  const FrameRow& row = GetParam();
  // Compares the complete text, which also fixes the order of its parts. For a bare name that is
  // the reason, the folder looked in, the remark on the search path, the file found on it, and
  // last the command form in brackets: "no such file in /home/u; the search path is not used; on
  // it: /usr/bin/tool". A link to nothing leaves out the folder and the remark but keeps the file
  // found.
  EXPECT_EQ(CommandLineLine(row.account), row.line);
  // Called once and kept, so the text and the flag checked below come from the same note.
  const StartNote note = WindowNote(row.account);
  // For a lowered start the two texts differ on purpose. Asked real-time and given high at nice
  // -5, the line says "started with high priority at nice -5" and the note leaves the nice level
  // out. In a scope the line gives nice and CPU weight instead of the class, and an idle scope
  // wins over a number: cpuIdle together with cpuWeight 932 reads "CPU weight idle".
  EXPECT_EQ(note.text, row.note);
  // Checked apart from the text because the text does not settle it: the ScopeLate row without a
  // scope has an empty note and is not a failure.
  EXPECT_EQ(note.failed, row.failed);
}

// The subject is a bare name, and that decides part of the wording: with NoSuchFile, "tool" gets
// "the search path is not used", while "/opt/tool" and "sub/tool" do not. Rows that need a slash
// in the name therefore write their account out in full instead of calling this.
StartAccount NoFile(Reason reason) {
  // The cause picks the words, and error is used when no cause is set: ENOTDIR alone reads "Not a
  // directory", whereas IsFolder with EISDIR reads "is a folder" and the system's text for the
  // code does not appear. Where a cause can name something, an empty name falls back to a general
  // phrase, so FolderNotSearchable gives "the folder /srv/x" or else "a folder on the way".
  return {.happened = Happened::NoProgramFile, .subject = "tool", .reason = std::move(reason)};
}
// For a program that is running but did not get a scope, which is why these rows expect failed to
// be false and the same sentence in both places, apart from the prefix and the line feed.
StartAccount NoScope(Reason reason) {
  // How reason.name is shown depends on the cause. A refusal puts the bus error name bare after a
  // colon, while a job result stands in quotes: "failed" becomes ended "failed". A result with a
  // line feed, "fa\niled", must come out escaped inside that one pair of quotes, not quoted a
  // second time. The two timeouts have separate texts, 250 ms for a silent bus and 5250 ms for a
  // late manager.
  return {.happened = Happened::NoScope, .subject = "t", .reason = std::move(reason)};
}
// The subject has a space in it and is still expected without quotes. Quoting starts with
// characters that would break the line: the row with the subject "a\nb" expects it in quotes with
// the line feed escaped, so that one report stays one line.
StartAccount NotStarted(LaunchStage stage, Reason reason) {
  // The stage chooses the words before the error text: Fork with EAGAIN reads "cannot create a
  // process: Resource temporarily unavailable", Pipe with EMFILE reads "cannot create a pipe: Too
  // many open files", and Exec adds nothing, so ENOEXEC reads just "Exec format error". A cause
  // then explains the error further: Interpreter names the interpreter in front of it, and a name
  // ending in a carriage return, "/bin/sh\r", is shown escaped with a hint about Windows line
  // ends.
  return {.happened = Happened::NotStarted, .subject = "/opt/my prog", .stage = stage, .reason = std::move(reason)};
}

// Started from the desktop entry /apps/org.x.Sonde.desktop, whose Name is Sonde.
StartAccount Application(StartAccount account) {
  // Overwrites whatever the row passed in, so rows wrapped in Application leave the subject out.
  // With an entry path set the subject does not appear in the expected texts.
  account.subject = "org.x.Sonde.desktop";
  // Switches the reports from the subject to the application's name. The command line and the
  // failure notes say "Sonde (/apps/org.x.Sonde.desktop)", while a note on a start says just
  // "Started Sonde with ...". When the program itself could not be run, file is put between the
  // name and the reason: "not started: /usr/bin/sonde: Permission denied".
  account.application = "Sonde";
  // Fills the brackets after the name. The rows without it expect the subject there instead, and
  // quotes around name and brackets together when the name has a line feed: "Two\nLines
  // (s.desktop)" is quoted as a whole, but a note on a start quotes "Two\nLines" alone.
  account.entryPath = "/apps/org.x.Sonde.desktop";
  // The account is taken and returned by value, so a row can pass a braced initializer and store
  // the result directly.
  return account;
}

// GoogleTest builds one test per row, named
// Values/StartAccountTest.BothFramesSayTheSameReasonInTheirOwnWords/MissingFile for the first. The
// error wordings, such as "Connection reset by peer" for ECONNRESET, are the C library's own, so
// they depend on the library and its locale and not on the reports. When a sentence changes, both
// texts of its rows need a look. For sandboxes, the first mention of the scope gives its full name
// and a later one says "that scope", so the line and the note split the sentence differently.
INSTANTIATE_TEST_SUITE_P(
    Values, StartAccountTest,
    ::testing::Values(
        FrameRow{"MissingFile", NoFile({.cause = Cause::NoSuchFile, .error = ENOENT}),
                 "vlx32: tool: no such file; the search path is not used\n",
                 "tool: not started: no such file; the search path is not used", true},
        // A name with a slash is never looked for on the search path: nothing to say of it.
        FrameRow{"MissingAbsolutePath",
                 {.happened = Happened::NoProgramFile, .subject = "/opt/tool", .reason = {.cause = Cause::NoSuchFile, .error = ENOENT}},
                 "vlx32: /opt/tool: no such file\n", "/opt/tool: not started: no such file", true},
        FrameRow{"MissingRelativePathWithWhereItWasLookedFor",
                 {.happened = Happened::NoProgramFile, .subject = "sub/tool",
                  .reason = {.cause = Cause::NoSuchFile, .error = ENOENT, .lookedIn = "/home/u"}},
                 "vlx32: sub/tool: no such file in /home/u\n", "sub/tool: not started: no such file in /home/u", true},
        // The folder goes after "no such file", the search path's file last.
        FrameRow{"MissingBareNameWithWhereItWasLookedFor",
                 NoFile({.cause = Cause::NoSuchFile, .error = ENOENT, .lookedIn = "/home/u", .onSearchPath = "/usr/bin/tool"}),
                 "vlx32: tool: no such file in /home/u; the search path is not used; on it: /usr/bin/tool\n",
                 "tool: not started: no such file in /home/u; the search path is not used; on it: /usr/bin/tool", true},
        // The command form that takes it goes last, on the command line only.
        FrameRow{"MissingBareNameThatTheCommandFormStarts",
                 {.happened = Happened::NoProgramFile, .subject = "make",
                  .reason = {.cause = Cause::NoSuchFile, .error = ENOENT, .onSearchPath = "/usr/bin/make"},
                  .commandForm = "vlx32 /I -- make -C 'a b'"},
                 "vlx32: make: no such file; the search path is not used; on it: /usr/bin/make (vlx32 /I -- make -C "
                 "'a b' starts it from there)\n",
                 "make: not started: no such file; the search path is not used; on it: /usr/bin/make", true},
        FrameRow{"CommandNotOnTheSearchPath", NoFile({.cause = Cause::NotOnSearchPath, .error = ENOENT}),
                 "vlx32: tool: not found on the search path\n", "tool: not started: not found on the search path",
                 true},
        FrameRow{"LinkToNothingSaysNoFolder",
                 NoFile({.cause = Cause::LinkToNothing, .error = ENOENT, .lookedIn = "/home/u", .onSearchPath = "/bin/tool"}),
                 "vlx32: tool: a symbolic link to nothing; no such file; on it: /bin/tool\n",
                 "tool: not started: a symbolic link to nothing; no such file; on it: /bin/tool", true},
        FrameRow{"Folder", NoFile({.cause = Cause::IsFolder, .error = EISDIR}), "vlx32: tool: is a folder\n",
                 "tool: not started: is a folder", true},
        FrameRow{"LinkLoop", NoFile({.cause = Cause::LinkLoop, .error = ELOOP}),
                 "vlx32: tool: the symbolic links on the way form a loop\n",
                 "tool: not started: the symbolic links on the way form a loop", true},
        FrameRow{"FolderNotSearchable", NoFile({.cause = Cause::FolderNotSearchable, .error = EACCES, .name = "/srv/x"}),
                 "vlx32: tool: the folder /srv/x may not be searched\n",
                 "tool: not started: the folder /srv/x may not be searched", true},
        FrameRow{"FolderNotSearchableNoLongerFound", NoFile({.cause = Cause::FolderNotSearchable, .error = EACCES}),
                 "vlx32: tool: a folder on the way may not be searched\n",
                 "tool: not started: a folder on the way may not be searched", true},
        FrameRow{"OtherStatError", NoFile({.error = ENOTDIR}), "vlx32: tool: Not a directory\n",
                 "tool: not started: Not a directory", true},
        FrameRow{"SwitchNotUnderstood", {.happened = Happened::SwitchNotUnderstood, .subject = "/X"},
                 "vlx32: /X: switch not understood (not /I, /N, /H or /R); the program gets no priority class\n",
                 "/X: switch not understood (not /I, /N, /H or /R); the program gets no priority class", false},
        FrameRow{"SwitchThatWasAnArgument",
                 {.happened = Happened::SwitchNotUnderstood, .subject = "-j8", .commandForm = "vlx32 /H -- make -j8"},
                 "vlx32: -j8: switch not understood (not /I, /N, /H or /R); the program gets no priority class (vlx32 "
                 "/H -- make -j8 passes the arguments on)\n",
                 "-j8: switch not understood (not /I, /N, /H or /R); the program gets no priority class", false},
        // Only the kinds that name a command take one.
        FrameRow{"CommandFormOnlyWhereACommandWasMeant",
                 {.happened = Happened::NotStarted, .subject = "t", .stage = LaunchStage::Exec,
                  .reason = {.error = ENOEXEC}, .commandForm = "vlx32 /I -- t"},
                 "vlx32: t: not started: Exec format error\n", "t: not started: Exec format error", true},
        FrameRow{"NoCommandNamesNoSubject", {.happened = Happened::NoCommand, .subject = "ignored"},
                 "vlx32: no command after --: vlx32 [/I | /N | /H | /R] -- COMMAND [ARGUMENT...]\n",
                 "no command after --: vlx32 [/I | /N | /H | /R] -- COMMAND [ARGUMENT...]", true},
        FrameRow{"NoProcess", NotStarted(LaunchStage::Fork, {.error = EAGAIN}),
                 "vlx32: /opt/my prog: not started: cannot create a process: Resource temporarily unavailable\n",
                 "/opt/my prog: not started: cannot create a process: Resource temporarily unavailable", true},
        FrameRow{"NoPipe", NotStarted(LaunchStage::Pipe, {.error = EMFILE}),
                 "vlx32: /opt/my prog: not started: cannot create a pipe: Too many open files\n",
                 "/opt/my prog: not started: cannot create a pipe: Too many open files", true},
        FrameRow{"ExecErrno", NotStarted(LaunchStage::Exec, {.error = ENOEXEC}),
                 "vlx32: /opt/my prog: not started: Exec format error\n",
                 "/opt/my prog: not started: Exec format error", true},
        FrameRow{"MayNotRun", NotStarted(LaunchStage::Exec, {.cause = Cause::MayNotRun, .error = EACCES}),
                 "vlx32: /opt/my prog: not started: Permission denied: this user may not run the file\n",
                 "/opt/my prog: not started: Permission denied: this user may not run the file", true},
        FrameRow{"InterpreterWithCarriageReturn",
                 NotStarted(LaunchStage::Exec, {.cause = Cause::Interpreter, .error = ENOENT, .name = "/bin/sh\r"}),
                 "vlx32: /opt/my prog: not started: interpreter \"/bin/sh\\r\": No such file or directory (the \"#!\" "
                 "line ends in a carriage return, a Windows line end)\n",
                 "/opt/my prog: not started: interpreter \"/bin/sh\\r\": No such file or directory (the \"#!\" line "
                 "ends in a carriage return, a Windows line end)",
                 true},
        FrameRow{"MissingLoader",
                 NotStarted(LaunchStage::Exec, {.cause = Cause::MissingLoader, .error = ENOENT, .name = "/lib/ld-x.so"}),
                 "vlx32: /opt/my prog: not started: No such file or directory: the program's loader /lib/ld-x.so is "
                 "missing\n",
                 "/opt/my prog: not started: No such file or directory: the program's loader /lib/ld-x.so is missing",
                 true},
        FrameRow{"MissingLoaderUnread", NotStarted(LaunchStage::Exec, {.cause = Cause::MissingLoader, .error = ENOENT}),
                 "vlx32: /opt/my prog: not started: No such file or directory: the program's loader is missing\n",
                 "/opt/my prog: not started: No such file or directory: the program's loader is missing", true},
        // A name with a line feed stays one line in both.
        FrameRow{"OddNameIsQuoted",
                 {.happened = Happened::NotStarted, .subject = "a\nb", .stage = LaunchStage::Exec, .reason = {.error = EACCES}},
                 "vlx32: \"a\\nb\": not started: Permission denied\n", "\"a\\nb\": not started: Permission denied", true},
        FrameRow{"StartedAsAsked", {.happened = Happened::StartedAsAsked, .asked = kHigh, .given = kHigh, .nice = -10},
                 "", "Started with high priority", false},
        FrameRow{"StartedAsAskedInAScope",
                 {.happened = Happened::StartedAsAsked, .asked = kIdle, .given = kIdle, .scope = "app-vlx32-t-2.scope",
                  .cpuIdle = true},
                 "", "Started with idle priority, in its scope app-vlx32-t-2.scope", false},
        FrameRow{"NoClassAsked", {.happened = Happened::StartedAsAsked}, "", "Started with inherited priority", false},
        FrameRow{"StartedLower",
                 {.happened = Happened::StartedLower, .subject = "t", .asked = kRealTime, .given = kHigh, .nice = -5},
                 "vlx32: t: started with high priority at nice -5: no right to real-time priority\n",
                 "Started with high priority: no right to real-time priority", false},
        // In a scope the command line names the weight, the window the class.
        FrameRow{"StartedLowerInAScope",
                 {.happened = Happened::StartedLower, .subject = "t", .asked = kHigh, .given = kNormal,
                  .scope = "app-vlx32-t-2.scope", .cpuWeight = 932},
                 "vlx32: t: started at nice 0 in its scope app-vlx32-t-2.scope with CPU weight 932: no right to high "
                 "priority\n",
                 "Started with normal priority: no right to high priority", false},
        FrameRow{"StartedLowerInAnIdleScope",
                 {.happened = Happened::StartedLower, .subject = "t", .asked = kHigh, .given = kNormal,
                  .scope = "app-vlx32-t-2.scope", .cpuIdle = true, .cpuWeight = 932},
                 "vlx32: t: started at nice 0 in its scope app-vlx32-t-2.scope with CPU weight idle: no right to high "
                 "priority\n",
                 "Started with normal priority: no right to high priority", false},
        FrameRow{"GroupNiceWithoutProc",
                 {.happened = Happened::GroupNiceUnset, .subject = "t", .reason = {.cause = Cause::ProcNotMounted, .error = ENOENT},
                  .nice = 19},
                 "vlx32: t: its session group stays at nice 0, not 19: /proc is not mounted\n",
                 "t: its session group stays at nice 0, not 19: /proc is not mounted", false},
        FrameRow{"GroupNiceHeldByTheLimit",
                 {.happened = Happened::GroupNiceUnset, .subject = "t",
                  .reason = {.cause = Cause::GroupWriteLimit, .error = ETIMEDOUT}, .nice = -10},
                 "vlx32: t: its session group stays at nice 0, not -10: the kernel's limit of one group change per 100 "
                 "ms kept it waiting for 60 s\n",
                 "t: its session group stays at nice 0, not -10: the kernel's limit of one group change per 100 ms kept "
                 "it waiting for 60 s",
                 false},
        FrameRow{"ScopeLate",
                 {.happened = Happened::ScopeLate, .subject = "t", .scope = "app-vlx32-t-2.scope", .cpuIdle = true},
                 "vlx32: t: in its scope app-vlx32-t-2.scope with CPU weight idle only after it had started: the "
                 "manager took longer than 250 ms\n",
                 "t: in its scope app-vlx32-t-2.scope with CPU weight idle only after it had started: the manager took "
                 "longer than 250 ms",
                 false},
        FrameRow{"NoScopeCameAfterAll", {.happened = Happened::ScopeLate, .subject = "t"}, "", "", false},
        FrameRow{"NoScopeTheManagerRefused",
                 NoScope({.cause = Cause::ManagerRefused, .name = "org.freedesktop.DBus.Error.AccessDenied"}),
                 "vlx32: t: runs without a scope of its own: the manager refused it: "
                 "org.freedesktop.DBus.Error.AccessDenied\n",
                 "t: runs without a scope of its own: the manager refused it: org.freedesktop.DBus.Error.AccessDenied",
                 false},
        FrameRow{"NoScopeTheJobFailed", NoScope({.cause = Cause::ScopeJobFailed, .name = "failed"}),
                 "vlx32: t: runs without a scope of its own: the manager's job for it ended \"failed\"\n",
                 "t: runs without a scope of its own: the manager's job for it ended \"failed\"", false},
        // A result from the bus with a line feed stays one line, in one pair of quotes.
        FrameRow{"NoScopeTheJobEndedOddly", NoScope({.cause = Cause::ScopeJobFailed, .name = "fa\niled"}),
                 "vlx32: t: runs without a scope of its own: the manager's job for it ended \"fa\\niled\"\n",
                 "t: runs without a scope of its own: the manager's job for it ended \"fa\\niled\"", false},
        FrameRow{"NoScopeNotMovedIntoIt", NoScope({.cause = Cause::NotMovedIntoScope, .name = "app-vlx32-t-2.scope"}),
                 "vlx32: t: runs without a scope of its own: the manager did not move it into app-vlx32-t-2.scope\n",
                 "t: runs without a scope of its own: the manager did not move it into app-vlx32-t-2.scope", false},
        FrameRow{"NoScopeTheBusWasSilent", NoScope({.cause = Cause::BusTimedOut}),
                 "vlx32: t: runs without a scope of its own: the session bus did not answer within 250 ms\n",
                 "t: runs without a scope of its own: the session bus did not answer within 250 ms", false},
        FrameRow{"NoScopeTheManagerWasLate", NoScope({.cause = Cause::ManagerTimedOut}),
                 "vlx32: t: runs without a scope of its own: the manager did not make it within 5250 ms\n",
                 "t: runs without a scope of its own: the manager did not make it within 5250 ms", false},
        FrameRow{"NoScopeTheCallFailed", NoScope({.cause = Cause::ManagerCallFailed, .error = ECONNRESET}),
                 "vlx32: t: runs without a scope of its own: the call to the manager failed: Connection reset by "
                 "peer\n",
                 "t: runs without a scope of its own: the call to the manager failed: Connection reset by peer",
                 false},
        // An application: the lines name it by its Name and entry, the window's start by its Name.
        FrameRow{"ApplicationStartedAsAsked",
                 Application({.happened = Happened::StartedAsAsked, .asked = kIdle, .given = kIdle,
                              .scope = "app-vlx32-org.x.Sonde-7.scope", .cpuIdle = true}),
                 "", "Started Sonde with idle priority, in its scope app-vlx32-org.x.Sonde-7.scope", false},
        FrameRow{"ApplicationStartedLower",
                 Application({.happened = Happened::StartedLower, .asked = kHigh, .given = kNormal}),
                 "vlx32: Sonde (/apps/org.x.Sonde.desktop): started with normal priority at nice 0: no right to high "
                 "priority\n",
                 "Started Sonde with normal priority: no right to high priority", false},
        FrameRow{"ApplicationRefused",
                 Application({.happened = Happened::NotStarted, .stage = LaunchStage::Entry,
                              .reason = {.cause = Cause::EntryRefused, .error = ENOENT,
                                         .refusal = "TryExec names \"sonde\", which is missing"}}),
                 "vlx32: Sonde (/apps/org.x.Sonde.desktop): not started: TryExec names \"sonde\", which is missing\n",
                 "Sonde (/apps/org.x.Sonde.desktop): not started: TryExec names \"sonde\", which is missing", true},
        // What failed to run is the Exec line's program, named after the application.
        FrameRow{"ApplicationsProgramNotRun",
                 Application({.happened = Happened::NotStarted, .stage = LaunchStage::Exec,
                              .reason = {.cause = Cause::MayNotRun, .error = EACCES}, .file = "/usr/bin/sonde"}),
                 "vlx32: Sonde (/apps/org.x.Sonde.desktop): not started: /usr/bin/sonde: Permission denied: this user "
                 "may not run the file\n",
                 "Sonde (/apps/org.x.Sonde.desktop): not started: /usr/bin/sonde: Permission denied: this user may not "
                 "run the file",
                 true},
        FrameRow{"ApplicationsFolderNotEntered",
                 Application({.happened = Happened::NotStarted, .stage = LaunchStage::Folder, .reason = {.error = EACCES}}),
                 "vlx32: Sonde (/apps/org.x.Sonde.desktop): not started: its folder cannot be entered: Permission "
                 "denied\n",
                 "Sonde (/apps/org.x.Sonde.desktop): not started: its folder cannot be entered: Permission denied", true},
        FrameRow{"ApplicationsGroupNice",
                 Application({.happened = Happened::GroupNiceUnset, .reason = {.cause = Cause::ProcNotMounted, .error = ENOENT},
                              .nice = 19}),
                 "vlx32: Sonde (/apps/org.x.Sonde.desktop): its session group stays at nice 0, not 19: /proc is not "
                 "mounted\n",
                 "Sonde (/apps/org.x.Sonde.desktop): its session group stays at nice 0, not 19: /proc is not mounted",
                 false},
        // Without an entry's path the subject stands for it; a line feed is quoted in
        // the whole name on the line, in the Name alone in the note.
        FrameRow{"ApplicationWithoutEntryPath",
                 {.happened = Happened::NotStarted, .subject = "s.desktop", .application = "Two\nLines",
                  .stage = LaunchStage::Fork, .reason = {.error = EAGAIN}},
                 "vlx32: \"Two\\nLines (s.desktop)\": not started: cannot create a process: Resource temporarily "
                 "unavailable\n",
                 "\"Two\\nLines (s.desktop)\": not started: cannot create a process: Resource temporarily unavailable",
                 true},
        FrameRow{"ApplicationsNameWithALineFeed",
                 {.happened = Happened::StartedAsAsked, .subject = "s.desktop", .application = "Two\nLines",
                  .asked = kIdle, .given = kIdle},
                 "", "Started \"Two\\nLines\" with idle priority", false},
        FrameRow{"NoApplicationId",
                 {.happened = Happened::NoProgramFile, .subject = "org.x.Gone.desktop",
                  .reason = {.cause = Cause::NoApplicationId, .error = ENOENT}},
                 "vlx32: org.x.Gone.desktop: no such file here, and no application has that ID in the applications "
                 "folders\n",
                 "org.x.Gone.desktop: not started: no such file here, and no application has that ID in the "
                 "applications folders",
                 true},
        // A sandbox that moves itself into a scope of its own leaves the scope's weight behind.
        FrameRow{"SandboxLeavesAnIdleScope",
                 Application({.happened = Happened::StartedAsAsked, .asked = kIdle, .given = kIdle,
                              .scope = "app-vlx32-org.x.Sonde-7.scope", .cpuIdle = true, .sandbox = "Flatpak"}),
                 "vlx32: Sonde (/apps/org.x.Sonde.desktop): started with idle priority; Flatpak moves it out of its "
                 "scope app-vlx32-org.x.Sonde-7.scope into one of its own, so its CPU weight idle does not hold there "
                 "(its policy, nice and I/O class do)\n",
                 "Started Sonde with idle priority, in its scope app-vlx32-org.x.Sonde-7.scope; Flatpak moves it out "
                 "of that scope into one of its own, so its CPU weight idle does not hold there (its policy, nice and "
                 "I/O class do)",
                 false},
        FrameRow{"SandboxLeavesAScopeWhenLowered",
                 Application({.happened = Happened::StartedLower, .asked = kHigh, .given = kNormal,
                              .scope = "app-vlx32-org.x.Sonde-7.scope", .cpuWeight = 932, .sandbox = "Snap"}),
                 "vlx32: Sonde (/apps/org.x.Sonde.desktop): started at nice 0 in its scope app-vlx32-org.x.Sonde-7.scope "
                 "with CPU weight 932: no right to high priority; Snap moves it out of that scope into one of its own, "
                 "so its CPU weight 932 does not hold there (its policy, nice and I/O class do)\n",
                 "Started Sonde with normal priority: no right to high priority; Snap moves it out of its scope "
                 "app-vlx32-org.x.Sonde-7.scope into one of its own, so its CPU weight 932 does not hold there (its "
                 "policy, nice and I/O class do)",
                 false},
        // The manager's default weight, or no scope: nothing is lost, nothing said.
        FrameRow{"SandboxInADefaultScope",
                 Application({.happened = Happened::StartedAsAsked, .asked = kNormal, .given = kNormal,
                              .scope = "app-vlx32-org.x.Sonde-7.scope", .cpuWeight = 100, .sandbox = "Flatpak"}),
                 "", "Started Sonde with normal priority, in its scope app-vlx32-org.x.Sonde-7.scope", false},
        FrameRow{"SandboxWithoutAScope",
                 Application({.happened = Happened::StartedAsAsked, .asked = kIdle, .given = kIdle, .sandbox = "Flatpak"}),
                 "", "Started Sonde with idle priority", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlx32
