// The fast planner: an analysed rule (analysis.h) translated into a plan of operations on
// interned ids, kept apart from its execution (executor.h).
//
// The rule is read as a conjunctive query. Every distinct working-column name is a variable;
// a variable named after a constant, or added by a binding, stands for that constant's id.
// Each body atom becomes a scan of its relation that yields the atom's variables and tests,
// while it reads, what its columns alone decide: constant-named columns, columns of the atom
// that share a name, and the filters whose variables it binds. Filters on constants alone are
// tested once, before any scan. The scans are then joined one by one (PlanJoins): each join
// matches the variables the two sides share, tests the filters that become decidable, and
// carries only the variables that later joins, filters or the head still read.
//
// A RulePlan and a JoinOrder are immutable values: what has been done while running them lives
// in the execution. They hold relation positions and ids, never pointers; the ValueStore they
// were made with must be the one they run with.
#ifndef RULETAB_PLAN_H_
#define RULETAB_PLAN_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "front/analysis.h"
#include "engine/relation.h"
#include "engine/value_store.h"

namespace ruletab {

// A value a filter or the head reads: a variable, or a constant's id.
struct PlanOperand {
  int var = -1;  // a variable, or -1 for `value`
  Id value = 0;  // the constant's id when var is -1
  bool isConstant() const { return var < 0; }
};

struct PlanFilter {
  CompareOp op = CompareOp::kEq;
  CompareMode mode = CompareMode::kBytes;
  PlanOperand left, right;
  std::size_t condition = 0;  // the rule's condition it comes from (for the explanation)
};

struct ScanPlan {
  std::size_t atom = 0;                                 // the body atom it reads for
  std::size_t relation = 0;                             // position of the relation read
  std::vector<std::pair<std::size_t, Id>> constants;    // column must hold the value
  std::vector<std::pair<std::size_t, std::size_t>> equal;  // columns that must agree
  std::vector<int> vars;                                // the variables yielded, in order
  std::vector<std::size_t> source;                      // the column each variable comes from
  std::vector<std::size_t> filters;                     // filters tested on the yielded rows
};

struct RulePlan {
  std::string empty;                // why no row can be derived, or empty: the plan runs
  bool refused = false;             // the projection is one column short: rows are refused
  std::size_t head = 0;             // position of the head relation
  std::vector<std::string> vars;    // variable names (the join's distinct names, ascending)
  std::vector<PlanFilter> filters;  // every filter of the rule, in condition order
  std::vector<std::size_t> constantFilters;  // filters on constants alone, tested first
  std::vector<ScanPlan> scans;      // one per body atom, in atom order
  std::vector<PlanOperand> output;  // the head projection
};

// Plans `rule` over `relations` (position i holds the rows of table i, the head included).
// Constants of the rule are kept in `store`. A relation without rows, or a constant no value
// equals, gives an empty plan: the relations and store must be those the plan runs with.
RulePlan MakePlan(const AnalysedRule& rule, const std::vector<Relation>& relations,
                  ValueStore& store);

// The order in which the scans are joined and what each join does.
struct JoinStep {
  std::size_t scan = 0;               // the scan joined in this step
  std::vector<int> keys;              // the variables both sides share (empty: a product)
  std::vector<std::size_t> filters;   // filters tested on the joined rows
  std::vector<int> carried;           // the variables kept, in order
  bool deduplicate = false;           // drop repeated rows (fewer variables, more joins)
};
struct JoinOrder {
  std::size_t first = 0;              // the scan the joins start from
  std::vector<JoinStep> steps;        // one per further scan
};
// Orders the joins by the scans' row counts after their own tests: start from the smallest;
// then always join a scan sharing a variable with what is joined so far, the smallest first,
// and fall back to a product with the smallest only when none shares one.
// REQUIRES: plan.empty is empty and scanRows has one count per scan.
JoinOrder PlanJoins(const RulePlan& plan, const std::vector<std::size_t>& scanRows);

}  // namespace ruletab

#endif  // RULETAB_PLAN_H_
