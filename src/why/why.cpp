// The answers of --why and --why-not, read off a History. The derivation follows each row's
// origin; the search for a lost row replays one rule's plan (atoms in order, then conditions)
// with the asked values bound, over the rows the rule could read, and stops at the first step
// that keeps nothing.
#include "why/why.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <unordered_map>

#include "base/diagnostics.h"
#include "base/json.h"
#include "base/memory.h"
#include "front/values.h"
#include "text/table_text.h"

namespace ruletab {

namespace {

constexpr ValueId kNoValue = 0xffffffffu;  // a value no row holds

// A row as a question names it: the form of a header line, without its line end.
std::string RowText(std::string_view table, const std::vector<std::string>& values) {
  std::string text = HeaderLine(table, values);
  text.pop_back();
  return text;
}

std::string JsonList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t j = 0; j < values.size(); ++j) {
    if (j > 0) out += ',';
    out += JsonString(values[j]);
  }
  return out + ']';
}

// The working values of a rule run that read `bodyRows`, and the names its variables took.
std::vector<std::pair<std::string, std::string>> BindingsOf(const History& history, const AnalysedRule& rule,
                                                            const RowRef* bodyRows) {
  std::vector<std::string> working(rule.working.size());
  for (std::size_t k = 0; k < rule.atoms.size(); ++k) {
    const std::vector<std::string> values = history.values(bodyRows[k]);
    for (std::size_t j = 0; j < values.size() && j < rule.atoms[k].columns; ++j)
      working[rule.atoms[k].firstColumn + j] = values[j];
  }
  std::vector<std::pair<std::string, std::string>> bindings;
  std::set<std::string> named;
  for (std::size_t c = 0; c < rule.working.size(); ++c) {
    const std::string& name = rule.working[c].name;
    if (IsVariableTerm(name) && !name.empty() && named.insert(name).second) bindings.emplace_back(name, working[c]);
  }
  for (const ConditionStep& step : rule.conditions.steps)
    if (step.kind == ConditionStep::Kind::kBinding)
      bindings.emplace_back(rule.conditions.columns[static_cast<std::size_t>(step.left.column)], step.constant);
  return bindings;
}

std::string BindingText(const std::vector<std::pair<std::string, std::string>>& bindings) {
  std::string text;
  for (const auto& [name, value] : bindings) {
    if (!text.empty()) text += ", ";
    text += name + "=" + value;
  }
  return text;
}

std::string RuleName(const History& history, std::size_t step, std::string_view inputName) {
  const RuleLine& rule = history.rules()[history.ruleAt(step)];
  std::string text = std::string(inputName) + ":" + std::to_string(rule.line) + ": " + rule.text;
  if (history.fixpoint()) text += " (pass " + std::to_string(history.passAt(step)) + ")";
  return text;
}

// ---------------------------------------------------------------------------------------------
// Why: the derivation

// The steps of a derivation, depth first, each body row's subtree before the next body row's.
// The walk keeps its own stack, so that a derivation as deep as the passes of a long chain
// (one pass per link) needs no deeper call stack than a short one.
class Deriver {
 public:
  explicit Deriver(const History& history) : history_(history) {}

  std::size_t add(RowRef root) {
    std::vector<Open> open;
    const std::size_t first = step(root, open);
    while (!open.empty()) {
      Open& top = open.back();
      if (top.next == top.atoms) {
        open.pop_back();
        continue;
      }
      const RowRef child = top.body[top.next++];
      const std::size_t parent = top.at;
      const std::size_t at = step(child, open);  // may add to `open`
      steps_[parent].body.push_back(at);
      if (steps_.size() % 4096 == 0) CheckMemory(steps_.size(), sizeof(DerivationStep) + 64);
    }
    return first;
  }

  std::vector<DerivationStep> take() { return std::move(steps_); }

 private:
  // A step whose body rows are still to be added.
  struct Open {
    std::size_t at;        // its index among the steps
    const RowRef* body;    // its body rows
    std::size_t atoms;     // how many
    std::size_t next = 0;  // the next to add
  };

  // Adds the step of `ref`; where its body is to be shown, opens it.
  std::size_t step(RowRef ref, std::vector<Open>& open) {
    const std::size_t at = steps_.size();
    steps_.emplace_back();
    const HistoryTable& table = history_.table(ref.table);
    const Origin& origin = table.origins[ref.row];
    DerivationStep& s = steps_[at];
    s.row = ref;
    s.outputRow = outputRow(ref);
    s.inputLine = origin.inputLine;
    s.step = origin.step;
    const std::uint64_t key = (std::uint64_t{ref.table} << 32) | ref.row;
    if (!shown_.insert(key).second) {
      s.repeated = true;
      return at;
    }
    if (origin.step == 0) return at;
    const AnalysedRule& rule = history_.analysed(origin.step);
    const RowRef* body = history_.body().data() + origin.bodyFrom;
    s.bindings = BindingsOf(history_, rule, body);
    if (!rule.atoms.empty()) open.push_back({at, body, rule.atoms.size()});
    return at;
  }

  // The row's number in the output. History::outputRow counts the rows before it, which suits
  // the few rows of a short derivation; a table met often has its rows numbered once instead.
  std::size_t outputRow(RowRef ref) {
    const HistoryTable& table = history_.table(ref.table);
    if (!table.written || ++asked_[ref.table] < kRankAfter) return history_.outputRow(ref);
    std::vector<std::uint32_t>& numbers = numbers_[ref.table];
    if (numbers.empty()) numbers = history_.outputRows(ref.table);
    return numbers[*table.find(table.row(ref.row))];
  }

  static constexpr std::size_t kRankAfter = 32;  // rows of a table asked before all are numbered

  const History& history_;
  std::vector<DerivationStep> steps_;
  std::set<std::uint64_t> shown_;
  std::unordered_map<std::uint32_t, std::size_t> asked_;                 // per table
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> numbers_;  // per table: outputRows
};

// The text of the derivation's steps from `root` on, depth first, each indented by its depth.
void WriteSteps(const History& history, const std::vector<DerivationStep>& steps, std::size_t root,
                std::string_view inputName, std::string& out) {
  struct Pending {
    std::size_t at;
    std::string label;
    int depth;
  };
  std::vector<Pending> pending{{root, "", 1}};
  while (!pending.empty()) {
    const Pending p = std::move(pending.back());
    pending.pop_back();
    const DerivationStep& s = steps[p.at];
    const std::string& table = history.catalogue()[s.row.table].name;
    out += std::string(2 * p.depth, ' ') + p.label + RowText(table, history.values(s.row)) + ": row " +
           std::to_string(s.outputRow) + " of " + table;
    CheckMemory(2 * out.capacity());  // room for its next growth too
    if (s.repeated) {
      out += ", shown above\n";
      continue;
    }
    if (s.step == 0) {
      out += ", input line " + std::to_string(s.inputLine) + "\n";
      continue;
    }
    out += ", merged by " + RuleName(history, s.step, inputName) + "\n";
    const AnalysedRule& rule = history.analysed(s.step);
    out += std::string(2 * p.depth + 2, ' ') + "with " + BindingText(s.bindings);
    std::string conditions;
    for (const Piece& condition : rule.cut.conditions) {
      if (!conditions.empty()) conditions += ',';
      conditions += condition.text;
    }
    if (!conditions.empty()) out += ", where " + conditions;
    out += "\n";
    for (std::size_t k = s.body.size(); k-- > 0;)  // the first body row on top
      pending.push_back({s.body[k], "scan #" + std::to_string(k + 1) + " ", p.depth + 1});
  }
}

// The derivation from `root` on as nested JSON objects, each body row's inside its step's.
std::string StepsJson(const History& history, const std::vector<DerivationStep>& steps, std::size_t root,
                      std::string_view inputName) {
  struct Open {
    std::size_t at;
    std::size_t next = 0;  // the next body row to write
  };
  std::string out;
  std::vector<Open> open;
  // Writes the step's object up to its body, or whole where it shows no body; true when its body
  // is to follow.
  auto begin = [&](std::size_t at) {
    const DerivationStep& s = steps[at];
    out += "{\"table\":" + JsonString(history.catalogue()[s.row.table].name) +
           ",\"values\":" + JsonList(history.values(s.row)) + ",\"row\":" + std::to_string(s.outputRow);
    CheckMemory(2 * out.capacity());  // room for its next growth too
    if (s.repeated) {
      out += ",\"shown_above\":true}";
      return false;
    }
    if (s.step == 0) {
      out += ",\"input_line\":" + std::to_string(s.inputLine) + "}";
      return false;
    }
    const RuleLine& rule = history.rules()[history.ruleAt(s.step)];
    out += ",\"rule\":{\"file\":" + JsonString(inputName) + ",\"line\":" + std::to_string(rule.line) +
           ",\"text\":" + JsonString(rule.text) + "},\"pass\":" + std::to_string(history.passAt(s.step)) +
           ",\"step\":" + std::to_string(s.step) + ",\"bindings\":{";
    for (std::size_t b = 0; b < s.bindings.size(); ++b) {
      if (b > 0) out += ',';
      out += JsonString(s.bindings[b].first) + ":" + JsonString(s.bindings[b].second);
    }
    out += "},\"body\":[";
    return true;
  };
  if (begin(root)) open.push_back({root});
  while (!open.empty()) {
    Open& top = open.back();
    const DerivationStep& s = steps[top.at];
    if (top.next == s.body.size()) {
      out += "]}";
      open.pop_back();
      continue;
    }
    if (top.next > 0) out += ',';
    const std::size_t child = s.body[top.next++];
    if (begin(child)) open.push_back({child});  // `top` is not used after this
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Why not: replaying one rule with the asked values bound

// Where a rule loses the asked row.
struct Loss {
  std::string step;    // "scan #2 parent(Y,Z)", "condition X<Y", "projection", "rule"
  std::string detail;  // what it looked for and did not find
  std::string hint;    // what would have given the row, or empty
  int atom = -1;       // the scan that lost it
  int condition = -1;  // the condition that lost it, as written
};

class LostRow {
 public:
  LostRow(const History& history, const AnalysedRule& rule, const AskedRow& asked, std::size_t before)
      : history_(history), rule_(rule), asked_(asked), before_(before) {}

  Loss find() {
    if (!rule_.derivesNothing.empty()) return {"rule", "it derives no row: " + rule_.derivesNothing, ""};
    if (rule_.refused)
      return {"merge", "every row it derives is refused for its width: the head table '" + rule_.head.table +
                           "' has " + std::to_string(rule_.head.columns.size()) +
                           " columns and the projection fewer (an empty head term)", ""};
    if (Loss loss; !bindHead(loss)) return loss;
    return scan();
  }

 private:
  // A binding of the scans so far: one id per working column, in a Bindings' storage.
  using Candidate = const ValueId*;

  // The bindings of the scans so far, one after another in one block. Their number is checked
  // against the memory budget before a scan's bindings are listed where it is known (a scan
  // that joins nothing it follows: every binding before it takes each of its rows), and as they
  // grow otherwise: a product too large to list ends the answers with std::bad_alloc, as a
  // rule's result does in the run, rather than with the machine's memory exhausted.
  struct Bindings {
    std::size_t width = 0;  // ids per binding
    std::size_t count = 0;
    std::vector<ValueId> ids;

    Candidate operator[](std::size_t i) const { return ids.data() + i * width; }
    Candidate front() const { return (*this)[0]; }
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    void add(Candidate binding) {
      if (++count % kBindingsBetweenChecks == 0) CheckMemory(count, width * sizeof(ValueId) + 1);
      ids.insert(ids.end(), binding, binding + width);
    }
  };
  static constexpr std::size_t kBindingsBetweenChecks = 1 << 16;

  // The head's values bind the join columns (or must equal the bindings' constants).
  bool bindHead(Loss& loss) {
    fixed_.assign(rule_.working.size(), std::nullopt);
    const std::size_t joinNames = rule_.join.names.size();
    std::vector<std::optional<std::string>> byColumn(rule_.conditions.columns.size());
    for (std::size_t j = 0; j < rule_.projectionColumns.size(); ++j) {
      const std::size_t column = static_cast<std::size_t>(rule_.projectionColumns[j]);
      const std::string& value = asked_.values[j];
      if (byColumn[column] && *byColumn[column] != value) {
        loss = {"projection", "head columns take '" + rule_.conditions.columns[column] + "' twice, so they hold the same value, not '" +
                                  *byColumn[column] + "' and '" + value + "'", ""};
        return false;
      }
      byColumn[column] = value;
      if (column >= joinNames) {  // a column a binding adds
        for (const ConditionStep& step : rule_.conditions.steps)
          if (step.kind == ConditionStep::Kind::kBinding && static_cast<std::size_t>(step.left.column) == column &&
              step.constant != value) {
            loss = {"condition " + rule_.cut.conditions[step.condition].text,
                    "it binds " + rule_.conditions.columns[column] + " to " + step.constant + ", not to " + value, "",
                    -1, static_cast<int>(step.condition)};
            return false;
          }
        continue;
      }
      const std::optional<ValueId> id = history_.idOf(value);
      for (std::size_t c = 0; c < rule_.working.size(); ++c)
        if (rule_.join.columnOf[c] == static_cast<int>(column)) fixed_[c] = id ? *id : kNoValue;
    }
    return true;
  }

  // Whether a row of atom k's table holds what it must whatever the binding before it: the
  // head's values, the constants, and the columns of its own it repeats.
  bool matchesAlone(std::size_t k, const ValueId* row) const {
    const AnalysedRule::Atom& atom = rule_.atoms[k];
    for (std::size_t j = 0; j < atom.columns; ++j) {
      const std::size_t c = atom.firstColumn + j;
      if (fixed_[c] && row[j] != *fixed_[c]) return false;
      const std::string& name = rule_.working[c].name;
      if (IsConstantTerm(name) && history_.value(row[j]) != name) return false;
      const std::size_t first = static_cast<std::size_t>(rule_.join.firstWith[c]);
      if (first != c && first >= atom.firstColumn && row[j] != row[first - atom.firstColumn]) return false;
    }
    return true;
  }

  // The positions of atom k's columns that must equal a column of an atom before it, and those
  // columns.
  std::vector<std::pair<std::size_t, std::size_t>> joinedEarlier(std::size_t k) const {
    const AnalysedRule::Atom& atom = rule_.atoms[k];
    std::vector<std::pair<std::size_t, std::size_t>> joined;
    for (std::size_t j = 0; j < atom.columns; ++j) {
      const std::size_t first = static_cast<std::size_t>(rule_.join.firstWith[atom.firstColumn + j]);
      if (first < atom.firstColumn) joined.emplace_back(j, first);
    }
    return joined;
  }

  // Rows of atom k's table that the run could read: those added before it (all, at the end).
  template <class F>
  void forRows(std::size_t k, std::size_t limit, F f) const {
    const HistoryTable& table = history_.table(*rule_.atoms[k].position);
    for (std::size_t r = 0; r < table.rows(); ++r)
      if (table.origins[r].step < limit) f(static_cast<std::uint32_t>(r), table.row(r));
  }

  // What atom k looked for, for a partial binding: column=value for each value it had to have.
  std::string lookedFor(std::size_t k, Candidate partial) const {
    const AnalysedRule::Atom& atom = rule_.atoms[k];
    const Schema& schema = history_.catalogue()[*atom.position];
    std::string text;
    for (std::size_t j = 0; j < atom.columns; ++j) {
      const std::size_t c = atom.firstColumn + j;
      const std::size_t first = static_cast<std::size_t>(rule_.join.firstWith[c]);
      std::string value;
      if (fixed_[c]) value = valueText(c);
      else if (IsConstantTerm(rule_.working[c].name)) value = rule_.working[c].name;
      else if (first != c && first < atom.firstColumn) value = std::string(history_.value(partial[first]));
      else if (first != c) value = "the value of '" + schema.columns[first - atom.firstColumn] + "'";
      else continue;
      if (!text.empty()) text += ", ";
      text += schema.columns[j] + "=" + value;
    }
    return text.empty() ? "any row" : text;
  }

  std::string valueText(std::size_t c) const {
    const int n = rule_.join.columnOf[c];
    for (std::size_t j = 0; j < rule_.projectionColumns.size(); ++j)
      if (rule_.projectionColumns[j] == n) return asked_.values[j];
    return "";
  }

  // A quoted value the column holds only without its quotes: the usual cause.
  std::string quoteHint(std::size_t k, const std::string& looked) const {
    const AnalysedRule::Atom& atom = rule_.atoms[k];
    for (std::size_t j = 0; j < atom.columns; ++j) {
      const std::size_t c = atom.firstColumn + j;
      std::string value = fixed_[c] ? valueText(c) : IsConstantTerm(rule_.working[c].name) ? rule_.working[c].name : "";
      if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') continue;
      const std::string bare = value.substr(1, value.size() - 2);
      const std::optional<ValueId> id = history_.idOf(bare);
      if (!id) continue;
      bool holds = false;
      forRows(k, SIZE_MAX, [&](std::uint32_t, const ValueId* row) { holds = holds || row[j] == *id; });
      if (holds)
        return "the column holds " + bare + " without quotes, and quotes belong to the value";
    }
    (void)looked;
    return "";
  }

  std::string atomText(std::size_t k) const {
    return "scan #" + std::to_string(k + 1) + " " + rule_.cut.bodyAtoms[k].text;
  }

  std::string candidateText(Candidate c, std::size_t upTo) const {
    std::vector<std::pair<std::string, std::string>> shown;
    std::set<std::string> named;
    for (std::size_t w = 0; w < upTo; ++w) {
      const std::string& name = rule_.working[w].name;
      if (IsVariableTerm(name) && !name.empty() && named.insert(name).second)
        shown.emplace_back(name, std::string(history_.value(c[w])));
    }
    return BindingText(shown);
  }

  // The bindings of the scans in order: each binding before atom k takes, in their order, the
  // rows of atom k's table that match it, found through an index on the columns it joins.
  Loss scan() {
    const std::size_t width = rule_.working.size();
    Bindings candidates{width, 0, {}};
    const std::vector<ValueId> none(width, 0);
    candidates.add(none.data());
    std::vector<ValueId> extended(width), key;
    for (std::size_t k = 0; k < rule_.atoms.size(); ++k) {
      const AnalysedRule::Atom& atom = rule_.atoms[k];
      std::vector<std::uint32_t> alone;  // ascending
      forRows(k, before_, [&](std::uint32_t r, const ValueId* row) {
        if (matchesAlone(k, row)) alone.push_back(r);
      });
      const std::vector<std::pair<std::size_t, std::size_t>> joined = joinedEarlier(k);
      if (joined.empty()) {  // every binding takes every one of them
        if (!alone.empty() && candidates.size() > SIZE_MAX / alone.size()) throw std::bad_alloc();
        CheckMemory(candidates.size() * alone.size(), width * sizeof(ValueId) + 1);
      }
      const HistoryTable& table = history_.table(*atom.position);
      auto keyOf = [&](auto value) {
        key.clear();
        for (const auto& [j, first] : joined) key.push_back(value(j, first));
        return std::string(reinterpret_cast<const char*>(key.data()), key.size() * sizeof(ValueId));
      };
      std::unordered_map<std::string, std::vector<std::uint32_t>> byKey;
      if (!joined.empty())
        for (std::uint32_t r : alone)
          byKey[keyOf([&](std::size_t j, std::size_t) { return table.row(r)[j]; })].push_back(r);
      Bindings next{width, 0, {}};
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate partial = candidates[i];
        const std::vector<std::uint32_t>* rows = &alone;
        if (!joined.empty()) {
          const auto found = byKey.find(keyOf([&](std::size_t, std::size_t first) { return partial[first]; }));
          if (found == byKey.end()) continue;
          rows = &found->second;
        }
        for (std::uint32_t r : *rows) {
          std::copy(partial, partial + width, extended.begin());
          for (std::size_t j = 0; j < atom.columns; ++j) extended[atom.firstColumn + j] = table.row(r)[j];
          next.add(extended.data());
        }
      }
      if (next.empty()) return lostAtScan(k, candidates);
      candidates = std::move(next);
    }
    return conditions(std::move(candidates));
  }

  Loss lostAtScan(std::size_t k, const Bindings& candidates) {
    const std::string& table = rule_.atoms[k].table;
    Loss loss{atomText(k), "", "", static_cast<int>(k), -1};
    if (k == 0 || candidates.size() == 1) {
      loss.detail = "no row of '" + table + "' has " + lookedFor(k, candidates[0]);
      if (k > 0) loss.detail += " (the scans before it bound " + candidateText(candidates[0], rule_.atoms[k].firstColumn) + ")";
    } else {
      loss.detail = "none of the " + std::to_string(candidates.size()) + " bindings of the scans before it finds a row of '" +
                    table + "'; for example " + candidateText(candidates[0], rule_.atoms[k].firstColumn) +
                    " looks for " + lookedFor(k, candidates[0]);
    }
    loss.hint = quoteHint(k, loss.detail);
    if (loss.hint.empty() && before_ != SIZE_MAX) {  // would the tables at the end have had it?
      LostRow atEnd(history_, rule_, asked_, SIZE_MAX);
      const Loss later = atEnd.find();
      if (later.step != loss.step || later.detail != loss.detail) loss.hint = laterHint(later);
    }
    return loss;
  }

  std::string laterHint(const Loss& later) const {
    const std::string hint = "rows the run adds after this rule ran ";
    if (later.step.empty()) return hint + "would give it: --fixpoint repeats the rules until nothing is new";
    return hint + "take it further, to " + later.step + ": --fixpoint repeats the rules until nothing is new";
  }

  Loss conditions(Bindings candidates) {
    const std::size_t joinNames = rule_.join.names.size();
    std::vector<int> firstWorking(joinNames, -1);
    for (std::size_t c = 0; c < rule_.working.size(); ++c) {
      const int n = rule_.join.columnOf[c];
      if (n >= 0 && firstWorking[static_cast<std::size_t>(n)] < 0) firstWorking[static_cast<std::size_t>(n)] = static_cast<int>(c);
    }
    auto columnValue = [&](Candidate c, const ConditionStep& step, const Operand& o) -> std::string {
      if (o.isConstant()) return step.constant;
      const std::size_t column = static_cast<std::size_t>(o.column);
      if (column >= joinNames)  // added by a binding
        for (const ConditionStep& s : rule_.conditions.steps)
          if (s.kind == ConditionStep::Kind::kBinding && static_cast<std::size_t>(s.left.column) == column) return s.constant;
      return std::string(history_.value(c[static_cast<std::size_t>(firstWorking[column])]));
    };
    for (const ConditionStep& step : rule_.conditions.steps) {
      if (step.kind != ConditionStep::Kind::kFilter) continue;
      Bindings kept{candidates.width, 0, {}};
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate c = candidates[i];
        if (KeepsValues(step.op, step.mode, columnValue(c, step, step.left), columnValue(c, step, step.right)))
          kept.add(c);
      }
      if (kept.empty()) {
        const Candidate example = candidates.front();
        const std::string& text = rule_.cut.conditions[step.condition].text;
        std::string detail = "it keeps none of the " + std::to_string(candidates.size()) +
                             " bindings the scans found; for example " + candidateText(example, rule_.working.size()) +
                             " compares " + columnValue(example, step, step.left) + OpText(step.op) +
                             columnValue(example, step, step.right);
        if (step.mode == CompareMode::kNumeric || step.mode == CompareMode::kByLeft)
          detail += " (numbers compare by their leading integer)";
        return {"condition " + text, detail, "", -1, static_cast<int>(step.condition)};
      }
      candidates = std::move(kept);
    }
    return {"", "the rule gives the row from " + candidateText(candidates.front(), rule_.working.size()), ""};
  }

  const History& history_;
  const AnalysedRule& rule_;
  const AskedRow& asked_;
  std::size_t before_;  // rows of a smaller step are readable
  std::vector<std::optional<ValueId>> fixed_;  // per working column: the head's value
};

// The warnings the rule's analysis gives, for the answer.
std::vector<std::string> WarningsOf(const History& history, const RuleLine& rule) {
  std::ostringstream dropped;
  Diagnostics diag(dropped, "");
  std::vector<std::string> messages;
  diag.setSink([&](const Warning& warning) { messages.push_back(warning.message); });
  Analyse(rule.text, rule.line, history.catalogue(), &diag);
  return messages;
}

}  // namespace

bool ReadQuestion(const RowQuestion& question, const History& history, AskedRow& asked, std::string& error) {
  const std::string& text = question.text;
  const std::string named = std::string(question.whyNot ? "--why-not" : "--why") + " '" + text + "'";
  const std::size_t open = text.find('(');
  if (open == std::string::npos || text.empty() || text.back() != ')') {
    error = named + ": no row; write it as table(value,value), as the output writes it";
    return false;
  }
  const std::string name = text.substr(0, open);
  const long position = history.catalogue().indexOf(name);
  if (position < 0) {
    error = named + ": no table is named '" + name + "'";
    return false;
  }
  const Schema& schema = history.catalogue()[static_cast<std::size_t>(position)];
  const std::string_view inside = std::string_view(text).substr(open + 1, text.size() - open - 2);
  std::vector<std::string> values;
  std::size_t from = 0;
  for (std::size_t j = 0; j + 1 < schema.columns.size(); ++j) {
    const std::size_t comma = inside.find(',', from);
    if (comma == std::string_view::npos) break;
    values.emplace_back(inside.substr(from, comma - from));
    from = comma + 1;
  }
  if (!schema.columns.empty()) values.emplace_back(inside.substr(from));
  if (values.size() != schema.columns.size() || schema.columns.empty()) {
    error = named + ": table '" + name + "' has " + std::to_string(schema.columns.size()) +
            " columns (" + JoinNames(schema.columns) + "), so a row of it has " +
            std::to_string(schema.columns.size()) + " values";
    return false;
  }
  asked = {text, question.whyNot, static_cast<std::size_t>(position), std::move(values)};
  return true;
}

std::vector<RuleLoss> WhereLost(const History& history, const AskedRow& asked) {
  std::vector<RuleLoss> losses;
  const std::size_t rules = history.rules().size();
  for (std::size_t i = 0; i < rules; ++i) {
    // The rule's last run: the one whose tables were the fullest (with --fixpoint, the last pass).
    const std::size_t step = (history.passes() - 1) * rules + i + 1;
    const AnalysedRule& rule = history.analysed(step);
    if (rule.head.position != asked.table) continue;
    const Loss loss = LostRow(history, rule, asked, step).find();
    losses.push_back({i, loss.step, loss.atom, loss.condition, loss.detail, loss.hint,
                      WarningsOf(history, history.rules()[i])});
  }
  return losses;
}

std::vector<DerivationStep> Derive(const History& history, RowRef row) {
  Deriver deriver(history);
  deriver.add(row);
  return deriver.take();
}

std::string Answer(const History& history, const AskedRow& asked, std::string_view inputName) {
  const std::string& table = history.catalogue()[asked.table].name;
  const std::optional<std::uint32_t> found = history.find(asked.table, asked.values);
  std::string out = (asked.whyNot ? "why not " : "why ") + asked.text + ":";
  if (found) {
    const RowRef ref{static_cast<std::uint32_t>(asked.table), *found};
    if (asked.whyNot) return out + " it is there, row " + std::to_string(history.outputRow(ref)) + " of " + table + " (--why shows how)\n";
    out += "\n";
    WriteSteps(history, Derive(history, ref), 0, inputName, out);
    return out;
  }
  if (!asked.whyNot) return out + " it is not in " + table + " (--why-not shows where each rule loses it)\n";
  out += " it is not in " + table + "\n";
  const std::vector<RuleLoss> losses = WhereLost(history, asked);
  if (losses.empty()) return out + "  no rule writes to " + table + ": its rows are the input's\n";
  for (const RuleLoss& lost : losses) {
    const RuleLine& rule = history.rules()[lost.rule];
    out += "  " + std::string(inputName) + ":" + std::to_string(rule.line) + ": " + rule.text + "\n";
    if (lost.step.empty()) out += "    " + lost.detail + "\n";
    else out += "    loses it at " + lost.step + ": " + lost.detail + "\n";
    if (!lost.hint.empty()) out += "    " + lost.hint + "\n";
    for (const std::string& warning : lost.warnings) out += "    warning: " + warning + "\n";
  }
  return out;
}

std::string AnswerJson(const History& history, const AskedRow& asked, std::string_view inputName) {
  const std::string& table = history.catalogue()[asked.table].name;
  const std::optional<std::uint32_t> found = history.find(asked.table, asked.values);
  std::string out = "{\"question\":" + JsonString(asked.whyNot ? "why-not" : "why") + ",\"row\":" + JsonString(asked.text) +
                    ",\"table\":" + JsonString(table) + ",\"values\":" + JsonList(asked.values) +
                    ",\"present\":" + (found ? "true" : "false");
  if (found) {
    const RowRef ref{static_cast<std::uint32_t>(asked.table), *found};
    out += ",\"output_row\":" + std::to_string(history.outputRow(ref));
    if (!asked.whyNot) out += ",\"derivation\":" + StepsJson(history, Derive(history, ref), 0, inputName);
    return out + "}";
  }
  if (!asked.whyNot) return out + "}";
  out += ",\"rules\":[";
  const std::vector<RuleLoss> losses = WhereLost(history, asked);
  for (std::size_t i = 0; i < losses.size(); ++i) {
    const RuleLoss& lost = losses[i];
    if (i > 0) out += ',';
    const RuleLine& rule = history.rules()[lost.rule];
    out += "{\"line\":" + std::to_string(rule.line) +
           ",\"text\":" + JsonString(rule.text) + ",\"lost_at\":" + JsonString(lost.step) +
           ",\"detail\":" + JsonString(lost.detail) + ",\"hint\":" + JsonString(lost.hint) +
           ",\"warnings\":" + JsonList(lost.warnings) + "}";
  }
  return out + "]}";
}

std::vector<RowQuestion> Questions(const std::vector<std::string>& why, const std::vector<std::string>& whyNot) {
  std::vector<RowQuestion> questions;
  for (const std::string& row : why) questions.push_back({row, false});
  for (const std::string& row : whyNot) questions.push_back({row, true});
  return questions;
}

bool AnswerQuestions(std::string_view input, bool fixpoint, const std::vector<RowQuestion>& questions,
                     bool json, std::string_view inputName, std::string& answers, std::string& error) {
  // The tables asked about, by the name before '(' (a question that names no table is
  // refused below, against the tables the run has).
  std::vector<std::string> tables;
  for (const RowQuestion& question : questions) tables.push_back(question.text.substr(0, question.text.find('(')));
  const History history(input, fixpoint, &tables);
  std::vector<AskedRow> asked(questions.size());
  for (std::size_t q = 0; q < questions.size(); ++q)
    if (!ReadQuestion(questions[q], history, asked[q], error)) return false;
  for (const AskedRow& row : asked)
    answers += json ? AnswerJson(history, row, inputName) + "\n" : Answer(history, row, inputName);
  return true;
}

}  // namespace ruletab
