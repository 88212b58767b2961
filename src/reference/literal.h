// The literal run: the reference evaluation of a whole program. The tables are read as Table
// values and every rule is evaluated by products of its tables, in file order, once, or to a
// fixpoint by naive repetition of whole passes (warnings from the first pass only). Slow by
// design: it is the definition the planned evaluation is tested against, and the path of
// --literal and --explain=algebra.
#ifndef RULETAB_REFERENCE_LITERAL_H_
#define RULETAB_REFERENCE_LITERAL_H_

#include <ostream>

#include "front/program.h"

namespace ruletab {

class Diagnostics;
class LineReader;
class Progress;

// Reads the tables that follow the rule section from `in`, evaluates `section`'s rules and
// writes every table to `console` and, unless it is null, to `file`. `explain`, unless null,
// gets the relational algebra of every step. Returns 0, or 1 when a rule did not fit in memory.
int RunLiteral(LineReader& in, const RuleSection& section, std::ostream* file, std::ostream& console,
               Diagnostics& diag, Progress& progress, std::ostream* explain, bool fixpoint);

}  // namespace ruletab

#endif  // RULETAB_REFERENCE_LITERAL_H_
