#include "cli/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnostics.h"
#include "base/pod_vector.h"
#include "base/threads.h"
#include "cli/output_file.h"
#include "engine/engine.h"
#include "cli/sql_job.h"
#include "term/status_line.h"
#include "text/input_pages.h"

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

  StatusLine progress(err, errIsTerminal);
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
