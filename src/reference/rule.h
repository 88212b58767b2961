// The reference evaluation: a rule evaluated by relational algebra on whole Tables, exactly as
// the language defines it, product by product. It is slow by design (every product is formed
// in full) and serves as the literal path, the `--explain=algebra` view and the model the fast
// evaluation is tested against.
//
// A Rule owns the line it was read from, the pieces EvalStart cuts it into and, once Eval has
// run, its analysed form (analysis.h); it reads the meaning of the rule only from those. It
// owns no table: `tables` points to the shared table list, which must outlive the rule, and
// `headTable` to the element of that list that the rule appends to. headTable is valid from
// EvalStart until the list next grows, that is, for the rule's own evaluation only.
//
// Evaluation, once per rule: EvalStart cuts the text and finds or creates the head table; Eval
// analyses the rule against the tables' columns (every warning that needs no rows), multiplies
// the body atoms' tables into a working table whose columns the analysis names;
// selectEDBTable keeps the rows where equally named columns agree and constant-named columns
// hold their constant; selectpredTable applies the classified conditions and bindings;
// EvalEnd projects on the head table's column names and merges the rows into the head table.
#ifndef RULETAB_RULE_H_
#define RULETAB_RULE_H_

#include <cstddef>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "front/analysis.h"
#include "reference/table.h"

namespace ruletab {

class Diagnostics;
class LineReader;

class Rule {
 public:
  Rule() = default;
  Rule(std::string text, int line) : text_(std::move(text)), line_(line) {}
  static bool Num(std::string_view term) { return IsNumberTerm(term); }
  static bool Str(std::string_view term) { return IsStringTerm(term); }
  static bool Var(std::string_view term) { return IsVariableTerm(term); }

  // REQUIRES before EvalStart: the table list. The list, the diagnostics and the streams must
  // outlive every evaluation.
  void setTables(TableList& tables) { tables_ = &tables; }
  void setDiagnostics(Diagnostics* diag) { diag_ = diag; }
  // Where Eval writes the relational algebra it performs, stage by stage; null for nothing.
  void setExplain(std::ostream* explain) { explain_ = explain; }
  // What the analysis knows of the program around the rule; nothing unless set.
  void setContext(const RuleContext& context) { context_ = context; }
  // Where EvalEnd reports a refused row ("Rossz muvelet"); standard output unless set.
  void setConsole(std::ostream& console) { console_ = &console; }

  void Eval();
  void EvalStart();
  Table findbystring(std::string_view name) const;
  // Both take any table, naming its own columns; a table with the columns Eval's analysis
  // expected is filtered by that analysis, any other by an analysis of its own columns.
  Table selectEDBTable(Table t) const;
  Table selectpredTable(Table t) const;
  void EvalEnd(Table t);

  const std::string& getText() const { return text_; }
  std::size_t length() const { return text_.size(); }
  int line() const { return line_; }
  std::vector<std::string> getHeadArgs() const { return Texts(cut().headArgs); }
  std::vector<std::string> getBodyAtoms() const { return Texts(cut().bodyAtoms); }
  std::vector<std::string> getConditions() const { return Texts(cut().conditions); }
  const Table* getHeadTable() const { return headTable_; }
  // The analysed form of the last Eval, or null.
  const AnalysedRule* analysis() const { return analysis_ ? &*analysis_ : nullptr; }

  friend LineReader& operator>>(LineReader& in, Rule& rule);

 private:
  static std::vector<std::string> Texts(const std::vector<Piece>& pieces);
  RuleWarnings warnings() const { return RuleWarnings(diag_, line_, text_); }
  // The text's pieces: EvalStart's, which Eval hands over to the analysis.
  const CutRule& cut() const { return analysis_ ? analysis_->cut : cut_; }
  Table workingTable() const;
  // Writes one line of the explanation: the next intermediate result, its expression and size.
  void explainStep(const std::string& expression, std::size_t rows) const;
  std::string previousStep() const;

  TableList* tables_ = nullptr;       // the shared table list; not owned
  std::string text_;                  // the line as read, without its line end
  int line_ = 0;                      // input line the text was read from
  CutRule cut_;                       // the text's pieces, from EvalStart until Eval analyses
  std::optional<AnalysedRule> analysis_;  // from Eval
  RuleContext context_;               // the program around the rule
  Table* headTable_ = nullptr;        // element of *tables_; not owned
  Diagnostics* diag_ = nullptr;       // where warnings go; may be null
  std::ostream* explain_ = nullptr;   // where --explain=algebra goes; may be null
  std::ostream* console_ = &std::cout;  // where refused rows are reported
  mutable int step_ = 0;              // intermediate results explained so far
};

// Reads one line into the rule's text (empty when the line is empty or nothing is left).
LineReader& operator>>(LineReader& in, Rule& rule);
// Writes the text exactly as read, with no line end.
std::ostream& operator<<(std::ostream& out, const Rule& rule);

}  // namespace ruletab

#endif  // RULETAB_RULE_H_
