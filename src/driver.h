// The program's run, as functions over streams so that tests and fuzzers drive it in-process.
#ifndef RULETAB_DRIVER_H_
#define RULETAB_DRIVER_H_

#include <ostream>
#include <string_view>

#include "join.h"

namespace ruletab {

class Diagnostics;
class Progress;

// What --explain shows.
enum class ExplainMode {
  kNone,
  kPlan,     // the fast evaluation's scans, joins and merge, with rows and times
  kAlgebra,  // the reference evaluation's relational algebra (implies the literal path)
};

// What a run shows besides its output; the streams may be null.
struct RunExtras {
  std::ostream* explain = nullptr;  // where --explain goes
  ExplainMode explainMode = ExplainMode::kNone;
  Progress* progress = nullptr;     // the status line on a terminal
  bool literal = false;             // evaluate by the reference algorithm
  bool fixpoint = false;            // repeat the rules until a pass adds no row
  bool naiveFixpoint = false;       // ... re-reading every row in every pass (fast path)
  Parallelism parallelism;          // threads the fast evaluation's joins may use
  // The pages of `input` when they can be read again (from a regular input file): the text of
  // tables of at least `pagedTableBytes` that rules only read is then let go after reading,
  // and read back piece by piece where it is read. Must outlive the run.
  const TextPages* pages = nullptr;
  std::size_t pagedTableBytes = std::size_t{1} << 20;
  // The output file is apart from `console` (not the same file or terminal), so that the
  // tables no rule changes may be written to it, on a thread of their own, while the rules run.
  bool writeAhead = false;
  // `console` goes nowhere (standard output is /dev/null): the tables are not written to it,
  // since reading a large table's text again only to throw it away costs as much as writing it.
  bool consoleDiscarded = false;
};

// Reads the rules and tables of `input`, evaluates every rule once in order, and writes the
// rules and every table to `console` and, unless it is null, to `file`. Warnings go to `diag`;
// "Rossz muvelet" for a refused row goes to `console` only. Returns the exit status: 0, or 1
// when a rule's result could not be held in memory.
int Run(std::string_view input, std::ostream* file, std::ostream& console, Diagnostics& diag,
        RunExtras extras = {});

// The whole command: arguments, files, Run and the exit status (0 success, 1 a file or write
// failed, 2 bad usage, 3 warnings under --strict). INPUT "-" is standard input; OUTPUT "-"
// writes the result to standard output only. `errIsTerminal` turns on colour (unless NO_COLOR
// is set) and the progress line. `consoleDiscarded`: what goes to `console` is thrown away
// (standard output is /dev/null), so the tables need not be written there. The pause is left to
// the caller (see PauseWanted).
int Main(int argc, const char* const* argv, std::ostream& console, std::ostream& err,
         bool errIsTerminal = false, bool consoleDiscarded = false);

// Whether the run should end with the pause at a terminal (not with --no-pause).
bool PauseWanted(int argc, const char* const* argv);

}  // namespace ruletab

#endif  // RULETAB_DRIVER_H_
