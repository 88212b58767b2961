// Merging derived rows into the head table, by the cheapest way its form allows: into a head
// kept as text, beside its sorted lines; a few rows into a large sorted head, sorted alone and
// merged in; otherwise sorted with the head's own rows. A head that takes lines (HeadTakesLines)
// gets the lines the executor cut, sorted as text.
#include "engine/head_merge.h"
#include "engine/merge.h"
#include "engine/sort.h"

#include <algorithm>
#include <string_view>

namespace ruletab {

namespace {

// Appends the rows, `width` values each, to the head relation.
void Append(Relation& head, const PodVector<Id>& rows, std::size_t width) {
  const std::size_t added = rows.size() / width;
  for (std::size_t j = 0; j < width; ++j) {
    std::vector<Id>& column = head.columns[j];
    column.reserve(column.size() + added);
    for (std::size_t i = j; i < rows.size(); i += width) column.push_back(rows[i]);
  }
  head.rows += added;
  head.distinct = false;
}

// The distinct rows of `rows`, `width` values each, in SortUnique's order.
Relation SortedRows(const PodVector<Id>& rows, std::size_t width, const ValueStore& store) {
  Relation fresh;
  fresh.columns.resize(width);
  Append(fresh, rows, width);
  SortUnique(fresh, store);
  return fresh;
}

// Sorts the head as its form keeps it: as text, or its ids without repeats.
void SortHead(Relation& head, ValueStore& store, Parallelism parallelism) {
  if (head.textOnly) SortText(head, parallelism);
  else if (!head.distinct) SortUnique(head, store, parallelism);
}

// Merges `rows` (`width` values each, not empty) into the head.
void MergeRows(Relation& head, PodVector<Id>& rows, std::size_t width, ValueStore& store,
               Parallelism parallelism) {
  if (head.textOnly) {
    SortText(head, parallelism);
    MergeIntoText(head, SortedRows(rows, width, store), store);
  } else if (head.distinct && rows.size() / width < head.rows / 4) {
    // Few rows into a large sorted table: sort them alone and merge them in.
    MergeDistinct(head, SortedRows(rows, width, store), store);
  } else {
    SortUnique(head, store, parallelism, &rows);
  }
}

// Whether the rows of `plan` can go into its head as lines of text, their values never
// interned: the plan is one scan of a text-only relation, the head is empty (it then holds
// the lines, sorted as text), no value of a row but its last can hold a comma, which would
// cut it in two (a constant's, or the last field of a line), and no line is much longer than
// the one it comes from (no field is copied twice, the constants are short), so that the lines
// take about the room of the table's text at most.
bool HeadTakesLines(const RulePlan& plan, const std::vector<Relation>& relations,
                    const ValueStore& store) {
  constexpr std::size_t kConstantBytes = 64;  // at most, in a head line
  if (!plan.empty.empty() || plan.refused || plan.scans.size() != 1 || plan.output.empty()) return false;
  const ScanPlan& scan = plan.scans[0];
  const Relation& from = relations[scan.relation];
  if (!from.textOnly || from.textSorted || scan.relation == plan.head || relations[plan.head].rows != 0)
    return false;
  std::size_t constantBytes = 0;
  std::vector<bool> copied(from.arity(), false);
  for (std::size_t k = 0; k < plan.output.size(); ++k) {
    const PlanOperand& o = plan.output[k];
    const bool last = k + 1 == plan.output.size();
    if (o.isConstant()) {
      const std::string_view text = store.text(o.value);
      constantBytes += text.size();
      if (constantBytes > kConstantBytes || (!last && text.find(',') != std::string_view::npos)) return false;
      continue;
    }
    const auto at = std::find(scan.vars.begin(), scan.vars.end(), o.var);
    if (at == scan.vars.end()) return false;
    const std::size_t field = scan.source[at - scan.vars.begin()];
    if (copied[field] || (!last && field + 1 == from.arity())) return false;
    copied[field] = true;
  }
  return true;
}

// EvalFast for a plan whose head takes lines (HeadTakesLines).
Execution EvalAsLines(const AnalysedRule& rule, const RulePlan& plan, std::vector<Relation>& relations,
                      ValueStore& store, const RuleWarnings& warn, Progress* progress,
                      Parallelism parallelism) {
  Execution record;
  PodVector<char> text;
  bool emptyValue = false;
  record.derived = DeriveLines(plan, relations, store, record, text, emptyValue, progress, parallelism);
  if (emptyValue) WarnEmptyValue(warn, rule.head.table);
  const StageClock::time_point start = StageClock::now();
  Relation& head = relations[plan.head];
  if (record.derived > 0) {
    head.verbatim = std::string_view(text.data(), text.size());
    head.rows = record.derived;
    head.textOnly = true;
    head.inputPages = nullptr;  // the lines are ours, not the input's
    SortText(head, parallelism);  // into a text of its own: `text` goes
  }
  record.headAfter = head.rows;
  record.mergeSeconds = SecondsSince(start);
  return record;
}

}  // namespace

std::size_t Refuse(const PodVector<Id>& rows, std::size_t width, const ValueStore& store,
                   std::ostream& console) {
  Relation derived;
  derived.columns.resize(width);
  for (std::size_t i = 0; i < rows.size(); i += width) derived.append(&rows[i]);
  SortUnique(derived, store);
  for (std::size_t i = 0; i < derived.rows; ++i) console << "Rossz muvelet\n";
  return derived.rows;
}

Execution EvalFast(const AnalysedRule& rule, const RulePlan& plan, std::vector<Relation>& relations,
                   ValueStore& store, std::ostream& console, const RuleWarnings& warn,
                   bool explaining, Progress* progress, Parallelism parallelism, bool headIsRead) {
  if (!headIsRead && HeadTakesLines(plan, relations, store))
    return EvalAsLines(rule, plan, relations, store, warn, progress, parallelism);
  Execution record;
  PodVector<Id> rows = DeriveRows(plan, relations, store, record, nullptr, progress, parallelism);
  NoteRepeats(plan, record, relations);
  const StageClock::time_point start = StageClock::now();
  Relation& head = relations[plan.head];
  const std::size_t width = plan.output.size();
  record.derived = width == 0 ? 0 : rows.size() / width;
  // A head kept as text stays text while the rows rules add are few beside its own: it is
  // sorted as text, and the added rows are kept beside its lines. Many rows make it ids.
  if (head.textOnly && record.derived > head.rows / 4) Materialise(head, store);
  if (explaining) {
    SortHead(head, store, parallelism);
    record.headBefore = head.rows;
  }
  if (plan.refused) {
    record.refused = Refuse(rows, width, store, console);
    if (record.refused > 0) WarnRefusedRows(warn, rule.head.table);
  } else if (!rows.empty()) {
    Id empty;
    if (width == 1 && store.find("", empty) && std::find(rows.begin(), rows.end(), empty) != rows.end())
      WarnEmptyValue(warn, rule.head.table);
    MergeRows(head, rows, width, store, parallelism);
  }
  rows = PodVector<Id>();
  SortHead(head, store, parallelism);
  head.verbatim = {};
  record.headAfter = head.rows;
  record.mergeSeconds = SecondsSince(start);
  return record;
}

}  // namespace ruletab
