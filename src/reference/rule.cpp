/*
 * Implements the reference rule evaluation. EvalStart cuts the text and finds or creates the head
 * table. Eval then analyses the rule, forms the product of the body tables, keeps the rows where
 * equal names agree and constants match, and applies the classified conditions. EvalEnd projects
 * onto the head's columns and merges the rows. With an explain stream set, each stage writes a
 * numbered step (R1, R2, …) that names the step before it, so step_ must advance in the order the
 * stages run.
 */
#include "reference/rule.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/diagnostics.h"
#include "text/lines.h"

namespace ruletab {

namespace {

constexpr std::string_view kDirekt = "Direkt";
constexpr std::string_view kSelectedDirekt = "SelectedDirekt";

// A column of a product as the explanation names it: $1 for the first.
std::string Position(std::size_t column) {
  // Example: column 0 gives "$1", and column 4 gives "$5".
  std::string name(1, '$');
  return name += std::to_string(column + 1);
}

std::vector<std::string> ColumnNames(const Table& t) {
  std::vector<std::string> names;
  for (std::size_t j = 0; j < t.columnNumber(); ++j) names.push_back(t[j].name());
  return names;
}

// The rows of `t` whose positions are not marked in `bad`, in their order.
Table KeepRows(const Table& t, const std::vector<char>& bad) {
  // Copying and then clearing keeps the name and the columns while dropping every value.
  Table kept = t;
  kept.clear();
  // bad must have an entry for every row of t.
  for (std::size_t r = 0; r < t.rowNumber(); ++r)
    if (!bad[r])
      for (std::size_t j = 0; j < t.columnNumber(); ++j) kept[j].insert(t[j][r]);
  return kept;
}

// Whether `left op right` keeps a row, as a filter of the given mode decides it.
bool FilterKeeps(const ConditionStep& step, const std::string& left, const std::string& right) {
  return KeepsValues(step.op, step.mode, left, right);
}

}  // namespace

std::vector<std::string> Rule::Texts(const std::vector<Piece>& pieces) {
  std::vector<std::string> texts;
  for (const Piece& piece : pieces) texts.push_back(piece.text);
  return texts;
}

// ---------------------------------------------------------------------------------------------
// Cutting the rule text and finding the head

void Rule::EvalStart() {
  if (tables_ == nullptr) InternalError("rule evaluated before it was given the table list");
  // With the old analysis gone, cut() reads cut_ again, which is refilled next.
  analysis_.reset();
  cut_ = Cut(text_);
  WarnUnclosedAtoms(cut_, text_, warnings());
  const AnalysedRule::Head head = FindHead(cut_, tables_->catalogue());
  // A created head takes its columns from the head's terms and is appended to the shared list.
  if (head.created) {
    Table table(head.table);
    for (const std::string& column : head.columns) table.addColumn(Column(column));
    headTable_ = &tables_->push_back(std::move(table));
  } else {
    headTable_ = tables_->findFirst(head.table);
  }
}

// ---------------------------------------------------------------------------------------------
// Building the working table

Table Rule::findbystring(std::string_view name) const {
  // A missing name yields an empty Table, so the product built from it has no rows.
  const Table* found = tables_ == nullptr ? nullptr : tables_->findFirst(name);
  return found == nullptr ? Table() : *found;
}

// The product of the body atoms' tables, each atom's terms renaming the columns they name as
// soon as its table has joined the product.
Table Rule::workingTable() const {
  Table working;
  for (std::size_t i = 0; i < analysis_->atoms.size(); ++i) {
    const AnalysedRule::Atom& atom = analysis_->atoms[i];
    Table t = findbystring(atom.table);
    // The first atom's table starts the product and each later one is multiplied on the right. The
    // left factor's columns keep their positions, so term.column indexes the whole product.
    if (i == 0) {
      working = std::move(t);
    } else {
      working = Product(working, t);
      working.setName(std::string(kDirekt));
    }
    // The renaming is done as soon as the atom joins, so the explanation line shows its renamed
    // columns.
    for (const AnalysedRule::Term& term : atom.terms)
      if (term.names) working[term.column].setName(term.text);
    if (explain_ != nullptr) {
      std::vector<std::string> names;
      for (std::size_t j = 0; j < atom.columns; ++j) names.push_back(working[atom.firstColumn + j].name());
      const std::string renamed = "rho[" + JoinNames(names) + "](" + atom.table + ")";
      // previousStep() is read before explainStep advances the counter, so the second atom's line
      // reads R2 = R1 x rho[...](...).
      explainStep(i == 0 ? renamed : previousStep() + " x " + renamed, working.rowNumber());
    }
  }
  if (explain_ != nullptr && analysis_->atoms.empty()) explainStep("{} (no atoms)", 0);
  return working;
}

void Rule::Eval() {
  EvalStart();
  // The analysis keeps the pieces from here on (cut() reads them there).
  analysis_.emplace(Analyse(std::move(cut_), text_, line_, tables_->catalogue(), diag_, context_));
  // Its pieces were moved into the analysis, so cut() now reads analysis_->cut.
  cut_ = CutRule();
  // The callback answers whether a value occurs among a column's values, by a linear scan.
  WarnQuotedConstants(*analysis_, [this](std::size_t table, std::size_t column, std::string_view value) {
    const std::vector<std::string>& values = (*tables_)[table][column].values();
    return std::find(values.begin(), values.end(), value) != values.end();
  }, warnings());
  // The callback returns the bytewise least value that has a fraction in a column, or nothing if
  // no value has one.
  WarnFractions(*analysis_, [this](std::size_t table, std::size_t column) {
    std::optional<std::string> least;
    for (const std::string& v : (*tables_)[table][column].values())
      if (HasFraction(v) && (!least || CompareBytes(v, *least) < 0)) least = v;
    return least;
  }, warnings());
  if (explain_ != nullptr)
    *explain_ << (diag_ != nullptr ? diag_->inputName() : std::string("rule")) << ':' << line_
              << ": " << text_ << '\n';
  // The stages nest innermost first: the product, then the join and constant selection, then the
  // conditions, then the merge.
  EvalEnd(selectpredTable(selectEDBTable(workingTable())));
}

std::string Rule::previousStep() const {
  std::string name(1, 'R');
  return name += std::to_string(step_);
}

void Rule::explainStep(const std::string& expression, std::size_t rows) const {
  ++step_;
  std::string line = "  " + previousStep() + " = " + expression;
  // Padding to 48 characters lines up the row counts; a longer expression is not cut.
  if (line.size() < 48) line.resize(48, ' ');
  *explain_ << line << ' ' << rows << (rows == 1 ? " row\n" : " rows\n");
}

// ---------------------------------------------------------------------------------------------
// Join and constant selection

Table Rule::selectEDBTable(Table t) const {
  const std::size_t rows = t.rowNumber();
  const std::vector<std::string> names = ColumnNames(t);
  const JoinColumns join = CollectJoinColumns(names);
  std::vector<char> bad(rows, 0);
  std::vector<std::string> tests;  // the selection, on column positions, for the explanation
  for (std::size_t j = 0; j < names.size(); ++j) {
    // A column whose firstWith entry points to an earlier column shares that column's name and
    // becomes an equality test against it.
    const std::size_t first = static_cast<std::size_t>(join.firstWith[j]);
    if (first != j) {
      // Example: for names x,y,x, column 2 adds the test $1=$3, and a row (a,b,c) is marked unless
      // a equals c.
      for (std::size_t r = 0; r < rows; ++r) bad[r] |= t[j][r] != t[first][r];
      tests.push_back(Position(first) + "=" + Position(j));
    }
    if (IsConstantTerm(names[j])) {
      // A constant-named column must hold its own name as its value. The test is listed only at
      // the first occurrence, because later copies are already tied to the first by the equality
      // test.
      for (std::size_t r = 0; r < rows; ++r) bad[r] |= t[j][r] != names[j];
      if (first == j) tests.push_back(Position(j) + "=" + names[j]);
    }
  }
  Table result = KeepRows(t, bad);
  result.setName(std::string(kDirekt));
  // The projection keeps one column per name in join.names and sorts and de-duplicates the rows
  // through Project's LexSort.
  Table joined = Project(result, JoinNames(join.names));
  if (explain_ != nullptr) {
    std::string input = previousStep();
    if (!tests.empty()) input = "sigma[" + JoinNames(tests) + "](" + input + ")";
    explainStep("pi[" + JoinNames(join.names) + "](" + input + ")", joined.rowNumber());
  }
  return joined;
}

// ---------------------------------------------------------------------------------------------
// Condition filter

namespace {

// A binding: the product with the one row (name:constant), a column holding the constant in
// every row. Dropped rows stay marked, and the rows are sorted once, at the end, as the product
// sorts them: copying and sorting the whole table at every binding would take time of the
// square of their number.
void Bind(Table& w, const std::vector<char>& bad, const std::string& name, const std::string& constant) {
  // The new column spans every row, marked or not, so positions in bad stay aligned with the
  // table. The memory check counts only the rows still kept.
  const std::size_t kept = static_cast<std::size_t>(std::count(bad.begin(), bad.end(), 0));
  CheckMemory(kept, 3 * (w.columnNumber() + 1) * sizeof(std::string));
  Column column(name);
  column.values().assign(w.rowNumber(), constant);
  w.addColumn(std::move(column));
  w.setName(std::string(kSelectedDirekt));
}

// A filter: marks the rows it drops, after counting those it leaves uncompared.
void Filter(const ConditionStep& step, const Table& w, std::vector<char>& bad, const Piece& condition,
            const RuleWarnings& warn) {
  // An operand is either the step's constant or row r's value in its column.
  auto operand = [&](const Operand& o, std::size_t r) -> const std::string& {
    return o.isConstant() ? step.constant : w[o.column][r];
  };
  if (step.mode == CompareMode::kByLeft) {
    std::size_t untested = 0, signedRows = 0;
    for (std::size_t r = 0; r < bad.size(); ++r) {
      const std::string& left = operand(step.left, r);
      // Only rows still kept count here, and only those whose left value's first character (NUL
      // for an empty value) also gives left-decided mode. Of those, the signed numbers are counted
      // too, and one warning reports both counts.
      const bool uncompared = !bad[r] && ModeForLeft(left.empty() ? '\0' : left[0]) == CompareMode::kByLeft;
      untested += uncompared;
      signedRows += uncompared && IsSignedNumber(left);
    }
    if (untested > 0) WarnUntestedRows(warn, condition, untested, signedRows);
  }
  // Every row is tested, marked or not; because of |=, a dropped row stays dropped.
  for (std::size_t r = 0; r < bad.size(); ++r) bad[r] |= !FilterKeeps(step, operand(step.left, r), operand(step.right, r));
}

}  // namespace

Table Rule::selectpredTable(Table w) const {
  const std::vector<std::string> names = ColumnNames(w);
  std::optional<ConditionSteps> own;
  // The stored classification is used only when the table's column names are exactly the ones the
  // analysis expected; any other table is classified again against its own names.
  if (!analysis_ || analysis_->join.names != names)
    own = ClassifyConditions(cut().conditions, names, warnings(), analysis_ && analysis_->tabbed);
  const ConditionSteps& classified = own ? *own : analysis_->conditions;

  std::vector<char> bad(w.rowNumber(), 0);
  bool bound = false;  // a binding added a column: the rows are to be sorted
  auto explainCondition = [&](const std::string& expression) {
    if (explain_ == nullptr) return;
    explainStep(expression, static_cast<std::size_t>(std::count(bad.begin(), bad.end(), 0)));
  };
  for (const ConditionStep& step : classified.steps) {
    const Piece& condition = cut().conditions[step.condition];
    auto selection = [&] { return "sigma[" + condition.text + "](" + previousStep() + ")"; };
    switch (step.kind) {
      case ConditionStep::Kind::kIgnored:
        break;
      case ConditionStep::Kind::kConstantsOnly:
        explainCondition(previousStep() + " (constants only: no test)");
        break;
      case ConditionStep::Kind::kNoColumn:
        // A condition on a column that does not exist drops every row.
        bad.assign(bad.size(), 1);
        if (explain_ != nullptr) explainCondition(selection());
        break;
      case ConditionStep::Kind::kBinding:
        Bind(w, bad, classified.columns[step.left.column], step.constant);
        bound = true;
        explainCondition(previousStep() + " x {(" + classified.columns[step.left.column] + ":" + step.constant + ")}");
        break;
      case ConditionStep::Kind::kFilter:
        Filter(step, w, bad, condition, warnings());
        if (explain_ != nullptr) explainCondition(selection());
        break;
    }
  }
  Table result = KeepRows(w, bad);
  // The input arrives sorted from selectEDBTable's projection, and dropping rows keeps that order,
  // so only an added column calls for a new sort.
  if (bound) result.LexSort();
  return result;
}

// ---------------------------------------------------------------------------------------------
// Merging into the head table

void Rule::EvalEnd(Table t) {
  Table& head = *headTable_;
  const std::string list = JoinNames(ColumnNames(head));
  // Rows whose width differs from the head's are refused one by one by insertRec on console_; the
  // warning before them is given once.
  Table projected = Project(t, list);
  if (projected.columnNumber() != head.columnNumber() && projected.rowNumber() > 0)
    WarnRefusedRows(warnings(), head.name());
  std::set<Row> before;  // for counting new rows in the explanation
  if (explain_ != nullptr)
    for (std::size_t r = 0; r < head.rowNumber(); ++r) before.insert(head.getRow(r));
  for (std::size_t r = 0; r < projected.rowNumber(); ++r)
    head.insertRec(projected.getRow(r), *console_);
  // The sort after the inserts both orders the head and removes rows it already had.
  head.LexSort();

  // For single-column heads, a warning is given when any derived value is the empty string.
  if (head.columnNumber() == 1 && projected.columnNumber() == 1) {
    const std::vector<std::string>& values = projected[0].values();
    if (std::find(values.begin(), values.end(), "") != values.end())
      WarnEmptyValue(warnings(), head.name());
  }
  if (explain_ != nullptr) {
    std::size_t added = 0;
    for (std::size_t r = 0; r < projected.rowNumber(); ++r)
      added += projected.columnNumber() == head.columnNumber() && !before.count(projected.getRow(r));
    *explain_ << "  " << head.name() << " += pi[" << list << "](" << previousStep() << "): "
              << projected.rowNumber() << (projected.rowNumber() == 1 ? " row, " : " rows, ")
              << added << " new; " << head.name() << " has " << head.rowNumber()
              << (head.rowNumber() == 1 ? " row\n" : " rows\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Text

LineReader& operator>>(LineReader& in, Rule& rule) {
  rule.text_ = std::string(in.readLine());
  // This is read after readLine has advanced the counter, so it is the number of the line just
  // consumed.
  rule.line_ = in.lineNumber();
  return in;
}

std::ostream& operator<<(std::ostream& out, const Rule& rule) { return out << rule.getText(); }

}  // namespace ruletab
