// The rows a comparison leaves uncompared, counted as the reference evaluation counts them:
// the distinct rows of the rule's join, with the conditions before the comparison applied,
// projected on every column. That part of the rule is an AnalysedRule of its own, planned and
// run like any other rule, its rows counted by the executor rather than merged.
#include "engine/row_warnings.h"

#include <optional>
#include <string_view>

#include "engine/executor.h"
#include "engine/plan.h"

namespace ruletab {

namespace {

// Whether the value `id` leaves a comparison untested as its left value.
bool Untestable(const ValueStore& store, Id id) {
  const ValueStore::Head& head = store.head(id);
  const char first = head.length == 0 ? '\0' : static_cast<char>(head.prefix >> 56);
  return ModeForLeft(first) == CompareMode::kByLeft;
}

// Whether some row could give the left operand of `step` a value that is not compared.
bool MayLeaveUntested(const AnalysedRule& rule, const ConditionStep& step,
                      const std::vector<Relation>& relations, const ValueStore& store) {
  const std::size_t column = static_cast<std::size_t>(step.left.column);
  if (column >= rule.join.names.size()) {  // a binding's column: every row holds its constant
    std::size_t binding = rule.join.names.size();
    for (const ConditionStep& s : rule.conditions.steps)
      if (s.kind == ConditionStep::Kind::kBinding && binding++ == column)
        return ModeForLeft(s.right.constant.empty() ? '\0' : s.right.constant[0]) ==
               CompareMode::kByLeft;
    return false;
  }
  for (std::size_t k = 0; k < rule.working.size(); ++k) {
    if (rule.join.columnOf[k] != static_cast<int>(column)) continue;
    const AnalysedRule::Atom& atom = rule.atoms[rule.working[k].atom];
    if (!atom.position) continue;
    bool untestable = false;
    ForEachValue(relations[*atom.position], k - atom.firstColumn, store, [&](std::string_view v) {
      untestable = untestable || ModeForLeft(v.empty() ? '\0' : v[0]) == CompareMode::kByLeft;
    });
    if (untestable) return true;
  }
  return false;
}

// The rule's join with its first `conditions` conditions, projected on every column the next
// condition sees; none where no row can reach it.
std::optional<AnalysedRule> Reaching(const AnalysedRule& rule, std::size_t conditions) {
  AnalysedRule reaching = rule;
  reaching.conditions.steps.resize(conditions);
  bool noRow = rule.atoms.empty() || rule.join.names.empty();
  for (const AnalysedRule::Atom& atom : rule.atoms) noRow = noRow || !atom.position || atom.columns == 0;
  for (const ConditionStep& before : reaching.conditions.steps)
    noRow = noRow || before.kind == ConditionStep::Kind::kNoColumn;
  if (noRow) return std::nullopt;
  reaching.derivesNothing.clear();
  reaching.refused = false;
  std::size_t width = rule.join.names.size();  // the columns the comparison sees
  for (const ConditionStep& before : reaching.conditions.steps)
    width += before.kind == ConditionStep::Kind::kBinding;
  reaching.conditions.columns.resize(width);
  reaching.projection = reaching.conditions.columns;
  reaching.projectionColumns.clear();
  for (std::size_t j = 0; j < width; ++j) reaching.projectionColumns.push_back(static_cast<int>(j));
  return reaching;
}

}  // namespace

void WarnUntestedComparisons(const AnalysedRule& rule, const std::vector<Relation>& relations,
                             ValueStore& store, const RuleWarnings& warn) {
  const std::vector<ConditionStep>& steps = rule.conditions.steps;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const ConditionStep& step = steps[k];
    if (step.kind != ConditionStep::Kind::kFilter || step.mode != CompareMode::kByLeft) continue;
    if (!MayLeaveUntested(rule, step, relations, store)) continue;
    const std::optional<AnalysedRule> reaching = Reaching(rule, k);
    if (!reaching) continue;
    const RulePlan plan = MakePlan(*reaching, relations, store);
    const std::size_t untested =
        CountDistinctRows(plan, relations, store, static_cast<std::size_t>(step.left.column),
                          [&](Id id) { return Untestable(store, id); });
    if (untested > 0) WarnUntestedRows(warn, rule.cut.conditions[step.condition], untested);
  }
}

}  // namespace ruletab
