// What the operators test rows with: the plan's filters, decided on ids (FilterTester) where the
// rows have them and on the bytes of a line's fields (TextTests) where a scan reads text.
//
// A FilterTester caches what it reads of values by id, so each thread that tests rows owns one;
// the store it reads must outlive it and must not change while it is in use (the scans of
// text intern only on the thread that tests nothing meanwhile). TextTests hold views of the
// constants' texts in the store, read once when they are made, and of the plan's filters: the
// plan and the store must outlive them. Every test here is called for every row a scan reads
// or a join forms, and is defined in this header to be inlined where it is called.
#ifndef RULETAB_ENGINE_FILTERS_H_
#define RULETAB_ENGINE_FILTERS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/frame.h"
#include "engine/plan.h"
#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/value_store.h"
#include "front/values.h"

namespace ruletab {

// What an ordering filter needs of a value, read once per value and kept by id: its leading
// integer and the mode it sets as a left value. Sixteen bytes an id, so that the values a join
// tests stay in the caches.
class ValueFacts {
 public:
  explicit ValueFacts(const ValueStore& store) : store_(store) {}

  struct Facts {
    std::int64_t value;  // the leading integer, where `fits`
    bool known;          // false until read
    bool fits;           // false: compare with CompareLeadingIntegers
    CompareMode mode;    // ModeForLeft of the first byte
  };

  const Facts& of(Id id) {
    if (id >= cache_.size()) cache_.resize(std::max<std::size_t>(cache_.size() * 2, id + 1));
    Facts& f = cache_[id];
    if (!f.known) {
      const std::string_view text = store_.text(id);
      const SmallInteger integer = ReadSmallInteger(text);
      f = {integer.value, true, integer.fits, ModeForLeft(text.empty() ? '\0' : text[0])};
    }
    return f;
  }

  int compareIntegers(Id a, Id b) {
    const Facts x = of(a);  // a copy: the second lookup may grow the cache
    const Facts& y = of(b);
    if (x.fits && y.fits) return (x.value > y.value) - (x.value < y.value);
    return CompareLeadingIntegers(store_.text(a), store_.text(b));
  }

 private:
  const ValueStore& store_;   // the values' texts
  std::vector<Facts> cache_;  // id -> its facts, once read
};

// Decides filters on pairs of ids.
class FilterTester {
 public:
  explicit FilterTester(const ValueStore& store) : store_(store), facts_(store) {}

  bool keeps(const PlanFilter& f, Id a, Id b) {
    if (f.op == CompareOp::kEq) return a == b;
    CompareMode mode = f.mode;
    if (mode == CompareMode::kByLeft) {
      mode = facts_.of(a).mode;
      if (mode == CompareMode::kByLeft) return true;  // untested: the row stays
    }
    return Keeps(f.op, mode == CompareMode::kBytes ? CompareBytes(store_.text(a), store_.text(b))
                                                   : facts_.compareIntegers(a, b));
  }

 private:
  const ValueStore& store_;  // the values' texts
  ValueFacts facts_;         // what it has read of them
};

// Whether the plan's filters on constants alone keep the rule.
bool ConstantFiltersPass(const RulePlan& plan, FilterTester& tester);

// A filter with the positions of its variables in the rows it is tested on (-1: constant).
struct LocatedFilter {
  const PlanFilter* filter;  // the plan's
  int left, right;           // the positions of its operands, or -1 for a constant
};

// The plan's filters `filters`, located in the rows of `frame`.
std::vector<LocatedFilter> LocateFilters(const RulePlan& plan, const std::vector<std::size_t>& filters,
                                         const Frame& frame);

// Whether `row` passes every filter of `filters`.
inline bool KeepsAll(const std::vector<LocatedFilter>& filters, const Id* row, FilterTester& tester) {
  for (const LocatedFilter& l : filters) {
    const PlanFilter& f = *l.filter;
    if (!tester.keeps(f, l.left < 0 ? f.left.value : row[l.left],
                      l.right < 0 ? f.right.value : row[l.right]))
      return false;
  }
  return true;
}

// What a scan of text tests of a row on the bytes of its fields alone: the columns that must
// hold a constant, the columns that must agree, and the filters on the atom's variables.
// Constants are read as text here once: rows are cut while the store grows.
class TextTests {
 public:
  // The tests of scan `s` of `plan`, yielding `frame`'s variables.
  TextTests(const RulePlan& plan, const ScanPlan& s, const Frame& frame, const ValueStore& store);

  bool keeps(const std::string_view* fields) const {
    for (auto [j, constant] : constants_)
      if (fields[j] != constant) return false;
    for (auto [i, j] : equal_)
      if (fields[i] != fields[j]) return false;
    for (const TextFilter& f : filters_)
      if (!KeepsValues(f.filter->op, f.filter->mode, f.leftField < 0 ? f.constant : fields[f.leftField],
                       f.rightField < 0 ? f.constant : fields[f.rightField]))
        return false;
    return true;
  }

 private:
  // A scan's filter reads a field on one side at least (one of constants alone is tested
  // before any scan), so it has one constant at most.
  struct TextFilter {
    const PlanFilter* filter;             // the plan's
    std::string_view constant;            // the constant's text, for the side without a field
    int leftField = -1, rightField = -1;  // the fields its operands are, or -1 for the constant
  };
  std::vector<std::pair<std::size_t, std::string_view>> constants_;  // column, value
  std::vector<std::pair<std::size_t, std::size_t>> equal_;           // columns that agree
  std::vector<TextFilter> filters_;                                  // filters on the fields
};

}  // namespace ruletab

#endif  // RULETAB_ENGINE_FILTERS_H_
