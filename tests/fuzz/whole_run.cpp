// Fuzz target: the whole run on arbitrary input. Small inputs also run through the reference
// evaluation, and every byte written must be the same on both paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "diagnostics.h"
#include "driver.h"

namespace {

struct Outcome {
  int status;
  std::string console, file, err;
};

Outcome RunOnce(std::string_view input, bool literal) {
  std::ostringstream console, file, err;
  ruletab::Diagnostics diag(err, "in.txt");
  ruletab::RunExtras extras;
  extras.literal = literal;
  int status = ruletab::Run(input, &file, console, diag, extras);
  return {status, console.str(), file.str(), err.str()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Outcome fast = RunOnce(input, false);
  if (size > 256) return 0;  // the reference path multiplies tables: keep it small
  Outcome reference = RunOnce(input, true);
  if (fast.status != reference.status || fast.console != reference.console ||
      fast.file != reference.file || fast.err != reference.err)
    std::abort();
  return 0;
}
