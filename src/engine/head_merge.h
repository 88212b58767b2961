// The end of a rule's run by its plan: the rows the executor derives (executor.h) merged into
// the head table, which is left sorted and without repeats; or, where the plan's width refuses
// them, reported instead.
//
// The head relation is the only thing a merge changes; the rows merged are the caller's and
// are let go once merged. A head kept as text stays text while the rows added are few beside
// its own; one that no rule reads can take the rows of a single scan of a text-only table as
// lines of text, never interned. Whatever way the rows go in, the head's rows afterwards are
// the same, in SortUnique's order.
#ifndef RULETAB_ENGINE_HEAD_MERGE_H_
#define RULETAB_ENGINE_HEAD_MERGE_H_

#include <cstddef>
#include <ostream>
#include <vector>

#include "base/pod_vector.h"
#include "engine/executor.h"
#include "engine/plan.h"
#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/value_store.h"
#include "front/analysis.h"

namespace ruletab {

class Progress;

// Reports every distinct refused row with "Rossz muvelet" on `console`; returns their number.
std::size_t Refuse(const PodVector<Id>& rows, std::size_t width, const ValueStore& store,
                   std::ostream& console);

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

#endif  // RULETAB_ENGINE_HEAD_MERGE_H_
