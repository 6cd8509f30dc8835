// The INI text rules on strings, no files: what a read finds and what a rewrite
// changes, as the Windows profile service does.
#include "settings/ini_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vlx32 {
namespace {

using namespace std::string_literals;

// The section and key looked up are the same for each row, so only the text varies. An expected
// std::nullopt means the key was not found, while an empty string means it was found with nothing
// after the equals sign: EmptyValue and MissingKey differ in just that.
struct ReadRow {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // characters GoogleTest accepts there.
  const char* name;
  // A std::string rather than a char pointer, because BinaryGarbage holds NUL bytes, at which a C
  // string would end.
  std::string text;
  std::optional<std::string> expected;  // value of program in [general]
};
// GoogleTest finds this through the namespace of ReadRow and prints the short name; without it a
// failure would show the row as raw bytes.
void PrintTo(const ReadRow& row, std::ostream* os) { *os << row.name; }

class ReadRule : public ::testing::TestWithParam<ReadRow> {};

TEST_P(ReadRule, FindsWhatTheProfileServiceFinds) {
  EXPECT_EQ(FindIniValue(GetParam().text, "general", "program"), GetParam().expected);
}

// 5000 characters with the slash, so a read through a fixed buffer of 4096 bytes would return it
// cut and fail the row.
const std::string kLongValue = "/" + std::string(4999, 'x');

// Quotes go as one matching outer pair: "a" "b" in double quotes loses its first and last
// character and keeps the two in the middle. FirstMatchingSectionWins expects nothing although a
// later [General] has the key, since the search ends with the first section of that name. In
// BinaryGarbage the literal is split after \x7f because the E that follows is a hex digit and
// would join the escape, and the s suffix keeps the bytes after the first NUL.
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

// An empty text stands for a new file. An expected std::nullopt means the value was refused, as it
// is for a line feed, a carriage return or a NUL, which could not stay within one line of the
// file.
struct ReplaceRow {
  const char* name;
  std::string text;
  std::string value;
  // The whole text after the change, not just the new value, so a byte altered in any other line
  // fails the row.
  std::optional<std::string> expected;
};
void PrintTo(const ReplaceRow& row, std::ostream* os) { *os << row.name; }

class ReplaceRule : public ::testing::TestWithParam<ReplaceRow> {};

TEST_P(ReplaceRule, ChangesOnlyTheValue) {
  EXPECT_EQ(ReplaceIniValue(GetParam().text, "general", "program", GetParam().value), GetParam().expected);
}

// A new key goes below the section's last entry, ahead of blank and comment lines that lead up to
// the next header; with no entry it goes right below its own header. Blanks before the old value
// stay unless the new value brings its own: " /a" over "= /a" leaves one blank, not two. Added
// lines end as the text's lines do, CR LF or LF. A final lone CR is completed with LF first, so
// "x=1\r" becomes "x=1\r\n" before the key follows, while an earlier lone CR stays as it is.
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

}  // namespace
}  // namespace vlx32
