// The join's hash index: every row whose key matches, and only those, in row order, however the
// index was built (clustered or not, on one thread or several, whole or in parts); the
// partitioning of the rows that probe it; and the dropping of repeated rows it serves.
#include "engine/hash_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ruletab {
namespace {

// A frame of `width` variables holding `rows`, row-major.
Frame MakeFrame(std::size_t width, const std::vector<std::vector<Id>>& rows) {
  std::vector<int> vars;
  for (std::size_t p = 0; p < width; ++p) vars.push_back(static_cast<int>(p));
  Frame frame = FrameOf(vars);
  for (const auto& row : rows) frame.data.append(row.data(), row.data() + row.size());
  frame.count = rows.size();
  return frame;
}

// Rows of three values, whose first two repeat in many rows.
Frame ManyRows() {
  std::vector<std::vector<Id>> rows;
  for (Id i = 0; i < 5000; ++i) rows.push_back({i % 37, i % 11, i});
  return MakeFrame(3, rows);
}

// The rows the index matches with `probe` at `positions`, by row number.
std::vector<std::uint32_t> Matches(const HashIndex& index, const std::vector<Id>& probe,
                                   const std::vector<int>& positions, const Frame& frame) {
  std::vector<std::uint32_t> found;
  index.forEachMatch(probe.data(), positions, index.hash(probe.data(), positions),
                     [&](std::uint32_t row, const Id* values) {
                       EXPECT_TRUE(std::equal(values, values + frame.width(), frame.row(row)));
                       found.push_back(row);
                     });
  return found;
}

// The rows of `frame` whose values at `keys` are `probe`'s at `positions`, in order.
std::vector<std::uint32_t> Expected(const Frame& frame, const std::vector<int>& keys,
                                    const std::vector<Id>& probe, const std::vector<int>& positions) {
  std::vector<std::uint32_t> rows;
  for (std::uint32_t i = 0; i < frame.count; ++i)
    if (SameKey(frame.row(i), keys, probe.data(), positions)) rows.push_back(i);
  return rows;
}

TEST(HashIndex, FindsEveryMatchInRowOrder) {
  const Frame frame = ManyRows();
  const std::vector<int> keys = {0, 1};
  for (HashIndex::Copy copy : {HashIndex::Copy::kNone, HashIndex::Copy::kClustered}) {
    const HashIndex index(frame, keys, copy);
    for (Id a : {0u, 5u, 36u, 40u})
      for (Id b : {0u, 3u, 10u}) {
        const std::vector<Id> probe = {b, a};  // the key read at other positions
        EXPECT_EQ(Matches(index, probe, {1, 0}, frame), Expected(frame, keys, probe, {1, 0}));
      }
  }
}

TEST(HashIndex, OneValueKeys) {
  const Frame frame = MakeFrame(2, {{7, 1}, {8, 2}, {7, 3}, {9, 4}, {7, 5}});
  const HashIndex index(frame, {0}, HashIndex::Copy::kClustered);
  EXPECT_EQ(Matches(index, {7}, {0}, frame), (std::vector<std::uint32_t>{0, 2, 4}));
  EXPECT_EQ(Matches(index, {9}, {0}, frame), (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(Matches(index, {6}, {0}, frame).empty());
}

TEST(HashIndex, BuiltInPartsOnThreadsMatchesAsWhole) {
  const Frame frame = ManyRows();
  const std::vector<int> keys = {0};
  const HashIndex whole(frame, keys, HashIndex::Copy::kClustered);
  const HashIndex parts(frame, keys, HashIndex::Copy::kClustered, 3, 512);
  EXPECT_EQ(whole.partBits(), 0u);
  ASSERT_GT(parts.partBits(), 0u);
  for (Id a = 0; a < 40; ++a)
    EXPECT_EQ(Matches(parts, {a}, {0}, frame), Matches(whole, {a}, {0}, frame));
}

TEST(HashIndex, PartitionKeepsEachPartsRowsInOrder) {
  const Frame frame = ManyRows();
  const std::vector<int> keys = {0, 1};
  const unsigned bits = 4;
  const Frame one = PartitionByHash(frame, keys, bits, 1);
  const Frame three = PartitionByHash(frame, keys, bits, 3);
  ASSERT_EQ(one.count, frame.count);
  EXPECT_TRUE(std::equal(one.data.begin(), one.data.end(), three.data.begin(), three.data.end()));
  std::uint64_t lastPart = 0;
  Id lastRow = 0;  // the third value numbers the rows
  for (std::size_t i = 0; i < one.count; ++i) {
    const std::uint64_t part = HashKey(one.row(i), keys) >> (64 - bits);
    ASSERT_GE(part, lastPart);
    if (i > 0 && part == lastPart) {
      EXPECT_GT(one.row(i)[2], lastRow);
    }
    lastPart = part;
    lastRow = one.row(i)[2];
  }
  std::vector<Id> numbers;
  for (std::size_t i = 0; i < one.count; ++i) numbers.push_back(one.row(i)[2]);
  std::sort(numbers.begin(), numbers.end());
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i);  // every row once
}

TEST(Deduplicate, KeepsTheFirstOfEachRow) {
  for (std::size_t width : {1u, 2u, 3u}) {
    std::vector<std::vector<Id>> rows, expected;
    for (Id i = 0; i < 300; ++i) {
      const std::vector<Id> row(width, i % 7 == 3 ? 3 : i % 50);
      rows.push_back(row);
      if (std::find(expected.begin(), expected.end(), row) == expected.end()) expected.push_back(row);
    }
    Frame frame = MakeFrame(width, rows);
    EXPECT_TRUE(RepeatsOften(frame));
    Deduplicate(frame);
    EXPECT_EQ(frame.data.size(), frame.count * width);
    const Frame kept = MakeFrame(width, expected);
    EXPECT_TRUE(std::equal(frame.data.begin(), frame.data.end(), kept.data.begin(), kept.data.end()))
        << "width " << width;
  }
}

TEST(Deduplicate, DistinctRowsDoNotRepeatOften) {
  EXPECT_FALSE(RepeatsOften(ManyRows()));
}

}  // namespace
}  // namespace ruletab
