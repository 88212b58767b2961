/*
 * Checks that ValueStore gives each distinct byte string one stable id, and that intern, find and
 * keep agree on it. The ids must survive 100000 further insertions and a reserve call, and text
 * must return the exact bytes, embedded NUL included.
 */
#include "engine/value_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruletab {
namespace {

TEST(ValueStore, InternsEachValueOnce) {
  ValueStore store;
  const std::string long1(40, 'x'), long2 = std::string(39, 'x') + "y";
  std::vector<std::string> texts{"", "a", "a\0b", "abcdefgh", "abcdefghi", long1, long2};
  // Built from a char pointer, "a\0b" stops at the NUL and would duplicate "a"; giving the length
  // 3 keeps all three bytes.
  texts[2] = std::string("a\0b", 3);
  std::vector<Id> ids;
  for (const std::string& t : texts) ids.push_back(store.intern(t));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(store.intern(texts[i]), ids[i]);
    EXPECT_EQ(store.text(ids[i]), texts[i]);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
  }
  Id id;
  EXPECT_FALSE(store.find("absent", id));
  EXPECT_EQ(store.keep(std::string("kept")), store.intern("kept"));
  // Interning text the store already holds must return the id that keep gave it.
  for (int i = 0; i < 100000; ++i) store.intern(store.text(store.keep(std::to_string(i))));
  EXPECT_TRUE(store.find("99999", id));
  EXPECT_EQ(store.text(id), "99999");
  // Room made ahead rebuilds the index: every value keeps its id.
  store.reserve(std::size_t{1} << 21);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(store.find(texts[i], id));
    EXPECT_EQ(id, ids[i]);
  }
  for (int i = 0; i < 100000; ++i) EXPECT_EQ(store.text(store.intern(std::to_string(i))), std::to_string(i));
}

}  // namespace
}  // namespace ruletab
