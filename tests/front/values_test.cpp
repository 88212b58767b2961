// The value orders both evaluations share: bytes, leading integers, joined text.
#include "front/values.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ruletab {
namespace {

int Sign(int c) { return (c > 0) - (c < 0); }

TEST(Values, BytesAreUnsignedAndAPrefixComesFirst) {
  struct Case {
    std::string_view a, b;
    int expected;
  } cases[] = {
      {"", "", 0},          {"", "a", -1},     {"ab", "a", 1},         {"abc", "abd", -1},
      {"\x7f", "\x80", -1}, {"\xff", "a", 1},  {"A", "a", -1},         {std::string_view("a\0b", 3), "a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(Sign(CompareBytes(c.a, c.b)), c.expected);
    EXPECT_EQ(Sign(CompareBytes(c.b, c.a)), -c.expected);
  }
}

TEST(Values, LeadingIntegersAreExactAtAnyLength) {
  struct Case {
    std::string_view a, b;
    int expected;
  } cases[] = {
      {"10", "9", 1},
      {"  42abc", "42", 0},                    // blanks skipped, the rest ignored
      {"-5", "3", -1},
      {"-0", "0", 0},                          // no negative zero
      {"007", "7", 0},                         // leading zeros
      {"abc", "0", 0},                         // no digits: 0
      {"+3", "3", 0},
      {"- 3", "0", 0},                         // a sign not followed by digits
      {"99999999999999999999", "99999999999999999998", 1},  // beyond 64 bits
      {"-99999999999999999999", "-99999999999999999998", -1},
      {"4800.75", "4800.6", 0},                // the integer part only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(Sign(CompareLeadingIntegers(c.a, c.b)), c.expected);
    EXPECT_EQ(Sign(CompareLeadingIntegers(c.b, c.a)), -c.expected);
    const SmallInteger a = ReadSmallInteger(c.a), b = ReadSmallInteger(c.b);
    if (a.fits && b.fits) {
      EXPECT_EQ(Sign((a.value > b.value) - (a.value < b.value)), c.expected);
    }
  }
  EXPECT_FALSE(ReadSmallInteger("1234567890123456789").fits);
  EXPECT_TRUE(ReadSmallInteger("123456789012345678").fits);
}

TEST(Values, TheLeftValueChoosesHowTwoVariablesCompare) {
  EXPECT_EQ(ModeForLeft('\''), CompareMode::kBytes);
  EXPECT_EQ(ModeForLeft('7'), CompareMode::kNumeric);
  for (char first : {'a', '-', ' ', '\0'}) EXPECT_EQ(ModeForLeft(first), CompareMode::kByLeft);
  // A value that is neither quoted nor a number is not compared: the row stays.
  EXPECT_TRUE(KeepsValues(CompareOp::kLt, CompareMode::kByLeft, "bob", "ann"));
  EXPECT_TRUE(KeepsValues(CompareOp::kLt, CompareMode::kByLeft, "-5", "3"));
  EXPECT_TRUE(KeepsValues(CompareOp::kLt, CompareMode::kByLeft, "10", "9x") == false);
  EXPECT_TRUE(KeepsValues(CompareOp::kLt, CompareMode::kByLeft, "'a'", "'b'"));
  EXPECT_FALSE(KeepsValues(CompareOp::kGe, CompareMode::kBytes, "'a'", "'b'"));
  EXPECT_TRUE(KeepsValues(CompareOp::kEq, CompareMode::kNumeric, "07", "7"));
}

// What the warnings about comparisons of numbers look for: a fraction the leading integer stops
// before, and a sign that keeps a left value from being compared at all.
TEST(Values, FractionsAndSignsThatComparisonsMiss) {
  for (const char* v : {"4800.75", "0.5", "-2.5", " +3.0", "12.3abc"}) EXPECT_TRUE(HasFraction(v)) << v;
  for (const char* v : {"4800", ".5", "3.", "3.x", "v1.2", "'1.5'", "1,5", ""}) EXPECT_FALSE(HasFraction(v)) << v;
  EXPECT_EQ(CompareLeadingIntegers("4800.75", "4800.6"), 0);  // what the warning tells
  for (const char* v : {"-5", "+5", "-0"}) EXPECT_TRUE(IsSignedNumber(v)) << v;
  for (const char* v : {"-", "5", "-x", " -5", "--5"}) EXPECT_FALSE(IsSignedNumber(v)) << v;
  // A signed right value is read with its sign; a signed left value is not compared.
  EXPECT_FALSE(KeepsValues(CompareOp::kLt, CompareMode::kByLeft, "3", "-2"));
  EXPECT_TRUE(KeepsValues(CompareOp::kLt, CompareMode::kByLeft, "-5", "-9"));
  EXPECT_TRUE(KeepsValues(CompareOp::kLt, CompareMode::kNumeric, "-5", "0"));
}

TEST(Values, RowsCompareByTheirJoinedTextThenColumnByColumn) {
  using Row = std::vector<std::string>;
  auto compare = [](const Row& a, const Row& b) {
    return Sign(CompareJoined(a, b, a.size(), [](const Row& r, std::size_t j) { return std::string_view(r[j]); }));
  };
  EXPECT_EQ(compare({"ab", "c"}, {"a", "bd"}), -1);  // "abc" < "abd"
  EXPECT_EQ(compare({"a", "bc"}, {"ab", "c"}), -1);  // the same joined text: "a" < "ab"
  EXPECT_EQ(compare({"ab", "c"}, {"ab", "c"}), 0);
  EXPECT_EQ(compare({"", "x"}, {"x", ""}), -1);
  EXPECT_EQ(compare({"b", ""}, {"a", "z"}), 1);
}

}  // namespace
}  // namespace ruletab
