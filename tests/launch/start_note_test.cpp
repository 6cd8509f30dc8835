/*
 * Checks the text and the failed flag that WindowStartNote gives for a start. One test launches
 * paths for real out of two scratch folders, one being the current folder and the other the search
 * path's existing entry, and passes what LaunchProgram returned on to the note. The other test
 * needs no files or processes: it hands over LaunchResult values built in a table, which covers
 * successes and a failed fork. Both walk their rows and label a mismatch with the row's name.
 */
#include "launch/start_note.h"

#include "launch/launcher.h"
#include "launch/priority.h"
#include "tests/support/probe_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;

using test::WriteFile;

// Real files in a scratch folder, started for real from that folder: the note says
// what the launcher met.
class WindowStartNoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current folder belongs to the whole process, so it is saved before it changes. Without
    // the way back in TearDown, later tests would run from inside the scratch folder.
    FSavedDir = fs::current_path();
    fs::create_directory(FDir / "here");
    fs::create_directory(FDir / "bin");
    // The two files in bin differ in their mode alone: tool has the run bit and is named after "on
    // it:", while not-runnable lacks it and is left out of the note.
    WriteFile(FDir / "bin" / "tool", "#!/bin/sh\n", fs::perms::owner_all);
    WriteFile(FDir / "bin" / "not-runnable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    WriteFile(FDir / "here" / "script.sh", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    // This one has the run bit, so the kernel gets as far as its content and answers ENOEXEC.
    // Without the bit the row would get EACCES, as script.sh does.
    WriteFile(FDir / "here" / "x.desktop", "[Desktop Entry]\nExec=true\n", fs::perms::owner_all);
    fs::current_path(FDir / "here");
  }
  void TearDown() override { fs::current_path(FSavedDir); }

  StartNote NoteFor(const std::string& path) {
    const std::uint32_t idle = CreationFlag(PriorityClass::Idle);
    const LaunchResult result = LaunchProgram(path, idle);
    // A start that succeeds by mistake is recorded here, and the note is still built and compared.
    EXPECT_FALSE(result.ok()) << path << " started";
    // The second entry does not exist, so the lookup has to pass over a missing folder. The named
    // string keeps the characters behind c_str() alive during the call.
    const std::string searchPath = (FDir / "bin").string() + ":/nonexistent";
    return WindowStartNote(path, idle, result, (FDir / "here").string(), searchPath.c_str());
  }

  test::ScratchDir FDir;
  fs::path FSavedDir;
};

TEST_F(WindowStartNoteTest, AFailedStartSaysWhyAndWhereTheNameWasLookedFor) {
  const std::string here = (FDir / "here").string(), bin = (FDir / "bin").string();
  struct Row {
    const char* name;
    std::string path;
    std::string note;
  };
  const Row rows[] = {
      {"bare name found only on the search path", "tool",
       "tool: not started: no such file in " + here + "; the search path is not used; on it: " + bin + "/tool"},
      {"bare name found nowhere", "nowhere",
       "nowhere: not started: no such file in " + here + "; the search path is not used"},
      // execvp looks up no name with a slash in it.
      {"relative path is not looked up", "sub/tool",
       "sub/tool: not started: no such file in " + here},
      {"absolute path", "/nonexistent/tool", "/nonexistent/tool: not started: no such file"},
      // A file on the search path that may not be run is no way out either.
      {"on the search path without the run bit", "not-runnable",
       "not-runnable: not started: no such file in " + here + "; the search path is not used"},
      {"script without the run bit", "script.sh",
       "script.sh: not started: Permission denied: this user may not run the file"},
      {"a desktop entry is a document", "x.desktop", "x.desktop: not started: Exec format error"},
      {"a folder", "..", "..: not started: is a folder"},
  };
  for (const Row& row : rows) {
    const StartNote note = NoteFor(row.path);
    EXPECT_EQ(note.text, row.note) << row.name;
    EXPECT_TRUE(note.failed) << row.name;
  }
}

TEST(WindowStartNote, AStartSaysItsClassAndScopeAndAnEmptyPathSaysNothing) {
  const std::uint32_t idle = CreationFlag(PriorityClass::Idle), normal = CreationFlag(PriorityClass::Normal),
                      high = CreationFlag(PriorityClass::High);
  struct Row {
    const char* name;
    std::string path;
    std::uint32_t asked;
    LaunchResult result;
    std::string note;
    bool failed;
  };
  // The class named first comes from grantedFlags: asked high and granted normal reads "Started
  // with normal priority: no right to high priority". An empty path has no text yet still counts
  // as failed.
  const Row rows[] = {
      {"in its class", "/bin/true", high, {.pid = 2, .grantedFlags = high}, "Started with high priority", false},
      {"in its scope", "/bin/true", idle, {.pid = 2, .grantedFlags = idle, .scope = "app-vlx32-true-2.scope"},
       "Started with idle priority, in its scope app-vlx32-true-2.scope", false},
      {"a lower class", "/bin/true", high, {.pid = 2, .grantedFlags = normal},
       "Started with normal priority: no right to high priority", false},
      {"empty path", "", idle, {.stage = LaunchStage::Path, .error = ENOENT}, "", true},
      {"no process", "/bin/true", idle, {.stage = LaunchStage::Fork, .error = EAGAIN},
       "/bin/true: not started: cannot create a process: Resource temporarily unavailable", true},
  };
  for (const Row& row : rows) {
    const StartNote note = WindowStartNote(row.path, row.asked, row.result, "/", "/usr/bin");
    EXPECT_EQ(note.text, row.note) << row.name;
    EXPECT_EQ(note.failed, row.failed) << row.name;
  }
}

}  // namespace
}  // namespace vlx32
