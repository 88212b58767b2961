/*
 * Turns the arguments into an Options record and holds the usage and help texts. ParseOptions
 * walks the arguments once. The first two words that are not options become INPUT and OUTPUT, and
 * everything after OUTPUT goes to `ignored`. Flags are matched exactly, and options that take a
 * value go through ValueOption, which may take the next argument too. Only the first unknown
 * option and the first refused value are recorded, so the caller reports one of each. Threads
 * turns 0 into the number of cores.
 */
#include "cli/options.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "sql/sql.h"

namespace ruletab {

const std::string_view kUsage = "usage: ruletab [options] INPUT OUTPUT\n";

const std::string_view kUsageMore =
    "INPUT - reads standard input, OUTPUT - writes to standard output only; "
    "ruletab --help lists the options\n";

const std::string_view kHelp =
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
    "  --explain=json the plan, rows and times as one JSON document on standard error at the\n"
    "                 end of the run\n"
    "  --explain=html REPORT\n"
    "                 the plan as pictures in the HTML file REPORT, which opens offline\n"
    "  --literal      evaluate by products in full, the reference algorithm (slow)\n"
    "  --fixpoint     repeat the rules, in file order, until a whole pass adds no row\n"
    "                 (--fixpoint=naive: every pass re-reads every row, for comparison)\n"
    "  --threads N    joins and sorts use up to N threads (default: the cores available);\n"
    "                 the output is the same for any N\n"
    "  --strict       exit with status 3 when there was any warning\n"
    "  --no-pause     never wait for a key at the end, even at a terminal\n"
    "  --no-echo      write the result to OUTPUT only, nothing to standard output (the\n"
    "                 warnings on standard error still report refused rows)\n"
    "  --why ROW      after the run, show on standard error how the row ROW, written as\n"
    "                 table(value,value), was derived, down to rows of the input\n"
    "  --why-not ROW  after the run, show where each rule that writes the table loses ROW\n"
    "  --format=json  the answers of --why and --why-not as JSON, one object per line\n"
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

namespace {

// Notes the first option given a value it cannot take.
void Problem(Options& options, const std::string& message) {
  // Later problems never overwrite the first, so the message names the earliest bad option.
  if (options.problem.empty()) options.problem = message;
}

// The options that take a value, in the argument or the next one (`i` then passes over it);
// false when `arg` is none of them.
bool ValueOption(const std::string& arg, int& i, int argc, const char* const* argv, Options& options) {
  // Taking the following argument advances `i`, so the caller's loop skips it. At the end of the
  // arguments it returns nothing and `i` stays.
  auto next = [&]() -> std::optional<std::string> {
    if (i + 1 < argc) return std::string(argv[++i]);
    return std::nullopt;
  };
  if (arg == "--explain" || arg == "--explain=plan") {
    options.explain = ExplainMode::kPlan;
  } else if (arg == "--explain=algebra") {
    options.explain = ExplainMode::kAlgebra;
  } else if (arg == "--explain=json") {
    options.explain = ExplainMode::kJson;
  } else if (arg == "--explain=html") {
    // REPORT comes from the next argument, not after "=". Only `report` is set here.
    if (const auto report = next()) options.report = *report;
    else Problem(options, "--explain=html takes the name of the report to write");
  } else if (arg.rfind("--explain=", 0) == 0) {
    Problem(options, "--explain takes 'plan', 'algebra', 'json' or 'html REPORT', not '" + arg.substr(10) + "'");
  } else if (arg == "--threads" || arg.rfind("--threads=", 0) == 0) {
    // The count comes from "--threads=N" (substr(10) skips "--threads=") or from the next
    // argument. A missing next argument gives "", which fails the check below.
    const std::string count = arg != "--threads" ? arg.substr(10) : next().value_or("");
    // At most three digits keeps stoul within 0..999, with no overflow or exception. "8" gives 8,
    // "0" and "000" give 0 and are refused below, and "1000" fails the length check.
    const bool number = !count.empty() && count.size() <= 3 && count.find_first_not_of("0123456789") == std::string::npos;
    options.threads = number ? static_cast<unsigned>(std::stoul(count)) : 0;
    if (options.threads == 0)
      Problem(options, "--threads takes a whole number from 1 to 999" + (count.empty() ? "" : ", not '" + count + "'"));
  } else if (arg == "--why" || arg == "--why-not") {
    // Each --why or --why-not takes the next argument as its row, and repeats accumulate in order.
    if (const auto row = next()) (arg == "--why" ? options.why : options.whyNot).push_back(*row);
    else Problem(options, arg + " takes a row, such as 'gp(e1,e3)'");
  } else if (arg == "--format=json") {
    options.json = true;
  } else if (arg.rfind("--format=", 0) == 0) {
    Problem(options, "--format takes 'json', not '" + arg.substr(9) + "'");
  } else if (arg == "--sql" || arg.rfind("--sql=", 0) == 0) {
    // Plain "--sql" leaves an empty dialect. When that is refused, the message suggests the
    // --sql=DIALECT form instead of quoting a value.
    options.sql = arg == "--sql" ? "" : arg.substr(6);
    if (!DialectNamed(*options.sql))
      Problem(options, "--sql takes duckdb, postgres or sqlite" +
                           (arg == "--sql" ? std::string(" (--sql=DIALECT)") : ", not '" + *options.sql + "'"));
  } else {
    // False lets ParseOptions record the argument as unknown.
    return false;
  }
  return true;
}

}  // namespace

Options ParseOptions(int argc, const char* const* argv) {
  Options options;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Checked first, so once two files are seen even "--help" or "-q" after them is only ignored,
    // never acted on.
    if (options.files.size() == 2) {  // what follows OUTPUT is ignored, and said to be
      options.ignored.push_back(arg);
    } else if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      options.files.push_back(arg);
    } else if (arg == "--") {
      optionsEnd = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--literal") {
      options.literal = true;
    } else if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--no-pause") {
      options.pause = false;
    } else if (arg == "--no-echo") {
      options.echo = false;
    } else if (arg == "--fixpoint" || arg == "--fixpoint=naive") {
      options.fixpoint = true;
      // Both spellings set fixpoint, and naive is true only for "=naive". A later plain
      // "--fixpoint" sets naive back to false.
      options.naive = arg == "--fixpoint=naive";
    } else if (!ValueOption(arg, i, argc, argv, options) && options.unknown.empty()) {
      options.unknown = arg;
    }
  }
  return options;
}

// The threads the run may use.
unsigned Threads(const Options& options) {
  // hardware_concurrency may return 0 when it cannot tell, and max with 1 keeps at least one
  // thread. "--threads 4" gives 4 whatever the cores.
  return options.threads > 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace ruletab
