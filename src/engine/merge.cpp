#include "engine/merge.h"

#include <algorithm>
#include <utility>

namespace ruletab {

void MergeIntoText(Relation& into, const Relation& fresh, const ValueStore& store) {
  std::vector<std::string_view> fields(into.arity());
  Relation added;  // the fresh rows no line holds
  added.columns.resize(into.arity());
  std::vector<Id> row(into.arity());
  for (std::size_t f = 0; f < fresh.rows; ++f) {
    const auto at = std::partition_point(into.lines.begin(), into.lines.end(), [&](std::string_view line) {
      return CompareLineWithRow(line, fresh, f, store, fields) < 0;
    });
    if (at != into.lines.end() && CompareLineWithRow(*at, fresh, f, store, fields) == 0) continue;
    for (std::size_t j = 0; j < row.size(); ++j) row[j] = fresh.columns[j][f];
    added.append(row.data());
  }
  Relation part;  // the rows rules added before
  part.columns = std::move(into.columns);
  part.rows = into.rows - into.lines.size();
  part.distinct = true;
  added.distinct = true;
  MergeDistinct(part, added, store);
  into.columns = std::move(part.columns);
  into.rows = into.lines.size() + part.rows;
}

void MergeDistinct(Relation& into, const Relation& fresh, const ValueStore& store) {
  struct At {
    const Relation* relation;
    std::size_t row;
  };
  auto compare = [&](At a, At b) {
    return CompareJoined(a, b, into.columns.size(), [&](At at, std::size_t j) {
      return store.text(at.relation->columns[j][at.row]);
    });
  };
  // Where each fresh row goes: the first row of `into` not before it; equal rows are dropped.
  std::vector<std::size_t> place, taken;
  std::size_t from = 0;
  for (std::size_t f = 0; f < fresh.rows; ++f) {
    std::size_t lo = from, hi = into.rows;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (compare({&into, mid}, {&fresh, f}) < 0) lo = mid + 1;
      else hi = mid;
    }
    from = lo;
    if (lo < into.rows && compare({&into, lo}, {&fresh, f}) == 0) continue;
    place.push_back(lo);
    taken.push_back(f);
  }
  if (place.empty()) return;
  // In place, from the back: the rows after each new one move up by the number of new rows
  // that go before them, and the rows before the first new one do not move at all.
  for (std::size_t j = 0; j < into.columns.size(); ++j) {
    std::vector<Id>& column = into.columns[j];
    std::size_t end = column.size();  // the old rows not yet moved end here
    column.resize(end + place.size());
    std::size_t to = column.size();
    for (std::size_t k = place.size(); k-- > 0;) {
      std::copy_backward(column.begin() + place[k], column.begin() + end, column.begin() + to);
      to -= end - place[k];
      column[--to] = fresh.columns[j][taken[k]];
      end = place[k];
    }
  }
  into.rows += place.size();
  into.distinct = true;
  into.mayRepeat = false;
}

}  // namespace ruletab
