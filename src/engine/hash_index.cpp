// Building a hash index, and putting the rows that probe one in the order of its parts.
// Both place rows by the top bits of their keys' hashes through PlaceByPart, so that the
// result is the same for any number of threads.
#include "engine/hash_index.h"

#include <algorithm>
#include <atomic>

namespace ruletab {

HashIndex::HashIndex(const Frame& frame, std::vector<int> positions, Copy copy, unsigned threads,
                     std::size_t partBytes)
    : frame_(frame), positions_(std::move(positions)), partBytes_(partBytes) {
  while ((std::size_t{1} << bits_) < frame.count) ++bits_;
  const std::size_t rows = frame.count, buckets = std::size_t{1} << bits_;
  const std::size_t shares = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(rows, 1));
  clustered_ = copy == Copy::kClustered;
  stride_ = 2 + (clustered_ ? frame.width() : 0);
  starts_ = PopulatedArray<std::uint32_t>(buckets + 1, static_cast<unsigned>(shares));
  records_ = PopulatedArray<std::uint32_t>(rows * stride_, static_cast<unsigned>(shares));
  const unsigned bits = partBits();
  sortParts(placeByPart(bits, shares), bits, shares);
  starts_[buckets] = static_cast<std::uint32_t>(rows);
}

// Puts a record per row in the order of the rows' parts (the top `bits` bits of their hashes);
// returns where each part's records start.
std::vector<std::size_t> HashIndex::placeByPart(unsigned bits, std::size_t shares) {
  const Frame& frame = frame_;
  const std::size_t width = frame.width();
  auto partOf = [&](std::size_t i) -> std::size_t {
    return bits == 0 ? 0 : HashKey(frame.row(i), positions_) >> (64 - bits);
  };
  return PlaceByPart(frame.count, std::size_t{1} << bits, shares, partOf, [&](std::size_t i, std::size_t at) {
    std::uint32_t* record = &records_[at * stride_];
    record[0] = tag(frame.row(i), positions_, HashKey(frame.row(i), positions_));
    record[1] = static_cast<std::uint32_t>(i);
    if (clustered_) std::copy(frame.row(i), frame.row(i) + width, record + 2);
  });
}

// Puts each part's records in the order of their buckets and sets the buckets' starts, threads
// taking a part at a time.
void HashIndex::sortParts(const std::vector<std::size_t>& partStart, unsigned bits, std::size_t shares) {
  const Frame& frame = frame_;
  const std::size_t parts = std::size_t{1} << bits;
  auto bucketOf = [&](const std::uint32_t* record) {
    return bucket(HashKey(clustered_ ? record + 2 : frame.row(record[1]), positions_));
  };
  std::atomic<std::size_t> nextPart{0};
  RunOnThreads(shares, [&](std::size_t) {
    std::vector<std::uint32_t> scratch, fill;
    for (std::size_t p; (p = nextPart.fetch_add(1)) < parts;) {
      const std::size_t firstBucket = p << (bits_ - bits), endBucket = (p + 1) << (bits_ - bits);
      const std::size_t from = partStart[p], n = partStart[p + 1] - from;
      std::uint32_t* const part = &records_[0] + from * stride_;
      std::fill(&starts_[0] + firstBucket, &starts_[0] + endBucket, 0);
      for (std::size_t k = 0; k < n; ++k) ++starts_[bucketOf(part + k * stride_)];
      std::size_t next = from;
      for (std::size_t b = firstBucket; b < endBucket; ++b)
        next += std::exchange(starts_[b], static_cast<std::uint32_t>(next));
      fill.assign(&starts_[0] + firstBucket, &starts_[0] + endBucket);
      scratch.assign(part, part + n * stride_);
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t* record = &scratch[k * stride_];
        std::copy(record, record + stride_, &records_[fill[bucketOf(record) - firstBucket]++ * stride_]);
      }
    }
  });
}

Frame PartitionByHash(const Frame& frame, const std::vector<int>& positions, unsigned bits,
                      unsigned threads) {
  const std::size_t rows = frame.count, width = frame.width();
  const std::size_t shares = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(rows, 1));
  Frame out = frame.columnsOnly();
  out.count = rows;
  out.data.reserve(rows * width);
  PopulatePages(out.data.data(), rows * width * sizeof(Id), static_cast<unsigned>(shares));
  Id* const placed = out.data.extend(rows * width);
  auto part = [&](std::size_t i) -> std::size_t { return HashKey(frame.row(i), positions) >> (64 - bits); };
  PlaceByPart(rows, std::size_t{1} << bits, shares, part, [&](std::size_t i, std::size_t at) {
    std::copy(frame.row(i), frame.row(i) + width, placed + at * width);
  });
  return out;
}

}  // namespace ruletab
