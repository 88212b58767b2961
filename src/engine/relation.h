// Relations of the fast evaluation: columns of ids (value_store.h), or the text they were read
// as, for as long as no rule needs their ids.
//
// Ids are made only where a rule needs them. A table that no rule names stays the text it was
// read as; one that a single scan reads stays text until that scan keeps the rows it needs;
// one that rules only write is sorted as text, the rows they add kept beside as ids; rows that
// one scan copies into an empty table that no rule reads go there as lines of text, sorted as
// text. Interning every value of a large input would otherwise cost more than the rules.
//
// A relation owns its columns of ids and the text of its sorted lines (`ownedText`), not the
// text it was read as: `verbatim` is a view of the input, which the driver keeps for the run.
// The store its ids name, and the pages its text lies in, must outlive it.
//
// The text of a large table that rules only read may be paged (`Relation::pages`): the driver
// lets its memory go after reading it, and it is read again from the input file, a piece at a
// time, wherever it is read (ReadPiece, ForEachTextPiece). Values cut from it are interned as
// copies, never as views. The helpers below read a relation whichever form it has, paged or
// not; Materialise makes the ids of one that is text, for good.
#ifndef RULETAB_ENGINE_RELATION_H_
#define RULETAB_ENGINE_RELATION_H_

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/pod_vector.h"
#include "engine/value_store.h"
#include "text/byte_masks.h"
#include "text/text_pages.h"

namespace ruletab {

// A relation: columns of ids, all of the same length (`rows`), unless it is text only.
struct Relation {
  std::vector<std::vector<Id>> columns;
  std::size_t rows = 0;
  // The data lines as they stand in the input, line ends included, while writing the rows
  // would give exactly these bytes; empty otherwise (and once the rows change).
  std::string_view verbatim;
  // The rows are distinct and in the order SortUnique gives; appending rows clears it.
  bool distinct = false;
  // Some rows may be repeated: unknown for rows as read, until a scan of them all finds none;
  // false for SortUnique's result. Appending rows sets it.
  bool mayRepeat = true;
  // The rows are only in `verbatim`: no ids were made for them, so `columns` are empty while
  // `rows` counts the rows. A scan reads such a relation from its text and makes ids only for
  // the rows it keeps; everything else reads it through ForEachValue, or Materialise first.
  bool textOnly = false;
  // A text-only relation that rules write to, sorted as text (SortText): its rows are `lines`
  // (distinct, in SortUnique's order, without line ends) and, in `columns`, the rows rules
  // added (distinct, in order, none equal to a line); `rows` counts both, `verbatim` is empty.
  bool textSorted = false;
  PodVector<std::string_view> lines;  // views into `ownedText`
  // The text of `lines`: each line followed by a line feed, in their order (a repeated line
  // dropped leaves a gap). Values made ids from it are copied into the store.
  std::shared_ptr<const char[]> ownedText;
  // Set while the pages of `verbatim` may have been let go (only for a text-only relation that
  // no rule writes): its text is then read again from where it came, a piece at a time,
  // wherever it is read.
  const TextPages* pages = nullptr;
  // The input's pages that `verbatim` lies in, for a text-only relation that rules write and
  // nothing else reads: SortText lets them go once it has copied the lines out.
  const TextPages* inputPages = nullptr;

  std::size_t arity() const { return columns.size(); }
  void append(const Id* row) {
    for (std::size_t j = 0; j < columns.size(); ++j) columns[j].push_back(row[j]);
    ++rows;
    distinct = false;
    mayRepeat = true;
  }
};

// How much of a paged text is in memory at once while it is read through.
constexpr std::size_t kPagedPieceBytes = std::size_t{4} << 20;

// A piece of whole lines of a text-only relation's `verbatim`, readable while `held` holds it:
// a view of `verbatim`, or, when the text is paged, its bytes read again.
struct LinePiece {
  std::string_view text;  // whole lines, each ending with a line feed
  std::size_t end = 0;    // where in `verbatim` the next piece starts
};

// The piece that starts at `from` of `verbatim` and holds about `bytes`, cut after a line feed
// (every verbatim line ends with one).
inline LinePiece ReadPiece(const Relation& relation, std::size_t from, std::size_t bytes,
                           HeldText& held) {
  const std::string_view text = relation.verbatim;
  std::size_t end = std::min(from + std::max<std::size_t>(bytes, 1), text.size());
  if (relation.pages == nullptr || relation.pages->inPlace()) {
    // The text in place (in memory, or the file's own pages): the line that goes on is read
    // where it stands.
    const std::size_t feed = text.find('\n', end - 1);
    if (feed == std::string_view::npos) throw InputChanged("it changed while it was being read");
    end = feed + 1;
    if (relation.pages == nullptr) return {text.substr(from, end - from), end};
    return {relation.pages->readAgain(text.substr(from, end - from), held), end};
  }
  std::string_view piece = relation.pages->readAgain(text.substr(from, end - from), held);
  HeldText more;
  while (piece.back() != '\n') {  // the last line goes on: read the rest of it
    const std::size_t next = std::min(end + 4096, text.size());
    if (next == end) throw InputChanged("it changed while it was being read");  // no line feed
    const std::string_view rest = relation.pages->readAgain(text.substr(end, next - end), more);
    const std::size_t feed = rest.find('\n');
    const std::size_t take = feed == std::string_view::npos ? rest.size() : feed + 1;
    held.bytes.append(rest.data(), take);
    piece = held.bytes;
    end += take;
  }
  return {piece, end};
}

// Calls f(piece) for a text-only relation's `verbatim` in consecutive pieces of whole lines
// (the whole text at once when it is not paged), until f returns false.
template <class F>
void ForEachTextPiece(const Relation& relation, F f) {
  const std::string_view text = relation.verbatim;
  const std::size_t bytes = relation.pages == nullptr ? text.size() : kPagedPieceBytes;
  HeldText held;
  for (std::size_t at = 0; at < text.size();) {
    const LinePiece piece = ReadPiece(relation, at, bytes, held);
    if (!f(piece.text)) return;
    at = piece.end;
  }
}

// The same for every piece, where the text is paged: each piece after the first is read again
// on a thread of its own while f has the one before (a thread that cannot be had reads it here).
template <class F>
void ForEachTextPieceReadAhead(const Relation& relation, F f) {
  if (relation.pages == nullptr) return ForEachTextPiece(relation, [&](std::string_view piece) { f(piece); return true; });
  const std::string_view text = relation.verbatim;
  if (text.empty()) return;
  HeldText held[2];  // the piece f has, and the next
  LinePiece piece = ReadPiece(relation, 0, kPagedPieceBytes, held[0]);
  for (int k = 0;; k = 1 - k) {
    LinePiece next;
    std::exception_ptr failed;
    std::thread reader;
    auto readNext = [&]() noexcept {
      try {
        next = ReadPiece(relation, piece.end, kPagedPieceBytes, held[1 - k]);
      } catch (...) {
        failed = std::current_exception();
      }
    };
    const bool more = piece.end < text.size();
    if (more) {
      try {
        reader = std::thread(readNext);
      } catch (...) {
        readNext();
      }
    }
    try {
      f(piece.text);
    } catch (...) {
      if (reader.joinable()) reader.join();
      throw;
    }
    if (reader.joinable()) reader.join();
    if (failed) std::rethrow_exception(failed);
    if (!more) return;
    piece = next;
  }
}

// Calls f(row, fields) for every row of a text-only relation, its fields cut as VerbatimCutter
// cuts them.
template <class F>
void ForEachTextRow(const Relation& relation, F f) {
  std::vector<std::string_view> fields(relation.arity());
  std::size_t row = 0;
  ForEachTextPiece(relation, [&](std::string_view text) {
    for (VerbatimCutter cutter(text, fields.size()); cutter.next(fields.data()); ++row) f(row, fields.data());
    return true;
  });
}

// Brings the whole text of a paged relation back for the rest of the run.
void Unpage(Relation& relation);

// Calls f(value) with the text of column `column` in every row, whether the relation is text
// only or not.
template <class F>
void ForEachValue(const Relation& relation, std::size_t column, const ValueStore& store, F f) {
  if (relation.textOnly && !relation.textSorted) {
    ForEachTextRow(relation, [&](std::size_t, const std::string_view* fields) { f(fields[column]); });
    return;
  }
  std::vector<std::string_view> fields(relation.arity());
  for (std::string_view line : relation.lines) {
    CutVerbatimLine(line, 0, fields.size(), fields.data());
    f(fields[column]);
  }
  for (Id id : relation.columns[column]) f(store.text(id));
}

// Whether some row holds `value` in column `column`; a text-only relation is searched as text,
// and only the lines the value occurs in are cut.
bool Holds(const Relation& relation, std::size_t column, std::string_view value,
           const ValueStore& store);

// Makes the ids of a text-only relation's rows, after which it is an ordinary one.
void Materialise(Relation& relation, ValueStore& store);

}  // namespace ruletab

#endif  // RULETAB_ENGINE_RELATION_H_
