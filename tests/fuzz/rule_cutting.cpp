// Fuzz target: cutting a rule line into its pieces, classifying its terms, and evaluating it
// against a few small tables by the reference algorithm.
#include <cstddef>
#include <cstdint>
#include <new>
#include <sstream>
#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "text/lines.h"
#include "reference/rule.h"
#include "reference/table.h"

namespace {

ruletab::Table Small(const std::string& name, std::initializer_list<const char*> columns,
                     std::initializer_list<std::initializer_list<const char*>> rows) {
  ruletab::Table t(name);
  for (const char* c : columns) t.addColumn(ruletab::Column(c));
  for (const auto& row : rows) {
    std::size_t j = 0;
    for (const char* v : row) t[j++].insert(v);
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ruletab::SetMemoryBudget(32 << 20);  // the reference products grow with every atom
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ruletab;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::ostringstream err, console;
  Diagnostics diag(err, "in.txt");

  TableList tables;
  tables.push_back(Small("q", {"A", "B"}, {{"1", "2"}, {"3", "4"}, {"'a'", ""}}));
  tables.push_back(Small("r", {"C"}, {{"1"}, {"x"}}));
  tables.push_back(Small("Unknown", {"Unknown", "3"}, {{"3", "3"}}));
  LineReader in(text, &diag);
  Rule rule;
  in >> rule;
  rule.setTables(tables);
  rule.setDiagnostics(&diag);
  rule.setConsole(console);
  try {
    rule.Eval();
  } catch (const std::bad_alloc&) {  // a product past the budget below
  }
  for (const std::string& atom : rule.getBodyAtoms())
    for (const Piece& term : AtomTerms(atom))
      if (Rule::Num(term.text) + Rule::Str(term.text) + Rule::Var(term.text) != 1) __builtin_trap();
  return 0;
}
