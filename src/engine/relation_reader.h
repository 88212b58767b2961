// Reading the table blocks of the input into relations.
//
// Reading keeps what the input already is wherever it can. While every data line of a table
// follows the one before directly, was cut into all its fields and ends with a bare line feed,
// its rows are verbatim: the relation keeps a view of their text (Relation::verbatim), and a
// table that needs no ids yet (relation.h) is that text alone. Such plain lines are not read one
// by one: after the first, the lines ahead are checked in pieces of whole lines on threads, 64
// bytes at a time (text/byte_masks.h), and when they are all plain the reader passes over them
// at once, their values interned in rounds (intern_rounds.h) where the table needs ids. Any
// other line is read as the line reader cuts it, with its warnings; from there on the rows are
// no longer verbatim, and those before it are cut again from their text and interned.
//
// Values are interned as views of the input text, which must outlive the store; the line
// reader makes the text that the values are views of the run's own (LineReader::keep).
#ifndef RULETAB_ENGINE_RELATION_READER_H_
#define RULETAB_ENGINE_RELATION_READER_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/value_store.h"

namespace ruletab {

class LineReader;

// Reads the next table block of `in` into `relation`, as ReadBlock cuts it, interning every
// value; `name` and `columns` are set from the header. Returns whether a header was found.
// When `needsIds` says a table's name needs no ids yet (see relation.h), its verbatim rows are
// not interned: while all of them are verbatim, the relation is text only; once one is not, the
// rows before it are cut again from their text and every value is interned as usual.
// Lines of text only are checked on threads as `parallelism` allows.
bool ReadRelation(LineReader& in, ValueStore& store, std::string& name,
                  std::vector<std::string>& columns, Relation& relation,
                  const std::function<bool(std::string_view name)>& needsIds = nullptr,
                  Parallelism parallelism = {});

}  // namespace ruletab

#endif  // RULETAB_ENGINE_RELATION_READER_H_
