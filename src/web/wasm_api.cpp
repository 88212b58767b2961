// The browser build's door to the engine: one call that runs a program held in memory and
// hands the page everything a run gives (the output file's bytes, standard output, the warnings
// with their places, the messages and the plan as --explain=json shows it) as one JSON text.
//
// The page calls ruletab_run through the module's ccall and gives the result back to
// ruletab_free. Everything goes through the library's public header: this client knows no more
// of the engine than the command line does. The build has no threads, so runs take one.
#include <emscripten/emscripten.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ruletab/ruletab.h"

namespace {

// Bytes as a JSON string. Bytes from 0x80 up pass as they are: the page's text is UTF-8.
std::string Json(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + '"';
}

constexpr int kFixpoint = 1;  // the flags the page passes
constexpr int kExplain = 2;
constexpr int kLiteral = 4;

}  // namespace

extern "C" {

// Runs `input` (its name in warnings: `name`) and returns the result as JSON, malloc'd:
// {"status", "output", "console", "warnings": [{"line", "column", "message"}], "messages",
//  "explain": the --explain=json document or null}.
EMSCRIPTEN_KEEPALIVE char* ruletab_run(const char* input, const char* name, int flags) {
  ruletab::RunOptions options;
  options.inputName = name;
  options.fixpoint = (flags & kFixpoint) != 0;
  options.literal = (flags & kLiteral) != 0;
  options.explain = (flags & kExplain) != 0 ? ruletab::ExplainMode::kJson : ruletab::ExplainMode::kNone;
  const ruletab::RunResult result = ruletab::RunProgram(input, options);
  // The plan's document is the messages' line that opens with its marker; the rest stays text.
  std::string messages, explain = "null";
  for (std::size_t from = 0; from < result.messages.size();) {
    const std::size_t end = std::min(result.messages.find('\n', from), result.messages.size());
    const std::string_view line = std::string_view(result.messages).substr(from, end - from);
    if (line.rfind("{\"explain\":", 0) == 0) explain = std::string(line);
    else messages.append(line).append("\n");
    from = end + 1;
  }
  std::string json = "{\"status\":" + std::to_string(result.status) + ",\"output\":" + Json(result.output) +
                     ",\"console\":" + Json(result.console) + ",\"warnings\":[";
  for (std::size_t i = 0; i < result.warnings.size(); ++i) {
    const ruletab::Warning& warning = result.warnings[i];
    if (i > 0) json += ',';
    json += "{\"line\":" + std::to_string(warning.line) + ",\"column\":" + std::to_string(warning.column) +
            ",\"message\":" + Json(warning.message) + "}";
  }
  json += "],\"messages\":" + Json(messages) + ",\"explain\":" + explain + "}";
  char* out = static_cast<char*>(std::malloc(json.size() + 1));
  if (out != nullptr) std::memcpy(out, json.c_str(), json.size() + 1);
  return out;
}

EMSCRIPTEN_KEEPALIVE void ruletab_free(char* result) { std::free(result); }

}  // extern "C"
