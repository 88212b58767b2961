// The executor and its operators on small relations: scans with constants, repeated variables
// and conditions, hash joins and products, each over tables of ids and over tables kept as
// text, against the rows they must derive. A join run on threads, its index built and probed
// in parts, must give the very rows, in the very order, that it gives on one thread.
#include "engine/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "engine/operators.h"
#include "engine/plan.h"
#include "front/analysis.h"
#include "front/catalogue.h"
#include "support/test_util.h"

namespace ruletab {
namespace {

using ::ruletab::testing::Rows;

class Executing : public ::testing::Test {
 protected:
  // A table whose rows have ids.
  void table(const std::string& name, const std::vector<std::string>& columns, const Rows& rows) {
    schemas_.push_back({name, columns});
    Relation& relation = relations_.emplace_back();
    relation.columns.resize(columns.size());
    for (const auto& row : rows) {
      std::vector<Id> ids;
      for (const std::string& value : row) ids.push_back(store_.keep(value));
      relation.append(ids.data());
    }
  }
  // A table kept as its text only, as a scan of text reads it.
  void textTable(const std::string& name, const std::vector<std::string>& columns, const Rows& rows) {
    schemas_.push_back({name, columns});
    std::string& text = texts_.emplace_back();
    for (const auto& row : rows) {
      for (std::size_t j = 0; j < row.size(); ++j) {
        if (j > 0) text += ',';
        text += row[j];
      }
      text += '\n';
    }
    Relation& relation = relations_.emplace_back();
    relation.columns.resize(columns.size());
    relation.rows = rows.size();
    relation.verbatim = text;
    relation.textOnly = true;
  }

  // The head rows `rule` derives, duplicates included, in the order they come.
  Rows derive(const std::string& rule, Parallelism parallelism = {}) {
    const AnalysedRule analysed = Analyse(rule, 1, schemas_, nullptr);
    if (analysed.head.created) {
      schemas_.push_back({analysed.head.table, analysed.head.columns});
      relations_.emplace_back().columns.resize(analysed.head.columns.size());
    }
    const RulePlan plan = MakePlan(analysed, relations_, store_);
    Execution record;
    const PodVector<Id> ids = DeriveRows(plan, relations_, store_, record, nullptr, nullptr, parallelism);
    Rows rows;
    const std::size_t width = plan.output.size();
    for (std::size_t i = 0; i + width <= ids.size() && width > 0; i += width) {
      std::vector<std::string>& row = rows.emplace_back();
      for (std::size_t k = 0; k < width; ++k) row.emplace_back(store_.text(ids[i + k]));
    }
    return rows;
  }
  Rows sorted(Rows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::deque<std::string> texts_;  // the text of the tables kept as text
  ValueStore store_;
  Catalogue schemas_;
  std::vector<Relation> relations_;
};

const Rows kParents = {{"a", "b"}, {"b", "c"}, {"b", "d"}, {"c", "e"}, {"x", "b"}};
const Rows kGrandparents = {{"a", "c"}, {"a", "d"}, {"b", "e"}, {"x", "c"}, {"x", "d"}};

TEST_F(Executing, HashJoinOfTwoRelationsOfIds) {
  table("par", {"A", "B"}, kParents);
  EXPECT_EQ(sorted(derive("gp(X,Z):-par(X,Y),par(Y,Z)")), kGrandparents);
}

TEST_F(Executing, HashJoinOfTwoRelationsOfText) {
  textTable("par", {"A", "B"}, kParents);
  EXPECT_EQ(sorted(derive("gp(X,Z):-par(X,Y),par(Y,Z)")), kGrandparents);
}

TEST_F(Executing, JoinOfTextAndIdsDropsValuesNoEarlierScanHolds) {
  table("person", {"P"}, {{"b"}, {"c"}});
  textTable("par", {"A", "B"}, kParents);
  EXPECT_EQ(sorted(derive("kid(P,C):-person(P),par(P,C)")), (Rows{{"b", "c"}, {"b", "d"}, {"c", "e"}}));
}

TEST_F(Executing, ProductWhereNoVariableIsShared) {
  table("l", {"A"}, {{"1"}, {"2"}});
  table("r", {"B"}, {{"x"}, {"y"}, {"z"}});
  EXPECT_EQ(sorted(derive("p(A,B):-l(A),r(B)")),
            (Rows{{"1", "x"}, {"1", "y"}, {"1", "z"}, {"2", "x"}, {"2", "y"}, {"2", "z"}}));
}

const Rows kTriples = {{"1", "1", "7"}, {"1", "2", "7"}, {"3", "3", "8"}, {"4", "4", "7"}, {"5", "6", "7"}};

TEST_F(Executing, ScanOfIdsTestsConstantAndRepeatedVariable) {
  table("t", {"A", "B", "C"}, kTriples);
  EXPECT_EQ(sorted(derive("r(X):-t(X,X,7)")), (Rows{{"1"}, {"4"}}));
}

TEST_F(Executing, ScanOfTextTestsConstantAndRepeatedVariable) {
  textTable("t", {"A", "B", "C"}, kTriples);
  EXPECT_EQ(sorted(derive("r(X):-t(X,X,7)")), (Rows{{"1"}, {"4"}}));
}

const Rows kPairs = {{"2", "10"}, {"10", "2"}, {"b", "a"}, {"'x'", "'y'"}, {"'y'", "'x'"}};

TEST_F(Executing, ConditionOnTwoVariablesComparesByTheLeftValue) {
  // Numbers by their value, quoted values as bytes; a left value that begins with neither
  // is not compared, and its row stays.
  const Rows expected = {{"'x'", "'y'"}, {"2", "10"}, {"b", "a"}};
  table("t", {"A", "B"}, kPairs);
  EXPECT_EQ(sorted(derive("r(X,Y):-t(X,Y),X<Y")), expected);
  textTable("u", {"A", "B"}, kPairs);
  EXPECT_EQ(sorted(derive("s(X,Y):-u(X,Y),X<Y")), expected);
}

TEST_F(Executing, ConditionWithANumberComparesLeadingIntegers) {
  table("t", {"A", "B"}, kPairs);
  EXPECT_EQ(sorted(derive("r(X,Y):-t(X,Y),Y>5")), (Rows{{"2", "10"}}));
}

TEST_F(Executing, ConditionAcrossAtomsIsTestedOnTheJoinedRows) {
  table("l", {"K", "A"}, {{"k", "1"}, {"k", "5"}});
  table("r", {"K", "B"}, {{"k", "3"}, {"k", "9"}});
  EXPECT_EQ(sorted(derive("p(A,B):-l(K,A),r(K,B),A>B")), (Rows{{"5", "3"}}));
}

TEST_F(Executing, FailedConstantConditionDerivesNothing) {
  table("t", {"A", "B"}, kPairs);
  EXPECT_TRUE(derive("r(X,Y):-t(X,Y),Z=1,Z>2").empty());
}

TEST_F(Executing, JoinOnThreadsGivesTheRowsOfOneThread) {
  Rows edges;
  for (int i = 0; i < 3000; ++i)
    edges.push_back({std::to_string(i * 7 % 1000), std::to_string(i * 13 % 997)});
  table("e", {"A", "B"}, edges);
  Parallelism one;
  one.minRows = 1;
  one.indexPartBytes = 256;  // parts of a few buckets: the probes are partitioned
  Parallelism three = one;
  three.threads = 3;
  const Rows onOne = derive("p(X,Z):-e(X,Y),e(Y,Z)", one);
  ASSERT_FALSE(onOne.empty());
  EXPECT_EQ(derive("q(X,Z):-e(X,Y),e(Y,Z)", three), onOne);
  EXPECT_EQ(sorted(derive("r(X,Z):-e(X,Y),e(Y,Z)")), sorted(onOne));  // whole, unpartitioned
}

// The operator on its own: frames in, a frame out, and what it did.
TEST_F(Executing, HashJoinOperatorMatchesSharedVariables) {
  const Id a = store_.keep("a"), b = store_.keep("b"), c = store_.keep("c");
  Frame left = FrameOf({0, 1}), right = FrameOf({1, 2});
  for (Id id : {a, b, b, c}) left.data.push_back(id);  // X,Y: a-b, b-c
  left.count = 2;
  for (Id id : {b, c, b, a, c, c}) right.data.push_back(id);  // Y,Z: b-c, b-a, c-c
  right.count = 3;
  RulePlan plan;
  plan.vars = {"X", "Y", "Z"};
  JoinStep step;
  step.keys = {1};
  step.carried = {0, 2};
  const OperatorContext run{plan, relations_, store_, nullptr, {}};
  Execution::Join done;
  const Frame out = HashJoin(run, left, right, step, done);
  ASSERT_EQ(out.vars, (std::vector<int>{0, 2}));
  std::vector<std::vector<Id>> rows;
  for (std::size_t i = 0; i < out.count; ++i) rows.push_back({out.row(i)[0], out.row(i)[1]});
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::vector<Id>>{{a, a}, {a, c}, {b, c}}));
  EXPECT_NE(done.hashed, Execution::Join::Hashed::kNone);
  EXPECT_EQ(done.rowsOut, out.count);
}

}  // namespace
}  // namespace ruletab
