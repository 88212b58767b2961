// One in-process run of the whole program, by either evaluation, with everything it wrote:
// what the differential test and the whole-run fuzz target compare.
#ifndef RULETAB_TESTS_RUN_BOTH_H_
#define RULETAB_TESTS_RUN_BOTH_H_

#include <sstream>
#include <string>
#include <string_view>

#include "diagnostics.h"
#include "driver.h"

namespace ruletab::testing {

struct Outcome {
  int status;
  std::string console, file, err;

  bool operator==(const Outcome&) const = default;
};

// `threads` above 1 lets every join split its rows among that many threads, however few, and
// a scan of a table's text reads it in pieces of a few lines.
inline Outcome RunOnce(std::string_view input, bool literal, bool fixpoint = false,
                       unsigned threads = 1) {
  std::ostringstream console, file, err;
  Diagnostics diag(err, "in.txt");
  RunExtras extras;
  extras.literal = literal;
  extras.fixpoint = fixpoint;
  extras.parallelism.threads = threads;
  extras.parallelism.minRows = 1;
  extras.parallelism.pieceBytes = 64;
  extras.parallelism.pairRows = 64;
  int status = Run(input, &file, console, diag, extras);
  return {status, console.str(), file.str(), err.str()};
}

}  // namespace ruletab::testing

#endif  // RULETAB_TESTS_RUN_BOTH_H_
