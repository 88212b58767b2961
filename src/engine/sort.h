// Sorting relations into the order of every table a rule writes to: rows by their values joined
// without separator (unsigned bytes, a proper prefix first), rows with the same joined text
// column by column (CompareJoined, front/values.h), each row kept once.
//
// Rows are ordered first by the first 16 bytes of their joined text, taken from the values'
// stored heads (a radix sort, most significant byte first, of the keys packed down to the bits
// that tell them apart; in place at the first level, through a bucket's worth of scratch room
// below it); then, for every run of rows that agree so far, by a window of 8 bytes at a time (a
// radix sort on the window, then the same one window further on). Pairs, and runs whose joined
// text ends inside the window, are finished by comparing the rows in full.
//
// SortUnique sorts the rows of ids of a relation; SortText sorts the lines of one that is text
// only, in the same order, without making ids, and copies them in that order into a text the
// relation then owns. Threads share the keys, the counts and the buckets; the result does not
// depend on how many there are. A sort only reads the store its relation's ids name.
#ifndef RULETAB_ENGINE_SORT_H_
#define RULETAB_ENGINE_SORT_H_

#include <cstdint>

#include "base/pod_vector.h"
#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/value_store.h"

namespace ruletab {

// Sorts the rows by their values joined without separator (unsigned bytes, a proper prefix
// first), rows with the same joined text column by column, and drops rows equal in every
// column: the order and content Table::LexSort gives.
// Threads sort shares of the rows as `parallelism` allows; the result is the same for any number.
// `extra` holds more rows, row-major, arity() values each, sorted in with the relation's own:
// rows of up to three values are then never copied into the columns before they are sorted.
// The sort takes them: `extra` is left empty, its memory given back as soon as they are read.
void SortUnique(Relation& relation, const ValueStore& store, Parallelism parallelism = {},
                PodVector<Id>* extra = nullptr);

// Sorts a text-only relation's rows as text, into the order and content SortUnique gives,
// without making ids for them: the relation is then textSorted. Threads share the keys and the
// sort as `parallelism` allows.
void SortText(Relation& relation, Parallelism parallelism = {});

// The bits of `word` that `mask` selects, in their order, at the bottom of the result, where
// each byte of `mask` selects the low bits of its byte (0, 1, 3, 7, ..., 0xff): how a sort
// packs its keys down to the bits that tell them apart. `fast` takes the processor's
// instruction for it, where it has a fast one.
std::uint64_t GatherLowBits(std::uint64_t word, std::uint64_t mask, bool fast = true);

}  // namespace ruletab

#endif  // RULETAB_ENGINE_SORT_H_
