#include "join.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <string>

#include "rule.h"
#include "table.h"

namespace ruletab {

namespace {

// ---------------------------------------------------------------------------------------------
// Conditions as row tests

enum class Op { kEq, kLt, kLe, kGt, kGe };
enum class Mode { kBytes, kNumeric, kByLeft };  // kByLeft: chosen by the left value's first byte

struct Operand {
  int var = -1;  // a variable, or -1 for the constant `value`
  Id value = 0;
};

struct Filter {
  Op op;
  Mode mode;
  Operand left, right;
  bool applied = false;  // tested at some stage already
};

// Leading integers of values, parsed once per value.
class Numbers {
 public:
  explicit Numbers(const ValueStore& store) : store_(store) {}

  int compare(Id a, Id b) {
    const Entry x = get(a);  // copies: the second lookup may grow the cache
    const Entry y = get(b);
    if (x.small && y.small) return (x.value > y.value) - (x.value < y.value);
    return CompareLeadingIntegers(store_.text(a), store_.text(b));
  }

 private:
  struct Entry {
    bool known = false;
    bool small = false;  // fits in 18 digits
    std::int64_t value = 0;
  };

  const Entry& get(Id id) {
    if (id >= cache_.size()) cache_.resize(std::max<std::size_t>(cache_.size() * 2, id + 1));
    Entry& e = cache_[id];
    if (e.known) return e;
    e.known = true;
    std::string_view s = store_.text(id);
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    while (i < s.size() && s[i] == '0') ++i;
    std::size_t digits = 0;
    std::int64_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
      if (digits < 18) value = value * 10 + (s[i] - '0');
    e.small = digits <= 18;
    e.value = negative ? -value : value;
    return e;
  }

  const ValueStore& store_;
  std::vector<Entry> cache_;
};

class Tester {
 public:
  Tester(const ValueStore& store) : store_(store), numbers_(store) {}

  bool passes(const Filter& f, Id a, Id b) {
    if (f.op == Op::kEq) return a == b;
    int cmp;
    Mode mode = f.mode;
    if (mode == Mode::kByLeft) {
      const ValueStore::Head& left = store_.head(a);
      const char first = left.length == 0 ? '\0' : static_cast<char>(left.prefix >> 56);
      if (first == '\'') mode = Mode::kBytes;
      else if (first >= '0' && first <= '9') mode = Mode::kNumeric;
      else return true;  // neither a quote nor a digit: no comparison, the row stays
    }
    cmp = mode == Mode::kBytes ? CompareBytes(store_.text(a), store_.text(b))
                               : numbers_.compare(a, b);
    switch (f.op) {
      case Op::kLt: return cmp < 0;
      case Op::kLe: return cmp <= 0;
      case Op::kGt: return cmp > 0;
      default: return cmp >= 0;
    }
  }

 private:
  const ValueStore& store_;
  Numbers numbers_;
};

// ---------------------------------------------------------------------------------------------
// The plan: variables, atom scans, filters and the head projection, from names alone

struct Plan {
  bool empty = false;               // no row can be derived, whatever the data
  bool refused = false;             // the projection is one column short of the head
  std::vector<std::string> vars;    // distinct working-column names, ascending
  std::vector<std::optional<Id>> constant;  // per variable: its value, for constant names
  struct Scan {
    std::size_t relation;
    std::vector<int> columnVar;     // per column of the relation
  };
  std::vector<Scan> scans;
  std::vector<Filter> filters;
  std::vector<Operand> output;      // the head projection
};

Plan Nothing() {
  Plan plan;
  plan.empty = true;
  return plan;
}

Plan MakePlan(const Rule& rule, const TableList& schemas, const std::vector<Relation>& relations,
              ValueStore& store) {
  Plan plan;
  const std::vector<std::string> atoms = rule.getBodyAtoms();
  if (atoms.empty()) plan.empty = true;

  // The working columns, renamed by the terms with one running index across all atoms.
  std::vector<std::string> names;
  std::vector<std::size_t> firstColumn;
  std::size_t k = 0;  // running column index across all atoms
  for (const std::string& atom : atoms) {
    long t = schemas.indexOf(Rule::AtomTable(atom));
    if (t < 0 || relations[t].rows == 0) return Nothing();
    plan.scans.push_back({static_cast<std::size_t>(t), {}});
    firstColumn.push_back(names.size());
    for (std::size_t j = 0; j < schemas[t].columnNumber(); ++j) names.push_back(schemas[t][j].name());
    for (const Rule::Term& term : Rule::AtomTerms(atom)) {
      if (k < names.size()) names[k] = term.text;
      ++k;
    }
  }

  // One variable per distinct name. A join projected on the empty name alone has no columns.
  std::map<std::string, int> varOf;
  for (const std::string& name : names) varOf.emplace(name, 0);
  if (varOf.size() == 1 && varOf.begin()->first.empty()) return Nothing();
  for (auto& [name, index] : varOf) {
    index = static_cast<int>(plan.vars.size());
    plan.vars.push_back(name);
    Id id;
    if (Rule::Var(name)) plan.constant.emplace_back();
    else if (store.find(name, id)) plan.constant.emplace_back(id);
    else return Nothing();  // no stored value equals this constant
  }
  for (std::size_t a = 0; a < plan.scans.size(); ++a) {
    std::size_t columns = schemas[plan.scans[a].relation].columnNumber();
    for (std::size_t j = 0; j < columns; ++j)
      plan.scans[a].columnVar.push_back(varOf.at(names[firstColumn[a] + j]));
  }

  // The columns the conditions see: the variables, then one per binding.
  struct Slot {
    std::string name;
    Operand operand;
  };
  std::vector<Slot> slots;
  for (std::size_t v = 0; v < plan.vars.size(); ++v)
    slots.push_back({plan.vars[v], plan.constant[v] ? Operand{-1, *plan.constant[v]}
                                                    : Operand{static_cast<int>(v), 0}});
  auto slotOf = [&](const std::string& name) -> const Operand* {
    for (const Slot& slot : slots)
      if (slot.name == name) return &slot.operand;
    return nullptr;
  };
  auto constant = [&](const std::string& text) { return Operand{-1, store.keep(text)}; };

  for (const std::string& text : rule.getConditions()) {
    std::optional<Condition> c = ParseCondition(text);
    if (!c) continue;
    const std::string& l = c->left;
    const std::string& r = c->right;
    const bool lconst = !Rule::Var(l), rconst = !Rule::Var(r);
    if (lconst && rconst) continue;
    if (c->op == "=") {
      const std::string& var = lconst ? r : l;
      if (lconst || rconst) {
        const Operand* slot = slotOf(var);
        if (var == kUnknown || slot == nullptr)
          slots.push_back({var, constant(lconst ? l : r)});  // a binding
        else
          plan.filters.push_back({Op::kEq, Mode::kBytes, *slot, constant(lconst ? l : r)});
      } else {
        const Operand* a = slotOf(l);
        const Operand* b = slotOf(r);
        if (a == nullptr || b == nullptr) return Nothing();
        plan.filters.push_back({Op::kEq, Mode::kBytes, *a, *b});
      }
      continue;
    }
    Op op = c->op == "<" ? Op::kLt : c->op == "<=" ? Op::kLe : c->op == ">" ? Op::kGt : Op::kGe;
    if (lconst || rconst) {
      const Operand* slot = slotOf(lconst ? r : l);
      if (slot == nullptr) return Nothing();
      Mode mode = Rule::Str(lconst ? l : r) ? Mode::kBytes : Mode::kNumeric;
      plan.filters.push_back(lconst ? Filter{op, mode, constant(l), *slot}
                                    : Filter{op, mode, *slot, constant(r)});
    } else {
      const Operand* a = slotOf(l);
      const Operand* b = slotOf(r);
      if (a == nullptr || b == nullptr) return Nothing();
      plan.filters.push_back({op, Mode::kByLeft, *a, *b});
    }
  }

  // The head projection: the head table's column names, cut as a name list is cut.
  const Table& head = *rule.getHeadTable();
  std::vector<std::string> list;
  for (std::size_t j = 0; j < head.columnNumber(); ++j) list.push_back(head[j].name());
  if (!list.empty() && list.back().empty()) list.pop_back();  // a trailing "," adds no name
  if (list.empty()) return Nothing();
  for (const std::string& name : list) {
    const Operand* slot = slotOf(name);
    if (slot == nullptr) return Nothing();
    plan.output.push_back(*slot);
  }
  plan.refused = list.size() != head.columnNumber();
  return plan;
}

// ---------------------------------------------------------------------------------------------
// Frames: rows of variable values, and the hash index that joins them

// What one value of a join's result costs until the head is merged: the value, its room to
// grow, and its share of the sort's keys.
constexpr std::size_t kBytesPerValue = 4 * sizeof(Id);

struct Frame {
  std::vector<int> vars;   // the variable of each position
  std::vector<int> where;  // variable -> its position, or -1
  std::vector<Id> data;    // row-major
  std::size_t count = 0;   // rows (also when there are no positions)

  std::size_t width() const { return vars.size(); }
  const Id* row(std::size_t i) const { return data.data() + i * vars.size(); }
  int position(int var) const {
    return static_cast<std::size_t>(var) < where.size() ? where[var] : -1;
  }
  void add(int var) {
    if (static_cast<std::size_t>(var) >= where.size()) where.resize(var + 1, -1);
    where[var] = static_cast<int>(vars.size());
    vars.push_back(var);
  }
  Frame columnsOnly() const {
    Frame f;
    f.vars = vars;
    f.where = where;
    return f;
  }
};

std::uint64_t HashKey(const Id* row, const std::vector<int>& positions) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  for (int p : positions) h = (h ^ row[p]) * 0xff51afd7ed558ccdull;
  return h ^ (h >> 29);
}

bool SameKey(const Id* a, const std::vector<int>& pa, const Id* b, const std::vector<int>& pb) {
  for (std::size_t i = 0; i < pa.size(); ++i)
    if (a[pa[i]] != b[pb[i]]) return false;
  return true;
}

// The rows of a frame grouped by the hash of their values at `positions`: each bucket's rows
// lie next to each other, each with a tag (the value itself when the key is one value), so a
// lookup reads one bucket and compares tags before it touches a row.
class HashIndex {
 public:
  HashIndex(const Frame& frame, std::vector<int> positions)
      : frame_(frame), positions_(std::move(positions)) {
    while ((std::size_t{1} << bits_) < frame.count) ++bits_;
    std::vector<std::uint64_t> hashes(frame.count);
    starts_.assign((std::size_t{1} << bits_) + 1, 0);
    for (std::size_t i = 0; i < frame.count; ++i) {
      hashes[i] = HashKey(frame.row(i), positions_);
      ++starts_[bucket(hashes[i]) + 1];
    }
    for (std::size_t b = 1; b < starts_.size(); ++b) starts_[b] += starts_[b - 1];
    entries_.resize(frame.count);
    std::vector<std::uint32_t> fill(starts_.begin(), starts_.end() - 1);
    for (std::size_t i = 0; i < frame.count; ++i)
      entries_[fill[bucket(hashes[i])]++] = {tag(frame.row(i), positions_, hashes[i]),
                                             static_cast<std::uint32_t>(i)};
  }

  std::uint64_t hash(const Id* row, const std::vector<int>& positions) const {
    return HashKey(row, positions);
  }
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&starts_[bucket(hash)]); }

  // Calls f(i) for every row i whose key equals `row`'s at `positions`, in row order.
  template <class F>
  void forEachMatch(const Id* row, const std::vector<int>& positions, std::uint64_t hash,
                    F f) const {
    const std::size_t b = bucket(hash);
    const std::uint32_t t = tag(row, positions, hash);
    const bool exact = positions.size() == 1;  // the tag is the key itself
    for (std::uint32_t e = starts_[b]; e < starts_[b + 1]; ++e)
      if (entries_[e].tag == t &&
          (exact || SameKey(frame_.row(entries_[e].row), positions_, row, positions)))
        f(entries_[e].row);
  }

 private:
  struct Entry {
    std::uint32_t tag;
    std::uint32_t row;
  };

  std::size_t bucket(std::uint64_t hash) const { return bits_ == 0 ? 0 : hash >> (64 - bits_); }
  static std::uint32_t tag(const Id* row, const std::vector<int>& positions, std::uint64_t hash) {
    return positions.size() == 1 ? row[positions[0]] : static_cast<std::uint32_t>(hash);
  }

  const Frame& frame_;
  std::vector<int> positions_;
  unsigned bits_ = 0;
  std::vector<std::uint32_t> starts_;  // bucket -> its first entry; one more at the end
  std::vector<Entry> entries_;
};

// Keeps the first of every set of equal rows of one or two values: each row packed into one
// 64-bit word in an open-addressing set (no id is 0xffffffff, so no row packs to kEmpty).
void DeduplicateNarrow(Frame& frame) {
  constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::size_t size = 16;
  while (size < 2 * frame.count) size *= 2;
  std::vector<std::uint64_t> set(size, kEmpty);
  const std::size_t width = frame.width();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < frame.count; ++i) {
    const Id* row = frame.row(i);
    const std::uint64_t word = width == 1 ? row[0] : std::uint64_t{row[0]} << 32 | row[1];
    std::uint64_t h = word * 0x9e3779b97f4a7c15ull;
    std::size_t slot = (h ^ (h >> 32)) & (size - 1);
    while (set[slot] != kEmpty && set[slot] != word) slot = (slot + 1) & (size - 1);
    if (set[slot] == word) continue;
    set[slot] = word;
    std::copy(row, row + width, frame.data.begin() + kept * width);
    ++kept;
  }
  frame.count = kept;
  frame.data.resize(kept * width);
}

// Keeps the first of every set of equal rows.
void Deduplicate(Frame& frame) {
  if (frame.width() == 0) {
    frame.count = std::min<std::size_t>(frame.count, 1);
    return;
  }
  if (frame.width() <= 2) {
    DeduplicateNarrow(frame);
    return;
  }
  std::vector<int> all(frame.width());
  for (std::size_t p = 0; p < all.size(); ++p) all[p] = static_cast<int>(p);
  HashIndex index(frame, all);
  Frame kept = frame.columnsOnly();
  for (std::size_t i = 0; i < frame.count; ++i) {
    std::size_t first = i;
    index.forEachMatch(frame.row(i), all, index.hash(frame.row(i), all),
                       [&](std::uint32_t j) { first = std::min<std::size_t>(first, j); });
    if (first == i) {
      kept.data.insert(kept.data.end(), frame.row(i), frame.row(i) + frame.width());
      ++kept.count;
    }
  }
  frame = std::move(kept);
}

// ---------------------------------------------------------------------------------------------
// Evaluation

class Evaluation {
 public:
  Evaluation(Plan& plan, const std::vector<Relation>& relations, const ValueStore& store)
      : plan_(plan), relations_(relations), tester_(store) {}

  // The head rows, `plan.output.size()` values each, with duplicates.
  std::vector<Id> run() {
    std::vector<Id> rows;
    if (plan_.empty || !constantFiltersPass()) return rows;
    std::vector<Frame> scans;
    for (std::size_t a = 0; a < plan_.scans.size(); ++a) {
      scans.push_back(scan(a));
      if (scans.back().count == 0) return rows;
    }
    Frame frame = joinAll(scans);
    std::vector<int> at;  // the frame position of each output, or -1 for a constant
    for (const Operand& o : plan_.output) at.push_back(o.var < 0 ? -1 : frame.position(o.var));
    rows.reserve(frame.count * at.size());
    for (std::size_t i = 0; i < frame.count; ++i)
      for (std::size_t k = 0; k < at.size(); ++k)
        rows.push_back(at[k] < 0 ? plan_.output[k].value : frame.row(i)[at[k]]);
    return rows;
  }

 private:
  bool constantFiltersPass() {
    for (Filter& f : plan_.filters)
      if (f.left.var < 0 && f.right.var < 0) {
        f.applied = true;
        if (!tester_.passes(f, f.left.value, f.right.value)) return false;
      }
    return true;
  }

  // A filter with the positions of its variables in the rows it is tested on (-1: constant).
  struct Bound {
    Filter* filter;
    int left, right;
  };
  static Bound Locate(Filter& f, const Frame& frame) {
    return {&f, f.left.var < 0 ? -1 : frame.position(f.left.var),
            f.right.var < 0 ? -1 : frame.position(f.right.var)};
  }
  bool passes(const Bound& b, const Id* row) {
    const Filter& f = *b.filter;
    return tester_.passes(f, b.left < 0 ? f.left.value : row[b.left],
                          b.right < 0 ? f.right.value : row[b.right]);
  }

  bool bound(const Filter& f, const Frame& frame) const {
    return (f.left.var < 0 || frame.position(f.left.var) >= 0) &&
           (f.right.var < 0 || frame.position(f.right.var) >= 0);
  }

  // The rows of one atom's relation that pass every test its columns alone decide, as values
  // of the atom's variables.
  Frame scan(std::size_t a) {
    const Plan::Scan& s = plan_.scans[a];
    const Relation& relation = relations_[s.relation];
    Frame frame;
    std::vector<std::size_t> source;  // the column each variable's value comes from
    std::vector<std::pair<std::size_t, Id>> constants;
    std::vector<std::pair<std::size_t, std::size_t>> equal;
    for (std::size_t j = 0; j < s.columnVar.size(); ++j) {
      int v = s.columnVar[j];
      if (plan_.constant[v]) {
        constants.push_back({j, *plan_.constant[v]});
      } else if (int p = frame.position(v); p >= 0) {
        equal.push_back({source[p], j});
      } else {
        frame.add(v);
        source.push_back(j);
      }
    }
    std::vector<Bound> local;
    for (Filter& f : plan_.filters)
      if (!f.applied && bound(f, frame)) local.push_back(Locate(f, frame));

    std::vector<Id> row(frame.width());
    for (std::size_t r = 0; r < relation.rows; ++r) {
      bool ok = true;
      for (auto [j, value] : constants) ok = ok && relation.columns[j][r] == value;
      for (auto [i, j] : equal) ok = ok && relation.columns[i][r] == relation.columns[j][r];
      if (!ok) continue;
      for (std::size_t p = 0; p < source.size(); ++p) row[p] = relation.columns[source[p]][r];
      for (const Bound& b : local) ok = ok && passes(b, row.data());
      if (!ok) continue;
      frame.data.insert(frame.data.end(), row.begin(), row.end());
      ++frame.count;
    }
    for (const Bound& b : local) b.filter->applied = true;
    return frame;
  }

  // Whether a variable is still needed once the scans in `done` are joined.
  bool needed(int v, const std::vector<Frame>& scans, const std::vector<bool>& done) {
    for (const Operand& o : plan_.output)
      if (o.var == v) return true;
    for (const Filter& f : plan_.filters)
      if (!f.applied && (f.left.var == v || f.right.var == v)) return true;
    for (std::size_t a = 0; a < scans.size(); ++a)
      if (!done[a] && scans[a].position(v) >= 0) return true;
    return false;
  }

  Frame joinAll(std::vector<Frame>& scans) {
    std::vector<bool> done(scans.size(), false);
    auto pick = [&](const Frame* current) {
      std::size_t best = scans.size();
      bool bestShares = false;
      for (std::size_t a = 0; a < scans.size(); ++a) {
        if (done[a]) continue;
        bool shares = false;
        for (int v : scans[a].vars) shares = shares || (current && current->position(v) >= 0);
        if (best == scans.size() || (shares && !bestShares) ||
            (shares == bestShares && scans[a].count < scans[best].count)) {
          best = a;
          bestShares = shares;
        }
      }
      return best;
    };
    std::size_t first = pick(nullptr);
    done[first] = true;
    Frame current = std::move(scans[first]);
    for (std::size_t step = 1; step < scans.size() && current.count > 0; ++step) {
      std::size_t a = pick(&current);
      done[a] = true;
      current = join(current, scans[a], scans, done, step + 1 < scans.size());
      scans[a] = Frame{};
    }
    return current;
  }

  // Joins `left` with `right` on their shared variables, applies the filters that become
  // bound, and keeps the variables still needed.
  Frame join(const Frame& left, const Frame& right, const std::vector<Frame>& scans,
             const std::vector<bool>& done, bool more) {
    std::vector<int> leftKeys, rightKeys;
    Frame both = left.columnsOnly();
    for (std::size_t p = 0; p < right.vars.size(); ++p) {
      int q = left.position(right.vars[p]);
      if (q >= 0) {
        leftKeys.push_back(q);
        rightKeys.push_back(static_cast<int>(p));
      } else {
        both.add(right.vars[p]);
      }
    }
    std::vector<Bound> now;
    for (Filter& f : plan_.filters)
      if (!f.applied && bound(f, both)) {
        now.push_back(Locate(f, both));
        f.applied = true;
      }
    std::vector<std::size_t> extra;  // the right side's positions that `both` adds
    for (std::size_t p = 0; p < right.vars.size(); ++p)
      if (left.position(right.vars[p]) < 0) extra.push_back(p);
    Frame out;
    std::vector<int> keep;  // positions of `both` that stay
    for (std::size_t p = 0; p < both.vars.size(); ++p)
      if (needed(both.vars[p], scans, done)) {
        out.add(both.vars[p]);
        keep.push_back(static_cast<int>(p));
      }

    std::vector<Id> row(both.width());
    auto emit = [&](const Id* l, const Id* r) {
      std::copy(l, l + left.width(), row.begin());
      std::size_t w = left.width();
      for (std::size_t p : extra) row[w++] = r[p];
      for (const Bound& b : now)
        if (!passes(b, row.data())) return;
      for (int p : keep) out.data.push_back(row[p]);
      if (++out.count % 65536 == 0) CheckMemory(out.data.capacity(), kBytesPerValue);
    };
    out.data.reserve(std::max(left.count, right.count) * out.width());
    if (leftKeys.empty()) {
      if (right.count != 0 && left.count > SIZE_MAX / right.count) throw std::bad_alloc();
      CheckMemory(left.count * right.count, kBytesPerValue * out.width());
      for (std::size_t i = 0; i < left.count; ++i)
        for (std::size_t j = 0; j < right.count; ++j) emit(left.row(i), right.row(j));
    } else {
      // Index the smaller side; probe with the other in batches, prefetching their buckets.
      const bool indexRight = right.count <= left.count;
      const Frame& built = indexRight ? right : left;
      const Frame& probe = indexRight ? left : right;
      const std::vector<int>& probeKeys = indexRight ? leftKeys : rightKeys;
      HashIndex index(built, indexRight ? rightKeys : leftKeys);
      constexpr std::size_t kBatch = 16;
      std::uint64_t hashes[kBatch];
      for (std::size_t start = 0; start < probe.count; start += kBatch) {
        const std::size_t n = std::min(kBatch, probe.count - start);
        for (std::size_t k = 0; k < n; ++k) {
          hashes[k] = index.hash(probe.row(start + k), probeKeys);
          index.prefetch(hashes[k]);
        }
        for (std::size_t k = 0; k < n; ++k) {
          const Id* p = probe.row(start + k);
          index.forEachMatch(p, probeKeys, hashes[k], [&](std::uint32_t m) {
            if (indexRight) emit(p, built.row(m));
            else emit(built.row(m), p);
          });
        }
      }
    }
    if (more && out.width() < both.width()) Deduplicate(out);
    return out;
  }

  Plan& plan_;
  const std::vector<Relation>& relations_;
  Tester tester_;
};

}  // namespace

void EvalFast(const Rule& rule, const TableList& schemas, std::vector<Relation>& relations,
              ValueStore& store, std::ostream& console) {
  Plan plan = MakePlan(rule, schemas, relations, store);
  std::vector<Id> rows = Evaluation(plan, relations, store).run();
  const Table& headSchema = *rule.getHeadTable();
  Relation& head = relations[&headSchema - &schemas[0]];
  const std::size_t width = plan.output.size();
  if (plan.refused) {  // every distinct row is refused, one message each
    Relation derived;
    derived.columns.resize(width);
    for (std::size_t i = 0; i < rows.size(); i += width) derived.append(&rows[i]);
    SortUnique(derived, store);
    for (std::size_t i = 0; i < derived.rows; ++i) console << "Rossz muvelet\n";
    if (derived.rows > 0) rule.warnRefusedRows(headSchema);
  } else if (!rows.empty()) {
    Id empty;
    if (width == 1 && store.find("", empty) && std::find(rows.begin(), rows.end(), empty) != rows.end())
      rule.warnEmptyValue(headSchema);
    const std::size_t added = rows.size() / width;
    for (std::size_t j = 0; j < width; ++j) {
      std::vector<Id>& column = head.columns[j];
      column.reserve(column.size() + added);
      for (std::size_t i = j; i < rows.size(); i += width) column.push_back(rows[i]);
    }
    head.rows += added;
  }
  rows = {};
  SortUnique(head, store);
  head.verbatim = {};
}

}  // namespace ruletab
