/*
 * Checks the reference Table model: its defaults, how it counts rows, the width check on
 * insertRec, membership, column lookup, copies and clear, and the abort on an index out of range.
 * Then it checks ReadTable on one block and on blocks in a row, with the warnings it gives. It
 * also checks the text the writer produces, and the operators vectorConc, Product, LexSort,
 * Project, SplitNames and CompareBytes. Expected rows and column names are compared through the
 * AllRows and ColumnNames helpers.
 */
#include "reference/table.h"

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

// ---------------------------------------------------------------------------------------------
// Model

TEST(TableModel, DefaultTableIsUnknownAndEmpty) {
  Table t;
  EXPECT_EQ(t.getName(), "Unknown");
  EXPECT_EQ(t.columnNumber(), 0u);
  EXPECT_EQ(t.rowNumber(), 0u);
  // On a table without rows, getRow past the end returns an empty row. The death test below shows
  // that on a table that has rows it aborts instead.
  EXPECT_TRUE(t.getRow(5).empty());
}

TEST(TableModel, RowNumberComesFromFirstColumn) {
  Table t = MakeTable("t", {"a", "b"}, {});
  EXPECT_EQ(t.rowNumber(), 0u);
  EXPECT_TRUE(t.getRow(3).empty());
  t[0].insert("1");
  t[0].insert("2");
  t[1].insert("x");
  t[1].insert("y");
  t[1].insert("z");
  // The row count is the length of the first column only: the second column holds three values
  // here, and the count is still 2.
  EXPECT_EQ(t.rowNumber(), 2u);
}

TEST(TableModel, InsertRecRefusesWrongWidth) {
  std::ostringstream console;
  Table t = MakeTable("t", {"a", "b", "c"}, {});
  // A row whose width differs from the column count is refused with the console message, and
  // nothing is stored.
  t.insertRec({"1", "2"}, console);
  EXPECT_EQ(console.str(), "Rossz muvelet\n");
  EXPECT_EQ(t.rowNumber(), 0u);
  t.insertRec({"1", "2", "3"}, console);
  t.insertRec({"1", "2", "3"}, console);  // no duplicate test
  EXPECT_EQ(AllRows(t), (Rows{{"1", "2", "3"}, {"1", "2", "3"}}));
  Table none;
  // An empty row fits a table with no columns, so no second message appears.
  none.insertRec({}, console);
  EXPECT_EQ(console.str(), "Rossz muvelet\n");
}

TEST(TableModel, IsElement) {
  Table one = MakeTable("t", {"a"}, {{"x"}});
  Table two = MakeTable("t", {"a", "b"}, {{"x", "y"}});
  struct Case {
    const Table* table;
    Row row;
    bool element;
  } cases[] = {
      {&one, {"x"}, true},       {&one, {"y"}, false},
      {&two, {"x", "z"}, false},  {&two, {"x", "y"}, true},
      {&two, {"x", "y", "extra"}, true},  // entries past the columns are not looked at
      {&two, {"x"}, false},       // a shorter row is never an element
  };
  // Only the first columnNumber() entries of the row are compared, so extra entries are ignored
  // and a shorter row never matches. An empty table holds nothing, not even the empty row.
  for (const Case& c : cases) EXPECT_EQ(c.table->isElement(c.row), c.element);
  EXPECT_FALSE(Table().isElement({}));
}

TEST(TableModel, FindColumnByString) {
  Table t = MakeTable("t", {"x", "y", "x"}, {{"1", "2", "3"}});
  // Of two columns named "x", the first is returned, holding "1".
  Column x = t.findColumnByString("x");
  EXPECT_EQ(x.getName(), "x");
  EXPECT_EQ(x.values(), (std::vector<std::string>{"1"}));
  // A missing name does not fail: it gives a column named and typed "Unknown" with no values.
  Column z = t.findColumnByString("z");
  EXPECT_EQ(z.getName(), "Unknown");
  EXPECT_EQ(z.getType(), "Unknown");
  EXPECT_EQ(z.rowNumber(), 0u);
}

TEST(TableModel, ClearKeepsColumnsAndCopiesAreIndependent) {
  Table t = MakeTable("t", {"a", "b"}, {{"1", "2"}});
  // The copy holds its own columns: a row inserted into it leaves t at one row. clear() then
  // empties t's rows but keeps both its columns.
  Table copy = t;
  copy.insertRec({"3", "4"});
  EXPECT_EQ(t.rowNumber(), 1u);
  t.clear();
  EXPECT_EQ(t.columnNumber(), 2u);
  EXPECT_EQ(t.rowNumber(), 0u);
  EXPECT_EQ(copy.rowNumber(), 2u);
}

TEST(TableModelDeathTest, IndexOutOfRangeIsAnInternalError) {
  Table t = MakeTable("t", {"a"}, {{"1"}});
  // An out-of-range index on a table, on a column or in getRow aborts with a message containing
  // "internal error".
  EXPECT_DEATH(t[1], "internal error");
  EXPECT_DEATH(t[0][1], "internal error");
  EXPECT_DEATH(t.getRow(1), "internal error");
}

// ---------------------------------------------------------------------------------------------
// Text form

struct ReadCase {
  std::string text;
  bool found;
  std::string name;
  Names columns;
  Rows rows;
  int warnings;
};

class TableReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TableReading, ReadsOneBlock) {
  const ReadCase& c = GetParam();
  std::ostringstream err;
  Diagnostics diag(err, "in.txt");
  LineReader in(c.text, &diag);
  // The table starts named "before", so the cases that find no block show it left untouched.
  Table t("before");
  EXPECT_EQ(ReadTable(in, t), c.found);
  EXPECT_EQ(t.getName(), c.name);
  EXPECT_EQ(ColumnNames(t), c.columns);
  EXPECT_EQ(AllRows(t), c.rows);
  EXPECT_EQ(diag.count(), c.warnings) << err.str();
}

// Leading empty lines are skipped, and an empty line ends the rows. In the header a blank ends the
// name, so "T (a,b)" gives columns "(a" and "b". A blank after ')' leaves "b)". Values are not
// trimmed, so "1, 2" keeps " 2" and warns once. The last column takes the rest of the line, so
// "a,b,c" gives "a" and "b,c". "\r\n" ends a line like "\n".
INSTANTIATE_TEST_SUITE_P(
    Blocks, TableReading,
    ::testing::Values(
        ReadCase{"E(A,B)\nx,y\ny,z\n", true, "E", {"A", "B"}, {{"x", "y"}, {"y", "z"}}, 0},
        ReadCase{"\n\n\nE(A,B)\nx,y\n", true, "E", {"A", "B"}, {{"x", "y"}}, 0},
        ReadCase{"E( A , B )\n", true, "E", {"A", "B"}, {}, 0},
        ReadCase{"E(A,B)\n\nx,y\n", true, "E", {"A", "B"}, {}, 0},
        ReadCase{"E(A,B)", true, "E", {"A", "B"}, {}, 0},  // a last header without line end
        ReadCase{"E(A,B)\nx,y", true, "E", {"A", "B"}, {{"x", "y"}}, 0},
        ReadCase{"E(A,B)\n1, 2\n", true, "E", {"A", "B"}, {{"1", " 2"}}, 1},
        ReadCase{"E(A,B)\na,b,c\n", true, "E", {"A", "B"}, {{"a", "b,c"}}, 0},
        ReadCase{"E(A)\na,b,c\n", true, "E", {"A"}, {{"a,b,c"}}, 0},
        ReadCase{"E(A,B)\n,\na,\n", true, "E", {"A", "B"}, {{"", ""}, {"a", ""}}, 0},
        ReadCase{"E(A,B)\r\nx,y\r\n\r\nF(C)\n", true, "E", {"A", "B"}, {{"x", "y"}}, 0},
        ReadCase{"T (a,b)\n", true, "T", {"(a", "b"}, {}, 1},
        ReadCase{"(a,b)\n", true, "", {"a", "b"}, {}, 0},
        ReadCase{" \n", true, "", {}, {}, 1},
        ReadCase{"  \n", true, "", {}, {}, 1},
        ReadCase{"T(a,b) \n", true, "T", {"a", "b)"}, {}, 1},
        ReadCase{"T(a,,b)\n", true, "T", {"a", "", "b"}, {}, 0},
        ReadCase{"T()\n", true, "T", {""}, {}, 0},
        ReadCase{"T(\n", true, "T", {}, {}, 0},
        ReadCase{"T(a, \n", true, "T", {"a"}, {}, 0},
        ReadCase{"T(a, )\n", true, "T", {"a", ""}, {}, 0},
        ReadCase{"Unknown(a)\nx\n", true, "Unknown", {"a"}, {{"x"}}, 0},
        // Header without "(" or blank: the whole line is the name, and its rows are skipped.
        ReadCase{"T\nx\ny\n", true, "T", {}, {}, 2},
        ReadCase{"T a,b)\n", true, "T", {"a", "b"}, {}, 1},
        // Fewer fields than columns: the missing values are empty.
        ReadCase{"T(a,b,c)\nx\nx,y\n", true, "T", {"a", "b", "c"},
                 {{"x", "", ""}, {"x", "y", ""}}, 2},
        // A blank at either end of a value: one warning for the table.
        ReadCase{"E(A,B)\na,b \nc ,d\n", true, "E", {"A", "B"}, {{"a", "b "}, {"c ", "d"}}, 1},
        ReadCase{"E(A,B)\na,b ,c\n", true, "E", {"A", "B"}, {{"a", "b ,c"}}, 0},
        // Tabs between values or names: one warning for the table, whatever follows from them.
        ReadCase{"E(A,B)\na\tb\nc\td\n", true, "E", {"A", "B"}, {{"a\tb", ""}, {"c\td", ""}}, 1},
        ReadCase{"E(A\tB)\nx\ty\n", true, "E", {"A\tB"}, {{"x\ty"}}, 1},
        ReadCase{"E\tA\tB\nx\ty\nz\tw\n", true, "E\tA\tB", {}, {}, 1},
        // The next table's header without the empty line before it: one warning, not one a row.
        ReadCase{"E(A,B)\nx,y\nF(C)\nz\nw\n", true, "E", {"A", "B"},
                 {{"x", "y"}, {"F(C)", ""}, {"z", ""}, {"w", ""}}, 1},
        ReadCase{"", false, "before", {}, {}, 0},
        ReadCase{"\n\n", false, "before", {}, {}, 0}),
    [](const auto& info) { return testing::CaseName(info.index, info.param.text); });

// A stray empty line inside a table: the line after it is read as a header, and warned about
// once, with the empty line's number.
TEST(TableReading, LineAfterAStrayEmptyLine) {
  std::ostringstream err;
  Diagnostics diag(err, "in.txt");
  LineReader in("E(A,B)\nx,y\n\ny,z\nz,w\n", &diag);
  Table a, b;
  EXPECT_TRUE(ReadTable(in, a));
  EXPECT_TRUE(ReadTable(in, b));
  EXPECT_EQ(AllRows(a), (Rows{{"x", "y"}}));
  EXPECT_EQ(b.getName(), "y,z");
  EXPECT_EQ(diag.count(), 1) << err.str();
  EXPECT_NE(err.str().find("in.txt:4:1: warning: the empty line 3 ended table 'E'"), std::string::npos)
      << err.str();
  // Two empty lines, or a line with another count of ',', are a table of their own; so is a
  // line followed by rows of another width (a header without its '(').
  for (const char* text : {"E(A,B)\nx,y\n\n\ny,z\n", "E(A,B)\nx,y\n\nyz\nw\n", "E(A)\nx\n\nF\n1,2\n"}) {
    std::ostringstream err2;
    Diagnostics diag2(err2, "in.txt");
    LineReader in2(text, &diag2);
    EXPECT_TRUE(ReadTable(in2, a));
    EXPECT_TRUE(ReadTable(in2, b));
    EXPECT_EQ(err2.str().find("ended table"), std::string::npos) << err2.str();
  }
}

TEST(TableReading, BlocksFollowOneAnother) {
  LineReader in("A(x)\n1\n\n\nB(y)\n2\n");
  Table a, b, c;
  EXPECT_TRUE(ReadTable(in, a));
  EXPECT_TRUE(ReadTable(in, b));
  EXPECT_TRUE(in.eof());  // the data lines ran into the end of the input
  EXPECT_FALSE(ReadTable(in, c));
  EXPECT_EQ(AllRows(a), (Rows{{"1"}}));
  EXPECT_EQ(b.getName(), "B");
  EXPECT_EQ(AllRows(b), (Rows{{"2"}}));
}

// The header is the name followed by the comma-joined column names in parentheses, and each row is
// written comma-joined, every line ending in '\n'. Values are written as they are, with blanks and
// empty strings kept. A table without columns writes "E()".
TEST(TableWriting, WritesHeaderAndRowsExactly) {
  struct Case {
    Table table;
    std::string text;
  } cases[] = {
      {MakeTable("E", {"A", "B"}, {{"x", "y"}, {"y", "z"}}), "E(A,B)\nx,y\ny,z\n"},
      {Table("E"), "E()\n"},
      {MakeTable("E", {"A"}, {}), "E(A)\n"},
      {MakeTable("E", {"A", "B"}, {{" a b ", ""}}), "E(A,B)\n a b ,\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    out << c.table;
    EXPECT_EQ(out.str(), c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// Operators

TEST(Operators, VectorConc) {
  EXPECT_EQ(vectorConc({"a"}, {"b", "c"}), (Row{"a", "b", "c"}));
  EXPECT_EQ(vectorConc({}, {"b"}), (Row{"b"}));
  EXPECT_EQ(vectorConc({"a"}, {}), (Row{"a"}));
}

// The expected rows come in byte order of their joined text: "abbc", "abc", "abc", "ac". The two
// rows that both join to "abc" are both kept. The result is named "Unknown", with the left table's
// columns followed by the right's.
TEST(Operators, ProductKeepsRowsThatShareTheirJoinedText) {
  Table a = MakeTable("A", {"a"}, {{"a"}, {"ab"}});
  Table b = MakeTable("B", {"b"}, {{"bc"}, {"c"}});
  Table p = Product(a, b);
  EXPECT_EQ(p.getName(), "Unknown");
  EXPECT_EQ(ColumnNames(p), (Names{"a", "b"}));
  EXPECT_EQ(AllRows(p), (Rows{{"ab", "bc"}, {"a", "bc"}, {"ab", "c"}, {"a", "c"}}));

  Table aa = MakeTable("A", {"a"}, {{"a"}, {"aa"}});
  // A self-product keeps all four pairs, again ordered by joined text: "aa", "aaa", "aaa", "aaaa".
  EXPECT_EQ(AllRows(Product(aa, aa)), (Rows{{"a", "a"}, {"a", "aa"}, {"aa", "a"}, {"aa", "aa"}}));
}

TEST(Operators, ProductShapes) {
  Table two = MakeTable("t", {"x"}, {{"1"}, {"2"}});
  Table three = MakeTable("u", {"x"}, {{"a"}, {"b"}, {"c"}});
  Table empty = MakeTable("e", {"y"}, {});
  Table p = Product(two, three);
  EXPECT_EQ(ColumnNames(p), (Names{"x", "x"}));
  EXPECT_EQ(p.rowNumber(), 6u);
  EXPECT_EQ(AllRows(p).front(), (Row{"1", "a"}));
  // A product with an empty table has no rows but keeps the column names of both sides; repeated
  // names such as x,x stay.
  Table q = Product(empty, two);
  EXPECT_EQ(ColumnNames(q), (Names{"y", "x"}));
  EXPECT_EQ(q.rowNumber(), 0u);
  EXPECT_EQ(Product(Table(), two).rowNumber(), 0u);
  EXPECT_EQ(Product(two, Table()).rowNumber(), 0u);
  EXPECT_EQ(two.rowNumber(), 2u);  // operands unchanged
}

TEST(Operators, LexSort) {
  struct Case {
    Rows rows;
    Rows sorted;
  } cases[] = {
      {{{"ab", "c"}, {"q", "r"}, {"a", "bc"}}, {{"a", "bc"}, {"ab", "c"}, {"q", "r"}}},
      {{{"a", "z"}, {"ab", "a"}}, {{"ab", "a"}, {"a", "z"}}},  // joined text, not per column
      {{{"x", "y"}, {"x", "y"}}, {{"x", "y"}}},
      {{{"b", ""}, {"", ""}}, {{"", ""}, {"b", ""}}},
      {{{"\xff", "a"}, {"a", "a"}}, {{"a", "a"}, {"\xff", "a"}}},  // bytes are unsigned
  };
  for (const Case& c : cases) {
    Table t = MakeTable("t", {"x", "y"}, c.rows);
    // Rows are ordered by the unsigned bytes of their joined text, and duplicates are dropped. So
    // {"ab","a"} ("aba") comes before {"a","z"} ("az"), and a second sort changes nothing.
    EXPECT_EQ(AllRows(t.LexSort()), c.sorted);
    EXPECT_EQ(AllRows(t.LexSort()), c.sorted);  // idempotent
  }
  // Numbers sort as text, "10" before "2" before "9", and the second "10" is dropped.
  Table numbers = MakeTable("t", {"x"}, {{"9"}, {"10"}, {"2"}, {"10"}});
  EXPECT_EQ(AllRows(numbers.LexSort()), (Rows{{"10"}, {"2"}, {"9"}}));
}

TEST(Operators, ProjectTable) {
  Table t = MakeTable("t", {"a", "b", "c"}, {{"1", "x", "p"}, {"2", "x", "p"}, {"1", "y", "q"}});
  struct Case {
    std::string list;
    Names columns;
    Rows rows;
  } cases[] = {
      {"c,b", {"c", "b"}, {{"p", "x"}, {"q", "y"}}},
      {"b,a", {"b", "a"}, {{"x", "1"}, {"x", "2"}, {"y", "1"}}},
      {"a,a", {"a", "a"}, {{"1", "1"}, {"2", "2"}}},
      {"a,", {"a"}, {{"1"}, {"2"}}},
      {"z,a", {"Unknown", "a"}, {}},
      {"a,z", {"a", "Unknown"}, {}},  // a missing name in a later place: no rows either
      {",a", {"Unknown", "a"}, {}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    // Project takes the named columns in list order, repeats included, keeps the table's name and
    // drops duplicate rows: {1,x,p} and {2,x,p} become one p,x. A name the table lacks becomes a
    // column "Unknown" and empties the whole result, wherever it stands.
    Table p = Project(t, c.list);
    EXPECT_EQ(p.getName(), "t") << c.list;
    EXPECT_EQ(ColumnNames(p), c.columns) << c.list;
    EXPECT_EQ(AllRows(p), c.rows) << c.list;
  }
  // Here the empty name in ",a" finds a column whose name is empty, so the projection keeps its
  // row; on t the same list emptied the result.
  Table blankName = MakeTable("t", {"", "a"}, {{"e", "1"}});
  EXPECT_EQ(AllRows(Project(blankName, ",a")), (Rows{{"e", "1"}}));
  EXPECT_EQ(Project(MakeTable("t", {"a"}, {}), "a").rowNumber(), 0u);
}

// Only a trailing empty name is dropped. An empty name at the start or between commas is kept, and
// the empty string gives no names.
TEST(Operators, SplitNames) {
  EXPECT_EQ(SplitNames("a,b"), (Names{"a", "b"}));
  EXPECT_EQ(SplitNames("a,,b"), (Names{"a", "", "b"}));
  EXPECT_EQ(SplitNames(",a"), (Names{"", "a"}));
  EXPECT_EQ(SplitNames("a,"), (Names{"a"}));
  EXPECT_EQ(SplitNames(""), (Names{}));
}

// Bytes are compared as unsigned values, so "Z" is below "a" and 0x80 is above "a". A prefix comes
// before any longer string that starts with it.
TEST(Operators, CompareBytesIsUnsignedWithPrefixFirst) {
  EXPECT_LT(CompareBytes("a", "ab"), 0);
  EXPECT_LT(CompareBytes("Z", "a"), 0);
  EXPECT_LT(CompareBytes("a", "\x80"), 0);
  EXPECT_EQ(CompareBytes("", ""), 0);
  EXPECT_GT(CompareBytes("b", "abc"), 0);
}

}  // namespace
}  // namespace ruletab
