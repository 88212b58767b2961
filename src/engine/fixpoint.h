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
// change, which is what lets a rule find its new rows by position) and a RowSet per head keeps
// them distinct; the caller sorts them once at the end, which gives the order and content a
// single-pass run gives every head table.
#ifndef RULETAB_FIXPOINT_H_
#define RULETAB_FIXPOINT_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "front/analysis.h"
#include "engine/plan.h"
#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/value_store.h"

namespace ruletab {

// The distinct rows of one relation, found by hashing their ids. Holds row positions only:
// the relation must outlive the set and may only grow at its end, through merge().
class RowSet {
 public:
  explicit RowSet(const Relation& relation);
  // Appends to `relation` every row of `rows` (`relation.arity()` ids each) that it does not
  // hold yet; returns how many were appended.
  std::size_t merge(Relation& relation, const PodVector<Id>& rows);

 private:
  std::uint64_t hash(const Relation& relation, std::size_t row) const;
  std::uint64_t hash(const Id* row, std::size_t width) const;
  bool holds(const Relation& relation, std::size_t row, const Id* values) const;
  void insert(const Relation& relation, std::size_t row);
  void grow(const Relation& relation);

  std::vector<std::uint32_t> slots_;  // row position + 1; 0 for an empty slot
  std::size_t used_ = 0;              // rows indexed
};

// What one rule did in one pass.
struct PassResult {
  std::size_t derived = 0;  // rows derived, duplicates included
  std::size_t added = 0;    // rows new to the head table
  std::size_t refused = 0;  // distinct rows refused for their width
};

// Runs one rule once in a pass. `seen` holds, per body atom, the rows of its relation the
// rule's last run read (empty before its first run) and is updated. `head` indexes the head
// relation of the plan.
PassResult RunSemiNaive(const AnalysedRule& rule, const RulePlan& plan,
                        std::vector<Relation>& relations, ValueStore& store, RowSet& head,
                        std::vector<std::size_t>& seen, std::ostream& console,
                        const RuleWarnings& warn, Parallelism parallelism = {});

}  // namespace ruletab

#endif  // RULETAB_FIXPOINT_H_
