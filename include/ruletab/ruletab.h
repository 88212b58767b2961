// ruletab as a library: runs a program of rules and tables held in memory.
//
// A program is the text an input file holds: rule lines such as «gp(X,Z):-par(X,Y),par(Y,Z)»,
// an empty line, then tables (a header «par(A,B)» and rows «e1,e2»). RunProgram evaluates every
// rule once, in file order (or to a fixpoint), appends the derived rows to the head tables and
// returns what the command line would write: the output file's bytes, standard output's bytes,
// the warnings as records and the other messages as text. It opens no file, draws nothing on a
// terminal and, with `threads` at 1 (the default), starts no thread.
//
// The call owns nothing of the caller's: `input` is read during the call only. Calls share no
// state and may run at once on different threads.
#ifndef RULETAB_RULETAB_H_
#define RULETAB_RULETAB_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ruletab {

// What the explanation shows.
enum class ExplainMode {
  kNone,
  kPlan,     // each rule's plan as it ran: scans, joins and merge, with rows and times
  kAlgebra,  // each rule's relational algebra (evaluates by products in full, as kLiteral)
  kJson,     // the plan as one JSON document at the end of the run (docs/explain-json.md)
};

// One warning about the input. Warnings never change the output; they explain what the
// program did with a line.
struct Warning {
  std::string file;     // the input's name, as RunOptions::inputName gives it
  int line = 0;         // 1-based
  std::size_t column = 0;  // 1-based, in bytes of the line
  std::string message;
};

struct RunOptions {
  bool literal = false;        // evaluate by the reference algorithm, products in full (slow)
  bool fixpoint = false;       // repeat the rules until a whole pass adds no row
  ExplainMode explain = ExplainMode::kNone;
  unsigned threads = 1;        // joins and sorts may use this many threads; the bytes are the same
  std::string inputName = "input";  // the name warnings and messages give the input
  std::vector<std::string> why;     // rows, as `gp(e1,e3)`: how each was derived
  std::vector<std::string> whyNot;  // rows: where each rule that writes the table loses it
  bool json = false;                // the answers as JSON, one object per line
};

struct RunResult {
  int status = 0;             // 0, or 1 when a rule's result did not fit in memory
  std::string output;         // the output file's bytes
  std::string console;        // standard output's bytes ("Rossz muvelet" lines included)
  std::vector<Warning> warnings;
  std::string messages;       // the explanation and any error, as standard error would show them
  std::string answers;        // the answers to `why` and `whyNot`; when a row does not read,
                              // status is 2, nothing runs and `messages` says which; when
                              // what they need does not fit in memory, status is 1 and
                              // nothing runs either
};

RunResult RunProgram(std::string_view input, const RunOptions& options = {});

// A result as one JSON object, for clients in other languages (the browser build's page):
// {"status", "output", "console", "warnings": [{"line", "column", "message"}], "messages",
//  "answers", "explain"}, where "explain" is the document of ExplainMode::kJson (taken out of
// the messages) or null. Strings are the bytes as they are, quoted.
std::string ResultAsJson(const RunResult& result);

}  // namespace ruletab

#endif  // RULETAB_RULETAB_H_
