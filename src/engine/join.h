// The execution of a rule plan (plan.h): scans, hash joins and the merge into the head
// relation, on interned ids.
//
// An execution owns nothing that outlives it but the rows it appends to the head relation. It
// reads the plan, the relations and the store, which must outlive it; what it has done (rows
// in and out of every stage, which side of each join was hashed, the time each took) is
// returned in an Execution record, which --explain prints.
#ifndef RULETAB_JOIN_H_
#define RULETAB_JOIN_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "front/analysis.h"
#include "engine/plan.h"
#include "base/pod_vector.h"
#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/value_store.h"

namespace ruletab {

class Progress;

// What one run of a plan did.
struct Execution {
  struct Scan {
    std::size_t rowsIn = 0, rowsOut = 0;
    double seconds = 0;
    bool noRepeats = false;  // it read every row, tested none away, and found no repeat
  };
  struct Join {
    enum class Hashed { kRight, kLeft, kNone } hashed = Hashed::kNone;  // kNone: a product
    std::size_t leftRows = 0, rightRows = 0, rowsOut = 0;
    bool deduplicated = false;  // its repeated rows were dropped (the plan allows it, a sample
                                // of the rows showed some)
    double seconds = 0;
  };
  bool constantsPass = true;    // the filters on constants alone kept the rule
  std::vector<Scan> scans;      // per scan run, in atom order; fewer when one found no row
  JoinOrder order;              // planned once every scan had run
  std::vector<Join> joins;      // per join run; fewer when a join found no row
  std::size_t derived = 0;      // rows projected on the head, duplicates included
  std::size_t refused = 0;      // distinct rows refused for their width
  std::size_t headBefore = 0;   // distinct head rows before the merge (only when explaining)
  std::size_t headAfter = 0;    // head rows after the merge
  double projectSeconds = 0, mergeSeconds = 0;
};

// The rows of a relation a scan reads: [from, to), clipped to the relation's rows.
struct RowRange {
  std::size_t from = 0;
  std::size_t to = SIZE_MAX;
};

// Runs `plan` over `relations` and returns the head rows it derives, `plan.output.size()`
// values each, duplicates included. With `ranges` (one per scan), each scan reads only its
// range. What ran is recorded in `record`. Scans of text-only relations intern the values of
// the rows they keep into `store`.
// `progress`, when not null, hears of long scans and joins.
PodVector<Id> DeriveRows(const RulePlan& plan, const std::vector<Relation>& relations,
                           ValueStore& store, Execution& record,
                           const std::vector<RowRange>* ranges = nullptr,
                           Progress* progress = nullptr, Parallelism parallelism = {});

// Notes in the relations what the scans of `record` found out: a relation that a scan read in
// full without finding a repeated row holds none.
void NoteRepeats(const RulePlan& plan, const Execution& record, std::vector<Relation>& relations);

// Reports every distinct refused row with "Rossz muvelet" on `console`; returns their number.
std::size_t Refuse(const PodVector<Id>& rows, std::size_t width, const ValueStore& store,
                   std::ostream& console);

// Warns about each comparison of two variables that leaves rows uncompared (their left value
// begins with neither a digit nor a quote), with the number of such rows among the distinct
// rows of the rule's join that reach the comparison: the rows the reference evaluation counts.
// Reads the relations only where some value could be such a one.
void WarnUntestedComparisons(const AnalysedRule& rule, const std::vector<Relation>& relations,
                             ValueStore& store, const RuleWarnings& warn);

// Runs `plan` over `relations`, appends the derived rows to the head relation and sorts and
// de-duplicates it. A plan that refuses its rows reports "Rossz muvelet" on `console`, one
// line per distinct row. Warnings that need rows go to `warn`. With `explaining`, the head's
// distinct rows before the merge are counted too.
// Unless `headIsRead` (some rule reads the head table), the rows of one scan of a text-only
// table into an empty head go there as lines of text, sorted as text, their values never
// interned: a rule that only copies rows out of a table makes no ids.
Execution EvalFast(const AnalysedRule& rule, const RulePlan& plan, std::vector<Relation>& relations,
                   ValueStore& store, std::ostream& console, const RuleWarnings& warn,
                   bool explaining = false, Progress* progress = nullptr,
                   Parallelism parallelism = {}, bool headIsRead = true);

}  // namespace ruletab

#endif  // RULETAB_JOIN_H_
