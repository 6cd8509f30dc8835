#include "core/library_table.h"

#include <gtest/gtest.h>

#include <string>

namespace vlx32 {
namespace {

struct MathTable {
  double (*cos)(double) = nullptr;
  double (*sin)(double) = nullptr;
  double (*lgamma)(double) = nullptr;
  int* signgam = nullptr;  // data, not a function: the sign of lgamma's last Γ
};

TEST(LibraryTable, FillsEverySlotWithTheLibrarysOwnAddress) {
  MathTable math;
  std::string why;
  ASSERT_TRUE(OpenLibraryTable("libm.so.6",
                                {VLX32_SYMBOL(math, cos), VLX32_SYMBOL(math, sin), VLX32_SYMBOL(math, lgamma),
                                 VLX32_SYMBOL(math, signgam)},
                                &why))
      << why;
  EXPECT_EQ(math.cos(0.0), 1.0);
  EXPECT_EQ(math.sin(0.0), 0.0);
  math.lgamma(-0.5);  // Γ(-0.5) < 0
  EXPECT_EQ(*math.signgam, -1);
  math.lgamma(0.5);
  EXPECT_EQ(*math.signgam, 1);
}

// All or nothing: a table with one name missing is not half filled, and the line
// says what is missing.
struct MissingRow {
  const char* name;
  const char* soname;
  const char* symbol;
  const char* said;  // what the loader's line names
};

class LibraryTableMissing : public ::testing::TestWithParam<MissingRow> {};

TEST_P(LibraryTableMissing, FillsNothingAndSaysWhat) {
  const MissingRow& row = GetParam();
  MathTable math;
  double (*absent)(double) = nullptr;
  std::string why;
  EXPECT_FALSE(OpenLibraryTable(row.soname, {VLX32_SYMBOL(math, cos), LibrarySymbol(row.symbol, &absent)}, &why));
  EXPECT_EQ(math.cos, nullptr);
  EXPECT_EQ(absent, nullptr);
  EXPECT_NE(why.find(row.said), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    , LibraryTableMissing,
    ::testing::Values(MissingRow{"soname_not_installed", "libvlx32-no-such-library.so.0", "sin",
                                 "libvlx32-no-such-library.so.0: cannot open shared object file"},
                      MissingRow{"name_the_library_lacks", "libm.so.6", "vlx32_no_such_call", "vlx32_no_such_call"},
                      MissingRow{"not_a_library", "/dev/null", "sin", "/dev/null"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlx32
