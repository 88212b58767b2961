#include "engine/intern_rounds.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ruletab {
namespace {

// The values a text will add, judged by a part of it: from how often the part's values came
// again when they were drawn evenly from a number of them; from the part's new values times
// the parts where too few came again.
TEST(ValueStore, JudgesTheValuesToComeByThoseSeenAgain) {
  std::mt19937_64 random(7);
  for (std::size_t values : {20000, 500000, 5000000}) {
    SCOPED_TRACE(values);
    const std::size_t draws = 250000;
    std::unordered_set<std::size_t> seen;
    for (std::size_t i = 0; i < draws; ++i) seen.insert(random() % values);
    const std::size_t judged = ValuesToCome(draws, seen.size(), 40);
    EXPECT_GT(judged, values * 9 / 10);
    EXPECT_LT(judged, values * 11 / 10);
  }
  EXPECT_EQ(ValuesToCome(1000, 1000, 50), 50000u);  // none seen again
  EXPECT_EQ(ValuesToCome(1030, 1000, 50), 50000u);  // too few to tell
  EXPECT_EQ(ValuesToCome(1000, 0, 50), 0u);
  EXPECT_EQ(ValuesToCome(1000000, 10, 50), 10u);     // ten values, seen again and again

  // Columns drawn from one set of values, and from sets of their own (one of them small: all
  // of its values come in the first part already). Ids are given in order of first sight, as
  // interning gives them.
  struct Case {
    std::vector<std::size_t> sets;  // per column, the set it draws from (by number)
    std::vector<std::size_t> sizes;  // per set, its values
    std::size_t expected;
  };
  for (const Case& c : {Case{{0, 0}, {2000000}, 2000000}, Case{{0, 1}, {1000000, 10000}, 1010000},
                        Case{{0, 1, 0}, {300000, 500000}, 800000}}) {
    const Id firstNew = 5;
    ValueTally tally(firstNew);
    std::unordered_map<std::size_t, Id> ids;  // set * 2^32 + value -> id
    for (std::size_t row = 0; row < 40000; ++row)
      for (std::size_t column = 0; column < c.sets.size(); ++column) {
        const std::size_t set = c.sets[column];
        const std::size_t value = set << 32 | random() % c.sizes[set];
        const Id id = ids.emplace(value, static_cast<Id>(firstNew + ids.size())).first->second;
        tally.count(column, id);
      }
    const std::size_t judged = tally.toCome(100);
    EXPECT_GT(judged, c.expected * 8 / 10) << c.expected;
    EXPECT_LT(judged, c.expected * 12 / 10) << c.expected;
  }
}

}  // namespace
}  // namespace ruletab
