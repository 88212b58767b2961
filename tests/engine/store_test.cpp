#include "engine/store.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/diagnostics.h"
#include "text/lines.h"
#include "support/run_both.h"
#include "reference/table.h"
#include "support/test_util.h"

namespace ruletab {
namespace {

TEST(ValueStore, InternsEachValueOnce) {
  ValueStore store;
  const std::string long1(40, 'x'), long2 = std::string(39, 'x') + "y";
  std::vector<std::string> texts{"", "a", "a\0b", "abcdefgh", "abcdefghi", long1, long2};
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

// Cutting lines 64 bytes at a time gives the fields that cutting each line on its own gives:
// lines across the 64-byte steps, empty fields and lines, more commas than fields, and a last
// line with no line end.
TEST(VerbatimCutter, CutsAsEachLineIsCut) {
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    const std::size_t width = round % 5;
    std::string text;
    const int lines = static_cast<int>(random() % 40);
    for (int l = 0; l < lines; ++l) {
      const std::size_t bytes = random() % 4 == 0 ? random() % 200 : random() % 12;
      for (std::size_t b = 0; b < bytes; ++b) text += "ab,,c\r "[random() % 7];
      if (l + 1 < lines || random() % 2 == 0) text += '\n';
    }
    SCOPED_TRACE(text);
    std::vector<std::string_view> expected(width + 1), got(width + 1);
    VerbatimCutter cutter(text, width);
    std::size_t at = 0;
    while (at < text.size()) {
      at = CutVerbatimLine(text, at, width, expected.data());
      ASSERT_TRUE(cutter.next(got.data()));
      for (std::size_t j = 0; j < width; ++j) {
        EXPECT_EQ(got[j], expected[j]) << "field " << j;
        EXPECT_EQ(got[j].data(), expected[j].data()) << "field " << j;
      }
    }
    EXPECT_FALSE(cutter.next(got.data()));
  }
}

// Every way this processor has of finding the line feeds, commas, blanks and carriage returns
// of 64-byte blocks gives what testing each byte gives, wherever the blocks start.
TEST(MaskBlocks, EveryWayFindsWhatEachByteSays) {
  std::mt19937 random(17);
  std::string bytes(64 * 40 + 64, '\0');
  for (char& c : bytes) c = ",\n \rab\0\xff\x8a"[random() % 9];
  for (const auto& [name, way] : MaskBlocksWays()) {
    SCOPED_TRACE(name);
    for (std::size_t start : {0, 1, 7, 63}) {
      for (std::size_t blocks : {0, 1, 3, 40}) {
        std::vector<ByteMasks> got(blocks + 1);
        got[blocks].feeds = 12345;  // past the blocks: left alone
        way(bytes.data() + start, blocks, got.data());
        for (std::size_t b = 0; b < blocks; ++b) {
          ByteMasks expected;
          for (int k = 0; k < 64; ++k) {
            const char c = bytes[start + 64 * b + k];
            expected.feeds |= std::uint64_t{c == '\n'} << k;
            expected.commas |= std::uint64_t{c == ','} << k;
            expected.blanks |= std::uint64_t{c == ' '} << k;
            expected.returns |= std::uint64_t{c == '\r'} << k;
          }
          ASSERT_EQ(got[b].feeds, expected.feeds) << start << ' ' << b;
          ASSERT_EQ(got[b].commas, expected.commas) << start << ' ' << b;
          ASSERT_EQ(got[b].blanks, expected.blanks) << start << ' ' << b;
          ASSERT_EQ(got[b].returns, expected.returns) << start << ' ' << b;
        }
        EXPECT_EQ(got[blocks].feeds, 12345u);
      }
    }
  }
  EXPECT_EQ(MaskBlocksWays().front().first, "portable");
}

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

// A sort packs its keys down to the bits that tell them apart, with the processor's instruction
// where it has one: both ways give the same bits.
TEST(GatherLowBits, GivesTheSelectedBitsInTheirOrder) {
  EXPECT_EQ(GatherLowBits(0x3132'3334'0000'0000, 0x0f0f'0f0f'3f00'0000), 0x1234u << 6);
  EXPECT_EQ(GatherLowBits(0xffff'ffff'ffff'ffff, 0xffff'ffff'ffff'ffff), 0xffff'ffff'ffff'ffffu);
  std::mt19937_64 rng(7);
  for (int k = 0; k < 10000; ++k) {
    std::uint64_t word = rng(), mask = 0;
    for (int byte = 0; byte < 8; ++byte) mask |= ((std::uint64_t{1} << (rng() % 9)) - 1) << (8 * byte);
    ASSERT_EQ(GatherLowBits(word, mask, true), GatherLowBits(word, mask, false)) << word << ' ' << mask;
  }
}

// SortUnique must give the rows, and the order, that Table::LexSort gives: runs of rows whose
// joined text agrees over many bytes, and prefixes of one another, included.
// From seed 40 on, the values are random words, many with long common prefixes (so the radix
// passes split at many depths), and the sort runs on several threads, first on two bytes at once.
// From seed 60 on, they are numbers and words of a letter and digits, whose keys are packed
// down to the bits that differ before they are sorted.
TEST(SortUnique, OrdersAsLexSortDoes) {
  const std::vector<std::string> fixedPool{"", "a", "ab", "abc", "abcdefghijklmnopqrst",
                                           "abcdefghijklmnopqrstu", "abcdefghijklmnopqrstuv",
                                           "abcdefghijklmnop", "b", "\xff", std::string(1, '\0')};
  for (unsigned seed = 0; seed < 80; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> pool = fixedPool;
    if (seed >= 40 && seed < 60) {
      pool.clear();
      for (int k = 0; k < 300; ++k) {
        std::string word(rng() % 12, 'a'), tail(rng() % 8, 'a');
        for (char& c : tail) c = "ab\x01\xfe"[rng() % 4];
        pool.push_back(word + tail);
      }
    } else if (seed >= 60) {
      pool.clear();
      for (int k = 0; k < 3000; ++k)
        pool.push_back((rng() % 3 == 0 ? "" : "n") + std::to_string(rng() % (seed % 2 == 0 ? 100000 : 1000)));
    }
    // Odd seeds from 40 on sort most buckets in place, even ones through scratch room.
    const Parallelism parallelism{seed >= 40 ? 3u : 1u, 16, 1 << 22, seed >= 40 ? 64u : 1u << 20,
                                  seed >= 40 && seed % 2 == 1 ? 100u : 1u << 17};
    const std::size_t width = 1 + seed % 3, rows = seed < 20 ? 40 : seed < 60 ? 2000 : 20000;
    Table table("t");
    for (std::size_t j = 0; j < width; ++j) table.addColumn(Column("c"));
    ValueStore store;
    Relation relation;
    relation.columns.resize(width);
    for (std::size_t i = 0; i < rows; ++i) {
      std::vector<Id> row;
      for (std::size_t j = 0; j < width; ++j) {
        const std::string& v = pool[rng() % pool.size()];
        table[j].insert(v);
        row.push_back(store.intern(v));
      }
      relation.append(row.data());
    }
    table.LexSort();
    SortUnique(relation, store, parallelism);
    ASSERT_EQ(relation.rows, table.rowNumber()) << "seed " << seed;
    for (std::size_t i = 0; i < relation.rows; ++i)
      for (std::size_t j = 0; j < width; ++j)
        ASSERT_EQ(store.text(relation.columns[j][i]), table[j][i]) << "seed " << seed << " row " << i;
  }
}

// A sort packs its keys down to the bits in which some of them differ: a bit that one row
// alone has, wherever that row is, still orders it.
TEST(SortUnique, KeepsABitThatOneRowAloneHas) {
  for (std::size_t odd = 0; odd < 100; ++odd) {
    ValueStore store;
    Relation relation;
    relation.columns.resize(1);
    auto value = [](char letter, std::size_t number) { return letter + std::to_string(number % 50); };
    for (std::size_t i = 0; i < 100; ++i) {
      const Id id = store.keep(value(i == odd ? 'b' : 'a', i));
      relation.append(&id);
    }
    SortUnique(relation, store, Parallelism{3, 16});
    ASSERT_EQ(relation.rows, 51u) << odd;
    EXPECT_EQ(store.text(relation.columns[0].back()), value('b', odd)) << odd;
  }
}

// Rows handed to SortUnique beside the relation (row-major) are sorted in with its own: the
// result is what sorting all of them in the relation gives, for rows of one to three values.
TEST(SortUnique, SortsRowsGivenAsideWithTheRelations) {
  for (unsigned seed = 0; seed < 30; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t width = 1 + seed % 3;
    const Parallelism parallelism{seed % 2 == 0 ? 1u : 3u, 16, 1 << 22, 64};
    ValueStore store;
    Relation split, whole;
    split.columns.resize(width);
    whole.columns.resize(width);
    PodVector<Id> aside;
    const std::size_t rows = 50 + seed * 20, inRelation = seed < 10 ? 0 : rows / 3;
    for (std::size_t i = 0; i < rows; ++i) {
      std::vector<Id> row;
      for (std::size_t j = 0; j < width; ++j) row.push_back(store.keep(std::string(rng() % 3, 'x') + std::to_string(rng() % 30)));
      whole.append(row.data());
      if (i < inRelation) split.append(row.data());
      else aside.append(row.data(), row.data() + row.size());
    }
    SortUnique(whole, store, parallelism);
    SortUnique(split, store, parallelism, &aside);
    EXPECT_TRUE(aside.empty());
    ASSERT_EQ(split.rows, whole.rows) << "seed " << seed;
    for (std::size_t j = 0; j < width; ++j)
      ASSERT_EQ(split.columns[j], whole.columns[j]) << "seed " << seed << " column " << j;
    EXPECT_TRUE(split.distinct);
  }
}

// A table kept as text, sorted as text and given rows by rules, is written, and gets its ids,
// as the same table of ids sorted and merged: lines with commas in the last value, empty values,
// repeated lines, and added rows equal to lines, between them and after them.
TEST(SortText, GivesWhatTheRowsOfIdsGive) {
  for (unsigned seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t width = 1 + seed % 3;
    auto value = [&] {
      static const char* const kPool[] = {"", "a", "ab", "b", "ba", "a,b", "abcdefghijklmnopqrs", "abcdefghijklmnopqrt", "z"};
      return std::string(kPool[rng() % 9]);
    };
    std::string text = "\nt(";
    for (std::size_t j = 0; j < width; ++j) text += j == 0 ? "c0" : ",c" + std::to_string(j);
    text += ")\n";
    const std::size_t lines = 1 + rng() % 300;
    for (std::size_t i = 0; i < lines; ++i) {
      std::string line;
      for (std::size_t j = 0; j < width; ++j) {
        std::string v = value();
        if (j + 1 < width && v.find(',') != std::string::npos) v = "c";  // commas only in the last value
        line += (j == 0 ? "" : ",") + v;
      }
      if (line.empty()) line = "e";  // an empty line would end the table
      text += line + "\n";
    }
    text += "\n";
    ValueStore store;
    auto read = [&](bool ids) {
      LineReader in(text);
      in.readLine();
      std::string name;
      std::vector<std::string> columns;
      Relation relation;
      ReadRelation(in, store, name, columns, relation, [&](std::string_view) { return ids; });
      return relation;
    };
    Relation asText = read(false), asIds = read(true);
    ASSERT_TRUE(asText.textOnly) << "seed " << seed;
    Relation fresh;
    fresh.columns.resize(width);
    for (std::size_t i = rng() % 20; i > 0; --i) {
      std::vector<Id> row;
      for (std::size_t j = 0; j < width; ++j) row.push_back(store.keep(j + 1 < width ? "c" : value()));
      fresh.append(row.data());
    }
    SortUnique(fresh, store);
    SortText(asText, {seed % 2 == 0 ? 1u : 3u, 4, 1 << 22, seed % 3 == 0 ? 64u : 1u << 20});
    MergeIntoText(asText, fresh, store);
    SortUnique(asIds, store);
    MergeDistinct(asIds, fresh, store);
    asIds.verbatim = {};  // the rows changed: they are written from their ids
    ASSERT_EQ(asText.rows, asIds.rows) << "seed " << seed;
    auto written = [&](const Relation& relation) {
      std::ostringstream out;
      {
        RelationWriter writer(store, out, nullptr);
        writer.write("t", std::vector<std::string>(width, "c"), relation);
      }
      return out.str();
    };
    ASSERT_EQ(written(asText), written(asIds)) << "seed " << seed;
    Materialise(asText, store);
    ASSERT_FALSE(asText.textOnly);
    for (std::size_t j = 0; j < width; ++j) ASSERT_EQ(asText.columns[j], asIds.columns[j]) << "seed " << seed;
  }
}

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

// Plain lines of a table are checked many at a time, and those of a table that needs ids are
// interned on threads; what is read, what is warned and where reading stops must be what
// reading them one by one gives.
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

TEST(ReadRelation, ReadsLinesOfTextAsOneByOne) {
  struct Read {
    std::string warnings;
    std::size_t rows = 0;
    std::string_view verbatim;
    std::vector<std::vector<Id>> columns;
    int lineAfter = 0;
    std::size_t offsetAfter = 0;
  };
  ValueStore store;
  // What reading `text` with `body` gives, its warnings and where it stopped.
  auto readWith = [&](const std::string& text, auto body) {
    std::ostringstream err;
    Diagnostics diag(err, "in.txt");
    LineReader in(text, &diag);
    std::string name;
    std::vector<std::string> columns;
    Read r = body(in, name, columns);
    r.warnings = err.str();
    r.lineAfter = in.lineNumber();
    r.offsetAfter = in.offset();
    return r;
  };
  auto read = [&](const std::string& text, bool ids, Parallelism parallelism) {
    return readWith(text, [&](LineReader& in, std::string& name, std::vector<std::string>& columns) {
      Relation relation;
      ReadRelation(in, store, name, columns, relation, [&](std::string_view) { return ids; }, parallelism);
      Read r{{}, relation.rows, relation.verbatim, {}, 0, 0};
      if (relation.textOnly) Materialise(relation, store);
      r.columns = relation.columns;
      return r;
    });
  };
  // Each row as the line reader cuts it, its values interned one at a time.
  auto oneByOne = [&](const std::string& text) {
    return readWith(text, [&](LineReader& in, std::string& name, std::vector<std::string>& columns) {
      Read r;
      ReadBlock(in, name, columns, [&](const std::vector<std::string_view>& fields) {
        r.columns.resize(fields.size());
        for (std::size_t j = 0; j < fields.size(); ++j) r.columns[j].push_back(store.intern(fields[j]));
        ++r.rows;
      });
      r.columns.resize(columns.size());
      return r;
    });
  };
  auto same = [&](const std::string& text, const std::string& label) {
    const Read reference = oneByOne(text);
    const Read verbatim = read(text, true, {});
    for (bool ids : {false, true})
      for (Parallelism parallelism : {Parallelism{1, 1 << 15, 1 << 22}, Parallelism{3, 1, 7}, Parallelism{2, 1, 64}}) {
        const Read r = read(text, ids, parallelism);
        EXPECT_EQ(r.warnings, reference.warnings) << label;
        EXPECT_EQ(r.rows, reference.rows) << label;
        EXPECT_EQ(r.verbatim.data(), verbatim.verbatim.data()) << label;
        EXPECT_EQ(r.verbatim.size(), verbatim.verbatim.size()) << label;
        EXPECT_EQ(r.columns, reference.columns) << label;
        EXPECT_EQ(r.lineAfter, reference.lineAfter) << label;
        EXPECT_EQ(r.offsetAfter, reference.offsetAfter) << label;
      }
  };
  const std::string x63(63, 'x');
  const std::pair<const char*, std::string> cases[] = {
      {"plain, then another table", "t(A,B)\na,b\nc,d\ne,f\n\nu(X)\nx\n"},
      {"a blank after a separating comma", "t(A,B)\na,b\nc,d\ne, f\ng,h\n\n"},
      {"a blank after a comma in the last value", "t(A,B)\na,b\nc,d, e\n\n"},
      {"a line short of values", "t(A,B,C)\na,b,c\nd,e,f\ng,h\ni,j,k\n\n"},
      {"a carriage return before a line feed", "t(A,B)\na,b\nc,d\r\ne,f\n\n"},
      {"a carriage return inside a value", "t(A,B)\na,b\nc\rx,d\n\n"},
      {"an empty line with a carriage return", "t(A,B)\na,b\nc,d\n\r\nu(X)\nx\n"},
      {"the input's end without a line feed", "t(A,B)\na,b\nc,d"},
      {"the input's end after a line feed", "t(A,B)\na,b\nc,d\n"},
      {"a single row", "t(A,B)\na,b\n\nu(X)\nx\n"},
      {"a blank 64 bytes on", "t(A,B)\na,b\n" + x63 + ", y\nz,z\n\n"},
      {"a separator 64 bytes on", "t(A,B)\na,b\n" + x63 + ",y\n" + x63 + "z,\n\n"},
      {"a line feed 64 bytes on", "t(A,B)\na,b\n" + x63 + "\nz,z\n\n"},
      {"a carriage return at 63 bytes", "t(A,B)\na,b\nz," + std::string(61, 'x') + "\r\nz,z\n\n"},
      {"an empty line 64 bytes on", "t(A,B)\na,b\nz," + std::string(61, 'x') + "\n\nu(X)\nx\n"},
      {"one column, an empty line 64 bytes on", "t(A)\na\n" + x63 + "\n\nu(X)\nx\n"},
      {"one column, the input's end", "t(A)\na\nb\n"},
  };
  for (const auto& [label, text] : cases) same(text, label);
  // Many rounds of values that come back from one round to the next, into a store that has
  // none of them: threads look a round's values up while the one before is interned.
  {
    std::mt19937 values(11);
    std::string text = "t(A,B)\n";
    for (int line = 0; line < 60000; ++line)
      text += "v" + std::to_string(values() % 40000) + ",v" + std::to_string(values() % 40000) + "\n";
    auto readInto = [&](ValueStore& into, Parallelism parallelism) {
      LineReader in(text);
      std::string name;
      std::vector<std::string> columns;
      Relation relation;
      ReadRelation(in, into, name, columns, relation, [](std::string_view) { return true; }, parallelism);
      return relation.columns;
    };
    ValueStore one;
    const std::vector<std::vector<Id>> reference = readInto(one, Parallelism{1, 1 << 15, 1 << 22});
    for (Parallelism parallelism : {Parallelism{2, 1, 1 << 16}, Parallelism{3, 1, 1 << 14}}) {
      ValueStore fresh;
      EXPECT_TRUE(readInto(fresh, parallelism) == reference) << "values that come back, " << parallelism.threads << " threads";
      EXPECT_EQ(fresh.size(), one.size());
    }
  }
  // Lines of a few bytes from a small alphabet: every kind of line, at every offset.
  std::mt19937 rng(7);
  const char alphabet[] = {'a', 'a', 'a', 'b', ',', ',', ' ', '\r', '\n', '\n'};
  for (int seed = 0; seed < 300; ++seed) {
    std::string text = seed % 3 == 0 ? "t(A)\n" : seed % 3 == 1 ? "t(A,B)\n" : "t(A,B,C)\n";
    text += "a,b,c\n";
    const std::size_t bytes = rng() % 400;
    for (std::size_t i = 0; i < bytes; ++i) text += alphabet[rng() % (rng() % 4 == 0 ? 10 : 5)];
    if (rng() % 2 == 0) text += "\n\nu(X)\nx\n";
    same(text, "seed " + std::to_string(seed));
  }
  // Long runs of plain lines, many 64 bytes at a stretch with nothing but fields and line ends,
  // and now and then a line that is not plain or has a comma or blank in its last value.
  for (int seed = 0; seed < 200; ++seed) {
    const std::size_t width = 1 + seed % 3;
    std::string text = width == 1 ? "t(A)\n" : width == 2 ? "t(A,B)\n" : "t(A,B,C)\n";
    const unsigned rare = 20 + rng() % 400;  // one line in about this many is not usual
    for (int line = 0, lines = static_cast<int>(rng() % 300); line < lines; ++line) {
      for (std::size_t j = 0; j < width; ++j) {
        if (j > 0) text += ',';
        text.append(rng() % 12, static_cast<char>('a' + rng() % 26));
      }
      if (rng() % rare == 0) {
        switch (rng() % 6) {
          case 0: text += ", x"; break;  // a blank after a comma, separating or in the last value
          case 1: text += ",y"; break;   // a comma in the last value
          case 2: text += ", "; break;
          case 3: text += '\r'; break;   // a carriage return before the line feed
          case 4: text.resize(text.size() - std::min<std::size_t>(text.size(), 1 + rng() % 3)); break;
          default: text += '\n';         // an empty line after this one
        }
      }
      text += '\n';
    }
    if (rng() % 2 == 0) text += "\nu(X)\nx\n";
    same(text, "plain seed " + std::to_string(seed));
  }
}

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
