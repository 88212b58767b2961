#include "engine/relation.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/relation_reader.h"
#include "engine/relation_writer.h"
#include "engine/sort.h"
#include "support/run_both.h"
#include "text/lines.h"
#include "text/text_pages.h"

namespace ruletab {
namespace {

// A table whose text was let go is read again wherever it is read, and made into ids or sorted
// as text from its bytes as they were.
TEST(PagedText, IsReadAgainWhereverItIsRead) {
  std::string text = "\nt(A,B)\n";
  // Values longer than 16 bytes are read from their text, not from their stored heads.
  for (int i = 0; i < 3000; ++i)
    text += "v" + std::to_string(i * 7 % 1000) + ",w" + std::to_string(i % 13) + "-with-a-longer-name\n";
  text += "\n";
  ValueStore store;
  auto read = [&](std::string_view from) {
    LineReader in(from);
    in.readLine();
    std::string name;
    std::vector<std::string> columns;
    Relation relation;
    ReadRelation(in, store, name, columns, relation, [](std::string_view) { return false; });
    return relation;
  };
  const Relation inMemory = read(text);
  // Each paged relation is read from an input of its own: once let go, a text reads as zeros.
  std::deque<testing::InputInFile> inputs;
  auto paged = [&] {
    const testing::InputInFile& input = inputs.emplace_back(text);
    Relation relation = read(input.text());
    relation.pages = input.pages();
    relation.pages->letGo(relation.verbatim);
    return relation;
  };
  auto written = [&](const Relation& relation) {
    std::ostringstream out;
    {
      RelationWriter writer(store, out, nullptr);
      writer.write("t", {"A", "B"}, relation);
    }
    return out.str();
  };
  ASSERT_TRUE(inMemory.textOnly);
  EXPECT_EQ(written(paged()), written(inMemory));
  EXPECT_TRUE(Holds(paged(), 1, "w12-with-a-longer-name", store));
  EXPECT_FALSE(Holds(paged(), 1, "v12", store));
  std::vector<std::string> values, pagedValues;
  ForEachValue(inMemory, 0, store, [&](std::string_view v) { values.emplace_back(v); });
  ForEachValue(paged(), 0, store, [&](std::string_view v) { pagedValues.emplace_back(v); });
  EXPECT_EQ(pagedValues, values);
  // Each into a store of its own, so that no value the other interned is found.
  ValueStore own;
  Relation asIds = inMemory, pagedIds = paged();
  Materialise(asIds, store);
  Materialise(pagedIds, own);
  EXPECT_EQ(pagedIds.columns, asIds.columns);
  std::ostringstream out;
  {
    RelationWriter writer(own, out, nullptr);
    writer.write("t", {"A", "B"}, pagedIds);
  }
  EXPECT_EQ(out.str(), written(asIds));
  Relation sorted = inMemory, pagedSorted = paged();
  SortText(sorted);
  SortText(pagedSorted);
  EXPECT_EQ(written(pagedSorted), written(sorted));
}

// Writing reads a paged text again piece by piece, the next piece on a thread of its own: a
// piece that cannot be read again ends the writing with InputChanged, whichever thread read it.
TEST(PagedText, WritingStopsWhereTheTextCannotBeReadAgain) {
  struct FailingPages : TextPages {
    mutable int reads = 0;
    int readsAllowed = 0;
    void letGo(std::string_view) const override {}
    std::string_view readAgain(std::string_view range, HeldText& held) const override {
      if (reads++ >= readsAllowed) throw InputChanged("it changed while it was being read");
      held.bytes.assign(range);
      return held.bytes;
    }
    void bringBack(std::string_view) const override {}
  };
  std::string text;
  for (int i = 0; text.size() < 3 * kPagedPieceBytes; ++i) text += "a" + std::to_string(i) + ",b\n";
  ValueStore store;
  Relation relation;
  relation.columns.resize(2);
  relation.verbatim = text;
  relation.textOnly = true;
  for (int allowed : {0, 1, 2, 3, 100}) {
    SCOPED_TRACE(allowed);
    FailingPages pages;
    pages.readsAllowed = allowed;
    relation.pages = &pages;
    std::ostringstream out;
    RelationWriter writer(store, out, nullptr);
    if (allowed < 100) {
      EXPECT_THROW(writer.write("t", {"A", "B"}, relation), InputChanged);
    } else {
      writer.write("t", {"A", "B"}, relation);
      writer.flush();
      EXPECT_TRUE(out.str() == "t(A,B)\n" + text + "\n");
    }
  }
}

}  // namespace
}  // namespace ruletab
