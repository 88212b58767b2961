// Fuzz target: the whole run on arbitrary input. Small inputs also run through the reference
// evaluation, and every byte written must be the same on both paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "run_both.h"

using ruletab::testing::Outcome;
using ruletab::testing::RunOnce;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Outcome fast = RunOnce(input, false);
  if (size > 256) return 0;  // the reference path multiplies tables: keep it small
  Outcome reference = RunOnce(input, true);
  if (!(fast == reference)) std::abort();
  return 0;
}
