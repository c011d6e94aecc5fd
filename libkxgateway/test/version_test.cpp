/*
 * Tests Version, which reads text of the form major.minor.patch.build, optionally followed by
 * "-hash" and "-dirty", and prints it back. Text after a valid start is ignored. Leading text,
 * fewer than four numbers and empty groups are refused with invalid_argument quoting the whole
 * text. Numbers beyond 64 bits throw out_of_range, and texts longer than 4096 characters are
 * refused. The tests also cover the zero check and the ordering.
 */
#include "kx/gateway/version.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using kx::gateway::Version;

TEST(VersionTest, ParsesTextsThatBeginWithAVersion) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch, build;
    std::string hash;
    bool dirty;
    std::string printed;
  };
  // The hash takes only lowercase hexadecimal digits and stops at the first other character, so
  // "-ABC" gives none. "-dirty" counts only right after a hash, even when more text follows.
  // Leading zeros vanish, and the largest 64-bit value still fits.
  const Case cases[] = {
      {"1.2.3.4", 1, 2, 3, 4, "", false, "1.2.3.4"},
      {"1.2.3.4-0a1b2c-dirty", 1, 2, 3, 4, "0a1b2c", true, "1.2.3.4-0a1b2c-dirty"},
      {"1.2.3.4-0a1b2c", 1, 2, 3, 4, "0a1b2c", false, "1.2.3.4-0a1b2c"},
      // "-dirty" alone: "d" is a hexadecimal digit, so it becomes the hash and "irty" is ignored.
      {"1.2.3.4-dirty", 1, 2, 3, 4, "d", false, "1.2.3.4-d"},
      {"1.2.3.4.5", 1, 2, 3, 4, "", false, "1.2.3.4"},
      {"1.2.3.4 rc", 1, 2, 3, 4, "", false, "1.2.3.4"},
      {"1.2.3.4-ABC", 1, 2, 3, 4, "", false, "1.2.3.4"},
      {"1.2.3.4-abcXYZ", 1, 2, 3, 4, "abc", false, "1.2.3.4-abc"},
      {"1.2.3.4-abc-dirtyness", 1, 2, 3, 4, "abc", true, "1.2.3.4-abc-dirty"},
      {"1.2.3.4\n", 1, 2, 3, 4, "", false, "1.2.3.4"},
      {"007.0.10.18446744073709551615", 7, 0, 10, 18446744073709551615ULL, "", false,
       "7.0.10.18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Version v(c.text);
    EXPECT_EQ(v.major_number, c.major);
    EXPECT_EQ(v.minor_number, c.minor);
    EXPECT_EQ(v.patch_number, c.patch);
    EXPECT_EQ(v.build_number, c.build);
    EXPECT_EQ(v.hash, c.hash);
    EXPECT_EQ(v.dirty, c.dirty);
    EXPECT_EQ(v.to_string(), c.printed);
    // The printed form reads back into the same values.
    const Version again(v.to_string());
    EXPECT_EQ(again.to_string(), v.to_string());
    EXPECT_EQ(again.dirty, v.dirty);
  }
}

TEST(VersionTest, RejectsOtherTextsQuotingThemExactly) {
  const std::string cases[] = {
      "1.2.3", " 1.2.3.4", "", "v1.2.3.4", "1.2.3.", "1.2..3.4", "1.2.3.-4", "a.b.c.d", "1,2,3,4",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    try {
      Version v(text);
      ADD_FAILURE() << "accepted as " << v.to_string();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "invalid version string '" + text + "'");
    }
  }
}

TEST(VersionTest, NumberBeyondSixtyFourBitsIsOutOfRange) {
  // Either the first or the last number can overflow.
  EXPECT_THROW(Version("99999999999999999999.0.0.0"), std::out_of_range);
  EXPECT_THROW(Version("1.2.3.18446744073709551616"), std::out_of_range);
}

TEST(VersionTest, LongTextsAreRefusedWithoutCrashing) {
  // A valid version padded with trailing text up to the limit is still read.
  const std::string at_limit = "1.2.3.4" + std::string(4096 - 7, 'x');
  EXPECT_EQ(Version(at_limit).to_string(), "1.2.3.4");

  for (const std::size_t size : {std::size_t{4097}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    const std::string text = "1.2.3.4" + std::string(size - 7, 'x');
    try {
      Version v(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "invalid version string '" + text + "'");
    }
  }
  // A long run of digits, which the number groups would recurse over.
  EXPECT_THROW(Version(std::string(100000, '1')), std::invalid_argument);
}

// Only the four numbers and the hash count: a hash of "0" makes the version non-zero, while the
// dirty mark does not.
TEST(VersionTest, ZeroIgnoresTheDirtyMarkButNotTheHash) {
  EXPECT_TRUE(Version().is_zero());
  EXPECT_EQ(Version().to_string(), "0.0.0.0");
  EXPECT_FALSE(Version().dirty);
  EXPECT_TRUE(Version(0, 0, 0, 0, "", true).is_zero());
  EXPECT_FALSE(Version(0, 0, 0, 0, "0", false).is_zero());
  EXPECT_FALSE(Version(0, 0, 0, 1, "", false).is_zero());
  EXPECT_FALSE(Version(1, 0, 0, 0, "", false).is_zero());
  EXPECT_TRUE(Version("0.0.0.0").is_zero());
}

TEST(VersionTest, NumericConstructorKeepsValuesAndPrintsDirtyOnlyAfterAHash) {
  const Version v(10, 20, 30, 40, "beef", true);
  EXPECT_EQ(v.major_number, 10u);
  EXPECT_EQ(v.minor_number, 20u);
  EXPECT_EQ(v.patch_number, 30u);
  EXPECT_EQ(v.build_number, 40u);
  EXPECT_EQ(v.hash, "beef");
  EXPECT_TRUE(v.dirty);
  EXPECT_EQ(v.to_string(), "10.20.30.40-beef-dirty");
  // With an empty hash the dirty mark is kept but not printed.
  EXPECT_EQ(Version(1, 2, 3, 4, "", true).to_string(), "1.2.3.4");
}

// Numbers compare as integers field by field, so 1.9 comes before 1.10, and the largest build
// still comes before patch 1. With equal numbers, hashes compare as text: empty first, "aa" before
// "b", and a prefix before its extension. Dirty is ignored, so neither "-abc" nor "-abc-dirty"
// comes before the other.
TEST(VersionTest, OrdersByNumbersThenHashIgnoringDirty) {
  struct Case {
    Version a;
    Version b;
    bool a_before_b;
    bool b_before_a;
  };
  const Case cases[] = {
      {Version("2.1.0.9"), Version("2.1.1.0"), true, false},
      {Version("2.1.1.0"), Version("2.1.1.0"), false, false},
      {Version("2.1.1.0"), Version("2.1.1.0-0a"), true, false},
      {Version("1.9.0.0"), Version("1.10.0.0"), true, false},
      {Version("1.2.3.4-aa"), Version("1.2.3.4-b"), true, false},
      {Version("1.2.3.4-abc"), Version("1.2.3.4-abcd"), true, false},
      {Version("1.2.3.4-abc"), Version("1.2.3.4-abc-dirty"), false, false},
      {Version(0, 0, 0, 18446744073709551615ULL, "", false), Version(0, 0, 1, 0, "", false), true,
       false},
      {Version(2, 0, 0, 0, "", false), Version(1, 9, 9, 9, "ff", true), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.to_string() + " vs " + c.b.to_string());
    EXPECT_EQ(c.a < c.b, c.a_before_b);
    EXPECT_EQ(c.b < c.a, c.b_before_a);
  }
}

}  // namespace
