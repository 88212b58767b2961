/*
 * Keeps each head relation free of repeated rows across the passes, and runs one rule once per
 * pass in semi-naive fashion. RunSemiNaive derives rows for the rule's plan: in full, or once per
 * scan whose relation has grown since `state.seen`. It then hands all the derived rows to
 * HeadRows::merge, which appends only the unseen ones to the head relation. HeadRows keeps rows of
 * one or two ids as packed 64-bit keys in sharded open-addressing sets, and wider rows as row
 * positions in one table. The relation must be indexed by the constructor first and then grown
 * only through merge, since positions and keys are only ever added.
 */
#include "engine/fixpoint.h"

#include <algorithm>
#include <new>

#include "engine/executor.h"
#include "base/threads.h"
#include "engine/hash_index.h"
#include "engine/head_merge.h"

namespace ruletab {

namespace {

// Starting value of both the wide-row hash (through Mix) and HashPacked.
constexpr std::uint64_t kSeed = 0x9e3779b97f4a7c15ull;

// One mixing step per value, so the result depends on the values' order as well as on the values.
std::uint64_t Mix(std::uint64_t h, Id value) {
  h = (h ^ value) * 0xff51afd7ed558ccdull;
  return h ^ (h >> 32);
}

}  // namespace

namespace {

// The key of a row of one or two values, and its hash (its top bits pick the shard, its low
// bits the slot).
inline std::uint64_t PackRow(const Id* row, std::size_t width) {
  // Packs the same way as the constructor's lambda, so a row merged later gives the same key as an
  // equal row already in the relation; e.g. {3, 5} gives (3 << 32) | 5 = 12884901893.
  return width == 1 ? row[0] : (std::uint64_t{row[0]} << 32) | row[1];
}
// Shard choice, slot choice and rehashing in grow() all use this one function, so a key is always
// looked for where it was put.
inline std::uint64_t HashPacked(std::uint64_t key) {
  std::uint64_t h = (key ^ kSeed) * 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

}  // namespace

bool HeadRows::Shard::insert(std::uint64_t key, std::uint64_t hash) {
  // A key equal to the empty marker cannot sit in a slot, so it is recorded by the flag and still
  // counted in `used`.
  if (key == kEmptySlot) {
    if (holdsEmptyKey) return false;
    holdsEmptyKey = true;
    ++used;
    return true;
  }
  // Keeps the load at most three quarters, so probing always meets an empty slot. An empty shard
  // grows to 16 slots on its first key; with 12 keys in 16 slots, 13 * 4 = 52 > 48 grows it to 32.
  if ((used + 1) * 4 > slots.size() * 3) grow();
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots[i] == key) return false;
    if (slots[i] == kEmptySlot) {
      slots[i] = key;
      ++used;
      return true;
    }
  }
}

void HeadRows::Shard::grow() {
  std::vector<std::uint64_t> old = std::move(slots);
  // Sizes stay powers of two (16, 32, ...), which the masks rely on.
  slots.assign(std::max<std::size_t>(16, old.size() * 2), kEmptySlot);
  const std::size_t mask = slots.size() - 1;
  for (std::uint64_t key : old) {
    if (key == kEmptySlot) continue;
    std::size_t i = HashPacked(key) & mask;
    while (slots[i] != kEmptySlot) i = (i + 1) & mask;
    slots[i] = key;
  }
}

template <class Key>
void HeadRows::insertKeys(std::size_t count, Key key, std::uint8_t* fresh, Parallelism parallelism) {
  const std::size_t shards = shards_.size();
  // With one shard the shift would be by 64 bits, which is undefined, hence the special case.
  auto shardOf = [&](std::uint64_t hash) -> std::size_t { return shardBits_ == 0 ? 0 : hash >> (64 - shardBits_); };
  // A key's slot is rarely in the caches (a pass's keys fall on many shards, each a few), so
  // each insertion first asks for the slot of the key kAhead places on: the misses then
  // overlap instead of coming one after another.
  constexpr std::size_t kAhead = 8;
  auto prefetch = [](const Shard& shard, std::uint64_t hash) {
    if (!shard.slots.empty()) __builtin_prefetch(shard.slots.data() + (hash & (shard.slots.size() - 1)), 1);
  };
  // Serial path: keys go in row order, so of equal keys the first is the one marked fresh.
  if (count < parallelism.minRows || parallelism.threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) {
        const std::uint64_t ahead = HashPacked(key(i + kAhead));
        prefetch(shards_[shardOf(ahead)], ahead);
      }
      const std::uint64_t k = key(i), h = HashPacked(k);
      fresh[i] = shards_[shardOf(h)].insert(k, h);
    }
    return;
  }
  // The keys in the order of their shards, each shard's in their order, with their rows'
  // numbers; then each thread takes a consecutive share of the shards, so one thread alone
  // writes to a shard, reading its keys in one stream. A thread lists the rows it found new,
  // marked in `fresh` once all are done: marking them as it goes, the threads would write
  // side by side in the same cache lines.
  if (count >= 0xffffffffull) throw std::bad_alloc();
  struct Entry {
    std::uint64_t key;  // the row's
    std::uint64_t row;  // its number
  };
  const unsigned threads = parallelism.threads;
  PopulatedArray<Entry> entries(count, threads);
  // Each shard's entries keep their row order, so the parallel path marks the same first rows as
  // the serial one.
  const std::vector<std::size_t> start = PlaceByPart(
      count, shards, threads, [&](std::size_t i) { return shardOf(HashPacked(key(i))); },
      [&](std::size_t i, std::size_t at) { entries[at] = {key(i), i}; });
  std::vector<std::vector<std::uint32_t>> found(threads);
  RunOnThreads(threads, [&](std::size_t t) {
    std::vector<std::uint32_t> mine;
    // Consecutive shard ranges, e.g. 1024 shards on 3 threads: [0, 341), [341, 682), [682, 1024).
    for (std::size_t s = shards * t / threads; s < shards * (t + 1) / threads; ++s) {
      Shard& shard = shards_[s];
      for (std::size_t at = start[s]; at < start[s + 1]; ++at) {
        if (at + kAhead < start[s + 1]) prefetch(shard, HashPacked(entries[at + kAhead].key));
        if (shard.insert(entries[at].key, HashPacked(entries[at].key)))
          mine.push_back(static_cast<std::uint32_t>(entries[at].row));
      }
    }
    found[t] = std::move(mine);
  });
  // Rows are marked only after every thread has finished, from the per-thread lists.
  for (const std::vector<std::uint32_t>& rows : found)
    for (std::uint32_t row : rows) fresh[row] = 1;
}

HeadRows::HeadRows(const Relation& relation, Parallelism parallelism) {
  const std::size_t width = relation.arity();
  // Width 0 falls to the positional path, where every row after the first matches the first.
  packed_ = width == 1 || width == 2;
  if (packed_) {
    shards_.resize(1);
    // A large relation is spread before its keys go in, instead of being rehashed from one shard
    // later.
    if (relation.rows >= kOneShardKeys) spreadOverShards();
    PodVector<std::uint8_t> fresh;
    // The marks are not used here: rows the relation already repeats stay in place and are simply
    // not inserted twice.
    fresh.resize(relation.rows);
    const Id* first = width > 0 ? relation.columns[0].data() : nullptr;
    const Id* second = width > 1 ? relation.columns[1].data() : nullptr;
    insertKeys(relation.rows, [&](std::size_t r) {
      return second == nullptr ? std::uint64_t{first[r]} : (std::uint64_t{first[r]} << 32) | second[r];
    }, fresh.data(), parallelism);
    return;
  }
  // A slot holds row + 1, so 0 can mean empty; 64 slots is the starting size that insert() and
  // grow() double.
  slots_.assign(64, 0);
  std::vector<Id> values(width);
  for (std::size_t r = 0; r < relation.rows; ++r) {
    for (std::size_t j = 0; j < values.size(); ++j) values[j] = relation.columns[j][r];
    std::size_t i = hash(values.data(), values.size()) & (slots_.size() - 1);
    bool found = false;
    // Only the first position of a repeated row is indexed; later equal rows match it.
    for (; slots_[i] != 0; i = (i + 1) & (slots_.size() - 1))
      if (holds(relation, slots_[i] - 1, values.data())) {
        found = true;
        break;
      }
    if (!found) insert(relation, r);
  }
}

void HeadRows::spreadOverShards() {
  Shard one = std::move(shards_[0]);
  // shardBits_ must be set before put() runs, since put() reads it to pick the shard.
  shards_.assign(std::size_t{1} << kShardBits, Shard{});
  shardBits_ = kShardBits;
  auto put = [&](std::uint64_t key) {
    const std::uint64_t hash = HashPacked(key);
    shards_[hash >> (64 - shardBits_)].insert(key, hash);
  };
  // The key kept in the flag is not in any slot, so it is moved across on its own.
  if (one.holdsEmptyKey) put(kEmptySlot);
  for (std::uint64_t key : one.slots)
    if (key != kEmptySlot) put(key);
}

std::size_t HeadRows::bytes() const {
  // Counts reserved capacity, not just the slots in use.
  std::size_t bytes = slots_.capacity() * sizeof(std::uint32_t);
  for (const Shard& shard : shards_) bytes += shard.slots.capacity() * sizeof(std::uint64_t);
  return bytes;
}

std::uint64_t HeadRows::hash(const Id* row, std::size_t width) const {
  std::uint64_t h = kSeed;
  for (std::size_t j = 0; j < width; ++j) h = Mix(h, row[j]);
  return h;
}

// Must agree with hash(values, width) for equal values: insertion hashes by row, lookups by
// values.
std::uint64_t HeadRows::hash(const Relation& relation, std::size_t row) const {
  std::uint64_t h = kSeed;
  for (const std::vector<Id>& column : relation.columns) h = Mix(h, column[row]);
  return h;
}

bool HeadRows::holds(const Relation& relation, std::size_t row, const Id* values) const {
  for (std::size_t j = 0; j < relation.arity(); ++j)
    if (relation.columns[j][row] != values[j]) return false;
  return true;
}

void HeadRows::insert(const Relation& relation, std::size_t row) {
  // The stored row + 1 must fit in 32 bits.
  if (row >= 0xffffffffull) throw std::bad_alloc();
  // Load kept at most one half for the positional table.
  if ((used_ + 1) * 2 > slots_.size()) grow(relation);
  std::size_t i = hash(relation, row) & (slots_.size() - 1);
  while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = static_cast<std::uint32_t>(row + 1);
  ++used_;
}

void HeadRows::grow(const Relation& relation) {
  std::vector<std::uint32_t> old = std::move(slots_);
  // Slots hold positions, not hashes, so each row is rehashed from the relation's columns.
  slots_.assign(old.size() * 2, 0);
  for (std::uint32_t s : old) {
    if (s == 0) continue;
    std::size_t i = hash(relation, s - 1) & (slots_.size() - 1);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = s;
  }
}

std::size_t HeadRows::merge(Relation& relation, const PodVector<Id>& rows, Parallelism parallelism) {
  const std::size_t width = relation.arity();
  // Rows with no values: nothing is appended and 0 is returned.
  if (width == 0) return 0;
  const bool mayRepeat = relation.mayRepeat;  // the rows appended here repeat nothing
  std::size_t added = 0;
  if (packed_) {
    const std::size_t count = rows.size() / width;
    // Spreads before inserting once the keys could reach the limit; e.g. 30000 held plus 3000 new
    // ≥ 32768.
    if (shardBits_ == 0 && shards_[0].used + count >= kOneShardKeys) spreadOverShards();
    PodVector<std::uint8_t> fresh;
    fresh.resize(count);
    const Id* data = rows.data();
    insertKeys(count, [&](std::size_t i) { return PackRow(data + i * width, width); }, fresh.data(), parallelism);
    // The new rows appended in their order: each thread counts, then copies, a share.
    const std::size_t shares = count < parallelism.minRows ? 1 : std::max(1u, parallelism.threads);
    std::vector<std::size_t> at(shares + 1, 0);
    RunOnThreads(shares, [&](std::size_t t) {
      std::size_t n = 0;
      for (std::size_t i = count * t / shares; i < count * (t + 1) / shares; ++i) n += fresh[i];
      at[t + 1] = n;
    });
    // Prefix sums give each share's first output row; counts 3 and 4 give at = {0, 3, 7}, so share
    // 1 writes from before + 3.
    for (std::size_t t = 0; t < shares; ++t) at[t + 1] += at[t];
    added = at[shares];
    const std::size_t before = relation.rows;
    // Columns are sized once, before the threads write, so no thread's writes move memory under
    // another.
    for (std::vector<Id>& column : relation.columns) column.resize(before + added);
    RunOnThreads(shares, [&](std::size_t t) {
      std::size_t to = before + at[t];
      for (std::size_t i = count * t / shares; i < count * (t + 1) / shares; ++i) {
        if (!fresh[i]) continue;
        for (std::size_t j = 0; j < width; ++j) relation.columns[j][to] = data[i * width + j];
        ++to;
      }
    });
    relation.rows += added;
    if (added > 0) relation.distinct = false;
  } else {
    // A trailing partial row, if any, is ignored, like the floor in `count` above.
    for (std::size_t at = 0; at + width <= rows.size(); at += width) {
      const Id* values = rows.data() + at;
      std::size_t i = hash(values, width) & (slots_.size() - 1);
      bool found = false;
      for (; slots_[i] != 0; i = (i + 1) & (slots_.size() - 1))
        if (holds(relation, slots_[i] - 1, values)) {
          found = true;
          break;
        }
      if (found) continue;
      relation.append(values);
      insert(relation, relation.rows - 1);
      ++added;
    }
  }
  if (added > 0) relation.verbatim = {};
  // Restores the flag read at entry, whatever the appends above did to it.
  relation.mayRepeat = mayRepeat;
  return added;
}

bool RuleState::unchanged(const std::vector<Relation>& relations) const {
  // A rule that has not run, or whose rows are refused, is never reported unchanged.
  if (!ran || refused) return false;
  for (const auto& [relation, rows] : reads)
    if (relations[relation].rows != rows) return false;
  return true;
}

PassResult RunSemiNaive(const AnalysedRule& rule, const RulePlan& plan,
                        std::vector<Relation>& relations, ValueStore& store, HeadRows& head,
                        RuleState& state, bool keep, std::ostream& console,
                        const RuleWarnings& warn, Parallelism parallelism) {
  PassResult result;
  const std::size_t width = plan.output.size();
  std::vector<std::size_t> now;  // per scan: the rows of its relation as this run starts
  for (const ScanPlan& scan : plan.scans) now.push_back(relations[scan.relation].rows);
  std::vector<std::size_t>& seen = state.seen;
  // `seen` is empty before the first run, so its size differs from the scan count.
  const bool firstRun = seen.size() != now.size();
  state.ran = true;
  state.refused = plan.refused;

  PodVector<Id> rows;
  // Each run's rows are added to one buffer; the first is moved in rather than copied.
  auto derive = [&](DeltaRun run, const std::vector<RowRange>* ranges) {
    PodVector<Id> more = DeriveRows(plan, relations, store, run.record, ranges, nullptr, parallelism,
                                    keep ? &state.keep : nullptr);
    NoteRepeats(plan, run.record, relations);
    run.record.derived = width == 0 ? 0 : more.size() / width;
    if (rows.empty()) rows = std::move(more);
    else rows.append(more.begin(), more.end());
    result.runs.push_back(std::move(run));
  };
  if (firstRun || plan.refused) {
    derive({}, nullptr);
  } else {
    for (std::size_t a = 0; a < now.size(); ++a) {
      // Scans whose relation has not grown need no run.
      if (seen[a] >= now[a]) continue;
      std::vector<RowRange> ranges(now.size());
      // Every scan reads up to its row count at the start of this run, and scan `a` only its new
      // rows; e.g. seen {10, 4}, now {12, 4} gives one run, scan 0 reading [10, 12), scan 1 [0,
      // 4).
      for (std::size_t b = 0; b < now.size(); ++b) ranges[b].to = now[b];
      ranges[a].from = seen[a];
      derive({false, a, ranges[a], {}}, &ranges);
    }
  }
  // Updated before the merge, so rows the merge appends lie past `now` and count as new in the
  // next run.
  seen = now;
  result.derived = width == 0 ? 0 : rows.size() / width;
  if (plan.refused) {
    // Refused rows are only reported; the head relation is left as it is.
    result.refused = Refuse(rows, width, store, console);
    if (result.refused > 0) WarnRefusedRows(warn, rule.head.table);
    return result;
  }
  Id empty;
  // Warns when a one-column head receives the store's id of the empty value.
  if (width == 1 && store.find("", empty) && std::find(rows.begin(), rows.end(), empty) != rows.end())
    WarnEmptyValue(warn, rule.head.table);
  const StageClock::time_point merging = StageClock::now();
  // The merge drops rows derived twice, including those found by more than one delta run in this
  // pass.
  result.added = head.merge(relations[plan.head], rows, parallelism);
  result.mergeSeconds = SecondsSince(merging);
  return result;
}

}  // namespace ruletab
