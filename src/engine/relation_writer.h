// Writing relations in the table text form: "name(A,B)", then one line per row, then an empty
// line, to the console and, unless it is null, to a file.
//
// A relation is written from whichever form it has. Text kept verbatim goes out as it stands
// (read again a piece at a time where it is paged, the next piece on a thread while one is
// written); sorted lines go out in runs, each row rules added put in its place among them; rows
// of ids are formatted from the values' stored heads (a short value is all in its head), in
// shares of rows on up to `threads` threads, a round of shares formatted while the one before is
// written. The rows go out in order, the same bytes for any number of threads.
//
// Everything passes through one large buffer kept for all the relations written, except large
// pieces of text, which go to the streams as they stand. The streams and the store must outlive
// the writer, which hands what it holds to the streams when it goes.
#ifndef RULETAB_ENGINE_RELATION_WRITER_H_
#define RULETAB_ENGINE_RELATION_WRITER_H_

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/relation.h"
#include "engine/value_store.h"

namespace ruletab {

// Writes relations to the console and, unless it is null, to a file, formatting large ones on
// up to `threads` threads.
class RelationWriter {
 public:
  RelationWriter(const ValueStore& store, std::ostream& console, std::ostream* file,
                 unsigned threads = 1)
      : store_(store), console_(console), file_(file), threads_(std::max(threads, 1u)) {}
  ~RelationWriter() { flush(); }

  void write(std::string_view name, const std::vector<std::string>& columns,
             const Relation& relation);
  // Hands what is buffered to the streams.
  void flush();

 private:
  void put(std::string_view text);
  void emit(std::string_view text);  // to the console and the file, as it stands
  // The rows of a textSorted relation: its lines, with the rows rules added each in its place.
  void putLinesAndRows(const Relation& relation);
  // The first `rows` rows of ids of `relation`, formatted in rounds of shares on threads.
  void putRows(const Relation& relation, std::size_t rows);

  const ValueStore& store_;
  std::ostream& console_;
  std::ostream* file_;
  unsigned threads_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::vector<std::vector<char>> shares_;  // one formatting buffer per thread, kept for reuse
};

}  // namespace ruletab

#endif  // RULETAB_ENGINE_RELATION_WRITER_H_
