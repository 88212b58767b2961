// Fuzz target: the whole run on arbitrary input. Small inputs also run through the reference
// evaluation, and every byte written must be the same on both paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/run_both.h"
#include "reference/table.h"

using ruletab::testing::Outcome;
using ruletab::testing::RunOnce;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ruletab::SetMemoryBudget(32 << 20);  // the reference products grow with every atom
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Outcome fast = RunOnce(input, false);
  if (size > 256) return 0;  // the reference path multiplies tables: keep it small
  Outcome reference = RunOnce(input, true);
  // A rule past the memory budget ends a run with status 1; the two runs may meet the budget at
  // different rules, or one of them not at all.
  if (fast.status == 0 && reference.status == 0 && !(fast == reference)) std::abort();
  return 0;
}
