// Making the tests of a scan or a join from the plan: where each filter's operands lie in the
// rows it is tested on, and the texts a scan of text compares fields with.
#include "engine/filters.h"

namespace ruletab {

bool ConstantFiltersPass(const RulePlan& plan, FilterTester& tester) {
  for (std::size_t f : plan.constantFilters) {
    const PlanFilter& filter = plan.filters[f];
    if (!tester.keeps(filter, filter.left.value, filter.right.value)) return false;
  }
  return true;
}

std::vector<LocatedFilter> LocateFilters(const RulePlan& plan, const std::vector<std::size_t>& filters,
                                         const Frame& frame) {
  std::vector<LocatedFilter> located;
  for (std::size_t f : filters) {
    const PlanFilter& filter = plan.filters[f];
    located.push_back({&filter, filter.left.isConstant() ? -1 : frame.position(filter.left.var),
                       filter.right.isConstant() ? -1 : frame.position(filter.right.var)});
  }
  return located;
}

TextTests::TextTests(const RulePlan& plan, const ScanPlan& s, const Frame& frame, const ValueStore& store) {
  for (auto [j, value] : s.constants) constants_.push_back({j, store.text(value)});
  equal_ = s.equal;
  filters_.reserve(s.filters.size());
  for (std::size_t index : s.filters) {
    const PlanFilter& filter = plan.filters[index];
    TextFilter& f = filters_.emplace_back(TextFilter{&filter, {}});
    if (filter.left.isConstant()) f.constant = store.text(filter.left.value);
    else f.leftField = static_cast<int>(s.source[frame.position(filter.left.var)]);
    if (filter.right.isConstant()) f.constant = store.text(filter.right.value);
    else f.rightField = static_cast<int>(s.source[frame.position(filter.right.var)]);
  }
}

}  // namespace ruletab
