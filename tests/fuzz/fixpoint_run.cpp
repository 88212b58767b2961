// Fuzz target: the whole run to a fixpoint (--fixpoint) on arbitrary input. The passes only
// add rows, so every input ends; the semi-naive run must write what the literal evaluation
// repeated until nothing is new writes, and a run on three threads, whose joins, sorts and
// merges split even a few rows and whose tables are read again from a file, the same bytes as
// one on one thread.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/run_both.h"
#include "reference/table.h"

using ruletab::testing::Outcome;
using ruletab::testing::RunOnce;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ruletab::SetMemoryBudget(32 << 20);  // a recursive rule over a product grows every pass
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Outcome fast = RunOnce(input, false, true);
  if (size > 4096) return 0;  // the runs below start threads for every step: keep them small
  // A rule past the memory budget ends a run with status 1, and runs may meet it at different
  // rules, or one of them not at all: only runs that both finish are compared.
  const Outcome threaded = RunOnce(input, false, true, 3, true, size % 2 == 1);
  if (fast.status == 0 && threaded.status == 0 && !(fast == threaded)) std::abort();
  if (size > 256) return 0;  // the reference path multiplies tables: keep it small
  const Outcome reference = RunOnce(input, true, true);
  if (fast.status == 0 && reference.status == 0 && !(fast == reference)) std::abort();
  return 0;
}
