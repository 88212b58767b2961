// Rules and their evaluation.
//
// A Rule owns the line it was read from and the pieces EvalStart cuts it into: the head's
// arguments, the body atoms and the conditions. It owns no table: `tables` points to the
// shared table list, which must outlive the rule, and `headTable` to the element of that list
// that the rule appends to. headTable is valid from EvalStart until the list next grows, that
// is, for the rule's own evaluation only.
//
// Evaluation, once per rule: EvalStart cuts the text and finds or creates the head table; the
// body atoms' tables are multiplied into a working table whose columns the written terms name
// (one running column index across all atoms); selectEDBTable keeps the rows where equally
// named columns agree and constant-named columns hold their constant; selectpredTable applies
// the conditions and binds variables; EvalEnd projects on the head table's column names and
// merges the rows into the head table.
#ifndef RULETAB_RULE_H_
#define RULETAB_RULE_H_

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "table.h"

namespace ruletab {

class Diagnostics;
class LineReader;

// A condition cut at its first '>', '<' or '='; "<=" and ">=" take the '=' that follows.
struct Condition {
  std::string left;
  std::string op;  // "=", "<", "<=", ">" or ">="
  std::string right;
};
// Nothing when the text holds none of '>', '<' and '='.
std::optional<Condition> ParseCondition(std::string_view text);

// Compares the leading integers of two texts (blanks skipped, optional sign, decimal digits;
// 0 without digits) exactly, whatever their length: negative, zero or positive.
int CompareLeadingIntegers(std::string_view a, std::string_view b);

class Rule {
 public:
  static bool Num(std::string_view term);  // first character a digit 0-9
  static bool Str(std::string_view term);  // first character a single quote
  static bool Var(std::string_view term);  // anything else, the empty term included

  void setTables(TableList& tables) { tables_ = &tables; }
  void setDiagnostics(Diagnostics* diag) { diag_ = diag; }
  // Where Eval writes the relational algebra it performs, stage by stage; null for nothing.
  void setExplain(std::ostream* explain) { explain_ = explain; }

  void Eval();
  void EvalStart();
  Table findbystring(std::string_view name) const;
  Table selectEDBTable(Table t) const;
  Table selectpredTable(Table t) const;
  void EvalEnd(Table t);

  const std::string& getText() const { return text_; }
  std::size_t length() const { return text_.size(); }
  int line() const { return line_; }
  std::vector<std::string> getHeadArgs() const { return Texts(headArgs_); }
  std::vector<std::string> getBodyAtoms() const { return Texts(bodyAtoms_); }
  std::vector<std::string> getConditions() const { return Texts(conditions_); }
  const Table* getHeadTable() const { return headTable_; }

  // A body atom's parts: the table name before its "(", and the terms after it, each with its
  // position in the atom text.
  struct Term {
    std::string text;
    std::size_t at;
  };
  static std::string AtomTable(std::string_view atom);
  static std::vector<Term> AtomTerms(std::string_view atom);

  // Warnings about derived rows, for evaluations that derive them without EvalEnd.
  void warnRefusedRows(const Table& head) const;  // the projection is one column short
  void warnEmptyValue(const Table& head) const;   // a one-column head receives ""

  friend LineReader& operator>>(LineReader& in, Rule& rule);

 private:
  // A piece of the rule text, and where it starts in the text (for warnings).
  struct Piece {
    std::string text;
    std::size_t at;
  };
  // Where a column of the working table came from.
  struct Origin {
    std::size_t atom;   // index in bodyAtoms_
    std::string table;  // the atom's table name
    std::string stored; // the column's name in that table
    bool named = false; // some term named it
  };
  static std::vector<std::string> Texts(const std::vector<Piece>& pieces);

  void warn(std::size_t column, const std::string& message) const;
  void checkShape() const;
  void nameColumns(std::size_t atom, Table& working, std::size_t& k,
                   std::vector<Origin>& origins, bool missing) const;
  // Writes one line of the explanation: the next intermediate result, its expression and size.
  std::string explainStep(const std::string& expression, std::size_t rows) const;

  TableList* tables_ = nullptr;  // the shared table list; not owned
  std::string text_;             // the line as read, without its line end
  std::vector<Piece> bodyAtoms_;   // "edge(X,Y)", through the closing ")"
  std::vector<Piece> conditions_;  // the other body items, as written; may be empty
  Table* headTable_ = nullptr;     // element of *tables_; not owned
  std::vector<Piece> headArgs_;    // at least one after EvalStart
  int line_ = 0;                   // input line the text was read from
  Diagnostics* diag_ = nullptr;    // where warnings go; may be null
  std::ostream* explain_ = nullptr;  // where --explain goes; may be null
  mutable int step_ = 0;             // intermediate results explained so far
};

// Reads one line into the rule's text (empty when the line is empty or nothing is left).
LineReader& operator>>(LineReader& in, Rule& rule);
// Writes the text exactly as read, with no line end.
std::ostream& operator<<(std::ostream& out, const Rule& rule);

}  // namespace ruletab

#endif  // RULETAB_RULE_H_
