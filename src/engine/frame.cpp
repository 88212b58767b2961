// Frames: building them, putting the shares threads filled together, and dropping repeated
// rows. Wide rows are de-duplicated through a hash index of all their values (hash_index.h);
// rows of one or two values through a set of 64-bit words, which is much smaller.
#include "engine/frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/threads.h"
#include "engine/hash_index.h"

namespace ruletab {

Frame FrameOf(const std::vector<int>& vars) {
  Frame frame;
  for (int v : vars) frame.add(v);
  return frame;
}

PodVector<Id> Concatenate(const std::vector<const PodVector<Id>*>& parts, unsigned threads) {
  std::vector<std::size_t> starts;  // where each part goes
  std::size_t total = 0;
  for (const PodVector<Id>* part : parts) {
    starts.push_back(total);
    total += part->size();
  }
  PodVector<Id> all;
  if (total == 0) return all;
  const std::size_t shares = total * sizeof(Id) < (std::size_t{1} << 22) ? 1 : std::max(threads, 1u);
  all.reserve(total);
  PopulatePages(all.data(), total * sizeof(Id), static_cast<unsigned>(shares));
  Id* const out = all.extend(total);
  RunOnThreads(shares, [&](std::size_t t) {
    const std::size_t from = total * t / shares, to = total * (t + 1) / shares;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const std::size_t a = std::max(from, starts[k]), b = std::min(to, starts[k] + parts[k]->size());
      if (a < b) std::memcpy(out + a, parts[k]->data() + (a - starts[k]), (b - a) * sizeof(Id));
    }
  });
  return all;
}

namespace {

// Keeps the first of every set of equal rows of one or two values: each row packed into one
// 64-bit word in an open-addressing set (no id is 0xffffffff, so no row packs to kEmpty).
void DeduplicateNarrow(Frame& frame) {
  constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::size_t size = 16;
  while (size < 2 * frame.count) size *= 2;
  std::vector<std::uint64_t> set(size, kEmpty);
  const std::size_t width = frame.width();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < frame.count; ++i) {
    const Id* row = frame.row(i);
    const std::uint64_t word = width == 1 ? row[0] : std::uint64_t{row[0]} << 32 | row[1];
    std::uint64_t h = word * 0x9e3779b97f4a7c15ull;
    std::size_t slot = (h ^ (h >> 32)) & (size - 1);
    while (set[slot] != kEmpty && set[slot] != word) slot = (slot + 1) & (size - 1);
    if (set[slot] == word) continue;
    set[slot] = word;
    std::copy(row, row + width, frame.data.begin() + kept * width);
    ++kept;
  }
  frame.count = kept;
  frame.data.resize(kept * width);
}

}  // namespace

void Deduplicate(Frame& frame) {
  if (frame.width() == 0) {
    frame.count = std::min<std::size_t>(frame.count, 1);
    return;
  }
  if (frame.width() <= 2) {
    DeduplicateNarrow(frame);
    return;
  }
  std::vector<int> all(frame.width());
  for (std::size_t p = 0; p < all.size(); ++p) all[p] = static_cast<int>(p);
  HashIndex index(frame, all);
  Frame kept = frame.columnsOnly();
  for (std::size_t i = 0; i < frame.count; ++i) {
    std::size_t first = i;
    index.forEachMatch(frame.row(i), all, index.hash(frame.row(i), all),
                       [&](std::uint32_t j, const Id*) { first = std::min<std::size_t>(first, j); });
    if (first == i) {
      kept.data.append(frame.row(i), frame.row(i) + frame.width());
      ++kept.count;
    }
  }
  frame = std::move(kept);
}

bool RepeatsOften(const Frame& frame) {
  constexpr std::size_t kSample = 4096;
  const std::size_t n = std::min(kSample, frame.count);
  std::vector<std::uint64_t> hashes(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    for (std::size_t p = 0; p < frame.width(); ++p) h = (h ^ frame.row(i)[p]) * 0xff51afd7ed558ccdull;
    hashes[i] = h ^ (h >> 29);
  }
  std::sort(hashes.begin(), hashes.end());
  std::size_t repeats = 0;
  for (std::size_t i = 1; i < n; ++i) repeats += hashes[i] == hashes[i - 1];
  return repeats * 100 > n;
}

}  // namespace ruletab
