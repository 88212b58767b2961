#include "engine/explain.h"

#include <cstdio>
#include <string>
#include <vector>

#include "text/table_text.h"

namespace ruletab {

namespace {

// A stage's label: a letter or sign and a number.
std::string Label(char kind, std::size_t number) {
  std::string label(1, kind);
  return label += std::to_string(number);
}

std::string Rows(std::size_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

std::string Milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, " (%.3f ms)", seconds * 1000);
  return text;
}

class Explainer {
 public:
  Explainer(std::ostream& out, const AnalysedRule& rule, const RulePlan& plan, const Execution& run)
      : out_(out), rule_(rule), plan_(plan), run_(run) {}

  void explain() {
    if (!plan_.empty.empty()) {
      line("no row can be derived: " + plan_.empty);
    } else if (!run_.constantsPass) {
      line("test " + filters(plan_.constantFilters) + ": fails, so no row is derived");
    } else {
      if (!plan_.constantFilters.empty()) line("test " + filters(plan_.constantFilters) + ": passes");
      conditionsWithoutTest();
      scans();
      joins();
      if (run_.scans.size() == plan_.scans.size() && run_.joins.size() == run_.order.steps.size())
        line("project on " + JoinNames(rule_.projection) + ": " + Rows(run_.derived) +
             Milliseconds(run_.projectSeconds));
    }
    merge();
  }

 private:
  void line(const std::string& text) { out_ << "  " << text << '\n'; }

  static std::string scanName(std::size_t a) { return Label('#', a + 1); }
  static std::string joinName(std::size_t step) { return Label('J', step + 1); }

  std::string filters(const std::vector<std::size_t>& list) const {
    std::string text;
    for (std::size_t f : list)
      text += (text.empty() ? "" : ", ") + rule_.cut.conditions[plan_.filters[f].condition].text;
    return text;
  }
  std::string vars(const std::vector<int>& list) const {
    std::vector<std::string> named;
    for (int v : list) named.push_back(plan_.vars[v]);
    return list.empty() ? "nothing" : JoinNames(named);
  }

  // Bindings become constants of the plan, and comparisons of two constants test nothing.
  void conditionsWithoutTest() {
    for (const ConditionStep& step : rule_.conditions.steps) {
      const std::string& text = rule_.cut.conditions[step.condition].text;
      if (step.kind == ConditionStep::Kind::kBinding)
        line("bind " + rule_.conditions.columns[step.left.column] + " to " + step.constant + " (" +
             text + ")");
      else if (step.kind == ConditionStep::Kind::kConstantsOnly)
        line(text + " compares two constants: no test");
    }
  }

  void scans() {
    for (std::size_t a = 0; a < run_.scans.size(); ++a) {
      const ScanPlan& scan = plan_.scans[a];
      const Execution::Scan& done = run_.scans[a];
      std::string text = "scan " + scanName(a) + " " + rule_.cut.bodyAtoms[scan.atom].text;
      if (!scan.filters.empty()) text += " where " + filters(scan.filters);
      line(text + ": " + Rows(done.rowsIn) + " in, " + std::to_string(done.rowsOut) + " out" +
           Milliseconds(done.seconds));
      if (done.rowsOut == 0) line("stopped: scan " + scanName(a) + " found no row");
    }
  }

  void joins() {
    const JoinOrder& order = run_.order;
    for (std::size_t i = 0; i < run_.joins.size(); ++i) {
      const JoinStep& step = order.steps[i];
      const Execution::Join& done = run_.joins[i];
      const std::string left = i == 0 ? scanName(order.first) : joinName(i - 1);
      const std::string right = scanName(step.scan);
      std::string text = joinName(i) + " = ";
      if (step.keys.empty()) {
        text += "product " + left + " x " + right;
      } else {
        text += "join " + left + " and " + right + " on " + vars(step.keys) + ", hashing " +
                (done.hashed == Execution::Join::Hashed::kRight ? right : left);
      }
      if (!step.filters.empty()) text += " where " + filters(step.filters);
      text += ", keeping " + vars(step.carried);
      if (done.deduplicated) text += " (distinct)";
      line(text + ": " + Rows(done.leftRows) + " x " + Rows(done.rightRows) + " -> " +
           Rows(done.rowsOut) + Milliseconds(done.seconds));
      if (done.rowsOut == 0 && i + 1 < order.steps.size())
        line("stopped: " + joinName(i) + " found no row");
    }
  }

  void merge() {
    const std::string& head = rule_.head.table;
    std::string text = "merge into " + head + ": " + Rows(run_.derived) + " derived, ";
    if (plan_.refused)
      text += std::to_string(run_.refused) + " refused for their width";
    else
      text += std::to_string(run_.headAfter - run_.headBefore) + " new";
    line(text + "; " + head + " has " + Rows(run_.headAfter) + Milliseconds(run_.mergeSeconds));
  }

  std::ostream& out_;
  const AnalysedRule& rule_;
  const RulePlan& plan_;
  const Execution& run_;
};

}  // namespace

void ExplainRun(std::ostream& out, std::string_view inputName, const AnalysedRule& rule,
                const RulePlan& plan, const Execution& run) {
  out << inputName << ':' << rule.line << ": " << rule.text << '\n';
  Explainer(out, rule, plan, run).explain();
}

void ExplainStage(std::ostream& out, std::string_view inputName, std::string_view what,
                  double seconds) {
  out << inputName << ": " << what << Milliseconds(seconds) << '\n';
}

std::string TablesAndRows(std::size_t tables, std::size_t rows) {
  return std::to_string(tables) + (tables == 1 ? " table, " : " tables, ") + Rows(rows);
}

}  // namespace ruletab
