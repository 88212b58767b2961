#include "engine/fixpoint.h"

#include <algorithm>
#include <new>

#include "engine/executor.h"
#include "engine/head_merge.h"

namespace ruletab {

namespace {

constexpr std::uint64_t kSeed = 0x9e3779b97f4a7c15ull;

std::uint64_t Mix(std::uint64_t h, Id value) {
  h = (h ^ value) * 0xff51afd7ed558ccdull;
  return h ^ (h >> 32);
}

}  // namespace

RowSet::RowSet(const Relation& relation) {
  slots_.assign(64, 0);
  for (std::size_t r = 0; r < relation.rows; ++r) {
    std::vector<Id> values(relation.arity());
    for (std::size_t j = 0; j < values.size(); ++j) values[j] = relation.columns[j][r];
    std::size_t i = hash(values.data(), values.size()) & (slots_.size() - 1);
    bool found = false;
    for (; slots_[i] != 0; i = (i + 1) & (slots_.size() - 1))
      if (holds(relation, slots_[i] - 1, values.data())) {
        found = true;
        break;
      }
    if (!found) insert(relation, r);
  }
}

std::uint64_t RowSet::hash(const Id* row, std::size_t width) const {
  std::uint64_t h = kSeed;
  for (std::size_t j = 0; j < width; ++j) h = Mix(h, row[j]);
  return h;
}

std::uint64_t RowSet::hash(const Relation& relation, std::size_t row) const {
  std::uint64_t h = kSeed;
  for (const std::vector<Id>& column : relation.columns) h = Mix(h, column[row]);
  return h;
}

bool RowSet::holds(const Relation& relation, std::size_t row, const Id* values) const {
  for (std::size_t j = 0; j < relation.arity(); ++j)
    if (relation.columns[j][row] != values[j]) return false;
  return true;
}

void RowSet::insert(const Relation& relation, std::size_t row) {
  if (row >= 0xffffffffull) throw std::bad_alloc();
  if ((used_ + 1) * 2 > slots_.size()) grow(relation);
  std::size_t i = hash(relation, row) & (slots_.size() - 1);
  while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = static_cast<std::uint32_t>(row + 1);
  ++used_;
}

void RowSet::grow(const Relation& relation) {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(old.size() * 2, 0);
  for (std::uint32_t s : old) {
    if (s == 0) continue;
    std::size_t i = hash(relation, s - 1) & (slots_.size() - 1);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = s;
  }
}

std::size_t RowSet::merge(Relation& relation, const PodVector<Id>& rows) {
  const std::size_t width = relation.arity();
  if (width == 0) return 0;
  const bool mayRepeat = relation.mayRepeat;  // the rows appended here repeat nothing
  std::size_t added = 0;
  for (std::size_t at = 0; at + width <= rows.size(); at += width) {
    const Id* values = rows.data() + at;
    std::size_t i = hash(values, width) & (slots_.size() - 1);
    bool found = false;
    for (; slots_[i] != 0; i = (i + 1) & (slots_.size() - 1))
      if (holds(relation, slots_[i] - 1, values)) {
        found = true;
        break;
      }
    if (found) continue;
    relation.append(values);
    insert(relation, relation.rows - 1);
    ++added;
  }
  if (added > 0) relation.verbatim = {};
  relation.mayRepeat = mayRepeat;
  return added;
}

PassResult RunSemiNaive(const AnalysedRule& rule, const RulePlan& plan,
                        std::vector<Relation>& relations, ValueStore& store, RowSet& head,
                        std::vector<std::size_t>& seen, std::ostream& console,
                        const RuleWarnings& warn, Parallelism parallelism) {
  PassResult result;
  const std::size_t width = plan.output.size();
  std::vector<std::size_t> now;  // per scan: the rows of its relation as this run starts
  for (const ScanPlan& scan : plan.scans) now.push_back(relations[scan.relation].rows);
  const bool firstRun = seen.size() != now.size();

  PodVector<Id> rows;
  auto derive = [&](const std::vector<RowRange>* ranges) {
    Execution record;
    PodVector<Id> more = DeriveRows(plan, relations, store, record, ranges, nullptr, parallelism);
    NoteRepeats(plan, record, relations);
    rows.append(more.begin(), more.end());
  };
  if (firstRun || plan.refused) {
    derive(nullptr);
  } else {
    for (std::size_t a = 0; a < now.size(); ++a) {
      if (seen[a] >= now[a]) continue;
      std::vector<RowRange> ranges(now.size());
      for (std::size_t b = 0; b < now.size(); ++b) ranges[b].to = now[b];
      ranges[a].from = seen[a];
      derive(&ranges);
    }
  }
  seen = now;
  result.derived = width == 0 ? 0 : rows.size() / width;
  if (plan.refused) {
    result.refused = Refuse(rows, width, store, console);
    if (result.refused > 0) WarnRefusedRows(warn, rule.head.table);
    return result;
  }
  Id empty;
  if (width == 1 && store.find("", empty) && std::find(rows.begin(), rows.end(), empty) != rows.end())
    WarnEmptyValue(warn, rule.head.table);
  result.added = head.merge(relations[plan.head], rows);
  return result;
}

}  // namespace ruletab
