#include "join.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "progress.h"
#include "table.h"
#include "threads.h"

namespace ruletab {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// Filters on ids

// What an ordering filter needs of a value, read once per value and kept by id: its leading
// integer and the mode it sets as a left value. Sixteen bytes an id, so that the values a join
// tests stay in the caches.
class ValueFacts {
 public:
  explicit ValueFacts(const ValueStore& store) : store_(store) {}

  struct Facts {
    std::int64_t value;  // the leading integer, where `fits`
    bool known;          // false until read
    bool fits;           // false: compare with CompareLeadingIntegers
    CompareMode mode;    // ModeForLeft of the first byte
  };

  const Facts& of(Id id) {
    if (id >= cache_.size()) cache_.resize(std::max<std::size_t>(cache_.size() * 2, id + 1));
    Facts& f = cache_[id];
    if (!f.known) {
      const std::string_view text = store_.text(id);
      const SmallInteger integer = ReadSmallInteger(text);
      f = {integer.value, true, integer.fits, ModeForLeft(text.empty() ? '\0' : text[0])};
    }
    return f;
  }

  int compareIntegers(Id a, Id b) {
    const Facts x = of(a);  // a copy: the second lookup may grow the cache
    const Facts& y = of(b);
    if (x.fits && y.fits) return (x.value > y.value) - (x.value < y.value);
    return CompareLeadingIntegers(store_.text(a), store_.text(b));
  }

 private:
  const ValueStore& store_;
  std::vector<Facts> cache_;  // id -> its facts, once read
};

// Decides filters on pairs of ids.
class FilterTester {
 public:
  explicit FilterTester(const ValueStore& store) : store_(store), facts_(store) {}

  bool keeps(const PlanFilter& f, Id a, Id b) {
    if (f.op == CompareOp::kEq) return a == b;
    CompareMode mode = f.mode;
    if (mode == CompareMode::kByLeft) {
      mode = facts_.of(a).mode;
      if (mode == CompareMode::kByLeft) return true;  // untested: the row stays
    }
    return Keeps(f.op, mode == CompareMode::kBytes ? CompareBytes(store_.text(a), store_.text(b))
                                                   : facts_.compareIntegers(a, b));
  }

 private:
  const ValueStore& store_;
  ValueFacts facts_;
};

// ---------------------------------------------------------------------------------------------
// Frames: rows of variable values, and the hash index that joins them

// What one value of a join's result costs until the head is merged: the value, its room to
// grow, and its share of the sort's keys.
constexpr std::size_t kBytesPerValue = 4 * sizeof(Id);

struct Frame {
  std::vector<int> vars;   // the variable of each position
  std::vector<int> where;  // variable -> its position, or -1
  PodVector<Id> data;      // row-major
  std::size_t count = 0;   // rows (also when there are no positions)

  std::size_t width() const { return vars.size(); }
  const Id* row(std::size_t i) const { return data.data() + i * vars.size(); }
  int position(int var) const {
    return static_cast<std::size_t>(var) < where.size() ? where[var] : -1;
  }
  void add(int var) {
    if (static_cast<std::size_t>(var) >= where.size()) where.resize(var + 1, -1);
    where[var] = static_cast<int>(vars.size());
    vars.push_back(var);
  }
  Frame columnsOnly() const {
    Frame f;
    f.vars = vars;
    f.where = where;
    return f;
  }
};

std::uint64_t HashKey(const Id* row, const std::vector<int>& positions) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  for (int p : positions) h = (h ^ row[p]) * 0xff51afd7ed558ccdull;
  return h ^ (h >> 29);
}

bool SameKey(const Id* a, const std::vector<int>& pa, const Id* b, const std::vector<int>& pb) {
  for (std::size_t i = 0; i < pa.size(); ++i)
    if (a[pa[i]] != b[pb[i]]) return false;
  return true;
}

// The values of `parts`, one after another, in new memory copied on up to `threads` threads,
// an equal share each, so that neither the copying nor the making of the pages falls on one
// thread. (Growing the first part in place would have the C library copy it, on this thread,
// wherever it lies among smaller blocks.)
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
            std::size_t partBytes = Parallelism{}.indexPartBytes)
      : frame_(frame), positions_(std::move(positions)), partBytes_(partBytes) {
    while ((std::size_t{1} << bits_) < frame.count) ++bits_;
    const std::size_t rows = frame.count, buckets = std::size_t{1} << bits_;
    const std::size_t shares = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(rows, 1));
    const std::size_t width = frame.width();
    clustered_ = copy == Copy::kClustered;
    stride_ = 2 + (clustered_ ? width : 0);
    starts_ = PopulatedArray<std::uint32_t>(buckets + 1, static_cast<unsigned>(shares));
    records_ = PopulatedArray<std::uint32_t>(rows * stride_, static_cast<unsigned>(shares));
    const unsigned bits = partBits();
    const std::size_t parts = std::size_t{1} << bits;
    auto partOf = [&](std::size_t i) -> std::size_t {
      return bits == 0 ? 0 : HashKey(frame.row(i), positions_) >> (64 - bits);
    };
    const std::vector<std::size_t> partStart =
        PlaceByPart(rows, parts, shares, partOf, [&](std::size_t i, std::size_t at) {
          std::uint32_t* record = &records_[at * stride_];
          record[0] = tag(frame.row(i), positions_, HashKey(frame.row(i), positions_));
          record[1] = static_cast<std::uint32_t>(i);
          if (clustered_) std::copy(frame.row(i), frame.row(i) + width, record + 2);
        });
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
    starts_[buckets] = static_cast<std::uint32_t>(rows);
  }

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

  const Frame& frame_;
  std::vector<int> positions_;
  unsigned bits_ = 0;
  PopulatedArray<std::uint32_t> starts_;  // bucket -> its first record; one more at the end
  // A record per row, by bucket: its key's tag, its row number and, where clustered, its
  // values, so that a match reads one place.
  PopulatedArray<std::uint32_t> records_;
  bool clustered_ = false;
  std::size_t stride_ = 2;                // numbers per record
  std::size_t partBytes_;                 // the size of the parts it is built, and probed, in
};

// The rows of `frame` in the order of the top `bits` bits of their keys' hashes (HashKey at
// `positions`: the order of a HashIndex's buckets), each part's rows in their order, placed on
// up to `threads` threads.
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

// Keeps the first of every set of equal rows.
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

// Whether more than one in a hundred of the frame's first rows repeat an earlier one: then
// de-duplicating pays for itself in every join the rows go through.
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

// The values one variable takes in the rows of a frame, as a blocked Bloom filter of their
// fingerprints: about 16 bits per row, three of them set in one 64-bit word per value. A value
// of the set is always said to be in it; another, about one time in a hundred. Small enough to
// stay in the caches where the values themselves would not, so that a scan that looks up a
// variable an earlier scan yielded drops most of the rows that cannot join at a glance.
class ValueFilter {
 public:
  ValueFilter(const Frame& frame, int position, const ValueStore& store) {
    std::size_t words = 2;
    while (words * 4 < frame.count && words < (std::size_t{1} << 40)) words *= 2;
    words_.assign(words, 0);
    for (std::size_t i = 0; i < frame.count; ++i) {
      const std::uint64_t h = ValueStore::Fingerprint(store.text(frame.row(i)[position]));
      words_[(h >> 20) & (words_.size() - 1)] |= Mask(h);
    }
  }
  // Where a value's bits are, found from its text at once and tested later: the word can be
  // fetched in between, so that many tests wait on memory at once.
  struct Probe {
    const std::uint64_t* word;
    std::uint64_t mask;
  };
  Probe probe(std::string_view text) const {
    const std::uint64_t h = ValueStore::Fingerprint(text);
    const Probe probe{&words_[(h >> 20) & (words_.size() - 1)], Mask(h)};
    __builtin_prefetch(probe.word);
    return probe;
  }
  // Whether the value may be in the set: false only where it surely is not.
  static bool mayHold(Probe probe) { return (*probe.word & probe.mask) == probe.mask; }

 private:
  static std::uint64_t Mask(std::uint64_t h) {
    return std::uint64_t{1} << (h & 63) | std::uint64_t{1} << ((h >> 6) & 63) |
           std::uint64_t{1} << ((h >> 12) & 63);
  }
  std::vector<std::uint64_t> words_;
};

// ---------------------------------------------------------------------------------------------
// Execution

class Executor {
 public:
  Executor(const RulePlan& plan, const std::vector<Relation>& relations, ValueStore& store,
           Execution& record, const std::vector<RowRange>* ranges, Progress* progress,
           Parallelism parallelism)
      : plan_(plan), relations_(relations), store_(store), tester_(store), record_(record),
        ranges_(ranges), progress_(progress), parallelism_(parallelism) {}

  // The head rows, `plan.output.size()` values each, with duplicates.
  PodVector<Id> run() {
    PodVector<Id> rows;
    if (!plan_.empty.empty() || !constantFiltersPass()) return rows;
    std::vector<Frame> scans;
    std::vector<std::size_t> counts;
    std::vector<bool> yielded(plan_.vars.size(), false);  // by a scan already run
    for (std::size_t a = 0; a < plan_.scans.size(); ++a) {
      const ScanPlan& s = plan_.scans[a];
      const RowRange range = ranges_ == nullptr ? RowRange{} : (*ranges_)[a];
      scans.push_back(relations_[s.relation].textOnly ? scanText(s, range, yielded, scans) : scan(s, range));
      counts.push_back(scans.back().count);
      if (counts.back() == 0) return rows;
      for (int v : s.vars) yielded[v] = true;
    }
    record_.order = PlanJoins(plan_, counts);
    Frame frame = joinAll(scans);
    const Clock::time_point start = Clock::now();
    std::vector<int> at;  // the frame position of each output, or -1 for a constant
    for (const PlanOperand& o : plan_.output) at.push_back(o.isConstant() ? -1 : frame.position(o.var));
    bool same = at.size() == frame.width();  // the frame's rows are the head's, as they stand
    for (std::size_t k = 0; k < at.size() && same; ++k) same = at[k] == static_cast<int>(k);
    if (same && !at.empty()) {
      rows = std::move(frame.data);
      rows.resize(frame.count * at.size());
      record_.projectSeconds = SecondsSince(start);
      return rows;
    }
    // Shares of the rows are projected on threads, each straight into its place.
    const std::size_t width = at.size();
    const std::size_t shares = frame.count < parallelism_.minRows ? 1 : std::max(parallelism_.threads, 1u);
    rows.reserve(frame.count * width);
    PopulatePages(rows.data(), frame.count * width * sizeof(Id), static_cast<unsigned>(shares));
    Id* const out = rows.extend(frame.count * width);
    RunOnThreads(shares, [&](std::size_t t) {
      for (std::size_t i = frame.count * t / shares; i < frame.count * (t + 1) / shares; ++i)
        for (std::size_t k = 0; k < width; ++k)
          out[i * width + k] = at[k] < 0 ? plan_.output[k].value : frame.row(i)[at[k]];
    });
    record_.projectSeconds = SecondsSince(start);
    return rows;
  }

  // The head rows of a plan of one scan of a text-only relation, as lines of text appended to
  // `text` (values joined by commas, a line feed after each), duplicates included; returns
  // their number. No value is looked up or interned. `emptyValue` is set where a row of one
  // value holds the empty one. The rounds are those of scanText: threads cut and test pieces
  // of lines into lines of the head, and this thread appends them in order.
  std::size_t runAsLines(PodVector<char>& text, bool& emptyValue) {
    if (!plan_.empty.empty() || !constantFiltersPass()) return 0;
    const Clock::time_point start = Clock::now();
    const ScanPlan& s = plan_.scans[0];
    const Relation& relation = relations_[s.relation];
    Frame frame;
    for (int v : s.vars) frame.add(v);
    const TextTests tests = textTests(s, frame);
    struct Value {
      int field;              // the row's field it is, or -1 for `constant`
      std::string_view constant;
    };
    std::vector<Value> values;
    for (const PlanOperand& o : plan_.output)
      values.push_back(o.isConstant() ? Value{-1, store_.text(o.value)}
                                      : Value{static_cast<int>(s.source[frame.position(o.var)]), {}});
    struct Piece {
      PodVector<char> text;  // the head's lines made of its rows
      std::size_t lines = 0, kept = 0;
      bool emptyValue = false;
    };
    std::size_t rows = 0, linesRead = 0;
    std::vector<Piece> pieces;
    auto cut = [&](const RoundPiece& lines, Piece& piece) {
      // Worked on here and put back at the end: pieces' states lie side by side, and a line of
      // memory that two threads write in turn would go back and forth between their cores.
      PodVector<char> made = std::move(piece.text);
      made.clear();
      std::size_t read = 0, kept = 0;
      bool emptyValue = false;
      std::vector<std::string_view> fields(relation.arity()), row(values.size());
      for (VerbatimCutter cutter(lines.text, fields.size()); cutter.next(fields.data());) {
        ++read;
        if (!tests.keeps(fields.data())) continue;
        ++kept;
        std::size_t bytes = values.size();  // the commas and the line feed
        for (std::size_t k = 0; k < values.size(); ++k) {
          row[k] = values[k].field < 0 ? values[k].constant : fields[values[k].field];
          bytes += row[k].size();
        }
        char* at = made.extend(bytes);
        for (std::size_t k = 0; k < row.size(); ++k) {
          std::memcpy(at, row[k].data(), row[k].size());
          at += row[k].size();
          *at++ = k + 1 < row.size() ? ',' : '\n';
        }
        emptyValue = emptyValue || (row.size() == 1 && row[0].empty());
      }
      piece.text = std::move(made);
      piece.lines = read;
      piece.kept = kept;
      piece.emptyValue = emptyValue;
    };
    auto take = [&](const RoundPiece&, Piece& piece, ValueTally*) {
      text.append(piece.text.begin(), piece.text.end());
      rows += piece.kept;
      emptyValue = emptyValue || piece.emptyValue;
      linesRead += piece.lines;
      if (progress_ != nullptr) progress_->stage("scanning", linesRead);
    };
    InternInRounds(relation, store_, parallelism_, false, pieces, cut, [](const RoundPiece&, Piece&) {},
                   [](const RoundPiece&, const Piece&) { return std::size_t{0}; }, take);
    record_.scans.push_back({relation.rows, rows, SecondsSince(start), false});
    return rows;
  }

 private:
  bool constantFiltersPass() {
    for (std::size_t f : plan_.constantFilters) {
      const PlanFilter& filter = plan_.filters[f];
      if (!tester_.keeps(filter, filter.left.value, filter.right.value)) {
        record_.constantsPass = false;
        return false;
      }
    }
    return true;
  }

  // A filter with the positions of its variables in the rows it is tested on (-1: constant).
  struct Located {
    const PlanFilter* filter;
    int left, right;
  };
  std::vector<Located> locate(const std::vector<std::size_t>& filters, const Frame& frame) const {
    std::vector<Located> located;
    for (std::size_t f : filters) {
      const PlanFilter& filter = plan_.filters[f];
      located.push_back({&filter, filter.left.isConstant() ? -1 : frame.position(filter.left.var),
                         filter.right.isConstant() ? -1 : frame.position(filter.right.var)});
    }
    return located;
  }
  static bool Keeps(const std::vector<Located>& filters, const Id* row, FilterTester& tester) {
    for (const Located& l : filters) {
      const PlanFilter& f = *l.filter;
      if (!tester.keeps(f, l.left < 0 ? f.left.value : row[l.left],
                        l.right < 0 ? f.right.value : row[l.right]))
        return false;
    }
    return true;
  }

  // The rows of one atom's relation that pass every test its columns alone decide, as values
  // of the atom's variables.
  // Consecutive shares of the rows are scanned on threads, each into rows of its own (with a
  // tester of its own), put together in order; a scan that tests nothing writes each row
  // straight to its place.
  Frame scan(const ScanPlan& s, RowRange range) {
    const Clock::time_point start = Clock::now();
    const Relation& relation = relations_[s.relation];
    Frame frame;
    for (int v : s.vars) frame.add(v);
    const std::vector<Located> filters = locate(s.filters, frame);
    const std::size_t width = frame.width();
    const std::size_t to = std::min(range.to, relation.rows), from = std::min(range.from, to);
    const std::size_t shares = to - from < parallelism_.minRows ? 1 : std::max(parallelism_.threads, 1u);
    auto shareOf = [&](std::size_t t) {
      return std::pair{from + (to - from) * t / shares, from + (to - from) * (t + 1) / shares};
    };
    if (s.constants.empty() && s.equal.empty() && filters.empty()) {
      frame.data.reserve((to - from) * width);
      PopulatePages(frame.data.data(), (to - from) * width * sizeof(Id), static_cast<unsigned>(shares));
      Id* const out = frame.data.extend((to - from) * width);
      RunOnThreads(shares, [&](std::size_t t) {
        const auto [a, b] = shareOf(t);
        for (std::size_t p = 0; p < width; ++p) {
          const Id* column = relation.columns[s.source[p]].data();
          for (std::size_t r = a; r < b; ++r) out[(r - from) * width + p] = column[r];
        }
      });
      frame.count = to - from;
      finishScan(frame, relation, range.from, to, start);
      return frame;
    }
    struct alignas(64) Share {
      PodVector<Id> data;
      std::size_t count = 0;
    };
    std::vector<Share> kept(shares);
    RunOnThreads(shares, [&](std::size_t t) {
      const auto [a, b] = shareOf(t);
      FilterTester tester(store_);
      std::vector<Id> row(width);
      PodVector<Id>& data = kept[t].data;
      std::size_t count = 0;
      for (std::size_t r = a; r < b; ++r) {
        if ((r & 0xffff) == 0 && t == 0 && progress_ != nullptr) progress_->stage("scanning", r);
        bool ok = true;
        for (auto [j, value] : s.constants) ok = ok && relation.columns[j][r] == value;
        for (auto [i, j] : s.equal) ok = ok && relation.columns[i][r] == relation.columns[j][r];
        if (!ok) continue;
        for (std::size_t p = 0; p < width; ++p) row[p] = relation.columns[s.source[p]][r];
        if (!Keeps(filters, row.data(), tester)) continue;
        data.append(row.data(), row.data() + width);
        ++count;
      }
      kept[t].count = count;
    });
    std::vector<const PodVector<Id>*> parts;
    for (Share& share : kept) {
      frame.count += share.count;
      parts.push_back(&share.data);
    }
    if (shares == 1) frame.data = std::move(kept[0].data);
    else frame.data = Concatenate(parts, parallelism_.threads);
    finishScan(frame, relation, range.from, to, start);
    return frame;
  }

  // What a scan of text tests of a row on the bytes of its fields alone: the columns that must
  // hold a constant, the columns that must agree, and the filters on the atom's variables.
  // Constants are read as text here once: rows are cut while the store grows.
  class TextTests {
   public:
    bool keeps(const std::string_view* fields) const {
      for (auto [j, constant] : constants_)
        if (fields[j] != constant) return false;
      for (auto [i, j] : equal_)
        if (fields[i] != fields[j]) return false;
      for (const TextFilter& f : filters_)
        if (!KeepsValues(f.filter->op, f.filter->mode, f.leftField < 0 ? f.constant : fields[f.leftField],
                         f.rightField < 0 ? f.constant : fields[f.rightField]))
          return false;
      return true;
    }

   private:
    friend class Executor;
    // A scan's filter reads a field on one side at least (one of constants alone is tested
    // before any scan), so it has one constant at most.
    struct TextFilter {
      const PlanFilter* filter;
      std::string_view constant;  // the constant's text, for the side without a field
      int leftField = -1, rightField = -1;
    };
    std::vector<std::pair<std::size_t, std::string_view>> constants_;  // column, value
    std::vector<std::pair<std::size_t, std::size_t>> equal_;           // columns that agree
    std::vector<TextFilter> filters_;
  };
  // The tests of scan `s`, yielding `frame`'s variables.
  TextTests textTests(const ScanPlan& s, const Frame& frame) const {
    TextTests tests;
    for (auto [j, value] : s.constants) tests.constants_.push_back({j, store_.text(value)});
    tests.equal_ = s.equal;
    tests.filters_.reserve(s.filters.size());
    for (std::size_t index : s.filters) {
      const PlanFilter& filter = plan_.filters[index];
      TextTests::TextFilter& f = tests.filters_.emplace_back(TextTests::TextFilter{&filter, {}});
      if (filter.left.isConstant()) f.constant = store_.text(filter.left.value);
      else f.leftField = static_cast<int>(s.source[frame.position(filter.left.var)]);
      if (filter.right.isConstant()) f.constant = store_.text(filter.right.value);
      else f.rightField = static_cast<int>(s.source[frame.position(filter.right.var)]);
    }
    return tests;
  }

  // What a scan keeps of one piece of a text-only relation's lines. Threads fill different
  // pieces at once: each piece, and each of its columns, lies on lines of memory of its own,
  // which would otherwise go back and forth between the threads' cores at every row.
  struct alignas(64) PieceColumn {
    std::vector<std::string_view> texts;  // the kept rows' values
    std::vector<Id> ids;                  // their ids
  };
  struct alignas(64) TextPiece {
    std::size_t lines = 0;     // lines read
    std::size_t kept = 0;      // rows that passed every test and every lookup
    std::vector<PieceColumn> columns;  // per variable
  };

  // A scan of a text-only relation: each row is cut from the text and tested on its bytes, and
  // only the rows that pass get ids. A variable that an earlier scan of the rule yielded is
  // looked up, not interned: a value that no interned row holds joins with nothing, so its row
  // is dropped here, and values the rule never keeps are never stored.
  // The text is read in rounds of pieces of whole lines. Threads look up the values of a round
  // at once (the store is only read meanwhile); then this thread interns the values they did
  // not find, piece by piece in order, so that the ids and rows are the same for any number of
  // threads, while the other threads cut and test the next round, which reads no store; this
  // thread joins them when it is done.
  Frame scanText(const ScanPlan& s, RowRange range, const std::vector<bool>& yielded,
                 const std::vector<Frame>& earlier) {
    const Clock::time_point start = Clock::now();
    const Relation& relation = relations_[s.relation];
    Frame frame;
    for (int v : s.vars) frame.add(v);
    const std::size_t width = frame.width();
    const TextTests tests = textTests(s, frame);
    std::vector<bool> lookUp(width);
    for (std::size_t p = 0; p < width; ++p) lookUp[p] = yielded[s.vars[p]];
    // A variable an earlier scan yielded in far fewer rows than this one reads is tested, as
    // its line is cut, against a filter of the values it took there: a value not among them
    // joins with nothing, and most rows are dropped before their texts are even kept.
    std::vector<std::optional<ValueFilter>> filtersOf(width);
    for (std::size_t p = 0; p < width; ++p)
      for (const Frame& before : earlier)
        if (lookUp[p] && !filtersOf[p] && before.position(s.vars[p]) >= 0 && before.count * 4 <= relation.rows)
          filtersOf[p].emplace(before, before.position(s.vars[p]), store_);
    std::vector<std::size_t> filtered;  // the positions with a filter of values
    for (std::size_t p = 0; p < width; ++p)
      if (filtersOf[p]) filtered.push_back(p);
    constexpr std::size_t kAhead = 16;
    const std::size_t to = std::min(range.to, relation.rows);
    const std::size_t from = std::min(range.from, to);
    const bool everyRow = from == 0 && to == relation.rows;

    // Cuts a piece's lines and keeps the texts of the rows that pass every test of bytes and
    // every filter of values.
    auto cut = [&](const RoundPiece& lines, TextPiece& piece) {
      piece.columns.resize(width);
      for (std::size_t p = 0; p < width; ++p) piece.columns[p].texts.clear();
      std::size_t read = 0, kept = 0;  // counted here, put in the piece at the end
      const std::size_t arity = relation.arity();
      // Rows that passed every other test wait, kAhead at most, while the words of their
      // filters of values are fetched; they are kept or dropped in order. Each line is cut
      // straight into the slot it waits in: copying its fields there at once would load each
      // just after the cutter stored it, in halves, which the core cannot forward.
      const std::size_t slots = filtered.empty() ? 1 : kAhead;
      std::vector<std::string_view> waitingFields(slots * std::max<std::size_t>(arity, 1));
      std::vector<ValueFilter::Probe> waitingProbes(filtered.empty() ? 0 : kAhead * width);
      std::size_t waited = 0;  // rows that went through them
      auto settle = [&](std::size_t slot) {
        for (std::size_t p : filtered)
          if (!ValueFilter::mayHold(waitingProbes[slot * width + p])) return;
        ++kept;
        const std::string_view* fields = &waitingFields[slot * arity];
        for (std::size_t p = 0; p < width; ++p) piece.columns[p].texts.push_back(fields[s.source[p]]);
      };
      std::size_t row = lines.firstRow, slot = 0;
      std::string_view* fields = waitingFields.data();
      for (VerbatimCutter cutter(lines.text, arity); cutter.next(fields); ++row) {
        ++read;
        if (!everyRow && (row < from || row >= to)) continue;
        if (!tests.keeps(fields)) continue;
        if (filtered.empty()) {
          ++kept;
          for (std::size_t p = 0; p < width; ++p) piece.columns[p].texts.push_back(fields[s.source[p]]);
          continue;
        }
        for (std::size_t p : filtered)
          waitingProbes[slot * width + p] = filtersOf[p]->probe(fields[s.source[p]]);
        slot = ++waited % kAhead;
        fields = &waitingFields[slot * arity];
        if (waited >= kAhead) settle(slot);  // the row that waited longest, before it is cut over
      }
      for (std::size_t n = waited - std::min(waited, kAhead - 1); n < waited; ++n) settle(n % kAhead);
      piece.lines = read;
      piece.kept = kept;
    };
    // Looks up every value of the rows a piece kept: a row whose looked-up value is in no
    // interned row goes (those values are looked up first, so that the others are looked up
    // only in the rows that stay); the other values found need no interning later.
    // A column whose values are almost all new (a key) is not looked up at all once that shows:
    // its values go straight to the interning, which finds the few that are there.
    std::unique_ptr<std::atomic<bool>[]> seldomFound(new std::atomic<bool>[width]);
    for (std::size_t p = 0; p < width; ++p) seldomFound[p].store(false);
    std::vector<std::size_t> looked(width, 0), found(width, 0);  // by the interning thread
    auto find = [&](const RoundPiece&, TextPiece& piece) {
      for (std::size_t p = 0; p < width; ++p) piece.columns[p].ids.resize(piece.kept);
      for (bool lookUpsFirst : {true, false}) {
        for (std::size_t p = 0; p < width; ++p) {
          if (lookUp[p] != lookUpsFirst) continue;
          if (!lookUp[p] && seldomFound[p].load(std::memory_order_relaxed)) {
            std::fill(piece.columns[p].ids.begin(), piece.columns[p].ids.end(), kNoId);
            continue;
          }
          store_.find(piece.columns[p].texts.data(), piece.kept, piece.columns[p].ids.data());
          if (!lookUp[p]) continue;
          std::size_t n = 0;
          for (std::size_t i = 0; i < piece.kept; ++i) {
            if (piece.columns[p].ids[i] == kNoId) continue;
            for (std::size_t q = 0; q < width; ++q) {
              piece.columns[q].ids[n] = piece.columns[q].ids[i];
              piece.columns[q].texts[n] = piece.columns[q].texts[i];
            }
            ++n;
          }
          piece.kept = n;
        }
      }
    };
    // Interns, here and in order, the values the lookups did not find.
    // They are interned all at once, which lets their lookups overlap; as copies where the
    // text's pages are let go after the scan.
    std::vector<std::string_view> missing;
    std::vector<Id> missingIds;
    std::size_t linesRead = 0;
    auto take = [&](const RoundPiece&, TextPiece& piece, ValueTally* tally) {
      for (std::size_t p = 0; p < width; ++p) {
        if (lookUp[p]) continue;
        missing.clear();
        for (std::size_t i = 0; i < piece.kept; ++i)
          if (piece.columns[p].ids[i] == kNoId) missing.push_back(piece.columns[p].texts[i]);
        missingIds.resize(missing.size());
        const Id firstNew = static_cast<Id>(store_.size());
        if (relation.pages != nullptr) store_.internCopies(missing.data(), missing.size(), missingIds.data());
        else store_.intern(missing.data(), missing.size(), missingIds.data());
        for (std::size_t i = 0, k = 0; i < piece.kept; ++i)
          if (piece.columns[p].ids[i] == kNoId) piece.columns[p].ids[i] = missingIds[k++];
        looked[p] += piece.kept;
        found[p] += piece.kept - missing.size() +
                    static_cast<std::size_t>(std::count_if(missingIds.begin(), missingIds.end(), [&](Id id) { return id < firstNew; }));
        seldomFound[p].store(looked[p] >= 4096 && found[p] * 16 < looked[p], std::memory_order_relaxed);
        if (tally != nullptr)
          for (Id id : missingIds) tally->count(p, id);
      }
      Id* out = frame.data.extend(piece.kept * width);
      for (std::size_t i = 0; i < piece.kept; ++i)
        for (std::size_t p = 0; p < width; ++p) *out++ = piece.columns[p].ids[i];
      frame.count += piece.kept;
      linesRead += piece.lines;
      if (progress_ != nullptr) progress_->stage("scanning", linesRead);
    };
    std::vector<TextPiece> pieces;
    // What take() may intern: the values of the kept rows that the lookups did not find.
    auto missingOf = [&](const RoundPiece&, const TextPiece& piece) {
      std::size_t n = 0;
      for (std::size_t p = 0; p < width; ++p)
        if (!lookUp[p]) n += std::count(piece.columns[p].ids.begin(), piece.columns[p].ids.begin() + piece.kept, kNoId);
      return n;
    };
    InternInRounds(relation, store_, parallelism_, !everyRow, pieces, cut, find, missingOf, take);
    finishScan(frame, relation, from, to, start);
    return frame;
  }

  // What every scan does once its rows are read: drop repeated rows where they are common, and
  // record what was read.
  void finishScan(Frame& frame, const Relation& relation, std::size_t from, std::size_t to,
                  Clock::time_point start) {
    // Repeated input rows would multiply through every join: where a sample of the rows shows
    // them, keep one of each. (A relation without repeats yields distinct rows: the columns a
    // scan drops hold a constant or repeat another.) A scan of every row that tests none away
    // and finds no repeat shows that the relation holds none.
    bool noRepeats = !relation.mayRepeat;
    if (frame.count > 1 && relation.mayRepeat && RepeatsOften(frame)) {
      const std::size_t before = frame.count;
      Deduplicate(frame);
      noRepeats = frame.count == before && from == 0 && to == relation.rows &&
                  frame.count == relation.rows;
    }
    record_.scans.push_back({to - std::min(from, to), frame.count, SecondsSince(start), noRepeats});
  }

  Frame joinAll(std::vector<Frame>& scans) {
    const JoinOrder& order = record_.order;
    Frame current = std::move(scans[order.first]);
    for (const JoinStep& step : order.steps) {
      if (current.count == 0) break;
      current = join(current, scans[step.scan], step);
      scans[step.scan] = Frame{};
    }
    return current;
  }

  // Joins `left` with `right` on the step's keys, tests the step's filters and keeps the
  // variables it carries.
  Frame join(const Frame& left, const Frame& right, const JoinStep& step) {
    const Clock::time_point start = Clock::now();
    std::vector<int> leftKeys, rightKeys;
    for (int v : step.keys) {
      leftKeys.push_back(left.position(v));
      rightKeys.push_back(right.position(v));
    }
    Frame both = left.columnsOnly();
    std::vector<std::size_t> extra;  // the right side's positions that `both` adds
    for (std::size_t p = 0; p < right.vars.size(); ++p)
      if (left.position(right.vars[p]) < 0) {
        both.add(right.vars[p]);
        extra.push_back(p);
      }
    const std::vector<Located> filters = locate(step.filters, both);
    Frame out;
    std::vector<int> keep;  // positions of `both` that stay
    for (int v : step.carried) {
      out.add(v);
      keep.push_back(both.position(v));
    }

    Execution::Join record;
    record.leftRows = left.count;
    record.rightRows = right.count;
    const bool hashRight = right.count <= left.count;  // index the smaller side
    const Frame& built = hashRight ? right : left;
    const Frame& probing = hashRight ? left : right;
    std::optional<HashIndex> index;
    if (leftKeys.empty()) {
      if (right.count != 0 && left.count > SIZE_MAX / right.count) throw std::bad_alloc();
      CheckMemory(left.count * right.count, kBytesPerValue * out.width());
    } else {
      record.hashed = hashRight ? Execution::Join::Hashed::kRight : Execution::Join::Hashed::kLeft;
      index.emplace(built, hashRight ? rightKeys : leftKeys, HashIndex::Copy::kClustered,
                    built.count < parallelism_.minRows ? 1 : parallelism_.threads,
                    parallelism_.indexPartBytes);
    }
    // A large index is probed a part at a time: the rows to probe are first put in the order of
    // the top bits of their keys' hashes, the order the index keeps its buckets in, so that
    // consecutive probes read one part of the index, small enough to stay in the caches, where
    // in their own order every probe would miss them. (A part's rows keep their order, so the
    // order of the joined rows does not depend on the number of threads.)
    const std::vector<int>& probeKeys = hashRight ? leftKeys : rightKeys;
    Frame partitioned;
    const Frame* probed = &probing;
    if (index && probing.count >= parallelism_.minRows) {
      if (const unsigned bits = index->partBits(); bits > 0) {
        partitioned = PartitionByHash(probing, probeKeys, bits, parallelism_.threads);
        probed = &partitioned;
      }
    }

    // Every value a pair is tested on or keeps is read straight from the side it is on: no
    // joined row is formed, not even for the pairs that a filter drops.
    struct Source {
      bool onLeft;
      std::size_t at;
    };
    auto sourceOf = [&](int p) {
      return static_cast<std::size_t>(p) < left.width() ? Source{true, static_cast<std::size_t>(p)}
                                                        : Source{false, extra[p - left.width()]};
    };
    std::vector<Source> source;  // per kept value
    for (int p : keep) source.push_back(sourceOf(p));
    struct SourcedFilter {
      const PlanFilter* filter;
      std::optional<Source> left, right;  // none: the constant's
    };
    std::vector<SourcedFilter> sourced;
    for (const Located& l : filters)
      sourced.push_back({l.filter, l.left < 0 ? std::nullopt : std::optional(sourceOf(l.left)),
                         l.right < 0 ? std::nullopt : std::optional(sourceOf(l.right))});
    // One share of the rows to probe (of the left side, for a product): its joined rows go to
    // `worker`, tested with the worker's own tester.
    auto work = [&](JoinWorker& worker, std::size_t from, std::size_t to, bool reports) {
      worker.out = out.columnsOnly();
      worker.out.data.reserve((to - from) * out.width());
      auto emit = [&](const Id* l, const Id* r) {
        auto value = [&](const std::optional<Source>& s, Id constant) {
          return !s ? constant : s->onLeft ? l[s->at] : r[s->at];
        };
        for (const SourcedFilter& f : sourced)
          if (!worker.tester.keeps(*f.filter, value(f.left, f.filter->left.value),
                                   value(f.right, f.filter->right.value)))
            return;
        Id* at = worker.out.data.extend(source.size());
        for (std::size_t k = 0; k < source.size(); ++k)
          at[k] = source[k].onLeft ? l[source[k].at] : r[source[k].at];
        if (++worker.out.count % 65536 == 0) {
          CheckMemory(worker.out.data.capacity(), kBytesPerValue);
          if (reports && progress_ != nullptr) progress_->stage("joining", worker.out.count);
        }
      };
      if (!index) {
        for (std::size_t i = from; i < to; ++i)
          for (std::size_t j = 0; j < right.count; ++j) emit(left.row(i), right.row(j));
      } else {
        ProbeRange(*index, *probed, probeKeys, from, to,
                   [&](const Id* m, const Id* p) {
                     if (hashRight) emit(p, m);
                     else emit(m, p);
                   });
      }
    };
    const std::size_t rows = index ? probed->count : left.count;
    const std::size_t shares =
        rows < parallelism_.minRows ? 1 : std::max<std::size_t>(1, std::min<std::size_t>(parallelism_.threads, rows));
    std::vector<JoinWorker> workers;
    for (std::size_t w = 0; w < shares; ++w) workers.emplace_back(store_);
    RunShares(shares, rows, [&](std::size_t w, std::size_t from, std::size_t to) {
      work(workers[w], from, to, w == 0);
    });
    std::vector<const PodVector<Id>*> parts;
    for (JoinWorker& worker : workers) {
      out.count += worker.out.count;
      parts.push_back(&worker.out.data);
    }
    if (shares == 1) out.data = std::move(workers[0].out.data);
    else out.data = Concatenate(parts, parallelism_.threads);
    workers.clear();
    // Dropping repeats pays only where a sample of the rows shows them.
    record.deduplicated = step.deduplicate && out.count > 1 && RepeatsOften(out);
    if (record.deduplicated) Deduplicate(out);
    record.rowsOut = out.count;
    record.seconds = SecondsSince(start);
    record_.joins.push_back(record);
    return out;
  }

  // Calls match(builtValues, probeRow) for every row of `probing` in [from, to) and every row of
  // the index's frame whose keys agree, in batches: a batch's buckets are fetched while the
  // batch before it is matched, then their first records all at once, then the batch is
  // matched. A large index misses the caches at each of these steps.
  template <class Match>
  static void ProbeRange(const HashIndex& index, const Frame& probing,
                         const std::vector<int>& probeKeys, std::size_t from, std::size_t to,
                         Match match) {
    constexpr std::size_t kBatch = 16;
    std::uint64_t hashes[2][kBatch];
    auto fetchBuckets = [&](std::size_t start, std::uint64_t* batch) {
      for (std::size_t k = 0; k < std::min(kBatch, to - start); ++k) {
        batch[k] = index.hash(probing.row(start + k), probeKeys);
        index.prefetch(batch[k]);
      }
    };
    if (from < to) fetchBuckets(from, hashes[0]);
    for (std::size_t start = from, at = 0; start < to; start += kBatch, at ^= 1) {
      const std::size_t n = std::min(kBatch, to - start);
      if (start + kBatch < to) fetchBuckets(start + kBatch, hashes[at ^ 1]);
      for (std::size_t k = 0; k < n; ++k) index.prefetchMatches(hashes[at][k]);
      for (std::size_t k = 0; k < n; ++k) {
        const Id* p = probing.row(start + k);
        index.forEachMatch(p, probeKeys, hashes[at][k], [&](std::uint32_t, const Id* m) { match(m, p); });
      }
    }
  }

  // Runs share(w, from, to) for `shares` consecutive shares of `rows` rows, each on a thread
  // of its own (the first on this one); an exception of any share is thrown here.
  template <class Share>
  static void RunShares(std::size_t shares, std::size_t rows, Share share) {
    if (shares <= 1) {
      share(0, 0, rows);
      return;
    }
    RunOnThreads(shares, [&](std::size_t w) { share(w, rows * w / shares, rows * (w + 1) / shares); });
  }

  // What one thread of a join owns.
  // Threads join at once, each into its own worker: on lines of memory of its own, which would
  // otherwise go back and forth between their cores at every joined row.
  struct alignas(64) JoinWorker {
    explicit JoinWorker(const ValueStore& store) : tester(store) {}
    Frame out;                // its joined rows
    FilterTester tester;      // its own: the tester caches what it reads
  };

  const RulePlan& plan_;
  const std::vector<Relation>& relations_;
  ValueStore& store_;  // interned into only while scanning, before any thread starts
  FilterTester tester_;
  Execution& record_;
  const std::vector<RowRange>* ranges_;  // per scan, or null: every row
  Progress* progress_;                   // told of long stages; may be null
  Parallelism parallelism_;              // threads a join may use
};

// Appends the rows, `width` values each, to the head relation.
void Append(Relation& head, const PodVector<Id>& rows, std::size_t width) {
  const std::size_t added = rows.size() / width;
  for (std::size_t j = 0; j < width; ++j) {
    std::vector<Id>& column = head.columns[j];
    column.reserve(column.size() + added);
    for (std::size_t i = j; i < rows.size(); i += width) column.push_back(rows[i]);
  }
  head.rows += added;
  head.distinct = false;
}

}  // namespace

std::size_t Refuse(const PodVector<Id>& rows, std::size_t width, const ValueStore& store,
                   std::ostream& console) {
  Relation derived;
  derived.columns.resize(width);
  for (std::size_t i = 0; i < rows.size(); i += width) derived.append(&rows[i]);
  SortUnique(derived, store);
  for (std::size_t i = 0; i < derived.rows; ++i) console << "Rossz muvelet\n";
  return derived.rows;
}

void NoteRepeats(const RulePlan& plan, const Execution& record, std::vector<Relation>& relations) {
  for (std::size_t a = 0; a < record.scans.size(); ++a)
    if (record.scans[a].noRepeats) relations[plan.scans[a].relation].mayRepeat = false;
}

PodVector<Id> DeriveRows(const RulePlan& plan, const std::vector<Relation>& relations,
                           ValueStore& store, Execution& record,
                           const std::vector<RowRange>* ranges, Progress* progress,
                           Parallelism parallelism) {
  return Executor(plan, relations, store, record, ranges, progress, parallelism).run();
}

namespace {

bool Untestable(const ValueStore& store, Id id) {
  const ValueStore::Head& head = store.head(id);
  const char first = head.length == 0 ? '\0' : static_cast<char>(head.prefix >> 56);
  return ModeForLeft(first) == CompareMode::kByLeft;
}

// Whether some row could give join column `column` a value that is not compared, as the left
// operand of a comparison of two variables. The columns of a binding never do: their constant
// begins with a digit or a quote.
class UntestedValues {
 public:
  UntestedValues(const AnalysedRule& rule, const std::vector<Relation>& relations,
                 const ValueStore& store)
      : rule_(rule), relations_(relations), store_(store) {}

  bool mayHold(std::size_t column) {
    if (column >= rule_.join.names.size()) return false;
    if (answers_.empty()) index();
    if (answers_[column] < 0) {
      answers_[column] = 0;
      for (std::size_t i = first_[column]; i < first_[column + 1] && answers_[column] == 0; ++i) {
        const std::size_t k = working_[i];
        const AnalysedRule::Atom& atom = rule_.atoms[rule_.working[k].atom];
        if (!atom.position) continue;
        bool untestable = false;
        ForEachValue(relations_[*atom.position], k - atom.firstColumn, store_, [&](std::string_view v) {
          untestable = untestable || ModeForLeft(v.empty() ? '\0' : v[0]) == CompareMode::kByLeft;
        });
        answers_[column] = untestable;
      }
    }
    return answers_[column] > 0;
  }

 private:
  // The working columns of each join column, side by side: working_[first_[c], first_[c + 1]).
  void index() {
    const std::size_t columns = rule_.join.names.size();
    answers_.assign(columns, -1);
    first_.assign(columns + 2, 0);
    for (int c : rule_.join.columnOf)
      if (c >= 0) ++first_[c + 2];
    for (std::size_t c = 2; c < first_.size(); ++c) first_[c] += first_[c - 1];
    working_.resize(first_.back());
    for (std::size_t k = 0; k < rule_.join.columnOf.size(); ++k)
      if (const int c = rule_.join.columnOf[k]; c >= 0) working_[first_[c + 1]++] = k;
  }

  const AnalysedRule& rule_;
  const std::vector<Relation>& relations_;
  const ValueStore& store_;
  std::vector<signed char> answers_;  // per join column: unknown (-1), no (0) or yes (1)
  std::vector<std::size_t> first_, working_;
};

}  // namespace

// The rows reaching each comparison are those reaching the first one, filtered by the
// conditions in between: they are derived once, for the first, and every later condition is
// tested on them in turn, so that a rule of a million comparisons takes time in proportion.
void WarnUntestedComparisons(const AnalysedRule& rule, const std::vector<Relation>& relations,
                             ValueStore& store, const RuleWarnings& warn) {
  const std::vector<ConditionStep>& steps = rule.conditions.steps;
  UntestedValues values(rule, relations, store);
  auto counted = [&](const ConditionStep& step) {
    return step.kind == ConditionStep::Kind::kFilter && step.mode == CompareMode::kByLeft &&
           values.mayHold(static_cast<std::size_t>(step.left.column));
  };
  // The first counted step, and one past the last one that some row may reach: none reaches a
  // step after one whose variable names no column.
  std::size_t first = 0;
  while (first < steps.size() && !counted(steps[first])) ++first;
  if (first == steps.size()) return;
  std::size_t last = first + 1;
  for (std::size_t k = first + 1; k < steps.size() && steps[k].kind != ConditionStep::Kind::kNoColumn; ++k)
    if (counted(steps[k])) last = k + 1;

  bool noRow = rule.atoms.empty() || rule.join.names.empty();
  for (const AnalysedRule::Atom& atom : rule.atoms) noRow = noRow || !atom.position || atom.columns == 0;
  for (std::size_t k = 0; k < first; ++k) noRow = noRow || steps[k].kind == ConditionStep::Kind::kNoColumn;
  if (noRow) return;

  // The distinct rows of the rule's join with the conditions before the first, on the join's
  // columns (a binding's column holds its constant in every row: it tells no two rows apart).
  const std::size_t width = rule.join.names.size();
  Relation distinct;
  distinct.columns.resize(width);
  {
    AnalysedRule reaching;
    reaching.head.position = rule.head.position;
    reaching.atoms = rule.atoms;
    reaching.working = rule.working;
    reaching.join = rule.join;
    reaching.conditions.steps.assign(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(first));
    reaching.conditions.columns = rule.join.names;
    for (std::size_t j = 0; j < width; ++j) reaching.projectionColumns.push_back(static_cast<int>(j));
    const RulePlan plan = MakePlan(reaching, relations, store);
    if (!plan.empty.empty()) return;  // no row reaches any of them
    Execution record;
    const PodVector<Id> rows = DeriveRows(plan, relations, store, record);
    for (std::size_t i = 0; i + width <= rows.size(); i += width) distinct.append(&rows[i]);
  }
  SortUnique(distinct, store);

  std::vector<std::size_t> alive(distinct.rows);  // the rows that reach the step at hand
  for (std::size_t r = 0; r < alive.size(); ++r) alive[r] = r;
  std::vector<Id> bound;  // the constants of the bindings so far, for columns width, width + 1...
  for (std::size_t k = 0; k < first; ++k)
    if (steps[k].kind == ConditionStep::Kind::kBinding) bound.push_back(store.keep(steps[k].constant));
  // The constants of the conditions up to the last step are kept in the store as planning the
  // rows that reach it would keep them, whether rows are left or not.
  FilterTester tester(store);
  for (std::size_t k = first; k < last; ++k) {
    const ConditionStep& step = steps[k];
    if (step.kind == ConditionStep::Kind::kBinding) bound.push_back(store.keep(step.constant));
    if (step.kind != ConditionStep::Kind::kFilter) continue;
    // The column of the rows a side reads, or -1 and its value.
    auto side = [&](const Operand& o, Id& value) -> long {
      if (o.isConstant()) value = store.keep(step.constant);
      else if (static_cast<std::size_t>(o.column) >= width) value = bound[o.column - width];
      else return o.column;
      return -1;
    };
    Id leftValue = 0, rightValue = 0;
    const long left = side(step.left, leftValue), right = side(step.right, rightValue);
    if (counted(step)) {
      std::size_t untested = 0;
      for (std::size_t r : alive) untested += Untestable(store, distinct.columns[left][r]);
      if (untested > 0) WarnUntestedRows(warn, rule.cut.conditions[step.condition], untested);
    }
    const PlanFilter filter{step.op, step.mode, {}, {}, step.condition};
    std::size_t kept = 0;
    for (std::size_t r : alive)
      if (tester.keeps(filter, left < 0 ? leftValue : distinct.columns[left][r],
                       right < 0 ? rightValue : distinct.columns[right][r]))
        alive[kept++] = r;
    alive.resize(kept);
  }
}

namespace {

// Whether the rows of `plan` can go into its head as lines of text, their values never
// interned: the plan is one scan of a text-only relation, the head is empty (it then holds
// the lines, sorted as text), no value of a row but its last can hold a comma, which would
// cut it in two (a constant's, or the last field of a line), and no line is much longer than
// the one it comes from (no field is copied twice, the constants are short), so that the lines
// take about the room of the table's text at most.
bool HeadTakesLines(const RulePlan& plan, const std::vector<Relation>& relations,
                    const ValueStore& store) {
  constexpr std::size_t kConstantBytes = 64;  // at most, in a head line
  if (!plan.empty.empty() || plan.refused || plan.scans.size() != 1 || plan.output.empty()) return false;
  const ScanPlan& scan = plan.scans[0];
  const Relation& from = relations[scan.relation];
  if (!from.textOnly || from.textSorted || scan.relation == plan.head || relations[plan.head].rows != 0)
    return false;
  std::size_t constantBytes = 0;
  std::vector<bool> copied(from.arity(), false);
  for (std::size_t k = 0; k < plan.output.size(); ++k) {
    const PlanOperand& o = plan.output[k];
    const bool last = k + 1 == plan.output.size();
    if (o.isConstant()) {
      const std::string_view text = store.text(o.value);
      constantBytes += text.size();
      if (constantBytes > kConstantBytes || (!last && text.find(',') != std::string_view::npos)) return false;
      continue;
    }
    const auto at = std::find(scan.vars.begin(), scan.vars.end(), o.var);
    if (at == scan.vars.end()) return false;
    const std::size_t field = scan.source[at - scan.vars.begin()];
    if (copied[field] || (!last && field + 1 == from.arity())) return false;
    copied[field] = true;
  }
  return true;
}

// EvalFast for a plan whose head takes lines (HeadTakesLines).
Execution EvalAsLines(const AnalysedRule& rule, const RulePlan& plan, std::vector<Relation>& relations,
                      ValueStore& store, const RuleWarnings& warn, Progress* progress,
                      Parallelism parallelism) {
  Execution record;
  PodVector<char> text;
  bool emptyValue = false;
  record.derived = Executor(plan, relations, store, record, nullptr, progress, parallelism).runAsLines(text, emptyValue);
  if (emptyValue) WarnEmptyValue(warn, rule.head.table);
  const Clock::time_point start = Clock::now();
  Relation& head = relations[plan.head];
  if (record.derived > 0) {
    head.verbatim = std::string_view(text.data(), text.size());
    head.rows = record.derived;
    head.textOnly = true;
    head.inputPages = nullptr;  // the lines are ours, not the input's
    SortText(head, parallelism);  // into a text of its own: `text` goes
  }
  record.headAfter = head.rows;
  record.mergeSeconds = SecondsSince(start);
  return record;
}

}  // namespace

Execution EvalFast(const AnalysedRule& rule, const RulePlan& plan, std::vector<Relation>& relations,
                   ValueStore& store, std::ostream& console, const RuleWarnings& warn,
                   bool explaining, Progress* progress, Parallelism parallelism, bool headIsRead) {
  if (!headIsRead && HeadTakesLines(plan, relations, store))
    return EvalAsLines(rule, plan, relations, store, warn, progress, parallelism);
  Execution record;
  PodVector<Id> rows = DeriveRows(plan, relations, store, record, nullptr, progress, parallelism);
  NoteRepeats(plan, record, relations);
  const Clock::time_point start = Clock::now();
  Relation& head = relations[plan.head];
  const std::size_t width = plan.output.size();
  record.derived = width == 0 ? 0 : rows.size() / width;
  // A head kept as text stays text while the rows rules add are few beside its own: it is
  // sorted as text, and the added rows are kept beside its lines. Many rows make it ids.
  if (head.textOnly && record.derived > head.rows / 4) Materialise(head, store);
  auto sortHead = [&] {
    if (head.textOnly) SortText(head, parallelism);
    else if (!head.distinct) SortUnique(head, store, parallelism);
  };
  if (explaining) {
    sortHead();
    record.headBefore = head.rows;
  }
  if (plan.refused) {
    record.refused = Refuse(rows, width, store, console);
    if (record.refused > 0) WarnRefusedRows(warn, rule.head.table);
  } else if (!rows.empty()) {
    Id empty;
    if (width == 1 && store.find("", empty) && std::find(rows.begin(), rows.end(), empty) != rows.end())
      WarnEmptyValue(warn, rule.head.table);
    if (head.textOnly) {
      SortText(head, parallelism);
      Relation fresh;
      fresh.columns.resize(width);
      Append(fresh, rows, width);
      SortUnique(fresh, store);
      MergeIntoText(head, fresh, store);
    } else if (head.distinct && rows.size() / width < head.rows / 4) {
      // Few rows into a large sorted table: sort them alone and merge them in.
      Relation fresh;
      fresh.columns.resize(width);
      Append(fresh, rows, width);
      SortUnique(fresh, store);
      MergeDistinct(head, fresh, store);
    } else {
      SortUnique(head, store, parallelism, &rows);
    }
  }
  rows = PodVector<Id>();
  sortHead();
  head.verbatim = {};
  record.headAfter = head.rows;
  record.mergeSeconds = SecondsSince(start);
  return record;
}

}  // namespace ruletab
