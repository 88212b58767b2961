#include "engine/fixpoint.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace ruletab {
namespace {

// A head's distinct set appends, batch after batch, exactly the rows it has not seen, in the
// order they first come, for any number of threads: checked against a set of rows, with ids
// drawn from a few values (so that batches repeat rows and each other) and the extreme ids (a
// row of two ids 0 packs to the key 0, which no slot can hold), in batches that make the set
// grow from empty, for rows of one, two and three values. Some sets start with, or reach in
// one batch, more keys than one shard holds before they are spread over many.
TEST(HeadRows, AppendsEachNewRowOnceInTheOrderItCame) {
  for (unsigned seed = 0; seed < 24; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t width = 1 + seed % 3;
    Parallelism parallelism;
    if (seed % 2 == 1) {  // every batch shared among threads, however small
      parallelism.threads = 3;
      parallelism.minRows = 1;
    }
    const Id pool[] = {0, 1, 2, 3, 0xfffffffe, 0xffffffff};
    auto draw = [&] { return rng() % 4 == 0 ? pool[rng() % 6] : static_cast<Id>(rng() % (5 + seed * 40)); };
    Relation relation;
    relation.columns.resize(width);
    std::set<std::vector<Id>> seen;
    std::vector<std::vector<Id>> expected;
    const std::size_t many = 40000;  // past the keys of one shard
    const std::size_t startWith = seed % 6 == 5 ? many : seed % 5;
    for (std::size_t r = 0; r < startWith; ++r) {  // rows the table starts with, all distinct
      std::vector<Id> row(width);
      for (Id& v : row) v = r < 5 ? draw() : static_cast<Id>(rng());
      if (!seen.insert(row).second) continue;
      relation.append(row.data());
      expected.push_back(row);
    }
    HeadRows head(relation, parallelism);
    for (int batch = 0; batch < 12; ++batch) {
      PodVector<Id> rows;
      std::size_t added = 0;
      const bool large = batch == 6 && seed % 4 < 2;
      for (std::size_t r = 0, n = large ? many : rng() % 400; r < n; ++r) {
        std::vector<Id> row(width);
        for (Id& v : row) v = large && r % 8 != 0 ? static_cast<Id>(rng()) : draw();
        rows.append(row.data(), row.data() + width);
        if (seen.insert(row).second) {
          expected.push_back(row);
          ++added;
        }
      }
      ASSERT_EQ(head.merge(relation, rows, parallelism), added) << "seed " << seed << " batch " << batch;
      ASSERT_EQ(relation.rows, expected.size());
      for (std::size_t r = 0; r < relation.rows; ++r)
        for (std::size_t j = 0; j < width; ++j)
          ASSERT_EQ(relation.columns[j][r], expected[r][j]) << "seed " << seed << " row " << r;
    }
  }
}

}  // namespace
}  // namespace ruletab
