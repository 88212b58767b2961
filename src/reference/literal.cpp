/*
 * Runs a whole program by the reference evaluation. It builds Rule objects from the rule section,
 * reads every remaining table, and points each rule at the shared table list, its diagnostics and
 * the streams. The rules are then evaluated in order, once, or in fixpoint mode in repeated passes
 * until a pass leaves every table's set of distinct rows unchanged. Finally every table is written
 * to the console and, when given, to the file.
 */
#include "reference/literal.h"

#include <set>
#include <vector>

#include "base/diagnostics.h"
#include "base/progress.h"
#include "reference/rule.h"
#include "reference/table.h"
#include "text/lines.h"

namespace ruletab {

namespace {

// The distinct rows of every table, to tell whether a pass of the reference evaluation added
// any.
std::vector<std::set<Row>> RowSets(const TableList& tables) {
  std::vector<std::set<Row>> sets;
  for (const Table& table : tables) {
    std::set<Row>& rows = sets.emplace_back();
    for (std::size_t r = 0; r < table.rowNumber(); ++r) rows.insert(table.getRow(r));
  }
  return sets;
}

}  // namespace

int RunLiteral(LineReader& in, const RuleSection& section, std::ostream* file,
               std::ostream& console, Diagnostics& diag, Progress& progress,
               std::ostream* explain, bool fixpoint) {
  std::vector<Rule> rules;
  for (const RuleLine& line : section.rules) rules.emplace_back(line.text, line.line);
  TableList tables;
  while (!in.eof()) {
    Table table;
    if (ReadTable(in, table)) tables.push_back(std::move(table));
  }
  const ProgramHeads heads = HeadsOf(section.rules);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    Rule& rule = rules[i];
    rule.setTables(tables);
    rule.setDiagnostics(section.warningsFor(i, diag));
    rule.setExplain(explain);
    rule.setConsole(console);
    rule.setContext(RuleContext{&heads, fixpoint, section.tableLinesFrom()});
  }
  std::size_t derived = 0;
  for (std::size_t pass = 1;; ++pass) {
    // The snapshot is taken only in fixpoint mode; comparing sets ignores row order and
    // duplicates.
    const std::vector<std::set<Row>> before = fixpoint ? RowSets(tables) : std::vector<std::set<Row>>{};
    for (std::size_t i = 0; i < rules.size(); ++i) {
      Rule& rule = rules[i];
      if (fixpoint) progress.evaluatingPass(pass, i + 1, rules.size(), derived);
      else progress.evaluating(i + 1, rules.size(), derived);
      // Diagnostics are cut off after the first pass, so each warning is given once.
      if (pass > 1) rule.setDiagnostics(nullptr);
      const long head = tables.indexOf(AtomTable(rule.getText()));
      const std::size_t rowsBefore = head < 0 ? 0 : tables[head].rowNumber();
      if (!WithinMemory(section.rules[i], diag, explain != nullptr, [&] { rule.Eval(); })) return 1;
      const std::size_t rowsAfter = rule.getHeadTable()->rowNumber();
      // This count is only for the progress line; a head table created during Eval counts from
      // zero rows.
      derived += rowsAfter > rowsBefore ? rowsAfter - rowsBefore : 0;
    }
    if (!fixpoint) break;
    const std::vector<std::set<Row>> after = RowSets(tables);
    bool added = false;
    for (std::size_t t = 0; t < after.size() && !added; ++t)
      added = t < before.size() ? after[t] != before[t] : !after[t].empty();
    if (!added) break;
  }
  for (std::size_t i = 0; i < tables.size(); ++i) {
    progress.writing(i + 1, tables.size());
    console << tables[i] << '\n';
    if (file != nullptr) *file << tables[i] << '\n';
  }
  return 0;
}

}  // namespace ruletab
