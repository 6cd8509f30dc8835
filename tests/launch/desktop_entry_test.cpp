#include "launch/desktop_entry.h"

#include "tests/support/probe_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vlx32 {
namespace {

namespace fs = std::filesystem;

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
  ASSERT_TRUE(read.ok()) << DesktopEntryReadReason(read);
  const DesktopEntry& e = read.entry;
  EXPECT_TRUE(e.isApplication());
  EXPECT_EQ(e.name, "Image Editor");
  EXPECT_EQ(e.genericName, "Editor");
  EXPECT_EQ(e.icon, "gimp");
  EXPECT_EQ(e.exec, "gimp-2.10 %U");
  EXPECT_TRUE(e.hasExec);
  EXPECT_EQ(e.tryExec, "gimp-2.10");
  EXPECT_EQ(e.path, "/srv/work");
  EXPECT_FALSE(e.terminal);
  EXPECT_TRUE(e.dbusActivatable);
  EXPECT_TRUE(e.noDisplay);
  EXPECT_FALSE(e.hidden);
  EXPECT_EQ(e.startupWMClass, "Gimp-2.10");
  EXPECT_TRUE(e.startupNotify);
  EXPECT_TRUE(e.hasStartupNotify);
  EXPECT_EQ(e.mimeTypes, (std::vector<std::string>{"image/png", "image/x-a;b"}));
}

TEST(DesktopEntryRead, TheFirstOfDuplicateKeysCountsAndCarriageReturnsAreNoPartOfAValue) {
  const DesktopEntryRead read =
      ParseDesktopEntry("\xEF\xBB\xBF[Desktop Entry]\r\nName=First \r\nName=Second\r\nType=Application\r\n", {});
  ASSERT_TRUE(read.ok()) << DesktopEntryReadReason(read);
  EXPECT_EQ(read.entry.name, "First ");  // a value's own trailing blank is kept
  EXPECT_TRUE(read.entry.isApplication());
  EXPECT_FALSE(read.entry.hasExec);
}

TEST(DesktopEntryRead, GeneralEscapesAreUndoneAndOthersKeptForTheExecLine) {
  const DesktopEntryRead read =
      ParseDesktopEntry("[Desktop Entry]\nName=a\\sb\\tc\\nd\\re\\\\f\nExec=sh -c \"echo \\\\$HOME \\$USER\"\n", {});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.entry.name, "a b\tc\nd\re\\f");
  EXPECT_EQ(read.entry.exec, "sh -c \"echo \\$HOME \\$USER\"");
}

TEST(DesktopEntryRead, TheNameIsTakenInTheBestLocaleThatHasIt) {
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
    std::vector<std::string> locales;
    std::string expected;
  };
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

TEST(DesktopEntryRead, LocaleNamesComeFromTheEnvironmentAsGettextReadsThem) {
  struct Row {
    const char* name;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* language;
    std::vector<std::string> expected;
  };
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
  for (const Row& row : rows) {
    auto set = [](const char* name, const char* value) {
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    };
    set("LC_ALL", row.lcAll);
    set("LC_MESSAGES", row.lcMessages);
    set("LANG", row.lang);
    set("LANGUAGE", row.language);
    EXPECT_EQ(LocaleNames(), row.expected) << row.name;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) unsetenv(name);
}

TEST(DesktopEntryRead, WhatIsNoDesktopEntryIsRefusedWithItsLine) {
  struct Row {
    const char* name;
    const char* text;
    DesktopEntryStage stage;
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
    EXPECT_FALSE(DesktopEntryReadReason(read).empty()) << row.name;
  }
}

class DesktopEntryFileTest : public ::testing::Test {
 protected:
  test::ScratchDir FDir;
};

TEST_F(DesktopEntryFileTest, FilesAreTakenByTheirFirstLineAndNeverBlockOnAFifo) {
  test::WriteFile(FDir / "app.desktop", "# made by hand\n\n[Desktop Entry]\nType=Application\nName=App\n");
  // "#!" is a comment to the format: what counts is the first line after it.
  test::WriteFile(FDir / "script", "#!/bin/sh\necho '[Desktop Entry]'\n");
  test::WriteFile(FDir / "empty", "");
  fs::create_symlink(FDir / "app.desktop", FDir / "link.desktop");
  fs::create_symlink(FDir / "gone", FDir / "dangling.desktop");
  ASSERT_EQ(mkfifo((FDir / "fifo.desktop").c_str(), 0600), 0);
  fs::create_directory(FDir / "folder.desktop");
  struct Row {
    const char* name;
    std::string file;
    bool entry;
    DesktopEntryStage stage;
  };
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
    EXPECT_EQ(read.stage, row.stage) << row.name << ": " << DesktopEntryReadReason(read);
    if (read.ok()) {
      EXPECT_EQ(read.entry.name, "App") << row.name;
    }
  }
  EXPECT_FALSE(IsDesktopEntryFile("/dev/zero"));
  EXPECT_EQ(ReadDesktopEntry("/dev/zero", {}).stage, DesktopEntryStage::NotFile);
}

TEST_F(DesktopEntryFileTest, AFileTooLargeForAnEntryIsRefusedUnread) {
  test::WriteFile(FDir / "big.desktop", "[Desktop Entry]\nName=Big\n" + std::string(kDesktopEntryMaxBytes, '#'));
  EXPECT_TRUE(IsDesktopEntryFile((FDir / "big.desktop").string()));
  const DesktopEntryRead read = ReadDesktopEntry((FDir / "big.desktop").string(), {});
  EXPECT_EQ(read.stage, DesktopEntryStage::TooLarge);
  EXPECT_EQ(read.error, EFBIG);
}

}  // namespace
}  // namespace vlx32
