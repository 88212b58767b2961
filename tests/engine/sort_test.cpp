#include "engine/sort.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/merge.h"
#include "engine/relation.h"
#include "engine/relation_reader.h"
#include "engine/relation_writer.h"
#include "reference/table.h"
#include "text/lines.h"

namespace ruletab {
namespace {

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

}  // namespace
}  // namespace ruletab
