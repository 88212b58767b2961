// The hash join: two frames joined on the variables they share, the step's filters tested on
// the joined rows, and only the variables the step carries kept. The smaller side is hashed
// (hash_index.h) and the other probes it; sides that share no variable make a product.
//
// Every value a pair is tested on or keeps is read straight from the side it is on: no joined
// row is formed, not even for the pairs that a filter drops. Threads probe consecutive shares
// of the probing rows, each into a worker of its own, and their rows are put together in
// order, so the joined rows are the same for any number of threads. A large index is probed a
// part at a time, the probing rows first put in the order of its parts, and probes go in
// batches whose memory is fetched ahead.
//
// A side that is a kept scan (KeptScans: a table no rule writes, in the passes of a fixpoint) is
// the side hashed, its index taken from the keep or made into it, so that later passes probe it
// with their new rows only.
//
// A Joiner lives for one call; both frames must outlive it, and the index it builds refers
// to the hashed one.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

#include "base/memory.h"
#include "base/progress.h"
#include "base/threads.h"
#include "engine/filters.h"
#include "engine/hash_index.h"
#include "engine/operators.h"

namespace ruletab {

namespace {

// Calls match(builtValues, probeRow) for every row of `probing` in [from, to) and every row of
// the index's frame whose keys agree, in batches: a batch's buckets are fetched while the
// batch before it is matched, then their first records all at once, then the batch is
// matched. A large index misses the caches at each of these steps.
template <class Match>
void ProbeRange(const HashIndex& index, const Frame& probing, const std::vector<int>& probeKeys,
                std::size_t from, std::size_t to, Match match) {
  constexpr std::size_t kBatch = 16;
  std::uint64_t hashes[2][kBatch];
  auto fetchBuckets = [&](std::size_t start, std::uint64_t* batch) {
    for (std::size_t k = 0; k < std::min(kBatch, to - start); ++k) {
      batch[k] = index.hash(probing.row(start + k), probeKeys);
      index.prefetch(batch[k]);
    }
  };
  if (from < to) fetchBuckets(from, hashes[0]);
  for (std::size_t start = from, at = 0; start < to; start += kBatch, at ^= 1) {
    const std::size_t n = std::min(kBatch, to - start);
    if (start + kBatch < to) fetchBuckets(start + kBatch, hashes[at ^ 1]);
    for (std::size_t k = 0; k < n; ++k) index.prefetchMatches(hashes[at][k]);
    for (std::size_t k = 0; k < n; ++k) {
      const Id* p = probing.row(start + k);
      index.forEachMatch(p, probeKeys, hashes[at][k], [&](std::uint32_t, const Id* m) { match(m, p); });
    }
  }
}

// Runs share(w, from, to) for `shares` consecutive shares of `rows` rows, each on a thread
// of its own (the first on this one); an exception of any share is thrown here.
template <class Share>
void RunShares(std::size_t shares, std::size_t rows, Share share) {
  if (shares <= 1) {
    share(0, 0, rows);
    return;
  }
  RunOnThreads(shares, [&](std::size_t w) { share(w, rows * w / shares, rows * (w + 1) / shares); });
}

// What one thread of a join owns.
// Threads join at once, each into its own worker: on lines of memory of its own, which would
// otherwise go back and forth between their cores at every joined row.
struct alignas(64) JoinWorker {
  explicit JoinWorker(const ValueStore& store) : tester(store) {}
  Frame out;                // its joined rows
  FilterTester tester;      // its own: the tester caches what it reads
};

// One join: where each value it tests or keeps comes from, the index, and the rows to probe.
class Joiner {
 public:
  Joiner(const OperatorContext& run, const Frame& left, const Frame& right, const JoinStep& step,
         JoinKeep keep);
  Frame join(const JoinStep& step, Execution::Join& done);

 private:
  // Where a value of a joined pair is read: a position of one side.
  struct Source {
    bool onLeft;     // on the left side, else the right
    std::size_t at;  // its position there
  };
  struct SourcedFilter {
    const PlanFilter* filter;           // the plan's
    std::optional<Source> left, right;  // none: the constant's
  };

  void layOut(const JoinStep& step);
  void buildIndex(Execution::Join& done);
  void work(JoinWorker& worker, std::size_t from, std::size_t to, bool reports) const;
  [[gnu::always_inline]] inline void emit(JoinWorker& worker, bool reports, const Id* l, const Id* r) const;
  void gather(std::vector<JoinWorker>& workers, std::size_t shares);

  const OperatorContext& run_;            // the run the join is part of
  const Frame& left_;                     // the left side
  const Frame& right_;                    // the right side
  std::vector<int> leftKeys_, rightKeys_;  // the keys' positions on each side
  Frame out_;                             // the joined rows
  std::vector<Source> source_;            // per value kept
  std::vector<SourcedFilter> sourced_;    // the step's filters
  JoinKeep keep_;                         // the sides that are kept scans
  bool hashRight_ = false;                // the right side is hashed (the kept, or the smaller)
  std::optional<HashIndex> ownIndex_;     // the index made for this join alone
  const HashIndex* index_ = nullptr;      // on the hashed side; none for a product
  Frame partitioned_;                     // the probing rows in the order of the index's parts
  const Frame* probed_ = nullptr;         // the rows probed: the probing side or `partitioned_`
};

Joiner::Joiner(const OperatorContext& run, const Frame& left, const Frame& right,
               const JoinStep& step, JoinKeep keep)
    : run_(run), left_(left), right_(right), keep_(keep) {
  for (int v : step.keys) {
    leftKeys_.push_back(left.position(v));
    rightKeys_.push_back(right.position(v));
  }
  layOut(step);
}

// Finds, for every value the joined rows keep and every operand of the step's filters, the
// side and position it is read from.
void Joiner::layOut(const JoinStep& step) {
  Frame both = left_.columnsOnly();
  std::vector<std::size_t> extra;  // the right side's positions that `both` adds
  for (std::size_t p = 0; p < right_.vars.size(); ++p)
    if (left_.position(right_.vars[p]) < 0) {
      both.add(right_.vars[p]);
      extra.push_back(p);
    }
  const std::vector<LocatedFilter> filters = LocateFilters(run_.plan, step.filters, both);
  std::vector<int> keep;  // positions of `both` that stay
  for (int v : step.carried) {
    out_.add(v);
    keep.push_back(both.position(v));
  }
  auto sourceOf = [&](int p) {
    return static_cast<std::size_t>(p) < left_.width() ? Source{true, static_cast<std::size_t>(p)}
                                                       : Source{false, extra[p - left_.width()]};
  };
  for (int p : keep) source_.push_back(sourceOf(p));
  for (const LocatedFilter& l : filters)
    sourced_.push_back({l.filter, l.left < 0 ? std::nullopt : std::optional(sourceOf(l.left)),
                        l.right < 0 ? std::nullopt : std::optional(sourceOf(l.right))});
}

// Indexes the smaller side on its keys (a product, without keys, checks its size instead).
// A large index is probed a part at a time: the rows to probe are first put in the order of
// the top bits of their keys' hashes, the order the index keeps its buckets in, so that
// consecutive probes read one part of the index, small enough to stay in the caches, where
// in their own order every probe would miss them. (A part's rows keep their order, so the
// order of the joined rows does not depend on the number of threads.)
void Joiner::buildIndex(Execution::Join& done) {
  const Parallelism& parallelism = run_.parallelism;
  hashRight_ = right_.count <= left_.count;  // index the smaller side, or the kept one
  if ((keep_.left == nullptr) != (keep_.right == nullptr)) hashRight_ = keep_.right != nullptr;
  const Frame& built = hashRight_ ? right_ : left_;
  const Frame& probing = hashRight_ ? left_ : right_;
  probed_ = &probing;
  if (leftKeys_.empty()) {
    if (right_.count != 0 && left_.count > SIZE_MAX / right_.count) throw std::bad_alloc();
    CheckMemory(left_.count * right_.count, kBytesPerValue * out_.width());
    return;
  }
  done.hashed = hashRight_ ? Execution::Join::Hashed::kRight : Execution::Join::Hashed::kLeft;
  const std::vector<int>& keys = hashRight_ ? rightKeys_ : leftKeys_;
  auto make = [&] {
    return std::make_unique<HashIndex>(built, keys, HashIndex::Copy::kClustered,
                                       built.count < parallelism.minRows ? 1 : parallelism.threads,
                                       parallelism.indexPartBytes);
  };
  if (KeptScans::Scan* kept = hashRight_ ? keep_.right : keep_.left) {
    for (const KeptScans::Index& index : kept->indexes)
      if (index.positions == keys) index_ = index.index.get();
    done.keptIndex = index_ != nullptr;
    if (index_ == nullptr) index_ = kept->indexes.emplace_back(KeptScans::Index{keys, make()}).index.get();
  } else {
    index_ = &ownIndex_.emplace(built, keys, HashIndex::Copy::kClustered,
                                built.count < parallelism.minRows ? 1 : parallelism.threads,
                                parallelism.indexPartBytes);
  }
  if (probing.count >= parallelism.minRows) {
    if (const unsigned bits = index_->partBits(); bits > 0) {
      partitioned_ = PartitionByHash(probing, hashRight_ ? leftKeys_ : rightKeys_, bits, parallelism.threads);
      probed_ = &partitioned_;
    }
  }
}

// Adds the pair of a left row `l` and a right row `r` to the worker's rows where it passes
// every filter of the step.
void Joiner::emit(JoinWorker& worker, bool reports, const Id* l, const Id* r) const {
  auto value = [&](const std::optional<Source>& s, Id constant) {
    return !s ? constant : s->onLeft ? l[s->at] : r[s->at];
  };
  for (const SourcedFilter& f : sourced_)
    if (!worker.tester.keeps(*f.filter, value(f.left, f.filter->left.value),
                             value(f.right, f.filter->right.value)))
      return;
  Id* at = worker.out.data.extend(source_.size());
  for (std::size_t k = 0; k < source_.size(); ++k)
    at[k] = source_[k].onLeft ? l[source_[k].at] : r[source_[k].at];
  if (++worker.out.count % 65536 == 0) {
    CheckMemory(worker.out.data.capacity(), kBytesPerValue);
    if (reports && run_.progress != nullptr) run_.progress->stage("joining", worker.out.count);
  }
}

// One share of the rows to probe (of the left side, for a product): its joined rows go to
// `worker`, tested with the worker's own tester.
void Joiner::work(JoinWorker& worker, std::size_t from, std::size_t to, bool reports) const {
  worker.out = out_.columnsOnly();
  worker.out.data.reserve((to - from) * out_.width());
  if (!index_) {
    for (std::size_t i = from; i < to; ++i)
      for (std::size_t j = 0; j < right_.count; ++j) emit(worker, reports, left_.row(i), right_.row(j));
  } else {
    ProbeRange(*index_, *probed_, hashRight_ ? leftKeys_ : rightKeys_, from, to,
               [&](const Id* m, const Id* p) {
                 if (hashRight_) emit(worker, reports, p, m);
                 else emit(worker, reports, m, p);
               });
  }
}

// Puts the workers' rows together, in order, and lets the workers go.
void Joiner::gather(std::vector<JoinWorker>& workers, std::size_t shares) {
  std::vector<const PodVector<Id>*> parts;
  for (JoinWorker& worker : workers) {
    out_.count += worker.out.count;
    parts.push_back(&worker.out.data);
  }
  if (shares == 1) out_.data = std::move(workers[0].out.data);
  else out_.data = Concatenate(parts, run_.parallelism.threads);
  workers.clear();
}

Frame Joiner::join(const JoinStep& step, Execution::Join& done) {
  const Parallelism& parallelism = run_.parallelism;
  done.leftRows = left_.count;
  done.rightRows = right_.count;
  buildIndex(done);
  const std::size_t rows = index_ ? probed_->count : left_.count;
  const std::size_t shares =
      rows < parallelism.minRows ? 1 : std::max<std::size_t>(1, std::min<std::size_t>(parallelism.threads, rows));
  std::vector<JoinWorker> workers;
  for (std::size_t w = 0; w < shares; ++w) workers.emplace_back(run_.store);
  RunShares(shares, rows, [&](std::size_t w, std::size_t from, std::size_t to) {
    work(workers[w], from, to, w == 0);
  });
  gather(workers, shares);
  // Dropping repeats pays only where a sample of the rows shows them.
  done.deduplicated = step.deduplicate && out_.count > 1 && RepeatsOften(out_);
  if (done.deduplicated) Deduplicate(out_);
  done.rowsOut = out_.count;
  return std::move(out_);
}

}  // namespace

Frame HashJoin(const OperatorContext& run, const Frame& left, const Frame& right,
               const JoinStep& step, Execution::Join& done, JoinKeep keep) {
  return Joiner(run, left, right, step, keep).join(step, done);
}

}  // namespace ruletab
