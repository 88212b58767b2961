// Warnings about a rule that need the rows of its join, worked out before the rule runs: the
// comparisons of two variables that leave rows uncompared, and the values with a fraction that
// comparisons of numbers read. The front end words them
// (WarnUntestedRows, analysis.h); counting the rows they concern takes the relations, so it is
// done here, by planning a part of the rule and asking the executor for the rows it derives.
//
// Nothing here changes a relation; the store may gain the values that a scan of a text-only
// relation interns. The warnings go through the RuleWarnings the caller gives, in the order
// of the rule's conditions.
#ifndef RULETAB_ENGINE_ROW_WARNINGS_H_
#define RULETAB_ENGINE_ROW_WARNINGS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/value_store.h"
#include "front/analysis.h"

namespace ruletab {

// Warns about each comparison of two variables that leaves rows uncompared (their left value
// begins with neither a digit nor a quote), with the number of such rows among the distinct
// rows of the rule's join that reach the comparison: the rows the reference evaluation counts.
// Reads the relations only where some value could be such a one.
void WarnUntestedComparisons(const AnalysedRule& rule, const std::vector<Relation>& relations,
                             ValueStore& store, const RuleWarnings& warn);

// The least value (byte order) of a column that has a fraction after its leading integer
// (HasFraction), for WarnFractions. A text-only relation is searched as text, and only the
// lines that hold a '.' are cut.
std::optional<std::string> LeastFraction(const Relation& relation, std::size_t column,
                                         const ValueStore& store);

}  // namespace ruletab

#endif  // RULETAB_ENGINE_ROW_WARNINGS_H_
