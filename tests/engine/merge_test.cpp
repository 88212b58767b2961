#include "engine/merge.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/sort.h"

namespace ruletab {
namespace {

// Merging a few sorted rows into a large sorted table gives what sorting them all together
// gives: new rows before, between and after the old ones, several at one place, and rows the
// table already has.
TEST(MergeDistinct, GivesWhatSortingTheUnionGives) {
  for (unsigned seed = 0; seed < 30; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t width = 1 + seed % 3;
    ValueStore store;
    Relation into, fresh, both;
    for (Relation* r : {&into, &fresh, &both}) r->columns.resize(width);
    auto add = [&](Relation& r, std::size_t rows) {
      for (std::size_t i = 0; i < rows; ++i) {
        std::vector<Id> row;
        for (std::size_t j = 0; j < width; ++j) row.push_back(store.keep(std::to_string(rng() % 40)));
        r.append(row.data());
        both.append(row.data());
      }
    };
    add(into, seed < 10 ? 0 : 300);
    add(fresh, 1 + seed % 25);
    SortUnique(into, store);
    SortUnique(fresh, store);
    SortUnique(both, store);
    MergeDistinct(into, fresh, store);
    ASSERT_EQ(into.rows, both.rows) << "seed " << seed;
    for (std::size_t j = 0; j < width; ++j) {
      ASSERT_EQ(into.columns[j].size(), into.rows);
      ASSERT_EQ(into.columns[j], both.columns[j]) << "seed " << seed << " column " << j;
    }
    EXPECT_TRUE(into.distinct);
  }
}

}  // namespace
}  // namespace ruletab
