// RunProgram: the library's one entry, a run of the engine over memory. The output file and
// standard output become strings, the warnings records, and what the command line would write
// on standard error besides them (the explanation, a rule that did not fit) the messages.
#include <algorithm>
#include <new>
#include <sstream>
#include <string_view>

#include "base/diagnostics.h"
#include "engine/engine.h"
#include "ruletab/ruletab.h"
#include "why/why.h"

namespace ruletab {

RunResult RunProgram(std::string_view input, const RunOptions& options) {
  RunResult result;
  if (!options.why.empty() || !options.whyNot.empty()) {
    std::vector<RowQuestion> questions;
    for (const std::string& row : options.why) questions.push_back({row, false});
    for (const std::string& row : options.whyNot) questions.push_back({row, true});
    std::string error;
    if (!AnswerQuestions(input, options.fixpoint, questions, options.json, options.inputName, result.answers, error)) {
      result.status = 2;
      result.messages = "ruletab: " + error + "\n";
      return result;
    }
  }
  std::ostringstream output, console, messages;
  Diagnostics diag(messages, options.inputName);
  diag.setSink([&](const Warning& warning) { result.warnings.push_back(warning); });
  RunExtras extras;
  extras.explain = &messages;
  extras.explainMode = options.explain;
  extras.literal = options.literal;
  extras.fixpoint = options.fixpoint;
  extras.parallelism.threads = std::max(options.threads, 1u);
  try {
    result.status = Run(input, &output, console, diag, extras);
  } catch (const std::bad_alloc&) {  // out of memory outside a rule: reading tables, writing
    messages << "ruletab: out of memory reading the tables of '" << options.inputName
             << "' or writing the result\n";
    result.status = 1;
  }
  result.output = std::move(output).str();
  result.console = std::move(console).str();
  result.messages = std::move(messages).str();
  return result;
}

}  // namespace ruletab
