// RunProgram: the library's one entry, a run of the engine over memory. The output file and
// standard output become strings, the warnings records, and what the command line would write
// on standard error besides them (the explanation, a rule that did not fit) the messages.
#include <algorithm>
#include <new>
#include <sstream>
#include <string_view>

#include "base/diagnostics.h"
#include "base/json.h"
#include "engine/engine.h"
#include "ruletab/ruletab.h"
#include "why/why.h"

namespace ruletab {

RunResult RunProgram(std::string_view input, const RunOptions& options) {
  RunResult result;
  if (!options.why.empty() || !options.whyNot.empty()) {
    std::string error;
    try {
      if (!AnswerQuestions(input, options.fixpoint, Questions(options.why, options.whyNot), options.json,
                           options.inputName, result.answers, error)) {
        result.status = 2;
        result.messages = "ruletab: " + error + "\n";
        return result;
      }
    } catch (const std::bad_alloc&) {  // the answers hold more than the run: nothing runs then
      result.answers.clear();
      result.status = 1;
      result.messages = "ruletab: out of memory finding the answers to --why and --why-not\n";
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

std::string ResultAsJson(const RunResult& result) {
  // The plan's document is the messages' line that opens with its marker; the rest stays text.
  std::string messages, explain = "null";
  for (std::size_t from = 0; from < result.messages.size();) {
    const std::size_t end = std::min(result.messages.find('\n', from), result.messages.size());
    const std::string_view line = std::string_view(result.messages).substr(from, end - from);
    if (line.rfind("{\"explain\":", 0) == 0) explain = std::string(line);
    else messages.append(line).append("\n");
    from = end + 1;
  }
  std::string json = "{\"status\":" + std::to_string(result.status) + ",\"output\":" + JsonString(result.output) +
                     ",\"console\":" + JsonString(result.console) + ",\"warnings\":[";
  for (std::size_t i = 0; i < result.warnings.size(); ++i) {
    const Warning& warning = result.warnings[i];
    if (i > 0) json += ',';
    json += "{\"line\":" + std::to_string(warning.line) + ",\"column\":" + std::to_string(warning.column) +
            ",\"message\":" + JsonString(warning.message) + "}";
  }
  return json + "],\"messages\":" + JsonString(messages) + ",\"answers\":" + JsonString(result.answers) +
         ",\"explain\":" + explain + "}";
}

}  // namespace ruletab
