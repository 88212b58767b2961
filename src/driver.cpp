#include "driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <thread>
#include <vector>

#include "analysis.h"
#include "diagnostics.h"
#include "explain.h"
#include "fixpoint.h"
#include "input_pages.h"
#include "join.h"
#include "lines.h"
#include "output_file.h"
#include "plan.h"
#include "progress.h"
#include "rule.h"
#include "sql.h"
#include "store.h"
#include "table.h"
#include "threads.h"

namespace ruletab {

namespace {

constexpr std::string_view kUsage = "usage: ruletab [options] INPUT OUTPUT\n";

constexpr std::string_view kHelp =
    "Evaluates every rule of INPUT once, in file order, and writes the rules and all tables\n"
    "to OUTPUT and to standard output.\n"
    "\n"
    "options:\n"
    "  -q, --quiet    no warnings on standard error\n"
    "  --explain      show the plan each rule runs (scans, joins, merge) with rows and times\n"
    "                 on standard error\n"
    "  --explain=algebra\n"
    "                 show each rule's relational algebra instead (evaluates by products in\n"
    "                 full, as --literal does)\n"
    "  --literal      evaluate by products in full, the reference algorithm (slow)\n"
    "  --fixpoint     repeat the rules, in file order, until a whole pass adds no row\n"
    "                 (--fixpoint=naive: every pass re-reads every row, for comparison)\n"
    "  --threads N    joins and sorts use up to N threads (default: the cores available);\n"
    "                 the output is the same for any N\n"
    "  --strict       exit with status 3 when there was any warning\n"
    "  --no-pause     never wait for a key at the end, even at a terminal\n"
    "  --sql=DIALECT  instead of evaluating, write into the folder OUTPUT a script for the\n"
    "                 database engine DIALECT (duckdb, postgres, sqlite) and one data file\n"
    "                 per table; run in that folder, the script writes output.txt, the same\n"
    "                 bytes as the output file\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "  --             end of options\n"
    "\n"
    "INPUT - reads standard input; OUTPUT - writes the result to standard output only.\n"
    "\n"
    "exit status: 0 done; 1 a file could not be read or written, or a rule did not fit in\n"
    "memory; 2 bad usage; 3 done, but there were warnings and --strict was given\n";

struct Options {
  bool help = false;
  bool version = false;
  bool quiet = false;
  ExplainMode explain = ExplainMode::kNone;
  bool literal = false;
  bool fixpoint = false;
  bool naive = false;  // --fixpoint=naive
  bool strict = false;
  bool pause = true;
  unsigned threads = 0;  // 0: the cores available
  std::optional<std::string> sql;  // --sql=DIALECT: the dialect
  std::string unknown;  // first option not understood
  std::vector<std::string> files;
};

Options ParseOptions(int argc, const char* const* argv) {
  Options options;
  bool optionsEnd = false;
  for (int i = 1; i < argc && options.files.size() < 2; ++i) {  // what follows OUTPUT is ignored
    std::string arg = argv[i];
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      options.files.push_back(arg);
    } else if (arg == "--") {
      optionsEnd = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--explain" || arg == "--explain=plan") {
      options.explain = ExplainMode::kPlan;
    } else if (arg == "--explain=algebra") {
      options.explain = ExplainMode::kAlgebra;
    } else if (arg == "--literal") {
      options.literal = true;
    } else if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--no-pause") {
      options.pause = false;
    } else if (arg == "--threads" || arg.rfind("--threads=", 0) == 0) {
      const std::string count = arg != "--threads" ? arg.substr(10) : i + 1 < argc ? argv[++i] : "";
      const bool number = !count.empty() && count.size() <= 3 &&
                          count.find_first_not_of("0123456789") == std::string::npos;
      options.threads = number ? static_cast<unsigned>(std::stoul(count)) : 0;
      if (options.threads == 0 && options.unknown.empty()) options.unknown = "--threads " + count;
    } else if (arg == "--fixpoint" || arg == "--fixpoint=naive") {
      options.fixpoint = true;
      options.naive = arg == "--fixpoint=naive";
    } else if (arg.rfind("--sql=", 0) == 0) {
      options.sql = arg.substr(6);
    } else if (options.unknown.empty()) {
      options.unknown = arg;
    }
  }
  return options;
}

// Reads the rest of a file, from where `fd` stands (`size` bytes in the whole file when known,
// 0 otherwise); on failure returns false with errno set. The buffer is never filled with zeros
// first: the file's bytes are its first. A large file is read in `threads` consecutive shares
// at once, each share's pages made by its own thread, so that the kernel copies from its cache
// on every core.
bool ReadFile(int fd, std::size_t size, PodVector<char>& text, Progress& progress, unsigned threads) {
  const off_t start = size > 0 ? lseek(fd, 0, SEEK_CUR) : -1;
  if (start >= 0 && static_cast<std::size_t>(start) < size) {
    size -= static_cast<std::size_t>(start);
    text.reserve(size);
    char* const into = text.extend(size);
    constexpr std::size_t kPiece = std::size_t{1} << 24;
    const std::size_t shares = size < (std::size_t{1} << 23) ? 1 : std::max(threads, 1u);
    std::vector<std::size_t> got(shares, 0);
    std::vector<int> error(shares, 0);
    RunOnThreads(shares, [&](std::size_t t) {
      const std::size_t from = size * t / shares, to = size * (t + 1) / shares;
      // Pages made in one go cost the kernel far less than a fault for each.
      MakePages(into + from, to - from);
      while (from + got[t] < to) {
        const std::size_t at = from + got[t];
        const ssize_t n = pread(fd, into + at, std::min(to - at, kPiece), start + static_cast<off_t>(at));
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          error[t] = errno;
          return;
        }
        got[t] += static_cast<std::size_t>(n);
        if (t == 0) progress.reading(got[0] * shares, size);
      }
    });
    // The bytes up to the first share that came short are the file's (it shrank meanwhile).
    std::size_t read = 0;
    for (std::size_t t = 0; t < shares; ++t) {
      if (error[t] != 0) {
        errno = error[t];
        return false;
      }
      read += got[t];
      if (size * t / shares + got[t] < size * (t + 1) / shares) break;
    }
    text.resize(read);
    if (read < size) return true;
    lseek(fd, start + static_cast<off_t>(size), SEEK_SET);
  }
  char buffer[1 << 16];  // what follows (a file that grew), or all of a pipe
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buffer, buffer + got);
    progress.reading(text.size(), std::max(size, text.size()));
  }
}

std::string Reason(int error) { return std::strerror(error); }

void ReportOutOfMemory(Diagnostics& diag, const Rule& rule, bool algebra) {
  diag.stream() << "ruletab: " << diag.inputName() << ':' << rule.line()
                << ": out of memory evaluating rule '" << rule.getText() << "'\n";
  diag.stream() << "ruletab: --sql=duckdb writes a script that runs the same program in DuckDB, "
                   "which spills to disk\n";
  if (algebra)
    diag.stream() << "ruletab: --explain=algebra forms every product in full; drop '=algebra' "
                     "to explain the plan that runs without them\n";
}

// The rule section: every line up to the first empty one, echoed, then the separator line.
// The rule section as read: every line up to the first empty one.
struct RuleSection {
  std::vector<Rule> rules;
  // The first of the lines that look like a table (a header without ":-", then a row) when
  // the empty line after the rules is missing; rules.size() otherwise. Those lines are still
  // rules, but warned about once, not one by one.
  std::size_t tablesFrom = 0;

  Diagnostics* warningsFor(std::size_t rule, Diagnostics& diag) const {
    return rule < tablesFrom ? &diag : nullptr;
  }
  int tableLinesFrom() const { return tablesFrom < rules.size() ? rules[tablesFrom].line() : 0; }
};

bool LooksLikeTableHeader(const std::string& line) {
  return line.find(":-") == std::string::npos && line.find('(') != std::string::npos &&
         line.back() == ')';
}
bool LooksLikeRow(const std::string& line) {
  return line.find(":-") == std::string::npos && line.find('(') == std::string::npos;
}

// The rule section: every line up to the first empty one, echoed, then the separator line.
RuleSection ReadRules(LineReader& in, std::ostream* file, std::ostream& console, Diagnostics& diag) {
  RuleSection section;
  std::vector<Rule>& rules = section.rules;
  for (Rule working;;) {
    in >> working;
    if (working.length() == 0) break;
    console << working << '\n';
    if (file != nullptr) *file << working << '\n';
    rules.push_back(std::move(working));
  }
  console << '\n';
  if (file != nullptr) *file << '\n';
  section.tablesFrom = rules.size();
  for (std::size_t i = 0; i + 1 < rules.size(); ++i)
    if (LooksLikeTableHeader(rules[i].getText()) && LooksLikeRow(rules[i + 1].getText())) {
      section.tablesFrom = i;
      diag.warn(rules[i].line(), 0, rules[i].getText(),
                "no empty line between the rules and the tables: this line and the " +
                    std::to_string(rules.size() - i - 1) +
                    " after it are read as rules, each only creating a table; put an empty "
                    "line before '" + Abbreviated(rules[i].getText()) + "'");
      break;
    }
  return section;
}

// Runs `evaluate()`; false, after the message, when the rule ran out of memory.
template <class Evaluate>
bool WithinMemory(const Rule& rule, Diagnostics& diag, bool algebra, Evaluate evaluate) {
  try {
    evaluate();
    return true;
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory(diag, rule, algebra);
  } catch (const std::length_error&) {  // a container asked for more than it can hold
    ReportOutOfMemory(diag, rule, algebra);
  }
  return false;
}

// The head tables of all the rules.
ProgramHeads HeadsOf(const std::vector<Rule>& rules) {
  ProgramHeads heads;
  for (const Rule& rule : rules) heads.add(AtomTable(rule.getText()), rule.line());
  return heads;
}

// The distinct rows of every table, to tell whether a pass of the reference evaluation added
// any.
std::vector<std::set<Row>> RowSets(const TableList& tables) {
  std::vector<std::set<Row>> sets;
  for (const Table& table : tables) {
    std::set<Row>& rows = sets.emplace_back();
    for (std::size_t r = 0; r < table.rowNumber(); ++r) rows.insert(table.getRow(r));
  }
  return sets;
}

// The reference evaluation: the tables as Table values, every rule by products of its tables;
// to a fixpoint by naive repetition of whole passes. Warnings come from the first pass only.
int RunLiteral(LineReader& in, RuleSection& section, std::ostream* file,
               std::ostream& console, Diagnostics& diag, Progress& progress,
               std::ostream* explain, bool fixpoint) {
  std::vector<Rule>& rules = section.rules;
  TableList tables;
  while (!in.eof()) {
    Table table;
    if (ReadTable(in, table)) tables.push_back(std::move(table));
  }
  const ProgramHeads heads = HeadsOf(rules);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    Rule& rule = rules[i];
    rule.setTables(tables);
    rule.setDiagnostics(section.warningsFor(i, diag));
    rule.setExplain(explain);
    rule.setConsole(console);
    rule.setContext(RuleContext{&heads, fixpoint, section.tableLinesFrom()});
  }
  std::size_t derived = 0;
  for (std::size_t pass = 1;; ++pass) {
    const std::vector<std::set<Row>> before = fixpoint ? RowSets(tables) : std::vector<std::set<Row>>{};
    for (std::size_t i = 0; i < rules.size(); ++i) {
      Rule& rule = rules[i];
      if (fixpoint) progress.evaluatingPass(pass, i + 1, rules.size(), derived);
      else progress.evaluating(i + 1, rules.size(), derived);
      if (pass > 1) rule.setDiagnostics(nullptr);
      const long head = tables.indexOf(AtomTable(rule.getText()));
      const std::size_t rowsBefore = head < 0 ? 0 : tables[head].rowNumber();
      if (!WithinMemory(rule, diag, explain != nullptr, [&] { rule.Eval(); })) return 1;
      const std::size_t rowsAfter = rule.getHeadTable()->rowNumber();
      derived += rowsAfter > rowsBefore ? rowsAfter - rowsBefore : 0;
    }
    if (!fixpoint) break;
    const std::vector<std::set<Row>> after = RowSets(tables);
    bool added = false;
    for (std::size_t t = 0; t < after.size() && !added; ++t)
      added = t < before.size() ? after[t] != before[t] : !after[t].empty();
    if (!added) break;
  }
  for (std::size_t i = 0; i < tables.size(); ++i) {
    progress.writing(i + 1, tables.size());
    console << tables[i] << '\n';
    if (file != nullptr) *file << tables[i] << '\n';
  }
  return 0;
}

// The tables of the fast evaluation: their names and columns (what rules are analysed
// against) and, at the same positions, their rows as interned ids.
struct CompactTables {
  TableList schemas;                // names and columns, no rows
  std::vector<Relation> relations;  // relations[i] holds the rows of schemas[i]

  // Reads every table; the rows of a table whose name is not in `named` are interned only when
  // their text cannot be kept as it stands.
  void read(LineReader& in, ValueStore& store, const std::unordered_set<std::string>& named,
            Parallelism parallelism) {
    auto needsIds = [&](std::string_view name) { return named.contains(std::string(name)); };
    while (!in.eof()) {
      std::string name(kUnknown);
      std::vector<std::string> columns;
      Relation relation;
      if (!ReadRelation(in, store, name, columns, relation, needsIds, parallelism)) continue;
      add(std::move(name), std::move(columns), std::move(relation));
    }
  }
  void add(std::string name, std::vector<std::string> columns, Relation relation) {
    Table schema(std::move(name));
    for (std::string& column : columns) schema.addColumn(Column(std::move(column), ""));
    relation.columns.resize(schema.columnNumber());
    schemas.push_back(std::move(schema));
    relations.push_back(std::move(relation));
  }
  // Analyses a rule against the tables, appending its head table when the rule creates it.
  AnalysedRule analyse(const Rule& rule, Diagnostics* diag, const RuleContext& context,
                       ValueStore& store) {
    AnalysedRule analysed = Analyse(rule.getText(), rule.line(), schemas, diag, context);
    if (analysed.head.created) add(analysed.head.table, analysed.head.columns, Relation{});
    // A table sorted as text is read by a scan only once it has ids.
    for (const AnalysedRule::Atom& atom : analysed.atoms)
      if (atom.position && relations[*atom.position].textSorted)
        Materialise(relations[*atom.position], store);
    auto holds = [&](std::size_t table, std::size_t column, std::string_view value) {
      return Holds(relations[table], column, value, store);
    };
    const RuleWarnings warn(diag, rule.line(), rule.getText());
    WarnQuotedConstants(analysed, holds, warn);
    if (diag != nullptr) WarnUntestedComparisons(analysed, relations, store, warn);
    return analysed;
  }
  std::vector<std::string> columnNames(std::size_t i) const {
    std::vector<std::string> names;
    for (std::size_t j = 0; j < schemas[i].columnNumber(); ++j) names.push_back(schemas[i][j].name());
    return names;
  }
  // Writes every table to the console (unless it is null: nothing would see it) and to
  // `file`, which already holds the first `fileHas` of them (see WriteAhead).
  void write(std::ostream* console, std::ostream* file, const ValueStore& store, Progress& progress,
             unsigned threads, std::size_t fileHas = 0) {
    std::size_t i = 0;
    auto writeUntil = [&](std::size_t end, std::ostream* first, std::ostream* second) {
      if (first == nullptr) {
        i = end;
        return;
      }
      RelationWriter writer(store, *first, second, threads);
      for (; i < end; ++i) {
        progress.writing(i + 1, schemas.size());
        writer.write(schemas[i].name(), columnNames(i), relations[i]);
      }
    };
    writeUntil(std::min(fileHas, schemas.size()), console, nullptr);
    if (console != nullptr) writeUntil(schemas.size(), console, file);
    else writeUntil(schemas.size(), file, nullptr);
  }
};

// The tables ahead of the first one that a rule writes, written to the output file on a
// thread of their own while the rules run. Rules change none of them, so their text is what
// it was when they were read, and writing a large input's text again is much of a run's time
// on one core while the rules leave the other idle at times. Only their text as read is
// written (a table whose rows are no longer that text ends the tables written ahead: the store
// that formats ids is the rules' to change), from copies of the views and pages made before
// the thread starts, so that the thread reads nothing the rules' thread writes. The console
// still gets every table after the rules: the refused rows the rules report there come first.
// The file is the thread's until finish() or the destructor; the tables' text and pages must
// outlive it.
class WriteAhead {
 public:
  WriteAhead(const CompactTables& tables, const std::unordered_set<std::string>& written,
             const ValueStore& store, std::ostream* file) {
    if (file == nullptr) return;
    for (std::size_t i = 0; i < tables.schemas.size(); ++i) {
      const Relation& relation = tables.relations[i];
      const bool asRead = !relation.textSorted && (!relation.verbatim.empty() || relation.rows == 0);
      if (written.contains(tables.schemas[i].name()) || !asRead) break;
      Ahead& ahead = tables_.emplace_back();
      ahead.name = tables.schemas[i].name();
      ahead.columns = tables.columnNames(i);
      ahead.text.columns.resize(relation.arity());
      ahead.text.textOnly = true;
      ahead.text.rows = relation.rows;
      ahead.text.verbatim = relation.verbatim;
      ahead.text.pages = relation.pages;
    }
    if (tables_.empty()) return;
    try {
      thread_ = std::thread([this, &store, file] {
        try {
          RelationWriter writer(store, *file, nullptr);
          for (const Ahead& ahead : tables_) writer.write(ahead.name, ahead.columns, ahead.text);
        } catch (...) {
          failed_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      tables_.clear();  // no thread to be had: every table is written after the rules
    }
  }
  ~WriteAhead() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the file to hold the tables written ahead; returns how many there are, or
  // rethrows what stopped the writing (the input file changed, no memory).
  std::size_t finish() {
    if (thread_.joinable()) thread_.join();
    if (failed_) std::rethrow_exception(failed_);
    return tables_.size();
  }

 private:
  struct Ahead {
    std::string name;
    std::vector<std::string> columns;
    Relation text;  // the table's text as read and its pages, and no ids
  };
  std::vector<Ahead> tables_;  // in the order of the output, from the first
  std::thread thread_;
  std::exception_ptr failed_;  // what stopped the thread's writing, read after it is joined
};

// Every rule once, in order, by its plan. `read` counts the atoms that read each table.
bool EvaluateOnce(const RuleSection& section, CompactTables& tables, ValueStore& store,
                  std::ostream& console, Diagnostics& diag, Progress& progress,
                  std::ostream* explain, Parallelism parallelism,
                  const std::unordered_map<std::string, int>& read) {
  const std::vector<Rule>& rules = section.rules;
  const ProgramHeads heads = HeadsOf(rules);
  std::size_t derived = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    progress.evaluating(i + 1, rules.size(), derived);
    const bool done = WithinMemory(rule, diag, false, [&] {
      Diagnostics* warnings = section.warningsFor(i, diag);
      const AnalysedRule analysed = tables.analyse(rule, warnings, {&heads, false, section.tableLinesFrom()}, store);
      const std::size_t before = tables.relations[analysed.head.position].rows;
      const RulePlan plan = MakePlan(analysed, tables.relations, store);
      const Execution run = EvalFast(analysed, plan, tables.relations, store, console,
                                     RuleWarnings(warnings, rule.line(), rule.getText()),
                                     explain != nullptr, &progress, parallelism,
                                     read.contains(analysed.head.table));
      if (explain != nullptr) ExplainRun(*explain, diag.inputName(), analysed, plan, run);
      derived += run.headAfter > before ? run.headAfter - before : 0;
    });
    if (!done) return false;
  }
  return true;
}

// The rules pass after pass, semi-naively, until a pass adds no row; then every head table is
// sorted as a single pass leaves it. Warnings come from the first pass only.
bool EvaluateToFixpoint(const RuleSection& section, CompactTables& tables, ValueStore& store,
                        std::ostream& console, Diagnostics& diag, Progress& progress,
                        std::ostream* explain, bool naive, Parallelism parallelism) {
  const std::vector<Rule>& rules = section.rules;
  const ProgramHeads programHeads = HeadsOf(rules);
  std::vector<std::vector<std::size_t>> seen(rules.size());  // per rule, per atom: rows read
  std::vector<std::unique_ptr<RowSet>> heads;                 // per relation, for head tables
  std::size_t derived = 0, pass = 1;
  for (bool added = true; added; ++pass) {
    added = false;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const Rule& rule = rules[i];
      progress.evaluatingPass(pass, i + 1, rules.size(), derived);
      Diagnostics* warnings = pass == 1 ? section.warningsFor(i, diag) : nullptr;
      if (naive) seen[i].clear();  // a first run again: every row is read
      const bool done = WithinMemory(rule, diag, false, [&] {
        const AnalysedRule analysed = tables.analyse(rule, warnings, {&programHeads, true, section.tableLinesFrom()}, store);
        const RulePlan plan = MakePlan(analysed, tables.relations, store);
        heads.resize(tables.relations.size());
        std::unique_ptr<RowSet>& head = heads[plan.head];
        if (!head) head = std::make_unique<RowSet>(tables.relations[plan.head]);
        const PassResult result =
            RunSemiNaive(analysed, plan, tables.relations, store, *head, seen[i], console,
                         RuleWarnings(warnings, rule.line(), rule.getText()), parallelism);
        derived += result.added;
        added = added || result.added > 0;
        if (explain != nullptr)
          *explain << "pass " << pass << ": " << diag.inputName() << ':' << rule.line() << ": "
                   << rule.getText() << ": " << result.derived << " derived, " << result.added
                   << " new\n";
      });
      if (!done) return false;
    }
  }
  if (explain != nullptr) *explain << "fixpoint after " << pass - 1 << " passes\n";
  for (std::size_t h = 0; h < heads.size(); ++h)
    if (heads[h]) {
      SortUnique(tables.relations[h], store, parallelism);
      tables.relations[h].verbatim = {};
    }
  return true;
}

// The fast evaluation: values interned, tables as columns of ids, every rule analysed once per
// run, planned and run by scans and hash joins.
int RunFast(LineReader& in, const RuleSection& rules, std::ostream* file, std::ostream& console,
            Diagnostics& diag, Progress& progress, std::ostream* explain, const RunExtras& extras) {
  const bool fixpoint = extras.fixpoint;
  const Parallelism parallelism = extras.parallelism;
  ValueStore store;
  CompactTables tables;
  // A table gets its ids as it is read when more than one scan reads it, or one scan reads a
  // table that rules also write (or every pass of a fixpoint does). A table that one scan reads
  // stays text until that scan keeps the rows it needs; one that rules only write is sorted as
  // text, its added rows kept beside (until it takes many); one no rule names is written as it
  // was read.
  std::unordered_set<std::string> named, heads;
  std::unordered_map<std::string, int> scans;
  for (const Rule& rule : rules.rules) {
    const std::vector<std::string> names = TablesNamed(rule.getText());
    heads.insert(names[0]);
    for (std::size_t k = 1; k < names.size(); ++k) ++scans[names[k]];
  }
  for (const auto& [name, count] : scans)
    if (count > 1 || heads.contains(name) || fixpoint) named.insert(name);
  if (fixpoint) named.insert(heads.begin(), heads.end());
  tables.read(in, store, named, parallelism);
  // The text of a large table that no rule writes need not stay in memory until it is
  // written: it is read back from the input file wherever it is read.
  // The text of every other table is read as it stands from here on (where the input file is
  // mapped in place, it stops changing with the file now).
  if (extras.pages != nullptr)
    for (std::size_t i = 0; i < tables.relations.size(); ++i) {
      Relation& relation = tables.relations[i];
      if (!relation.textOnly || relation.textSorted) continue;
      const bool head = heads.contains(tables.schemas[i].name());
      if (!fixpoint && !head && relation.verbatim.size() >= extras.pagedTableBytes) {
        relation.pages = extras.pages;
        relation.pages->letGo(relation.verbatim);
        continue;
      }
      extras.pages->keep(relation.verbatim);
      if (!fixpoint && head) relation.inputPages = extras.pages;  // let go once its lines are sorted out of them
    }
  WriteAhead ahead(tables, heads, store, extras.writeAhead ? file : nullptr);
  const bool done = fixpoint
                        ? EvaluateToFixpoint(rules, tables, store, console, diag, progress, explain,
                                             extras.naiveFixpoint, parallelism)
                        : EvaluateOnce(rules, tables, store, console, diag, progress, explain,
                                       parallelism, scans);
  const std::size_t fileHas = ahead.finish();
  if (!done) return 1;
  tables.write(extras.consoleDiscarded ? nullptr : &console, file, store, progress, parallelism.threads, fileHas);
  return 0;
}

}  // namespace

int Run(std::string_view input, std::ostream* file, std::ostream& console, Diagnostics& diag,
        RunExtras extras) {
  Progress quiet(console, false);
  Progress& progress = extras.progress != nullptr ? *extras.progress : quiet;
  LineReader in(input, &diag);
  in.setProgress(&progress);
  if (extras.pages != nullptr && extras.pages->inPlace()) in.keepWith(extras.pages);
  RuleSection rules = ReadRules(in, file, console, diag);
  // The literal path has no plan to show: it explains its algebra.
  const bool algebra = extras.explainMode == ExplainMode::kAlgebra ||
                       (extras.literal && extras.explainMode != ExplainMode::kNone);
  std::ostream* explain = extras.explainMode == ExplainMode::kNone ? nullptr : extras.explain;
  int status = extras.literal || algebra
                   ? RunLiteral(in, rules, file, console, diag, progress,
                                algebra ? explain : nullptr, extras.fixpoint)
                   : RunFast(in, rules, file, console, diag, progress, explain, extras);
  progress.done();
  return status;
}

namespace {

// The threads the run may use.
unsigned Threads(const Options& options) {
  return options.threads > 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
}

// A regular input file of at least this many bytes is mapped in place rather than read: it may
// hold a table large enough to be paged (RunExtras::pagedTableBytes), whose text is then never
// copied at all.
constexpr std::size_t kMappedInputBytes = std::size_t{1} << 20;

// Reads INPUT ("-": standard input) into `text`, or maps it in place as `*mapped`; false after
// the message when it cannot. A regular file read whole stays open as `*kept` (-1 otherwise),
// so that its text can be read again.
bool ReadInput(const std::string& inputName, PodVector<char>& text, struct stat& inputStat,
               Progress& progress, std::ostream& err, int* kept, unsigned threads,
               std::unique_ptr<InputPages>* mapped) {
  *kept = -1;
  const bool standardInput = inputName == "-";
  int fd = standardInput ? STDIN_FILENO : open(inputName.c_str(), O_RDONLY);
  if (fd >= 0 && fstat(fd, &inputStat) == 0 && S_ISDIR(inputStat.st_mode)) {
    close(fd);
    fd = -1;
    errno = EISDIR;
  }
  const std::size_t size = S_ISREG(inputStat.st_mode) ? inputStat.st_size : 0;
  if (fd >= 0 && !standardInput && size >= kMappedInputBytes && lseek(fd, 0, SEEK_CUR) == 0 &&
      (*mapped = InputPages::Map(fd, inputStat, threads)) != nullptr)
    return true;
  const bool read = fd >= 0 && ReadFile(fd, size, text, progress, threads);
  const int error = errno;
  if (read && !standardInput && size > 0 && text.size() == size) *kept = fd;
  else if (fd >= 0 && !standardInput) close(fd);
  if (read) return true;
  progress.done();
  err << "ruletab: cannot read input '" << inputName << "': " << Reason(error) << '\n';
  return false;
}

// Whether OUTPUT is the input file itself, which the run must not overwrite.
bool SameFile(const std::string& outputName, const struct stat& inputStat) {
  struct stat outputStat {};
  return outputName != "-" && stat(outputName.c_str(), &outputStat) == 0 &&
         S_ISREG(inputStat.st_mode) && outputStat.st_dev == inputStat.st_dev &&
         outputStat.st_ino == inputStat.st_ino;
}

// Whether standard output is a pipe whose reader has gone (`ruletab in out | head`): what
// could not be written there was not wanted.
bool StandardOutputReaderGone() {
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

}  // namespace

bool PauseWanted(int argc, const char* const* argv) { return ParseOptions(argc, argv).pause; }

int Main(int argc, const char* const* argv, std::ostream& console, std::ostream& err,
         bool errIsTerminal, bool consoleDiscarded) {
  Options options = ParseOptions(argc, argv);
  if (!options.unknown.empty()) {
    err << "ruletab: unknown option '" << options.unknown << "'\n" << kUsage;
    return 2;
  }
  if (options.help) {
    console << kUsage << kHelp;
    return 0;
  }
  if (options.version) {
    console << "ruletab " << RULETAB_VERSION << '\n';
    return 0;
  }
  if (options.files.size() < 2) {
    console << "Nem adtal meg eleg parametert\n";
    err << kUsage;
    return 2;
  }
  const std::string& inputName = options.files[0];
  const std::string& outputName = options.files[1];
  if (options.sql) {
    try {
      return SqlMain(*options.sql, inputName, outputName, options.quiet, err);
    } catch (const std::bad_alloc&) {
      err << "ruletab: out of memory writing the SQL job for '" << inputName << "' into '"
          << outputName << "'\n";
      return 1;
    }
  }

  Progress progress(err, errIsTerminal);
  PodVector<char> bytes;
  struct stat inputStat {};
  int inputFd = -1;
  std::unique_ptr<InputPages> pages;
  try {
    if (!ReadInput(inputName, bytes, inputStat, progress, err, &inputFd, Threads(options), &pages)) return 1;
  } catch (const std::bad_alloc&) {
    progress.done();
    err << "ruletab: out of memory reading '" << inputName << "'\n";
    return 1;
  }
  const std::string_view text = pages != nullptr ? pages->text() : std::string_view(bytes.data(), bytes.size());
  if (inputFd >= 0) pages = std::make_unique<InputPages>(text, inputFd, inputStat);
  if (SameFile(outputName, inputStat)) {
    err << "ruletab: input '" << inputName << "' and output '" << outputName
        << "' are the same file; refusing to overwrite the input\n";
    return 1;
  }

  int status = 0;
  OutputFile file;
  std::string error;
  const OutputFile::Opened opened = outputName == "-" ? OutputFile::Opened::kReady : file.open(outputName, error);
  if (opened == OutputFile::Opened::kRefused) {
    err << "ruletab: cannot write output '" << outputName << "': " << error << '\n';
    return 1;
  }
  if (opened == OutputFile::Opened::kFailed) {
    err << "ruletab: cannot write output '" << outputName << "': " << error
        << "; the result goes to standard output only\n";
    status = 1;
  }

  Diagnostics diag(err, inputName);
  diag.setQuiet(options.quiet);
  diag.setColor(errIsTerminal && std::getenv("NO_COLOR") == nullptr);
  RunExtras extras;
  extras.explain = &err;
  extras.explainMode = options.explain;
  extras.progress = &progress;
  extras.literal = options.literal;
  extras.fixpoint = options.fixpoint;
  extras.naiveFixpoint = options.naive;
  extras.parallelism.threads = Threads(options);
  extras.pages = pages.get();
  extras.writeAhead = file.aside() && extras.parallelism.threads > 1;
  extras.consoleDiscarded = consoleDiscarded;
  int run = 1;
  try {
    const int ran = Run(text, file.stream(), console, diag, extras);
    if (pages != nullptr) pages->check();  // what was read in place is what the run read
    run = ran;
  } catch (const InputChanged& changed) {
    progress.done();
    err << "ruletab: input '" << inputName << "': " << changed.what() << '\n';
  } catch (const std::bad_alloc&) {  // out of memory outside a rule: reading tables, writing
    progress.done();
    err << "ruletab: out of memory reading the tables of '" << inputName
        << "' or writing the result\n"
        << "ruletab: --sql=duckdb writes a script that runs the same program in DuckDB, which "
           "spills to disk\n";
  }
  status = std::max(status, run);
  if (file.stream() != nullptr && !file.finish(run == 0, error)) {
    err << "ruletab: cannot write output '" << outputName << "': " << error << '\n';
    status = 1;
  }
  console.flush();
  if (!console && !StandardOutputReaderGone()) {
    err << "ruletab: cannot write standard output: " << Reason(errno) << '\n';
    status = 1;
  }
  diag.summary();
  if (options.strict && status == 0 && diag.count() > 0) status = 3;
  return status;
}

}  // namespace ruletab
