#include "engine/plan.h"

#include <algorithm>

namespace ruletab {

namespace {

bool Contains(const std::vector<int>& vars, int v) {
  return std::find(vars.begin(), vars.end(), v) != vars.end();
}

// Whether every variable the filter reads is among `vars`.
bool Decidable(const PlanFilter& f, const std::vector<int>& vars) {
  return (f.left.isConstant() || Contains(vars, f.left.var)) &&
         (f.right.isConstant() || Contains(vars, f.right.var));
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
      operands.push_back({-1, store.keep(step.right.constant)});
  return operands;
}

ScanPlan PlanScan(const AnalysedRule& rule, std::size_t a, const std::vector<std::optional<Id>>& constant) {
  const AnalysedRule::Atom& atom = rule.atoms[a];
  ScanPlan scan;
  scan.atom = a;
  scan.relation = *atom.position;
  for (std::size_t j = 0; j < atom.columns; ++j) {
    const int v = rule.join.columnOf[atom.firstColumn + j];
    auto seen = std::find(scan.vars.begin(), scan.vars.end(), v);
    if (constant[v])
      scan.constants.push_back({j, *constant[v]});
    else if (seen != scan.vars.end())
      scan.equal.push_back({scan.source[seen - scan.vars.begin()], j});
    else {
      scan.vars.push_back(v);
      scan.source.push_back(j);
    }
  }
  return scan;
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
  // A text-only relation's values are not in the store until a scan keeps them, so a constant
  // it names is kept for its scan to compare.
  std::vector<bool> inText(plan.vars.size(), false);
  for (std::size_t k = 0; k < rule.working.size(); ++k)
    if (const auto& at = rule.atoms[rule.working[k].atom].position;
        at && relations[*at].textOnly && rule.join.columnOf[k] >= 0)
      inText[rule.join.columnOf[k]] = true;
  std::vector<std::optional<Id>> constant;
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
      return plan;
    }
  }
  const std::vector<PlanOperand> operands = ColumnOperands(rule, constant, store);
  auto operandOf = [&](const Operand& o) {
    return o.isConstant() ? PlanOperand{-1, store.keep(o.constant)} : operands[o.column];
  };
  for (const ConditionStep& step : rule.conditions.steps)
    if (step.kind == ConditionStep::Kind::kFilter)
      plan.filters.push_back({step.op, step.mode, operandOf(step.left), operandOf(step.right),
                              step.condition});
  for (int column : rule.projectionColumns) plan.output.push_back(operands[column]);

  // Each filter is tested at the first stage that can decide it.
  std::vector<bool> placed(plan.filters.size(), false);
  for (std::size_t f = 0; f < plan.filters.size(); ++f)
    if (Decidable(plan.filters[f], {})) {
      plan.constantFilters.push_back(f);
      placed[f] = true;
    }
  for (std::size_t a = 0; a < rule.atoms.size(); ++a) {
    ScanPlan scan = PlanScan(rule, a, constant);
    for (std::size_t f = 0; f < plan.filters.size(); ++f)
      if (!placed[f] && Decidable(plan.filters[f], scan.vars)) {
        scan.filters.push_back(f);
        placed[f] = true;
      }
    plan.scans.push_back(std::move(scan));
  }
  return plan;
}

namespace {

// What PlanJoins knows while it orders the joins.
class JoinPlanner {
 public:
  JoinPlanner(const RulePlan& plan, const std::vector<std::size_t>& rows)
      : plan_(plan), rows_(rows), joined_(plan.scans.size(), false),
        placed_(plan.filters.size(), false) {
    for (std::size_t f : plan.constantFilters) placed_[f] = true;
    for (const ScanPlan& scan : plan.scans)
      for (std::size_t f : scan.filters) placed_[f] = true;
  }

  JoinOrder order() {
    JoinOrder order;
    order.first = pick(nullptr);
    joined_[order.first] = true;
    std::vector<int> current = plan_.scans[order.first].vars;
    for (std::size_t step = 1; step < plan_.scans.size(); ++step) {
      order.steps.push_back(join(current, pick(&current), step + 1 < plan_.scans.size()));
      current = order.steps.back().carried;
    }
    return order;
  }

 private:
  // The next scan: one that shares a variable with `current` if any does, the smallest first.
  std::size_t pick(const std::vector<int>* current) const {
    std::size_t best = plan_.scans.size();
    bool bestShares = false;
    for (std::size_t a = 0; a < plan_.scans.size(); ++a) {
      if (joined_[a]) continue;
      bool shares = false;
      for (int v : plan_.scans[a].vars) shares = shares || (current && Contains(*current, v));
      if (best == plan_.scans.size() || (shares && !bestShares) ||
          (shares == bestShares && rows_[a] < rows_[best])) {
        best = a;
        bestShares = shares;
      }
    }
    return best;
  }

  JoinStep join(const std::vector<int>& current, std::size_t a, bool more) {
    joined_[a] = true;
    JoinStep step;
    step.scan = a;
    std::vector<int> both = current;
    for (int v : plan_.scans[a].vars) {
      if (Contains(current, v)) step.keys.push_back(v);
      else both.push_back(v);
    }
    for (std::size_t f = 0; f < plan_.filters.size(); ++f)
      if (!placed_[f] && Decidable(plan_.filters[f], both)) {
        step.filters.push_back(f);
        placed_[f] = true;
      }
    for (int v : both)
      if (needed(v)) step.carried.push_back(v);
    step.deduplicate = more && step.carried.size() < both.size();
    return step;
  }

  // Whether a variable is still read by the head, a filter not yet tested or a scan not yet
  // joined.
  bool needed(int v) const {
    for (const PlanOperand& o : plan_.output)
      if (o.var == v) return true;
    for (std::size_t f = 0; f < plan_.filters.size(); ++f)
      if (!placed_[f] && (plan_.filters[f].left.var == v || plan_.filters[f].right.var == v))
        return true;
    for (std::size_t a = 0; a < plan_.scans.size(); ++a)
      if (!joined_[a] && Contains(plan_.scans[a].vars, v)) return true;
    return false;
  }

  const RulePlan& plan_;
  const std::vector<std::size_t>& rows_;  // per scan: its rows after its own tests
  std::vector<bool> joined_;              // per scan: joined so far
  std::vector<bool> placed_;              // per filter: tested at an earlier stage
};

}  // namespace

JoinOrder PlanJoins(const RulePlan& plan, const std::vector<std::size_t>& scanRows) {
  return JoinPlanner(plan, scanRows).order();
}

}  // namespace ruletab
