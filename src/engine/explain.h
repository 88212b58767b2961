// --explain: what the fast evaluation did with one rule, as EXPLAIN ANALYZE shows a query.
//
// For each rule: the scans (the atom, the filters tested while scanning, rows in and out), the
// joins in the order they ran (the variables matched, which side was hashed, the filters tested
// on the joined rows, the variables carried on, rows out), the projection on the head's columns
// and the merge into the head table (rows derived, new, total), each with its time. Stages that
// did not run because an earlier one found no row are not shown; the line after the last one
// that ran says why the rule stopped.
#ifndef RULETAB_EXPLAIN_H_
#define RULETAB_EXPLAIN_H_

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "front/analysis.h"
#include "engine/executor.h"
#include "engine/plan.h"

namespace ruletab {

void ExplainRun(std::ostream& out, std::string_view inputName, const AnalysedRule& rule,
                const RulePlan& plan, const Execution& run);

// The stages of a run around its rules, so that the times shown add up to the whole: reading
// the rules and tables ("read 3 tables, 19 rows"), writing the result, and the total.
void ExplainStage(std::ostream& out, std::string_view inputName, std::string_view what,
                  double seconds);
std::string TablesAndRows(std::size_t tables, std::size_t rows);

}  // namespace ruletab

#endif  // RULETAB_EXPLAIN_H_
