#include "engine/store.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <span>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "text/lines.h"
#include "base/memory.h"
#include "front/values.h"
#include "text/table_text.h"
#include "base/threads.h"

namespace ruletab {

namespace {

std::uint64_t Hash(std::string_view text) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ text.size();
  const char* p = text.data();
  std::size_t left = text.size();
  for (;; p += 8, left -= 8) {
    std::uint64_t k = 0;
    std::memcpy(&k, p, std::min<std::size_t>(left, 8));
    h = (h ^ k) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
    if (left <= 8) break;
  }
  h *= 0x94d049bb133111ebull;
  return h ^ (h >> 29);
}

std::uint64_t Prefix(std::string_view text) {
  if (text.size() >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data(), 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
  }
  std::uint64_t key = 0;
  for (char c : text) key = key << 8 | static_cast<unsigned char>(c);
  return text.empty() ? 0 : key << (8 * (8 - text.size()));
}

std::uint64_t Key(std::string_view text) { return text.size() <= 8 ? Prefix(text) : Hash(text); }

std::uint64_t Mix(std::uint64_t key, std::uint32_t length) {
  std::uint64_t h = key ^ (std::uint64_t{length} << 56) ^ length;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

}  // namespace

std::uint64_t ValueStore::Fingerprint(std::string_view text) {
  return Mix(Key(text), static_cast<std::uint32_t>(text.size()));
}

ValueStore::ValueStore() : slots_(1 << 10, Slot{0, 0, 0}) {}

std::size_t ValueStore::slot(std::string_view text, std::uint64_t key, std::uint32_t& id1) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t length = static_cast<std::uint32_t>(text.size());
  for (std::size_t i = Mix(key, length) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    id1 = PublishedId(s);
    if (id1 == 0) return i;
    if (s.key != key || s.length != length) continue;
    if (length <= 8) return i;  // the key is the value itself
    if (length > 16) {
      if (texts_[id1 - 1] == text) return i;
      continue;
    }
    // A value of 9 to 16 bytes is compared with the stored head, not the scattered input.
    const Head& head = heads_[id1 - 1];
    if (head.prefix == Prefix(text) && head.prefix2 == Prefix(text.substr(8))) return i;
  }
}

void ValueStore::grow() { growTo(slots_.size() * 2); }

// `size` slots (a power of two), made before the old ones go: a failure leaves the index whole.
void ValueStore::growTo(std::size_t size, unsigned threads) {
  std::vector<Slot, HugePageAllocator<Slot>> fresh;
  fresh.reserve(size);
  PopulatePages(fresh.data(), size * sizeof(Slot), threads);  // every slot is written just below
  fresh.resize(size, Slot{0, 0, 0});
  const std::size_t mask = fresh.size() - 1;
  for (const Slot& s : slots_) {
    if (s.id1 == 0) continue;
    std::size_t i = Mix(s.key, s.length) & mask;
    while (fresh[i].id1 != 0) i = (i + 1) & mask;
    fresh[i] = s;
  }
  slots_ = std::move(fresh);
}

Id ValueStore::intern(std::string_view text) { return intern(text, Key(text)); }

Id ValueStore::intern(std::string_view text, std::uint64_t key) {
  if (text.size() >= 0xffffffffull) throw std::bad_alloc();
  std::uint32_t found;
  const std::size_t i = slot(text, key, found);
  if (found != 0) return found - 1;
  return add(i, text, key);
}

Id ValueStore::add(std::size_t i, std::string_view text, std::uint64_t key) {
  if (text.size() >= 0xffffffffull || texts_.size() >= 0xfffffffeull) throw std::bad_alloc();
  Id id = static_cast<Id>(texts_.size());
  texts_.push_back(text);
  heads_.push_back({Prefix(text), text.size() > 8 ? Prefix(text.substr(8)) : 0, text.size()});
  // The slot is published last, by its id: a lookup on another thread that sees the id sees
  // the value's key, text and head.
  slots_[i].key = key;
  slots_[i].length = static_cast<std::uint32_t>(text.size());
  std::atomic_ref<std::uint32_t>(slots_[i].id1).store(id + 1, std::memory_order_release);
  if (texts_.size() * 4 > slots_.size() * 3) grow();  // at three quarters full
  return id;
}

bool ValueStore::roomFor(std::size_t more, unsigned threads) {
  const std::size_t need = texts_.size() + more;
  if (more > kNoId || need >= kNoId) return false;
  try {
    // Growing by at least half again, so that rounds of a few values each do not copy all.
    if (need > texts_.capacity()) texts_.reserve(std::max(need, texts_.capacity() + texts_.capacity() / 2));
    if (need > heads_.capacity()) heads_.reserve(std::max(need, heads_.capacity() + heads_.capacity() / 2));
    std::size_t size = slots_.size();
    while (need * 4 > size * 3) size *= 2;  // as intern() would leave it
    if (size > slots_.size()) growTo(size, threads);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::vector<std::span<char>> ValueStore::roomOf(std::size_t more) const {
  auto after = [more](const auto& values) {
    const std::size_t n = std::min(more, values.capacity() - values.size());
    char* const at = reinterpret_cast<char*>(const_cast<std::remove_cvref_t<decltype(*values.data())>*>(values.data() + values.size()));
    return std::span<char>(at, n * sizeof(*values.data()));
  };
  return {after(texts_), after(heads_)};
}

void ValueStore::reserve(std::size_t values, unsigned threads) {
  values = std::min<std::size_t>(values, kNoId);
  try {
    texts_.reserve(values);
    heads_.reserve(values);
    std::size_t size = slots_.size();
    while (values * 4 > size * 3) size *= 2;  // as grow() would leave it
    if (size > slots_.size()) growTo(size, threads);
  } catch (const std::bad_alloc&) {
  }
}

std::size_t ValuesToCome(std::size_t looked, std::size_t added, double parts) {
  const double k = static_cast<double>(looked), v = static_cast<double>(added);
  double linear = v * parts;
  if (!(linear < 1e18)) linear = 1e18;
  // n distinct values drawn k times show n (1 - e^(-k/n)) of them; that grows with n, so the
  // n that shows v is found by halving (too few repeats to tell: the linear judgement).
  if (added == 0 || looked < added + 64) return static_cast<std::size_t>(linear);
  double low = v, high = linear;
  auto shows = [k](double n) { return n * -std::expm1(-k / n); };
  if (shows(high) <= v) return static_cast<std::size_t>(linear);
  for (int i = 0; i < 64 && high - low > 1; ++i) {
    const double mid = (low + high) / 2;
    (shows(mid) < v ? low : high) = mid;
  }
  return static_cast<std::size_t>(high);
}

std::size_t ValueTally::toCome(double parts) const {
  // Which new values each column looked for, one bit per id the part made.
  Id end = firstNew_;
  for (const std::vector<Id>& column : ids_)
    for (Id id : column) end = std::max(end, id + 1);
  const std::size_t bits = end - firstNew_, words = (bits + 63) / 64;
  std::vector<std::vector<std::uint64_t>> seen(ids_.size(), std::vector<std::uint64_t>(words));
  std::vector<double> shown(ids_.size()), held(ids_.size());  // per column: distinct, judged in all
  double sum = 0, largest = 0;
  for (std::size_t c = 0; c < ids_.size(); ++c) {
    for (Id id : ids_[c])
      if (id >= firstNew_) seen[c][(id - firstNew_) / 64] |= std::uint64_t{1} << ((id - firstNew_) % 64);
    std::size_t distinct = 0;
    for (std::uint64_t w : seen[c]) distinct += std::popcount(w);
    shown[c] = static_cast<double>(distinct);
    held[c] = static_cast<double>(ValuesToCome(ids_[c].size(), distinct, parts));
    sum += held[c];
    largest = std::max(largest, held[c]);
  }
  // Two columns whose parts hold `both` values alike share about both * (held / shown) of the
  // one * (held / shown) of the other (a value of each is in its part with chance shown / held).
  for (std::size_t c = 0; c < ids_.size(); ++c)
    for (std::size_t d = c + 1; d < ids_.size(); ++d) {
      if (shown[c] == 0 || shown[d] == 0) continue;
      std::size_t both = 0;
      for (std::size_t w = 0; w < words; ++w) both += std::popcount(seen[c][w] & seen[d][w]);
      const double shared = static_cast<double>(both) * (held[c] / shown[c]) * (held[d] / shown[d]);
      sum -= std::min({shared, held[c], held[d]});
    }
  return static_cast<std::size_t>(std::max(sum, largest));
}

// Runs `one(i, key)` for i from 0 to n - 1 with the key of texts[i], the slot where the lookup
// of texts[i + kAhead] begins fetched meanwhile, so that many lookups wait on memory at once.
template <class One>
void ValueStore::pipelined(const std::string_view* texts, std::size_t n, One one) const {
  constexpr std::size_t kAhead = 16;
  std::uint64_t keys[kAhead];
  auto fetch = [&](std::size_t i) {
    keys[i % kAhead] = Key(texts[i]);
    const std::size_t mask = slots_.size() - 1;
    __builtin_prefetch(&slots_[Mix(keys[i % kAhead], static_cast<std::uint32_t>(texts[i].size())) & mask]);
  };
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) fetch(i);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = keys[i % kAhead];
    if (i + kAhead < n) fetch(i + kAhead);
    one(i, key);
  }
}

void ValueStore::intern(const std::string_view* texts, std::size_t n, Id* ids) {
  pipelined(texts, n, [&](std::size_t i, std::uint64_t key) { ids[i] = intern(texts[i], key); });
}

Id ValueStore::keep(std::string_view text) {
  Id id;
  if (find(text, id)) return id;
  return intern(copy(text));
}

void ValueStore::internCopies(const std::string_view* texts, std::size_t n, Id* ids) {
  pipelined(texts, n, [&](std::size_t i, std::uint64_t key) {
    std::uint32_t found;
    const std::size_t at = slot(texts[i], key, found);
    ids[i] = found != 0 ? found - 1 : add(at, copy(texts[i]), key);
  });
}

// Copies are packed into blocks of at least a megabyte: one allocation for many short values.
std::string_view ValueStore::copy(std::string_view text) {
  if (text.size() > blockLeft_) {
    const std::size_t size = std::max(text.size(), std::size_t{1} << 20);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    blockFree_ = blocks_.back().get();
    blockLeft_ = size;
  }
  char* at = blockFree_;
  blockFree_ += text.size();
  blockLeft_ -= text.size();
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return std::string_view(at, text.size());
}

bool ValueStore::find(std::string_view text, Id& id) const {
  if (text.size() >= 0xffffffffull) return false;
  std::uint32_t found;
  slot(text, Key(text), found);
  if (found == 0) return false;
  id = found - 1;
  return true;
}

void ValueStore::find(const std::string_view* texts, std::size_t n, Id* ids) const {
  pipelined(texts, n, [&](std::size_t i, std::uint64_t key) {
    const std::string_view text = texts[i];
    std::uint32_t found;
    slot(text, key, found);
    ids[i] = text.size() >= 0xffffffffull || found == 0 ? kNoId : found - 1;
  });
}

// ---------------------------------------------------------------------------------------------
// Sorting by the joined values
//
// Rows are ordered first by the first 16 bytes of their joined text, taken from the values'
// stored heads (a radix sort, most significant byte first, of the keys packed down to the bits
// that tell them apart; in place at the first level, through a bucket's worth of scratch room
// below it); then, for every run of rows that agree so far, by a window of 8 bytes at a time (a
// radix sort on the window, then the same one window further on). Pairs, and runs whose joined
// text ends inside the window, are finished by comparing the rows in full.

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

// Compares a verbatim line of `width` fields with a row of ids, in the joined order.
int CompareLineWithRow(std::string_view line, const Relation& rows, std::size_t row,
                       const ValueStore& store, std::vector<std::string_view>& fields) {
  const std::size_t width = rows.arity();
  CutVerbatimLine(line, 0, width, fields.data());
  return CompareJoined(std::size_t{0}, std::size_t{1}, width, [&](std::size_t side, std::size_t j) {
    return side == 0 ? fields[j] : store.text(rows.columns[j][row]);
  });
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
  // The text in shares of whole lines, one per thread, each counting its lines first, so that
  // each then names its lines straight in their place among the entries.
  std::vector<std::size_t> cut(threads + 1, text.size()), firstLine(threads + 1, 0);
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
  const std::size_t count = firstLine[threads];
  const LineOrder order(text, width);
  using Entry = LineOrder::Entry;
  PopulatedArray<Entry> storage(count, threads);
  const std::span<Entry> entries(storage.data(), count);
  std::vector<KeyBits> bits(threads);  // each thread's, of the keys it makes
  RunOnThreads(threads, [&](std::size_t t) {
    std::size_t at = cut[t];
    KeyBits made;
    for (std::size_t i = firstLine[t]; i < firstLine[t + 1]; ++i) {
      const std::size_t end = text.find('\n', at);
      Entry& e = entries[i];
      order.keys(text.substr(at, end - at), e);
      LineOrder::name(e, at, end - at);
      made.add(e);
      at = end + 1;
    }
    bits[t] = made;
  });
  for (unsigned t = 1; t < threads; ++t) bits[0].add(bits[t]);
  SortByWindows(OrderByKeys(order, entries, threads, parallelism, bits[0]), order, entries);
  // The lines are copied in their order into a text of their own, a line feed after each, so
  // that equal lines are compared, and the relation written, from memory read in order rather
  // than from wherever each line lies. Threads copy shares of them, each to its place (the
  // bytes of each share counted first), each line fetched a few entries before it is copied.
  std::vector<std::size_t> shareStart(threads + 1, 0);
  RunOnThreads(threads, [&](std::size_t t) {
    std::size_t bytes = 0;
    for (std::size_t i = count * t / threads; i < count * (t + 1) / threads; ++i) bytes += order.line(entries[i]).size() + 1;
    shareStart[t + 1] = bytes;
  });
  for (unsigned t = 0; t < threads; ++t) shareStart[t + 1] += shareStart[t];
  std::shared_ptr<char[]> sorted(new char[shareStart[threads]]);
  RunOnThreads(threads, [&](std::size_t t) {
    constexpr std::size_t kAhead = 8;
    const std::size_t from = count * t / threads, to = count * (t + 1) / threads;
    char* at = sorted.get() + shareStart[t];
    for (std::size_t i = from; i < to; ++i) {
      if (i + kAhead < to) __builtin_prefetch(order.line(entries[i + kAhead]).data());
      const std::string_view line = order.line(entries[i]);
      std::memcpy(at, line.data(), line.size());
      at[line.size()] = '\n';
      at += line.size() + 1;
    }
  });
  // The entries and the input's pages that held the lines are not read again: their room goes
  // back before the lines take theirs.
  storage = {};
  if (relation.inputPages != nullptr) relation.inputPages->letGo(text);
  PodVector<std::string_view> lines;
  lines.reserve(count);
  std::string_view* const views = lines.extend(count);
  std::vector<std::size_t> repeats(threads, 0);
  RunOnThreads(threads, [&](std::size_t t) {
    const char* at = sorted.get() + shareStart[t];
    std::size_t repeated = 0;
    for (std::size_t i = count * t / threads; i < count * (t + 1) / threads; ++i) {
      const char* const end = static_cast<const char*>(std::memchr(at, '\n', sorted.get() + shareStart[threads] - at));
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
  relation.lines = std::move(lines);
  relation.rows = relation.lines.size();
  relation.ownedText = std::move(sorted);
}

void MergeIntoText(Relation& into, const Relation& fresh, const ValueStore& store) {
  std::vector<std::string_view> fields(into.arity());
  Relation added;  // the fresh rows no line holds
  added.columns.resize(into.arity());
  std::vector<Id> row(into.arity());
  for (std::size_t f = 0; f < fresh.rows; ++f) {
    const auto at = std::partition_point(into.lines.begin(), into.lines.end(), [&](std::string_view line) {
      return CompareLineWithRow(line, fresh, f, store, fields) < 0;
    });
    if (at != into.lines.end() && CompareLineWithRow(*at, fresh, f, store, fields) == 0) continue;
    for (std::size_t j = 0; j < row.size(); ++j) row[j] = fresh.columns[j][f];
    added.append(row.data());
  }
  Relation part;  // the rows rules added before
  part.columns = std::move(into.columns);
  part.rows = into.rows - into.lines.size();
  part.distinct = true;
  added.distinct = true;
  MergeDistinct(part, added, store);
  into.columns = std::move(part.columns);
  into.rows = into.lines.size() + part.rows;
}

void MergeDistinct(Relation& into, const Relation& fresh, const ValueStore& store) {
  struct At {
    const Relation* relation;
    std::size_t row;
  };
  auto compare = [&](At a, At b) {
    return CompareJoined(a, b, into.columns.size(), [&](At at, std::size_t j) {
      return store.text(at.relation->columns[j][at.row]);
    });
  };
  // Where each fresh row goes: the first row of `into` not before it; equal rows are dropped.
  std::vector<std::size_t> place, taken;
  std::size_t from = 0;
  for (std::size_t f = 0; f < fresh.rows; ++f) {
    std::size_t lo = from, hi = into.rows;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (compare({&into, mid}, {&fresh, f}) < 0) lo = mid + 1;
      else hi = mid;
    }
    from = lo;
    if (lo < into.rows && compare({&into, lo}, {&fresh, f}) == 0) continue;
    place.push_back(lo);
    taken.push_back(f);
  }
  if (place.empty()) return;
  // In place, from the back: the rows after each new one move up by the number of new rows
  // that go before them, and the rows before the first new one do not move at all.
  for (std::size_t j = 0; j < into.columns.size(); ++j) {
    std::vector<Id>& column = into.columns[j];
    std::size_t end = column.size();  // the old rows not yet moved end here
    column.resize(end + place.size());
    std::size_t to = column.size();
    for (std::size_t k = place.size(); k-- > 0;) {
      std::copy_backward(column.begin() + place[k], column.begin() + end, column.begin() + to);
      to -= end - place[k];
      column[--to] = fresh.columns[j][taken[k]];
      end = place[k];
    }
  }
  into.rows += place.size();
  into.distinct = true;
  into.mayRepeat = false;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// The lines at the start of `text` up to the first empty line, when every one of them is a
// line that reading keeps as it stands and warns nothing about: each ends with a bare line feed
// (the last one too), has the width - 1 commas that separate its fields, and no field after one
// of those begins with a blank. Reading them one by one would then only count them: they are
// checked in pieces of whole lines, on threads, 64 bytes at a time, instead. Any other line
// makes the answer none, and the caller reads them one by one (and warns).
struct LinesAhead {
  std::size_t lines = 0;
  std::size_t bytes = 0;  // line ends included
};

}  // namespace

ByteMasks MasksOf(const char* p) {
  ByteMasks m;
#if defined(__SSE2__)
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto bits = [&](char c) {
      return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))))} << (16 * k);
    };
    m.feeds |= bits('\n');
    m.commas |= bits(',');
    m.blanks |= bits(' ');
    m.returns |= bits('\r');
  }
#else
  for (int k = 0; k < 64; ++k) {
    m.feeds |= std::uint64_t{p[k] == '\n'} << k;
    m.commas |= std::uint64_t{p[k] == ','} << k;
    m.blanks |= std::uint64_t{p[k] == ' '} << k;
    m.returns |= std::uint64_t{p[k] == '\r'} << k;
  }
#endif
  return m;
}

namespace {

void MaskBlocksPortable(const char* p, std::size_t blocks, ByteMasks* out) {
  for (std::size_t b = 0; b < blocks; ++b) out[b] = MasksOf(p + 64 * b);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx512bw"))) void MaskBlocksAvx512(const char* p, std::size_t blocks, ByteMasks* out) {
  const __m512i feed = _mm512_set1_epi8('\n'), comma = _mm512_set1_epi8(','), blank = _mm512_set1_epi8(' '),
                ret = _mm512_set1_epi8('\r');
  for (std::size_t b = 0; b < blocks; ++b) {
    const __m512i v = _mm512_loadu_si512(p + 64 * b);
    out[b] = {_mm512_cmpeq_epi8_mask(v, feed), _mm512_cmpeq_epi8_mask(v, comma),
              _mm512_cmpeq_epi8_mask(v, blank), _mm512_cmpeq_epi8_mask(v, ret)};
  }
}

__attribute__((target("avx2"))) inline std::uint64_t BitsAvx2(const char* p, char c) {
  const __m256i byte = _mm256_set1_epi8(c);
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, byte)))} |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, byte)))} << 32;
}

__attribute__((target("avx2"))) void MaskBlocksAvx2(const char* p, std::size_t blocks, ByteMasks* out) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const char* block = p + 64 * b;
    out[b] = {BitsAvx2(block, '\n'), BitsAvx2(block, ','), BitsAvx2(block, ' '), BitsAvx2(block, '\r')};
  }
}

MaskBlocksFunction ChooseMaskBlocks() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return MaskBlocksAvx512;
  if (__builtin_cpu_supports("avx2")) return MaskBlocksAvx2;
  return MaskBlocksPortable;
}
#endif

}  // namespace

const MaskBlocksFunction MaskBlocks =
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    ChooseMaskBlocks();
#else
    MaskBlocksPortable;
#endif

std::vector<std::pair<std::string, MaskBlocksFunction>> MaskBlocksWays() {
  std::vector<std::pair<std::string, MaskBlocksFunction>> ways{{"portable", MaskBlocksPortable}};
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) ways.emplace_back("avx2", MaskBlocksAvx2);
  if (__builtin_cpu_supports("avx512bw")) ways.emplace_back("avx512bw", MaskBlocksAvx512);
#endif
  return ways;
}

namespace {

// What a piece of whole lines holds: its plain lines, up to an empty line or a line that is not
// plain (then `plain` is false).
struct PieceOfLines {
  std::size_t lines = 0;
  std::size_t empty = std::string_view::npos;  // where an empty line starts
  bool plain = true;
};

PieceOfLines CheckLines(std::string_view piece, std::size_t width) {
  PieceOfLines result;
  bool lineStart = true, lastReturn = false, blankAfter = false;  // carried from 64 bytes to the next
  std::size_t commas = 0;
  constexpr std::size_t kStretch = 64;  // blocks whose masks are made at once
  ByteMasks stretch[kStretch];
  for (std::size_t base = 0; base < piece.size(); base += 64) {
    const std::size_t block = base / 64 % kStretch;
    if (block == 0) {
      const std::size_t whole = std::min((piece.size() - base) / 64, kStretch);
      MaskBlocks(piece.data() + base, whole, stretch);
      if (whole < kStretch && piece.size() - base - whole * 64 > 0) {
        // the tail, read from a copy padded with bytes that match nothing
        char tail[64] = {};
        std::memcpy(tail, piece.data() + base + whole * 64, piece.size() - base - whole * 64);
        stretch[whole] = MasksOf(tail);
      }
    }
    const ByteMasks m = stretch[block];
    if (blankAfter && (m.blanks & 1)) return {result.lines, result.empty, false};
    blankAfter = false;
    for (std::uint64_t events = m.feeds | m.commas; events != 0; events &= events - 1) {
      const int i = std::countr_zero(events);
      const bool startsLine = i == 0 ? lineStart : ((m.feeds >> (i - 1)) & 1) != 0;
      if ((m.feeds >> i) & 1) {
        if (startsLine) {
          result.empty = base + i;
          return result;
        }
        const bool afterReturn = i == 0 ? lastReturn : ((m.returns >> (i - 1)) & 1) != 0;
        if (commas + 1 < width || afterReturn) return {result.lines, result.empty, false};
        ++result.lines;
        commas = 0;
      } else if (commas + 1 < width) {
        ++commas;
        if (i < 63 && ((m.blanks >> (i + 1)) & 1)) return {result.lines, result.empty, false};
        blankAfter = i == 63;  // the next 64 bytes tell
      }
    }
    lineStart = (m.feeds >> 63) & 1;
    lastReturn = (m.returns >> 63) & 1;
  }
  // The text may end in a line without a line end.
  if (!piece.empty() && piece.back() != '\n') result.plain = false;
  return result;
}

LinesAhead VerbatimLinesAhead(std::string_view text, std::size_t width, Parallelism parallelism) {
  const std::size_t pieceBytes = std::max<std::size_t>(parallelism.pieceBytes, 1);
  const std::size_t threads = std::max(parallelism.threads, 1u);
  std::vector<std::string_view> round(threads);
  std::vector<PieceOfLines> checked(threads);
  LinesAhead ahead;
  // The first piece alone, and small: most tables of a program are. Then pieces of
  // parallelism.pieceBytes, twice as large each round up to sixteen times that: a large table
  // is checked in a few rounds (each costs the threads' start), and no round reads much more
  // past the table's end than the table holds.
  std::size_t at = 0, size = std::min<std::size_t>(pieceBytes, 1 << 16), pieces = 1;
  while (at < text.size()) {
    std::size_t n = 0;
    for (; n < pieces && at < text.size(); ++n) {
      std::size_t end = text.find('\n', std::min(at + size, text.size()) - 1);
      end = end == std::string_view::npos ? text.size() : end + 1;
      round[n] = text.substr(at, end - at);
      at = end;
    }
    RunOnThreads(n, [&](std::size_t k) { checked[k] = CheckLines(round[k], width); });
    for (std::size_t k = 0; k < n; ++k) {
      if (!checked[k].plain) return {};
      ahead.lines += checked[k].lines;
      if (checked[k].empty != std::string_view::npos) {
        ahead.bytes = static_cast<std::size_t>(round[k].data() - text.data()) + checked[k].empty;
        return ahead;
      }
    }
    size = pieces == 1 ? pieceBytes : std::min(2 * size, 16 * pieceBytes);
    pieces = threads;
  }
  ahead.bytes = text.size();
  return ahead;
}

}  // namespace

// Interns the values of whole lines of `width` fields each (cut as VerbatimCutter cuts them),
// as views into `text`, appending one row per line to `columns`. Threads cut the lines and
// find the values already interned; this thread interns the others.
void InternLines(std::string_view text, std::size_t lines, std::vector<std::vector<Id>>& columns,
                 ValueStore& store, Parallelism parallelism) {
  const std::size_t width = columns.size();
  Relation source;  // the lines, as a text-only relation
  source.columns.resize(width);
  source.verbatim = text;
  source.rows = lines;
  source.textOnly = true;
  // Threads fill different pieces at once: each on a line of memory of its own, which would
  // otherwise go back and forth between their cores at every line.
  struct alignas(64) Piece {
    std::vector<std::string_view> values;  // row by row
    std::vector<Id> ids;
  };
  std::vector<Piece> pieces;
  std::vector<std::string_view> missing;
  std::vector<Id> missingIds;
  for (std::vector<Id>& column : columns) column.reserve(column.size() + lines);
  InternInRounds(
      source, store, parallelism, false, pieces,
      [&](const RoundPiece& piece, Piece& state) {
        state.values.clear();
        std::vector<std::string_view> fields(width);
        for (VerbatimCutter cutter(piece.text, width); cutter.next(fields.data());)
          state.values.insert(state.values.end(), fields.begin(), fields.end());
      },
      [&](const RoundPiece&, Piece& state) {
        state.ids.resize(state.values.size());
        store.find(state.values.data(), state.values.size(), state.ids.data());
      },
      [&](const RoundPiece&, const Piece& state) {
        return static_cast<std::size_t>(std::count(state.ids.begin(), state.ids.end(), kNoId));
      },
      [&](const RoundPiece&, Piece& state, ValueTally* tally) {
        missing.clear();
        for (std::size_t i = 0; i < state.ids.size(); ++i)
          if (state.ids[i] == kNoId) missing.push_back(state.values[i]);
        missingIds.resize(missing.size());
        store.intern(missing.data(), missing.size(), missingIds.data());
        for (std::size_t i = 0, k = 0; i < state.ids.size(); ++i) {
          if (state.ids[i] == kNoId) {
            state.ids[i] = missingIds[k++];
            if (tally != nullptr) tally->count(i % width, state.ids[i]);
          }
          columns[i % width].push_back(state.ids[i]);
        }
      });
}

bool ReadRelation(LineReader& in, ValueStore& store, std::string& name,
                  std::vector<std::string>& columns, Relation& relation,
                  const std::function<bool(std::string_view)>& needsIds, Parallelism parallelism) {
  bool makeIds = true;
  std::vector<std::string_view> pending;  // fields waiting to be interned, row by row
  std::vector<Id> ids;
  auto intern = [&] {
    ids.resize(pending.size());
    store.intern(pending.data(), pending.size(), ids.data());
    const std::size_t width = relation.columns.size();
    for (std::size_t i = 0; i < ids.size(); ++i) relation.columns[i % width].push_back(ids[i]);
    relation.rows += ids.size() / width;
    pending.clear();
  };
  // The rows are verbatim while every line follows the last one directly, was cut into all
  // its fields, and ends with a bare line feed.
  const char* start = nullptr;
  const char* end = nullptr;
  bool verbatim = true;
  std::size_t lines = 0;  // data lines read while no ids are made
  bool found = ReadBlock(in, name, columns, [&](const std::vector<std::string_view>& fields) {
    if (relation.columns.empty()) {  // the first row: the header has been read
      relation.columns.resize(fields.size());
      makeIds = !needsIds || needsIds(name);
    }
    const std::string_view last = fields.back();
    // A line read without hitting the end of the input has its line end right after it.
    const bool whole = last.data() != nullptr && (end == nullptr || fields[0].data() == end) &&
                       !in.eof() && last.data()[last.size()] == '\n';
    verbatim = verbatim && whole;
    if (start == nullptr) start = fields[0].data();
    if (verbatim) end = last.data() + last.size() + 1;
    if (verbatim && ++lines == 1) {  // the lines after the first may all be plain
      const LinesAhead ahead = VerbatimLinesAhead(in.rest(), fields.size(), parallelism);
      in.skip(ahead.bytes, static_cast<int>(ahead.lines));
      lines += ahead.lines;
      const std::string_view plain(end, ahead.bytes);
      end += ahead.bytes;
      if (makeIds) {  // this line's values first, then theirs, all at once
        in.keep(plain);  // its values are interned as views of it
        pending.insert(pending.end(), fields.begin(), fields.end());
        intern();
        InternLines(plain, ahead.lines, relation.columns, store, parallelism);
        relation.rows += ahead.lines;
        return;
      }
    }
    if (!makeIds && verbatim) return;
    if (!makeIds) {
      // The rows stop being verbatim here: the ones before are cut again from their text.
      makeIds = true;
      Relation before;
      before.columns.resize(fields.size());
      before.verbatim = std::string_view(start, lines == 0 ? 0 : end - start);
      in.keep(before.verbatim);
      ForEachTextRow(before, [&](std::size_t, const std::string_view* cut) {
        pending.insert(pending.end(), cut, cut + fields.size());
        if (pending.size() >= 4096) intern();
      });
    }
    pending.insert(pending.end(), fields.begin(), fields.end());
    if (pending.size() >= 4096) intern();
  });
  if (!pending.empty()) intern();
  relation.columns.resize(columns.size());
  if (found && verbatim && start != nullptr && !columns.empty())
    relation.verbatim = std::string_view(start, end - start);
  if (!makeIds) {
    relation.rows = lines;
    relation.textOnly = true;
    for (std::vector<Id>& column : relation.columns) column = {};
  }
  return found;
}

bool Holds(const Relation& relation, std::size_t column, std::string_view value,
           const ValueStore& store) {
  if (relation.textSorted) {  // its lines, then the rows rules added
    bool found = false;
    ForEachValue(relation, column, store, [&](std::string_view v) { found = found || v == value; });
    return found;
  }
  if (!relation.textOnly) {
    Id id;
    if (!store.find(value, id)) return false;
    const std::vector<Id>& values = relation.columns[column];
    return std::find(values.begin(), values.end(), id) != values.end();
  }
  std::vector<std::string_view> fields(relation.arity());
  bool found = false;
  ForEachTextPiece(relation, [&](std::string_view text) {
    for (std::size_t at = 0; at < text.size() && !found;) {
      // The next line holding the value's bytes anywhere (every line holds the empty value).
      const std::size_t hit = value.empty() ? at : text.find(value, at);
      if (hit == std::string_view::npos) break;
      const std::size_t begin = hit == 0 ? 0 : text.rfind('\n', hit - 1) + 1;
      at = CutVerbatimLine(text, begin, fields.size(), fields.data());
      found = fields[column] == value;
    }
    return !found;
  });
  return found;
}

void Unpage(Relation& relation) {
  if (relation.pages == nullptr) return;
  relation.pages->bringBack(relation.verbatim);
  relation.pages = nullptr;
}

void Materialise(Relation& relation, ValueStore& store) {
  if (!relation.textOnly) return;
  Unpage(relation);  // its values are interned as views into its text
  if (relation.textSorted) {
    // The lines in their order, then the rows rules added merged in.
    Relation added;
    added.columns = std::move(relation.columns);
    added.rows = relation.rows - relation.lines.size();
    added.distinct = true;
    Relation lines;
    lines.columns.resize(added.columns.size());
    std::vector<std::string_view> fields(lines.arity());
    std::vector<Id> row(lines.arity());
    for (std::string_view line : relation.lines) {
      CutVerbatimLine(line, 0, fields.size(), fields.data());
      store.internCopies(fields.data(), fields.size(), row.data());  // the lines' text is the relation's
      lines.append(row.data());
    }
    lines.distinct = true;
    MergeDistinct(lines, added, store);
    relation.columns = std::move(lines.columns);
    relation.rows = lines.rows;
    relation.lines = {};
    relation.textOnly = relation.textSorted = false;
    relation.distinct = true;
    relation.mayRepeat = false;
    return;
  }
  InternLines(relation.verbatim, relation.rows, relation.columns, store, {});
  relation.textOnly = false;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

constexpr std::size_t kChunk = 1 << 20;

}  // namespace

void RelationWriter::flush() {
  emit(std::string_view(buffer_.data(), used_));
  used_ = 0;
}

void RelationWriter::emit(std::string_view text) {
  console_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (file_ != nullptr) file_->write(text.data(), static_cast<std::streamsize>(text.size()));
}

void RelationWriter::put(std::string_view text) {
  // A large piece (a table's text, or sorted lines) goes to the streams as it stands, after what
  // is buffered, instead of being copied through the buffer.
  if (text.size() >= kChunk / 2) {
    flush();
    emit(text);
    return;
  }
  while (text.size() > kChunk - used_) {  // only a value longer than what is left
    std::size_t part = kChunk - used_;
    std::memcpy(buffer_.data() + used_, text.data(), part);
    used_ += part;
    text.remove_prefix(part);
    flush();
  }
  std::memcpy(buffer_.data() + used_, text.data(), text.size());
  used_ += text.size();
}

namespace {

// Formats rows [from, to) of `relation` into `out`, which grows as needed and is never
// shrunk; returns the number of bytes written.
std::size_t FormatRows(const Relation& relation, const ValueStore& store, std::size_t from,
                       std::size_t to, std::vector<char>& out) {
  std::size_t used = 0;
  const std::size_t width = relation.columns.size();
  constexpr std::size_t kAhead = 16;  // rows whose heads are fetched while one is written
  for (std::size_t i = from; i < to; ++i) {
    if (i + kAhead < to)
      for (const auto& column : relation.columns) __builtin_prefetch(&store.head(column[i + kAhead]));
    for (std::size_t j = 0; j < width; ++j) {
      const Id id = relation.columns[j][i];
      const ValueStore::Head& head = store.head(id);
      const std::size_t need = 2 + std::max<std::size_t>(16, head.length);  // ',', value, '\n'
      if (out.size() - used < need) out.resize(std::max(2 * out.size(), used + need + 4096));
      char* at = out.data() + used;
      if (j > 0) *at++ = ',';
      if (head.length <= 16) {
        // A short value is all in its head: store 16 bytes, keep as many as it has.
        const std::uint64_t first = __builtin_bswap64(head.prefix);
        const std::uint64_t second = __builtin_bswap64(head.prefix2);
        std::memcpy(at, &first, 8);
        std::memcpy(at + 8, &second, 8);
      } else {
        std::memcpy(at, store.text(id).data(), head.length);
      }
      used = at + head.length - out.data();
    }
    if (out.size() == used) out.resize(used + 4096);  // a row of no columns
    out[used++] = '\n';
  }
  return used;
}

}  // namespace

void RelationWriter::write(std::string_view name, const std::vector<std::string>& columns,
                           const Relation& relation) {
  if (buffer_.empty()) buffer_.resize(kChunk);
  put(HeaderLine(name, columns));
  if (!relation.verbatim.empty()) {
    ForEachTextPieceReadAhead(relation, [&](std::string_view piece) { put(piece); });
  } else if (relation.textSorted) {
    // The lines, with the rows rules added each put in its place among them.
    std::vector<std::string_view> fields(relation.arity());
    std::vector<char> row;
    std::size_t line = 0;
    const std::size_t added = relation.rows - relation.lines.size();
    for (std::size_t r = 0; r <= added; ++r) {
      const std::size_t until =
          r == added ? relation.lines.size()
                     : std::partition_point(relation.lines.begin() + line, relation.lines.end(),
                                            [&](std::string_view l) {
                                              return CompareLineWithRow(l, relation, r, store_, fields) < 0;
                                            }) - relation.lines.begin();
      // Lines that lie one after another in their text go in one piece, line feeds included.
      while (line < until) {
        const char* const first = relation.lines[line].data();
        const char* end = first + relation.lines[line].size() + 1;
        for (++line; line < until && relation.lines[line].data() == end; ++line) end += relation.lines[line].size() + 1;
        put(std::string_view(first, end - first));
      }
      if (r == added) break;
      const std::size_t size = FormatRows(relation, store_, r, r + 1, row);
      put(std::string_view(row.data(), size));
    }
  } else {
    const std::size_t rows = columns.empty() ? 0 : relation.rows;
    constexpr std::size_t kShareRows = std::size_t{1} << 16;
    const std::size_t perRound = kShareRows * threads_;
    const std::size_t rounds = (rows + perRound - 1) / perRound;
    // Rounds of one share of rows per thread, written in order; a round is formatted while
    // this thread writes the one before, and then helps. Two rounds' buffers take turns.
    shares_.resize(2 * threads_);
    std::vector<std::size_t> sizes(2 * threads_);
    auto sharesOf = [&](std::size_t round) {
      return std::min<std::size_t>(threads_, (rows - round * perRound + kShareRows - 1) / kShareRows);
    };
    auto format = [&](std::size_t round, std::size_t t) {
      const std::size_t from = round * perRound + t * kShareRows, at = (round % 2) * threads_ + t;
      sizes[at] = FormatRows(relation, store_, from, std::min(rows, from + kShareRows), shares_[at]);
    };
    auto writeRound = [&](std::size_t round) {
      for (std::size_t t = 0; t < sharesOf(round); ++t) {
        const std::size_t at = (round % 2) * threads_ + t;
        put(std::string_view(shares_[at].data(), sizes[at]));
      }
    };
    if (rounds > 0) RunOnThreads(sharesOf(0), [&](std::size_t t) { format(0, t); });
    for (std::size_t round = 0; round < rounds; ++round) {
      const std::size_t next = round + 1 < rounds ? sharesOf(round + 1) : 0;
      std::atomic<std::size_t> claimed{0};
      RunOnThreads(std::max<std::size_t>(next, 1), [&](std::size_t w) {
        if (w == 0) writeRound(round);
        for (std::size_t t; (t = claimed.fetch_add(1)) < next;) format(round + 1, t);
      });
    }
  }
  put("\n");
  if (used_ > kChunk / 2) flush();
}

}  // namespace ruletab
