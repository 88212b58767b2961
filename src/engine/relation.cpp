#include "engine/relation.h"

#include <algorithm>
#include <utility>

#include "engine/intern_rounds.h"
#include "engine/merge.h"

namespace ruletab {

bool Holds(const Relation& relation, std::size_t column, std::string_view value,
           const ValueStore& store) {
  if (relation.textSorted) {  // its lines, then the rows rules added
    bool found = false;
    ForEachValue(relation, column, store, [&](std::string_view v) { found = found || v == value; });
    return found;
  }
  if (!relation.textOnly) {
    Id id;
    if (!store.find(value, id)) return false;
    const std::vector<Id>& values = relation.columns[column];
    return std::find(values.begin(), values.end(), id) != values.end();
  }
  std::vector<std::string_view> fields(relation.arity());
  bool found = false;
  ForEachTextPiece(relation, [&](std::string_view text) {
    for (std::size_t at = 0; at < text.size() && !found;) {
      // The next line holding the value's bytes anywhere (every line holds the empty value).
      const std::size_t hit = value.empty() ? at : text.find(value, at);
      if (hit == std::string_view::npos) break;
      const std::size_t begin = hit == 0 ? 0 : text.rfind('\n', hit - 1) + 1;
      at = CutVerbatimLine(text, begin, fields.size(), fields.data());
      found = fields[column] == value;
    }
    return !found;
  });
  return found;
}

void Unpage(Relation& relation) {
  if (relation.pages == nullptr) return;
  relation.pages->bringBack(relation.verbatim);
  relation.pages = nullptr;
}

void Materialise(Relation& relation, ValueStore& store) {
  if (!relation.textOnly) return;
  Unpage(relation);  // its values are interned as views into its text
  if (relation.textSorted) {
    // The lines in their order, then the rows rules added merged in.
    Relation added;
    added.columns = std::move(relation.columns);
    added.rows = relation.rows - relation.lines.size();
    added.distinct = true;
    Relation lines;
    lines.columns.resize(added.columns.size());
    std::vector<std::string_view> fields(lines.arity());
    std::vector<Id> row(lines.arity());
    for (std::string_view line : relation.lines) {
      CutVerbatimLine(line, 0, fields.size(), fields.data());
      store.internCopies(fields.data(), fields.size(), row.data());  // the lines' text is the relation's
      lines.append(row.data());
    }
    lines.distinct = true;
    MergeDistinct(lines, added, store);
    relation.columns = std::move(lines.columns);
    relation.rows = lines.rows;
    relation.lines = {};
    relation.textOnly = relation.textSorted = false;
    relation.distinct = true;
    relation.mayRepeat = false;
    return;
  }
  InternLines(relation.verbatim, relation.rows, relation.columns, store, {});
  relation.textOnly = false;
}

}  // namespace ruletab
