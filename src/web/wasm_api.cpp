// The browser build's door to the engine: one call that runs a program held in memory and
// hands the page everything a run gives (the output file's bytes, standard output, the warnings
// with their places, the messages and the plan as --explain=json shows it) as one JSON text.
//
// The page calls ruletab_run with the input in the module's memory and gives the result back to
// ruletab_free. Everything goes through the library's public header: this client knows no more
// of the engine than the command line does. The build has no threads, so runs take one.
#include <emscripten/emscripten.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ruletab/ruletab.h"

namespace {

constexpr int kFixpoint = 1;  // the flags the page passes
constexpr int kExplain = 2;
constexpr int kLiteral = 4;

}  // namespace

extern "C" {

// Runs `input` (its name in warnings: `name`) and returns ResultAsJson's text, malloc'd.
EMSCRIPTEN_KEEPALIVE char* ruletab_run(const char* input, const char* name, int flags) {
  ruletab::RunOptions options;
  options.inputName = name;
  options.fixpoint = (flags & kFixpoint) != 0;
  options.literal = (flags & kLiteral) != 0;
  options.explain = (flags & kExplain) != 0 ? ruletab::ExplainMode::kJson : ruletab::ExplainMode::kNone;
  const std::string json = ruletab::ResultAsJson(ruletab::RunProgram(input, options));
  char* out = static_cast<char*>(std::malloc(json.size() + 1));
  if (out != nullptr) std::memcpy(out, json.c_str(), json.size() + 1);
  return out;
}

EMSCRIPTEN_KEEPALIVE void ruletab_free(char* result) { std::free(result); }

}  // extern "C"
