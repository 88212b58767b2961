#include "engine/relation_writer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace ruletab {
namespace {

// A relation of several shares of rows, values short and long, written on one thread and on
// three: the same bytes, the rows in order.
TEST(RelationWriter, WritesTheSameBytesOnAnyNumberOfThreads) {
  ValueStore store;
  Relation relation;
  relation.columns.resize(2);
  std::string expected = "t(A,B)\n";
  for (std::size_t i = 0; i < 150000; ++i) {
    const std::string a = std::to_string(i), b = i % 7 == 0 ? std::string(20 + i % 5, 'x') : "v";
    const Id row[2] = {store.keep(a), store.keep(b)};
    relation.append(row);
    expected += a + "," + b + "\n";
  }
  expected += "\n";
  for (unsigned threads : {1u, 2u, 3u}) {  // rounds of 65,536 rows a thread: 3, 2 and 1 of them
    std::ostringstream console, file;
    {
      RelationWriter writer(store, console, &file, threads);
      writer.write("t", {"A", "B"}, relation);
    }
    EXPECT_TRUE(console.str() == expected) << threads << " threads";
    EXPECT_TRUE(file.str() == expected) << threads << " threads";
  }
}

}  // namespace
}  // namespace ruletab
