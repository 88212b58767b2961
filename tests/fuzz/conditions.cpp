// Fuzz target: the condition parser and filter. The input is written after a rule's body and
// applied to a small table; leading integers are checked to compare antisymmetrically.
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "text/lines.h"
#include "reference/rule.h"
#include "reference/table.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ruletab::SetMemoryBudget(32 << 20);  // the reference products grow with every atom
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ruletab;
  std::string conditions(reinterpret_cast<const char*>(data), size);
  for (char& c : conditions)
    if (c == '\n') c = ',';
  std::ostringstream err;
  Diagnostics diag(err, "in.txt");

  for (std::size_t start = 0; start <= conditions.size();) {
    std::size_t end = std::min(conditions.find(',', start), conditions.size());
    if (std::optional<Condition> c = ParseCondition(std::string_view(conditions).substr(start, end - start))) {
      int a = CompareLeadingIntegers(c->left, c->right), b = CompareLeadingIntegers(c->right, c->left);
      if ((a > 0) != (b < 0) || (a == 0) != (b == 0)) __builtin_trap();
    }
    start = end + 1;
  }

  TableList tables;
  Table t("t");
  for (const char* name : {"X", "Y", "Unknown"}) t.addColumn(Column(name));
  const char* rows[][3] = {{"1", "'a'", "x"}, {"10", "2", ""}, {"-3", "03", "'b'"}, {"a", " 4", "99999999999"}};
  for (const auto& row : rows)
    for (std::size_t j = 0; j < 3; ++j) t[j].insert(row[j]);
  tables.push_back(t);
  const std::string line = "p(X,Y,Z):-t(X,Y,W)," + conditions;
  LineReader in(line, &diag);
  Rule rule;
  in >> rule;
  rule.setTables(tables);
  rule.setDiagnostics(&diag);
  try {
    rule.Eval();
  } catch (const std::bad_alloc&) {  // a product past the budget below
  }
  return 0;
}
