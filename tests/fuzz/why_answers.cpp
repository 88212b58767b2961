// Fuzz target: --why and --why-not on arbitrary input and an arbitrary row. The first byte picks
// the question (--why or --why-not), the run (once or to a fixpoint) and the form (text or
// JSON); the line after it is the row asked about, the rest the program. A row that does not
// read is refused with a message; any other row is answered; what the answers need past the
// memory budget ends them with std::bad_alloc. Nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "base/memory.h"
#include "why/why.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ruletab::SetMemoryBudget(32 << 20);  // the history of a product grows with every atom
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t end = rest.find('\n');
  const std::string row(rest.substr(0, end));
  const std::string_view program = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  const bool whyNot = (flags & 1) != 0, fixpoint = (flags & 2) != 0, json = (flags & 4) != 0;
  std::string answers, error;
  try {
    const bool answered = ruletab::AnswerQuestions(program, fixpoint, {{row, whyNot}}, json, "in.txt", answers, error);
    if (answered ? answers.empty() : error.empty()) std::abort();  // an answer without text, a refusal without its message
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
