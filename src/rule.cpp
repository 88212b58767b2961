#include "rule.h"

#include <map>
#include <set>
#include <utility>

#include "diagnostics.h"
#include "lines.h"

namespace ruletab {

namespace {

constexpr std::string_view kDirekt = "Direkt";
constexpr std::string_view kSelectedDirekt = "SelectedDirekt";

std::string Join(const std::vector<std::string>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) list += (i > 0 ? "," : "") + names[i];
  return list;
}

std::string Quoted(std::string_view text) {
  std::string quoted(1, '\'');
  quoted.append(text);
  quoted += '\'';
  return quoted;
}

// The rows of `t` whose positions are not marked in `bad`, in their order.
Table KeepRows(const Table& t, const std::vector<char>& bad) {
  Table kept = t;
  kept.clear();
  for (std::size_t r = 0; r < t.rowNumber(); ++r)
    if (!bad[r])
      for (std::size_t j = 0; j < t.columnNumber(); ++j) kept[j].insert(t[j][r]);
  return kept;
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct LeadingInteger {
  bool negative = false;
  std::string_view digits;  // without leading zeros; empty for 0
};

LeadingInteger ReadLeadingInteger(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  LeadingInteger value;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) value.negative = s[i++] == '-';
  while (i < s.size() && s[i] == '0') ++i;
  std::size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  value.digits = s.substr(start, i - start);
  if (value.digits.empty()) value.negative = false;
  return value;
}

}  // namespace

std::optional<Condition> ParseCondition(std::string_view text) {
  std::size_t at = text.find_first_of("<>=");
  if (at == std::string_view::npos) return std::nullopt;
  Condition c{std::string(text.substr(0, at)), std::string(1, text[at]),
              std::string(text.substr(at + 1))};
  if (c.op != "=" && !c.right.empty() && c.right[0] == '=') {
    c.op += '=';
    c.right.erase(0, 1);
  }
  return c;
}

int CompareLeadingIntegers(std::string_view a, std::string_view b) {
  LeadingInteger x = ReadLeadingInteger(a), y = ReadLeadingInteger(b);
  if (x.negative != y.negative) return x.negative ? -1 : 1;
  int magnitude = x.digits.size() != y.digits.size()
                      ? (x.digits.size() < y.digits.size() ? -1 : 1)
                      : CompareBytes(x.digits, y.digits);
  return x.negative ? -magnitude : magnitude;
}

bool Rule::Num(std::string_view term) { return !term.empty() && IsDigit(term[0]); }
bool Rule::Str(std::string_view term) { return !term.empty() && term[0] == '\''; }
bool Rule::Var(std::string_view term) { return !Num(term) && !Str(term); }

std::vector<std::string> Rule::Texts(const std::vector<Piece>& pieces) {
  std::vector<std::string> texts;
  for (const Piece& piece : pieces) texts.push_back(piece.text);
  return texts;
}

void Rule::warn(std::size_t column, const std::string& message) const {
  if (diag_ != nullptr) diag_->warn(line_, column, text_, message);
}

// ---------------------------------------------------------------------------------------------
// Cutting the rule text

void Rule::EvalStart() {
  if (tables_ == nullptr) InternalError("rule evaluated before it was given the table list");
  const std::string& s = text_;
  const std::size_t n = s.size();
  std::size_t p = 0;
  while (p < n && s[p] != '(') ++p;
  const std::string headName = s.substr(0, p);

  ++p;
  Piece arg{"", p};
  for (; p < n && s[p] != ')'; ++p) {
    if (s[p] == ',') {
      headArgs_.push_back(std::move(arg));
      arg = Piece{"", p + 1};
    } else {
      arg.text += s[p];
    }
  }
  headArgs_.push_back(std::move(arg));

  headTable_ = tables_->findFirst(headName);
  if (headTable_ == nullptr) {
    Table head(headName);
    for (const Piece& a : headArgs_) head.addColumn(Column(a.text));
    headTable_ = &tables_->push_back(std::move(head));
  }

  p += 3;  // the ")" and the two characters of ":-", whatever they are
  while (p < n) {
    Piece item{"", p};
    for (; p < n && s[p] != ',' && s[p] != '('; ++p) item.text += s[p];
    if (p < n && s[p] == '(') {
      std::size_t close = s.find(')', p);
      if (close == std::string::npos) {
        warn(item.at, "atom " + Quoted(s.substr(item.at)) +
                          " has no ')': it runs to the end of the rule");
        close = n - 1;
      }
      item.text += s.substr(p, close + 1 - p);
      p = close + 1;
      bodyAtoms_.push_back(std::move(item));
    } else {
      conditions_.push_back(std::move(item));
    }
    ++p;  // the "," after a condition, or the character after an atom's ")"
  }
}

// ---------------------------------------------------------------------------------------------
// Building the working table

Table Rule::findbystring(std::string_view name) const {
  const Table* found = tables_ == nullptr ? nullptr : tables_->findFirst(name);
  return found == nullptr ? Table() : *found;
}

// Names columns k, k+1, ... of the working table after the terms of `atom` from position p.
// A missing table explains its own terms' lack of columns: `quiet` spares the warning.
void Rule::nameColumns(const Piece& atom, std::size_t p, Table& working, std::size_t& k,
                       bool quiet) const {
  const std::string& a = atom.text;
  while (p < a.size() && a[p] != ')') {
    std::size_t end = std::min(a.find_first_of(",)", p), a.size());
    std::string term = a.substr(p, end - p);
    if (k < working.columnNumber()) {
      working[k].setName(std::move(term));
    } else if (!quiet) {
      warn(atom.at + p, "term " + Quoted(term) + " has no column to name: the atoms so far give " +
                            std::to_string(working.columnNumber()) +
                            " columns; the term is ignored");
    }
    ++k;
    p = end + 1;
  }
}

void Rule::Eval() {
  EvalStart();
  Table working;
  std::size_t k = 0;  // running column index across all atoms
  for (std::size_t i = 0; i < bodyAtoms_.size(); ++i) {
    const Piece& atom = bodyAtoms_[i];
    const std::size_t open = atom.text.find('(');
    const std::string name = atom.text.substr(0, open);
    const bool missing = tables_->findFirst(name) == nullptr;
    if (missing) warn(atom.at, "no table is named " + Quoted(name) + ", so the rule derives no row");
    Table t = findbystring(name);
    if (i == 0) {
      working = std::move(t);
    } else {
      working = Product(working, t);
      working.setName(std::string(kDirekt));
    }
    nameColumns(atom, open + 1, working, k, missing);
  }
  EvalEnd(selectpredTable(selectEDBTable(std::move(working))));
}

// ---------------------------------------------------------------------------------------------
// Join and constant selection

Table Rule::selectEDBTable(Table t) const {
  const std::size_t rows = t.rowNumber();
  std::vector<char> bad(rows, 0);

  std::map<std::string, std::size_t> first;  // name -> its first column
  for (std::size_t j = 0; j < t.columnNumber(); ++j) {
    const std::string& name = t[j].name();
    auto [it, inserted] = first.try_emplace(name, j);
    if (!inserted)
      for (std::size_t r = 0; r < rows; ++r) bad[r] |= t[j][r] != t[it->second][r];
    if (Num(name) || Str(name))
      for (std::size_t r = 0; r < rows; ++r) bad[r] |= t[j][r] != name;
  }

  Table result = KeepRows(t, bad);
  result.setName(std::string(kDirekt));
  std::vector<std::string> names;
  for (const auto& [name, column] : first) names.push_back(name);
  return Project(result, Join(names));
}

// ---------------------------------------------------------------------------------------------
// Condition filter

Table Rule::selectpredTable(Table w) const {
  std::vector<char> bad(w.rowNumber(), 0);

  // Column of a variable a row test reads, or -1 after marking every row: a variable bound to
  // nothing satisfies no comparison.
  auto columnOf = [&](const Piece& cond, const std::string& var) -> long {
    long j = w.findColumnIndex(var);
    if (j < 0) {
      warn(cond.at, "in condition " + Quoted(cond.text) + ", " + Quoted(var) +
                        " names no column, so the condition keeps no row");
      bad.assign(bad.size(), 1);
    }
    return j;
  };
  // A variable that names no column in the sense of "=": the placeholder name counts as none.
  auto unbound = [&](const std::string& var) {
    return var == kUnknown || w.findColumnIndex(var) < 0;
  };
  auto bind = [&](const std::string& var, const std::string& constant) {
    Table kept = KeepRows(w, bad);
    Table binding;
    Column column(var);
    column.insert(constant);
    binding.addColumn(std::move(column));
    w = Product(kept, binding);
    w.setName(std::string(kSelectedDirekt));
    bad.assign(w.rowNumber(), 0);
  };
  auto markUnequal = [&](long column, const std::string& constant) {
    for (std::size_t r = 0; r < bad.size(); ++r) bad[r] |= w[column][r] != constant;
  };

  for (const Piece& cond : conditions_) {
    std::optional<Condition> c = ParseCondition(cond.text);
    if (!c) {
      warn(cond.at, "condition " + Quoted(cond.text) +
                        " has no '=', '<' or '>', so it is ignored");
      continue;
    }
    const std::string& l = c->left;
    const std::string& r = c->right;
    const bool lconst = !Var(l), rconst = !Var(r);

    if (c->op == "=") {
      if (lconst && !rconst) {
        if (unbound(r)) bind(r, l);
        else markUnequal(w.findColumnIndex(r), l);
      } else if (!lconst && !rconst) {
        long a = columnOf(cond, l), b = a < 0 ? -1 : columnOf(cond, r);
        if (a >= 0 && b >= 0)
          for (std::size_t row = 0; row < bad.size(); ++row) bad[row] |= w[a][row] != w[b][row];
      } else if (!lconst && rconst) {
        if (unbound(l)) bind(l, r);
        else markUnequal(w.findColumnIndex(l), r);
      }
      continue;
    }

    // Ordering: which outcomes of the comparison keep a row.
    const bool keepLess = c->op[0] == '<', keepEqual = c->op.size() == 2;
    auto fails = [&](int cmp) { return cmp == 0 ? !keepEqual : (cmp < 0) != keepLess; };
    if (lconst && rconst) continue;
    if (lconst || rconst) {
      const bool constantLeft = lconst;
      const std::string& constant = constantLeft ? l : r;
      long j = columnOf(cond, constantLeft ? r : l);
      if (j < 0) continue;
      const bool numeric = Num(constant);
      for (std::size_t row = 0; row < bad.size(); ++row) {
        const std::string& value = w[j][row];
        int cmp = numeric ? CompareLeadingIntegers(value, constant) : CompareBytes(value, constant);
        bad[row] |= fails(constantLeft ? -cmp : cmp);
      }
    } else {
      long a = columnOf(cond, l), b = a < 0 ? -1 : columnOf(cond, r);
      if (a < 0 || b < 0) continue;
      for (std::size_t row = 0; row < bad.size(); ++row) {
        const std::string& x = w[a][row];
        const std::string& y = w[b][row];
        if (Str(x)) bad[row] |= fails(CompareBytes(x, y));
        else if (Num(x)) bad[row] |= fails(CompareLeadingIntegers(x, y));
      }
    }
  }
  return KeepRows(w, bad);
}

// ---------------------------------------------------------------------------------------------
// Merging into the head table

void Rule::EvalEnd(Table t) {
  Table& head = *headTable_;
  std::vector<std::string> columns;
  for (std::size_t j = 0; j < head.columnNumber(); ++j) columns.push_back(head[j].name());
  const std::string list = Join(columns);

  std::set<std::string> reported;
  for (const std::string& name : SplitNames(list)) {
    if (t.findColumnIndex(name) >= 0 || !reported.insert(name).second) continue;
    std::size_t at = 0;
    for (const Piece& arg : headArgs_)
      if (arg.text == name) at = arg.at;
    warn(at, "head column " + Quoted(name) + " of table " + Quoted(head.name()) +
                 " names no variable of the body, so the rule derives no row" +
                 (Var(name) ? "; bind it with a condition such as " + name + "='a'" : ""));
  }

  Table projected = Project(t, list);
  if (projected.columnNumber() != head.columnNumber() && projected.rowNumber() > 0)
    warn(0, "the last column of table " + Quoted(head.name()) +
                " has an empty name, so every derived row is refused");
  for (std::size_t r = 0; r < projected.rowNumber(); ++r) head.insertRec(projected.getRow(r));
  head.LexSort();
}

// ---------------------------------------------------------------------------------------------
// Text

LineReader& operator>>(LineReader& in, Rule& rule) {
  rule.text_ = std::string(in.readLine());
  rule.line_ = in.lineNumber();
  return in;
}

std::ostream& operator<<(std::ostream& out, const Rule& rule) { return out << rule.getText(); }

}  // namespace ruletab
