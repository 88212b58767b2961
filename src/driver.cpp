#include "driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "lines.h"
#include "progress.h"
#include "rule.h"
#include "table.h"

namespace ruletab {

namespace {

constexpr std::string_view kUsage = "usage: ruletab [options] INPUT OUTPUT\n";

constexpr std::string_view kHelp =
    "Evaluates every rule of INPUT once, in file order, and writes the rules and all tables\n"
    "to OUTPUT and to standard output.\n"
    "\n"
    "options:\n"
    "  -q, --quiet    no warnings on standard error\n"
    "  --explain      show each rule's relational algebra and row counts on standard error\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "  --             end of options\n"
    "\n"
    "exit status: 0 done, 1 a file could not be read or written, 2 bad usage\n";

// Sends "Rossz muvelet" for the length of one run to that run's console.
class ConsoleScope {
 public:
  explicit ConsoleScope(std::ostream& console) : saved_(Table::console) {
    Table::console = &console;
  }
  ~ConsoleScope() { Table::console = saved_; }

 private:
  std::ostream* saved_;
};

struct Options {
  bool help = false;
  bool version = false;
  bool quiet = false;
  bool explain = false;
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
    } else if (arg == "--explain") {
      options.explain = true;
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

void ReportOutOfMemory(Diagnostics& diag, const Rule& rule) {
  diag.stream() << "ruletab: " << diag.inputName() << ':' << rule.line()
                << ": out of memory evaluating rule '" << rule.getText() << "'\n";
}

}  // namespace

int Run(std::string_view input, std::ostream* file, std::ostream& console, Diagnostics& diag,
        RunExtras extras) {
  ConsoleScope scope(console);
  Progress quiet(console, false);
  Progress& progress = extras.progress != nullptr ? *extras.progress : quiet;
  LineReader in(input, &diag);
  in.setProgress(&progress);

  std::vector<Rule> rules;
  for (Rule working;;) {
    in >> working;
    if (working.length() == 0) break;
    rules.push_back(working);
    console << working << '\n';
    if (file != nullptr) *file << working << '\n';
  }
  console << '\n';
  if (file != nullptr) *file << '\n';

  TableList tables;
  while (!in.eof()) {
    Table table;
    if (ReadTable(in, table)) tables.push_back(std::move(table));
  }

  std::size_t rowsBefore = 0;
  for (const Table& table : tables) rowsBefore += table.rowNumber();
  for (Rule& rule : rules) {
    rule.setTables(tables);
    rule.setDiagnostics(&diag);
    rule.setExplain(extras.explain);
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    Rule& rule = rules[i];
    std::size_t rows = 0;
    for (const Table& table : tables) rows += table.rowNumber();
    progress.evaluating(i + 1, rules.size(), rows - std::min(rows, rowsBefore));
    try {
      rule.Eval();
    } catch (const std::bad_alloc&) {
      ReportOutOfMemory(diag, rule);
      return 1;
    } catch (const std::length_error&) {  // a container asked for more than it can hold
      ReportOutOfMemory(diag, rule);
      return 1;
    }
  }

  for (std::size_t i = 0; i < tables.size(); ++i) {
    progress.writing(i + 1, tables.size());
    console << tables[i] << '\n';
    if (file != nullptr) *file << tables[i] << '\n';
  }
  progress.done();
  return 0;
}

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
  std::ofstream file(outputName, std::ios::binary | std::ios::trunc);
  if (!file) {
    err << "ruletab: cannot write output '" << outputName << "': " << Reason(errno)
        << "; the result goes to standard output only\n";
    status = 1;
  }

  Diagnostics diag(err, inputName);
  diag.setQuiet(options.quiet);
  diag.setColor(errIsTerminal && std::getenv("NO_COLOR") == nullptr);
  RunExtras extras{options.explain ? &err : nullptr, &progress};
  status = std::max(status, Run(text, file ? &file : nullptr, console, diag, extras));

  if (file.is_open()) {
    file.flush();
    if (!file) {
      err << "ruletab: cannot write output '" << outputName << "': " << Reason(errno) << '\n';
      status = 1;
    }
    file.close();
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
