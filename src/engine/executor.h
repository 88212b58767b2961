// The executor: runs a rule's plan (plan.h) as a pipeline of physical operators on interned
// ids (operators.h): the filters on constants alone, a scan per body atom, the joins in the
// order planned once every scan has run, and the projection on the head's columns.
//
// The plan says what to do and never changes; what was done is the Execution, filled in as the
// operators run: rows in and out of every stage, which side of each join was hashed, the time
// each took. --explain prints the two side by side (explain.h).
//
// A run owns nothing that outlives it but the rows it returns. It reads the plan, the relations
// and the store, which must outlive it; scans of text-only relations intern the values of the
// rows they keep into the store, before any thread of a later stage starts.
#ifndef RULETAB_ENGINE_EXECUTOR_H_
#define RULETAB_ENGINE_EXECUTOR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/pod_vector.h"
#include "engine/frame.h"
#include "engine/hash_index.h"
#include "engine/plan.h"
#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/value_store.h"

namespace ruletab {

class Progress;

// What one run of a plan did.
struct Execution {
  struct Scan {
    std::size_t rowsIn = 0, rowsOut = 0;  // rows read, and rows yielded
    double seconds = 0;                   // its time
    bool noRepeats = false;  // it read every row, tested none away, and found no repeat
    bool kept = false;       // its rows were those an earlier run kept (KeptScans)
  };
  struct Join {
    enum class Hashed { kRight, kLeft, kNone } hashed = Hashed::kNone;  // kNone: a product
    std::size_t leftRows = 0, rightRows = 0, rowsOut = 0;  // rows of each side, and joined
    bool deduplicated = false;  // its repeated rows were dropped (the plan allows it, a sample
                                // of the rows showed some)
    bool keptIndex = false;     // the hashed side's index was one an earlier run kept
    double seconds = 0;         // its time
  };
  bool constantsPass = true;    // the filters on constants alone kept the rule
  std::vector<Scan> scans;      // per scan run, in atom order; fewer when one found no row
  JoinOrder order;              // planned once every scan had run
  std::vector<Join> joins;      // per join run; fewer when a join found no row
  std::size_t derived = 0;      // rows projected on the head, duplicates included
  std::size_t refused = 0;      // distinct rows refused for their width
  std::size_t headBefore = 0;   // distinct head rows before the merge (only when explaining)
  std::size_t headAfter = 0;    // head rows after the merge
  double projectSeconds = 0;    // the projection's time
  double mergeSeconds = 0;      // the merge's time
};

// The clock the stages of an execution are timed by.
using StageClock = std::chrono::steady_clock;
inline double SecondsSince(StageClock::time_point start) {
  return std::chrono::duration<double>(StageClock::now() - start).count();
}

// The rows of a relation a scan reads: [from, to), clipped to the relation's rows.
struct RowRange {
  std::size_t from = 0;      // the first row read
  std::size_t to = SIZE_MAX;  // past the last row read
};

// What the runs of one rule keep across the passes of a fixpoint: the rows a scan yields from a
// relation that no rule writes, and the hash indexes joins build on them, made once and read by
// every later run of the rule in place of making them again, so that a run that reads a few new
// rows of another relation costs in proportion to those. A scan kept is also the side a join
// hashes, whatever the sizes: probing it with the new rows is the cheap way round. The indexes
// refer to the kept frames, which therefore stay where they were made.
struct KeptScans {
  struct Index {
    std::vector<int> positions;        // the key's positions in the frame
    std::unique_ptr<HashIndex> index;  // on the scan's frame
  };
  struct Scan {
    bool made = false;             // `frame` holds the scan's rows
    std::size_t relation = 0;      // the relation read
    std::size_t rows = 0;          // its rows when they were read
    std::vector<int> vars;         // the variables yielded
    std::unique_ptr<Frame> frame;  // the rows yielded
    std::vector<Index> indexes;    // built on `frame` by joins
  };
  std::vector<bool> fixed;   // per relation: no rule writes it, so its scans may be kept
  std::vector<Scan> scans;   // per scan of the rule's plan
};

// Runs `plan` over `relations` and returns the head rows it derives, `plan.output.size()`
// values each, duplicates included. With `ranges` (one per scan), each scan reads only its
// range. What ran is recorded in `record`. Scans of text-only relations intern the values of
// the rows they keep into `store`. With `keep`, scans that read every row of a relation it
// calls fixed are taken from it, or made and kept in it (see KeptScans).
// `progress`, when not null, hears of long scans and joins.
PodVector<Id> DeriveRows(const RulePlan& plan, const std::vector<Relation>& relations,
                         ValueStore& store, Execution& record,
                         const std::vector<RowRange>* ranges = nullptr,
                         Progress* progress = nullptr, Parallelism parallelism = {},
                         KeptScans* keep = nullptr);

// Runs a plan of one scan of a text-only relation, appending its head rows to `text` as lines
// of text (values joined by commas, a line feed after each), duplicates included; returns
// their number. No value is looked up or interned. `emptyValue` is set where a row of one
// value holds the empty one. What ran is recorded in `record`.
// REQUIRES: the plan's one scan reads a text-only relation.
std::size_t DeriveLines(const RulePlan& plan, const std::vector<Relation>& relations,
                        ValueStore& store, Execution& record, PodVector<char>& text,
                        bool& emptyValue, Progress* progress = nullptr, Parallelism parallelism = {});

// The distinct rows `plan` derives over `relations`, sorted, in the columns of its output.
Relation DistinctRows(const RulePlan& plan, const std::vector<Relation>& relations, ValueStore& store);

// Notes in the relations what the scans of `record` found out: a relation that a scan read in
// full without finding a repeated row holds none.
void NoteRepeats(const RulePlan& plan, const Execution& record, std::vector<Relation>& relations);

}  // namespace ruletab

#endif  // RULETAB_ENGINE_EXECUTOR_H_
