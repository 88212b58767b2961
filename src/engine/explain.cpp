/*
 * Turns what one run of a rule did (an Execution) into ExplainStage records, read beside the
 * analysed rule and its plan, and writes them for --explain either as indented text lines or as
 * parts of one JSON document. Explainer lists the stages in the order they ran: constant tests,
 * bindings, scans, joins, the projection and, optionally, the merge. It stops where the record
 * shows a stage found no row. In JSON mode ExplainLog only appends to document_, rules_ and
 * passes_, and total assembles and writes them, so total must be the last call. In text mode each
 * call writes its lines at once.
 */
#include "engine/explain.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "front/program.h"
#include "text/table_text.h"

namespace ruletab {

namespace {

// A stage's label: a letter or sign and a number.
std::string Label(char kind, std::size_t number) {
  // For example, Label('J', 3) yields "J3".
  std::string label(1, kind);
  return label += std::to_string(number);
}

// Rows(1) gives "1 row"; any other count takes the plural, so Rows(0) gives "0 rows".
std::string Rows(std::size_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

std::string TablesAndRows(std::size_t tables, std::size_t rows) {
  return std::to_string(tables) + (tables == 1 ? " table, " : " tables, ") + Rows(rows);
}

// The leading space lets the result be appended straight after a stage's text: 0.0025 seconds
// gives " (2.500 ms)".
std::string Milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, " (%.3f ms)", seconds * 1000);
  return text;
}

// Holds references to the rule, the plan and the record, so all three must outlive it.
class Explainer {
 public:
  Explainer(const AnalysedRule& rule, const RulePlan& plan, const Execution& run, bool merge)
      : rule_(rule), plan_(plan), run_(run), withMerge_(merge) {}

  std::vector<ExplainStage> explain() {
    // A non-empty plan_.empty is the planner's reason that no row can come out, so no scan, join
    // or projection is listed, only that reason and the merge.
    if (!plan_.empty.empty()) {
      note("note", "no row can be derived: " + plan_.empty);
    } else if (!run_.constantsPass) {
      note("test", "test " + filters(plan_.constantFilters) + ": fails, so no row is derived");
    } else {
      if (!plan_.constantFilters.empty()) note("test", "test " + filters(plan_.constantFilters) + ": passes");
      conditionsWithoutTest();
      scans();
      joins();
      // The projection is shown only if no scan or join stopped early. Its input is the last join,
      // or, with no joins, the first scan of the join order.
      if (run_.scans.size() == plan_.scans.size() && run_.joins.size() == run_.order.steps.size()) {
        const std::string last = run_.joins.empty() ? scanName(run_.order.first) : joinName(run_.joins.size() - 1);
        add({"project", "", "project on " + JoinNames(rule_.projection) + ": " + Rows(run_.derived), {last},
             {{"rows_out", run_.derived}}, run_.projectSeconds});
      }
    }
    if (withMerge_) merge();
    // stages_ is moved out, so explain is meant to be called once per Explainer.
    return std::move(stages_);
  }

 private:
  void add(ExplainStage stage) { stages_.push_back(std::move(stage)); }
  // A remark has no label, inputs or counts, and seconds -1 keeps a time off its line.
  void note(const char* kind, std::string text) { add({kind, "", std::move(text), {}, {}, -1}); }

  // Stages are numbered from 1 for display: scan index 0 is "#1" and join step 0 is "J1".
  static std::string scanName(std::size_t a) { return Label('#', a + 1); }
  static std::string joinName(std::size_t step) { return Label('J', step + 1); }

  std::string filters(const std::vector<std::size_t>& list) const {
    std::string text;
    for (std::size_t f : list) {
      if (!text.empty()) text += ", ";
      // Each entry indexes plan_.filters, whose condition in turn indexes the texts of the rule's
      // cut conditions.
      text += rule_.cut.conditions[plan_.filters[f].condition].text;
    }
    return text;
  }
  std::string vars(const std::vector<int>& list) const {
    std::vector<std::string> named;
    for (int v : list) named.push_back(plan_.vars[v]);
    // An empty list reads as "nothing", as when a join carries no variable on.
    return list.empty() ? "nothing" : JoinNames(named);
  }

  // Bindings become constants of the plan, and comparisons of two constants test nothing.
  void conditionsWithoutTest() {
    // Bindings and comparisons of two constants become constants of the plan, so they appear here
    // as untimed remarks, not as stages with rows.
    for (const ConditionStep& step : rule_.conditions.steps) {
      const std::string& text = rule_.cut.conditions[step.condition].text;
      if (step.kind == ConditionStep::Kind::kBinding)
        note("bind", "bind " + rule_.conditions.columns[step.left.column] + " to " + step.constant + " (" + text + ")");
      else if (step.kind == ConditionStep::Kind::kConstantsOnly)
        note("test", text + " compares two constants: no test");
    }
  }

  void scans() {
    // Only the scans that ran are in run_.scans. The one that yielded no row is the last, and the
    // note after it says why the rest are missing.
    for (std::size_t a = 0; a < run_.scans.size(); ++a) {
      const ScanPlan& scan = plan_.scans[a];
      const Execution::Scan& done = run_.scans[a];
      std::string text = "scan " + scanName(a) + " " + rule_.cut.bodyAtoms[scan.atom].text;
      if (!scan.filters.empty()) text += " where " + filters(scan.filters);
      if (done.kept) text += " (kept)";
      add({"scan", scanName(a), text + ": " + Rows(done.rowsIn) + " in, " + std::to_string(done.rowsOut) + " out",
           {}, {{"rows_in", done.rowsIn}, {"rows_out", done.rowsOut}}, done.seconds});
      if (done.rowsOut == 0) note("note", "stopped: scan " + scanName(a) + " found no row");
    }
  }

  void joins() {
    const JoinOrder& order = run_.order;
    for (std::size_t i = 0; i < run_.joins.size(); ++i) {
      const JoinStep& step = order.steps[i];
      const Execution::Join& done = run_.joins[i];
      // The first join reads the first scan of the join order on its left, and each later join
      // reads the previous join's output.
      const std::string left = i == 0 ? scanName(order.first) : joinName(i - 1);
      const std::string right = scanName(step.scan);
      std::string text = joinName(i) + " = ";
      if (step.keys.empty()) {
        text += "product " + left + " x " + right;
      } else {
        text += "join " + left + " and " + right + " on " + vars(step.keys) + ", hashing " +
                (done.hashed == Execution::Join::Hashed::kRight ? right : left);
        if (done.keptIndex) text += " (index kept)";
      }
      if (!step.filters.empty()) text += " where " + filters(step.filters);
      text += ", keeping " + vars(step.carried);
      if (done.deduplicated) text += " (distinct)";
      add({step.keys.empty() ? "product" : "join", joinName(i),
           text + ": " + Rows(done.leftRows) + " x " + Rows(done.rightRows) + " -> " + Rows(done.rowsOut),
           {left, right},
           {{"rows_left", done.leftRows}, {"rows_right", done.rightRows}, {"rows_out", done.rowsOut}},
           done.seconds});
      // When the last join yields no row there is nothing left to skip, so no note is added; the
      // projection then shows 0 rows.
      if (done.rowsOut == 0 && i + 1 < order.steps.size()) note("note", "stopped: " + joinName(i) + " found no row");
    }
  }

  void merge() {
    const std::string& head = rule_.head.table;
    std::string text = "merge into " + head + ": " + Rows(run_.derived) + " derived, ";
    // With a refusing plan the new count is reported as 0. Otherwise it is the growth of the head,
    // e.g. headBefore 100 and headAfter 120 give 20 new.
    const std::size_t added = plan_.refused ? 0 : run_.headAfter - run_.headBefore;
    if (plan_.refused)
      text += std::to_string(run_.refused) + " refused for their width";
    else
      text += std::to_string(added) + " new";
    add({"merge", "", text + "; " + head + " has " + Rows(run_.headAfter), {},
         {{"rows_derived", run_.derived}, {"rows_new", added}, {"rows_refused", run_.refused},
          {"head_rows", run_.headAfter}},
         run_.mergeSeconds});
  }

  const AnalysedRule& rule_;
  const RulePlan& plan_;
  const Execution& run_;
  bool withMerge_;  // the merge is the last stage
  std::vector<ExplainStage> stages_;
};

// No parentheses or unit, so the text stands as a JSON number.
std::string JsonMs(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds * 1000);
  return text;
}

// Count names go in unescaped, since they are always literals from Explainer. A stage with
// negative seconds gets no "ms" member.
std::string StageJson(const ExplainStage& stage) {
  std::string out = "{\"kind\":" + JsonString(stage.kind) + ",\"label\":" + JsonString(stage.label) +
                    ",\"text\":" + JsonString(stage.text) + ",\"inputs\":[";
  for (std::size_t i = 0; i < stage.inputs.size(); ++i) {
    if (i > 0) out += ',';
    out += JsonString(stage.inputs[i]);
  }
  out += ']';
  for (const auto& [name, count] : stage.counts) out += ",\"" + name + "\":" + std::to_string(count);
  if (stage.seconds >= 0) out += ",\"ms\":" + JsonMs(stage.seconds);
  return out + '}';
}

}  // namespace

std::vector<ExplainStage> ExplainStages(const AnalysedRule& rule, const RulePlan& plan,
                                        const Execution& run, bool merge) {
  return Explainer(rule, plan, run, merge).explain();
}

// read writes document_'s first member without a leading comma, and passes and wrote then append
// with a comma, so read is expected before them.
void ExplainLog::read(std::size_t rules, std::size_t tables, std::size_t rows, double seconds) {
  if (json_) {
    document_ += "\"input\":" + JsonString(inputName_) + ",\"read\":{\"rules\":" + std::to_string(rules) +
                 ",\"tables\":" + std::to_string(tables) + ",\"rows\":" + std::to_string(rows) +
                 ",\"ms\":" + JsonMs(seconds) + "}";
    return;
  }
  out_ << inputName_ << ": read " << rules << (rules == 1 ? " rule, " : " rules, ")
       << TablesAndRows(tables, rows) << Milliseconds(seconds) << '\n';
}

// Each rule's object is appended to rules_ with a separating comma, and total later wraps them in
// the "rules" array.
void ExplainLog::rule(const AnalysedRule& rule, const RulePlan& plan, const Execution& run, double seconds) {
  const std::vector<ExplainStage> stages = ExplainStages(rule, plan, run);
  if (json_) {
    if (!rules_.empty()) rules_ += ',';
    rules_ += "{\"line\":" + std::to_string(rule.line) + ",\"text\":" + JsonString(rule.text) +
              ",\"head\":" + JsonString(rule.head.table) + ",\"ms\":" + JsonMs(seconds) + ",\"stages\":[";
    for (std::size_t i = 0; i < stages.size(); ++i) {
      if (i > 0) rules_ += ',';
      rules_ += StageJson(stages[i]);
    }
    rules_ += "]}";
    return;
  }
  out_ << inputName_ << ':' << rule.line << ": " << rule.text << '\n';
  for (const ExplainStage& stage : stages)
    out_ << "  " << stage.text << (stage.seconds >= 0 ? Milliseconds(stage.seconds) : "") << '\n';
}

void ExplainLog::pass(std::size_t pass, const RuleLine& rule, const AnalysedRule& analysed,
                      const RulePlan& plan, const PassResult& result, double seconds) {
  const std::string& head = analysed.head.table;
  std::string merge = "merge into " + head + ": " + Rows(result.derived) + " derived, ";
  if (plan.refused) merge += std::to_string(result.refused) + " refused for their width";
  else merge += std::to_string(result.added) + " new";
  // Shows the range one-based and inclusive: rows from 10 to 15 read as "5 rows (11 to 15)".
  auto delta = [&](const DeltaRun& run) {
    return "new rows of " + Label('#', run.scan + 1) + " " +
           analysed.cut.bodyAtoms[plan.scans[run.scan].atom].text + ": " +
           Rows(run.rows.to - run.rows.from) + " (" + std::to_string(run.rows.from + 1) + " to " +
           std::to_string(run.rows.to) + ")";
  };
  if (json_) {
    if (!passes_.empty()) passes_ += ',';
    passes_ += "{\"pass\":" + std::to_string(pass) + ",\"line\":" + std::to_string(rule.line) +
               ",\"text\":" + JsonString(rule.text) + ",\"skipped\":false,\"rows_derived\":" +
               std::to_string(result.derived) + ",\"rows_new\":" + std::to_string(result.added) +
               ",\"ms\":" + JsonMs(seconds) + ",\"runs\":[";
    for (std::size_t r = 0; r < result.runs.size(); ++r) {
      const DeltaRun& run = result.runs[r];
      if (r > 0) passes_ += ',';
      // A run over every row gets the fixed text "every row" and no delta members; a run over one
      // scan's new rows also records the scan label and its zero-based range.
      passes_ += "{\"reads\":" + (run.full ? std::string("\"every row\"") : JsonString(delta(run)));
      if (!run.full)
        passes_ += ",\"delta_scan\":" + JsonString(Label('#', run.scan + 1)) + ",\"delta_from\":" +
                   std::to_string(run.rows.from) + ",\"delta_to\":" + std::to_string(run.rows.to);
      passes_ += ",\"stages\":[";
      // Each run's stages are listed without a merge, because a pass merges once for all its runs,
      // and that merge is reported after them.
      const std::vector<ExplainStage> stages = ExplainStages(analysed, plan, run.record, false);
      for (std::size_t i = 0; i < stages.size(); ++i) {
        if (i > 0) passes_ += ',';
        passes_ += StageJson(stages[i]);
      }
      passes_ += "]}";
    }
    passes_ += "],\"merge\":{\"text\":" + JsonString(merge) + ",\"ms\":" + JsonMs(result.mergeSeconds) + "}}";
    return;
  }
  out_ << "pass " << pass << ": " << inputName_ << ':' << rule.line << ": " << rule.text << ": "
       << result.derived << " derived, " << result.added << " new\n";
  for (const DeltaRun& run : result.runs) {
    out_ << "  " << (run.full ? std::string("every row") : delta(run)) << '\n';
    for (const ExplainStage& stage : ExplainStages(analysed, plan, run.record, false))
      out_ << "    " << stage.text << (stage.seconds >= 0 ? Milliseconds(stage.seconds) : "") << '\n';
  }
  out_ << "  " << merge << Milliseconds(result.mergeSeconds) << '\n';
}

// In JSON, a skipped rule gets the same members as a run one, with zeros, an empty runs array and
// skipped set true, so readers need no special shape.
void ExplainLog::skipped(std::size_t pass, const RuleLine& rule) {
  if (json_) {
    if (!passes_.empty()) passes_ += ',';
    passes_ += "{\"pass\":" + std::to_string(pass) + ",\"line\":" + std::to_string(rule.line) +
               ",\"text\":" + JsonString(rule.text) +
               ",\"skipped\":true,\"rows_derived\":0,\"rows_new\":0,\"ms\":0.000,\"runs\":[]}";
    return;
  }
  out_ << "pass " << pass << ": " << inputName_ << ':' << rule.line << ": " << rule.text
       << ": skipped, no table it reads has new rows\n";
}

void ExplainLog::passes(std::size_t count) {
  if (json_) {
    // The leading comma assumes read already put a first member into document_.
    document_ += ",\"passes\":" + std::to_string(count);
    return;
  }
  out_ << "fixpoint after " << count << " passes\n";
}

void ExplainLog::wrote(std::size_t tables, std::size_t rows, double seconds) {
  if (json_) {
    document_ += ",\"write\":{\"tables\":" + std::to_string(tables) + ",\"rows\":" + std::to_string(rows) +
                 ",\"ms\":" + JsonMs(seconds) + "}";
    return;
  }
  out_ << inputName_ << ": wrote " << TablesAndRows(tables, rows) << Milliseconds(seconds) << '\n';
}

void ExplainLog::total(double seconds) {
  if (!json_) {
    out_ << inputName_ << ": total" << Milliseconds(seconds) << '\n';
    return;
  }
  // If read was never called, the document is opened here with the input name, so the object still
  // starts with a member before the appended ones.
  if (document_.empty()) document_ = "\"input\":" + JsonString(inputName_);
  out_ << "{\"explain\":1," << document_ << ",\"rules\":[" << rules_ << "],\"pass_runs\":[" << passes_
       << "],\"total_ms\":" << JsonMs(seconds) << "}\n";
}


}  // namespace ruletab
