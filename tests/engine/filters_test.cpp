// The tests scans and joins make of rows: filters decided on ids by a FilterTester, located in
// the rows of a frame, and the tests of a scan of text decided on the bytes of a line's fields.
// Both must decide every filter as the language compares values (values.h).
#include "engine/filters.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ruletab {
namespace {

class Filtering : public ::testing::Test {
 protected:
  Id id(std::string_view text) { return store_.keep(text); }
  PlanFilter filter(CompareOp op, CompareMode mode, PlanOperand left, PlanOperand right) {
    PlanFilter f;
    f.op = op;
    f.mode = mode;
    f.left = left;
    f.right = right;
    return f;
  }
  bool keeps(CompareOp op, CompareMode mode, std::string_view a, std::string_view b) {
    FilterTester tester(store_);
    return tester.keeps(filter(op, mode, {}, {}), id(a), id(b));
  }

  ValueStore store_;
};

TEST_F(Filtering, EqualityIsEqualIds) {
  EXPECT_TRUE(keeps(CompareOp::kEq, CompareMode::kBytes, "ab", "ab"));
  EXPECT_FALSE(keeps(CompareOp::kEq, CompareMode::kBytes, "ab", "ab "));
}

TEST_F(Filtering, NumbersCompareByLeadingIntegersAtAnyLength) {
  EXPECT_TRUE(keeps(CompareOp::kLt, CompareMode::kNumeric, "9", "10"));
  EXPECT_FALSE(keeps(CompareOp::kLt, CompareMode::kBytes, "9", "10"));
  EXPECT_TRUE(keeps(CompareOp::kGe, CompareMode::kNumeric, "12kg", "12"));
  EXPECT_TRUE(keeps(CompareOp::kLt, CompareMode::kNumeric, "-3", "x"));  // x reads as 0
  EXPECT_TRUE(keeps(CompareOp::kLt, CompareMode::kNumeric, "123456789012345678901",
                    "123456789012345678902"));
  EXPECT_FALSE(keeps(CompareOp::kGt, CompareMode::kNumeric, "99999999999999999999", "100000000000000000000"));
}

TEST_F(Filtering, TwoVariablesCompareByTheLeftValue) {
  EXPECT_TRUE(keeps(CompareOp::kLt, CompareMode::kByLeft, "9", "10"));      // numbers
  EXPECT_FALSE(keeps(CompareOp::kLt, CompareMode::kByLeft, "'9'", "'10'"));  // bytes
  EXPECT_TRUE(keeps(CompareOp::kLt, CompareMode::kByLeft, "b", "a"));       // not compared
  EXPECT_TRUE(keeps(CompareOp::kGt, CompareMode::kByLeft, "", "a"));        // not compared
}

TEST_F(Filtering, ConstantFiltersDecideTheRuleBeforeAnyRow) {
  RulePlan plan;
  plan.filters.push_back(filter(CompareOp::kLt, CompareMode::kNumeric, {-1, id("2")}, {-1, id("10")}));
  plan.constantFilters = {0};
  FilterTester tester(store_);
  EXPECT_TRUE(ConstantFiltersPass(plan, tester));
  plan.filters.push_back(filter(CompareOp::kLt, CompareMode::kBytes, {-1, id("2")}, {-1, id("10")}));
  plan.constantFilters = {0, 1};
  EXPECT_FALSE(ConstantFiltersPass(plan, tester));
}

TEST_F(Filtering, LocatedFiltersReadTheirVariablesFromTheRow) {
  RulePlan plan;
  plan.filters.push_back(filter(CompareOp::kLt, CompareMode::kByLeft, {2, 0}, {0, 0}));      // Z<X
  plan.filters.push_back(filter(CompareOp::kGt, CompareMode::kNumeric, {0, 0}, {-1, id("5")}));  // X>5
  const Frame frame = FrameOf({0, 2});  // X, Z
  const std::vector<LocatedFilter> located = LocateFilters(plan, {0, 1}, frame);
  ASSERT_EQ(located.size(), 2u);
  EXPECT_EQ(located[0].left, 1);
  EXPECT_EQ(located[0].right, 0);
  EXPECT_EQ(located[1].left, 0);
  EXPECT_EQ(located[1].right, -1);
  FilterTester tester(store_);
  const Id kept[] = {id("8"), id("7")}, lowX[] = {id("4"), id("3")}, highZ[] = {id("8"), id("9")};
  EXPECT_TRUE(KeepsAll(located, kept, tester));
  EXPECT_FALSE(KeepsAll(located, lowX, tester));
  EXPECT_FALSE(KeepsAll(located, highZ, tester));
}

TEST_F(Filtering, TextTestsDecideOnTheFieldsBytes) {
  // t(X,X,7,Y), Y>'m': the scan yields X (field 0) and Y (field 3).
  RulePlan plan;
  plan.filters.push_back(filter(CompareOp::kGt, CompareMode::kBytes, {1, 0}, {-1, id("'m'")}));
  ScanPlan scan;
  scan.constants = {{2, id("7")}};
  scan.equal = {{0, 1}};
  scan.vars = {0, 1};
  scan.source = {0, 3};
  scan.filters = {0};
  const TextTests tests(plan, scan, FrameOf(scan.vars), store_);
  auto keeps = [&](std::vector<std::string_view> fields) { return tests.keeps(fields.data()); };
  EXPECT_TRUE(keeps({"a", "a", "7", "'z'"}));
  EXPECT_FALSE(keeps({"a", "b", "7", "'z'"}));   // the repeated variable differs
  EXPECT_FALSE(keeps({"a", "a", "07", "'z'"}));  // the constant is compared as bytes
  EXPECT_FALSE(keeps({"a", "a", "7", "'a'"}));   // the filter
}

}  // namespace
}  // namespace ruletab
