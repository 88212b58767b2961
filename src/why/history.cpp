// The recording evaluation. A rule is a search for bindings: its atoms are matched in the order
// written, each through an index of its table on the working columns already bound (by earlier
// atoms, or by a constant its column is named after), and a complete binding is tested by the
// rule's conditions and projected on the head table's columns. A condition is tested as soon as
// the atoms that bind its columns are matched, so that a product the conditions cut down is not
// searched in full. Every binding that yields a row the head lacks adds that row, with the rows
// it read; a row found again by a later binding keeps its first origin.
//
// The history holds more than the run (each row's origin and body rows besides its values), and
// it is made before the run: its memory is checked against the process's budget as it grows, so
// that rows too many to hold end it with std::bad_alloc, as a rule's result does in the run,
// rather than with the machine's memory exhausted.
//
// With --fixpoint the passes are semi-naive: a rule run reads, for some atom, only the rows
// added since the rule last ran (the atoms before it only older rows, those after it all), so
// no binding is tried twice and each pass costs what its new rows cost.
#include "why/history.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <set>
#include <sstream>

#include "base/diagnostics.h"
#include "base/memory.h"
#include "front/values.h"
#include "text/lines.h"
#include "text/table_text.h"

namespace ruletab {

namespace {

// The bytes of a row's ids, as a key of the indexes and of HistoryTable::firstOf.
std::string KeyOf(const ValueId* ids, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(ids), n * sizeof(ValueId));
}

}  // namespace

// An index of a table on some of its columns, extended as the table grows.
struct History::Index {
  std::vector<std::size_t> columns;
  std::unordered_map<std::string, std::vector<std::uint32_t>> rows;  // key -> rows, ascending
  std::size_t indexed = 0;  // rows [0, indexed) are in `rows`

  // About what it holds: a map node with its key and list per key, four bytes per row.
  std::size_t bytes() const { return rows.size() * 96 + indexed * sizeof(std::uint32_t); }

  void extend(const HistoryTable& table) {
    std::vector<ValueId> key(columns.size());
    for (; indexed < table.rows(); ++indexed) {
      const ValueId* row = table.row(indexed);
      for (std::size_t k = 0; k < columns.size(); ++k) key[k] = row[columns[k]];
      rows[KeyOf(key.data(), key.size())].push_back(static_cast<std::uint32_t>(indexed));
    }
  }
};


std::size_t DistinctRowIndex::Hash(const std::uint32_t* row, std::size_t arity) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ arity;
  for (std::size_t j = 0; j < arity; ++j) {
    h ^= row[j];
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  return static_cast<std::size_t>(h);
}

std::optional<std::uint32_t> DistinctRowIndex::find(const std::uint32_t* row, std::size_t arity,
                                          const std::vector<std::uint32_t>& values) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = Hash(row, arity) & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = slots_[i];
    if (slot == kEmpty) return std::nullopt;
    if (std::equal(row, row + arity, values.begin() + static_cast<std::ptrdiff_t>(slot * arity))) return slot;
  }
}

void DistinctRowIndex::add(std::uint32_t index, std::size_t arity, const std::vector<std::uint32_t>& values) {
  if (2 * (count_ + 1) > slots_.size()) {
    std::vector<std::uint32_t> old(std::max<std::size_t>(16, 2 * slots_.size()), kEmpty);
    old.swap(slots_);
    count_ = 0;
    for (std::uint32_t slot : old)
      if (slot != kEmpty) add(slot, arity, values);
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = Hash(values.data() + index * arity, arity) & mask;
  while (slots_[i] != kEmpty) i = (i + 1) & mask;
  slots_[i] = index;
  ++count_;
}

bool HistoryTable::add(const ValueId* ids, Origin origin, bool distinctOnly) {
  const bool known = find(ids).has_value();
  if (known && distinctOnly) return false;
  if (rows() >= 0xfffffffeu) throw std::bad_alloc();  // rows are named by 32 bits, one value reserved
  const std::uint32_t index = static_cast<std::uint32_t>(rows());
  values.insert(values.end(), ids, ids + arity);
  origins.push_back(origin);
  if (!known) distinct.add(index, arity, values);
  return true;
}

// One run of one rule: the search for its bindings over the row ranges one delta allows.
struct History::RuleSearch {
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
  // The bindings tried so far, partial ones included. The run would list them as the rows of
  // the rule's joins; the search lists none, but is held to the same budget, so that a product
  // of many atoms ends with std::bad_alloc, as in the run, instead of searching for hours.
  std::size_t tried = 0;

  static constexpr std::size_t kTriedBetweenChecks = 1 << 16;

  // Calls onBinding() for every binding of the atoms from `atom` on that keepsSoFar(k) lets
  // through after each atom k is matched.
  template <class OnBinding, class KeepsSoFar>
  void search(std::size_t atom, OnBinding& onBinding, KeepsSoFar& keepsSoFar) {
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
      if (++tried % kTriedBetweenChecks == 0) CheckMemory(tried, working.size() * sizeof(ValueId) + 1);
      if (keepsSoFar(atom)) search(atom + 1, onBinding, keepsSoFar);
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

History::History(std::string_view input, bool fixpoint, const std::vector<std::string>* tables)
    : fixpoint_(fixpoint) {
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
      table.arity = ids.size();
      table.add(ids.data(), {static_cast<std::uint32_t>(in.lineNumber()), 0, 0}, false);
    });
    if (!found) continue;
    table.arity = columns.size();
    catalogue_.push_back({std::move(name), std::move(columns)});
    tables_.push_back(std::move(table));
  }
  needed_.assign(rules_.size(), tables == nullptr);
  if (tables != nullptr) markNeeded(*tables);
  evaluate();
}

// The rules writing the tables asked about, then those writing the tables those read, and so
// on: each table followed once, through the rules that write it.
void History::markNeeded(const std::vector<std::string>& tables) {
  std::vector<std::vector<std::string>> named(rules_.size());  // per rule: its head, then its body
  std::unordered_map<std::string, std::vector<std::size_t>> writers;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    named[i] = TablesNamed(rules_[i].text);
    writers[named[i][0]].push_back(i);
  }
  std::set<std::string> followed(tables.begin(), tables.end());
  std::vector<std::string> toFollow(followed.begin(), followed.end());
  while (!toFollow.empty()) {
    const std::string table = std::move(toFollow.back());
    toFollow.pop_back();
    const auto found = writers.find(table);
    if (found == writers.end()) continue;
    for (std::size_t i : found->second) {
      if (needed_[i]) continue;
      needed_[i] = true;
      for (std::size_t k = 1; k < named[i].size(); ++k)
        if (followed.insert(named[i][k]).second) toFollow.push_back(named[i][k]);
    }
  }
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
  indexes_.resize(rules_.size());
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

// What each working column of the rule must match, and which atoms are looked up through an
// index (those with a column bound before them or named after a constant); false when a
// constant is held by no row, so that nothing matches.
bool History::prepareSearch(const AnalysedRule& rule, RuleSearch& s, std::vector<std::unique_ptr<Index>>& indexes) const {
  s.checks.assign(rule.working.size(), {});
  s.working.assign(rule.working.size(), 0);
  s.bodyRows.assign(rule.atoms.size(), 0);
  s.atomIndex.assign(rule.atoms.size(), nullptr);
  s.keyColumns.assign(rule.atoms.size(), {});
  const bool reuse = indexes.size() == rule.atoms.size();
  if (!reuse) {
    indexes.clear();
    indexes.resize(rule.atoms.size());
  }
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
        if (!check.constantId) return false;
      }
      // A column named after a constant that an earlier column also had equals that column,
      // which the key or the check of its own atom holds to the constant.
      if (check.sameAs >= 0 || (check.constant && firstWith == c)) {
        s.keyColumns[k].push_back(c);
        keyOfTable.push_back(j);
      }
    }
    if (keyOfTable.empty()) continue;
    if (!reuse) {
      indexes[k] = std::make_unique<Index>();
      indexes[k]->columns = keyOfTable;
    }
    s.atomIndex[k] = indexes[k].get();
  }
  return true;
}

namespace {

// The end of a binding: the conditions' columns (the join's, each the value of its first
// working column, then one per binding, its constant), the filters, the projection. A filter
// is tested once the last atom that binds one of its columns is matched (keeps), or, where no
// atom binds any, at the end (complete).
struct Completion {
  Completion(const AnalysedRule& rule, const std::function<ValueId(std::string_view)>& intern) : rule(rule) {
    const std::size_t columns = rule.conditions.columns.size();
    source.assign(columns, -1);
    for (std::size_t c = 0; c < rule.working.size(); ++c) {
      const int n = rule.join.columnOf[c];
      if (n >= 0 && source[static_cast<std::size_t>(n)] < 0) source[static_cast<std::size_t>(n)] = static_cast<int>(c);
    }
    bound.assign(columns, 0);
    atAtom.resize(rule.atoms.size());
    for (const ConditionStep& step : rule.conditions.steps) {
      if (step.kind == ConditionStep::Kind::kBinding) bound[static_cast<std::size_t>(step.left.column)] = intern(step.constant);
      if (step.kind == ConditionStep::Kind::kNoColumn) keepsNone = true;
      if (step.kind != ConditionStep::Kind::kFilter) continue;
      const int atom = std::max(atomBinding(step.left), atomBinding(step.right));
      (atom < 0 ? atEnd : atAtom[static_cast<std::size_t>(atom)]).push_back(&step);
    }
    derived.resize(rule.projectionColumns.size());
  }

  ValueId columnId(const std::vector<ValueId>& working, std::size_t column) const {
    return source[column] >= 0 ? working[static_cast<std::size_t>(source[column])] : bound[column];
  }

  // Whether the binding so far, atoms 0 to `atom` matched, passes the filters they complete.
  template <class Text>
  bool keeps(std::size_t atom, const std::vector<ValueId>& working, Text text) const {
    return passes(atAtom[atom], working, text);
  }

  // The head row of `working`, in `derived`; false when a filter left for the end drops it.
  template <class Text>
  bool complete(const std::vector<ValueId>& working, Text text) {
    if (!passes(atEnd, working, text)) return false;
    for (std::size_t j = 0; j < derived.size(); ++j)
      derived[j] = columnId(working, static_cast<std::size_t>(rule.projectionColumns[j]));
    return true;
  }

  const AnalysedRule& rule;
  std::vector<int> source;      // per condition column: its working column, or -1 (a binding)
  std::vector<ValueId> bound;   // per condition column added by a binding: its constant
  std::vector<std::vector<const ConditionStep*>> atAtom;  // per atom: the filters it completes
  std::vector<const ConditionStep*> atEnd;  // the filters of constants and bindings only
  bool keepsNone = false;       // a condition names no column
  std::vector<ValueId> derived;  // the head row of the last binding completed

 private:
  // The atom whose match binds an operand's column; -1 for a constant or a binding's column.
  int atomBinding(const Operand& operand) const {
    if (operand.isConstant()) return -1;
    const int working = source[static_cast<std::size_t>(operand.column)];
    if (working < 0) return -1;
    for (std::size_t k = 0; k < rule.atoms.size(); ++k)
      if (static_cast<std::size_t>(working) < rule.atoms[k].firstColumn + rule.atoms[k].columns) return static_cast<int>(k);
    return -1;
  }

  template <class Text>
  bool passes(const std::vector<const ConditionStep*>& filters, const std::vector<ValueId>& working, Text text) const {
    for (const ConditionStep* step : filters) {
      auto operand = [&](const Operand& o) -> std::string_view {
        return o.isConstant() ? std::string_view(step->constant) : text(columnId(working, static_cast<std::size_t>(o.column)));
      };
      if (!KeepsValues(step->op, step->mode, operand(step->left), operand(step->right))) return false;
    }
    return true;
  }
};

}  // namespace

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
  if (!needed_[i] || !rule.derivesNothing.empty() || rule.refused) return false;

  // The first pass's analysis may differ from the later ones' (a table a later rule creates),
  // which stay the same: from the second pass on, the indexes are kept and extended.
  if (passAt(step) <= 2) indexes_[i].clear();
  RuleSearch s(rule, tables_);
  if (!prepareSearch(rule, s, indexes_[i])) return false;
  Completion completion(rule, [&](std::string_view text) { return intern(text); });
  if (completion.keepsNone) return false;
  bool added = false;
  auto text = [&](ValueId id) { return value(id); };
  auto keepsSoFar = [&](std::size_t atom) { return completion.keeps(atom, s.working, text); };
  auto onBinding = [&] {
    if (!completion.complete(s.working, text)) return;
    if (!head.add(completion.derived.data(), {0, static_cast<std::uint32_t>(step), body_.size()}, true)) return;
    for (std::size_t k = 0; k < s.bodyRows.size(); ++k)
      body_.push_back({static_cast<std::uint32_t>(*rule.atoms[k].position), s.bodyRows[k]});
    added = true;
    if (++rowsAdded_ % kRowsBetweenChecks == 0) checkMemory();
  };

  // The deltas: for each atom with rows it has not read, those rows, with the atoms before it
  // reading only older rows and the atoms after it every row.
  std::vector<std::size_t>& seen = seen_[i];
  std::vector<std::size_t> now(rule.atoms.size());
  for (std::size_t k = 0; k < now.size(); ++k) now[k] = tables_[*rule.atoms[k].position].rows();
  if (seen.size() != now.size()) seen.assign(now.size(), 0);
  s.ranges.resize(now.size());
  for (std::size_t d = 0; d < now.size(); ++d) {
    if (seen[d] >= now[d]) continue;
    for (std::size_t k = 0; k < now.size(); ++k)
      s.ranges[k] = {k < d ? 0 : k == d ? seen[k] : 0, k < d ? seen[k] : now[k]};
    s.search(0, onBinding, keepsSoFar);
  }
  seen = now;
  return added;
}

void History::checkMemory() const {
  std::size_t bytes = body_.capacity() * sizeof(RowRef) + ids_.size() * 64;
  for (const HistoryTable& table : tables_)
    bytes += table.values.capacity() * sizeof(ValueId) + table.origins.capacity() * sizeof(Origin) +
             table.distinct.bytes();
  for (const auto& indexes : indexes_)
    for (const std::unique_ptr<Index>& index : indexes)
      if (index) bytes += index->bytes();
  CheckMemory(bytes);
}

std::optional<std::uint32_t> History::find(std::size_t position, const std::vector<std::string>& values) const {
  std::vector<ValueId> ids;
  for (const std::string& v : values) {
    const std::optional<ValueId> id = idOf(v);
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return tables_[position].find(ids.data());
}

std::vector<std::string> History::values(RowRef ref) const {
  const HistoryTable& table = tables_[ref.table];
  std::vector<std::string> out;
  for (std::size_t j = 0; j < table.arity; ++j) out.emplace_back(value(table.row(ref.row)[j]));
  return out;
}

namespace {

// Whether row a of `table` comes before row b in the output, which sorts a written table's rows.
auto OutputOrder(const History& history, const HistoryTable& table) {
  return [&history, &table](std::uint32_t a, std::uint32_t b) {
    auto text = [&](std::uint32_t r, std::size_t j) { return history.value(table.row(r)[j]); };
    return CompareJoined(a, b, table.arity, text) < 0;
  };
}

}  // namespace

std::size_t History::outputRow(RowRef ref) const {
  const HistoryTable& table = tables_[ref.table];
  if (!table.written) return ref.row + 1;  // written back as read, repeats included
  // The output sorts the distinct rows: the row's place is one more than the rows before it,
  // counted rather than sorted, since only a few rows are ever asked about.
  const std::uint32_t asked = *table.find(table.row(ref.row));
  const auto before = OutputOrder(*this, table);
  std::size_t rows = 0;
  table.distinct.forEach([&](std::uint32_t first) { rows += first != asked && before(first, asked); });
  return rows + 1;
}

std::vector<std::uint32_t> History::outputRows(std::size_t position) const {
  const HistoryTable& table = tables_[position];
  std::vector<std::uint32_t> firsts;
  table.distinct.forEach([&](std::uint32_t first) { firsts.push_back(first); });
  std::sort(firsts.begin(), firsts.end(), OutputOrder(*this, table));
  std::vector<std::uint32_t> numbers(table.rows(), 0);
  for (std::size_t i = 0; i < firsts.size(); ++i) numbers[firsts[i]] = static_cast<std::uint32_t>(i + 1);
  return numbers;
}

}  // namespace ruletab
