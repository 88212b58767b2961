// The scan of a relation of ids: the rows of one atom's relation that pass every test its
// columns alone decide (constant-named columns, columns that must agree, the filters on the
// atom's variables), as values of the atom's variables.
//
// Consecutive shares of the rows are scanned on threads, each into rows of its own (with a
// tester of its own), put together in order, so the rows come out the same for any number of
// threads; a scan that tests nothing writes each row straight to its place. The relation must
// not change while it is scanned.
#include <algorithm>
#include <utility>

#include "base/progress.h"
#include "base/threads.h"
#include "engine/filters.h"
#include "engine/operators.h"

namespace ruletab {

namespace {

// The rows [from, to) of a scan, cut into `count` consecutive shares.
struct Shares {
  std::size_t from = 0, to = 0;  // the rows scanned
  std::size_t count = 1;         // the shares, one per thread

  std::pair<std::size_t, std::size_t> operator()(std::size_t t) const {
    return {from + (to - from) * t / count, from + (to - from) * (t + 1) / count};
  }
};

// A scan that tests nothing: each share's rows are copied, column by column, straight to their
// place in `frame`.
void CopyRows(const ScanPlan& s, const Relation& relation, const Shares& shares, Frame& frame) {
  const std::size_t width = frame.width(), from = shares.from, rows = shares.to - shares.from;
  frame.data.reserve(rows * width);
  PopulatePages(frame.data.data(), rows * width * sizeof(Id), static_cast<unsigned>(shares.count));
  Id* const out = frame.data.extend(rows * width);
  RunOnThreads(shares.count, [&](std::size_t t) {
    const auto [a, b] = shares(t);
    for (std::size_t p = 0; p < width; ++p) {
      const Id* column = relation.columns[s.source[p]].data();
      for (std::size_t r = a; r < b; ++r) out[(r - from) * width + p] = column[r];
    }
  });
  frame.count = rows;
}

// A scan that tests: each share keeps the rows that pass into rows of its own, tested with a
// tester of its own; the shares are then put together in order.
void KeepRows(const OperatorContext& run, const ScanPlan& s, const Relation& relation,
              const std::vector<LocatedFilter>& filters, const Shares& shares, Frame& frame) {
  const std::size_t width = frame.width();
  struct alignas(64) Share {
    PodVector<Id> data;     // the rows it kept
    std::size_t count = 0;  // their number
  };
  std::vector<Share> kept(shares.count);
  RunOnThreads(shares.count, [&](std::size_t t) {
    const auto [a, b] = shares(t);
    FilterTester tester(run.store);
    std::vector<Id> row(width);
    PodVector<Id>& data = kept[t].data;
    std::size_t count = 0;
    for (std::size_t r = a; r < b; ++r) {
      if ((r & 0xffff) == 0 && t == 0 && run.progress != nullptr) run.progress->stage("scanning", r);
      bool ok = true;
      for (auto [j, value] : s.constants) ok = ok && relation.columns[j][r] == value;
      for (auto [i, j] : s.equal) ok = ok && relation.columns[i][r] == relation.columns[j][r];
      if (!ok) continue;
      for (std::size_t p = 0; p < width; ++p) row[p] = relation.columns[s.source[p]][r];
      if (!KeepsAll(filters, row.data(), tester)) continue;
      data.append(row.data(), row.data() + width);
      ++count;
    }
    kept[t].count = count;
  });
  std::vector<const PodVector<Id>*> parts;
  for (Share& share : kept) {
    frame.count += share.count;
    parts.push_back(&share.data);
  }
  if (shares.count == 1) frame.data = std::move(kept[0].data);
  else frame.data = Concatenate(parts, run.parallelism.threads);
}

}  // namespace

Frame ScanIds(const OperatorContext& run, const ScanInput& input) {
  const ScanPlan& s = input.scan;
  const Relation& relation = run.relations[s.relation];
  Frame frame = FrameOf(s.vars);
  const std::vector<LocatedFilter> filters = LocateFilters(run.plan, s.filters, frame);
  Shares shares;
  shares.to = std::min(input.range.to, relation.rows);
  shares.from = std::min(input.range.from, shares.to);
  shares.count = shares.to - shares.from < run.parallelism.minRows ? 1 : std::max(run.parallelism.threads, 1u);
  if (s.constants.empty() && s.equal.empty() && filters.empty()) CopyRows(s, relation, shares, frame);
  else KeepRows(run, s, relation, filters, shares, frame);
  return frame;
}

}  // namespace ruletab
