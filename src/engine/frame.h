// Frames: the rows of variable values that the operators of a plan hand one another. A scan
// yields a frame of its atom's variables, a join one of the variables it carries on, and the
// projection on the head reads the last one.
//
// A frame owns its values, row-major, `width()` ids a row; it knows which variable each position
// holds and, for each variable, its position. Its rows may repeat: dropping them is a step of
// its own (Deduplicate), taken where a sample of the rows shows them to be common
// (RepeatsOften), since repeated rows multiply through every join. Nothing in it refers to a
// relation or a store.
#ifndef RULETAB_ENGINE_FRAME_H_
#define RULETAB_ENGINE_FRAME_H_

#include <cstddef>
#include <vector>

#include "base/pod_vector.h"
#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/value_store.h"

namespace ruletab {

// What one value of a join's result costs until the head is merged: the value, its room to
// grow, and its share of the sort's keys.
constexpr std::size_t kBytesPerValue = 4 * sizeof(Id);

struct Frame {
  std::vector<int> vars;   // the variable of each position
  std::vector<int> where;  // variable -> its position, or -1
  PodVector<Id> data;      // row-major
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
  // A frame of the same variables, without rows.
  Frame columnsOnly() const {
    Frame f;
    f.vars = vars;
    f.where = where;
    return f;
  }
};

// A frame of `vars`, in their order, without rows.
Frame FrameOf(const std::vector<int>& vars);

// The values of `parts`, one after another, in new memory copied on up to `threads` threads,
// an equal share each, so that neither the copying nor the making of the pages falls on one
// thread. (Growing the first part in place would have the C library copy it, on this thread,
// wherever it lies among smaller blocks.)
PodVector<Id> Concatenate(const std::vector<const PodVector<Id>*>& parts, unsigned threads);

// Keeps the first of every set of equal rows.
void Deduplicate(Frame& frame);

// Whether more than one in a hundred of the frame's first rows repeat an earlier one: then
// de-duplicating pays for itself in every join the rows go through.
bool RepeatsOften(const Frame& frame);

}  // namespace ruletab

#endif  // RULETAB_ENGINE_FRAME_H_
