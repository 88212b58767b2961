/*
 * Evaluates one rule line of the form head(args):-atom(terms),...,condition against the shared
 * table list and appends the derived rows to the head table. Eval drives a fixed pipeline:
 * EvalStart cuts the text into head arguments, body atoms and conditions and finds or creates the
 * head table; checkShape warns where that cutting differs from what the line seems to say; the
 * atom tables are multiplied and their columns renamed after the terms; selectEDBTable joins
 * equally named columns and selects constant terms; selectpredTable applies the conditions;
 * EvalEnd projects onto the head columns and merges. Each stage takes a Table by value. Warnings
 * go to diag_, and when explain_ is set each stage prints one relational-algebra line numbered
 * through the shared counter step_, which later lines cite as R<step_>. tables_ must be set before
 * Eval, and operator>> supplies the text and line number.
 */
#include "rule.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "diagnostics.h"
#include "lines.h"

namespace ruletab {

namespace {

// Names given to intermediate tables: kDirekt to products and join results, kSelectedDirekt to the
// table after a condition binds a variable.
constexpr std::string_view kDirekt = "Direkt";
constexpr std::string_view kSelectedDirekt = "SelectedDirekt";

// Joins names with "," into the list form Project and the explanation lines read; {"X","Y"} gives
// "X,Y", and an empty vector gives an empty string.
std::string Join(const std::vector<std::string>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) list += (i > 0 ? "," : "") + names[i];
  return list;
}

// Wraps the abbreviated text in single quotes for warning and hint messages.
std::string Quoted(std::string_view text) {
  std::string quoted(1, '\'');
  quoted.append(Abbreviated(text));
  quoted += '\'';
  return quoted;
}

// The rows of `t` whose positions are not marked in `bad`, in their order.
Table KeepRows(const Table& t, const std::vector<char>& bad) {
  // The copy keeps the table name and every column's name and type, and clear then drops only the
  // values; `bad` must have at least one entry per row of `t`.
  Table kept = t;
  kept.clear();
  for (std::size_t r = 0; r < t.rowNumber(); ++r)
    if (!bad[r])
      for (std::size_t j = 0; j < t.columnNumber(); ++j) kept[j].insert(t[j][r]);
  return kept;
}

// Space and the ASCII controls from tab through carriage return, so the test does not depend on
// the locale.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// With leading zeros stripped, a longer digit run always means a larger magnitude, which
// CompareLeadingIntegers relies on.
struct LeadingInteger {
  bool negative = false;
  std::string_view digits;  // without leading zeros; empty for 0
};

// Skips blanks, reads an optional sign, drops leading zeros and takes digits up to the first
// non-digit, ignoring the rest: " -007x" gives negative with digits "7", and "abc" gives no
// digits, that is zero.
LeadingInteger ReadLeadingInteger(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  LeadingInteger value;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) value.negative = s[i++] == '-';
  while (i < s.size() && s[i] == '0') ++i;
  std::size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  value.digits = s.substr(start, i - start);
  // Without digits the value is zero, so "-0" and "-" compare equal to "0" rather than below it.
  if (value.digits.empty()) value.negative = false;
  return value;
}

// Letters, digits and underscore only, as judged by isalnum; decides whether a head name can be
// offered in a binding hint.
bool IsIdentifier(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_';
  });
}

bool StartsWith(const std::string& s, char c) { return !s.empty() && s.front() == c; }
bool EndsWith(const std::string& s, char c) { return !s.empty() && s.back() == c; }

// What a condition written in a form the parser does not know turns into, and what was
// probably meant; empty for an ordinary condition.
std::string FormHint(const Condition& c) {
  // ParseCondition cuts at the first operator character, so mistyped operators show up in the
  // operands: "X!=3" gives left "X!", "X==3" gives right "=3", and "X<>3" gives op "<" with right
  // ">3". Only the first matching hint is returned, so operator forms win over the blank check.
  const std::string reads = "this reads as " + Quoted(c.left) + " " + c.op + " " + Quoted(c.right);
  if (c.op == "=" && EndsWith(c.left, '!'))
    return "'!=' is no operator: " + reads + "; there is no not-equal condition";
  if (c.op == "=" && StartsWith(c.right, '='))
    return "'==' is no operator: " + reads + "; write " + Abbreviated(c.left + "=" + c.right.substr(1));
  if (c.op == "=" && StartsWith(c.right, '<'))
    return "'=<' is no operator: " + reads + "; write " + Abbreviated(c.left + "<=" + c.right.substr(1));
  if (c.op == "=" && StartsWith(c.right, '>'))
    return "'=>' is no operator: " + reads + "; write " + Abbreviated(c.left + ">=" + c.right.substr(1));
  if (c.op == "<" && StartsWith(c.right, '>'))
    return "'<>' is no operator: " + reads + "; there is no not-equal condition";
  if (EndsWith(c.left, ' ') || StartsWith(c.right, ' ')) {
    // Operands made only of blanks trim to empty, since find gives npos for them.
    std::size_t from = c.left.find_last_not_of(' '), to = c.right.find_first_not_of(' ');
    std::string left = from == std::string::npos ? "" : c.left.substr(0, from + 1);
    std::string right = to == std::string::npos ? "" : c.right.substr(to);
    return "blanks around '" + c.op + "' belong to the operands " + Quoted(c.left) + " and " +
           Quoted(c.right) + "; write " + Abbreviated(left + c.op + right);
  }
  return "";
}

}  // namespace

// Cuts at the first '<', '>' or '='; a '=' straight after '<' or '>' joins the operator, so "A<=5"
// gives "A", "<=", "5", while "A=<5" stays "A", "=", "<5". Either side may be empty; text without
// any of the three characters is no condition.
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

// Orders by the leading integers alone: sign first, then digit count, then the digits byte by
// byte, reversed when both are negative. "12abc" against "9" is positive because two digits beat
// one; "-12" against "-9" is negative.
int CompareLeadingIntegers(std::string_view a, std::string_view b) {
  LeadingInteger x = ReadLeadingInteger(a), y = ReadLeadingInteger(b);
  if (x.negative != y.negative) return x.negative ? -1 : 1;
  int magnitude = x.digits.size() != y.digits.size()
                      ? (x.digits.size() < y.digits.size() ? -1 : 1)
                      : CompareBytes(x.digits, y.digits);
  return x.negative ? -magnitude : magnitude;
}

// A term is a number if it starts with a digit and a string if it starts with a quote; anything
// else, including the empty term and "-3", is a variable.
bool Rule::Num(std::string_view term) { return !term.empty() && IsDigit(term[0]); }
bool Rule::Str(std::string_view term) { return !term.empty() && term[0] == '\''; }
bool Rule::Var(std::string_view term) { return !Num(term) && !Str(term); }

std::vector<std::string> Rule::Texts(const std::vector<Piece>& pieces) {
  std::vector<std::string> texts;
  for (const Piece& piece : pieces) texts.push_back(piece.text);
  return texts;
}

// Does nothing without a diagnostics sink; every warning carries the rule's line number and text,
// and `column` is an offset into that text.
void Rule::warn(std::size_t column, const std::string& message) const {
  if (diag_ != nullptr) diag_->warn(line_, column, text_, message);
}

// ---------------------------------------------------------------------------------------------
// Cutting the rule text

void Rule::EvalStart() {
  // Eval calls this first, and checkShape relies on the pieces it fills.
  if (tables_ == nullptr) InternalError("rule evaluated before it was given the table list");
  const std::string& s = text_;
  const std::size_t n = s.size();
  std::size_t p = 0;
  while (p < n && s[p] != '(') ++p;
  const std::string headName = s.substr(0, p);

  ++p;
  Piece arg{"", p};
  // Head arguments are cut at each ',' up to the first ')', each keeping its offset; in
  // "p(X,Y):-q(X,Y)" they are X at 2 and Y at 4, and p stops on the ')' at 5, so the body starts
  // at 8.
  for (; p < n && s[p] != ')'; ++p) {
    if (s[p] == ',') {
      headArgs_.push_back(std::move(arg));
      arg = Piece{"", p + 1};
    } else {
      arg.text += s[p];
    }
  }
  headArgs_.push_back(std::move(arg));

  // An existing head table keeps its own columns and the arguments then only place warnings; a new
  // one gets one column per argument. Eval adds no table after this, so the pointer is still valid
  // when EvalEnd writes through it.
  headTable_ = tables_->findFirst(headName);
  if (headTable_ == nullptr) {
    Table head(headName);
    for (const Piece& a : headArgs_) head.addColumn(Column(a.text));
    headTable_ = &tables_->push_back(std::move(head));
  }

  p += 3;  // the ")" and the two characters of ":-", whatever they are
  // Each item runs to the next ',' or '('; one reaching '(' is an atom and takes everything up to
  // the first ')' after it, any other is a condition. For body "q(X),X=1" the atom is "q(X)", the
  // ',' after it is skipped, and the condition is "X=1".
  while (p < n) {
    Piece item{"", p};
    for (; p < n && s[p] != ',' && s[p] != '('; ++p) item.text += s[p];
    if (p < n && s[p] == '(') {
      std::size_t close = s.find(')', p);
      if (close == std::string::npos) {
        warn(item.at, "atom " + Quoted(s.substr(item.at)) +
                          " has no ')': it runs to the end of the rule");
        // An unterminated atom takes the rest of the text, which ends the loop.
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
  // A copy of the first table of that name, or a default Table with no columns and so no rows,
  // which leaves the product of a missing atom without rows.
  const Table* found = tables_ == nullptr ? nullptr : tables_->findFirst(name);
  return found == nullptr ? Table() : *found;
}

// The text before the first '(', or the whole atom when it has none.
std::string Rule::AtomTable(std::string_view atom) {
  return std::string(atom.substr(0, atom.find('(')));
}

// Terms are cut at ',' and ')' after the '(' and carry their offset within the atom: "q(X,'a')"
// gives X at 2 and 'a' at 4, while "q()" or an atom without '(' gives none.
std::vector<Rule::Term> Rule::AtomTerms(std::string_view atom) {
  std::vector<Term> terms;
  std::size_t p = std::min(atom.find('('), atom.size()) + 1;
  while (p < atom.size() && atom[p] != ')') {
    std::size_t end = std::min(atom.find_first_of(",)", p), atom.size());
    terms.push_back({std::string(atom.substr(p, end - p)), p});
    p = end + 1;
  }
  return terms;
}

// Names columns k, k+1, ... of the working table after the terms of atom `i`.
void Rule::nameColumns(std::size_t i, Table& working, std::size_t& k,
                       std::vector<Origin>& origins, bool missing) const {
  // k runs across all atoms, so a term names the next unnamed column of the product, which need
  // not come from its own atom. If q has three columns and the body is q(X),r(Y), Y names q's
  // second column and is warned about, while q's third column and r's column stay unnamed.
  const Piece& atom = bodyAtoms_[i];
  for (Term& term : AtomTerms(atom.text)) {
    if (k < working.columnNumber()) {
      Origin& origin = origins[k];
      if (origin.atom != i)
        warn(atom.at + term.at,
             "term " + Quoted(term.text) + " names column " + Quoted(origin.stored) +
                 " of table " + Quoted(origin.table) + " (atom " +
                 Quoted(bodyAtoms_[origin.atom].text) +
                 "), because the atoms before it have fewer terms than their tables have "
                 "columns; give every atom one term per column");
      origin.named = true;
      working[k].setName(std::move(term.text));
    } else if (!missing) {  // a missing table explains its own terms' lack of columns
      warn(atom.at + term.at, "term " + Quoted(term.text) + " has no column to name: the tables "
                              "of the atoms so far have " + std::to_string(working.columnNumber()) +
                              " columns in all, so the term is ignored");
    }
    ++k;
  }
}

// Project drops a trailing empty name from the joined head list, so head columns "X" and "" give a
// one-column projection that insertRec then refuses row by row.
void Rule::warnRefusedRows(const Table& head) const {
  warn(0, "the last column of table " + Quoted(head.name()) +
              " has an empty name, so every derived row is refused");
}

void Rule::warnEmptyValue(const Table& head) const {
  warn(0, "table " + Quoted(head.name()) + " has one column and receives an empty value, "
          "which is written as an empty line: read back as input, that line ends the "
          "table's block");
}

void Rule::Eval() {
  // checkShape reads the pieces EvalStart cuts, so the two calls keep this order.
  EvalStart();
  checkShape();
  if (explain_ != nullptr)
    *explain_ << (diag_ != nullptr ? diag_->inputName() : std::string("rule")) << ':' << line_
              << ": " << text_ << '\n';

  Table working;
  std::size_t k = 0;  // running column index across all atoms
  std::vector<Origin> origins;
  // Flags atoms whose table is absent; such atoms add no columns, and the flag suppresses the "no
  // column to name" warning for their terms.
  std::vector<bool> missing(bodyAtoms_.size());
  for (std::size_t i = 0; i < bodyAtoms_.size(); ++i) {
    const Piece& atom = bodyAtoms_[i];
    const std::string name = AtomTable(atom.text);
    missing[i] = tables_->findFirst(name) == nullptr;
    if (missing[i])
      warn(atom.at, "no table is named " + Quoted(name) + ", so the rule derives no row");
    Table t = findbystring(name);
    const std::size_t first = origins.size();
    // Origins are appended in the product's column order, earlier atoms' columns first, so
    // origins[k] describes column k of working.
    for (std::size_t j = 0; j < t.columnNumber(); ++j) origins.push_back({i, name, t[j].name()});
    if (i == 0) {
      // The first atom's table is used as is, name included; later ones are multiplied in, pairing
      // every row with every row and sorting.
      working = std::move(t);
    } else {
      working = Product(working, t);
      working.setName(std::string(kDirekt));
    }
    nameColumns(i, working, k, origins, missing[i]);
    if (explain_ != nullptr) {
      std::vector<std::string> names;
      for (std::size_t j = first; j < origins.size(); ++j) names.push_back(working[j].name());
      std::string renamed = "rho[" + Join(names) + "](" + name + ")";
      explainStep(i == 0 ? renamed : "R" + std::to_string(step_) + " x " + renamed,
                  working.rowNumber());
    }
  }
  // Columns no term reached keep their stored names, which selectEDBTable joins on like any term.
  for (const Origin& origin : origins)
    if (!origin.named && !missing[origin.atom])
      warn(bodyAtoms_[origin.atom].at,
           "column " + Quoted(origin.stored) + " of table " + Quoted(origin.table) +
               " gets no term, so it keeps its stored name and joins with any column of that "
               "name; give the atom one term per column");
  if (explain_ != nullptr && bodyAtoms_.empty()) explainStep("{} (no atoms)", 0);
  // Join and constants come first, so conditions see the columns under their term names.
  EvalEnd(selectpredTable(selectEDBTable(std::move(working))));
}

// Numbers steps from the shared counter; callers cite the previous result as R<step_> before
// calling, so each explained stage calls this once. Lines shorter than 48 characters are padded so
// the row counts line up.
std::string Rule::explainStep(const std::string& expression, std::size_t rows) const {
  std::string name = "R" + std::to_string(++step_);
  std::string line = "  " + name + " = " + expression;
  if (line.size() < 48) line.resize(48, ' ');
  *explain_ << line << ' ' << rows << (rows == 1 ? " row\n" : " rows\n");
  return name;
}

// Warnings about the form of the rule line: each of these is cut by fixed rules into something
// other than what it seems to say.
void Rule::checkShape() const {
  // Each check mirrors a cut EvalStart makes and returns early once later cuts no longer apply.
  const std::string& s = text_;
  const std::size_t open = s.find('(');
  if (open == std::string::npos) {
    warn(0, "rule has no '(': the whole line is taken as a head name, so it only creates "
            "table " + Quoted(s) + "; write a rule as head(X):-body(X,Y)");
    return;
  }
  const std::size_t close = s.find(')', open);
  if (close == std::string::npos) {
    warn(open, "head has no ')': its arguments run to the end of the line and the rule has "
               "no body");
    return;
  }
  // For "p(X:-q(Y)" the first ')' is q's, so "X:-q(Y" is quoted as the head arguments.
  const std::size_t early = s.find(":-", open);
  if (early != std::string::npos && early < close)
    warn(open, "head has no ')' before ':-': its arguments run to the first ')' at column " +
                   std::to_string(close + 1) + ", so " + Quoted(s.substr(open + 1, close - open - 1)) +
                   " are head arguments");
  if (close + 1 >= s.size()) return;  // a head alone: creates its table, derives nothing
  // The two characters after ')' that EvalStart skips unread.
  const std::string neck = s.substr(close + 1, 2);
  if (neck != ":-") {
    // For "p(X) :-q(X)" only a blank precedes ":-", and the body is read from offset 6, that is
    // "-q(X)".
    std::size_t real = s.find(":-", close + 1);
    bool blanksOnly = real != std::string::npos &&
                      s.find_first_not_of(' ', close + 1) == real;
    if (blanksOnly)
      warn(close + 1, "blank before ':-' shifts the body: the two characters after ')' are "
                      "passed over whatever they are, so the body is read from " +
                          Quoted(s.substr(std::min(close + 3, s.size()))) +
                          "; write the rule without blanks");
    else
      warn(close + 1, "expected ':-' after the head, found " + Quoted(neck) +
                          "; those two characters are passed over as if they were ':-'");
  } else if (close + 3 < s.size() && s[close + 3] == ' ') {
    warn(close + 3, "blank after ':-' becomes part of the first body item; write the rule "
                    "without blanks");
  }
  // The first item starts at close+3 and is covered by the check above, so only later items are
  // tested.
  for (const std::vector<Piece>* items : {&bodyAtoms_, &conditions_})
    for (const Piece& item : *items)
      if (item.at > close + 3 && !item.text.empty() && item.text[0] == ' ')
        warn(item.at, "blank after ',' becomes part of " + Quoted(item.text) +
                          "; blanks are ordinary characters in rules");
  for (const Piece& atom : bodyAtoms_) {
    // An atom's text ends at its first ')', so a second '(' means a nested atom: "q(f(X))" gives
    // text "q(f(X)", and the final ')' is skipped as a separator.
    std::size_t nested = atom.text.find('(', atom.text.find('(') + 1);
    if (nested != std::string::npos)
      warn(atom.at + nested, "atoms do not nest: " + Quoted(atom.text) +
                                 " ends at the first ')', and the character after it is "
                                 "passed over");
  }
}

// ---------------------------------------------------------------------------------------------
// Join and constant selection

Table Rule::selectEDBTable(Table t) const {
  const std::size_t rows = t.rowNumber();
  std::vector<char> bad(rows, 0);

  // A row survives only if every later column of a name equals the first column of that name, and
  // every column named by a constant holds exactly that text, quotes included; columns X,Y,X keep
  // (1,2,1) and drop (1,2,3).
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
  // The map yields the distinct names in key order, so the join's columns are sorted by name
  // rather than in body order: terms Y then X give "X,Y". Project also sorts and drops duplicate
  // rows.
  for (const auto& [name, column] : first) names.push_back(name);
  Table joined = Project(result, Join(names));
  if (explain_ != nullptr) {
    std::vector<std::string> tests;  // the selection, on column positions of the product
    for (std::size_t j = 0; j < t.columnNumber(); ++j) {
      const std::string& name = t[j].name();
      std::size_t i = first.at(name);
      // Positions are 1-based columns of the product; a repeated name is shown tested against its
      // first column, and a constant only at its first column, since the repeats must equal that
      // one.
      if (i != j) tests.push_back("$" + std::to_string(i + 1) + "=$" + std::to_string(j + 1));
      if (i == j && (Num(name) || Str(name)))
        tests.push_back("$" + std::to_string(j + 1) + "=" + name);
    }
    std::string input = "R" + std::to_string(step_);
    if (!tests.empty()) input = "sigma[" + Join(tests) + "](" + input + ")";
    explainStep("pi[" + Join(names) + "](" + input + ")", joined.rowNumber());
  }
  return joined;
}

// ---------------------------------------------------------------------------------------------
// Condition filter

Table Rule::selectpredTable(Table w) const {
  // Rows are marked rather than removed and the marks build up across conditions; only bind
  // rebuilds w, and the last line drops every marked row.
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
    // Rejected rows go first because Product sorts its result and old marks would no longer line
    // up; the product with a one-row, one-column table adds `var` holding `constant` to each
    // remaining row, and marks start afresh.
    Table kept = KeepRows(w, bad);
    Table binding;
    Column column(var);
    column.insert(constant);
    binding.addColumn(std::move(column));
    w = Product(kept, binding);
    w.setName(std::string(kSelectedDirekt));
    bad.assign(w.rowNumber(), 0);
  };
  // Called only when unbound() is false, so the column index is never -1.
  auto markUnequal = [&](long column, const std::string& constant) {
    for (std::size_t r = 0; r < bad.size(); ++r) bad[r] |= w[column][r] != constant;
  };

  auto explainCondition = [&](const std::string& expression) {
    if (explain_ == nullptr) return;
    std::size_t kept = 0;
    // Reports the rows still unmarked after this condition.
    for (char b : bad) kept += !b;
    explainStep(expression, kept);
  };

  for (const Piece& cond : conditions_) {
    // Conditions run in body order, and a variable bound by one is a column for the later ones.
    std::optional<Condition> c = ParseCondition(cond.text);
    if (!c) {
      warn(cond.at, cond.text.empty()
                        ? "empty condition (two ',' in a row, or a character between an atom's "
                          "')' and the next ','), ignored"
                        : "condition " + Quoted(cond.text) +
                              " has no '=', '<' or '>', so it is ignored");
      continue;
    }
    // A hint only warns; the condition is still applied as it was cut.
    std::string hint = FormHint(*c);
    if (!hint.empty()) warn(cond.at, "in condition " + Quoted(cond.text) + ", " + hint);
    const std::string& l = c->left;
    const std::string& r = c->right;
    const bool lconst = !Var(l), rconst = !Var(r);
    const std::string previous = "R" + std::to_string(step_);
    const std::string selection = "sigma[" + l + c->op + r + "](" + previous + ")";

    // Equality with an unbound variable binds it, so X='a' can supply a head variable the body
    // lacks; with a bound one it filters. Two variables must both name columns or every row is
    // marked. Two constants match no branch and leave the rows unchanged, even when they differ.
    if (c->op == "=") {
      const std::string* bound = nullptr;  // the variable a binding adds, if any
      if (lconst && !rconst) {
        if (unbound(r)) bind(*(bound = &r), l);
        else markUnequal(w.findColumnIndex(r), l);
      } else if (!lconst && !rconst) {
        long a = columnOf(cond, l), b = a < 0 ? -1 : columnOf(cond, r);
        if (a >= 0 && b >= 0)
          for (std::size_t row = 0; row < bad.size(); ++row) bad[row] |= w[a][row] != w[b][row];
      } else if (!lconst && rconst) {
        if (unbound(l)) bind(*(bound = &l), r);
        else markUnequal(w.findColumnIndex(l), r);
      }
      if (bound != nullptr)
        explainCondition(previous + " x {(" + *bound + ":" + (lconst ? l : r) + ")}");
      else
        explainCondition(lconst && rconst ? previous + " (constants only: no test)" : selection);
      continue;
    }

    // Ordering: which outcomes of the comparison keep a row.
    const bool keepLess = c->op[0] == '<', keepEqual = c->op.size() == 2;
    // For ">" (keepLess false) a negative comparison fails and a positive one keeps the row; zero
    // fails unless the operator keeps equality.
    auto fails = [&](int cmp) { return cmp == 0 ? !keepEqual : (cmp < 0) != keepLess; };
    // As with equality, two constants are not compared and every row is kept.
    if (lconst && rconst) {
      explainCondition(previous + " (constants only: no test)");
      continue;
    }
    if (lconst || rconst) {
      const bool constantLeft = lconst;
      const std::string& constant = constantLeft ? l : r;
      long j = columnOf(cond, constantLeft ? r : l);
      if (j < 0) {
        explainCondition(selection);
        continue;
      }
      // A constant starting with a digit compares by leading integer, any other byte by byte.
      const bool numeric = Num(constant);
      for (std::size_t row = 0; row < bad.size(); ++row) {
        const std::string& value = w[j][row];
        int cmp = numeric ? CompareLeadingIntegers(value, constant) : CompareBytes(value, constant);
        // cmp orders the value against the constant, so a constant on the left flips it: for "5<X"
        // and value "7", cmp is positive, flipped negative, and the row is kept.
        bad[row] |= fails(constantLeft ? -cmp : cmp);
      }
    } else {
      long a = columnOf(cond, l), b = a < 0 ? -1 : columnOf(cond, r);
      for (std::size_t row = 0; a >= 0 && b >= 0 && row < bad.size(); ++row) {
        const std::string& x = w[a][row];
        const std::string& y = w[b][row];
        // The left value picks the comparison: byte order if it starts with a quote, leading
        // integers if with a digit; any other value is not tested and its row is kept.
        if (Str(x)) bad[row] |= fails(CompareBytes(x, y));
        else if (Num(x)) bad[row] |= fails(CompareLeadingIntegers(x, y));
      }
    }
    explainCondition(selection);
  }
  return KeepRows(w, bad);
}

// ---------------------------------------------------------------------------------------------
// Merging into the head table

void Rule::EvalEnd(Table t) {
  // The projection list is the head table's column names, which for an existing table may differ
  // from this rule's head arguments.
  Table& head = *headTable_;
  std::vector<std::string> columns;
  for (std::size_t j = 0; j < head.columnNumber(); ++j) columns.push_back(head[j].name());
  const std::string list = Join(columns);

  std::set<std::string> reported;
  for (const std::string& name : SplitNames(list)) {
    // Each missing head name is reported once; `at` is the offset of the last head argument with
    // that text, or 0 if none has it.
    if (t.findColumnIndex(name) >= 0 || !reported.insert(name).second) continue;
    std::size_t at = 0;
    for (const Piece& arg : headArgs_)
      if (arg.text == name) at = arg.at;
    if (!Var(name))
      warn(at, "head column " + Quoted(name) + " of table " + Quoted(head.name()) +
                   " is a constant, which names no column of the body, so the rule derives no "
                   "row; put a variable V in the head and add the condition V=" + Abbreviated(name));
    else
      warn(at, "head column " + Quoted(name) + " of table " + Quoted(head.name()) +
                   " names no variable of the body, so the rule derives no row" +
                   (IsIdentifier(name) ? "; bind it with a condition such as " + Abbreviated(name) + "='a'"
                                       : ""));
  }

  // Any head name missing from t gives a projection without rows, so the warnings above explain an
  // empty result.
  Table projected = Project(t, list);
  if (projected.columnNumber() != head.columnNumber() && projected.rowNumber() > 0)
    warnRefusedRows(head);
  std::set<Row> before;  // for counting new rows in the explanation
  if (explain_ != nullptr)
    for (std::size_t r = 0; r < head.rowNumber(); ++r) before.insert(head.getRow(r));
  // insertRec refuses rows whose width differs from the head's; LexSort then collapses rows
  // derived before, so head (1) plus derived (1),(2) ends as (1),(2).
  for (std::size_t r = 0; r < projected.rowNumber(); ++r) head.insertRec(projected.getRow(r));
  head.LexSort();

  if (head.columnNumber() == 1 && projected.columnNumber() == 1) {
    const std::vector<std::string>& values = projected[0].values();
    if (std::find(values.begin(), values.end(), "") != values.end()) warnEmptyValue(head);
  }
  if (explain_ != nullptr) {
    std::size_t added = 0;
    for (std::size_t r = 0; r < projected.rowNumber(); ++r)
      added += projected.columnNumber() == head.columnNumber() && !before.count(projected.getRow(r));
    *explain_ << "  " << head.name() << " += pi[" << list << "](R" << step_ << "): "
              << projected.rowNumber() << (projected.rowNumber() == 1 ? " row, " : " rows, ")
              << added << " new; " << head.name() << " has " << head.rowNumber()
              << (head.rowNumber() == 1 ? " row\n" : " rows\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Text

LineReader& operator>>(LineReader& in, Rule& rule) {
  // Takes one whole line as the rule text and keeps its line number for warnings; nothing is cut
  // until Eval.
  rule.text_ = std::string(in.readLine());
  rule.line_ = in.lineNumber();
  return in;
}

std::ostream& operator<<(std::ostream& out, const Rule& rule) { return out << rule.getText(); }

}  // namespace ruletab
