#include "front/analysis.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/diagnostics.h"
#include "front/catalogue.h"
#include "text/table_text.h"

namespace ruletab {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// How to compare numbers with a fraction, for the warnings that find one.
constexpr std::string_view kDecimalsHint =
    "to compare decimals, write them as integers scaled alike (the same number of decimals, "
    "without the '.'), or as quoted text of equal width, which compares as bytes";

// "4800" for "4800.75": the number a comparison reads from a value.
std::string LeadingIntegerText(std::string_view value) {
  const LeadingInteger read = ReadLeadingInteger(value);
  if (read.digits.empty()) return "0";
  return (read.negative ? "-" : "") + std::string(read.digits);
}


std::string Quoted(std::string_view text) {
  std::string quoted(1, '\'');
  quoted.append(Abbreviated(text));
  quoted += '\'';
  return quoted;
}

bool IsIdentifier(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_';
  });
}

bool StartsWith(const std::string& s, char c) { return !s.empty() && s.front() == c; }
bool EndsWith(const std::string& s, char c) { return !s.empty() && s.back() == c; }

std::string TrimBlanks(const std::string& s) {
  const std::size_t from = s.find_first_not_of(' ');
  if (from == std::string::npos) return "";
  return s.substr(from, s.find_last_not_of(' ') + 1 - from);
}

// A condition as it was probably meant: `op` between the operands without blanks.
std::string Rewritten(const std::string& left, const std::string& op, const std::string& right) {
  return Abbreviated(TrimBlanks(left) + op + TrimBlanks(right));
}

// What a condition written in a form the cutter does not know turns into, and what was
// probably meant, with every fix at once; empty for an ordinary condition.
std::string FormHint(const Condition& c) {
  auto reads = [&] { return "this reads as " + Quoted(c.left) + " " + c.op + " " + Quoted(c.right); };
  const std::string right = TrimBlanks(c.right);
  if (c.op == "=" && EndsWith(TrimBlanks(c.left), '!'))
    return "'!=' is no operator: " + reads() + "; there is no not-equal condition";
  if (c.op == "=" && StartsWith(right, '='))
    return "'==' is no operator: " + reads() + "; write " + Rewritten(c.left, "=", right.substr(1));
  if (c.op == "=" && StartsWith(right, '<'))
    return "'=<' is no operator: " + reads() + "; write " + Rewritten(c.left, "<=", right.substr(1));
  if (c.op == "=" && StartsWith(right, '>'))
    return "'=>' is no operator: " + reads() + "; write " + Rewritten(c.left, ">=", right.substr(1));
  if (c.op == "<" && StartsWith(right, '>'))
    return "'<>' is no operator: " + reads() + "; there is no not-equal condition";
  if (EndsWith(c.left, ' ') || StartsWith(c.right, ' ') || EndsWith(c.right, ' '))
    return "blanks around '" + c.op + "' belong to the operands " + Quoted(c.left) + " and " +
           Quoted(c.right) + "; write " + Rewritten(c.left, c.op, c.right);
  return "";
}

// The distance of two short names for a "did you mean": insertions, deletions, substitutions
// and swaps of two neighbouring bytes count one each, and a letter that differs only in case
// counts nothing (egde, edgee, Edge are each one slip from edge), up to `limit`; limit + 1 when
// it is larger.
std::size_t EditDistance(std::string_view a, std::string_view b, std::size_t limit) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  auto same = [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  };
  // Three rows of the table: the one before the previous serves the swaps.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + !same(a[i - 1], b[j - 1])});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]) &&
          !same(a[i - 1], a[i - 2]))
        row[j] = std::min(row[j], before[j - 2] + 1);
    }
    std::swap(before, previous);
    std::swap(previous, row);
  }
  return std::min(previous[b.size()], limit + 1);
}

// The one of `candidates` that `name` is probably a misspelling of, or empty: the closest, the
// first of equals. Names shorter than three bytes are too short to tell a slip from another name.
std::string Closest(const std::string& name, const std::vector<const std::string*>& candidates) {
  if (name.size() < 3 || name.size() > 64) return "";
  const std::size_t limit = name.size() < 6 ? 1 : 2;
  std::string best;
  std::size_t bestDistance = limit + 1;
  for (const std::string* candidate : candidates) {
    if (candidate->size() > 64 || *candidate == name) continue;
    const std::size_t d = EditDistance(name, *candidate, limit);
    if (d < bestDistance) {
      best = *candidate;
      bestDistance = d;
    }
  }
  return best;
}

// The name of a table that `name` is probably a misspelling of, or empty.
// `created` is the head table the rule is about to create, if any: it comes after the list.
std::string CloseName(const std::string& name, const Catalogue& tables, const std::string* created) {
  if (name.size() < 3 || name.size() > 64) return "";
  std::vector<const std::string*> candidates;
  for (const Schema& schema : tables) candidates.push_back(&schema.name);
  if (created != nullptr) candidates.push_back(created);
  return Closest(name, candidates);
}

// Why an atom's table is missing, and what was probably meant.
std::string MissingTable(const std::string& name, const AnalysedRule& rule, const Catalogue& tables,
                         const RuleContext& context) {
  const int line = rule.line;
  const int later = context.heads == nullptr ? 0 : context.heads->namedAfter(name, line);
  if (later > 0 && context.tableLinesFrom > 0 && later >= context.tableLinesFrom)
    return "";  // a table read as a rule: the missing empty line is the cause, named already
  if (later > 0 && context.fixpoint)
    return "no table is named " + Quoted(name) + " yet: the rule on line " +
           std::to_string(later) + " creates it, so this rule derives rows from the next pass on";
  if (later > 0)
    return "no table is named " + Quoted(name) + " yet: the rule on line " +
           std::to_string(later) + " creates it, but rules run once, in file order, so this rule "
           "derives no row; move it after line " + std::to_string(later) +
           " or run with --fixpoint";
  std::string message = "no table is named " + Quoted(name) + ", so the rule derives no row";
  const std::string marked = std::string(kByteOrderMark) + name;
  if (tables.indexOf(marked) >= 0 || (rule.head.created && rule.head.table == marked))
    return message + ": the table of that name is named with the byte-order mark the input "
                     "starts with (see line 1)";
  for (const Schema& schema : tables)
    if (schema.name.size() > name.size() && schema.name.starts_with(name) &&
        schema.name[name.size()] == '\t')
      return message + ": the header of the table meant holds tabs (see its warning)";
  if (std::string close = CloseName(name, tables, rule.head.created ? &rule.head.table : nullptr);
      !close.empty())
    message += "; did you mean " + Quoted(close) + "?";
  return message;
}

CompareOp OpOf(const std::string& op) {
  if (op == "<") return CompareOp::kLt;
  if (op == "<=") return CompareOp::kLe;
  if (op == ">") return CompareOp::kGt;
  if (op == ">=") return CompareOp::kGe;
  return CompareOp::kEq;
}

// Warnings about the form of the rule line: each of these is cut by the fixed rules into
// something other than what it seems to say.
void WarnShape(const std::string& s, const CutRule& cut, const RuleWarnings& warn) {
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
  const std::size_t early = s.find(":-", open);
  if (early != std::string::npos && early < close)
    warn(open, "head has no ')' before ':-': its arguments run to the first ')' at column " +
                   std::to_string(close + 1) + ", so " + Quoted(s.substr(open + 1, close - open - 1)) +
                   " are head arguments");
  if (close + 1 >= s.size()) return;  // a head alone: creates its table, derives nothing
  const std::string neck = s.substr(close + 1, 2);
  if (neck != ":-") {
    std::size_t real = s.find(":-", close + 1);
    bool blanksOnly = real != std::string::npos && s.find_first_not_of(' ', close + 1) == real;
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
  for (const std::vector<Piece>* items : {&cut.bodyAtoms, &cut.conditions})
    for (const Piece& item : *items)
      if (item.at > close + 3 && !item.text.empty() && item.text[0] == ' ')
        warn(item.at, "blank after ',' becomes part of " + Quoted(item.text) +
                          "; blanks are ordinary characters in rules");
  for (const Piece& atom : cut.bodyAtoms) {
    std::size_t nested = atom.text.find('(', atom.text.find('(') + 1);
    if (nested != std::string::npos)
      warn(atom.at + nested, "atoms do not nest: " + Quoted(atom.text) +
                                 " ends at the first ')', and the character after it is "
                                 "passed over");
  }
}

}  // namespace

AnalysedRule::Head FindHead(const CutRule& cut, const Catalogue& tables) {
  AnalysedRule::Head head;
  head.table = cut.headName;
  const long found = tables.indexOf(cut.headName);
  head.created = found < 0;
  head.position = head.created ? tables.size() : static_cast<std::size_t>(found);
  if (head.created)
    for (const Piece& arg : cut.headArgs) head.columns.push_back(arg.text);
  else
    head.columns = tables[found].columns;
  return head;
}

namespace {

// The stored names of working columns [from, to) for a warning: every name of a short run; the
// first few, the last and the count of a long one.
std::string ColumnRun(const std::vector<AnalysedRule::WorkingColumn>& working, std::size_t from,
                      std::size_t to) {
  constexpr std::size_t kShown = 3;  // names shown before the "..." of a long run
  std::string names;
  if (to - from <= kShown + 1) {
    for (std::size_t k = from; k < to; ++k)
      names += (k == from ? "" : k + 1 == to ? " and " : ", ") + Quoted(working[k].stored);
    return names;
  }
  for (std::size_t k = from; k < from + kShown; ++k) names += Quoted(working[k].stored) + ", ";
  return names + "... and " + Quoted(working[to - 1].stored) + " (" + std::to_string(to - from) +
         " columns)";
}

// Lays atom `i`'s table's columns in the working table; false, after the warning, where its
// table is missing (`missing`: an earlier atom's was, and its warning says it all).
bool LayAtomColumns(AnalysedRule& rule, AnalysedRule::Atom& atom, std::size_t i, const Catalogue& tables,
                    const RuleWarnings& warn, const RuleContext& context, bool missing) {
  const Piece& piece = rule.cut.bodyAtoms[i];
  if (long t = tables.indexOf(atom.table); t >= 0) {
    atom.position = static_cast<std::size_t>(t);
    for (const std::string& column : tables[t].columns) rule.working.push_back({i, column, column});
    return true;
  }
  if (rule.head.created && atom.table == rule.head.table) {
    atom.position = rule.head.position;
    for (const std::string& column : rule.head.columns) rule.working.push_back({i, column, column});
    return true;
  }
  const std::string why = missing ? "" : MissingTable(atom.table, rule, tables, context);
  if (!why.empty()) warn(piece.at, why);
  return false;
}

// Names the working columns after atom `i`'s terms, from running column `k` on; `named` marks
// the columns a term names.
void NameByTerms(AnalysedRule& rule, AnalysedRule::Atom& atom, std::size_t i, std::size_t& k,
                 std::vector<bool>& named, const RuleWarnings& warn, bool missing) {
  const Piece& piece = rule.cut.bodyAtoms[i];
  for (const Piece& term : AtomTerms(piece.text)) {
    AnalysedRule::Term t{term.text, piece.at + term.at, k, k < rule.working.size()};
    if (t.names) {
      const AnalysedRule::WorkingColumn& column = rule.working[k];
      if (column.atom != i && !missing)
        warn(t.at, "term " + Quoted(term.text) + " names column " + Quoted(column.stored) +
                       " of table " + Quoted(rule.atoms[column.atom].table) + " (atom " +
                       Quoted(rule.cut.bodyAtoms[column.atom].text) +
                       "), because the atoms before it have fewer terms than their tables "
                       "have columns; give every atom one term per column");
      named[k] = true;
      rule.working[k].name = term.text;
    } else if (!missing) {  // a missing table explains the terms' lack of columns
      warn(t.at, "term " + Quoted(term.text) + " has no column to name: the tables of the "
                 "atoms so far have " + std::to_string(rule.working.size()) +
                 " columns in all, so the term is ignored");
    }
    atom.terms.push_back(std::move(t));
    ++k;
  }
}

// Once per rule: the same habit puts a blank before (or after) every one of its terms.
void WarnBlankTerm(const AnalysedRule& rule, const RuleWarnings& warn) {
  for (const AnalysedRule::Atom& atom : rule.atoms) {
    auto blank = std::find_if(atom.terms.begin(), atom.terms.end(), [](const AnalysedRule::Term& t) {
      return StartsWith(t.text, ' ') || EndsWith(t.text, ' ');
    });
    if (blank == atom.terms.end()) continue;
    const bool before = StartsWith(blank->text, ' ');
    warn(before ? blank->at : blank->at + blank->text.size() - 1,
         "term " + Quoted(blank->text) + (before ? " begins" : " ends") + " with a blank, which "
         "is part of the term, so it joins with no column and matches no value named " +
             Quoted(TrimBlanks(blank->text)) + "; write the rule without blanks");
    return;
  }
}

// One warning for each run of neighbouring columns of one atom that get no term: an atom of
// two terms on a table of a million columns is one mistake, not a million.
void WarnColumnsWithoutTerms(const AnalysedRule& rule, const std::vector<bool>& named, const RuleWarnings& warn) {
  for (std::size_t k = 0; k < rule.working.size();) {
    if (named[k]) {
      ++k;
      continue;
    }
    const std::size_t atom = rule.working[k].atom;
    std::size_t end = k + 1;
    while (end < rule.working.size() && !named[end] && rule.working[end].atom == atom) ++end;
    const std::string table = Quoted(rule.atoms[atom].table);
    if (end - k == 1)
      warn(rule.cut.bodyAtoms[atom].at,
           "column " + Quoted(rule.working[k].stored) + " of table " + table +
               " gets no term, so it keeps its stored name and joins with any column of that "
               "name; give the atom one term per column");
    else
      warn(rule.cut.bodyAtoms[atom].at,
           "columns " + ColumnRun(rule.working, k, end) + " of table " + table +
               " get no term, so they keep their stored names and join with any column of the "
               "same name; give the atom one term per column");
    k = end;
  }
}

// Lays the atoms' tables side by side and names their columns after the terms, with one
// running column index across all atoms.
void NameWorkingColumns(AnalysedRule& rule, const Catalogue& tables, const RuleWarnings& warn,
                        const RuleContext& context) {
  std::size_t k = 0;  // running column index across all atoms
  std::vector<bool> named;
  bool missing = false;  // an atom's table is missing: the warning about it says it all
  for (std::size_t i = 0; i < rule.cut.bodyAtoms.size(); ++i) {
    AnalysedRule::Atom atom;
    atom.table = AtomTable(rule.cut.bodyAtoms[i].text);
    atom.firstColumn = rule.working.size();
    missing = !LayAtomColumns(rule, atom, i, tables, warn, context, missing) || missing;
    atom.columns = rule.working.size() - atom.firstColumn;
    named.resize(rule.working.size(), false);
    for (std::size_t c = atom.firstColumn; c < rule.working.size() && !rule.tabbed; ++c)
      rule.tabbed = rule.working[c].stored.find('\t') != std::string::npos;
    NameByTerms(rule, atom, i, k, named, warn, missing || rule.tabbed);
    rule.atoms.push_back(std::move(atom));
  }
  if (missing || rule.tabbed) return;
  WarnBlankTerm(rule, warn);
  WarnColumnsWithoutTerms(rule, named, warn);
}

// The rule with its variables renamed after `rename`, every item in its place.
std::string RenamedRule(const AnalysedRule& rule, const std::map<std::string, std::string>& rename) {
  auto renamed = [&](const std::string& term) {
    auto it = IsVariableTerm(term) ? rename.find(term) : rename.end();
    return it == rename.end() ? term : it->second;
  };
  std::string text = rule.head.table + "(" + JoinNames(rule.head.columns) + "):-";
  std::vector<std::pair<std::size_t, std::string>> items;
  for (const AnalysedRule::Atom& atom : rule.atoms) {
    std::vector<std::string> terms;
    for (const AnalysedRule::Term& term : atom.terms) terms.push_back(renamed(term.text));
    items.push_back({atom.terms.empty() ? 0 : atom.terms[0].at, atom.table + "(" + JoinNames(terms) + ")"});
  }
  for (const Piece& piece : rule.cut.conditions) {
    std::optional<Condition> c = ParseCondition(piece.text);
    items.push_back({piece.at, c ? renamed(c->left) + c->op + renamed(c->right) : piece.text});
  }
  std::stable_sort(items.begin(), items.end());
  for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? "," : "") + items[i].second;
  return text;
}

// Warns when the head's arguments differ from the columns of the table the rule appends to:
// the projection takes the table's names, not the arguments. Returns whether it warned.
bool WarnHeadMismatch(const AnalysedRule& rule, const RuleWarnings& warn) {
  std::vector<std::string> args;
  for (const Piece& arg : rule.cut.headArgs) args.push_back(arg.text);
  if (rule.head.created || args == rule.head.columns) return false;
  std::string message = "table " + Quoted(rule.head.table) + " already has the columns " +
                        Quoted(JoinNames(rule.head.columns)) + ", and a rule fills a table by its "
                        "own column names, so this rule derives " +
                        Quoted(JoinNames(rule.head.columns)) + ", not " + Quoted(JoinNames(args));
  // The same rule written with the table's names, when a renaming of variables gives it.
  std::map<std::string, std::string> rename;
  bool renamable = args.size() == rule.head.columns.size();
  for (std::size_t i = 0; renamable && i < args.size(); ++i) {
    renamable = IsVariableTerm(args[i]) && IsVariableTerm(rule.head.columns[i]) &&
                !args[i].empty() && !rule.head.columns[i].empty();
    auto [it, inserted] = rename.emplace(args[i], rule.head.columns[i]);
    renamable = renamable && (inserted || it->second == rule.head.columns[i]);
  }
  if (renamable) {
    for (auto [from, to] : std::map<std::string, std::string>(rename))
      if (!rename.count(to)) rename[to] = from;  // a body variable of that name takes the freed one
    std::set<std::string> targets;
    for (const auto& entry : rename) renamable = renamable && targets.insert(entry.second).second;
  }
  if (renamable) message += "; with the table's names the rule reads " + Quoted(RenamedRule(rule, rename));
  warn(args.empty() ? 0 : rule.cut.headArgs[0].at, message);
  return true;
}

// The variable of the body that a head argument naming none is probably a misspelling of.
std::string CloseVariable(const AnalysedRule& rule, const std::string& name) {
  if (name.size() < 3 || name.size() > 64) return "";
  std::vector<const std::string*> candidates;
  for (const std::string& column : rule.conditions.columns)
    if (IsVariableTerm(column) && !column.empty()) candidates.push_back(&column);
  return Closest(name, candidates);
}

// Warns about head columns the projection finds no column for.
void WarnHeadColumns(const AnalysedRule& rule, const RuleWarnings& warn) {
  std::set<std::string> reported;
  std::unordered_map<std::string_view, std::size_t> lastArg;  // where each argument is last
  for (const Piece& arg : rule.cut.headArgs) lastArg[arg.text] = arg.at;
  for (std::size_t i = 0; i < rule.projection.size(); ++i) {
    const std::string& name = rule.projection[i];
    if (rule.projectionColumns[i] >= 0 || !reported.insert(name).second) continue;
    const auto arg = lastArg.find(name);
    const std::size_t at = arg == lastArg.end() ? 0 : arg->second;
    if (IsConstantTerm(name))
      warn(at, "head column " + Quoted(name) + " of table " + Quoted(rule.head.table) +
                   " is a constant, which names no column of the body, so the rule derives no "
                   "row; put a variable V in the head and add the condition V=" + Abbreviated(name));
    else if (std::string close = CloseVariable(rule, name); !close.empty())
      warn(at, "head column " + Quoted(name) + " of table " + Quoted(rule.head.table) +
                   " names no variable of the body, so the rule derives no row; did you mean " +
                   Quoted(close) + "?");
    else
      warn(at, "head column " + Quoted(name) + " of table " + Quoted(rule.head.table) +
                   " names no variable of the body, so the rule derives no row" +
                   (IsIdentifier(name) ? "; bind it with a condition such as " + Abbreviated(name) + "='a'"
                                       : ""));
  }
}

std::string NothingReason(const AnalysedRule& rule) {
  if (rule.atoms.empty()) return "the rule has no body atom";
  for (const AnalysedRule::Atom& atom : rule.atoms) {
    if (!atom.position) return "no table is named " + Quoted(atom.table);
    if (atom.columns == 0) return "table " + Quoted(atom.table) + " has no columns";
  }
  if (rule.join.names.empty()) return "every column is named '', so the join keeps no column";
  if (rule.conditions.keepsNoRow) return "a condition names no column";
  if (rule.projection.empty()) return "the head has no column to project on";
  for (std::size_t i = 0; i < rule.projection.size(); ++i)
    if (rule.projectionColumns[i] < 0)
      return "head column " + Quoted(rule.projection[i]) + " names no column";
  return "";
}

}  // namespace

bool IsNumberTerm(std::string_view term) { return !term.empty() && IsDigit(term[0]); }
bool IsStringTerm(std::string_view term) { return !term.empty() && term[0] == '\''; }
bool IsVariableTerm(std::string_view term) { return !IsNumberTerm(term) && !IsStringTerm(term); }

void RuleWarnings::operator()(std::size_t column, const std::string& message) const {
  if (diag_ != nullptr) diag_->warn(line_, column, text_, message);
}

CutRule Cut(std::string_view s) {
  CutRule cut;
  const std::size_t n = s.size();
  std::size_t p = 0;
  while (p < n && s[p] != '(') ++p;
  cut.headName = std::string(s.substr(0, p));

  ++p;
  Piece arg{"", p};
  for (; p < n && s[p] != ')'; ++p) {
    if (s[p] == ',') {
      cut.headArgs.push_back(std::move(arg));
      arg = Piece{"", p + 1};
    } else {
      arg.text += s[p];
    }
  }
  cut.headArgs.push_back(std::move(arg));

  p += 3;  // the ")" and the two characters of ":-", whatever they are
  while (p < n) {
    Piece item{"", p};
    for (; p < n && s[p] != ',' && s[p] != '('; ++p) item.text += s[p];
    if (p < n && s[p] == '(') {
      std::size_t close = s.find(')', p);
      if (close == std::string_view::npos) {
        cut.unclosedAtoms.push_back(cut.bodyAtoms.size());
        close = n - 1;
      }
      item.text += s.substr(p, close + 1 - p);
      p = close + 1;
      cut.bodyAtoms.push_back(std::move(item));
    } else {
      cut.conditions.push_back(std::move(item));
    }
    ++p;  // the "," after a condition, or the character after an atom's ")"
  }
  // The pieces live as long as the rule's evaluation: a line of millions of them keeps no
  // room to grow.
  for (std::vector<Piece>* pieces : {&cut.bodyAtoms, &cut.conditions})
    if (pieces->capacity() - pieces->size() > pieces->size() / 8) pieces->shrink_to_fit();
  return cut;
}

std::vector<std::string> TablesNamed(std::string_view line) {
  const CutRule cut = Cut(line);
  std::vector<std::string> names{cut.headName};
  for (const Piece& atom : cut.bodyAtoms) names.push_back(AtomTable(atom.text));
  return names;
}

std::string AtomTable(std::string_view atom) {
  return std::string(atom.substr(0, atom.find('(')));
}

std::vector<Piece> AtomTerms(std::string_view atom) {
  std::vector<Piece> terms;
  std::size_t p = std::min(atom.find('('), atom.size()) + 1;
  while (p < atom.size() && atom[p] != ')') {
    std::size_t end = std::min(atom.find_first_of(",)", p), atom.size());
    terms.push_back({std::string(atom.substr(p, end - p)), p});
    p = end + 1;
  }
  return terms;
}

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

JoinColumns CollectJoinColumns(const std::vector<std::string>& workingNames) {
  JoinColumns join;
  std::map<std::string, int> first;  // name -> its first working column
  for (std::size_t j = 0; j < workingNames.size(); ++j) {
    auto [it, inserted] = first.try_emplace(workingNames[j], static_cast<int>(j));
    join.firstWith.push_back(it->second);
  }
  // The projection cuts the joined name list again: "" alone is no name at all.
  if (!(first.size() == 1 && first.begin()->first.empty()))
    for (auto& [name, column] : first) join.names.push_back(name);
  for (const std::string& name : workingNames) {
    auto it = std::lower_bound(join.names.begin(), join.names.end(), name);
    join.columnOf.push_back(it != join.names.end() && *it == name
                                ? static_cast<int>(it - join.names.begin())
                                : -1);
  }
  return join;
}

namespace {

// Classifies a rule's conditions one by one against the filtered table's columns, to which
// each binding adds one.
class ConditionClassifier {
 public:
  ConditionClassifier(std::vector<std::string> columns, const RuleWarnings& warn, bool quietColumns)
      : warn_(warn), quietColumns_(quietColumns) {
    result_.columns = std::move(columns);
  }

  ConditionSteps classify(const std::vector<Piece>& conditions) {
    result_.steps.reserve(conditions.size());
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      ConditionStep step = classifyOne(conditions[i]);
      step.condition = i;
      result_.keepsNoRow = result_.keepsNoRow || step.kind == ConditionStep::Kind::kNoColumn;
      result_.steps.push_back(std::move(step));
    }
    return std::move(result_);
  }

 private:
  ConditionStep classifyOne(const Piece& cond) {
    ConditionStep step;
    std::optional<Condition> c = ParseCondition(cond.text);
    if (!c) {
      warn_(cond.at, cond.text.empty()
                         ? "empty condition (two ',' in a row, or a character between an atom's "
                           "')' and the next ','), ignored"
                         : "condition " + Quoted(cond.text) + " has no '=', '<' or '>', so it is ignored");
      return step;
    }
    const std::string hint = FormHint(*c);
    hinted_ = !hint.empty();
    if (hinted_) warn_(cond.at, "in condition " + Quoted(cond.text) + ", " + hint);
    step.op = OpOf(c->op);
    const bool lconst = IsConstantTerm(c->left), rconst = IsConstantTerm(c->right);
    if (lconst && rconst) {
      step.kind = ConditionStep::Kind::kConstantsOnly;
    } else if (lconst || rconst) {
      withConstant(step, cond, lconst ? c->right : c->left, lconst ? c->left : c->right, lconst);
    } else {
      const int a = columnOf(cond, c->left);
      const int b = a < 0 ? -1 : columnOf(cond, c->right);
      step.mode = step.op == CompareOp::kEq ? CompareMode::kBytes : CompareMode::kByLeft;
      filterOn(step, a, b);
    }
    return step;
  }

  // A condition of a variable and a constant: a binding or a filter.
  void withConstant(ConditionStep& step, const Piece& cond, const std::string& var,
                    const std::string& constant, bool constantFirst) {
    // "=" with a variable that names no column (the placeholder name counts as none) binds.
    if (step.op == CompareOp::kEq && (var == kUnknown || find(var) < 0)) {
      step.kind = ConditionStep::Kind::kBinding;
      step.left = {static_cast<int>(result_.columns.size())};
      step.constant = constant;
      if (indexed_) first_.try_emplace(var, static_cast<int>(result_.columns.size()));
      result_.columns.push_back(var);
      return;
    }
    const int j = step.op == CompareOp::kEq ? find(var) : columnOf(cond, var);
    step.mode = step.op == CompareOp::kEq || IsStringTerm(constant) ? CompareMode::kBytes : CompareMode::kNumeric;
    filterOn(step, j, j);
    if (step.mode == CompareMode::kNumeric && HasFraction(constant))
      warn_(cond.at, "in condition " + Quoted(cond.text) + ", the constant " + Quoted(constant) +
                         " is compared as " + LeadingIntegerText(constant) + ": numbers compare "
                         "by their leading integers, and the fraction is not read; " +
                         std::string(kDecimalsHint));
    if (step.kind != ConditionStep::Kind::kFilter) return;
    step.left = constantFirst ? Operand{-1} : Operand{j};
    step.right = constantFirst ? Operand{j} : Operand{-1};
    step.constant = constant;
  }

  static void filterOn(ConditionStep& step, int a, int b) {
    if (a < 0 || b < 0) {
      step.kind = ConditionStep::Kind::kNoColumn;
      return;
    }
    step.kind = ConditionStep::Kind::kFilter;
    step.left = {a};
    step.right = {b};
  }

  // The first column of each name, indexed when a condition first asks: a rule may read a
  // table of a million columns, or bind a million variables.
  int find(const std::string& name) {
    if (!indexed_) {
      for (std::size_t j = 0; j < result_.columns.size(); ++j)
        first_.try_emplace(result_.columns[j], static_cast<int>(j));
      indexed_ = true;
    }
    auto it = first_.find(name);
    return it == first_.end() ? -1 : it->second;
  }

  // The column of a variable a row test reads; a variable naming none keeps no row.
  int columnOf(const Piece& cond, const std::string& var) {
    const int j = find(var);
    if (j < 0 && !hinted_ && !quietColumns_)
      warn_(cond.at, "in condition " + Quoted(cond.text) + ", " + Quoted(var) +
                         " names no column, so the condition keeps no row" +
                         (IsSignedNumber(var) ? std::string("; a constant begins with a digit or "
                                                            "a quote, and a sign is not a digit, so " +
                                                            Quoted(var) + " is read as a variable: "
                                                            "there is no negative constant")
                                              : std::string()));
    return j;
  }

  const RuleWarnings& warn_;
  ConditionSteps result_;                       // what the conditions so far came to
  std::unordered_map<std::string, int> first_;  // the first column of each name, once indexed
  bool indexed_ = false;                        // first_ holds every column so far
  bool hinted_ = false;  // the condition's form was explained: its operands need no warning
  const bool quietColumns_;  // a variable naming no column is explained by another warning
};

}  // namespace

ConditionSteps ClassifyConditions(const std::vector<Piece>& conditions,
                                  std::vector<std::string> columns, const RuleWarnings& warn,
                                  bool quietColumns) {
  return ConditionClassifier(std::move(columns), warn, quietColumns).classify(conditions);
}

std::vector<std::string> ProjectionNames(const std::vector<std::string>& headColumns) {
  return SplitNames(JoinNames(headColumns));
}

void WarnQuotedConstants(const AnalysedRule& rule, const HoldsValue& holds,
                         const RuleWarnings& warn) {
  // The working columns that hold each name's values, as (table position, column) pairs,
  // indexed when a constant first asks.
  using Columns = std::vector<std::pair<std::size_t, std::size_t>>;
  std::unordered_map<std::string_view, Columns> named;
  bool indexed = false;
  auto columnsNamed = [&](const std::string& name) -> const Columns* {
    if (!indexed) {
      for (std::size_t k = 0; k < rule.working.size(); ++k) {
        const AnalysedRule::Atom& atom = rule.atoms[rule.working[k].atom];
        if (atom.position) named[rule.working[k].name].push_back({*atom.position, k - atom.firstColumn});
      }
      indexed = true;
    }
    auto it = named.find(name);
    return it == named.end() ? nullptr : &it->second;
  };
  // Whether a constant's quotes are what keeps it from matching, by column name and constant:
  // a rule may repeat the same condition many times, and each answer reads whole columns.
  std::map<std::pair<std::string_view, std::string_view>, bool> answers;
  auto check = [&](std::size_t at, const std::string& constant, const std::string& name,
                   const std::string& described) {
    if (!IsStringTerm(constant) || constant.size() < 2 || constant.back() != '\'') return;
    const std::string_view bare = std::string_view(constant).substr(1, constant.size() - 2);
    auto [answer, fresh] = answers.try_emplace({name, constant}, false);
    if (fresh) {
      bool quoted = false, unquoted = false;
      if (const Columns* columns = columnsNamed(name))
        for (auto [table, column] : *columns) {
          quoted = quoted || holds(table, column, constant);
          unquoted = !quoted && (unquoted || holds(table, column, bare));
        }
      answer->second = !quoted && unquoted;
    }
    if (answer->second)
      warn(at, "string constant " + Abbreviated(constant) + " keeps its quotes, so it matches no "
               "value of " + described + ", which holds " + Abbreviated(bare) +
               " without quotes; write the values with quotes in the table to match them");
  };
  for (const AnalysedRule::Atom& atom : rule.atoms)
    for (const AnalysedRule::Term& term : atom.terms)
      if (term.names && IsStringTerm(term.text)) {
        const AnalysedRule::WorkingColumn& column = rule.working[term.column];
        check(term.at, term.text, term.text,
              "column " + Quoted(column.stored) + " of table " +
                  Quoted(rule.atoms[column.atom].table));
      }
  for (const ConditionStep& step : rule.conditions.steps) {
    if (step.kind != ConditionStep::Kind::kFilter || step.op != CompareOp::kEq) continue;
    const Operand& constant = step.left.isConstant() ? step.left : step.right;
    const Operand& column = step.left.isConstant() ? step.right : step.left;
    if (!constant.isConstant() || column.isConstant()) continue;
    if (static_cast<std::size_t>(column.column) >= rule.join.names.size()) continue;  // a binding
    check(rule.cut.conditions[step.condition].at, step.constant,
          rule.join.names[column.column], Quoted(rule.join.names[column.column]));
  }
}

void WarnFractions(const AnalysedRule& rule, const LeastFractionOf& least, const RuleWarnings& warn) {
  std::vector<char> done(rule.join.names.size(), 0);  // per join column: warned or found clean
  for (const ConditionStep& step : rule.conditions.steps) {
    if (step.kind != ConditionStep::Kind::kFilter || step.op == CompareOp::kEq ||
        step.mode == CompareMode::kBytes)
      continue;
    std::string names;                  // the columns of this condition found to hold fractions
    std::optional<std::string> example;  // the least of their values with one
    for (const Operand* operand : {&step.left, &step.right}) {
      if (operand->isConstant()) continue;
      const std::size_t column = static_cast<std::size_t>(operand->column);
      if (column >= done.size() || done[column]) continue;  // a binding's constant, or seen
      done[column] = 1;
      std::optional<std::string> found;
      for (std::size_t k = 0; k < rule.working.size(); ++k) {
        const AnalysedRule::Atom& atom = rule.atoms[rule.working[k].atom];
        if (rule.join.columnOf[k] != operand->column || !atom.position) continue;
        std::optional<std::string> value = least(*atom.position, k - atom.firstColumn);
        if (value && (!found || CompareBytes(*value, *found) < 0)) found = std::move(value);
      }
      if (!found) continue;
      names += (names.empty() ? "" : " and ") + Quoted(rule.join.names[column]);
      if (!example || CompareBytes(*found, *example) < 0) example = std::move(found);
    }
    if (!example) continue;
    const Piece& condition = rule.cut.conditions[step.condition];
    warn(condition.at, "values of " + names + " have a fraction after their leading integer, "
                       "and condition " + Quoted(condition.text) + " compares numbers by their "
                       "leading integers only (" + Quoted(*example) + " as " +
                       LeadingIntegerText(*example) + "); " + std::string(kDecimalsHint));
  }
}

void WarnUntestedRows(const RuleWarnings& warn, const Piece& condition, std::size_t rows,
                      std::size_t signedRows) {
  std::optional<Condition> c = ParseCondition(condition.text);
  const std::string left = c ? c->left : condition.text;
  const std::string head = "condition " + Quoted(condition.text) + " compared nothing in " +
                           std::to_string(rows) + (rows == 1 ? " row" : " rows");
  // Where the left value is a number with a sign, how such numbers do compare.
  const std::string signs =
      "a sign is not a digit, so such a row is kept whatever the numbers are (the sign is read "
      "only where the value is on the right of a left value that begins with a digit, or is "
      "compared with a number constant, as in " + Abbreviated(left) + "<0)";
  if (signedRows == rows) {
    warn(condition.at, head + ": the value of " + Quoted(left) + " begins with a sign ('-' or "
                       "'+'), and " + signs + "; write the numbers without a sign, for "
                       "instance shifted by a constant that makes them all positive");
    return;
  }
  std::string message = head + ": a value of " + Quoted(left) + " that begins with neither a "
                        "digit nor a quote is not compared, so the row stays; compare values "
                        "that begin with a quote (bytes) or a digit (numbers)";
  if (signedRows > 0)
    message += "; in " + std::to_string(signedRows) + " of the rows that value begins with a sign "
               "('-' or '+'): " + signs;
  warn(condition.at, message);
}

void WarnRefusedRows(const RuleWarnings& warn, std::string_view headTable) {
  warn(0, "the last column of table " + Quoted(headTable) +
              " has an empty name, so every derived row is refused");
}

void WarnEmptyValue(const RuleWarnings& warn, std::string_view headTable) {
  warn(0, "table " + Quoted(headTable) + " has one column and receives an empty value, "
          "which is written as an empty line: read back as input, that line ends the "
          "table's block");
}

void WarnUnclosedAtoms(const CutRule& cut, std::string_view line, const RuleWarnings& warn) {
  for (std::size_t i : cut.unclosedAtoms) {
    const Piece& atom = cut.bodyAtoms[i];
    warn(atom.at, "atom " + Quoted(line.substr(std::min(atom.at, line.size()))) +
                      " has no ')': it runs to the end of the rule");
  }
}

void ProgramHeads::add(std::string_view table, int line) {
  lines_[std::string(table)].push_back(line);
}

int ProgramHeads::namedAfter(std::string_view table, int line) const {
  auto it = lines_.find(std::string(table));
  if (it == lines_.end()) return 0;
  auto later = std::upper_bound(it->second.begin(), it->second.end(), line);
  return later == it->second.end() ? 0 : *later;
}

AnalysedRule Analyse(std::string_view line, int lineNumber, const Catalogue& tables,
                     Diagnostics* diag, const RuleContext& context) {
  CutRule cut = Cut(line);
  WarnUnclosedAtoms(cut, line, RuleWarnings(diag, lineNumber, line));
  return Analyse(std::move(cut), line, lineNumber, tables, diag, context);
}

AnalysedRule Analyse(CutRule cut, std::string_view line, int lineNumber, const Catalogue& tables,
                     Diagnostics* diag, const RuleContext& context) {
  AnalysedRule rule;
  rule.text = std::string(line);
  rule.line = lineNumber;
  const RuleWarnings warn(diag, lineNumber, rule.text);
  rule.cut = std::move(cut);
  rule.head = FindHead(rule.cut, tables);
  WarnShape(rule.text, rule.cut, warn);
  NameWorkingColumns(rule, tables, warn, context);

  std::vector<std::string> names;
  for (const AnalysedRule::WorkingColumn& column : rule.working) names.push_back(column.name);
  rule.join = CollectJoinColumns(names);
  rule.conditions = ClassifyConditions(rule.cut.conditions, rule.join.names, warn, rule.tabbed);

  rule.projection = ProjectionNames(rule.head.columns);
  {
    // The first column of each name the projection asks for; a head may be as wide as a body.
    std::unordered_map<std::string_view, int> first;
    for (const std::string& name : rule.projection) first.emplace(name, -1);
    const std::vector<std::string>& columns = rule.conditions.columns;
    for (std::size_t j = columns.size(); j-- > 0;)
      if (auto it = first.find(columns[j]); it != first.end()) it->second = static_cast<int>(j);
    for (const std::string& name : rule.projection) rule.projectionColumns.push_back(first[name]);
  }
  rule.refused = rule.projection.size() != rule.head.columns.size();
  const bool missing = std::any_of(rule.atoms.begin(), rule.atoms.end(),
                                   [](const AnalysedRule::Atom& atom) { return !atom.position; });
  if (!WarnHeadMismatch(rule, warn) && !missing && !rule.tabbed) WarnHeadColumns(rule, warn);
  rule.derivesNothing = NothingReason(rule);
  return rule;
}

}  // namespace ruletab
