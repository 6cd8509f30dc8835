// The settings file on disk: where it lives, what a load gives, and what a save
// writes, keeps, refuses and never touches.
#include "settings/settings_file.h"
#include "tests/support/probe_support.h"
#include "tests/support/requirements.h"
#include "tests/support/settings_support.h"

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
#include <map>
#include <optional>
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
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::kNobody;
using test::ReadBytes;
using test::Run;
using test::SaveErrorWithin;
using test::Snapshot;

// Follows links, so a link gives its target's mode. The mask 07777 drops the file type and keeps
// the permission, set-id and sticky bits. If stat fails, the zeroed struct makes this 0 after the
// failure is recorded.
mode_t ModeOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// Lists one level, and hidden names too, which is why a lock file or a forgotten temporary shows
// up in the sets the tests compare.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

struct PathRow {
  const char* name;
  const char* xdg;
  const char* expected;
};
// gtest finds this by argument-dependent lookup and prints the row's name in a failure in place of
// the struct's raw bytes.
void PrintTo(const PathRow& row, std::ostream* os) { *os << row.name; }

class SettingsPath : public ::testing::TestWithParam<PathRow> {};

TEST_P(SettingsPath, FollowsXdgConfigHome) {
  EXPECT_EQ(SettingsFilePath(GetParam().xdg, "/home/u"), fs::path(GetParam().expected));
}

// The last argument turns each row's name into part of the test's name, so a name must be unique
// in its table and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Settings, SettingsPath,
                         ::testing::Values(PathRow{"XdgAbsolute", "/xdg/conf", "/xdg/conf/vlx32.ini"},
                                           PathRow{"XdgRelativeIgnored", "conf", "/home/u/.config/vlx32.ini"},
                                           PathRow{"XdgEmptyIgnored", "", "/home/u/.config/vlx32.ini"},
                                           PathRow{"XdgUnset", nullptr, "/home/u/.config/vlx32.ini"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsPathWithoutHome, UsesThePasswdHome) {
  struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // The cast gives the braced list one element type; a bare nullptr beside string literals would
  // not deduce. The two relative homes must be passed over just as an unset or empty one is.
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home", "."}) {
    SCOPED_TRACE(home ? home : "unset");
    EXPECT_EQ(SettingsFilePath(nullptr, home), fs::path(entry->pw_dir) / ".config/vlx32.ini");
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  test::ScratchDir FScratch;
  // Initialised from FScratch, so it must stay declared after it. Only the path is made: a test
  // starts with no settings file until it writes or saves one.
  fs::path FFile = FScratch / "vlx32.ini";
};

TEST_F(SettingsFile, ValuesThatBreakNaiveIniCodeRoundTrip) {
  // The file stays between rounds, so after the first value each save replaces the one before. The
  // empty value must come back as "" and not as "default", which tells a stored empty value from a
  // missing key. The last value is 4000 bytes long.
  const std::vector<std::string> values = {
      "/opt/My Programs/run me", "/a;b", "/a=b", "/a#b", "#/a", ";/a", "[general]", "/a[b]", "/home/jörg/Übung €",
      "", "100%(x)s", "/" + std::string(3999, 'p')};
  for (const auto& value : values) {
    SCOPED_TRACE(value.substr(0, 40));
    ASSERT_TRUE(SaveProgramPath(FFile, value).ok());
    EXPECT_EQ(LoadProgramPath(FFile, "default"), value);
  }
}

TEST_F(SettingsFile, FirstSaveCreatesFileAndFolders) {
  fs::path file = FScratch / "a" / "b" / "vlx32.ini";
  ASSERT_TRUE(SaveProgramPath(file, "/usr/bin/x").ok());
  EXPECT_EQ(ReadBytes(file), "[general]\nprogram=/usr/bin/x\n");
  // Both missing levels are private to the owner, the outer one as well as the file's own folder.
  EXPECT_EQ(ModeOf(FScratch / "a"), 0700u);
  EXPECT_EQ(ModeOf(FScratch / "a" / "b"), 0700u);
}

TEST_F(SettingsFile, SaveKeepsEveryOtherByte) {
  const std::string before =
      "; written by hand\r\n[Other]\r\nkey = \"quoted\" ; trailing\r\n\r\n[GENERAL]\r\n  Program = /old/path  \r\n"
      "colour=blue\r\n\r\n; about the last one\r\n[last]\r\nx=1";
  // In KeyPresent the section and key match whatever their case, and the indent and the spaces
  // around the equals sign stay, but the blanks after the old value go. In KeyMissing the new line
  // goes after the section's last entry, before the blank line. In SectionMissing the unfinished
  // last line "x=1" first gets a line ending. Lines that are added end in CR LF like the rest of
  // the file.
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
    // The lock file stays after a save by design, so it belongs to the expected set; any third
    // name is a leftover.
    EXPECT_EQ(Names(FScratch.path()), (std::set<std::string>{"vlx32.ini", ".vlx32.ini.lock"}))
        << "a temporary file was left behind";
  }
}

TEST_F(SettingsFile, SaveKeepsTheFilesMode) {
  // Each round writes "a" again, so saving "b" is a real change; a save of the stored value would
  // write nothing and prove nothing. 0604 gives others a right that the group lacks, which no
  // usual umask would produce.
  for (mode_t mode : {0600u, 0640u, 0604u}) {
    test::WriteFile(FFile, "[general]\nprogram=a\n", static_cast<fs::perms>(mode));
    ASSERT_TRUE(SaveProgramPath(FFile, "b").ok());
    EXPECT_EQ(ModeOf(FFile), mode);
  }
}

TEST_F(SettingsFile, NewFileGetsModeFromUmask) {
  // The expected mode is 0666 without the umask's bits: 0666 with 022 taken away is 0644, with 077
  // it is 0600, and with 002 it is 0664.
  for (auto [mask, mode] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {002, 0664}}) {
    fs::remove(FFile);
    // The umask belongs to the whole process, so it is put back before the ASSERT, which could
    // leave the test early and pass the changed mask on to later tests.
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
  // A relative link is resolved from the folder that holds it, here "conf", and not from the
  // working directory. A save that joined the target to anything else would miss the file.
  fs::create_symlink("../dotfiles/vlx32-settings", link);

  SaveResult result = SaveProgramPath(link, "/usr/bin/x");
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadBytes(target), "[x]\ny=1\n[general]\nprogram=/usr/bin/x\n");
  EXPECT_EQ(ModeOf(target), 0640u);
  // The lock and any temporary belong beside the target. That way two links to one file share one
  // lock, and the link's own folder gains nothing.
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

  // This link points into a folder that does not exist, where the first one only lacked its file.
  fs::path file = FScratch / "elsewhere.ini";
  fs::create_symlink(FScratch / "unmounted" / "real.ini", file);
  SaveResult result = SaveProgramPath(file, "/a");
  EXPECT_EQ(result.error, ENOENT) << std::strerror(result.error);
  // The result names the path the caller passed, not the link's target.
  EXPECT_EQ(result.file, file);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_FALSE(fs::exists(FScratch / "unmounted")) << "a folder was made at the link's target";
}

// One refused save: setUp puts something at the settings path, value is what the save is given,
// and error is the errno it must report.
struct RefusalRow {
  const char* name;
  std::function<void(const fs::path&)> setUp;
  std::string value;
  int error;
};
void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

// SettingsFile already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class SaveRefusal : public SettingsFile, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(SaveRefusal, LeavesTheFileAsItWas) {
  GetParam().setUp(FFile);
  std::error_code ec;
  // The error_code overload matters for the symlink loop, where following the path fails with
  // ELOOP and the other overload would throw. The next line does not follow links, so it sees the
  // loop as a plain link.
  std::string before = fs::is_regular_file(FFile, ec) ? ReadBytes(FFile) : "";
  auto type = fs::symlink_status(FFile).type();

  SaveResult result = SaveProgramPath(FFile, GetParam().value);
  EXPECT_EQ(result.error, GetParam().error) << std::strerror(result.error);
  EXPECT_EQ(result.file, FFile);
  EXPECT_EQ(fs::symlink_status(FFile).type(), type);
  if (type == fs::file_type::regular) {
    // Comparing inside EXPECT_TRUE keeps a failure from printing both contents, which in the
    // over-cap row are larger than kSettingsFileMaxSize.
    EXPECT_TRUE(ReadBytes(FFile) == before) << "the file changed";
  }
  // Only a save of a regular file takes the lock beside it.
  for (const auto& name : Names(FScratch.path()))
    EXPECT_TRUE(name == "vlx32.ini" || (name == ".vlx32.ini.lock" && type == fs::file_type::regular))
        << "left behind: " << name;
}

void WriteSmallFile(const fs::path& file) { test::WriteFile(file, "; keep\n[general]\nprogram=/old\n"); }

void WriteOverCapFile(const fs::path& file) {
  WriteSmallFile(file);
  // Growing a file this way pads it with NUL bytes. One byte past the cap is the smallest size
  // that must be refused, and the readable entry at the top must not tempt a load or save into
  // using just the start.
  fs::resize_file(file, kSettingsFileMaxSize + 1);
}

// A line feed in a value would start a new line in the file, so "/a\n[x]" could forge a section
// header. The s suffix keeps the NUL in "/a\0b"; a plain literal would end at "/a" and be
// accepted. The FIFO has no writer, so a save that opened it for reading in the usual blocking way
// would hang instead of giving EINVAL.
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

// vlx32.ini a link to something that is not a regular file: refused before anything
// is made beside the link's target, even by root in /dev.
struct NotAFileRow {
  const char* name;
  // Returns the path the link will point to, after making it if need be.
  std::function<fs::path(const fs::path& elsewhere)> target;  // made in `elsewhere` when not a device
  int error;
};
void PrintTo(const NotAFileRow& row, std::ostream* os) { *os << row.name; }

class LinkToNotAFile : public SettingsFile, public ::testing::WithParamInterface<NotAFileRow> {};

TEST_P(LinkToNotAFile, IsRefusedAndNothingIsMadeBesideIt) {
  fs::create_directory(FScratch / "elsewhere");
  const fs::path target = GetParam().target(FScratch / "elsewhere");
  // Without this check a missing target would turn the row into the dangling-link case, which has
  // other rules.
  ASSERT_TRUE(fs::exists(fs::symlink_status(target))) << target;
  fs::create_symlink(target, FFile);
  // What a save could leave beside the target: its lock file and temporaries.
  auto leftovers = [&] {
    std::set<std::string> found;
    // For /dev/null the prefix is ".null.", which matches ".null.lock" and temporaries named the
    // same way. Filtering by it keeps unrelated changes in a busy folder such as /dev out of the
    // comparison.
    const std::string prefix = "." + target.filename().string() + ".";
    for (const auto& name : Names(target.parent_path()))
      if (name.starts_with(prefix)) found.insert(name);
    return found;
  };
  // Taken before the save and compared afterwards, so a matching name that was already there does
  // not fail the test.
  const auto before = leftovers();

  SaveResult result = SaveProgramPath(FFile, "/changed");
  EXPECT_EQ(result.error, GetParam().error) << std::strerror(result.error);
  EXPECT_EQ(leftovers(), before) << "the save made files beside " << target;
  // No lock file may appear beside the link either.
  EXPECT_EQ(Names(FScratch.path()), (std::set<std::string>{"elsewhere", "vlx32.ini"}));
  EXPECT_EQ(fs::read_symlink(FFile), target);
}

// Makes nothing: a device is used where it already is, and the row ignores the folder it is
// offered.
fs::path Device(const char* path) { return path; }

// Writes to /dev/full fail with ENOSPC and reads of /dev/zero never end, so EINVAL from these rows
// shows that the kind of file was checked before its content was touched. A folder keeps its own
// error, EISDIR.
INSTANTIATE_TEST_SUITE_P(
    Settings, LinkToNotAFile,
    ::testing::Values(NotAFileRow{"DevNull", [](const fs::path&) { return Device("/dev/null"); }, EINVAL},
                      NotAFileRow{"DevZero", [](const fs::path&) { return Device("/dev/zero"); }, EINVAL},
                      NotAFileRow{"DevFull", [](const fs::path&) { return Device("/dev/full"); }, EINVAL},
                      NotAFileRow{"Fifo",
                                  [](const fs::path& dir) {
                                    ::mkfifo((dir / "fifo").c_str(), 0644);
                                    return dir / "fifo";
                                  },
                                  EINVAL},
                      NotAFileRow{"Folder",
                                  [](const fs::path& dir) {
                                    fs::create_directory(dir / "folder");
                                    return dir / "folder";
                                  },
                                  EISDIR}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnreadableRow {
  const char* name;
  std::function<void(const fs::path&)> setUp;
};
void PrintTo(const UnreadableRow& row, std::ostream* os) { *os << row.name; }

class UnreadableFile : public SettingsFile, public ::testing::WithParamInterface<UnreadableRow> {};

// A load reports no error; whatever is wrong with the file, the caller gets the default it passed
// in.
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
                        // 7919 leaves 239 when divided by 256, and 239 is odd, so each run of 256
                        // bytes holds every byte value once, NUL and line feed among them. The
                        // bytes start 0, 239, 222. The largest product, 69999 * 7919, still fits
                        // in an int.
                        for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 7919) % 256);
                        test::WriteFile(f, bytes);
                      }},
        UnreadableRow{"NulInsideValue", [](const fs::path& f) { test::WriteFile(f, "[general]\nprogram=/a\0b\n"s); }},
        UnreadableRow{"OverTheCap", WriteOverCapFile}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFile, FileAtTheCapIsRead) {
  WriteSmallFile(FFile);
  // Exactly at the cap, so the limit is inclusive. The NUL padding after the last line must not
  // spoil the value above it. "/new" is as long as "/old", so the save has no need to grow the
  // file past the cap.
  fs::resize_file(FFile, kSettingsFileMaxSize);
  EXPECT_EQ(LoadProgramPath(FFile, "/default"), "/old");
  ASSERT_TRUE(SaveProgramPath(FFile, "/new").ok());
  EXPECT_EQ(LoadProgramPath(FFile, "/default"), "/new");
}


// The lock beside the file is only a regular file, and it is waited for only so long:
// a FIFO, folder or link in its place, or a lock that another process never gives
// up, fails the save within kSettingsLockWait, with the file as it was.
struct LockRow {
  const char* name;
  // Puts something in the lock file's place, or a process that holds the lock.
  std::function<std::optional<test::LockHolder>(const fs::path& lock)> setUp;
  // The errno the save must report, once it has given up or refused what it found.
  int error;
};
void PrintTo(const LockRow& row, std::ostream* os) { *os << row.name; }

class LockThatNeverComes : public SettingsFile, public ::testing::WithParamInterface<LockRow> {};

TEST_P(LockThatNeverComes, FailsTheSaveAndKeepsTheFile) {
  test::WriteFile(FFile, "; mine\n[general]\nprogram=/old\n");
  // The holder must live through the save, as its lock is what the save waits for. It is empty in
  // the rows that only put something in the lock's place.
  auto holder = GetParam().setUp(FScratch / ".vlx32.ini.lock");
  // Taken after setUp, so it includes what stands in the lock's place; the save may neither
  // replace nor remove that.
  auto before = Snapshot(FScratch.path());
  // An empty result means the save did not finish in time, so a hang fails this one test and does
  // not stall the whole run.
  std::optional<int> error = SaveErrorWithin(FFile, "/new");
  holder.reset();
  EXPECT_EQ(error, GetParam().error) << (error ? std::strerror(*error) : "the save hung");
  EXPECT_EQ(Snapshot(FScratch.path()), before);
}

// std::in_place builds the holder inside the optional, so it need not be moved or copied. The
// other rows return an empty optional of the same type.
INSTANTIATE_TEST_SUITE_P(
    Settings, LockThatNeverComes,
    ::testing::Values(LockRow{"HeldByAnotherProcess",
                              [](const fs::path& lock) { return std::optional<test::LockHolder>(std::in_place, lock); },
                              ETIMEDOUT},
                      LockRow{"FifoInItsPlace",
                              [](const fs::path& lock) {
                                ::mkfifo(lock.c_str(), 0644);
                                return std::optional<test::LockHolder>();
                              },
                              EINVAL},
                      LockRow{"FolderInItsPlace",
                              [](const fs::path& lock) {
                                fs::create_directory(lock);
                                return std::optional<test::LockHolder>();
                              },
                              EISDIR},
                      LockRow{"LinkInItsPlace",
                              [](const fs::path& lock) {
                                // The link points to a name that does not exist. Following it
                                // could create "elsewhere", which the snapshot would show. ELOOP
                                // is what open gives for a link under O_NOFOLLOW.
                                fs::create_symlink(lock.parent_path() / "elsewhere", lock);
                                return std::optional<test::LockHolder>();
                              },
                              ELOOP}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFile, SaveAfterTheLockIsGivenUpSucceeds) {
  // Declared outside the block so that the result outlives the holder, whose end of scope gives
  // the lock up.
  SaveResult waited;
  {
    test::LockHolder holder(FScratch / ".vlx32.ini.lock");
    // If the holder had failed to take the lock, the save below would succeed for the wrong
    // reason.
    ASSERT_TRUE(holder.holds());
    waited = SaveProgramPath(FFile, "/first");
  }
  EXPECT_EQ(waited.error, ETIMEDOUT);
  ASSERT_TRUE(SaveProgramPath(FFile, "/second").ok());
  // The save that timed out left nothing behind, and its value does not turn up later.
  EXPECT_EQ(ReadBytes(FFile), "[general]\nprogram=/second\n");
}

// A save whose value a load already gives back leaves everything as it was; a
// command-line run, whose path field still shows the stored path, is one.
struct UnchangedRow {
  const char* name;
  // An empty string is an existing file with no bytes, which is a different case from nullopt.
  std::optional<std::string> before;  // the file in "conf", or no folder at all
  std::string value;
  std::optional<std::string> after;  // nullopt: nothing touched
};
void PrintTo(const UnchangedRow& row, std::ostream* os) { *os << row.name; }

class SaveOfWhatIsStored : public SettingsFile, public ::testing::WithParamInterface<UnchangedRow> {};

TEST_P(SaveOfWhatIsStored, WritesOnlyAChange) {
  const UnchangedRow& row = GetParam();
  fs::path file = FScratch / "conf" / "vlx32.ini";
  if (row.before) {
    fs::create_directory(FScratch / "conf");
    test::WriteFile(file, *row.before);
  }
  auto before = Snapshot(FScratch.path());
  SaveResult result = SaveProgramPath(file, row.value);
  ASSERT_TRUE(result.ok()) << std::strerror(result.error);
  if (row.after) {
    EXPECT_EQ(ReadBytes(file), *row.after);
  } else {
    // The snapshot covers the scratch folder itself, so a newly made "conf" folder or lock file
    // would also count as a change.
    EXPECT_EQ(Snapshot(FScratch.path()), before);
  }
}

// An empty value equals what a load gives for a missing key, so nothing is created for it. Over a
// stored value it is a real change, and the key stays with nothing after the equals sign. Quotes
// count as part of the file's form and not of the value: "/opt/my prog" in quotes already matches,
// while a new value is written without them.
INSTANTIATE_TEST_SUITE_P(
    Settings, SaveOfWhatIsStored,
    ::testing::Values(
        UnchangedRow{"QuotedValueReadsTheSame", "; mine\n[general]\nprogram = \"/opt/my prog\"\n", "/opt/my prog",
                     std::nullopt},
        UnchangedRow{"SameValueInCrLfFile", "[general]\r\nprogram=/a\r\n", "/a", std::nullopt},
        UnchangedRow{"EmptyFieldNoFileNoFolder", std::nullopt, "", std::nullopt},
        UnchangedRow{"EmptyFieldFileWithoutTheKey", "[other]\nx=1\n", "", std::nullopt},
        UnchangedRow{"EmptyFieldFileWithoutTheSection", "", "", std::nullopt},
        UnchangedRow{"EmptyFieldOverStoredValue", "[general]\nprogram=/a\n", "", "[general]\nprogram=\n"},
        UnchangedRow{"QuotesAroundANewValueAreNotKept", "[general]\nprogram = \"/a\"\n", "/b",
                     "[general]\nprogram = /b\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFile, RelativePathIsRefused) {
  fs::path saved = fs::current_path();
  // The working directory is shared by the whole process, so it is put back before any check.
  // Moving into the scratch folder means a save that accepted the relative name would leave its
  // file where the last check sees it.
  fs::current_path(FScratch.path());
  SaveResult result = SaveProgramPath("vlx32.ini", "/a");
  fs::current_path(saved);
  EXPECT_EQ(result.error, EINVAL);
  EXPECT_TRUE(fs::is_empty(FScratch.path()));
}

// An extended attribute as raw bytes; nullopt when the file has none of that name.
std::optional<std::string> Attribute(const fs::path& file, const char* name) {
  char buffer[1024];
  // Any failure gives nullopt, including a value larger than the buffer, which getxattr reports as
  // ERANGE. The length is passed on explicitly because an ACL holds NUL bytes.
  ssize_t size = ::getxattr(file.c_str(), name, buffer, sizeof buffer);
  if (size < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(size));
}

// An access ACL in the kernel's xattr form: owner rw, `reader` r, group none, mask r,
// others none, as `setfacl -m u:nobody:r` makes on a 0600 file.
std::string AclGrantingRead(uid_t reader) {
  std::string acl;
  // Writes the lowest byte first whatever the machine's byte order, as the kernel's form requires:
  // 2 becomes 02 00 00 00.
  auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) acl += static_cast<char>(v >> (8 * i)); };
  // One entry is 8 bytes: tag, permissions and id. With the 4-byte version the five entries below
  // make 44 bytes. An entry that names nobody carries the id ~0u, and the entries must stay in
  // this order for the kernel to accept them.
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    acl += static_cast<char>(tag), acl += static_cast<char>(tag >> 8);
    acl += static_cast<char>(perm), acl += static_cast<char>(perm >> 8);
    put32(id);
  };
  put32(2);  // version
  entry(0x01, 6, ~0u);    // user::rw-
  entry(0x02, 4, reader);  // user:READER:r--
  entry(0x04, 0, ~0u);    // group::---
  entry(0x10, 4, ~0u);    // mask::r--
  entry(0x20, 0, ~0u);    // other::---
  return acl;
}

TEST_F(SettingsFile, SaveKeepsTheAclAndUserAttributes) {
  // tmpfs takes user attributes only from Linux 6.6 on; the build folder is on disk.
  test::WriteFile(FFile, "[general]\nprogram=/old\n");
  fs::path file = FFile;
  // Setting an attribute is itself the probe: if the scratch folder's filesystem refuses, the test
  // moves to the build folder and tries once more before it skips.
  if (::setxattr(file.c_str(), "user.probe", "1", 1, 0) != 0) {
    fs::path base = VLX32_TEST_BUILD_DIR;
    // The process id keeps test runs that share a build folder apart.
    fs::path dir = base / ("xattr-scratch-" + std::to_string(::getpid()));
    fs::create_directory(dir);
    file = dir / "vlx32.ini";
    test::WriteFile(file, "[general]\nprogram=/old\n");
    if (::setxattr(file.c_str(), "user.probe", "1", 1, 0) != 0) {
      fs::remove_all(dir);
      GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    }
  }
  const std::string acl = AclGrantingRead(kNobody);
  ASSERT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
      << "no ACLs here: " << std::strerror(errno);
  ASSERT_EQ(::setxattr(file.c_str(), "user.xdg.tags", "blue", 4, 0), 0);
  // Read after the ACL is set, because the group bits of the mode then show the ACL's mask: the
  // file reads as 0640 although its group has no rights. A save that copied only the mode would
  // give the group read access and take it from the named reader, so the ACL is compared as well.
  const mode_t mode = ModeOf(file);

  SaveResult result = SaveProgramPath(file, "/new");
  ASSERT_TRUE(result.ok()) << std::strerror(result.error);
  EXPECT_EQ(ReadBytes(file), "[general]\nprogram=/new\n");
  EXPECT_EQ(Attribute(file, "system.posix_acl_access"), acl);
  EXPECT_EQ(Attribute(file, "user.xdg.tags"), "blue");
  EXPECT_EQ(Attribute(file, "user.probe"), "1");
  EXPECT_EQ(ModeOf(file), mode);
  // What the user meets: the reader the ACL names still reads the file.
  if (test::Has({test::Right::BecomeOtherUsers})) {
    ::chmod(file.parent_path().c_str(), 0711);
    // "/unreadable" is the default handed to the load, so a reader who is shut out shows up as
    // that text. The folder was opened to 0711 so that the other user can reach the file at all.
    EXPECT_EQ(test::RunSettingsHelperAs(VLX32_SETTINGS_HELPER, {"load", file.string(), "/unreadable"}, kNobody).output,
              "/new");
  }
  // Only the fallback folder lies outside FScratch, so it is removed here.
  if (file != FFile) fs::remove_all(file.parent_path());
}

TEST_F(SettingsFile, ConcurrentSavesLoseNothing) {
  constexpr int kProcesses = 8;
  constexpr int kSaves = 50;
  const std::string head = "; shared by all copies\n[general]\nprogram=";
  const std::string tail = "\n\n[other]\nkeep=yes\n";
  test::WriteFile(FFile, head + "/start" + tail);

  // Every value that may legally be seen: the start value and 8 * 50 from the children, 401 in
  // all. The set is built before the forks so that the parent can check each read against it.
  std::set<std::string> written = {"/start"};
  for (int p = 0; p < kProcesses; ++p)
    for (int s = 0; s < kSaves; ++s) written.insert("/opt/p" + std::to_string(p) + "/run " + std::to_string(s));

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each copy also keeps a section of its own: a save that read a stale file
      // would drop the other copies' latest counts.
      // A save that waited out the lock on a busy machine is tried again, as a user
      // would after the box: what is under test is that no save loses another's.
      auto save = [](auto once) {
        SaveResult result = once();
        // Tries up to five more times, and only after ETIMEDOUT; any other error counts as a
        // failure at once.
        for (int again = 0; again < 5 && !result.ok() && result.error == ETIMEDOUT; ++again) result = once();
        return result.ok();
      };
      bool ok = true;
      for (int s = 0; s < kSaves; ++s) {
        // The &= does not short-circuit, so a child makes all its saves even after one has failed
        // and reports the failure in its exit status.
        ok &= save([&] { return SaveProgramPath(FFile, "/opt/p" + std::to_string(p) + "/run " + std::to_string(s)); });
        ok &= save([&] { return SaveIniValue(FFile, "copy" + std::to_string(p), "count", std::to_string(s)); });
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }

  int reads = 0;
  // Each pass reads the file and then counts the children still running, so reading goes on for as
  // long as saves can happen and the loop ends when the count reaches 0.
  for (size_t running = children.size(); running > 0;) {
    std::string text = ReadBytes(FFile);
    ++reads;
    // The parent reads without the lock, as a load may run at any time. A file that was written in
    // place would show up here as a missing head, tail or value.
    ASSERT_TRUE(text.starts_with(head)) << text;
    ASSERT_EQ(FindIniValue(text, "other", "keep"), "yes") << text;
    auto value = FindIniValue(text, "general", "program");
    ASSERT_TRUE(value && written.count(*value)) << text;
    running = 0;
    for (std::size_t p = 0; p < children.size(); ++p) {
      if (children[p] < 0) continue;
      int status = 0;
      // With WNOHANG a result of 0 means the child is still running. One that has ended is marked
      // -1 below and not waited for again.
      if (::waitpid(children[p], &status, WNOHANG) == 0) {
        ++running;
        continue;
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "copy " << p << " had a save fail";
      children[p] = -1;
    }
  }

  std::string text = ReadBytes(FFile);
  auto value = FindIniValue(text, "general", "program");
  ASSERT_TRUE(value);
  // Each copy saves in order, so whichever save came last overall was the last of its own copy and
  // ends in "/run 49". Which copy that is depends on timing.
  EXPECT_TRUE(value->ends_with("/run " + std::to_string(kSaves - 1))) << *value << " is not any copy's last save";
  ASSERT_TRUE(text.starts_with(head + *value + tail)) << text;
  // What follows the tail is the copies' own sections, in the order in which their first saves got
  // through.
  std::string rest = text.substr(head.size() + value->size() + tail.size());
  for (int p = 0; p < kProcesses; ++p) {
    std::string section = "[copy" + std::to_string(p) + "]\ncount=" + std::to_string(kSaves - 1) + "\n";
    auto at = rest.find(section);
    ASSERT_NE(at, std::string::npos) << "copy " << p << " lost its section or count:\n" << text;
    // Taking out each section once must leave nothing, so a duplicated section or a stray line
    // shows as a remainder.
    rest.erase(at, section.size());
  }
  EXPECT_EQ(rest, "") << "unexpected bytes";
  EXPECT_EQ(Names(FScratch.path()), (std::set<std::string>{"vlx32.ini", ".vlx32.ini.lock"}));
  RecordProperty("reads_during_saves", reads);
}


TEST_F(SettingsFile, SaveKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
  constexpr int kKills = 400;
  const std::string head = "; hand-made\r\n[other]\r\nkeep = yes\r\n\r\n[General]\r\n  Program = ";
  const std::string tail = "\r\ncolour=blue\r\n";
  // Values of different lengths, so a file written in part shows.
  const std::string first = "/opt/first";
  const std::string second = "/opt/second/" + std::string(5000, 's');
  const std::string firstFile = head + first + tail, secondFile = head + second + tail;
  test::WriteFile(FFile, firstFile);

  // A kill lands somewhere in one save: let the delays span a few of them.
  auto start = std::chrono::steady_clock::now();
  // The file starts with the first value, so beginning with the second makes all ten saves real
  // writes. A save of the stored value would be too quick and lower the average. The tenth puts
  // the first value back.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(SaveProgramPath(FFile, i % 2 ? first : second).ok());
  auto perSave = (std::chrono::steady_clock::now() - start) / 10;
  // If one save takes 200 us the delays reach 600 us; if it takes 50 us the lower limit of 300 us
  // applies, which leaves time for the new process to get started.
  auto span = std::max<std::chrono::nanoseconds>(3 * perSave, std::chrono::microseconds(300));

  // The same gtest seed draws the same delays, though where in a save each kill lands still
  // depends on the machine.
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  std::uniform_int_distribution<std::int64_t> delay(0, span.count());
  int firstSeen = 0, secondSeen = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    // The child never leaves this loop and so never runs the rest of the test; only the kill ends
    // it. Whichever value the file holds, at least one of the two saves in a round changes it.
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
    // Only the two complete files are accepted. They differ by about 5000 bytes, so a cut or mixed
    // one matches neither.
    ASSERT_TRUE(text == firstFile || text == secondFile)
        << "torn after kill " << kill << ": " << text.size() << " bytes";
    (text == firstFile ? firstSeen : secondSeen)++;
    // Each save clears what the killed ones left, so at most one is ever there.
    int leftovers = static_cast<int>(Names(FScratch.path()).size()) - 2;
    ASSERT_LE(leftovers, 1) << "temporaries pile up";
  }
  // The next save that changes the file sweeps what the last kill left (one that
  // changes nothing writes, and so sweeps, nothing).
  ASSERT_TRUE(SaveProgramPath(FFile, "/opt/third").ok());
  // This value differs from both of the others, so the save before this check had to write
  // whichever file the last kill left.
  EXPECT_EQ(ReadBytes(FFile), head + "/opt/third" + tail);
  EXPECT_EQ(Names(FScratch.path()), (std::set<std::string>{"vlx32.ini", ".vlx32.ini.lock"}));
  std::printf("%d kills: old file %d times, new file %d, never torn; one save takes %lld us\n", kKills,
              firstSeen, secondSeen, static_cast<long long>(perSave.count() / 1000));
}

// Writes to `file` until the filesystem refuses, then gives back `spare` bytes.
void FillFilesystem(const fs::path& file, std::size_t spare) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  off_t size = 0;
  // A short write still counts, as its size is added to the total. The loop ends when a write
  // gives an error or nothing.
  for (ssize_t put; (put = ::write(fd, block.data(), block.size())) > 0;) size += put;
  // Kept before ftruncate and close, which may change errno.
  int error = errno;
  // A file of 229376 bytes with 8192 to spare is cut to 221184. If it is no larger than the spare,
  // it is emptied and not given a negative size.
  int truncated = ::ftruncate(fd, size > static_cast<off_t>(spare) ? size - static_cast<off_t>(spare) : 0);
  ::close(fd);
  ASSERT_EQ(error, ENOSPC);
  ASSERT_EQ(truncated, 0);
}

// Takes every free inode.
void UseAllInodes(const fs::path& dir) {
  // Empty files take an inode each but no data block, so the limit reached here is the inode count
  // and not the space. The loop has no bound of its own; it relies on a filesystem with few
  // inodes.
  for (int i = 0;; ++i) {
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
    VLX32_NEEDS_ROOT("to mount a tmpfs", test::Right::SysAdmin);
    const std::string why = test::EnterPrivateMountNamespace();
    ASSERT_EQ(why, "") << "no private mount namespace";
    FMount = FScratch / "mnt";
    fs::create_directory(FMount);
    // Both limits are small so that a test can use them up quickly: 256 KiB of data and 64 inodes.
    if (::mount("vlx32-test", FMount.c_str(), "tmpfs", 0, "size=256k,nr_inodes=64,mode=0755") != 0)
      GTEST_SKIP() << "tmpfs refused: " << std::strerror(errno);
    // Set only once the mount is there, because TearDown also runs after a skip in SetUp and must
    // not unmount something that was never mounted.
    FMounted = true;
    FFile = FMount / "vlx32.ini";
  }
  void TearDown() override {
    // Runs before FScratch is destroyed, so the mount is gone from the folder by then. MNT_DETACH
    // takes it out of the tree even if something still uses it.
    if (FMounted) ::umount2(FMount.c_str(), MNT_DETACH);
  }

  fs::path FMount;
  bool FMounted = false;
};

struct FaultRow {
  const char* name;
  // A plain function pointer, so a row's lambda cannot capture anything.
  void (*setUp)(const fs::path& mount);
  int error;
};
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class WriteFault : public SmallFilesystem, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(WriteFault, FailsAndKeepsTheOldFile) {
  // Large enough that its copy needs many blocks; the new value makes it grow.
  const std::string before = "; hand-made\n[general]\nprogram=/old\n[pad]\nx=" + std::string(20000, 'p') + "\n";
  test::WriteFile(FFile, before);
  // The lock file exists, as after any earlier save (one that changed the value).
  ASSERT_TRUE(SaveProgramPath(FFile, "/older").ok());
  // Saving "/old" at once would change nothing and so write nothing. Going to "/older" and back
  // makes real saves, which leave a lock file, and ends with the starting bytes.
  ASSERT_TRUE(SaveProgramPath(FFile, "/old").ok());
  ASSERT_TRUE(ReadBytes(FFile) == before);
  GetParam().setUp(FMount);
  // Taken after the fault is set up, so the filler or the inode files count as expected.
  auto namesBefore = Names(FMount);

  SaveResult result = SaveProgramPath(FFile, "/new/and/longer");
  EXPECT_EQ(result.error, GetParam().error) << std::strerror(result.error);
  EXPECT_EQ(result.file, FFile);
  EXPECT_TRUE(ReadBytes(FFile) == before) << "the file changed";
  EXPECT_EQ(Names(FMount), namesBefore) << "a temporary file was left behind";
}

// The file is 20044 bytes, which is five pages of 4096, and the new value adds 11 bytes. With 8192
// bytes free a copy starts well and fails partway, while with none free it fails at the start. In
// the inode row there is space for the data but not for another file.
INSTANTIATE_TEST_SUITE_P(
    Settings, WriteFault,
    ::testing::Values(FaultRow{"DiskFull", [](const fs::path& m) { FillFilesystem(m / "filler", 0); }, ENOSPC},
                      FaultRow{"RoomForPartOfTheFile",
                               [](const fs::path& m) { FillFilesystem(m / "filler", 8192); }, ENOSPC},
                      FaultRow{"NoInodeLeft", [](const fs::path& m) { UseAllInodes(m); }, ENOSPC},
                      FaultRow{"ReadOnlyMount",
                               [](const fs::path& m) {
                                 // A remount goes by the mount point and the flags, so source and
                                 // type can be null. The old file stays readable, which the later
                                 // comparison needs.
                                 ASSERT_EQ(::mount(nullptr, m.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                                     << std::strerror(errno);
                               },
                               EROFS}),
    [](const auto& info) { return std::string(info.param.name); });


TEST_F(SettingsFile, IndependentIniReaderAgrees) {
  // configparser is strict about duplicates and reads values whole, without our
  // quote rule, so the file and values are ones both readers must agree on.
  const char* script =
      "import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None)\n"
      "c.read(sys.argv[1], encoding='utf-8')\n"
      "sys.stdout.write(c['general']['program'].encode('utf-8').hex() + ' ' + c['other']['keep'])\n";
  // Interpolation is off in the script, so "100%(x)s" is read as it stands and not as a reference
  // to another key.
  const std::vector<std::string> values = {
      "/opt/My Programs/run me", "/a;b", "/a=b", "/a#b", "#/a", ";/a", "[general]", "/home/jörg/Übung €",
      "", "100%(x)s", "/" + std::string(3999, 'p')};
  // The section exists without the key, so the first save adds the line and later ones replace it.
  // The [other] section shows that the rest of the file still parses.
  test::WriteFile(FFile, "; hand-made\r\n[other]\r\nkeep = yes\r\n\r\n[general]\r\ncolour=blue\r\n");
  for (const auto& value : values) {
    SCOPED_TRACE(value.substr(0, 40));
    ASSERT_TRUE(SaveProgramPath(FFile, value).ok());
    test::RunResult result = test::Run({VLX32_PYTHON, "-c", script, FFile.string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::string hex;
    // Hex keeps the comparison in plain ASCII whatever the encoding of the output, and makes an
    // empty value visible: "/a;b" gives "2f613b62 yes" and "" gives " yes". The bytes are taken as
    // unsigned because those of "ö", C3 B6, could be negative as char and index outside the
    // digits.
    for (unsigned char c : value) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    EXPECT_EQ(result.output, hex + " yes");
  }
}

}  // namespace
}  // namespace vlx32
