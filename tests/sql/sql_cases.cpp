// Writes cases for the SQL back end's differential test: for every program, a folder holding
// the program (input.txt), the output file `ruletab INPUT OUTPUT` writes (expected.txt) and the
// script and data files of `ruletab --sql=DIALECT` for it. tests/sql/differential.sh runs the
// scripts on a real engine and compares each output.txt with expected.txt.
//
//   sql_cases --dialect D --out DIR [--cases N] [--fixpoint-cases M] [--seed S] [FILE...]
//
// The programs are the FILEs, then N random ones from seeds S, S+1, ... (the generator of the
// evaluators' differential test). Prints one folder name per line: seed-S or file-NAME. Every
// FILE and the first M random programs are also cases of --fixpoint (fixpoint-file-NAME,
// fixpoint-seed-S): the output file of `ruletab --fixpoint` and the script of
// `ruletab --fixpoint --sql=DIALECT`.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "support/generator.h"
#include "support/run_both.h"
#include "sql/sql.h"

namespace {

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// One case folder; false when it could not be made.
// A case whose name starts with "bytes" holds bytes that only some engines store: where they are
// refused, it is left out.
bool MakeCase(const std::string& folder, const std::string& input, ruletab::SqlDialect dialect,
              bool mayBeRefused = false, bool fixpoint = false) {
  const ruletab::testing::Outcome run = ruletab::testing::RunOnce(input, false, fixpoint);
  if (run.status != 0) {
    std::cerr << folder << ": ruletab ended with status " << run.status << "\n";
    return false;
  }
  std::ostringstream warnings;
  ruletab::Diagnostics diag(warnings, "input.txt");
  ruletab::SqlFiles files;
  std::string error;
  if (!ruletab::TranslateToSql(input, dialect, diag, files, error, ruletab::SqlOptions{fixpoint})) {
    if (mayBeRefused) return true;
    std::cerr << folder << ": " << error;
    return false;
  }
  mkdir(folder.c_str(), 0755);
  bool ok = Write(folder + "/input.txt", input) && Write(folder + "/expected.txt", run.file);
  for (const auto& [name, contents] : files.files) ok = ok && Write(folder + "/" + name, contents);
  if (!ok) std::cerr << folder << ": cannot write\n";
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  long cases = 0, fixpointCases = 0;
  std::uint64_t seed = 1;
  std::string dialectName, out;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--cases" && i + 1 < argc) cases = std::atol(argv[++i]);
    else if (arg == "--fixpoint-cases" && i + 1 < argc) fixpointCases = std::atol(argv[++i]);
    else if (arg == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--dialect" && i + 1 < argc) dialectName = argv[++i];
    else if (arg == "--out" && i + 1 < argc) out = argv[++i];
    else if (!arg.empty() && arg[0] != '-') inputs.push_back(arg);
    else {
      std::cerr << "usage: sql_cases --dialect D --out DIR [--cases N] [--fixpoint-cases M] [--seed S] [FILE...]\n";
      return 2;
    }
  }
  const auto dialect = ruletab::DialectNamed(dialectName);
  if (!dialect || out.empty()) {
    std::cerr << "sql_cases: --dialect (duckdb, postgres, sqlite) and --out are needed\n";
    return 2;
  }
  mkdir(out.c_str(), 0755);
  int failed = 0;
  for (const std::string& file : inputs) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string name = file.substr(file.rfind('/') + 1);
    name = "file-" + name.substr(0, name.rfind('.'));
    const bool mayBeRefused = name.rfind("file-bytes", 0) == 0;
    for (const bool fixpoint : {false, true}) {
      const std::string folder = (fixpoint ? "fixpoint-" : "") + name;
      struct stat st {};
      if (!in || !MakeCase(out + "/" + folder, text.str(), *dialect, mayBeRefused, fixpoint)) ++failed;
      else if (stat((out + "/" + folder).c_str(), &st) == 0) std::cout << folder << "\n";
    }
  }
  for (long c = 0; c < cases; ++c) {
    const std::string name = "seed-" + std::to_string(seed + c);
    const std::string program = ruletab::testing::Generator(seed + c).program();
    if (!MakeCase(out + "/" + name, program, *dialect)) ++failed;
    else std::cout << name << "\n";
    if (c >= fixpointCases) continue;
    if (!MakeCase(out + "/fixpoint-" + name, program, *dialect, false, true)) ++failed;
    else std::cout << "fixpoint-" << name << "\n";
  }
  return failed == 0 ? 0 : 1;
}
