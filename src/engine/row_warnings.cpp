// The rows a comparison leaves uncompared, counted as the reference evaluation counts them:
// the distinct rows of the rule's join, with the conditions before the comparison applied. The
// rows reaching each comparison are those reaching the first one, filtered by the conditions in
// between: the executor derives them once, for the first (that part of the rule planned and
// run like any other rule), and every later condition is tested on them in turn, so that a rule
// of a million comparisons takes time in proportion.
#include "engine/row_warnings.h"

#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/executor.h"
#include "engine/filters.h"
#include "engine/plan.h"
#include "text/byte_masks.h"

namespace ruletab {

namespace {

// Whether the value `id` leaves a comparison untested as its left value.
bool Untestable(const ValueStore& store, Id id) {
  const ValueStore::Head& head = store.head(id);
  const char first = head.length == 0 ? '\0' : static_cast<char>(head.prefix >> 56);
  return ModeForLeft(first) == CompareMode::kByLeft;
}

// Whether some row could give join column `column` a value that is not compared, as the left
// operand of a comparison of two variables, asked column by column and remembered. The columns
// of a binding never do: their constant begins with a digit or a quote.
class UntestedValues {
 public:
  UntestedValues(const AnalysedRule& rule, const std::vector<Relation>& relations,
                 const ValueStore& store)
      : rule_(rule), relations_(relations), store_(store) {}

  bool mayHold(std::size_t column) {
    if (column >= rule_.join.names.size()) return false;
    if (answers_.empty()) index();
    if (answers_[column] < 0) answers_[column] = anyUntestable(column);
    return answers_[column] > 0;
  }

 private:
  bool anyUntestable(std::size_t column) const {
    for (std::size_t i = first_[column]; i < first_[column + 1]; ++i) {
      const std::size_t k = working_[i];
      const AnalysedRule::Atom& atom = rule_.atoms[rule_.working[k].atom];
      if (!atom.position) continue;
      bool untestable = false;
      ForEachValue(relations_[*atom.position], k - atom.firstColumn, store_, [&](std::string_view v) {
        untestable = untestable || ModeForLeft(v.empty() ? '\0' : v[0]) == CompareMode::kByLeft;
      });
      if (untestable) return true;
    }
    return false;
  }
  // The working columns of each join column, side by side: working_[first_[c], first_[c + 1]).
  void index() {
    const std::size_t columns = rule_.join.names.size();
    answers_.assign(columns, -1);
    first_.assign(columns + 2, 0);
    for (int c : rule_.join.columnOf)
      if (c >= 0) ++first_[c + 2];
    for (std::size_t c = 2; c < first_.size(); ++c) first_[c] += first_[c - 1];
    working_.resize(first_.back());
    for (std::size_t k = 0; k < rule_.join.columnOf.size(); ++k)
      if (const int c = rule_.join.columnOf[k]; c >= 0) working_[first_[c + 1]++] = k;
  }

  const AnalysedRule& rule_;
  const std::vector<Relation>& relations_;
  const ValueStore& store_;
  std::vector<signed char> answers_;  // per join column: unknown (-1), no (0) or yes (1)
  std::vector<std::size_t> first_;    // per join column, where its working columns begin
  std::vector<std::size_t> working_;  // the working columns, by join column
};

// The comparisons of one rule that may leave rows uncompared, and the rows that reach them.
class UntestedComparisons {
 public:
  UntestedComparisons(const AnalysedRule& rule, const std::vector<Relation>& relations,
                      ValueStore& store, const RuleWarnings& warn)
      : rule_(rule), steps_(rule.conditions.steps), relations_(relations), store_(store),
        warn_(warn), values_(rule, relations, store), tester_(store) {}

  void warn() {
    std::size_t first = 0;
    while (first < steps_.size() && !counted(steps_[first])) ++first;
    if (first == steps_.size() || noRowReaches(first)) return;
    // None reaches a step after one whose variable names no column.
    std::size_t last = first + 1;
    for (std::size_t k = first + 1; k < steps_.size() && steps_[k].kind != ConditionStep::Kind::kNoColumn; ++k)
      if (counted(steps_[k])) last = k + 1;
    if (!deriveReaching(first)) return;
    for (std::size_t k = 0; k < first; ++k)
      if (steps_[k].kind == ConditionStep::Kind::kBinding) bound_.push_back(store_.keep(steps_[k].constant));
    // The constants of the conditions up to the last step are kept in the store as planning the
    // rows that reach it would keep them, whether rows are left or not.
    for (std::size_t k = first; k < last; ++k) step(steps_[k]);
  }

 private:
  bool counted(const ConditionStep& step) {
    return step.kind == ConditionStep::Kind::kFilter && step.mode == CompareMode::kByLeft &&
           values_.mayHold(static_cast<std::size_t>(step.left.column));
  }
  bool noRowReaches(std::size_t first) const {
    bool noRow = rule_.atoms.empty() || rule_.join.names.empty();
    for (const AnalysedRule::Atom& atom : rule_.atoms) noRow = noRow || !atom.position || atom.columns == 0;
    for (std::size_t k = 0; k < first; ++k) noRow = noRow || steps_[k].kind == ConditionStep::Kind::kNoColumn;
    return noRow;
  }
  // The distinct rows of the rule's join with the conditions before `first`, on the join's
  // columns (a binding's column holds its constant in every row: it tells no two rows apart);
  // false where no row reaches it.
  bool deriveReaching(std::size_t first) {
    width_ = rule_.join.names.size();
    AnalysedRule reaching;
    reaching.head.position = rule_.head.position;
    reaching.atoms = rule_.atoms;
    reaching.working = rule_.working;
    reaching.join = rule_.join;
    reaching.conditions.steps.assign(steps_.begin(), steps_.begin() + static_cast<std::ptrdiff_t>(first));
    reaching.conditions.columns = rule_.join.names;
    for (std::size_t j = 0; j < width_; ++j) reaching.projectionColumns.push_back(static_cast<int>(j));
    const RulePlan plan = MakePlan(reaching, relations_, store_);
    if (!plan.empty.empty()) return false;
    distinct_ = DistinctRows(plan, relations_, store_);
    alive_.resize(distinct_.rows);
    for (std::size_t r = 0; r < alive_.size(); ++r) alive_[r] = r;
    return true;
  }
  // The column of the rows an operand reads, or -1 with its value in `value`.
  long side(const ConditionStep& step, const Operand& operand, Id& value) {
    if (operand.isConstant()) value = store_.keep(step.constant);
    else if (static_cast<std::size_t>(operand.column) >= width_) value = bound_[operand.column - width_];
    else return operand.column;
    return -1;
  }
  // Warns about `step` where it leaves rows uncompared, and keeps the rows it lets through.
  void step(const ConditionStep& step) {
    if (step.kind == ConditionStep::Kind::kBinding) bound_.push_back(store_.keep(step.constant));
    if (step.kind != ConditionStep::Kind::kFilter) return;
    Id leftValue = 0, rightValue = 0;
    const long left = side(step, step.left, leftValue), right = side(step, step.right, rightValue);
    if (counted(step)) {
      std::size_t untested = 0, signedRows = 0;
      for (std::size_t r : alive_) {
        const Id id = distinct_.columns[left][r];
        const bool uncompared = Untestable(store_, id);
        untested += uncompared;
        signedRows += uncompared && IsSignedNumber(store_.text(id));
      }
      if (untested > 0)
        WarnUntestedRows(warn_, rule_.cut.conditions[step.condition], untested, signedRows);
    }
    const PlanFilter filter{step.op, step.mode, {}, {}, step.condition};
    std::size_t kept = 0;
    for (std::size_t r : alive_)
      if (tester_.keeps(filter, left < 0 ? leftValue : distinct_.columns[left][r],
                        right < 0 ? rightValue : distinct_.columns[right][r]))
        alive_[kept++] = r;
    alive_.resize(kept);
  }

  const AnalysedRule& rule_;
  const std::vector<ConditionStep>& steps_;  // the rule's conditions, in order
  const std::vector<Relation>& relations_;
  ValueStore& store_;
  const RuleWarnings& warn_;
  UntestedValues values_;           // which join columns may hold uncompared values
  FilterTester tester_;             // the conditions on ids, as the executor tests them
  std::size_t width_ = 0;           // the join's columns
  Relation distinct_;               // the distinct rows reaching the first counted step
  std::vector<std::size_t> alive_;  // those of them that reach the step at hand
  std::vector<Id> bound_;           // the bindings' constants so far, for columns width_, ...
};

}  // namespace

std::optional<std::string> LeastFraction(const Relation& relation, std::size_t column,
                                         const ValueStore& store) {
  std::optional<std::string> least;
  auto consider = [&](std::string_view v) {
    if (HasFraction(v) && (!least || CompareBytes(v, *least) < 0)) least = std::string(v);
  };
  if (!relation.textOnly || relation.textSorted) {
    ForEachValue(relation, column, store, consider);
    return least;
  }
  // Tables of numbers mostly hold no '.' at all: the text is searched for one, not cut.
  std::vector<std::string_view> fields(relation.arity());
  ForEachTextPiece(relation, [&](std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t dot = text.find('.', at);
      if (dot == std::string_view::npos) break;
      const std::size_t begin = dot == 0 ? 0 : text.rfind('\n', dot - 1) + 1;
      at = CutVerbatimLine(text, begin, fields.size(), fields.data());
      consider(fields[column]);
    }
    return true;
  });
  return least;
}

void WarnUntestedComparisons(const AnalysedRule& rule, const std::vector<Relation>& relations,
                             ValueStore& store, const RuleWarnings& warn) {
  UntestedComparisons(rule, relations, store, warn).warn();
}

}  // namespace ruletab
