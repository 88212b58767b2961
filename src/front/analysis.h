// The front end: a rule line cut into its pieces once, and analysed against the tables' names
// and columns (never their rows) into one immutable form that every evaluator reads.
//
// The language's rules each live here, once:
//   - the class of a term by its first byte (number, string, variable);
//   - cutting a rule line: head name and arguments, body atoms through their ')', conditions;
//   - naming the working columns: the body atoms' tables side by side, renamed by the terms
//     written in the atoms with one running column index across all atoms, so that an atom with
//     fewer terms than its table has columns lets the next atom's terms name the rest;
//   - the join: one column per distinct working name, in ascending byte order; equally named
//     columns must agree and a column named after a constant must hold that constant;
//   - conditions: cut at the first '<', '>' or '='; classified as a filter (with its comparison
//     mode), a binding of a variable that names no column, a test of constants only, a test of
//     a variable that names no column (which keeps no row), or ignored;
//   - the head: the table found by name (first of that name) or created with one column per head
//     argument, and the projection on that table's own column names, cut as a name list is cut
//     (a trailing empty name adds none, so such a projection is one column short and every row
//     it yields is refused);
//   - every warning that needs no rows, in the order a reader meets the causes.
//
// The reference evaluation (rule.h) and the fast planner (plan.h) translate an AnalysedRule into
// their own operations; neither cuts rule text nor classifies a condition itself. An
// AnalysedRule owns copies of everything it holds and refers to tables by position in the table
// list it was made against; a position equal to that list's size is the head table the rule
// creates, which the caller appends before evaluating.
#ifndef RULETAB_ANALYSIS_H_
#define RULETAB_ANALYSIS_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "front/values.h"

namespace ruletab {

class Diagnostics;
class Catalogue;

// The bytes a UTF-8 byte-order mark is written with. At the start of the input they are read
// as the start of the first rule's head name, as any other bytes would be (the rules are echoed
// as read), and warned about.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Terms, by their first byte: a digit makes a number constant, a single quote a string
// constant, anything else (the empty term included) a variable.
bool IsNumberTerm(std::string_view term);
bool IsStringTerm(std::string_view term);
bool IsVariableTerm(std::string_view term);
inline bool IsConstantTerm(std::string_view term) { return !IsVariableTerm(term); }

// A piece of rule text and the byte offset in the line where it starts (for warnings).
struct Piece {
  std::string text;
  std::size_t at = 0;
};

// A rule line cut by the fixed rules: the head name runs to the first '('; the head arguments
// to the first ')' after it, cut at ','; the two characters after the ')' are passed over
// whatever they are; then items cut at ',', an item holding '(' being an atom that runs through
// the next ')' (to the end of the line when there is none).
struct CutRule {
  std::string headName;
  std::vector<Piece> headArgs;     // at least one, possibly empty texts
  std::vector<Piece> bodyAtoms;    // "edge(X,Y)", through the closing ')'
  std::vector<Piece> conditions;   // every other body item, as written; may be empty texts
  std::vector<std::size_t> unclosedAtoms;  // indexes into bodyAtoms of atoms without ')'
};
CutRule Cut(std::string_view line);

// An atom's table name (the text before its '(') and its terms (cut at ',' up to the ')'),
// each with its offset inside the atom text.
std::string AtomTable(std::string_view atom);
std::vector<Piece> AtomTerms(std::string_view atom);

// The names of the tables a rule line reads or writes: its head's and its body atoms'. A table
// whose name no rule line gives is never read or changed by the rules.
std::vector<std::string> TablesNamed(std::string_view line);

// A condition cut at its first '>', '<' or '='; "<=" and ">=" take the '=' that follows.
struct Condition {
  std::string left;
  std::string op;  // "=", "<", "<=", ">" or ">="
  std::string right;
};
// Nothing when the text holds none of '>', '<' and '='.
std::optional<Condition> ParseCondition(std::string_view text);

// Warnings about one rule line. A null Diagnostics drops them.
class RuleWarnings {
 public:
  RuleWarnings(Diagnostics* diag, int line, std::string_view text)
      : diag_(diag), line_(line), text_(text) {}
  void operator()(std::size_t column, const std::string& message) const;

 private:
  Diagnostics* diag_;     // may be null
  int line_;              // 1-based input line of the rule
  std::string_view text_;  // the rule line; must outlive this object
};

// The join of the working columns: which columns remain and what each row must satisfy.
struct JoinColumns {
  std::vector<std::string> names;  // one per distinct working name, ascending; empty when the
                                   // only name is "" (a projection on nothing has no column)
  std::vector<int> columnOf;       // per working column: its index in `names`, or -1
  std::vector<int> firstWith;      // per working column: the first working column of its name
};
JoinColumns CollectJoinColumns(const std::vector<std::string>& workingNames);

// One condition, classified against the columns it can read. A condition holds one constant at
// most (one of two constants tests nothing), kept once in its step: a rule may have millions.
struct Operand {
  int column = -1;  // a column of the filtered table, or -1 for the step's constant
  bool isConstant() const { return column < 0; }
};
struct ConditionStep {
  enum class Kind {
    kIgnored,        // no '<', '>' or '=' in it: no effect
    kConstantsOnly,  // both sides constants: no test, every row stays
    kFilter,         // rows where `left op right` fails are dropped
    kBinding,        // `variable=constant` for a variable naming no column: a column is added
    kNoColumn,       // a variable names no column: the condition keeps no row
  };
  Kind kind = Kind::kIgnored;
  CompareOp op = CompareOp::kEq;
  CompareMode mode = CompareMode::kBytes;
  Operand left, right;        // a filter's operands; a binding's `left` is the column it adds,
                              // named after its variable, and its `right` the constant
  std::size_t condition = 0;  // index into CutRule::conditions
  std::string constant;       // the constant's text, quotes included: of the constant operand
                              // of a filter, or the value a binding binds
};
struct ConditionSteps {
  std::vector<ConditionStep> steps;  // one per condition, in order
  std::vector<std::string> columns;  // the filtered table's columns: the input's, then one per
                                     // binding
  bool keepsNoRow = false;           // some step is kNoColumn
};
// Classifies `conditions` against a table whose columns are `columns`, warning as it goes;
// `quietColumns`: not about variables that name no column (another warning explains them).
ConditionSteps ClassifyConditions(const std::vector<Piece>& conditions,
                                  std::vector<std::string> columns, const RuleWarnings& warn,
                                  bool quietColumns = false);

// The head table's column names as the projection cuts them: joined with ',' and cut again.
std::vector<std::string> ProjectionNames(const std::vector<std::string>& headColumns);

// The whole analysis of one rule.
struct AnalysedRule {
  std::string text;  // the line as read
  int line = 0;      // its input line
  CutRule cut;

  struct Head {
    std::string table;                 // its name
    std::size_t position = 0;          // in the table list; the list's size when created
    bool created = false;              // no table had the name: the rule appends one
    std::vector<std::string> columns;  // the table's own column names
  } head;

  struct Term {
    std::string text;
    std::size_t at = 0;        // offset in the rule line
    std::size_t column = 0;    // the working column it names (running index)
    bool names = false;        // false: past the last column, ignored
  };
  struct Atom {
    std::string table;            // the table it names
    std::optional<std::size_t> position;  // in the table list; nothing when no table has the name
    std::size_t firstColumn = 0;  // its table's first working column
    std::size_t columns = 0;      // its table's column count (0 when missing)
    std::vector<Term> terms;      // as written
  };
  std::vector<Atom> atoms;

  struct WorkingColumn {
    std::size_t atom = 0;  // the atom whose table it comes from
    std::string stored;    // its name in that table
    std::string name;      // its working name: the last term that named it, else `stored`
  };
  std::vector<WorkingColumn> working;  // the product's columns, atom by atom
  JoinColumns join;
  ConditionSteps conditions;           // classified against join.names

  std::vector<std::string> projection;  // ProjectionNames(head.columns)
  std::vector<int> projectionColumns;   // per name: its column in conditions.columns, or -1
  bool refused = false;  // the projection is narrower than the head: every row is refused

  bool tabbed = false;  // a body table's header holds tabs: its warning explains the columns
                        // the terms miss, so the warnings that follow from them are left out

  // A reason no row can be derived whatever the rows are, or empty.
  std::string derivesNothing;
};

// The head tables of a program's rules, by the lines that name them.
class ProgramHeads {
 public:
  void add(std::string_view table, int line);
  // The line of the first rule after `line` whose head names `table`, or 0.
  int namedAfter(std::string_view table, int line) const;

 private:
  std::unordered_map<std::string, std::vector<int>> lines_;  // table -> lines, ascending
};

// What the analysis of one rule knows of the program around it.
struct RuleContext {
  const ProgramHeads* heads = nullptr;  // every rule's head; null: nothing is known
  bool fixpoint = false;                // the rules are repeated until nothing changes
  int tableLinesFrom = 0;  // the first line of tables read as rules for want of an empty line
                           // (warned about where it happens); 0: none
};

// The head table of a cut rule in `tables`: the first of its name, or one to create.
AnalysedRule::Head FindHead(const CutRule& cut, const Catalogue& tables);
// Warns about the atoms Cut found without ')'.
void WarnUnclosedAtoms(const CutRule& cut, std::string_view line, const RuleWarnings& warn);

// Analyses the rule `line` (read from input line `lineNumber`), cut into `cut`, against
// `tables` (only their names and columns are read), warning through `diag` (may be null)
// about everything but unclosed atoms. The tables are not changed: when the head table is to
// be created, the caller appends it at `head.position`.
AnalysedRule Analyse(CutRule cut, std::string_view line, int lineNumber, const Catalogue& tables,
                     Diagnostics* diag, const RuleContext& context = {});
// Cuts `line`, warns about unclosed atoms, and analyses it.
AnalysedRule Analyse(std::string_view line, int lineNumber, const Catalogue& tables,
                     Diagnostics* diag, const RuleContext& context = {});

// Whether column `column` of table `table` (positions in the analysed table list) holds `value`.
using HoldsValue = std::function<bool(std::size_t table, std::size_t column, std::string_view value)>;
// Warns about string constants, in atoms and in conditions, that no value of their column
// equals while the same text without its quotes does ('shipped' over the value shipped).
void WarnQuotedConstants(const AnalysedRule& rule, const HoldsValue& holds,
                         const RuleWarnings& warn);

// The least value (in byte order) of column `column` of table `table` (positions in the
// analysed table list) that HasFraction, or nothing.
using LeastFractionOf = std::function<std::optional<std::string>(std::size_t table, std::size_t column)>;
// Warns, once per column, about the columns that comparisons of numbers read and that hold a
// value with a fraction, which they compare by its leading integer only.
void WarnFractions(const AnalysedRule& rule, const LeastFractionOf& least, const RuleWarnings& warn);

// Warnings that need the derived rows, worded once for every evaluator.
// `rows` rows reached the comparison `condition` of two variables with a left value that
// begins with neither a digit nor a quote, and were kept without being compared; in `signedRows`
// of them that value is a number with a sign (IsSignedNumber).
void WarnUntestedRows(const RuleWarnings& warn, const Piece& condition, std::size_t rows,
                      std::size_t signedRows);
void WarnRefusedRows(const RuleWarnings& warn, std::string_view headTable);  // a row was refused
void WarnEmptyValue(const RuleWarnings& warn, std::string_view headTable);   // a one-column head
                                                                             // received ""

}  // namespace ruletab

#endif  // RULETAB_ANALYSIS_H_
