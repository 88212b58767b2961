// Properties over random well-formed inputs: the text form reads back as written wherever it
// can, and the output of a run is itself an input the program takes without fault.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "engine/engine.h"
#include "text/lines.h"
#include "engine/relation_reader.h"
#include "engine/relation_writer.h"
#include "reference/table.h"
#include "support/test_util.h"

namespace ruletab {
namespace {

using testing::AllRows;
using testing::ColumnNames;

class Random {
 public:
  explicit Random(unsigned seed) : rng_(seed) {}
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Bytes of every kind but line ends, commas and blanks where `plain`.
  std::string text(int longest, bool plain) {
    std::string s;
    int n = pick(0, longest);
    while (static_cast<int>(s.size()) < n) {
      char c = static_cast<char>(pick(0, 255));
      if (c == '\n' || c == '\r' || (plain && (c == ',' || c == ' ' || c == '(' || c == ')')))
        continue;
      s += c;
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

// A table whose text form reads back exactly: a name without "(" or blank, at least one column,
// column names without comma or blank, commas only in the last column's values, no line ends,
// and no empty value in a one-column table.
Table RoundTripTable(Random& r) {
  Table t(r.text(6, true));
  int columns = r.pick(1, 4);
  for (int j = 0; j < columns; ++j) t.addColumn(Column(r.text(4, true)));
  int rows = r.pick(0, 6);
  for (int i = 0; i < rows; ++i) {
    Row row;
    for (int j = 0; j < columns; ++j) {
      std::string value = r.text(5, j + 1 < columns);
      if (j + 1 < columns)
        for (char& c : value)
          if (c == ',') c = ';';
      if (columns == 1 && value.empty()) value.assign(1, 'v');
      row.push_back(value);
    }
    t.insertRec(row);
  }
  return t;
}

TEST(Property, WrittenTablesReadBack) {
  for (unsigned seed = 0; seed < 500; ++seed) {
    Random r(seed);
    std::vector<Table> tables;
    std::ostringstream text;
    for (int i = r.pick(1, 4); i > 0; --i) {
      tables.push_back(RoundTripTable(r));
      text << tables.back() << '\n';
    }
    const std::string written = text.str();
    LineReader in(written);
    for (const Table& expected : tables) {
      Table got;
      ASSERT_TRUE(ReadTable(in, got)) << "seed " << seed;
      EXPECT_EQ(got.getName(), expected.getName()) << "seed " << seed;
      EXPECT_EQ(ColumnNames(got), ColumnNames(expected)) << "seed " << seed;
      EXPECT_EQ(AllRows(got), AllRows(expected)) << "seed " << seed;
    }

    // The interned form writes the same bytes.
    LineReader again(written);
    ValueStore store;
    std::ostringstream compact;
    RelationWriter writer(store, compact, nullptr);
    for (std::size_t i = 0; i < tables.size(); ++i) {
      std::string name;
      std::vector<std::string> columns;
      Relation relation;
      ASSERT_TRUE(ReadRelation(again, store, name, columns, relation));
      writer.write(name, columns, relation);
    }
    writer.flush();
    EXPECT_EQ(compact.str(), written) << "seed " << seed;
  }
}

TEST(Property, OutputOfARunIsAnInput) {
  const std::string alphabet = "pqX(),:-'=<>019 \n\nq(A,B)\n1,2\n";
  for (unsigned seed = 0; seed < 300; ++seed) {
    Random r(seed);
    std::string input;
    for (int i = r.pick(0, 120); i > 0; --i) input += alphabet[r.pick(0, alphabet.size() - 1)];
    std::string current = input;
    for (int round = 0; round < 3; ++round) {
      std::ostringstream file, console, err;
      Diagnostics diag(err, "in.txt");
      ASSERT_EQ(ruletab::Run(current, &file, console, diag), 0) << "seed " << seed;
      current = file.str();
    }
  }
}

}  // namespace
}  // namespace ruletab
