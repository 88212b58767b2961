// Evaluation to a fixpoint (--fixpoint): the rules in file order, pass after pass, until a
// whole pass adds no row to any table. Rules are monotone (conditions only filter, bindings only
// add constants), and every value a rule derives comes from the input or the rule's constants,
// so the passes end, at the least fixpoint, whatever order the rows are derived in.
//
// Semi-naive: a rule's first run reads every row; after that, it runs once per body atom whose
// relation has grown since the rule last ran, that atom reading only the new rows and the
// others every row. A combination of rows that holds no new row was already derived by the
// rule's last run, so each run derives exactly the rows a full re-run would add. Rules whose
// rows are all refused for their width never change a table; they run in full every pass, so
// that they report what a full re-run reports.
//
// During the passes the head relations only grow at their end (the positions of old rows never
// change, which is what lets a rule find its new rows by position) and a HeadRows per head keeps
// them distinct; the caller sorts them once at the end, which gives the order and content a
// single-pass run gives every head table.
#ifndef RULETAB_FIXPOINT_H_
#define RULETAB_FIXPOINT_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "front/analysis.h"
#include "base/pod_vector.h"
#include "engine/executor.h"
#include "engine/plan.h"
#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/value_store.h"

namespace ruletab {

// The distinct rows of one relation, kept across the passes and extended by each pass's new
// rows only. Rows of one or two values are held as one 64-bit key each, in shards picked by
// the top bits of the key's hash: a pass's rows are first put in the order of their shards, so
// that threads check a shard each at a time (its slots stay in the caches meanwhile), and the
// rows found new are then appended in the order they came, the same for any number of threads.
// Wider rows are held by position (the relation's columns are read to compare them), on one
// thread. The relation must outlive the set and may only grow at its end, through merge().
class HeadRows {
 public:
  explicit HeadRows(const Relation& relation, Parallelism parallelism = {});
  // Appends to `relation` every row of `rows` (`relation.arity()` ids each) that it does not
  // hold yet, once, in the order they come; returns how many were appended.
  std::size_t merge(Relation& relation, const PodVector<Id>& rows, Parallelism parallelism = {});
  // The bytes the set holds.
  std::size_t bytes() const;

 private:
  // One shard of the keys: open addressing, linear probing.
  struct Shard {
    std::vector<std::uint64_t> slots;  // a key, or kEmptySlot
    std::size_t used = 0;              // keys held, the one in `holdsEmptyKey` included
    bool holdsEmptyKey = false;        // the key equal to kEmptySlot is held
    bool insert(std::uint64_t key, std::uint64_t hash);  // false: it was there
    void grow();
  };
  static constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};
  static constexpr unsigned kShardBits = 10;
  // A set holds its keys in one shard until a merge would bring it to this many: a program of
  // many small head tables keeps a table each, not a thousand.
  static constexpr std::size_t kOneShardKeys = std::size_t{1} << 15;

  // Moves the keys of the one shard into 1 << kShardBits shards.
  void spreadOverShards();

  // Inserts key(i) for i below `count`; fresh[i] (zero on entry) is set where key(i) was new
  // (of equal keys, the first).
  template <class Key>
  void insertKeys(std::size_t count, Key key, std::uint8_t* fresh, Parallelism parallelism);

  // Rows held by position, for rows wider than two values.
  std::uint64_t hash(const Relation& relation, std::size_t row) const;
  std::uint64_t hash(const Id* row, std::size_t width) const;
  bool holds(const Relation& relation, std::size_t row, const Id* values) const;
  void insert(const Relation& relation, std::size_t row);
  void grow(const Relation& relation);

  bool packed_ = false;               // rows are held as keys, in `shards_`
  std::vector<Shard> shards_;         // when packed: 1 << shardBits_ of them
  unsigned shardBits_ = 0;            // the top bits of a key's hash that pick its shard
  std::vector<std::uint32_t> slots_;  // when not: row position + 1; 0 for an empty slot
  std::size_t used_ = 0;              // rows indexed in `slots_`
};

// One run of a rule's plan within a pass: every scan reading every row (its first run), or
// one scan reading only its relation's new rows.
struct DeltaRun {
  bool full = true;       // every scan read every row
  std::size_t scan = 0;   // when not full: the scan that read the new rows
  RowRange rows;          // ... and which rows those were
  Execution record;       // what ran
};

// What one rule did in one pass.
struct PassResult {
  std::size_t derived = 0;     // rows derived, duplicates included
  std::size_t added = 0;       // rows new to the head table
  std::size_t refused = 0;     // distinct rows refused for their width
  std::vector<DeltaRun> runs;  // the runs of its plan, in order
  double mergeSeconds = 0;     // the time taken to find the new rows and add them
};

// What the passes keep of one rule between its runs.
struct RuleState {
  bool ran = false;      // it has run
  bool refused = false;  // its rows are refused for their width: it runs in full every pass
  // Every relation named like a table of its body, with its rows as the rule last ran (set by
  // the caller: a table the body names may be made after the rule's run).
  std::vector<std::pair<std::size_t, std::size_t>> reads;
  std::vector<std::size_t> seen;  // per scan: the rows of its relation the last run read
  KeptScans keep;        // its scans of relations no rule writes, and their indexes
  // Whether the tables it reads are as its last run left them: running it again could add
  // nothing (a rule with refused rows reports them every pass, so it always runs).
  bool unchanged(const std::vector<Relation>& relations) const;
};

// Runs one rule once in a pass. `state.seen` holds, per scan, the rows of its relation the
// rule's last run read (empty before its first run) and is updated; `state.keep`, unless
// `keep` is false, is where scans of relations no rule writes are kept. `head` indexes the head
// relation of the plan.
PassResult RunSemiNaive(const AnalysedRule& rule, const RulePlan& plan,
                        std::vector<Relation>& relations, ValueStore& store, HeadRows& head,
                        RuleState& state, bool keep, std::ostream& console,
                        const RuleWarnings& warn, Parallelism parallelism = {});

}  // namespace ruletab

#endif  // RULETAB_FIXPOINT_H_
