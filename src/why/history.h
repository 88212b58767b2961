// The history of a run: every row of every table with the step that first put it there, and for
// a derived row the rule and the body rows that gave it. `--why` and `--why-not` read it.
//
// A History evaluates the program on its own, as the evaluators do (each rule analysed against
// the tables' names and columns by the front end, translated here into a search for bindings),
// but keeps what they forget: where each row came from. It is made only when a row is asked
// about, so a run without those options pays nothing for it; the rows it derives are those of
// the run, which the tests check.
//
// Steps number the rule runs in the order they happen: 0 is the input; with --fixpoint pass p
// runs rule i at step (p - 1) * rules + i + 1. A rule run at step s reads the tables as they
// stood before s, so every body row of a row first added at step s has a smaller step: a
// derivation shown by its first step always ends, in input rows.
//
// Tables only grow: a row keeps its index from the moment it is added. Rows repeated in an
// input table each keep their line; a rule adds a row only where the table lacks it. The table
// positions are those of the run's table list (the input's tables in order, then those rules
// create), so "the first table of a name" means here what it means to the rules.
#ifndef RULETAB_WHY_HISTORY_H_
#define RULETAB_WHY_HISTORY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "front/analysis.h"
#include "front/catalogue.h"
#include "front/program.h"

namespace ruletab {

using ValueId = std::uint32_t;

// A row of a table of the history.
struct RowRef {
  std::uint32_t table = 0;  // position in the table list
  std::uint32_t row = 0;    // index in the order rows were added
};

// Where a row came from.
struct Origin {
  std::uint32_t inputLine = 0;  // a row of the input: its line; 0 for a derived row
  std::uint32_t step = 0;       // 0 for the input; the rule run that first derived it
  std::uint64_t bodyFrom = 0;   // its body rows: History::body()[bodyFrom, +atoms of the rule)
};

// The distinct rows of a table, by index: open addressing over the rows' ids, the first row
// of each kept. Four bytes a slot, so that tens of millions of derived rows stay affordable.
class DistinctRowIndex {
 public:
  // The row equal to `row` (of `arity` ids), among `values` (rows of that arity), if any.
  std::optional<std::uint32_t> find(const std::uint32_t* row, std::size_t arity,
                                    const std::vector<std::uint32_t>& values) const;
  // Adds row `index` of `values`, which no row of the set equals.
  void add(std::uint32_t index, std::size_t arity, const std::vector<std::uint32_t>& values);
  std::size_t bytes() const { return slots_.capacity() * sizeof(std::uint32_t); }
  template <class F>
  void forEach(F f) const {
    for (std::uint32_t slot : slots_)
      if (slot != kEmpty) f(slot);
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  static std::size_t Hash(const std::uint32_t* row, std::size_t arity);
  std::vector<std::uint32_t> slots_;  // row indexes; a power of two, at most half full
  std::size_t count_ = 0;
};

// The values and origins of one table.
struct HistoryTable {
  std::vector<ValueId> values;   // row after row, `arity` values each
  std::vector<Origin> origins;   // one per row
  std::size_t arity = 0;
  bool written = false;          // some rule writes to it: the output sorts it, without repeats
  DistinctRowIndex distinct;               // the first row of each distinct row

  std::size_t rows() const { return origins.size(); }
  const ValueId* row(std::size_t r) const { return values.data() + r * arity; }
  std::optional<std::uint32_t> find(const ValueId* ids) const { return distinct.find(ids, arity, values); }
  // Appends a row; false, appending nothing, when the table has it already.
  bool add(const ValueId* ids, Origin origin, bool distinctOnly);
};

class History {
 public:
  // Reads `input` (the rules, then the tables, cut as a run cuts them) and evaluates it: every
  // rule once, or, with `fixpoint`, pass after pass until a pass adds no row. Given `tables`,
  // only the rules on their path run (those writing them, and those writing what those read);
  // the other tables keep their input rows, though rules create them as the run does.
  // Throws std::bad_alloc where the rows, with their origins, do not fit the memory budget
  // (base/memory.h), as the run stops at a rule whose result does not.
  History(std::string_view input, bool fixpoint, const std::vector<std::string>* tables = nullptr);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const std::vector<RuleLine>& rules() const { return rules_; }
  const Catalogue& catalogue() const { return catalogue_; }
  const HistoryTable& table(std::size_t position) const { return tables_[position]; }
  const std::vector<RowRef>& body() const { return body_; }
  std::string_view value(ValueId id) const { return *values_[id]; }
  bool fixpoint() const { return fixpoint_; }
  std::size_t passes() const { return passes_; }

  // The rule and pass that ran at `step` (> 0).
  std::size_t ruleAt(std::size_t step) const { return (step - 1) % rules_.size(); }
  std::size_t passAt(std::size_t step) const { return (step - 1) / rules_.size() + 1; }
  // The rule of the run at `step` analysed against the tables as they stood before it.
  const AnalysedRule& analysed(std::size_t step) const;

  // The row of table `position` with these values, if it is there; its values by id.
  std::optional<std::uint32_t> find(std::size_t position, const std::vector<std::string>& values) const;
  std::vector<std::string> values(RowRef ref) const;
  // Its number in the output: 1-based, as the output file lists the table's rows.
  std::size_t outputRow(RowRef ref) const;
  // The same for every row of a table the rules write, by one sort rather than a count per row:
  // indexed by row, the number of the first row with its values (0 for the later ones).
  std::vector<std::uint32_t> outputRows(std::size_t position) const;

  // The value id of `text`, if any row holds it.
  std::optional<ValueId> idOf(std::string_view text) const;

 private:
  void evaluate();
  bool runRule(std::size_t rule, std::size_t step);
  struct Index;       // a table's rows by the values of some columns
  struct RuleSearch;  // one run of one rule: the search for its bindings
  bool prepareSearch(const AnalysedRule& rule, RuleSearch& search,
                     std::vector<std::unique_ptr<Index>>& indexes) const;
  void markNeeded(const std::vector<std::string>& tables);
  ValueId intern(std::string_view text);
  // Throws std::bad_alloc when what the history holds is past the process's memory budget.
  void checkMemory() const;
  static constexpr std::size_t kRowsBetweenChecks = 1 << 16;

  std::vector<RuleLine> rules_;
  std::size_t tableLinesFrom_ = 0;
  ProgramHeads heads_;
  std::vector<char> needed_;  // per rule: on the path to the tables asked about
  bool fixpoint_ = false;
  std::size_t passes_ = 0;
  Catalogue catalogue_;
  std::vector<HistoryTable> tables_;
  std::vector<RowRef> body_;
  std::unordered_map<std::string, ValueId> ids_;
  std::vector<const std::string*> values_;  // by id; the keys of ids_, which never move
  // Per rule: its analysis in the first pass, and in the later ones (the same but for tables a
  // later rule of the first pass created).
  std::vector<std::unique_ptr<AnalysedRule>> firstPass_, laterPasses_;
  std::vector<std::vector<std::size_t>> seen_;  // per rule, per atom: rows read so far
  std::vector<std::vector<std::unique_ptr<Index>>> indexes_;  // per rule, per atom: the index
                                                              // its lookups use
  std::size_t rowsAdded_ = 0;  // rows rules added, for the checks of memory between them
};

}  // namespace ruletab

#endif  // RULETAB_WHY_HISTORY_H_
