// The program as read: its rule lines with their line numbers, up to the first empty line,
// before any table. Every evaluation (the reference one, the planned one, the SQL writer) starts
// from this, so that what counts as a rule line is decided in one place.
#ifndef RULETAB_FRONT_PROGRAM_H_
#define RULETAB_FRONT_PROGRAM_H_

#include <cstddef>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "front/analysis.h"

namespace ruletab {

class LineReader;

// One line of the rule section, exactly as read (without its line end).
struct RuleLine {
  std::string text;
  int line = 0;  // its line in the input
};

// The rule section as read: every line up to the first empty one.
struct RuleSection {
  std::vector<RuleLine> rules;
  // The first of the lines that look like a table (a header without ":-", then a row) when
  // the empty line after the rules is missing; rules.size() otherwise. Those lines are still
  // rules, but warned about once, not one by one.
  std::size_t tablesFrom = 0;

  Diagnostics* warningsFor(std::size_t rule, Diagnostics& diag) const {
    return rule < tablesFrom ? &diag : nullptr;
  }
  int tableLinesFrom() const { return tablesFrom < rules.size() ? rules[tablesFrom].line : 0; }
};

// Reads the rule section, echoing every rule line and then the separator line to `console`
// and, unless it is null, to `file`.
RuleSection ReadRules(LineReader& in, std::ostream* file, std::ostream& console, Diagnostics& diag);

// The head tables of all the rules.
ProgramHeads HeadsOf(const std::vector<RuleLine>& rules);

// The line that follows a message that memory ran out: the way to run the program anyway.
extern const char* const kOutOfMemoryHint;
// What that message says between the rule's place and its quoted text.
inline constexpr std::string_view kOutOfMemoryInRule = ": out of memory evaluating rule '";

// Says on the diagnostic stream that `rule` did not fit in memory; `algebra`: it was evaluated
// by products in full.
void ReportOutOfMemory(Diagnostics& diag, const RuleLine& rule, bool algebra);

// Runs `evaluate()`; false, after the message, when the rule ran out of memory.
template <class Evaluate>
bool WithinMemory(const RuleLine& rule, Diagnostics& diag, bool algebra, Evaluate evaluate) {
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

}  // namespace ruletab

#endif  // RULETAB_FRONT_PROGRAM_H_
