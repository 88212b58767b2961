// The hash index a join builds on one side's rows and probes with the other's, and the
// partitioning that lets a large one be probed a part at a time.
//
// An index refers to the frame it was built on, which must outlive it, and owns only its
// buckets and records (and, when clustered, a copy of the rows in bucket order). Its layout
// depends on the rows alone, never on the number of threads that built it: each bucket lists
// its rows in row order, so matches come out in the same order however it was made.
// The lookups (hash, prefetch, forEachMatch) are the inner loop of every join and are defined
// here, to be inlined where they are called.
#ifndef RULETAB_ENGINE_HASH_INDEX_H_
#define RULETAB_ENGINE_HASH_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/pod_vector.h"
#include "base/threads.h"
#include "engine/frame.h"
#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/value_store.h"

namespace ruletab {

// The hash of a row's values at `positions`.
inline std::uint64_t HashKey(const Id* row, const std::vector<int>& positions) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  for (int p : positions) h = (h ^ row[p]) * 0xff51afd7ed558ccdull;
  return h ^ (h >> 29);
}

// Whether row `a` at positions `pa` holds the values of row `b` at positions `pb`.
inline bool SameKey(const Id* a, const std::vector<int>& pa, const Id* b, const std::vector<int>& pb) {
  for (std::size_t i = 0; i < pa.size(); ++i)
    if (a[pa[i]] != b[pb[i]]) return false;
  return true;
}

// Puts rows 0 to rows - 1 in the order of their parts (part(i), below `parts`), each part's
// rows in their order: `shares` threads count, then place, a consecutive share of the rows
// each, place(i, at) putting row i at position `at`, so the order is the same for any number
// of them. Returns where each part starts (and `rows` after the last).
template <class Part, class Place>
std::vector<std::size_t> PlaceByPart(std::size_t rows, std::size_t parts, std::size_t shares,
                                     Part part, Place place) {
  std::vector<std::vector<std::size_t>> at(shares, std::vector<std::size_t>(parts, 0));
  RunOnThreads(shares, [&](std::size_t t) {
    for (std::size_t i = rows * t / shares; i < rows * (t + 1) / shares; ++i) ++at[t][part(i)];
  });
  std::vector<std::size_t> start(parts + 1, rows);
  for (std::size_t p = 0, next = 0; p < parts; ++p) {
    start[p] = next;
    for (std::size_t t = 0; t < shares; ++t) next += std::exchange(at[t][p], next);
  }
  RunOnThreads(shares, [&](std::size_t t) {
    for (std::size_t i = rows * t / shares; i < rows * (t + 1) / shares; ++i)
      place(i, at[t][part(i)]++);
  });
  return start;
}

// The rows of a frame grouped by the hash of their values at `positions`: each bucket's rows
// lie next to each other, each with a tag (the value itself when the key is one value), so a
// lookup reads one bucket and compares tags before it touches a row. A clustered index also
// keeps a copy of the rows in bucket order, so the rows a probe matches are read from one
// place rather than from all over the frame (what makes a large join wait on memory).
// The frame must outlive the index.
class HashIndex {
 public:
  enum class Copy { kNone, kClustered };

  // Built in parts (partBits), on up to `threads` threads. The rows' records are first put in
  // the order of their parts, each thread counting, then placing, a consecutive share of the
  // rows; then threads take a part at a time and put its records in the order of their
  // buckets, through scratch room of the part's size: the part's buckets and records stay in
  // the caches meanwhile, where filling the buckets of the whole index would miss them at
  // every record. Each bucket lists its rows in row order. Large arrays get their pages at
  // once, on the threads: made fault by fault, they would cost more than the building.
  HashIndex(const Frame& frame, std::vector<int> positions, Copy copy = Copy::kNone, unsigned threads = 1,
            std::size_t partBytes = Parallelism{}.indexPartBytes);

  std::uint64_t hash(const Id* row, const std::vector<int>& positions) const {
    return HashKey(row, positions);
  }
  // How many of the top bits of a key's hash split the index into parts of about the size it
  // was given (none where it is no larger): the buckets of a part, and their records, lie
  // together.
  unsigned partBits() const {
    const std::size_t size = (records_.size() + starts_.size()) * sizeof(std::uint32_t);
    unsigned bits = 0;
    while (bits < bits_ && bits < 12 && (size >> bits) > partBytes_) ++bits;
    return bits;
  }
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&starts_[bucket(hash)]); }
  // Fetches the bucket's first record: the bucket's start must be at hand.
  void prefetchMatches(std::uint64_t hash) const {
    const std::size_t b = bucket(hash);
    if (starts_[b] != starts_[b + 1]) __builtin_prefetch(&records_[starts_[b] * stride_]);
  }

  // Calls f(i, values) for every row i whose key equals `row`'s at `positions`, in row order;
  // `values` are row i's values.
  template <class F>
  void forEachMatch(const Id* row, const std::vector<int>& positions, std::uint64_t hash,
                    F f) const {
    const std::size_t b = bucket(hash);
    const std::uint32_t t = tag(row, positions, hash);
    const bool exact = positions.size() == 1;  // the tag is the key itself
    for (std::uint32_t e = starts_[b]; e < starts_[b + 1]; ++e) {
      const std::uint32_t* record = &records_[e * stride_];
      if (record[0] != t) continue;
      const Id* values = clustered_ ? record + 2 : frame_.row(record[1]);
      if (exact || SameKey(values, positions_, row, positions)) f(record[1], values);
    }
  }

 private:
  std::size_t bucket(std::uint64_t hash) const { return bits_ == 0 ? 0 : hash >> (64 - bits_); }
  static std::uint32_t tag(const Id* row, const std::vector<int>& positions, std::uint64_t hash) {
    return positions.size() == 1 ? row[positions[0]] : static_cast<std::uint32_t>(hash);
  }
  // The building's two steps: the records in the order of their parts, then each part's in the
  // order of its buckets.
  std::vector<std::size_t> placeByPart(unsigned bits, std::size_t shares);
  void sortParts(const std::vector<std::size_t>& partStart, unsigned bits, std::size_t shares);

  const Frame& frame_;                    // the rows indexed
  std::vector<int> positions_;            // the key's positions in them
  unsigned bits_ = 0;                     // of a hash that pick the bucket
  PopulatedArray<std::uint32_t> starts_;  // bucket -> its first record; one more at the end
  // A record per row, by bucket: its key's tag, its row number and, where clustered, its
  // values, so that a match reads one place.
  PopulatedArray<std::uint32_t> records_;  // `stride_` numbers a row, bucket after bucket
  bool clustered_ = false;                // the records hold the rows' values
  std::size_t stride_ = 2;                // numbers per record
  std::size_t partBytes_;                 // the size of the parts it is built, and probed, in
};

// The rows of `frame` in the order of the top `bits` bits of their keys' hashes (HashKey at
// `positions`: the order of a HashIndex's buckets), each part's rows in their order, placed on
// up to `threads` threads.
Frame PartitionByHash(const Frame& frame, const std::vector<int>& positions, unsigned bits,
                      unsigned threads);

}  // namespace ruletab

#endif  // RULETAB_ENGINE_HASH_INDEX_H_
