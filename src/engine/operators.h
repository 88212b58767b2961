// The physical operators the executor (executor.h) runs a plan with, one to a file:
//   text_scan.cpp  a scan of a text-only relation: rows cut from its text and tested on their
//                  bytes, ids made only for the rows kept (and, for a head that takes lines,
//                  the rows kept as lines of text, no id made at all);
//   id_scan.cpp    a scan of a relation of ids;
//   hash_join.cpp  a hash join of two frames (a product where they share no variable).
// Each is a function of what the run gives every operator (OperatorContext) and its own
// inputs, returning the frame it makes; threads, batching and prefetching stay inside it.
//
// An operator reads the plan, the relations and the store through the context, which must
// outlive the call, and owns nothing once it returns but the frame it made. Only a scan of text
// changes the store, and only on the calling thread while no other thread reads it unguarded
// (see InternInRounds). Operators record nothing in the Execution themselves, but for the join's
// own stage record: the executor times the scans and drops their repeated rows.
#ifndef RULETAB_ENGINE_OPERATORS_H_
#define RULETAB_ENGINE_OPERATORS_H_

#include <cstddef>
#include <vector>

#include "base/pod_vector.h"
#include "engine/executor.h"
#include "engine/frame.h"
#include "engine/plan.h"
#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/value_store.h"

namespace ruletab {

class Progress;

// What the run gives every operator.
struct OperatorContext {
  const RulePlan& plan;                    // the plan run
  const std::vector<Relation>& relations;  // the rows it reads
  ValueStore& store;        // interned into only while scanning text, before any thread starts
  Progress* progress;       // told of long stages; may be null
  Parallelism parallelism;  // threads an operator may use
};

// What a scan reads: its atom's plan, the rows it reads of the relation, and what the scans
// of the rule that ran before it yielded.
struct ScanInput {
  const ScanPlan& scan;              // the scan to run
  RowRange range;                    // the rows it reads
  const std::vector<bool>& yielded;  // per variable: yielded by a scan that ran before
  const std::vector<Frame>& earlier;  // the rows those scans yielded
};

// The rows of the scan's relation that pass every test its columns alone decide, as values of
// the atom's variables: a relation of ids (ScanIds) or a text-only one (ScanText).
Frame ScanIds(const OperatorContext& run, const ScanInput& input);
Frame ScanText(const OperatorContext& run, const ScanInput& input);

// The head rows of a plan of one scan of a text-only relation, as lines of text appended to
// `text` (see DeriveLines); returns their number.
std::size_t ScanTextAsLines(const OperatorContext& run, const ScanPlan& scan,
                            PodVector<char>& text, bool& emptyValue);

// The sides of a join that are kept scans (KeptScans), or null: a join hashes a kept side,
// taking its index from the keep or making it there.
struct JoinKeep {
  KeptScans::Scan* left = nullptr;   // the left side's keep
  KeptScans::Scan* right = nullptr;  // the right side's keep
};

// Joins `left` with `right` on the step's keys, tests the step's filters and keeps the
// variables it carries; what it did goes to `done`.
Frame HashJoin(const OperatorContext& run, const Frame& left, const Frame& right,
               const JoinStep& step, Execution::Join& done, JoinKeep keep = {});

}  // namespace ruletab

#endif  // RULETAB_ENGINE_OPERATORS_H_
