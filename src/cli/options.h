// The command line's options: what `ruletab [options] INPUT OUTPUT` was asked to do.
#ifndef RULETAB_CLI_OPTIONS_H_
#define RULETAB_CLI_OPTIONS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruletab/ruletab.h"

namespace ruletab {

extern const std::string_view kUsage;  // one line: how the command is called
extern const std::string_view kUsageMore;  // after the usage line on an error: '-', --help
extern const std::string_view kHelp;   // what --help adds to it

struct Options {
  bool help = false;                         // -h, --help
  bool version = false;                      // --version
  bool quiet = false;                        // -q: no warnings on standard error
  ExplainMode explain = ExplainMode::kNone;  // --explain[=plan|algebra]
  bool literal = false;                      // --literal: the reference evaluation
  bool fixpoint = false;                     // --fixpoint
  bool naive = false;                        // --fixpoint=naive
  bool strict = false;                       // --strict: warnings make status 3
  bool pause = true;                         // not --no-pause
  bool echo = true;                          // not --no-echo: the result on standard output
  unsigned threads = 0;                      // --threads N; 0: the cores available
  std::optional<std::string> sql;            // --sql=DIALECT: the dialect
  std::vector<std::string> why;              // --why ROW, in order
  std::vector<std::string> whyNot;           // --why-not ROW, in order
  bool json = false;                         // --format=json: answers as JSON
  std::string report;                        // --explain=html REPORT: the plan as an HTML file
  std::string unknown;                       // the first option not understood
  std::string problem;                       // the first option given a value it cannot take
  std::vector<std::string> files;            // INPUT and OUTPUT, as far as given
  std::vector<std::string> ignored;          // what follows OUTPUT
};

// Reads the arguments after the command name; what follows OUTPUT is kept aside, unread.
Options ParseOptions(int argc, const char* const* argv);

// The threads the run may use: --threads, or the cores available.
unsigned Threads(const Options& options);

}  // namespace ruletab

#endif  // RULETAB_CLI_OPTIONS_H_
