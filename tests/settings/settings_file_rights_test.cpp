// The settings file among other users: what a user without rights gets, what root
// does in a tree of another user's, and a user without a home folder.
#include "settings/settings_file.h"
#include "tests/support/probe_support.h"
#include "tests/support/requirements.h"
#include "tests/support/settings_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;
using test::kNobody;
using test::ReadBytes;
using test::RunResult;

// What the helper should exit with and print.
struct Outcome {
  int exitCode;
  std::string output;
};
using test::SaveErrorWithin;
using test::Snapshot;

RunResult RunHelperAs(const std::vector<std::string>& args, uid_t uid = kNobody, const fs::path& folder = {},
                      const std::optional<std::vector<std::string>>& environment = std::nullopt) {
  return test::RunSettingsHelperAs(VLX32_SETTINGS_HELPER, args, uid, folder, environment);
}

class SettingsFile : public ::testing::Test {
 protected:
  test::ScratchDir FScratch;
};

struct NobodyRow {
  const char* name;
  uid_t folderOwner;
  mode_t folderMode;
  mode_t fileMode;
  std::vector<std::string> args;  // after "FILE" is put in place of "@"
  Outcome expected;
  bool fileChanges;
};
void PrintTo(const NobodyRow& row, std::ostream* os) { *os << row.name; }

class WithoutRights : public SettingsFile, public ::testing::WithParamInterface<NobodyRow> {};

TEST_P(WithoutRights, GetsWhatTheFolderAndFileAllow) {
  VLX32_NEEDS_ROOT("to run the helper as nobody in folders given to them", test::Right::BecomeOtherUsers,
                   test::Right::GiveFilesAway);
  const NobodyRow& row = GetParam();
  // The scratch folder is root's 0700; nobody must be able to reach the one inside it.
  fs::permissions(FScratch.path(), static_cast<fs::perms>(0755));
  fs::path dir = FScratch / "conf";
  fs::create_directory(dir);
  fs::path file = dir / "vlx32.ini";
  const std::string before = "; hand-made\n[general]\nprogram=/old\n[x]\ny=1\n";
  test::WriteFile(file, before, static_cast<fs::perms>(row.fileMode));
  ASSERT_EQ(::chown(dir.c_str(), row.folderOwner, row.folderOwner), 0) << std::strerror(errno);
  fs::permissions(dir, static_cast<fs::perms>(row.folderMode));

  std::vector<std::string> args = row.args;
  for (auto& arg : args)
    if (arg == "@") arg = file.string();
  RunResult result = RunHelperAs(args);
  EXPECT_EQ(result.exitCode, row.expected.exitCode) << result.output;
  EXPECT_EQ(result.output, row.expected.output);
  if (row.fileChanges) {
    EXPECT_EQ(ReadBytes(file), "; hand-made\n[general]\nprogram=/new\n[x]\ny=1\n");
  } else {
    EXPECT_TRUE(ReadBytes(file) == before) << "the file changed";
  }
}

std::string Failure(int error) { return "fail " + std::to_string(error) + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Settings, WithoutRights,
    ::testing::Values(
        // The control: the helper does save when the rights are there.
        NobodyRow{"OwnFolderAndWritableFile", kNobody, 0755, 0666, {"save", "@", "/new"}, {0, "ok\n"}, true},
        NobodyRow{"UnwritableOwnFolder", kNobody, 0555, 0666, {"save", "@", "/new"}, {1, Failure(EACCES)}, false},
        // Writable for all, but root's: nothing of nobody's is left in it.
        NobodyRow{"WritableFolderOfAnotherUser", 0, 0777, 0666, {"save", "@", "/new"}, {1, Failure(EPERM)}, false},
        // rename() could replace it, but a read-only file is not the user's to change.
        NobodyRow{"ReadOnlyFileInOwnFolder", kNobody, 0755, 0644, {"save", "@", "/new"}, {1, Failure(EACCES)}, false},
        NobodyRow{"UnreadableFileLoadsDefault", 0, 0755, 0600, {"load", "@", "/default"}, {0, "/default"}, false},
        NobodyRow{"ReadableFileLoads", 0, 0755, 0644, {"load", "@", "/default"}, {0, "/old"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Root's links are followed on the way, as a /home that is a link to another disk.
TEST_F(SettingsFile, UserFollowsRootsLinkOnTheWay) {
  VLX32_NEEDS_ROOT("to give a folder to another user", test::Right::BecomeOtherUsers, test::Right::GiveFilesAway);
  fs::permissions(FScratch.path(), static_cast<fs::perms>(0755));
  fs::path conf = FScratch / "disk" / "conf";
  fs::create_directories(conf);
  ASSERT_EQ(::chown(conf.c_str(), kNobody, kNobody), 0);
  fs::create_symlink(FScratch / "disk", FScratch / "home");
  fs::path file = FScratch / "home" / "conf" / "vlx32.ini";
  EXPECT_EQ(RunHelperAs({"save", file.string(), "/new"}).output, "ok\n");
  EXPECT_EQ(ReadBytes(conf / "vlx32.ini"), "[general]\nprogram=/new\n");
}

// Root saving in a tree that belongs to another user, as `sudo -E vlx32 PROGRAM /R`
// does in the user's home: every such save fails and touches nothing, so the user
// finds no root-owned folder, file or lock file, and no file of root's is written
// through a link the user planted.
struct TreeRow {
  const char* name;
  // Builds the tree under `root` (owned by root, 0755) and returns the file to save.
  std::function<fs::path(const fs::path& root)> setUp;
  std::set<int> errors = {EPERM};  // any of them
};
void PrintTo(const TreeRow& row, std::ostream* os) { *os << row.name; }

class AnotherUsersTree : public SettingsFile, public ::testing::WithParamInterface<TreeRow> {
 protected:
  void SetUp() override {
    VLX32_NEEDS_ROOT("to give folders to another user", test::Right::BecomeOtherUsers, test::Right::GiveFilesAway);
    fs::permissions(FScratch.path(), static_cast<fs::perms>(0755));
  }
};

TEST_P(AnotherUsersTree, SaveAsRootTouchesNothing) {
  fs::path file = GetParam().setUp(FScratch.path());
  auto before = Snapshot(FScratch.path());
  std::optional<int> error = SaveErrorWithin(file, "/usr/bin/top");
  ASSERT_TRUE(error) << "the save hung";
  EXPECT_TRUE(GetParam().errors.count(*error)) << std::strerror(*error);
  EXPECT_EQ(Snapshot(FScratch.path()), before);
}

// A folder made and given to nobody, as a user's home or config folder is theirs.
fs::path NobodysFolder(const fs::path& dir, mode_t mode = 0700) {
  fs::create_directory(dir);
  EXPECT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0) << std::strerror(errno);
  fs::permissions(dir, static_cast<fs::perms>(mode));
  return dir;
}

// A file of root's that only root may read: what a planted link aims at.
fs::path RootOnlyFile(const fs::path& root) {
  fs::path dir = root / "root-only";
  fs::create_directory(dir);
  fs::permissions(dir, static_cast<fs::perms>(0700));
  test::WriteFile(dir / "secret", "root's own\n");
  return dir / "secret";
}

fs::path NobodysLink(const fs::path& target, const fs::path& link) {
  fs::create_symlink(target, link);
  EXPECT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0) << std::strerror(errno);
  return link;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, AnotherUsersTree,
    ::testing::Values(
        TreeRow{"HomeWithoutConfigFolder",
                [](const fs::path& root) { return NobodysFolder(root / "home", 0755) / ".config" / "vlx32.ini"; }},
        TreeRow{"ConfigFolderWithoutFile",
                [](const fs::path& root) {
                  return NobodysFolder(NobodysFolder(root / "home", 0755) / ".config") / "vlx32.ini";
                }},
        TreeRow{"ConfigFolderWithFile",
                [](const fs::path& root) {
                  fs::path file = NobodysFolder(root / "config") / "vlx32.ini";
                  test::WriteFile(file, "[general]\nprogram=/old\n");
                  EXPECT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
                  return file;
                }},
        // Not the file but its folder: the link leads to a folder of root's own.
        TreeRow{"ConfigFolderIsALinkPlantedByNobody",
                [](const fs::path& root) {
                  fs::path rootsFolder = root / "etc";
                  fs::create_directory(rootsFolder);
                  return NobodysLink(rootsFolder, NobodysFolder(root / "home", 0755) / ".config") / "vlx32.ini";
                }},
        TreeRow{"LinkPlantedInNobodysFolder",
                [](const fs::path& root) {
                  return NobodysLink(RootOnlyFile(root), NobodysFolder(root / "config") / "vlx32.ini");
                }},
        // The folder is root's own, shared as /tmp is: only the link's owner refuses it.
        TreeRow{"LinkPlantedInSharedFolder",
                [](const fs::path& root) {
                  fs::path shared = root / "shared";
                  fs::create_directory(shared);
                  fs::permissions(shared, static_cast<fs::perms>(01777));
                  return NobodysLink(RootOnlyFile(root), shared / "vlx32.ini");
                }},
        TreeRow{"LinkPlantedOnTheLockFile",
                [](const fs::path& root) {
                  fs::path shared = root / "shared";
                  fs::create_directory(shared);
                  fs::permissions(shared, static_cast<fs::perms>(01777));
                  NobodysLink(RootOnlyFile(root), shared / ".vlx32.ini.lock");
                  return shared / "vlx32.ini";
                },
                // Refused by the save's own O_NOFOLLOW, or first by the kernel's
                // protected_symlinks where that is on.
                {ELOOP, EACCES}}),
    [](const auto& info) { return std::string(info.param.name); });

// A user without an absolute home folder (no HOME, a relative one, and no passwd
// entry, as in a container) has no settings file: nothing lands in the current
// folder, the load gives the default and a save fails.
struct NoHomeRow {
  const char* name;
  std::vector<std::string> environment;  // the whole environment
  std::vector<std::string> args;
  Outcome expected;
};
void PrintTo(const NoHomeRow& row, std::ostream* os) { *os << row.name; }

class WithoutPasswdEntry : public SettingsFile, public ::testing::WithParamInterface<NoHomeRow> {};

TEST_P(WithoutPasswdEntry, FindsNoRelativeSettingsFile) {
  constexpr uid_t kNoEntry = 54321;
  ASSERT_EQ(::getpwuid(kNoEntry), nullptr) << "uid " << kNoEntry << " has a passwd entry here";
  VLX32_NEEDS_ROOT("to run as a uid without passwd entry", test::Right::BecomeOtherUsers);
  // The current folder is one the uid may write: nothing may appear in it.
  fs::permissions(FScratch.path(), static_cast<fs::perms>(0777));
  const NoHomeRow& row = GetParam();
  RunResult result = RunHelperAs(row.args, kNoEntry, FScratch.path(), row.environment);
  EXPECT_EQ(result.exitCode, row.expected.exitCode) << result.output;
  EXPECT_EQ(result.output, row.expected.output);
  EXPECT_TRUE(fs::is_empty(FScratch.path())) << "something was written in the current folder";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WithoutPasswdEntry,
    ::testing::Values(NoHomeRow{"NoHome", {}, {"path"}, {0, ""}},
                      NoHomeRow{"RelativeHome", {"HOME=home"}, {"path"}, {0, ""}},
                      NoHomeRow{"RelativeHomeAndXdg", {"HOME=.", "XDG_CONFIG_HOME=conf"}, {"path"}, {0, ""}},
                      NoHomeRow{"AbsoluteHome", {"HOME=/h"}, {"path"}, {0, "/h/.config/vlx32.ini"}},
                      NoHomeRow{"SaveFails", {"HOME=."}, {"save", "ENV", "/a"}, {1, Failure(ENOENT)}},
                      // A command-line run's close: nothing to write, so nothing fails.
                      NoHomeRow{"SaveOfTheDefaultIsNoChange", {"HOME=."}, {"save", "ENV", ""}, {0, "ok\n"}},
                      NoHomeRow{"LoadGivesTheDefault", {"HOME=."}, {"load", "ENV", "/default"}, {0, "/default"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlx32
