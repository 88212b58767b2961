// Fuzz target: the table reader. Reads every block of the input into Table values and into
// interned relations, sorts and writes both, and stops the program if the two disagree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "text/lines.h"
#include "engine/relation_reader.h"
#include "engine/relation_writer.h"
#include "engine/sort.h"
#include "reference/table.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ruletab;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::ostringstream err, model, compact;
  Diagnostics diag(err, "in.txt");

  LineReader first(text, &diag);
  while (!first.eof()) {
    Table table;
    if (!ReadTable(first, table)) continue;
    model << table.LexSort() << '\n';
  }
  LineReader second(text, &diag);
  ValueStore store;
  RelationWriter writer(store, compact, nullptr);
  while (!second.eof()) {
    std::string name(kUnknown);
    std::vector<std::string> columns;
    Relation relation;
    if (!ReadRelation(second, store, name, columns, relation)) continue;
    SortUnique(relation, store);
    relation.verbatim = {};
    writer.write(name, columns, relation);
  }
  writer.flush();
  if (model.str() != compact.str()) std::abort();
  return 0;
}
