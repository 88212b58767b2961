#include "engine/plan.h"

#include <algorithm>
#include <unordered_map>

namespace ruletab {

namespace {

// Whether every variable the filter reads is marked in `has` (by variable).
template <class Marks>
bool Decidable(const PlanFilter& f, const Marks& has) {
  return (f.left.isConstant() || has[f.left.var]) && (f.right.isConstant() || has[f.right.var]);
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The operand each column of the filtered table stands for: a variable, a constant-named
// variable's constant, or a binding's constant.
std::vector<PlanOperand> ColumnOperands(const AnalysedRule& rule, const std::vector<std::optional<Id>>& constant,
                                        ValueStore& store) {
  std::vector<PlanOperand> operands;
  for (std::size_t v = 0; v < rule.join.names.size(); ++v)
    operands.push_back(constant[v] ? PlanOperand{-1, *constant[v]} : PlanOperand{static_cast<int>(v), 0});
  for (const ConditionStep& step : rule.conditions.steps)
    if (step.kind == ConditionStep::Kind::kBinding)
      operands.push_back({-1, store.keep(step.constant)});
  return operands;
}

ScanPlan PlanScan(const AnalysedRule& rule, std::size_t a, const std::vector<std::optional<Id>>& constant) {
  const AnalysedRule::Atom& atom = rule.atoms[a];
  ScanPlan scan;
  scan.atom = a;
  scan.relation = *atom.position;
  // The column each variable was first yielded from, by variable: an atom may have a million
  // columns.
  std::unordered_map<int, std::size_t> yielded;
  for (std::size_t j = 0; j < atom.columns; ++j) {
    const int v = rule.join.columnOf[atom.firstColumn + j];
    if (constant[v]) {
      scan.constants.push_back({j, *constant[v]});
    } else if (auto [seen, fresh] = yielded.try_emplace(v, j); !fresh) {
      scan.equal.push_back({seen->second, j});
    } else {
      scan.vars.push_back(v);
      scan.source.push_back(j);
    }
  }
  return scan;
}

// The join variables that are constants, as ids; false, with `plan.empty` saying why, where a
// constant equals no value. A text-only relation's values are not in the store until a scan
// keeps them, so a constant it names is kept for its scan to compare.
bool ConstantVariables(const AnalysedRule& rule, const std::vector<Relation>& relations,
                       ValueStore& store, RulePlan& plan, std::vector<std::optional<Id>>& constant) {
  std::vector<bool> inText(plan.vars.size(), false);
  for (std::size_t k = 0; k < rule.working.size(); ++k)
    if (const auto& at = rule.atoms[rule.working[k].atom].position;
        at && relations[*at].textOnly && rule.join.columnOf[k] >= 0)
      inText[rule.join.columnOf[k]] = true;
  for (std::size_t v = 0; v < plan.vars.size(); ++v) {
    const std::string& name = plan.vars[v];
    Id id;
    if (IsVariableTerm(name)) {
      constant.emplace_back();
    } else if (store.find(name, id)) {
      constant.emplace_back(id);
    } else if (inText[v]) {
      constant.emplace_back(store.keep(name));
    } else {
      plan.empty = "no value equals the constant " + name;
      return false;
    }
  }
  return true;
}

// The plan's filters, one per filter step of the conditions, and its output columns.
void FiltersAndOutput(const AnalysedRule& rule, const std::vector<PlanOperand>& operands,
                      ValueStore& store, RulePlan& plan) {
  auto operandOf = [&](const ConditionStep& step, const Operand& o) {
    return o.isConstant() ? PlanOperand{-1, store.keep(step.constant)} : operands[o.column];
  };
  plan.filters.reserve(static_cast<std::size_t>(
      std::count_if(rule.conditions.steps.begin(), rule.conditions.steps.end(),
                    [](const ConditionStep& step) { return step.kind == ConditionStep::Kind::kFilter; })));
  for (const ConditionStep& step : rule.conditions.steps)
    if (step.kind == ConditionStep::Kind::kFilter)
      plan.filters.push_back({step.op, step.mode, operandOf(step, step.left),
                              operandOf(step, step.right), step.condition});
  for (int column : rule.projectionColumns) plan.output.push_back(operands[column]);
}

// The scans, one per atom, each filter tested at the first stage that can decide it.
void PlaceScansAndFilters(const AnalysedRule& rule, const std::vector<std::optional<Id>>& constant,
                          RulePlan& plan) {
  std::vector<bool> placed(plan.filters.size(), false);
  std::vector<char> yields(plan.vars.size(), 0);  // by variable: the scan at hand yields it
  for (std::size_t f = 0; f < plan.filters.size(); ++f)
    if (Decidable(plan.filters[f], yields)) {
      plan.constantFilters.push_back(f);
      placed[f] = true;
    }
  for (std::size_t a = 0; a < rule.atoms.size(); ++a) {
    ScanPlan scan = PlanScan(rule, a, constant);
    for (int v : scan.vars) yields[v] = 1;
    for (std::size_t f = 0; f < plan.filters.size(); ++f)
      if (!placed[f] && Decidable(plan.filters[f], yields)) {
        scan.filters.push_back(f);
        placed[f] = true;
      }
    scan.filters.shrink_to_fit();
    for (int v : scan.vars) yields[v] = 0;
    plan.scans.push_back(std::move(scan));
  }
}

}  // namespace

RulePlan MakePlan(const AnalysedRule& rule, const std::vector<Relation>& relations,
                  ValueStore& store) {
  RulePlan plan;
  plan.head = rule.head.position;
  plan.refused = rule.refused;
  plan.empty = rule.derivesNothing;
  if (!plan.empty.empty()) return plan;
  for (const AnalysedRule::Atom& atom : rule.atoms)
    if (relations[*atom.position].rows == 0) {
      plan.empty = "table " + Quoted(atom.table) + " has no rows";
      return plan;
    }
  plan.vars = rule.join.names;
  std::vector<std::optional<Id>> constant;
  if (!ConstantVariables(rule, relations, store, plan, constant)) return plan;
  const std::vector<PlanOperand> operands = ColumnOperands(rule, constant, store);
  FiltersAndOutput(rule, operands, store, plan);
  PlaceScansAndFilters(rule, constant, plan);
  return plan;
}

namespace {

// What PlanJoins knows while it orders the joins. What is joined so far and what still reads
// each variable are kept by variable, so that a step takes time in the variables it handles,
// not in their product with every variable of the rule: a scan may yield a million.
class JoinPlanner {
 public:
  JoinPlanner(const RulePlan& plan, const std::vector<std::size_t>& rows)
      : plan_(plan), rows_(rows), joined_(plan.scans.size(), false),
        placed_(plan.filters.size(), false), current_(plan.vars.size(), 0),
        output_(plan.vars.size(), 0), filterReads_(plan.vars.size(), 0),
        scanReads_(plan.vars.size(), 0) {
    for (std::size_t f : plan.constantFilters) placed_[f] = true;
    for (const ScanPlan& scan : plan.scans)
      for (std::size_t f : scan.filters) placed_[f] = true;
    for (const PlanOperand& o : plan.output)
      if (!o.isConstant()) output_[o.var] = 1;
    for (std::size_t f = 0; f < plan.filters.size(); ++f)
      if (!placed_[f]) countReads(plan.filters[f], +1);
    for (const ScanPlan& scan : plan.scans)
      for (int v : scan.vars) ++scanReads_[v];
  }

  JoinOrder order() {
    JoinOrder order;
    order.first = pick(false);
    markJoined(order.first);
    std::vector<int> current = plan_.scans[order.first].vars;
    for (int v : current) current_[v] = 1;
    for (std::size_t step = 1; step < plan_.scans.size(); ++step) {
      order.steps.push_back(join(current, pick(true), step + 1 < plan_.scans.size()));
      for (int v : current) current_[v] = 0;
      current = order.steps.back().carried;
      for (int v : current) current_[v] = 1;
    }
    return order;
  }

 private:
  // The next scan: one that shares a variable with what is joined so far (`current_`, when
  // `sharing` counts) if any does, the smallest first.
  std::size_t pick(bool sharing) const {
    std::size_t best = plan_.scans.size();
    bool bestShares = false;
    for (std::size_t a = 0; a < plan_.scans.size(); ++a) {
      if (joined_[a]) continue;
      bool shares = false;
      if (sharing)
        for (int v : plan_.scans[a].vars) shares = shares || current_[v];
      if (best == plan_.scans.size() || (shares && !bestShares) ||
          (shares == bestShares && rows_[a] < rows_[best])) {
        best = a;
        bestShares = shares;
      }
    }
    return best;
  }

  JoinStep join(const std::vector<int>& current, std::size_t a, bool more) {
    markJoined(a);
    JoinStep step;
    step.scan = a;
    std::vector<int> both = current;
    for (int v : plan_.scans[a].vars) {
      if (current_[v]) step.keys.push_back(v);
      else both.push_back(v);
    }
    for (std::size_t k = current.size(); k < both.size(); ++k) current_[both[k]] = 1;
    for (std::size_t f = 0; f < plan_.filters.size(); ++f)
      if (!placed_[f] && Decidable(plan_.filters[f], current_)) {
        step.filters.push_back(f);
        placed_[f] = true;
        countReads(plan_.filters[f], -1);
      }
    for (int v : both)
      if (needed(v)) step.carried.push_back(v);
    for (std::size_t k = current.size(); k < both.size(); ++k) current_[both[k]] = 0;
    step.deduplicate = more && step.carried.size() < both.size();
    return step;
  }

  void markJoined(std::size_t a) {
    joined_[a] = true;
    for (int v : plan_.scans[a].vars) --scanReads_[v];
  }
  void countReads(const PlanFilter& f, int by) {
    if (!f.left.isConstant()) filterReads_[f.left.var] += by;
    if (!f.right.isConstant()) filterReads_[f.right.var] += by;
  }

  // Whether a variable is still read by the head, a filter not yet tested or a scan not yet
  // joined.
  bool needed(int v) const { return output_[v] || filterReads_[v] > 0 || scanReads_[v] > 0; }

  const RulePlan& plan_;
  const std::vector<std::size_t>& rows_;  // per scan: its rows after its own tests
  std::vector<bool> joined_;              // per scan: joined so far
  std::vector<bool> placed_;              // per filter: tested at an earlier stage
  std::vector<char> current_;             // per variable: among those joined and carried
  std::vector<char> output_;              // per variable: the head reads it
  std::vector<long> filterReads_;         // per variable: reads by filters not yet placed
  std::vector<long> scanReads_;           // per variable: scans not yet joined that yield it
};

}  // namespace

JoinOrder PlanJoins(const RulePlan& plan, const std::vector<std::size_t>& scanRows) {
  return JoinPlanner(plan, scanRows).order();
}

}  // namespace ruletab
