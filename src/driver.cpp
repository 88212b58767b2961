#include "driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis.h"
#include "diagnostics.h"
#include "explain.h"
#include "join.h"
#include "lines.h"
#include "plan.h"
#include "progress.h"
#include "rule.h"
#include "sql.h"
#include "store.h"
#include "table.h"

namespace ruletab {

namespace {

char pendingTemporary[4096];  // read by a signal handler: a plain array, no allocation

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
    "  --sql=DIALECT  instead of evaluating, write into the folder OUTPUT a script for the\n"
    "                 database engine DIALECT (duckdb, postgres, sqlite) and one data file\n"
    "                 per table; run in that folder, the script writes output.txt, the same\n"
    "                 bytes as the output file\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "  --             end of options\n"
    "\n"
    "exit status: 0 done; 1 a file could not be read or written, or a rule did not fit in\n"
    "memory; 2 bad usage\n";

struct Options {
  bool help = false;
  bool version = false;
  bool quiet = false;
  ExplainMode explain = ExplainMode::kNone;
  bool literal = false;
  std::optional<std::string> sql;  // --sql=DIALECT: the dialect
  std::string unknown;  // first option not understood
  std::vector<std::string> files;
};

Options ParseOptions(int argc, const char* const* argv) {
  Options options;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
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
    } else if (arg.rfind("--sql=", 0) == 0) {
      options.sql = arg.substr(6);
    } else if (options.unknown.empty()) {
      options.unknown = arg;
    }
  }
  return options;
}

// Reads a whole file (of `size` bytes when known, 0 otherwise); on failure returns false with
// errno set.
bool ReadFile(int fd, std::size_t size, std::string& text, Progress& progress) {
  text.reserve(size);
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    progress.reading(text.size(), std::max(size, text.size()));
  }
}

std::string Reason(int error) { return std::strerror(error); }

// The output file. A regular file, or a new one, is written to a temporary file beside it,
// which replaces it only when the run succeeds: a failed or interrupted run leaves the previous
// file as it was. Anything else (a terminal, a pipe, /dev/null) is written directly.
class OutputFile {
 public:
  ~OutputFile() { discard(); }

  bool open(const std::string& name, std::string& error) {
    struct stat st {}, out {};
    const bool exists = stat(name.c_str(), &st) == 0;
    const bool isStdout = exists && fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev &&
                          out.st_ino == st.st_ino;  // /dev/stdout, say: replacing it loses output
    if (exists && (!S_ISREG(st.st_mode) || isStdout)) return openDirect(name, error);
    target_ = name;
    if (char* real = exists ? realpath(name.c_str(), nullptr) : nullptr) {
      target_ = real;  // through a symbolic link, replace the file it names
      std::free(real);
    }
    const std::size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash);
    std::string pattern = folder + "/.ruletab-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) return openDirect(name, error);  // a folder we may not create files in
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~mask));
    close(fd);
    temporary_ = pattern;
    SetPendingTemporary(temporary_.c_str());
    stream_.open(temporary_, std::ios::binary | std::ios::trunc);
    if (!stream_) return fail(error);
    return true;
  }

  std::ostream* stream() { return stream_.is_open() ? &stream_ : nullptr; }

  // Completes the file; when `keep`, a temporary file takes the output's place.
  bool finish(bool keep, std::string& error) {
    stream_.flush();
    bool written = static_cast<bool>(stream_);
    int writeError = errno;
    stream_.close();
    written = written && !stream_.fail();
    if (!written) {
      error = Reason(writeError);
      discard();
      return false;
    }
    if (temporary_.empty()) return true;
    if (!keep) {
      discard();
      return true;
    }
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
      error = Reason(errno);
      discard();
      return false;
    }
    temporary_.clear();
    SetPendingTemporary(nullptr);
    return true;
  }

 private:
  bool openDirect(const std::string& name, std::string& error) {
    stream_.open(name, std::ios::binary | std::ios::trunc);
    return stream_ ? true : fail(error);
  }
  bool fail(std::string& error) {
    error = Reason(errno);
    discard();
    return false;
  }
  void discard() {
    if (stream_.is_open()) stream_.close();
    if (!temporary_.empty()) std::remove(temporary_.c_str());
    temporary_.clear();
    SetPendingTemporary(nullptr);
  }

  std::ofstream stream_;
  std::string target_;     // the file the temporary one replaces
  std::string temporary_;  // while it exists
};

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
std::vector<Rule> ReadRules(LineReader& in, std::ostream* file, std::ostream& console) {
  std::vector<Rule> rules;
  for (Rule working;;) {
    in >> working;
    if (working.length() == 0) break;
    console << working << '\n';
    if (file != nullptr) *file << working << '\n';
    rules.push_back(std::move(working));
  }
  console << '\n';
  if (file != nullptr) *file << '\n';
  return rules;
}

// Evaluates every rule once, in order: `evaluate(rule)` returns the rows it added to the head
// table. False when a rule ran out of memory.
template <class Evaluate>
bool EvaluateAll(std::vector<Rule>& rules, Diagnostics& diag, Progress& progress, bool algebra,
                 Evaluate evaluate) {
  std::size_t derived = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    progress.evaluating(i + 1, rules.size(), derived);
    try {
      derived += evaluate(rules[i]);
    } catch (const std::bad_alloc&) {
      ReportOutOfMemory(diag, rules[i], algebra);
      return false;
    } catch (const std::length_error&) {  // a container asked for more than it can hold
      ReportOutOfMemory(diag, rules[i], algebra);
      return false;
    }
  }
  return true;
}

// The reference evaluation: the tables as Table values, every rule by products of its tables.
int RunLiteral(LineReader& in, std::vector<Rule>& rules, std::ostream* file,
               std::ostream& console, Diagnostics& diag, Progress& progress,
               std::ostream* explain) {
  TableList tables;
  while (!in.eof()) {
    Table table;
    if (ReadTable(in, table)) tables.push_back(std::move(table));
  }
  for (Rule& rule : rules) {
    rule.setTables(tables);
    rule.setDiagnostics(&diag);
    rule.setExplain(explain);
    rule.setConsole(console);
  }
  auto evaluate = [&](Rule& rule) -> std::size_t {
    const long head = tables.indexOf(AtomTable(rule.getText()));
    const std::size_t before = head < 0 ? 0 : tables[head].rowNumber();
    rule.Eval();
    const std::size_t after = rule.getHeadTable()->rowNumber();
    return after > before ? after - before : 0;
  };
  if (!EvaluateAll(rules, diag, progress, explain != nullptr, evaluate)) return 1;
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

  void read(LineReader& in, ValueStore& store) {
    while (!in.eof()) {
      std::string name(kUnknown);
      std::vector<std::string> columns;
      Relation relation;
      if (!ReadRelation(in, store, name, columns, relation)) continue;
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
  std::vector<std::string> columnNames(std::size_t i) const {
    std::vector<std::string> names;
    for (std::size_t j = 0; j < schemas[i].columnNumber(); ++j) names.push_back(schemas[i][j].name());
    return names;
  }
};

// The fast evaluation: values interned, tables as columns of ids, every rule analysed once,
// planned and run by scans and hash joins.
int RunFast(LineReader& in, std::vector<Rule>& rules, std::ostream* file, std::ostream& console,
            Diagnostics& diag, Progress& progress, std::ostream* explain) {
  ValueStore store;
  CompactTables tables;
  tables.read(in, store);
  auto evaluate = [&](Rule& rule) -> std::size_t {
    const AnalysedRule analysed = Analyse(rule.getText(), rule.line(), tables.schemas, &diag);
    if (analysed.head.created)
      tables.add(analysed.head.table, analysed.head.columns, Relation{});
    const std::size_t before = tables.relations[analysed.head.position].rows;
    const RulePlan plan = MakePlan(analysed, tables.relations, store);
    const Execution run = EvalFast(analysed, plan, tables.relations, store, console,
                                   RuleWarnings(&diag, rule.line(), rule.getText()),
                                   explain != nullptr);
    if (explain != nullptr) ExplainRun(*explain, diag.inputName(), analysed, plan, run);
    return run.headAfter > before ? run.headAfter - before : 0;
  };
  if (!EvaluateAll(rules, diag, progress, false, evaluate)) return 1;
  RelationWriter writer(store, console, file);
  for (std::size_t i = 0; i < tables.schemas.size(); ++i) {
    progress.writing(i + 1, tables.schemas.size());
    writer.write(tables.schemas[i].name(), tables.columnNames(i), tables.relations[i]);
  }
  return 0;
}

}  // namespace

int Run(std::string_view input, std::ostream* file, std::ostream& console, Diagnostics& diag,
        RunExtras extras) {
  Progress quiet(console, false);
  Progress& progress = extras.progress != nullptr ? *extras.progress : quiet;
  LineReader in(input, &diag);
  in.setProgress(&progress);
  std::vector<Rule> rules = ReadRules(in, file, console);
  // The literal path has no plan to show: it explains its algebra.
  const bool algebra = extras.explainMode == ExplainMode::kAlgebra ||
                       (extras.literal && extras.explainMode != ExplainMode::kNone);
  std::ostream* explain = extras.explainMode == ExplainMode::kNone ? nullptr : extras.explain;
  int status = extras.literal || algebra
                   ? RunLiteral(in, rules, file, console, diag, progress, algebra ? explain : nullptr)
                   : RunFast(in, rules, file, console, diag, progress, explain);
  progress.done();
  return status;
}

void SetPendingTemporary(const char* path) {
  if (path == nullptr || std::strlen(path) >= sizeof pendingTemporary) {
    pendingTemporary[0] = '\0';
    return;
  }
  std::memcpy(pendingTemporary, path, std::strlen(path) + 1);
}

const char* PendingTemporary() { return pendingTemporary[0] != '\0' ? pendingTemporary : nullptr; }

int Main(int argc, const char* const* argv, std::ostream& console, std::ostream& err,
         bool errIsTerminal) {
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
  if (options.sql) return SqlMain(*options.sql, inputName, outputName, options.quiet, err);

  int fd = open(inputName.c_str(), O_RDONLY);
  struct stat inputStat {};
  if (fd >= 0 && fstat(fd, &inputStat) == 0 && S_ISDIR(inputStat.st_mode)) {
    close(fd);
    fd = -1;
    errno = EISDIR;
  }
  Progress progress(err, errIsTerminal);
  std::string text;
  const std::size_t size = S_ISREG(inputStat.st_mode) ? inputStat.st_size : 0;
  if (fd < 0 || !ReadFile(fd, size, text, progress)) {
    progress.done();
    err << "ruletab: cannot read input '" << inputName << "': " << Reason(errno) << '\n';
    if (fd >= 0) close(fd);
    return 1;
  }
  close(fd);

  struct stat outputStat {};
  if (stat(outputName.c_str(), &outputStat) == 0 && S_ISREG(inputStat.st_mode) &&
      outputStat.st_dev == inputStat.st_dev && outputStat.st_ino == inputStat.st_ino) {
    err << "ruletab: input '" << inputName << "' and output '" << outputName
        << "' are the same file; refusing to overwrite the input\n";
    return 1;
  }

  int status = 0;
  OutputFile file;
  std::string error;
  if (!file.open(outputName, error)) {
    err << "ruletab: cannot write output '" << outputName << "': " << error
        << "; the result goes to standard output only\n";
    status = 1;
  }

  Diagnostics diag(err, inputName);
  diag.setQuiet(options.quiet);
  diag.setColor(errIsTerminal && std::getenv("NO_COLOR") == nullptr);
  RunExtras extras{&err, options.explain, &progress, options.literal};
  const int run = Run(text, file.stream(), console, diag, extras);
  status = std::max(status, run);
  if (file.stream() != nullptr && !file.finish(run == 0, error)) {
    err << "ruletab: cannot write output '" << outputName << "': " << error << '\n';
    status = 1;
  }
  console.flush();
  if (!console) {
    err << "ruletab: cannot write standard output: " << Reason(errno) << '\n';
    status = 1;
  }
  diag.summary();
  return status;
}

}  // namespace ruletab
