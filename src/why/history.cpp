// The recording evaluation. A rule is a search for bindings: its atoms are matched in the order
// written, each through an index of its table on the working columns already bound (by earlier
// atoms, or by a constant its column is named after), and a complete binding is tested by the
// rule's conditions and projected on the head table's columns. Every binding that yields a row
// the head lacks adds that row, with the rows it read; a row found again by a later binding
// keeps its first origin.
//
// With --fixpoint the passes are semi-naive: a rule run reads, for some atom, only the rows
// added since the rule last ran (the atoms before it only older rows, those after it all), so
// no binding is tried twice and each pass costs what its new rows cost.
#include "why/history.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <sstream>

#include "base/diagnostics.h"
#include "front/values.h"
#include "text/lines.h"
#include "text/table_text.h"

namespace ruletab {

namespace {

// The bytes of a row's ids, as a key of the indexes and of HistoryTable::firstOf.
std::string KeyOf(const ValueId* ids, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(ids), n * sizeof(ValueId));
}

// An index of a table on some of its columns, extended as the table grows.
struct Index {
  std::vector<std::size_t> columns;
  std::unordered_map<std::string, std::vector<std::uint32_t>> rows;  // key -> rows, ascending
  std::size_t indexed = 0;  // rows [0, indexed) are in `rows`

  void extend(const HistoryTable& table) {
    std::vector<ValueId> key(columns.size());
    for (; indexed < table.rows(); ++indexed) {
      const ValueId* row = table.row(indexed);
      for (std::size_t k = 0; k < columns.size(); ++k) key[k] = row[columns[k]];
      rows[KeyOf(key.data(), key.size())].push_back(static_cast<std::uint32_t>(indexed));
    }
  }
};

}  // namespace

// One run of one rule: the search for its bindings over the row ranges one delta allows.
struct RuleSearch {
  RuleSearch(const AnalysedRule& rule, std::vector<HistoryTable>& tables) : rule(rule), tables(tables) {}
  const AnalysedRule& rule;
  std::vector<HistoryTable>& tables;

  // Per working column: the working column it must equal (its first of the same name, when
  // that comes from an earlier atom), or its constant's id, or neither.
  struct Check {
    int sameAs = -1;          // a working column bound before this atom
    int sameInAtom = -1;      // a working column of the same atom before this one
    bool constant = false;    // named after a constant
    std::optional<ValueId> constantId;  // no id: no row holds it, nothing matches
  };
  std::vector<Check> checks;
  std::vector<Index*> atomIndex;  // per atom: its index on the columns bound before it
  std::vector<std::vector<std::size_t>> keyColumns;  // per atom: the working columns of its key
  std::vector<ValueId> working;   // the binding: one id per working column
  std::vector<std::uint32_t> bodyRows;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // per atom: rows [first, second)

  template <class OnBinding>
  void search(std::size_t atom, OnBinding& onBinding) {
    if (atom == rule.atoms.size()) return onBinding();
    const AnalysedRule::Atom& a = rule.atoms[atom];
    const HistoryTable& table = tables[*a.position];
    auto tryRow = [&](std::uint32_t r) {
      const ValueId* row = table.row(r);
      for (std::size_t j = 0; j < a.columns; ++j) {
        const std::size_t c = a.firstColumn + j;
        const Check& check = checks[c];
        if (check.sameInAtom >= 0 && row[j] != working[static_cast<std::size_t>(check.sameInAtom)])
          return;
        working[c] = row[j];
      }
      bodyRows[atom] = r;
      search(atom + 1, onBinding);
    };
    const auto [from, to] = ranges[atom];
    if (from >= to) return;
    if (atomIndex[atom] == nullptr) {
      for (std::size_t r = from; r < to; ++r) tryRow(static_cast<std::uint32_t>(r));
      return;
    }
    Index& index = *atomIndex[atom];
    index.extend(table);
    std::vector<ValueId> key;
    for (std::size_t c : keyColumns[atom]) {
      const Check& check = checks[c];
      if (check.sameAs >= 0) key.push_back(working[static_cast<std::size_t>(check.sameAs)]);
      else key.push_back(*check.constantId);
    }
    const auto found = index.rows.find(KeyOf(key.data(), key.size()));
    if (found == index.rows.end()) return;
    const std::vector<std::uint32_t>& rows = found->second;
    for (auto it = std::lower_bound(rows.begin(), rows.end(), from); it != rows.end() && *it < to; ++it)
      tryRow(*it);
  }
};

History::History(std::string_view input, bool fixpoint) : fixpoint_(fixpoint) {
  std::ostringstream dropped;
  Diagnostics quiet(dropped, "");
  quiet.setQuiet(true);
  LineReader in(input, nullptr);
  const RuleSection section = ReadRules(in, nullptr, dropped, quiet);
  rules_ = section.rules;
  tableLinesFrom_ = static_cast<std::size_t>(section.tableLinesFrom());
  while (!in.eof()) {
    std::string name(kUnknown);
    std::vector<std::string> columns;
    HistoryTable table;
    std::vector<ValueId> ids;
    const bool found = ReadBlock(in, name, columns, [&](const std::vector<std::string_view>& fields) {
      ids.clear();
      for (std::string_view field : fields) ids.push_back(intern(field));
      table.values.insert(table.values.end(), ids.begin(), ids.end());
      table.firstOf.try_emplace(KeyOf(ids.data(), ids.size()), static_cast<std::uint32_t>(table.origins.size()));
      table.origins.push_back({in.lineNumber(), 0, 0});
    });
    if (!found) continue;
    table.arity = columns.size();
    catalogue_.push_back({std::move(name), std::move(columns)});
    tables_.push_back(std::move(table));
  }
  evaluate();
}

History::~History() = default;

ValueId History::intern(std::string_view text) {
  auto [it, added] = ids_.try_emplace(std::string(text), static_cast<ValueId>(values_.size()));
  if (added) values_.push_back(&it->first);
  return it->second;
}

std::optional<ValueId> History::idOf(std::string_view text) const {
  const auto it = ids_.find(std::string(text));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void History::evaluate() {
  if (rules_.empty()) return;
  heads_ = HeadsOf(rules_);
  firstPass_.resize(rules_.size());
  laterPasses_.resize(rules_.size());
  seen_.assign(rules_.size(), {});
  std::size_t step = 0;
  for (bool added = true; added;) {
    ++passes_;
    added = false;
    for (std::size_t i = 0; i < rules_.size(); ++i) added = runRule(i, ++step) || added;
    if (!fixpoint_) break;
  }
}

const AnalysedRule& History::analysed(std::size_t step) const {
  const std::size_t rule = ruleAt(step);
  return passAt(step) == 1 || !laterPasses_[rule] ? *firstPass_[rule] : *laterPasses_[rule];
}

bool History::runRule(std::size_t i, std::size_t step) {
  const bool first = passAt(step) == 1;
  std::unique_ptr<AnalysedRule>& slot = first ? firstPass_[i] : laterPasses_[i];
  if (!slot || first)
    slot = std::make_unique<AnalysedRule>(Analyse(rules_[i].text, rules_[i].line, catalogue_, nullptr,
                                                  {&heads_, fixpoint_, static_cast<int>(tableLinesFrom_)}));
  const AnalysedRule& rule = *slot;
  if (rule.head.created) {
    catalogue_.push_back({rule.head.table, rule.head.columns});
    HistoryTable created;
    created.arity = rule.head.columns.size();
    tables_.push_back(std::move(created));
  }
  HistoryTable& head = tables_[rule.head.position];
  head.written = true;
  if (!rule.derivesNothing.empty() || rule.refused) return false;

  // What each working column must match, and which atoms can be looked up by an index.
  RuleSearch s(rule, tables_);
  s.checks.resize(rule.working.size());
  s.working.assign(rule.working.size(), 0);
  s.bodyRows.assign(rule.atoms.size(), 0);
  s.atomIndex.assign(rule.atoms.size(), nullptr);
  s.keyColumns.assign(rule.atoms.size(), {});
  std::vector<std::unique_ptr<Index>> indexes;  // this run's
  for (std::size_t k = 0; k < rule.atoms.size(); ++k) {
    const AnalysedRule::Atom& atom = rule.atoms[k];
    std::vector<std::size_t> keyOfTable;
    for (std::size_t j = 0; j < atom.columns; ++j) {
      const std::size_t c = atom.firstColumn + j;
      RuleSearch::Check& check = s.checks[c];
      const std::size_t firstWith = static_cast<std::size_t>(rule.join.firstWith[c]);
      if (firstWith != c && firstWith < atom.firstColumn) check.sameAs = static_cast<int>(firstWith);
      if (firstWith != c && firstWith >= atom.firstColumn) check.sameInAtom = static_cast<int>(firstWith);
      if (IsConstantTerm(rule.working[c].name)) {
        check.constant = true;
        check.constantId = idOf(rule.working[c].name);
        if (!check.constantId) return false;  // no row holds the constant: nothing matches
      }
      if (check.sameAs >= 0 || (check.constant && firstWith == c)) {
        s.keyColumns[k].push_back(c);
        keyOfTable.push_back(j);
      }
    }
    if (!keyOfTable.empty()) {
      indexes.push_back(std::make_unique<Index>());
      indexes.back()->columns = keyOfTable;
      s.atomIndex[k] = indexes.back().get();
    }
  }
  // A working column named after a constant that an earlier column also had equals that
  // column, which the key or the check of its own atom holds to the constant.

  // The condition columns: the join's, then one per binding.
  const std::vector<std::string>& columns = rule.conditions.columns;
  std::vector<int> firstWorking(rule.join.names.size(), -1);
  for (std::size_t c = 0; c < rule.working.size(); ++c) {
    const int n = rule.join.columnOf[c];
    if (n >= 0 && firstWorking[static_cast<std::size_t>(n)] < 0) firstWorking[static_cast<std::size_t>(n)] = static_cast<int>(c);
  }
  std::vector<std::string_view> row(columns.size());
  std::vector<ValueId> derived(rule.projectionColumns.size());
  std::vector<std::pair<std::vector<ValueId>, std::vector<std::uint32_t>>> found;
  std::unordered_map<std::string, bool> foundKeys;
  auto onBinding = [&] {
    for (std::size_t n = 0; n < firstWorking.size(); ++n)
      row[n] = value(s.working[static_cast<std::size_t>(firstWorking[n])]);
    for (const ConditionStep& step : rule.conditions.steps) {
      switch (step.kind) {
        case ConditionStep::Kind::kIgnored:
        case ConditionStep::Kind::kConstantsOnly:
          break;
        case ConditionStep::Kind::kNoColumn:
          return;
        case ConditionStep::Kind::kBinding:
          row[static_cast<std::size_t>(step.left.column)] = step.constant;
          break;
        case ConditionStep::Kind::kFilter: {
          auto operand = [&](const Operand& o) -> std::string_view {
            return o.isConstant() ? std::string_view(step.constant) : row[static_cast<std::size_t>(o.column)];
          };
          if (!KeepsValues(step.op, step.mode, operand(step.left), operand(step.right))) return;
          break;
        }
      }
    }
    for (std::size_t j = 0; j < derived.size(); ++j)
      derived[j] = intern(row[static_cast<std::size_t>(rule.projectionColumns[j])]);
    const std::string key = KeyOf(derived.data(), derived.size());
    if (head.firstOf.contains(key) || !foundKeys.emplace(key, true).second) return;
    found.emplace_back(derived, s.bodyRows);
  };

  // The deltas: the rows each atom has not read in an earlier run of this rule.
  std::vector<std::size_t>& seen = seen_[i];
  std::vector<std::size_t> now(rule.atoms.size());
  for (std::size_t k = 0; k < now.size(); ++k) now[k] = tables_[*rule.atoms[k].position].rows();
  if (seen.size() != now.size()) seen.assign(now.size(), 0);
  s.ranges.resize(now.size());
  for (std::size_t d = 0; d < now.size(); ++d) {
    if (seen[d] >= now[d]) continue;
    for (std::size_t k = 0; k < now.size(); ++k)
      s.ranges[k] = k < d ? std::make_pair<std::size_t, std::size_t>(0, std::size_t(seen[k]))
                  : k == d ? std::make_pair(seen[k], now[k])
                           : std::make_pair<std::size_t, std::size_t>(0, std::size_t(now[k]));
    s.search(0, onBinding);
  }
  seen = now;

  for (auto& [values, bodyRows] : found) {
    const std::uint32_t r = static_cast<std::uint32_t>(head.rows());
    head.firstOf.emplace(KeyOf(values.data(), values.size()), r);
    head.values.insert(head.values.end(), values.begin(), values.end());
    head.origins.push_back({0, step, body_.size()});
    for (std::size_t k = 0; k < bodyRows.size(); ++k)
      body_.push_back({static_cast<std::uint32_t>(*rule.atoms[k].position), bodyRows[k]});
  }
  return !found.empty();
}

std::optional<std::uint32_t> History::find(std::size_t position, const std::vector<std::string>& values) const {
  const HistoryTable& table = tables_[position];
  std::vector<ValueId> ids;
  for (const std::string& v : values) {
    const std::optional<ValueId> id = idOf(v);
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  const auto it = table.firstOf.find(KeyOf(ids.data(), ids.size()));
  if (it == table.firstOf.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> History::values(RowRef ref) const {
  const HistoryTable& table = tables_[ref.table];
  std::vector<std::string> out;
  for (std::size_t j = 0; j < table.arity; ++j) out.emplace_back(value(table.row(ref.row)[j]));
  return out;
}

std::size_t History::outputRow(RowRef ref) const {
  const HistoryTable& table = tables_[ref.table];
  if (!table.written) return ref.row + 1;  // written back as read, repeats included
  if (outputOrder_.size() < tables_.size()) outputOrder_.resize(tables_.size());
  std::vector<std::uint32_t>& order = outputOrder_[ref.table];
  if (order.empty()) {  // the distinct rows (each one's first), as the output sorts them
    for (const auto& [key, first] : table.firstOf) order.push_back(first);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return CompareJoined(a, b, table.arity, [&](std::uint32_t r, std::size_t j) {
               return value(table.row(r)[j]);
             }) < 0;
    });
  }
  const std::string key = KeyOf(table.row(ref.row), table.arity);
  const std::uint32_t first = table.firstOf.at(key);
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), first) - order.begin()) + 1;
}

}  // namespace ruletab
