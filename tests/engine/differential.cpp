// Differential test: random programs and tables run through the reference evaluation and the
// fast one, which must write the same bytes to standard output, the output file and the
// diagnostics, and end with the same status.
//
//   differential [--cases N] [--seed S] [--show] [--fixpoint] [--threads T]
//
// With --fixpoint both evaluate to a fixpoint: the reference by repeating whole passes
// naively, the fast one semi-naively. With --threads T the fast evaluation runs its joins on T
// threads, and reads the input as from a file whose tables' text is let go and read again
// where rules read it; it must give what it gives on one thread from memory: a third run,
// compared with the other two.
//
// Each case is built from its own seed (S + case number), so a failing case is reproduced
// with --seed set to it and --cases 1; --show prints the input of every case.
#include <cstdlib>
#include <iostream>
#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/generator.h"
#include "support/run_both.h"

using ruletab::testing::Generator;
using ruletab::testing::Outcome;
using ruletab::testing::RunOnce;

int main(int argc, char** argv) {
  long cases = 300;
  std::uint64_t seed = 1;
  bool show = false;
  bool fixpoint = false;
  unsigned threads = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--cases" && i + 1 < argc) cases = std::atol(argv[++i]);
    else if (arg == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--show") show = true;
    else if (arg == "--fixpoint") fixpoint = true;
    else if (arg == "--threads" && i + 1 < argc) threads = static_cast<unsigned>(std::atoi(argv[++i]));
    else {
      std::cerr << "usage: differential [--cases N] [--seed S] [--show] [--fixpoint] [--threads T]\n";
      return 2;
    }
  }
  long failures = 0;
  long derived = 0;
  for (long c = 0; c < cases; ++c) {
    std::string input = Generator(seed + c).program();
    if (show) std::cout << "--- seed " << seed + c << "\n" << input << "\n";
    Outcome reference = RunOnce(input, true, fixpoint);
    Outcome fast = RunOnce(input, false, fixpoint);
    // Several threads, tables read again from a file: read into memory, or mapped in place.
    if (threads > 1 && fast == reference) fast = RunOnce(input, false, fixpoint, threads, true, c % 2 == 1);
    auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
    derived += lines(reference.file) > lines(input) + 8;  // roughly: rules derived rows
    const char* what = reference.status != fast.status     ? "exit status"
                       : reference.console != fast.console ? "standard output"
                       : reference.file != fast.file       ? "output file"
                       : reference.err != fast.err         ? "diagnostics"
                                                           : nullptr;
    if (what == nullptr) continue;
    if (++failures > 5) continue;
    std::cout << "case with seed " << seed + c << ": " << what << " differs\n--- input\n"
              << input << "\n--- reference standard output\n" << reference.console
              << "--- fast standard output\n" << fast.console << "--- reference diagnostics\n"
              << reference.err << "--- fast diagnostics\n" << fast.err;
  }
  std::cout << "(" << derived << " of " << cases << " cases grew their output noticeably)\n";
  std::cout << cases - failures << " passed, " << failures << " failed\n";
  return failures == 0 ? 0 : 1;
}
