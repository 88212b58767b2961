// --explain: what the fast evaluation did with one rule, as EXPLAIN ANALYZE shows a query.
//
// For each rule: the scans (the atom, the filters tested while scanning, rows in and out), the
// joins in the order they ran (the variables matched, which side was hashed, the filters tested
// on the joined rows, the variables carried on, rows out), the projection on the head's columns
// and the merge into the head table (rows derived, new, total), each with its time. Stages that
// did not run because an earlier one found no row are not shown; the line after the last one
// that ran says why the rule stopped. With --fixpoint, the same for every run of a rule in
// every pass: which rows it read (every row, or one scan's new rows), the stages, which scans
// and indexes were kept from an earlier pass, and the merge; and the rules a pass skipped.
#ifndef RULETAB_EXPLAIN_H_
#define RULETAB_EXPLAIN_H_

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "front/analysis.h"
#include "engine/executor.h"
#include "engine/fixpoint.h"
#include "engine/plan.h"

namespace ruletab {

struct RuleLine;

// One stage of a rule as --explain shows it: a scan, a join, the projection, the merge, or a
// remark (a test of constants, a binding, where the rule stopped).
struct ExplainStage {
  std::string kind;     // "scan", "join", "product", "project", "merge", "test", "bind", "note"
  std::string label;    // "#1" for a scan, "J1" for a join, else empty
  std::string text;     // the line the text form shows, without its time
  std::vector<std::string> inputs;  // the labels of the stages it reads (a join's two sides)
  std::vector<std::pair<std::string, std::size_t>> counts;  // "rows_in", "rows_out", ...
  double seconds = -1;  // its time; negative when it has none
};

// The stages of one rule's run, in the order the text form lists them; the merge into the head
// last, unless `merge` is false.
std::vector<ExplainStage> ExplainStages(const AnalysedRule& rule, const RulePlan& plan,
                                        const Execution& run, bool merge = true);

// What --explain says about a run: as lines while it goes (text), or, for tools and the
// browser's picture of the plan, as one JSON document written when the run is done (its shape
// is documented in docs/explain-json.md). `out` must outlive the log.
class ExplainLog {
 public:
  ExplainLog(std::ostream& out, std::string_view inputName, bool json)
      : out_(out), inputName_(inputName), json_(json) {}

  void read(std::size_t rules, std::size_t tables, std::size_t rows, double seconds);
  void rule(const AnalysedRule& rule, const RulePlan& plan, const Execution& run, double seconds);
  // A rule's run in a pass of --fixpoint: its totals, then each run of its plan (on every row,
  // or on one scan's new rows) with its stages, then the merge.
  void pass(std::size_t pass, const RuleLine& rule, const AnalysedRule& analysed,
            const RulePlan& plan, const PassResult& result, double seconds);
  // A rule a pass did not run: no table it reads has a row its last run did not read.
  void skipped(std::size_t pass, const RuleLine& rule);
  void passes(std::size_t count);
  void wrote(std::size_t tables, std::size_t rows, double seconds);
  void total(double seconds);  // the last call: the JSON document is written here

 private:
  std::ostream& out_;
  std::string inputName_;
  bool json_;
  std::string document_;   // JSON: the members so far, after the opening brace
  std::string rules_;      // JSON: the rules' objects so far, comma separated
  std::string passes_;     // JSON: the passes' rule runs so far, comma separated
};

}  // namespace ruletab


#endif  // RULETAB_EXPLAIN_H_
