// The engine: runs a whole program over streams. It reads the rule section and the tables,
// evaluates every rule (once in file order, or to a fixpoint) by its plan or, on request, by the
// reference algebra, and writes the result. It owns the per-rule loop, the choice of which
// tables get ids and which stay text, and the tables written ahead to the output file while the
// rules run; it needs no file, terminal or thread of its own (one thread is a supported way).
#ifndef RULETAB_ENGINE_ENGINE_H_
#define RULETAB_ENGINE_ENGINE_H_

#include <ostream>
#include <string_view>

#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/value_store.h"
#include "ruletab/ruletab.h"

namespace ruletab {

class Diagnostics;
class Progress;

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

}  // namespace ruletab

#endif  // RULETAB_ENGINE_ENGINE_H_
