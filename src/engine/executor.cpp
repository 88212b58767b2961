// The executor's pipeline: the filters on constants alone; a scan per body atom, in atom order
// (a scan of text looks up the variables the scans before it yielded), each timed and, where a
// sample of its rows shows repeats, de-duplicated; the join order planned from the scans' row
// counts; the joins in that order; the projection on the head. A stage that yields no row ends
// the run: the stages after it are neither run nor recorded.
//
// An Executor lives for one run of one plan. It owns the frames between stages, letting each
// go as soon as the next stage has read it, and fills in the caller's Execution as the stages
// run.
#include "engine/executor.h"

#include <algorithm>

#include "base/threads.h"
#include "engine/filters.h"
#include "engine/operators.h"
#include "engine/sort.h"

namespace ruletab {

namespace {

class Executor {
 public:
  Executor(const RulePlan& plan, const std::vector<Relation>& relations, ValueStore& store,
           Execution& record, const std::vector<RowRange>* ranges, Progress* progress,
           Parallelism parallelism, KeptScans* keep)
      : context_{plan, relations, store, progress, parallelism}, plan_(plan), record_(record),
        ranges_(ranges), keep_(keep) {
    if (keep_ == nullptr) return;
    keep_->scans.resize(plan.scans.size());
    // A scan of text reads what the scans before it yielded, which a kept scan does not hold
    // in `scans_`: such a plan keeps nothing.
    for (const ScanPlan& scan : plan.scans)
      if (relations[scan.relation].textOnly) keep_ = nullptr;
  }

  // The head rows, `plan.output.size()` values each, with duplicates.
  PodVector<Id> run() {
    if (!plan_.empty.empty() || !constantFiltersPass()) return {};
    if (!scanAll()) return {};
    record_.order = PlanJoins(plan_, scanCounts());
    Frame frame = joinAll();
    return project(frame);
  }

  // The head rows of a plan of one scan of a text-only relation, as lines (DeriveLines).
  std::size_t runAsLines(PodVector<char>& text, bool& emptyValue) {
    if (!plan_.empty.empty() || !constantFiltersPass()) return 0;
    const StageClock::time_point start = StageClock::now();
    const ScanPlan& s = plan_.scans[0];
    const std::size_t rows = ScanTextAsLines(context_, s, text, emptyValue);
    record_.scans.push_back({context_.relations[s.relation].rows, rows, SecondsSince(start), false});
    return rows;
  }

 private:
  bool constantFiltersPass() {
    FilterTester tester(context_.store);
    record_.constantsPass = ConstantFiltersPass(plan_, tester);
    return record_.constantsPass;
  }

  std::vector<std::size_t> scanCounts() const {
    std::vector<std::size_t> counts;
    for (const Frame* scan : views_) counts.push_back(scan->count);
    return counts;
  }

  // The keep of scan `a` when it reads every row of a relation that no rule writes.
  KeptScans::Scan* keptScan(std::size_t a, const RowRange& range) const {
    if (keep_ == nullptr) return nullptr;
    const ScanPlan& s = plan_.scans[a];
    const Relation& relation = context_.relations[s.relation];
    if (s.relation >= keep_->fixed.size() || !keep_->fixed[s.relation] || range.from != 0 || range.to < relation.rows) return nullptr;
    return &keep_->scans[a];
  }

  // Runs every scan, in atom order, into `scans_` (or takes it from its keep); false when one
  // found no row.
  bool scanAll() {
    std::vector<bool> yielded(plan_.vars.size(), false);  // by a scan already run
    scans_.reserve(plan_.scans.size());  // views_ point into it
    for (std::size_t a = 0; a < plan_.scans.size(); ++a) {
      const ScanPlan& s = plan_.scans[a];
      const RowRange range = ranges_ == nullptr ? RowRange{} : (*ranges_)[a];
      KeptScans::Scan* kept = keptScan(a, range);
      const std::size_t rows = context_.relations[s.relation].rows;
      if (kept != nullptr && kept->made && kept->relation == s.relation && kept->rows == rows &&
          kept->vars == s.vars) {
        scans_.emplace_back();
        views_.push_back(kept->frame.get());
        record_.scans.push_back({rows, kept->frame->count, 0, false, true});
      } else {
        scans_.push_back(scan({s, range, yielded, scans_}));
        views_.push_back(&scans_.back());
        if (kept != nullptr) {
          *kept = KeptScans::Scan{true, s.relation, rows, s.vars,
                                  std::make_unique<Frame>(std::move(scans_.back())), {}};
          views_.back() = kept->frame.get();
        }
      }
      if (views_.back()->count == 0) return false;
      for (int v : s.vars) yielded[v] = true;
    }
    return true;
  }

  // One scan, by the operator its relation takes, and what every scan does once its rows are
  // read: drop repeated rows where they are common, and record what was read.
  Frame scan(const ScanInput& input) {
    const StageClock::time_point start = StageClock::now();
    const Relation& relation = context_.relations[input.scan.relation];
    Frame frame = relation.textOnly ? ScanText(context_, input) : ScanIds(context_, input);
    const std::size_t to = std::min(input.range.to, relation.rows), from = std::min(input.range.from, to);
    // Repeated input rows would multiply through every join: where a sample of the rows shows
    // them, keep one of each. (A relation without repeats yields distinct rows: the columns a
    // scan drops hold a constant or repeat another.) A scan of every row that tests none away
    // and finds no repeat shows that the relation holds none.
    bool noRepeats = !relation.mayRepeat;
    if (frame.count > 1 && relation.mayRepeat && RepeatsOften(frame)) {
      const std::size_t before = frame.count;
      Deduplicate(frame);
      noRepeats = frame.count == before && from == 0 && to == relation.rows &&
                  frame.count == relation.rows;
    }
    record_.scans.push_back({to - from, frame.count, SecondsSince(start), noRepeats});
    return frame;
  }

  // Joins the scans in the planned order; each scan's rows go once joined (a kept scan's stay
  // in its keep).
  Frame joinAll() {
    const JoinOrder& order = record_.order;
    KeptScans::Scan* keptFirst = kept(order.first);
    const Frame* first = views_[order.first];
    Frame current;
    if (keptFirst == nullptr) current = std::move(scans_[order.first]);
    for (const JoinStep& step : order.steps) {
      const Frame& left = keptFirst != nullptr ? *first : current;
      if (left.count == 0) break;
      const StageClock::time_point start = StageClock::now();
      Execution::Join done;
      Frame joined = HashJoin(context_, left, *views_[step.scan], step, done, {keptFirst, kept(step.scan)});
      current = std::move(joined);
      keptFirst = nullptr;
      done.seconds = SecondsSince(start);
      record_.joins.push_back(done);
      scans_[step.scan] = Frame{};
    }
    if (keptFirst != nullptr) {  // a rule of one scan, which is kept: its rows are copied
      current = first->columnsOnly();
      current.count = first->count;
      current.data.append(first->data.begin(), first->data.end());
    }
    return current;
  }

  // The keep that scan `a`'s rows are in, or null.
  KeptScans::Scan* kept(std::size_t a) const {
    if (keep_ == nullptr || views_[a] == &scans_[a]) return nullptr;
    return &keep_->scans[a];
  }

  // The head's rows of the joined ones. Shares of the rows are projected on threads, each
  // straight into its place; rows that are the head's as they stand are taken as they are.
  PodVector<Id> project(Frame& frame) {
    const StageClock::time_point start = StageClock::now();
    PodVector<Id> rows;
    std::vector<int> at;  // the frame position of each output, or -1 for a constant
    for (const PlanOperand& o : plan_.output) at.push_back(o.isConstant() ? -1 : frame.position(o.var));
    bool same = at.size() == frame.width();  // the frame's rows are the head's, as they stand
    for (std::size_t k = 0; k < at.size() && same; ++k) same = at[k] == static_cast<int>(k);
    if (same && !at.empty()) {
      rows = std::move(frame.data);
      rows.resize(frame.count * at.size());
      record_.projectSeconds = SecondsSince(start);
      return rows;
    }
    const std::size_t width = at.size();
    const Parallelism& parallelism = context_.parallelism;
    const std::size_t shares = frame.count < parallelism.minRows ? 1 : std::max(parallelism.threads, 1u);
    rows.reserve(frame.count * width);
    PopulatePages(rows.data(), frame.count * width * sizeof(Id), static_cast<unsigned>(shares));
    Id* const out = rows.extend(frame.count * width);
    RunOnThreads(shares, [&](std::size_t t) {
      for (std::size_t i = frame.count * t / shares; i < frame.count * (t + 1) / shares; ++i)
        for (std::size_t k = 0; k < width; ++k)
          out[i * width + k] = at[k] < 0 ? plan_.output[k].value : frame.row(i)[at[k]];
    });
    record_.projectSeconds = SecondsSince(start);
    return rows;
  }

  OperatorContext context_;              // what every operator reads
  const RulePlan& plan_;                 // the plan run
  Execution& record_;                    // what ran
  const std::vector<RowRange>* ranges_;  // per scan, or null: every row
  KeptScans* keep_;                      // the rule's kept scans, or null
  std::vector<Frame> scans_;             // per scan run: its rows, unless they are kept
  std::vector<const Frame*> views_;      // per scan run: where its rows are
};

}  // namespace

PodVector<Id> DeriveRows(const RulePlan& plan, const std::vector<Relation>& relations,
                         ValueStore& store, Execution& record,
                         const std::vector<RowRange>* ranges, Progress* progress,
                         Parallelism parallelism, KeptScans* keep) {
  return Executor(plan, relations, store, record, ranges, progress, parallelism, keep).run();
}

std::size_t DeriveLines(const RulePlan& plan, const std::vector<Relation>& relations,
                        ValueStore& store, Execution& record, PodVector<char>& text,
                        bool& emptyValue, Progress* progress, Parallelism parallelism) {
  return Executor(plan, relations, store, record, nullptr, progress, parallelism, nullptr)
      .runAsLines(text, emptyValue);
}

Relation DistinctRows(const RulePlan& plan, const std::vector<Relation>& relations, ValueStore& store) {
  Execution record;
  const PodVector<Id> rows = DeriveRows(plan, relations, store, record);
  const std::size_t width = plan.output.size();
  Relation distinct;
  distinct.columns.resize(width);
  for (std::size_t i = 0; width > 0 && i + width <= rows.size(); i += width) distinct.append(&rows[i]);
  SortUnique(distinct, store);
  return distinct;
}

void NoteRepeats(const RulePlan& plan, const Execution& record, std::vector<Relation>& relations) {
  for (std::size_t a = 0; a < record.scans.size(); ++a)
    if (record.scans[a].noRepeats) relations[plan.scans[a].relation].mayRepeat = false;
}

}  // namespace ruletab
