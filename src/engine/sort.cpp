#include "engine/sort.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/threads.h"
#include "front/values.h"
#include "text/byte_masks.h"

namespace ruletab {

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("bmi2"))) std::uint64_t ExtractBits(std::uint64_t word, std::uint64_t mask) {
  return _pext_u64(word, mask);
}
// Only where the instruction is fast: the first two generations of AMD's Zen run it in microcode.
const bool kFastExtract = __builtin_cpu_supports("bmi2") && !__builtin_cpu_is("znver1") && !__builtin_cpu_is("znver2");
#endif

}  // namespace

std::uint64_t GatherLowBits(std::uint64_t word, std::uint64_t mask, bool fast) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (fast && kFastExtract) return ExtractBits(word, mask);
#else
  (void)fast;
#endif
  std::uint64_t out = 0;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const std::uint64_t keep = (mask >> shift) & 0xff;
    out = (out << std::popcount(keep)) | ((word >> shift) & keep);
  }
  return out;
}

namespace {

// A row and 16 bytes of its joined text as two big-endian words, zero-padded: first its first
// 16 bytes (packed while they are sorted: KeyPacking); then, while runs that agree on those are
// ordered, `low` holds the window in use.
// A row of up to N values is carried by its ids, so that nothing is read from the relation
// once the keys are made; a wider row by its number (in ids[0]). N is 2 (24 bytes, the room a
// row number would leave over) or, for rows of three values, 3 (32 bytes).
template <std::size_t N>
struct EntryOf {
  static constexpr std::size_t kIds = N;
  std::uint64_t high;
  std::uint64_t low;
  Id ids[N];
};

template <class Entry>
class JoinedOrder {
 public:
  // The rows are the relation's, then those of `extra` (only where entries carry ids).
  JoinedOrder(const Relation& r, const ValueStore& s, std::span<const Id> extra = {})
      : relation_(r), store_(s), width_(r.columns.size()), byIds_(width_ <= Entry::kIds), extra_(extra) {}

  bool byIds() const { return byIds_; }
  std::size_t width() const { return width_; }
  std::size_t rows() const { return relation_.rows + (width_ == 0 ? 0 : extra_.size() / width_); }
  // The entry for row `row`, its keys left to the caller.
  Entry entry(std::size_t row) const {
    Entry e{};
    if (!byIds_) {
      e.ids[0] = static_cast<Id>(row);
    } else if (row >= relation_.rows) {
      const Id* values = extra_.data() + (row - relation_.rows) * width_;
      if (width_ == Entry::kIds) std::memcpy(e.ids, values, sizeof e.ids);  // a copy of known size
      else for (std::size_t j = 0; j < width_; ++j) e.ids[j] = values[j];
    } else {
      for (std::size_t j = 0; j < width_; ++j) e.ids[j] = relation_.columns[j][row];
    }
    return e;
  }
  Id id(const Entry& e, std::size_t j) const {
    return byIds_ ? e.ids[j] : relation_.columns[j][e.ids[0]];
  }
  std::string_view text(const Entry& e, std::size_t j) const { return store_.text(id(e, j)); }

  std::size_t length(const Entry& e) const {
    std::size_t n = 0;
    for (std::size_t j = 0; j < width_; ++j) n += text(e, j).size();
    return n;
  }

  std::uint64_t window(const Entry& e, std::size_t offset) const {
    unsigned char bytes[8] = {};
    std::size_t filled = 0;
    for (std::size_t j = 0; j < width_; ++j) {
      std::string_view v = text(e, j);
      if (offset >= v.size()) {
        offset -= v.size();
        continue;
      }
      std::size_t n = std::min(v.size() - offset, 8 - filled);
      std::memcpy(bytes + filled, v.data() + offset, n);
      filled += n;
      offset = 0;
      if (filled == 8) break;
    }
    std::uint64_t key = 0;
    for (unsigned char b : bytes) key = key << 8 | b;
    return key;
  }

  // The full order: joined text, then column by column.
  bool less(const Entry& a, const Entry& b) const {
    return CompareJoined(a, b, width_, [this](const Entry& e, std::size_t j) { return text(e, j); }) < 0;
  }

 private:
  const Relation& relation_;
  const ValueStore& store_;
  std::size_t width_;
  bool byIds_;
  std::span<const Id> extra_;  // rows after the relation's, row-major
};

template <class Entry>
void RadixSort(Entry* first, Entry* last, std::vector<Entry>& scratch) {
  const std::size_t n = last - first;
  scratch.resize(std::max(scratch.size(), n));
  Entry* from = first;
  Entry* to = scratch.data();
  for (int shift = 0; shift < 64; shift += 8) {
    std::size_t count[257] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[((from[i].low >> shift) & 0xff) + 1];
    if (count[((from[0].low >> shift) & 0xff) + 1] == n) continue;  // all share this byte
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (std::size_t i = 0; i < n; ++i) to[count[(from[i].low >> shift) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  if (from != first) std::copy(from, from + n, first);
}

// A run of entries that agree on the joined text before `offset`.
struct Range {
  std::size_t begin, end, offset;
};

template <class Entry>
bool KeyLess(const Entry& a, const Entry& b) {
  return a.high < b.high || (a.high == b.high && a.low < b.low);
}

template <class Entry>
unsigned ByteOf(const Entry& w, int byte) {
  return static_cast<unsigned>((byte < 8 ? w.high >> (56 - 8 * byte) : w.low >> (120 - 8 * byte)) & 0xff);
}

// Histograms the entries on one byte of their keys; returns false when they all share it.
template <class Entry>
bool CountBytes(const Entry* first, std::size_t n, int byte, std::size_t (&count)[256]) {
  std::fill(std::begin(count), std::end(count), 0);
  for (std::size_t i = 0; i < n; ++i) ++count[ByteOf(first[i], byte)];
  return count[ByteOf(first[0], byte)] != n;
}

// Moves every entry into the bucket of its digit, in place (each swap puts one entry home);
// `start` receives where each bucket begins.
template <class Entry, class Digit>
void DistributeBy(Entry* first, const std::size_t* count, std::size_t* start, std::size_t buckets,
                  Digit digit) {
  std::size_t few[256];  // most calls have a byte's buckets: their fronts need no allocation
  std::vector<std::size_t> many(buckets > 256 ? buckets : 0);
  std::size_t* const next = buckets > 256 ? many.data() : few;
  for (std::size_t b = 0, at = 0; b < buckets; at += count[b++]) start[b] = next[b] = at;
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::size_t end = start[b] + count[b];
    while (next[b] < end) {
      Entry w = first[next[b]];
      for (std::size_t d = digit(w); d != b; d = digit(w)) {
        // Each bucket fills front to back: its next lines are fetched before they are written
        // (an address past the end is only a hint).
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(first + next[d]) + 16 * sizeof(Entry)), 1);
        std::swap(w, first[next[d]++]);
      }
      first[next[b]++] = w;
    }
  }
}

// Sorts entries by their keys from byte `byte` on, most significant byte first. Up to
// `scratchRows` entries fit in the caches, where moving each entry on its own to its bucket is
// faster than swapping it home in place (every swap waits for the one before): there each
// level moves the entries between `home`, where they are to end, and the same place in the
// scratch room `away`, and a bucket that needs no more levels is put home (`atHome` says where
// they are). More entries are sorted in place, so that the scratch room stays small however
// the keys fall.
template <class Entry>
void RadixSortHeads(Entry* home, Entry* away, std::size_t n, int byte, bool atHome) {
  Entry* const from = atHome ? home : away;
  Entry* const to = atHome ? away : home;
  for (; byte < 16 && n >= 64; ++byte) {
    std::size_t count[256], start[256], next[256];
    if (!CountBytes(from, n, byte, count)) continue;
    for (std::size_t b = 0, at = 0; b < 256; at += count[b++]) start[b] = next[b] = at;
    for (std::size_t i = 0; i < n; ++i) to[next[ByteOf(from[i], byte)]++] = from[i];
    for (unsigned b = 0; b < 256; ++b)
      if (count[b] > 0) RadixSortHeads(home + start[b], away + start[b], count[b], byte + 1, !atHome);
    return;
  }
  if (!atHome) std::copy(away, away + n, home);
  if (n > 1 && byte < 16) std::sort(home, home + n, KeyLess<Entry>);
}

template <class Entry>
void RadixSortHeads(Entry* first, std::size_t n, int byte, std::size_t scratchRows, std::vector<Entry>& scratch) {
  if (n <= std::max<std::size_t>(scratchRows, 64)) {
    if (scratch.size() < n) scratch.resize(n);
    return RadixSortHeads(first, scratch.data(), n, byte, true);
  }
  std::size_t count[256], start[256];
  for (; byte < 16; ++byte) {
    if (!CountBytes(first, n, byte, count)) continue;
    DistributeBy(first, count, start, 256, [byte](const Entry& w) { return ByteOf(w, byte); });
    for (unsigned b = 0; b < 256; ++b)
      if (count[b] > 1) RadixSortHeads(first + start[b], count[b], byte + 1, scratchRows, scratch);
    return;
  }
}

// The bits in which some keys differ, gathered key by key (from any number of keys, then of
// their sets): the bits set in some key and clear in another.
struct KeyBits {
  std::uint64_t anyHigh = 0, allHigh = ~std::uint64_t{0}, anyLow = 0, allLow = ~std::uint64_t{0};

  template <class Entry>
  void add(const Entry& e) {
    anyHigh |= e.high, allHigh &= e.high;
    anyLow |= e.low, allLow &= e.low;
  }
  void add(const KeyBits& other) {
    anyHigh |= other.anyHigh, allHigh &= other.allHigh;
    anyLow |= other.anyLow, allLow &= other.allLow;
  }
  std::uint64_t differHigh() const { return anyHigh & ~allHigh; }
  std::uint64_t differLow() const { return anyLow & ~allLow; }
};

// The same, on threads (each gathering on its own, not in memory another thread writes).
template <class Entry>
KeyBits DifferingBits(const Entry* first, std::size_t n, unsigned threads) {
  std::vector<KeyBits> shares(threads);
  RunOnThreads(threads, [&](std::size_t t) {
    KeyBits share;
    for (std::size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) share.add(first[i]);
    shares[t] = share;
  });
  for (unsigned t = 1; t < threads; ++t) shares[0].add(shares[t]);
  return shares[0];
}

// Keys cut down to the bits that can tell them apart. Each byte of a key keeps its bits up to
// the highest one that differs among the keys (the bits above it are the same in all of them),
// and the kept bits follow one another from the top of the key. Packed keys order and compare
// exactly as the keys did; but a text key uses few of each byte's values (digits differ in
// their low four bits), so without packing most of a radix sort's buckets stay empty and each
// level splits the keys a few ways, where packed each byte splits them up to 256 ways.
class KeyPacking {
 public:
  KeyPacking(std::uint64_t differHigh, std::uint64_t differLow) {
    for (int i = 0; i < 16; ++i) {
      const int shift = 56 - 8 * (i % 8);
      const auto differ = static_cast<std::uint8_t>((i < 8 ? differHigh : differLow) >> shift);
      const std::uint64_t keep = ((std::uint64_t{1} << std::bit_width(differ)) - 1) << shift;
      (i < 8 ? keepHigh_ : keepLow_) |= keep;
    }
    lowBits_ = std::popcount(keepLow_);
    bits_ = std::popcount(keepHigh_) + lowBits_;
  }
  // The bits a packed key has; the keys are all equal when there are none.
  int bits() const { return bits_; }

  template <class Entry>
  void pack(Entry& e) const {
    const unsigned __int128 high = GatherLowBits(e.high, keepHigh_), low = GatherLowBits(e.low, keepLow_);
    const unsigned __int128 key = (high << lowBits_ | low) << (128 - bits_);
    e.high = static_cast<std::uint64_t>(key >> 64);
    e.low = static_cast<std::uint64_t>(key);
  }

 private:
  std::uint64_t keepHigh_ = 0, keepLow_ = 0;  // the bits each word keeps: the low bits of each byte
  int bits_ = 0;
  int lowBits_ = 0;                           // of those, the bits that `low` keeps
};

// The same order. The keys are first packed (KeyPacking) where that leaves out a byte or more;
// keys that are not are split on two bytes at once, where they first differ, when there are
// many, so that the buckets are small enough to sort within the caches. (Packed bytes need no
// such help, and spread so evenly that moving entries in place to 65,536 buckets would miss
// the caches at every move.) The packing and the counts are made on threads, and the buckets
// are then sorted on threads; the result does not depend on how many there are. `bits` are the
// keys' KeyBits, where the caller gathered them as it made the keys.
template <class Entry>
void RadixSortHeads(std::span<Entry> entries, unsigned threads, const Parallelism& parallelism,
                    std::optional<KeyBits> bits) {
  Entry* first = entries.data();
  const std::size_t n = entries.size();
  threads = std::max(threads, 1u);
  if (n < 64) {
    std::vector<Entry> scratch;
    return RadixSortHeads(first, n, 0, parallelism.scratchRows, scratch);
  }
  if (!bits) bits = DifferingBits(first, n, threads);
  const std::uint64_t differHigh = bits->differHigh(), differLow = bits->differLow();
  if (differHigh == 0 && differLow == 0) return;  // all equal
  const KeyPacking packing(differHigh, differLow);
  const bool packed = packing.bits() <= 120;
  const int byte = packed ? 0
                   : differHigh != 0 ? std::countl_zero(differHigh) / 8
                                     : 8 + std::countl_zero(differLow) / 8;
  const bool pair = !packed && byte < 15 && n >= parallelism.pairRows;
  const std::size_t buckets = pair ? std::size_t{1} << 16 : 256;
  auto digit = [byte, pair](const Entry& w) -> std::size_t {
    return pair ? ByteOf(w, byte) << 8 | ByteOf(w, byte + 1) : ByteOf(w, byte);
  };
  std::vector<std::vector<std::size_t>> counts(threads, std::vector<std::size_t>(buckets));
  RunOnThreads(threads, [&](std::size_t t) {
    for (std::size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) {
      if (packed) packing.pack(first[i]);
      ++counts[t][digit(first[i])];
    }
  });
  std::vector<std::size_t>& count = counts[0];
  for (unsigned t = 1; t < threads; ++t)
    for (std::size_t b = 0; b < buckets; ++b) count[b] += counts[t][b];
  std::vector<std::size_t> start(buckets);
  DistributeBy(first, count.data(), start.data(), buckets, digit);
  const int next = byte + (pair ? 2 : 1);
  std::atomic<std::size_t> nextBucket{0};
  RunOnThreads(threads, [&](std::size_t) {
    std::vector<Entry> scratch;
    for (std::size_t b; (b = nextBucket.fetch_add(1)) < buckets;)
      if (count[b] > 1) RadixSortHeads(first + start[b], count[b], next, parallelism.scratchRows, scratch);
  });
}

// Orders the rows by the first 16 bytes of their joined text, taken from the values' stored
// heads. Runs that agree on those bytes are finished here when their joined text ends within
// them, and otherwise returned to be ordered from byte 16 on.
template <class Entry, class Order>
std::vector<Range> OrderByKeys(const Order& order, std::span<Entry> entries, unsigned threads,
                               const Parallelism& parallelism, std::optional<KeyBits> bits = {});

template <class Entry>
std::vector<Range> SortByHeads(const ValueStore& store, const JoinedOrder<Entry>& order,
                               std::span<Entry> entries,
                               Parallelism parallelism) {
  const std::size_t rows = entries.size();
  const unsigned threads =
      rows < std::max<std::size_t>(parallelism.minRows, 2) ? 1 : std::clamp(parallelism.threads, 1u, 8u);
  std::vector<KeyBits> bits(threads);  // each thread's, of the keys it makes
  auto keys = [&](std::size_t from, std::size_t to) {
    constexpr std::size_t kAhead = 16;  // rows whose heads are fetched while one is read
    KeyBits made;
    for (std::size_t i = from; i < to; ++i) {
      if (i + kAhead < to) {
        const Entry ahead = order.entry(i + kAhead);
        for (std::size_t j = 0; j < order.width(); ++j) __builtin_prefetch(&store.head(order.id(ahead, j)));
      }
      Entry e = order.entry(i);
      unsigned __int128 key = 0;
      std::size_t filled = 0;
      for (std::size_t j = 0; j < order.width(); ++j) {
        const ValueStore::Head& head = store.head(order.id(e, j));
        unsigned __int128 value = static_cast<unsigned __int128>(head.prefix) << 64 | head.prefix2;
        key |= value >> (8 * filled);
        filled += head.length;
        if (filled >= 16) break;
      }
      e.high = static_cast<std::uint64_t>(key >> 64);
      e.low = static_cast<std::uint64_t>(key);
      made.add(e);
      entries[i] = e;
    }
    return made;
  };
  RunOnThreads(threads, [&](std::size_t t) { bits[t] = keys(rows * t / threads, rows * (t + 1) / threads); });
  for (unsigned t = 1; t < threads; ++t) bits[0].add(bits[t]);
  return OrderByKeys(order, entries, threads, parallelism, bits[0]);
}

// Sorts entries whose keys are made: by the keys first, then, for runs of equal keys, in full
// where the rows' joined text ends within the 16 bytes; returns the runs left to order from
// byte 16 on.
template <class Entry, class Order>
std::vector<Range> OrderByKeys(const Order& order, std::span<Entry> entries, unsigned threads,
                               const Parallelism& parallelism, std::optional<KeyBits> bits) {
  const std::size_t rows = entries.size();
  // Rows with equal keys may come out in any order: the passes below order every such run in full.
  RadixSortHeads(entries, threads, parallelism, bits);

  // The runs are found on threads, each in a share of the entries that begins where a key
  // does (with an order of its own: one may keep scratch room for comparing).
  auto sameKey = [&](std::size_t a, std::size_t b) {
    return entries[a].high == entries[b].high && entries[a].low == entries[b].low;
  };
  const std::size_t shares = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(rows, 1));
  std::vector<std::size_t> from(shares + 1, rows);
  for (std::size_t s = 0; s < shares; ++s) {
    from[s] = rows * s / shares;
    while (from[s] > 0 && from[s] < rows && sameKey(from[s] - 1, from[s])) ++from[s];
  }
  const std::vector<Order> orders(shares, order);
  std::vector<std::vector<Range>> pending(shares);
  RunOnThreads(shares, [&](std::size_t s) {
    const Order& mine = orders[s];
    const std::size_t to = from[s + 1];  // the starts only move on to the next key: in order
    for (std::size_t run = from[s]; run < to;) {
      std::size_t end = run + 1;
      while (end < to && sameKey(end, run)) ++end;
      bool ends = false;
      for (std::size_t i = run; i < end && end - run > 1 && !ends; ++i) ends = mine.length(entries[i]) <= 16;
      if (ends)
        std::sort(entries.begin() + run, entries.begin() + end,
                  [&](const Entry& a, const Entry& b) { return mine.less(a, b); });
      else if (end - run > 1)
        pending[s].push_back({run, end, 16});
      run = end;
    }
  });
  for (std::size_t s = 1; s < shares; ++s) pending[0].insert(pending[0].end(), pending[s].begin(), pending[s].end());
  return std::move(pending[0]);
}

// Orders each pending run by the next 8 bytes of the joined text, until every run is ordered.
template <class Entry, class Order>
void SortByWindows(std::vector<Range> pending, const Order& order,
                   std::span<Entry> entries) {
  std::vector<Entry> scratch;
  while (!pending.empty()) {
    Range range = pending.back();
    pending.pop_back();
    Entry* first = entries.data() + range.begin;
    Entry* last = entries.data() + range.end;
    for (Entry* e = first; e != last; ++e) e->low = order.window(*e, range.offset);
    if (range.end - range.begin < 256)
      std::sort(first, last, [](const Entry& a, const Entry& b) { return a.low < b.low; });
    else
      RadixSort(first, last, scratch);
    for (Entry* run = first; run != last;) {
      Entry* end = run + 1;
      while (end != last && end->low == run->low) ++end;
      if (end - run == 2 && order.less(run[1], run[0])) {
        std::swap(run[0], run[1]);
      } else if (end - run > 2) {
        bool ends = false;
        for (Entry* e = run; e != end && !ends; ++e) ends = order.length(*e) <= range.offset + 8;
        if (ends)
          std::sort(run, end, [&](const Entry& a, const Entry& b) { return order.less(a, b); });
        else
          pending.push_back({std::size_t(run - entries.data()), std::size_t(end - entries.data()),
                             range.offset + 8});
      }
      run = end;
    }
  }
}

// Rearranges the relation's rows into the order of `entries`, keeping the first of every run
// of rows equal in every column (equal rows are neighbours in that order).
// Entries that carry their rows' ids are read in order; others name rows in an order unrelated
// to where they lie, so each row's values are read once, a few rows ahead of their use.
// Consecutive shares of the entries are read on threads of their own: each counts the rows it
// keeps, then writes them straight to their place in the new columns.
template <class Entry>
void KeepDistinctInOrder(Relation& relation, const JoinedOrder<Entry>& order,
                         std::span<const Entry> entries, unsigned threads) {
  constexpr std::size_t kAhead = 16;
  const std::size_t width = order.width(), n = entries.size();
  const std::size_t shares = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(n, 1));
  auto same = [&](const Entry& a, const Entry& b) {
    for (std::size_t j = 0; j < width; ++j)
      if (order.id(a, j) != order.id(b, j)) return false;
    return true;
  };
  // Whether entry i is the first of its run; the rows named by row number are fetched ahead.
  auto first = [&](std::size_t i, std::size_t to) {
    if (!order.byIds() && i + kAhead < to)
      for (const auto& column : relation.columns) __builtin_prefetch(&column[entries[i + kAhead].ids[0]]);
    return i == 0 || !same(entries[i - 1], entries[i]);
  };
  std::vector<std::size_t> kept(shares + 1, 0);  // kept[s + 1]: the rows share s keeps
  RunOnThreads(shares, [&](std::size_t s) {
    const std::size_t from = n * s / shares, to = n * (s + 1) / shares;
    for (std::size_t i = from; i < to; ++i) kept[s + 1] += first(i, to);
  });
  for (std::size_t s = 0; s < shares; ++s) kept[s + 1] += kept[s];
  std::vector<std::vector<Id>> columns(width);
  for (std::vector<Id>& column : columns) {
    column.reserve(kept[shares]);
    PopulatePages(column.data(), kept[shares] * sizeof(Id), threads);
    column.resize(kept[shares]);
  }
  RunOnThreads(shares, [&](std::size_t s) {
    const std::size_t from = n * s / shares, to = n * (s + 1) / shares;
    std::size_t at = kept[s];
    for (std::size_t i = from; i < to; ++i) {
      if (!first(i, to)) continue;
      for (std::size_t j = 0; j < width; ++j) columns[j][at] = order.id(entries[i], j);
      ++at;
    }
  });
  relation.columns = std::move(columns);
  relation.rows = kept[shares];
  relation.distinct = true;
  relation.mayRepeat = false;
}

template <class Entry>
void SortUniqueBy(Relation& relation, const ValueStore& store, Parallelism parallelism,
                  PodVector<Id>* given) {
  std::span<const Id> extra;
  if (given != nullptr) extra = std::span<const Id>(given->data(), given->size());
  // Rows named by their number must be in the columns.
  if (!extra.empty() && relation.arity() > Entry::kIds) {
    for (std::size_t i = 0; i < extra.size(); i += relation.arity()) relation.append(&extra[i]);
    extra = {};
    *given = PodVector<Id>();
  }
  const JoinedOrder<Entry> order(relation, store, extra);
  if (order.rows() == 0 || relation.columns.empty()) {
    relation.distinct = true;
    relation.mayRepeat = false;
    return;
  }
  // Its pages are made at once, which costs the kernel far less than a fault for each.
  PopulatedArray<Entry> storage(order.rows(), order.rows() < parallelism.minRows ? 1 : parallelism.threads);
  const std::span<Entry> entries(storage.data(), order.rows());
  std::vector<Range> pending = SortByHeads(store, order, entries, parallelism);
  // Entries that carry the ids leave the columns and the rows given aside unread from here on:
  // their room goes back now, before the distinct rows take theirs.
  if (order.byIds()) {
    for (std::vector<Id>& column : relation.columns) column = {};
    if (given != nullptr) *given = PodVector<Id>();
  }
  SortByWindows(std::move(pending), order, entries);
  KeepDistinctInOrder<Entry>(relation, order, entries,
                             entries.size() < parallelism.minRows ? 1 : parallelism.threads);
}

// The same joined order for rows kept as lines of text (verbatim lines: `width` fields, the
// first width - 1 commas separate them, a line feed ends each). An entry names its line by
// where it starts in the text and its length, packed in its ids: the offset in the low 48
// bits, the length above (kLongLine: the line feed tells).
class LineOrder {
 public:
  using Entry = EntryOf<2>;
  static constexpr std::uint64_t kLongLine = 0xffff;
  LineOrder(std::string_view text, std::size_t width) : text_(text), width_(width), a_(width), b_(width) {}

  std::size_t width() const { return width_; }
  static void name(Entry& e, std::size_t offset, std::size_t length) {
    const std::uint64_t packed = offset | std::min<std::uint64_t>(length, kLongLine) << 48;
    std::memcpy(e.ids, &packed, sizeof packed);
  }
  std::string_view line(const Entry& e) const {
    std::uint64_t packed;
    std::memcpy(&packed, e.ids, sizeof packed);
    const char* const start = text_.data() + (packed & ((std::uint64_t{1} << 48) - 1));
    const std::uint64_t length = packed >> 48;
    if (length < kLongLine) return std::string_view(start, length);
    return std::string_view(start, static_cast<const char*>(std::memchr(start, '\n', text_.data() + text_.size() - start)) - start);
  }
  // The joined text is the line without its separating commas.
  std::size_t length(const Entry& e) const { return line(e).size() - (width_ - 1); }
  // The joined text's bytes from `offset`, 8 of them, zero-padded, big-endian.
  std::uint64_t window(const Entry& e, std::size_t offset) const { return bytes(line(e), offset); }
  std::uint64_t bytes(std::string_view line, std::size_t offset) const {
    std::uint64_t key = 0;
    std::size_t taken = 0, skipped = 0, at = 0;
    for (std::size_t i = 0; i < line.size() && taken < 8; ++i) {
      if (line[i] == ',' && skipped + 1 < width_) {
        ++skipped;
        continue;
      }
      if (at++ < offset) continue;
      key = key << 8 | static_cast<unsigned char>(line[i]);
      ++taken;
    }
    return taken == 0 ? 0 : key << (8 * (8 - taken));
  }
  // The joined text's first 16 bytes, zero-padded, big-endian, as two keys, in one pass.
  void keys(std::string_view line, Entry& e) const {
    unsigned char joined[16] = {};
    std::size_t n = 0, skipped = 0;
    for (std::size_t i = 0; i < line.size() && n < 16; ++i) {
      if (line[i] == ',' && skipped + 1 < width_) {
        ++skipped;
        continue;
      }
      joined[n++] = static_cast<unsigned char>(line[i]);
    }
    std::uint64_t high, low;
    std::memcpy(&high, joined, 8);
    std::memcpy(&low, joined + 8, 8);
    e.high = __builtin_bswap64(high);
    e.low = __builtin_bswap64(low);
  }
  bool less(const Entry& a, const Entry& b) const { return compare(line(a), line(b)) < 0; }
  // Joined text first, then column by column.
  int compare(std::string_view x, std::string_view y) const {
    CutVerbatimLine(x, 0, width_, a_.data());
    CutVerbatimLine(y, 0, width_, b_.data());
    return CompareJoined(0, 1, width_, [this](int side, std::size_t j) { return side == 0 ? a_[j] : b_[j]; });
  }

 private:
  std::string_view text_;
  std::size_t width_;
  mutable std::vector<std::string_view> a_, b_;  // the fields of the rows compared (one thread compares)
};

// A text cut into one share of whole lines per thread: share t is its bytes from cut[t] to
// cut[t + 1], and its lines are numbered from firstLine[t] (firstLine[threads]: all the lines).
struct LineShares {
  std::vector<std::size_t> cut, firstLine;
};

// The text in shares of whole lines, one per thread, each counting its lines first, so that
// each then names its lines straight in their place among the entries.
LineShares ShareLines(std::string_view text, unsigned threads) {
  LineShares shares{std::vector<std::size_t>(threads + 1, text.size()), std::vector<std::size_t>(threads + 1, 0)};
  std::vector<std::size_t>& cut = shares.cut;
  std::vector<std::size_t>& firstLine = shares.firstLine;
  cut[0] = 0;
  for (unsigned t = 1; t < threads; ++t) {
    const std::size_t at = std::max(cut[t - 1], text.size() * t / threads);
    const std::size_t feed = at == 0 || at >= text.size() ? std::string_view::npos : text.find('\n', at - 1);
    cut[t] = feed == std::string_view::npos ? at : feed + 1;
  }
  RunOnThreads(threads, [&](std::size_t t) {
    firstLine[t + 1] = static_cast<std::size_t>(std::count(text.begin() + cut[t], text.begin() + cut[t + 1], '\n'));
  });
  for (unsigned t = 0; t < threads; ++t) firstLine[t + 1] += firstLine[t];
  return shares;
}

// Names every line of the text by its entry, in the order of the text, and makes its keys, a
// thread to a share; returns the bits in which the keys differ.
KeyBits NameLines(std::string_view text, const LineShares& shares, const LineOrder& order,
                  std::span<LineOrder::Entry> entries) {
  const std::size_t threads = shares.cut.size() - 1;
  std::vector<KeyBits> bits(threads);  // each thread's, of the keys it makes
  RunOnThreads(threads, [&](std::size_t t) {
    std::size_t at = shares.cut[t];
    KeyBits made;
    for (std::size_t i = shares.firstLine[t]; i < shares.firstLine[t + 1]; ++i) {
      const std::size_t end = text.find('\n', at);
      LineOrder::Entry& e = entries[i];
      order.keys(text.substr(at, end - at), e);
      LineOrder::name(e, at, end - at);
      made.add(e);
      at = end + 1;
    }
    bits[t] = made;
  });
  for (std::size_t t = 1; t < threads; ++t) bits[0].add(bits[t]);
  return bits[0];
}

// The lines CopyInOrder copies, and where each thread's share of them starts in their text
// (shareStart[threads]: its size).
struct SortedLines {
  std::shared_ptr<char[]> text;
  std::vector<std::size_t> shareStart;
};

// The lines are copied in their order into a text of their own, a line feed after each, so
// that equal lines are compared, and the relation written, from memory read in order rather
// than from wherever each line lies. Threads copy shares of them, each to its place (the
// bytes of each share counted first), each line fetched a few entries before it is copied.
SortedLines CopyInOrder(const LineOrder& order, std::span<const LineOrder::Entry> entries, unsigned threads) {
  const std::size_t count = entries.size();
  SortedLines sorted{nullptr, std::vector<std::size_t>(threads + 1, 0)};
  std::vector<std::size_t>& shareStart = sorted.shareStart;
  RunOnThreads(threads, [&](std::size_t t) {
    std::size_t bytes = 0;
    for (std::size_t i = count * t / threads; i < count * (t + 1) / threads; ++i) bytes += order.line(entries[i]).size() + 1;
    shareStart[t + 1] = bytes;
  });
  for (unsigned t = 0; t < threads; ++t) shareStart[t + 1] += shareStart[t];
  sorted.text = std::shared_ptr<char[]>(new char[shareStart[threads]]);
  RunOnThreads(threads, [&](std::size_t t) {
    constexpr std::size_t kAhead = 8;
    const std::size_t from = count * t / threads, to = count * (t + 1) / threads;
    char* at = sorted.text.get() + shareStart[t];
    for (std::size_t i = from; i < to; ++i) {
      if (i + kAhead < to) __builtin_prefetch(order.line(entries[i + kAhead]).data());
      const std::string_view line = order.line(entries[i]);
      std::memcpy(at, line.data(), line.size());
      at[line.size()] = '\n';
      at += line.size() + 1;
    }
  });
  return sorted;
}

// The `count` lines of `sorted`, each kept once, as views of its text, found a share of them to
// a thread.
PodVector<std::string_view> DistinctLines(const SortedLines& sorted, std::size_t count, unsigned threads) {
  const char* const text = sorted.text.get();
  const std::vector<std::size_t>& shareStart = sorted.shareStart;
  PodVector<std::string_view> lines;
  lines.reserve(count);
  std::string_view* const views = lines.extend(count);
  std::vector<std::size_t> repeats(threads, 0);
  RunOnThreads(threads, [&](std::size_t t) {
    const char* at = text + shareStart[t];
    std::size_t repeated = 0;
    for (std::size_t i = count * t / threads; i < count * (t + 1) / threads; ++i) {
      const char* const end = static_cast<const char*>(std::memchr(at, '\n', text + shareStart[threads] - at));
      views[i] = std::string_view(at, end - at);
      at = end + 1;
      // Equal rows are equal lines, and neighbours now.
      repeated += i > count * t / threads && views[i] == views[i - 1];
    }
    repeats[t] = repeated;
  });
  for (unsigned t = 1; t < threads; ++t) {
    const std::size_t first = count * t / threads;
    if (first > 0 && first < count) repeats[t] += views[first] == views[first - 1];
  }
  if (std::accumulate(repeats.begin(), repeats.end(), std::size_t{0}) > 0)
    lines.resize(static_cast<std::size_t>(std::unique(lines.begin(), lines.end()) - lines.begin()));
  return lines;
}

}  // namespace

void SortUnique(Relation& relation, const ValueStore& store, Parallelism parallelism,
                PodVector<Id>* extra) {
  if (relation.arity() == 3) SortUniqueBy<EntryOf<3>>(relation, store, parallelism, extra);
  else SortUniqueBy<EntryOf<2>>(relation, store, parallelism, extra);
}

void SortText(Relation& relation, Parallelism parallelism) {
  if (!relation.textOnly || relation.textSorted) return;
  Unpage(relation);
  const std::size_t width = relation.arity();
  const std::string_view text = relation.verbatim;
  relation.verbatim = {};
  relation.textSorted = true;
  relation.distinct = true;
  relation.mayRepeat = false;
  if (width == 0 || text.empty()) {
    relation.rows = 0;
    return;
  }
  const unsigned threads = relation.rows < std::max<std::size_t>(parallelism.minRows, 2)
                               ? 1 : std::clamp(parallelism.threads, 1u, 8u);
  const LineShares shares = ShareLines(text, threads);
  const std::size_t count = shares.firstLine[threads];
  const LineOrder order(text, width);
  PopulatedArray<LineOrder::Entry> storage(count, threads);
  const std::span<LineOrder::Entry> entries(storage.data(), count);
  const KeyBits bits = NameLines(text, shares, order, entries);
  SortByWindows(OrderByKeys(order, entries, threads, parallelism, bits), order, entries);
  SortedLines sorted = CopyInOrder(order, entries, threads);
  // The entries and the input's pages that held the lines are not read again: their room goes
  // back before the lines take theirs.
  storage = {};
  if (relation.inputPages != nullptr) relation.inputPages->letGo(text);
  relation.lines = DistinctLines(sorted, count, threads);
  relation.rows = relation.lines.size();
  relation.ownedText = std::move(sorted.text);
}

}  // namespace ruletab
