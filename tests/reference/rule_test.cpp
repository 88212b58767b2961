/*
 * Checks the reference rule evaluator one stage at a time: classifying terms, reading rule lines,
 * cutting a line into head arguments, body atoms and conditions, warning about table columns that
 * get no term, selecting joined rows, parsing and applying conditions, and evaluating whole rules
 * into their head table. Most suites are parameterised: a case struct holds the input and the
 * expected output, and one TEST_P runs a single stage on it. The stage suites build their rule
 * with Prepared and then call that one stage directly on a table made by hand.
 */
#include "reference/rule.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/diagnostics.h"
#include "text/lines.h"
#include "support/test_util.h"

namespace ruletab {
namespace {

using testing::AllRows;
using testing::ColumnNames;
using testing::MakeTable;
using testing::Names;
using testing::Rows;

// A rule read from `text` and cut by EvalStart against `tables`.
Rule Prepared(const std::string& text, TableList& tables, Diagnostics* diag = nullptr) {
  LineReader in(text);
  Rule rule;
  in >> rule;
  // The rule refers into this list: HeadTableIsFoundOrCreatedOnce expects getHeadTable() to equal
  // &tables[0], and EvalStart may append a head table to it. The list must therefore outlive the
  // returned rule.
  rule.setTables(tables);
  rule.setDiagnostics(diag);
  // Head arguments, body atoms, conditions and the head table are read from the rule only after
  // this call has cut its text.
  rule.EvalStart();
  return rule;
}

// Only the first byte decides the class. A digit makes a number even in "42x", and a quote makes a
// string even when it is the lone "'". Everything else is a variable, including "-1", " 5", the
// empty term and a byte above 0x7f.
TEST(Terms, Classification) {
  struct Case {
    std::string term;
    bool num, str;
  } cases[] = {
      {"0", true, false},    {"9", true, false},   {"42x", true, false}, {"-1", false, false},
      {"a", false, false},   {"", false, false},   {" 5", false, false}, {"'a'", false, true},
      {"'", false, true},    {"X", false, false},  {"_", false, false},  {"\xb9", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rule::Num(c.term), c.num) << c.term;
    EXPECT_EQ(Rule::Str(c.term), c.str) << c.term;
    // Var must be exactly the complement of Num and Str, so every term falls into one and only one
    // of the three classes.
    EXPECT_EQ(Rule::Var(c.term), !c.num && !c.str) << c.term;
  }
}

// Each >> reads one line into the rule. A line of blanks keeps its blanks as text, while an empty
// line gives a rule of length 0, and so does reading past the last line.
TEST(RuleText, ReadingAndWriting) {
  LineReader in("   \n\np(X):-q(X)");
  Rule rule;
  in >> rule;
  EXPECT_EQ(rule.getText(), "   ");
  in >> rule;
  EXPECT_EQ(rule.length(), 0u);
  in >> rule;
  EXPECT_EQ(rule.getText(), "p(X):-q(X)");
  Rule copy = rule;
  in >> rule;  // nothing left
  EXPECT_EQ(rule.length(), 0u);
  std::ostringstream out;
  out << copy;
  EXPECT_EQ(out.str(), "p(X):-q(X)");
}

struct CutCase {
  std::string text;
  Names headArgs, atoms, conditions;
};

class RuleCutting : public ::testing::TestWithParam<CutCase> {};

TEST_P(RuleCutting, CutsHeadAtomsAndConditions) {
  const CutCase& c = GetParam();
  TableList tables;
  Rule rule = Prepared(c.text, tables);
  EXPECT_EQ(rule.getHeadArgs(), c.headArgs);
  EXPECT_EQ(rule.getBodyAtoms(), c.atoms);
  EXPECT_EQ(rule.getConditions(), c.conditions);
}

// Cutting works on characters, not tokens. A piece containing '(' is an atom that ends at its
// first ')', so "q(f(X))" keeps "q(f(X)" and an unclosed atom runs to the end of the text. Any
// other piece is a condition, split at every ',' even inside quotes. Blanks are kept. An inner
// empty piece stays as an empty condition, while a trailing one is dropped. A head without
// arguments gives one empty argument.
INSTANTIATE_TEST_SUITE_P(
    Lines, RuleCutting,
    ::testing::Values(
        CutCase{"path(X,Z):-edge(X,Y),edge(Y,Z),Z>3", {"X", "Z"}, {"edge(X,Y)", "edge(Y,Z)"}, {"Z>3"}},
        CutCase{"p(X):-q(X)", {"X"}, {"q(X)"}, {}},
        CutCase{"p(X,Y):-q(X),r(Y),X>3,Y<5", {"X", "Y"}, {"q(X)", "r(Y)"}, {"X>3", "Y<5"}},
        CutCase{"p(X):-X>3,q(X)", {"X"}, {"q(X)"}, {"X>3"}},
        CutCase{"p(X):-q(X,Y)", {"X"}, {"q(X,Y)"}, {}},
        CutCase{"p(X):-q(X),", {"X"}, {"q(X)"}, {}},
        CutCase{"p(X):-X>3,", {"X"}, {}, {"X>3"}},
        CutCase{"p()", {""}, {}, {}},
        CutCase{"p(X,)", {"X", ""}, {}, {}},
        CutCase{"p(,X)", {"", "X"}, {}, {}},
        CutCase{"p(X)", {"X"}, {}, {}},
        CutCase{"p(X):-", {"X"}, {}, {}},
        CutCase{"p", {""}, {}, {}},
        CutCase{"p(X,Y", {"X", "Y"}, {}, {}},
        CutCase{"p(X) :- q(X)", {"X"}, {"- q(X)"}, {}},
        CutCase{"p(X):-q(X), X>3", {"X"}, {"q(X)"}, {" X>3"}},
        CutCase{"p(X):-q(X) ,X>3", {"X"}, {"q(X)"}, {"", "X>3"}},
        CutCase{"p(X):-q(X),,X>3", {"X"}, {"q(X)"}, {"", "X>3"}},
        CutCase{"p(X):-q(X),X='a,b'", {"X"}, {"q(X)"}, {"X='a", "b'"}},
        CutCase{"p(X):-q(X),X>(3)", {"X"}, {"q(X)", "X>(3)"}, {}},
        CutCase{"p(X):-q(f(X))", {"X"}, {"q(f(X)"}, {}},
        CutCase{"p(X):-q(X", {"X"}, {"q(X"}, {}},  // runs to the end of the text
        CutCase{"p(X):-r(Y),q(X", {"X"}, {"r(Y)", "q(X"}, {}}),
    [](const auto& info) { return testing::CaseName(info.index, info.param.text); });

// The lookup is by exact name and ignores width. The head path(X,Y) takes the first of the two
// one-column "path" tables. "Path" differs in case, so it is appended with the head arguments as
// its columns and no rows. The later Path(Z) finds that table, even though it has one argument
// fewer.
TEST(RuleCutting, HeadTableIsFoundOrCreatedOnce) {
  TableList tables;
  tables.push_back(MakeTable("path", {"A"}, {{"1"}}));
  tables.push_back(MakeTable("path", {"B"}, {}));
  Rule found = Prepared("path(X,Y):-q(X)", tables);
  EXPECT_EQ(tables.size(), 2u);
  EXPECT_EQ(found.getHeadTable(), &tables[0]);

  Rule created = Prepared("Path(X,X):-q(X)", tables);
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(created.getHeadTable(), &tables[2]);
  EXPECT_EQ(ColumnNames(tables[2]), (Names{"X", "X"}));
  EXPECT_EQ(tables[2].rowNumber(), 0u);

  Prepared("Path(Z):-q(Z)", tables);
  EXPECT_EQ(tables.size(), 3u);
}

// An atom without ')' is still cut, running to the end of the text, and yields exactly one
// diagnostic.
TEST(RuleCutting, UnclosedAtomWarns) {
  TableList tables;
  std::ostringstream err;
  Diagnostics diag(err, "in.txt");
  Prepared("p(X):-q(X", tables, &diag);
  EXPECT_EQ(diag.count(), 1);
  EXPECT_NE(err.str().find("has no ')'"), std::string::npos) << err.str();
}

// ---------------------------------------------------------------------------------------------
// Columns that get no term

struct UnnamedCase {
  std::string rule;
  std::vector<Table> tables;
  Names warnings;  // the first line of each warning about columns without a term, in order
};

class ColumnsWithoutTerms : public ::testing::TestWithParam<UnnamedCase> {};

// Each run of neighbouring columns of one atom that get no term is one warning.
TEST_P(ColumnsWithoutTerms, OneWarningPerRunOfColumns) {
  const UnnamedCase& c = GetParam();
  TableList tables;
  for (const Table& t : c.tables) tables.push_back(t);
  std::ostringstream err;
  Diagnostics diag(err, "in.txt");
  // The 1 is the line number that appears as "in.txt:1:" in every expected warning. Only the lines
  // containing " no term, so " are collected below, so other diagnostics do not affect a case, but
  // the order of the collected ones does.
  Analyse(c.rule, 1, tables.catalogue(), &diag);
  Names warnings;
  std::istringstream lines(err.str());
  for (std::string line; std::getline(lines, line);)
    if (line.find(" no term, so ") != std::string::npos) warnings.push_back(line);
  EXPECT_EQ(warnings, c.warnings) << err.str();
}

// A table of `n` columns named c0, c1, ... and no rows.
Table Wide(const std::string& name, std::size_t n) {
  // Names are "c" followed by the index, so Wide("t", 3) has c0, c1 and c2, and the rule t(X,Y)
  // leaves only c2 without a term.
  Table t(name);
  for (std::size_t j = 0; j < n; ++j) {
    std::string column(1, 'c');
    t.addColumn(Column(column += std::to_string(j)));
  }
  return t;
}

const std::string kOneColumn =
    " gets no term, so it keeps its stored name and joins with any column of that name; give "
    "the atom one term per column";
const std::string kColumns =
    " get no term, so they keep their stored names and join with any column of the same name; "
    "give the atom one term per column";

// The column in each position is that of the atom's table name: in "p(X):-t(X,Y)" the 't' is the
// seventh character. Four unnamed columns are all spelled out (c2 to c5 for six columns). 99998 of
// them shrink to the first three names, an ellipsis, the last name and the count.
INSTANTIATE_TEST_SUITE_P(
    Rules, ColumnsWithoutTerms,
    ::testing::Values(
        UnnamedCase{"p(X):-t(X,Y)", {Wide("t", 2)}, {}},
        UnnamedCase{"p(X):-t(X,Y)", {Wide("t", 3)},
                    {"in.txt:1:7: warning: column 'c2' of table 't'" + kOneColumn}},
        UnnamedCase{"p(X):-t(X,Y)", {Wide("t", 4)},
                    {"in.txt:1:7: warning: columns 'c2' and 'c3' of table 't'" + kColumns}},
        UnnamedCase{"p(X):-t(X,Y)", {Wide("t", 6)},
                    {"in.txt:1:7: warning: columns 'c2', 'c3', 'c4' and 'c5' of table 't'" + kColumns}},
        UnnamedCase{"p(X):-t(X,Y)", {Wide("t", 100000)},
                    {"in.txt:1:7: warning: columns 'c2', 'c3', 'c4', ... and 'c99999' (99998 "
                     "columns) of table 't'" + kColumns}},
        // The runs of two atoms are two warnings, each at its atom.
        UnnamedCase{"p(X):-t(X),s(Y)", {MakeTable("t", {"A", "B", "C"}, {}), MakeTable("s", {"D", "E", "F"}, {})},
                    {"in.txt:1:7: warning: column 'C' of table 't'" + kOneColumn,
                     "in.txt:1:12: warning: columns 'D', 'E' and 'F' of table 's'" + kColumns}},
        // Terms past the columns so far leave a gap in the next atom's columns: two runs.
        UnnamedCase{"p(X):-t(X,Y,Z,W,V),s(Q)", {MakeTable("t", {"A", "B", "C"}, {}), MakeTable("s", {"D", "E", "F", "G"}, {})},
                    {"in.txt:1:20: warning: columns 'D' and 'E' of table 's'" + kColumns,
                     "in.txt:1:20: warning: column 'G' of table 's'" + kOneColumn}}),
    [](const auto& info) { return testing::CaseName(info.index, info.param.rule); });

// ---------------------------------------------------------------------------------------------
// Join and constant selection

struct JoinCase {
  Names columns;
  Rows rows;
  Names resultColumns;
  Rows resultRows;
};

class JoinSelection : public ::testing::TestWithParam<JoinCase> {};

// selectEDBTable gets a table whose column names are the atom's terms. It keeps the rows where
// every pair of columns sharing a name hold the same value and every constant column holds the
// constant's exact text. The result, named "Direkt", has one column per distinct name and no
// duplicate rows.
TEST_P(JoinSelection, KeepsAgreeingRowsAndProjectsDistinctNames) {
  const JoinCase& c = GetParam();
  TableList tables;
  Rule rule = Prepared("p(X):-q(X)", tables);
  Table result = rule.selectEDBTable(MakeTable("w", c.columns, c.rows));
  EXPECT_EQ(result.getName(), "Direkt");
  EXPECT_EQ(ColumnNames(result), c.resultColumns);
  EXPECT_EQ(AllRows(result), c.resultRows);
}

// Output columns follow the byte order of their names, not their input order: from Y, X, 'a', 3, Y
// come 'a', 3, X, Y. Numbers match by text only, so 3 rejects "03", "3.0", "+3" and " 3". "-3" and
// "x3" are variables, so they filter nothing.
INSTANTIATE_TEST_SUITE_P(
    Tables, JoinSelection,
    ::testing::Values(
        JoinCase{{}, {}, {}, {}},
        JoinCase{{"Y", "X", "'a'", "3", "Y"}, {}, {"'a'", "3", "X", "Y"}, {}},
        JoinCase{{"X", "Y", "Y", "Z"},
                 {{"e1", "e2", "e2", "e3"}, {"e1", "e2", "e3", "e4"}},
                 {"X", "Y", "Z"},
                 {{"e1", "e2", "e3"}}},
        JoinCase{{"X", "X", "X"},
                 {{"a", "a", "a"}, {"a", "a", "b"}, {"b", "a", "a"}},
                 {"X"},
                 {{"a"}}},
        JoinCase{{"'a'", "X"}, {{"'a'", "1"}, {"a", "2"}}, {"'a'", "X"}, {{"'a'", "1"}}},
        JoinCase{{"3", "X"},
                 {{"3", "1"}, {"03", "2"}, {"3.0", "3"}, {"+3", "4"}, {" 3", "5"}},
                 {"3", "X"},
                 {{"3", "1"}}},
        JoinCase{{"-3", "x3"}, {{"a", "b"}}, {"-3", "x3"}, {{"a", "b"}}},
        JoinCase{{"'a'", "'a'"}, {{"'a'", "'a'"}, {"b", "b"}}, {"'a'"}, {{"'a'"}}},
        JoinCase{{"", "X"}, {{"1", "2"}}, {"", "X"}, {{"1", "2"}}},
        JoinCase{{""}, {{"1"}}, {}, {}},
        JoinCase{{"X", "Y", "Y"}, {{"1", "2", "2"}, {"1", "2", "2"}}, {"X", "Y"}, {{"1", "2"}}}),
    [](const auto& info) { return testing::CaseName(info.index, JoinNames(info.param.columns)); });

// ---------------------------------------------------------------------------------------------
// Condition filter

TEST(Conditions, Parsing) {
  // The operator is the first '<', '>' or '=' in the text, joined by a following '=' only after
  // '<' or '>'. So "X==3" splits as "X", "=", "=3", "X<>3" as "X", "<", ">3", and a '!' stays in
  // the left operand. Quotes are not respected, so the '>' inside "X'>'=1" is the operator.
  struct Case {
    std::string text, left, op, right;
  } cases[] = {
      {"X>=3", "X", ">=", "3"}, {"X<=3", "X", "<=", "3"}, {"X=3", "X", "=", "3"},
      {"X==3", "X", "=", "=3"}, {"X=<3", "X", "=", "<3"}, {"X<>3", "X", "<", ">3"},
      {"X!=3", "X!", "=", "3"}, {"=5", "", "=", "5"},     {"X'>'=1", "X'", ">", "'=1"},
  };
  for (const Case& c : cases) {
    std::optional<Condition> parsed = ParseCondition(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->left, c.left) << c.text;
    EXPECT_EQ(parsed->op, c.op) << c.text;
    EXPECT_EQ(parsed->right, c.right) << c.text;
  }
  // No value is returned for an empty text, or for one holding none of the three operator
  // characters.
  EXPECT_FALSE(ParseCondition(""));
  EXPECT_FALSE(ParseCondition("X!3"));
}

// Each side is read as the integer at its start. Leading blanks, tabs and newlines are skipped and
// one sign is taken. Digits stop at the first non-digit, so "12abc" is 12 and "3.9" is 3, and no
// digits count as 0, so "'5'" equals "0". The value clamps to the 32-bit int range: twenty nines
// equal 2147483647, and 4294967296 stays above 0.
TEST(Conditions, LeadingIntegers) {
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"12abc", "12", 0},  {"007", "7", 0},   {"3.9", "3", 0},    {" 4", "4", 0},
      {"-4", "-3", -1},    {"'5'", "0", 0},   {"", "0", 0},       {"-0", "0", 0},
      {"+5", "5", 0},      {"10", "9", 1},    {"-10", "-9", -1},  {"\t\n7", "7", 0},
      {"99999999999999999999", "2147483647", 1},
      {"-99999999999999999999", "-2147483648", -1},
      {"4294967296", "0", 1},  // no wrap-around past 32 bits
  };
  for (const Case& c : cases) {
    int got = CompareLeadingIntegers(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    int back = CompareLeadingIntegers(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

struct FilterCase {
  std::string conditions;  // written after "p(X):-q(X),"
  Names columns;
  Rows rows;
  // "SelectedDirekt" when a condition binds a column the table lacks, otherwise the input's own
  // name.
  std::string name;
  Names resultColumns;
  Rows resultRows;
  int warnings;
};

class ConditionFilter : public ::testing::TestWithParam<FilterCase> {};

// selectpredTable applies the rule's conditions to the passed table. Comparisons drop rows. An
// equality between a name that is not a column and a constant adds that column, with the constant
// on every row that survives.
TEST_P(ConditionFilter, MarksRowsAndBinds) {
  const FilterCase& c = GetParam();
  TableList tables;
  std::ostringstream err;
  Diagnostics diag(err, "in.txt");
  Rule rule = Prepared("p(X):-q(X)," + c.conditions, tables, &diag);
  Table result = rule.selectpredTable(MakeTable("Direkt", c.columns, c.rows));
  EXPECT_EQ(result.getName(), c.name);
  EXPECT_EQ(ColumnNames(result), c.resultColumns);
  EXPECT_EQ(AllRows(result), c.resultRows);
  EXPECT_EQ(diag.count(), c.warnings) << err.str();
}

const Names kX{"X"};
const Names kXY{"X", "Y"};

// A number constant compares leading integers, so "4x" passes X>3 while "3" and "-1" fail. A
// quoted constant compares bytes, so "'ab'" is below "'b'", and equality is by text, so "03" is
// not 3. Conditions with constants on both sides are ignored. A binding that conflicts with an
// earlier one removes the row, while a repeated one does not. With a binding the rows are
// reordered, {b},{a} giving a then b.
INSTANTIATE_TEST_SUITE_P(
    Tables, ConditionFilter,
    ::testing::Values(
        FilterCase{"", kXY, {{"2", "1"}, {"1", "2"}}, "Direkt", kXY, {{"2", "1"}, {"1", "2"}}, 0},
        FilterCase{"X>1,Y<'c',Z=7", kXY, {{"1", "'a'"}, {"2", "'b'"}, {"3", "'c'"}},
                   "SelectedDirekt", {"X", "Y", "Z"}, {{"2", "'b'", "7"}}, 0},
        FilterCase{"Z=5", {}, {}, "SelectedDirekt", {"Z"}, {}, 0},
        FilterCase{"Z=5", kX, {}, "SelectedDirekt", {"X", "Z"}, {}, 0},
        FilterCase{"X>3", kX, {{"10"}, {"3"}, {"4x"}, {"'abc'"}, {"-1"}}, "Direkt", kX,
                   {{"10"}, {"4x"}}, 0},
        FilterCase{"X<'b'", kX, {{"'a'"}, {"'b'"}, {"'ab'"}, {"a"}}, "Direkt", kX,
                   {{"'a'"}, {"'ab'"}}, 0},
        FilterCase{"3<X", kX, {{"4"}, {"03"}}, "Direkt", kX, {{"4"}}, 0},
        FilterCase{"X=3", kX, {{"3"}, {"03"}, {"3 "}}, "Direkt", kX, {{"3"}}, 0},
        FilterCase{"3=X", kX, {{"3"}, {"03"}}, "Direkt", kX, {{"3"}}, 0},
        // The row whose left value begins with neither a quote nor a digit stays, uncompared,
        // and is warned about.
        FilterCase{"X<=Y", kXY, {{"'a'", "'b'"}, {"10", "9"}, {"abc", "x"}, {"5", "'x'"}},
                   "Direkt", kXY, {{"'a'", "'b'"}, {"abc", "x"}}, 1},
        FilterCase{"X=Y", kXY, {{"a", "a"}, {"a", "b"}}, "Direkt", kXY, {{"a", "a"}}, 0},
        FilterCase{"Z=5", kX, {{"b"}, {"a"}}, "SelectedDirekt", {"X", "Z"},
                   {{"a", "5"}, {"b", "5"}}, 0},
        FilterCase{"5=Z", kX, {{"a"}}, "SelectedDirekt", {"X", "Z"}, {{"a", "5"}}, 0},
        FilterCase{"Z='a'", kX, {{"a"}}, "SelectedDirekt", {"X", "Z"}, {{"a", "'a'"}}, 0},
        FilterCase{"Z=5,Z=6", kX, {{"a"}}, "SelectedDirekt", {"X", "Z"}, {}, 0},
        FilterCase{"Z=5,Z=5", kX, {{"a"}}, "SelectedDirekt", {"X", "Z"}, {{"a", "5"}}, 0},
        FilterCase{"3=4,3<4,'a'>'b'", kX, {{"a"}}, "Direkt", kX, {{"a"}}, 0},
        FilterCase{"X!=3", kX, {{"a"}}, "SelectedDirekt", {"X", "X!"}, {{"a", "3"}}, 1},
        FilterCase{"=5", kX, {{"a"}}, "SelectedDirekt", {"X", ""}, {{"a", "5"}}, 0},
        FilterCase{"Unknown=5", {"Unknown"}, {{"a"}}, "SelectedDirekt", {"Unknown", "Unknown"},
                   {{"a", "5"}}, 0},
        FilterCase{"X>=3", kX, {{"2"}, {"3"}, {"4"}}, "Direkt", kX, {{"3"}, {"4"}}, 0},
        FilterCase{"3<=X", kX, {{"2"}, {"3"}, {"4"}}, "Direkt", kX, {{"3"}, {"4"}}, 0},
        FilterCase{"Y>5,Z=7", kXY, {{"1", "2"}, {"1", "23"}}, "SelectedDirekt",
                   {"X", "Y", "Z"}, {{"1", "23", "7"}}, 0},
        // A row that failed before a binding stays out after it.
        FilterCase{"X>1,Z=7", kX, {{"1"}, {"2"}}, "SelectedDirekt", {"X", "Z"}, {{"2", "7"}}, 0},
        // Unbound variables satisfy no comparison; on an empty table nothing is marked. A
        // condition whose form was explained gets no second warning for its operands.
        FilterCase{"X > 3", kX, {{"5"}}, "Direkt", kX, {}, 1},
        FilterCase{"X > 3", kX, {}, "Direkt", kX, {}, 1},
        FilterCase{"X==3", kX, {{"3"}}, "Direkt", kX, {}, 1},
        FilterCase{"X<-5", kX, {{"3"}}, "Direkt", kX, {}, 1},
        FilterCase{"X=W", kX, {{"3"}}, "Direkt", kX, {}, 1},
        // No operator at all: ignored.
        FilterCase{"X", kX, {{"3"}}, "Direkt", kX, {{"3"}}, 1},
        FilterCase{",X>1", kX, {{"3"}}, "Direkt", kX, {{"3"}}, 1}),
    [](const auto& info) { return testing::CaseName(info.index, info.param.conditions); });

// ---------------------------------------------------------------------------------------------
// Whole rules

struct EvalCase {
  std::string rule;
  std::vector<Table> tables;
  Names headColumns;
  Rows headRows;
  std::string console;  // what the console receives
};

class RuleEvaluation : public ::testing::TestWithParam<EvalCase> {};

// Unlike the stage suites, this reads the rule itself and calls Eval. Eval stores the derived rows
// in the head table that is found or created in `tables`, and the checks read that table through
// getHeadTable.
TEST_P(RuleEvaluation, DerivesHeadRows) {
  const EvalCase& c = GetParam();
  TableList tables;
  for (const Table& t : c.tables) tables.push_back(t);
  std::ostringstream console;
  LineReader in(c.rule);
  Rule rule;
  in >> rule;
  rule.setTables(tables);
  rule.setConsole(console);
  rule.Eval();
  const Table& head = *rule.getHeadTable();
  EXPECT_EQ(ColumnNames(head), c.headColumns);
  EXPECT_EQ(AllRows(head), c.headRows);
  EXPECT_EQ(console.str(), c.console);
}

// par is the chain e1, e2, e3, e4, so the grandparent rule derives e1,e3 and e2,e4.
const Table kPar = MakeTable("par", {"A", "B"}, {{"e1", "e2"}, {"e2", "e3"}, {"e3", "e4"}});
const Table kAge = MakeTable("age", {"A", "B"}, {{"e1", "30"}, {"e2", "41"}});
const Table kQ = MakeTable("q", {"A", "B"}, {{"1", "2"}, {"3", "4"}});
const Table kR = MakeTable("r", {"C"}, {{"c"}});

// The head ends with its stored rows plus the derived rows projected on its own column names,
// deduplicated and in order. With stored columns X and Z, gp gains e2,e4 beside e9,e9 and e1,e3:
// three rows. With stored columns P and Q, which the body never names, only the stored rows
// remain, sorted and deduplicated. One run of par(A,B) adds only two-step paths; e1,e4 would need
// another.
INSTANTIATE_TEST_SUITE_P(
    Rules, RuleEvaluation,
    ::testing::Values(
        EvalCase{"gp(X,Z):-par(X,Y),par(Y,Z)", {kPar}, {"X", "Z"}, {{"e1", "e3"}, {"e2", "e4"}}, ""},
        EvalCase{"p(X):-age(X,30)", {kAge}, {"X"}, {{"e1"}}, ""},
        EvalCase{"p(X):-age(X,'30')", {kAge}, {"X"}, {}, ""},
        EvalCase{"p(X):-", {}, {"X"}, {}, ""},
        EvalCase{"p(X):-zz()", {}, {"X"}, {}, ""},
        EvalCase{"p(X):-zz(X)", {}, {"X"}, {}, ""},
        EvalCase{"p(X):-q(X,Y),zz()", {kQ}, {"X"}, {}, ""},
        // Fewer terms than columns: the next atom's terms name the earlier table's columns.
        EvalCase{"p(X,Y):-q(X),r(Y)", {kQ, kR}, {"X", "Y"}, {{"1", "2"}, {"3", "4"}}, ""},
        EvalCase{"p(X,Y):-q(X),r(Y)", {kQ, MakeTable("r", {"C"}, {})}, {"X", "Y"}, {}, ""},
        // Stored column names take part in the join: r's C names its own column.
        EvalCase{"p(X,C):-q(X,Y),r()", {kQ, kR}, {"X", "C"}, {{"1", "c"}, {"3", "c"}}, ""},
        // A stored head table projects on its own column names.
        EvalCase{"gp(X,Z):-par(X,Y),par(Y,Z)",
                 {kPar, MakeTable("gp", {"P", "Q"}, {{"b", "2"}, {"a", "1"}, {"b", "2"}})},
                 {"P", "Q"}, {{"a", "1"}, {"b", "2"}}, ""},
        EvalCase{"gp(P,Q):-par(X,Y),par(Y,Z)",
                 {kPar, MakeTable("gp", {"X", "Z"}, {{"e9", "e9"}, {"e1", "e3"}})},
                 {"X", "Z"}, {{"e1", "e3"}, {"e2", "e4"}, {"e9", "e9"}}, ""},
        EvalCase{"p(X,X):-q(X,Y)", {kQ}, {"X", "X"}, {{"1", "1"}, {"3", "3"}}, ""},
        EvalCase{"p(X,Y):-q(X, Y)", {kQ}, {"X", "Y"}, {}, ""},
        EvalCase{"p(X,Y):-q(X)", {kQ}, {"X", "Y"}, {}, ""},
        EvalCase{"p(X,'a'):-q(X,Y)", {kQ}, {"X", "'a'"}, {}, ""},
        EvalCase{"p(X,Z):-q(X,Y),Z='a'", {kQ}, {"X", "Z"}, {{"1", "'a'"}, {"3", "'a'"}}, ""},
        EvalCase{"p(X,):-q(X,Y)", {kQ}, {"X", ""}, {}, "Rossz muvelet\nRossz muvelet\n"},
        EvalCase{"p():-q(X,Y)", {kQ}, {""}, {}, ""},
        // The head table in the body: its rows as they were before the rule ran.
        EvalCase{"par(X,Z):-par(X,Y),par(Y,Z)", {kPar}, {"A", "B"},
                 {{"e1", "e2"}, {"e2", "e3"}, {"e3", "e4"}}, ""},
        EvalCase{"par(A,B):-par(A,Y),par(Y,B)", {kPar}, {"A", "B"},
                 {{"e1", "e2"}, {"e1", "e3"}, {"e2", "e3"}, {"e2", "e4"}, {"e3", "e4"}}, ""},
        // More terms than columns: the extra term is ignored.
        EvalCase{"p(C):-r(X,Y)", {kR}, {"C"}, {}, ""},
        EvalCase{"p(X):-r(X,Y)", {MakeTable("r", {"C"}, {{"c"}})}, {"X"}, {{"c"}}, ""}),
    [](const auto& info) { return testing::CaseName(info.index, info.param.rule); });

}  // namespace
}  // namespace ruletab
