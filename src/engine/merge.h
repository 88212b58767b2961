// Merging sorted rows into a sorted relation: a few rows a rule adds to a large table join it
// without the table being sorted again.
//
// Both sides are distinct and in the order SortUnique gives (sort.h): rows by their values
// joined without separator, then column by column. A merge keeps that order and drops the fresh
// rows the relation already has; it works in place, moving only the ids after the first new row.
// A table kept as sorted text (textSorted) keeps its lines as they are: the fresh rows that no
// line holds join the rows rules added beside them, and are put in their place among the lines
// only when the table is written (relation_writer.h) or made ids (Materialise). Rows are compared
// by the text of their ids, read from the store they were interned in.
#ifndef RULETAB_ENGINE_MERGE_H_
#define RULETAB_ENGINE_MERGE_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/relation.h"
#include "engine/value_store.h"
#include "front/values.h"
#include "text/byte_masks.h"

namespace ruletab {

// Merges `fresh` into `into`, keeping the order and distinctness SortUnique gives, in time
// proportional to fresh's rows times the logarithm of into's, and in place: only the ids after
// the first new row move.
// REQUIRES: both are distinct (SortUnique's result) and of the same arity.
void MergeDistinct(Relation& into, const Relation& fresh, const ValueStore& store);

// Adds `fresh` (distinct, SortUnique's order) to a textSorted relation: the rows equal to none
// of its lines join the rows rules added before.
void MergeIntoText(Relation& into, const Relation& fresh, const ValueStore& store);

// Compares a verbatim line of `rows.arity()` fields with row `row` of `rows`, in the joined
// order; `fields` has room for the line's fields.
inline int CompareLineWithRow(std::string_view line, const Relation& rows, std::size_t row,
                              const ValueStore& store, std::vector<std::string_view>& fields) {
  const std::size_t width = rows.arity();
  CutVerbatimLine(line, 0, width, fields.data());
  return CompareJoined(std::size_t{0}, std::size_t{1}, width, [&](std::size_t side, std::size_t j) {
    return side == 0 ? fields[j] : store.text(rows.columns[j][row]);
  });
}

}  // namespace ruletab

#endif  // RULETAB_ENGINE_MERGE_H_
