#include "engine/relation_reader.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "base/threads.h"
#include "engine/intern_rounds.h"
#include "text/byte_masks.h"
#include "text/lines.h"
#include "text/table_text.h"

namespace ruletab {

namespace {

// The lines at the start of `text` up to the first empty line, when every one of them is a
// line that reading keeps as it stands and warns nothing about: each ends with a bare line feed
// (the last one too), has the width - 1 commas that separate its fields, no field after one
// of those begins with a blank, and no field ends with one. Reading them one by one would then only count them: they are
// checked in pieces of whole lines, on threads, 64 bytes at a time, instead. Any other line
// makes the answer none, and the caller reads them one by one (and warns).
struct LinesAhead {
  std::size_t lines = 0;
  std::size_t bytes = 0;  // line ends included
};

// What a piece of whole lines holds: its plain lines, up to an empty line or a line that is not
// plain (then `plain` is false).
struct PieceOfLines {
  std::size_t lines = 0;
  std::size_t empty = std::string_view::npos;  // where an empty line starts
  bool plain = true;
};

PieceOfLines CheckLines(std::string_view piece, std::size_t width) {
  PieceOfLines result;
  // Carried from 64 bytes to the next.
  bool lineStart = true, lastReturn = false, blankAfter = false, lastBlank = false;
  std::size_t commas = 0;
  constexpr std::size_t kStretch = 64;  // blocks whose masks are made at once
  ByteMasks stretch[kStretch];
  for (std::size_t base = 0; base < piece.size(); base += 64) {
    const std::size_t block = base / 64 % kStretch;
    if (block == 0) MaskStretch(piece.data() + base, piece.size() - base, kStretch, stretch);
    const ByteMasks m = stretch[block];
    if (blankAfter && (m.blanks & 1)) return {result.lines, result.empty, false};
    blankAfter = false;
    // The line ends and commas right after a blank: a field there may end with one. Almost
    // always none, and the events are then not tested for it one by one.
    const std::uint64_t afterBlank = (m.feeds | m.commas) & ((m.blanks << 1) | lastBlank);
    lastBlank = (m.blanks >> 63) & 1;
    for (std::uint64_t events = m.feeds | m.commas; events != 0; events &= events - 1) {
      const int i = std::countr_zero(events);
      const bool startsLine = i == 0 ? lineStart : ((m.feeds >> (i - 1)) & 1) != 0;
      if ((m.feeds >> i) & 1) {
        if (startsLine) {
          result.empty = base + i;
          return result;
        }
        const bool afterReturn = i == 0 ? lastReturn : ((m.returns >> (i - 1)) & 1) != 0;
        if (commas + 1 < width || afterReturn || ((afterBlank >> i) & 1))
          return {result.lines, result.empty, false};
        ++result.lines;
        commas = 0;
      } else if (commas + 1 < width) {
        if ((afterBlank >> i) & 1) return {result.lines, result.empty, false};
        ++commas;
        if (i < 63 && ((m.blanks >> (i + 1)) & 1)) return {result.lines, result.empty, false};
        blankAfter = i == 63;  // the next 64 bytes tell
      }
    }
    lineStart = (m.feeds >> 63) & 1;
    lastReturn = (m.returns >> 63) & 1;
  }
  // The text may end in a line without a line end.
  if (!piece.empty() && piece.back() != '\n') result.plain = false;
  return result;
}

LinesAhead VerbatimLinesAhead(std::string_view text, std::size_t width, Parallelism parallelism) {
  const std::size_t pieceBytes = std::max<std::size_t>(parallelism.pieceBytes, 1);
  const std::size_t threads = std::max(parallelism.threads, 1u);
  std::vector<std::string_view> round(threads);
  std::vector<PieceOfLines> checked(threads);
  LinesAhead ahead;
  // The first piece alone, and small: most tables of a program are. Then pieces of
  // parallelism.pieceBytes, twice as large each round up to sixteen times that: a large table
  // is checked in a few rounds (each costs the threads' start), and no round reads much more
  // past the table's end than the table holds.
  std::size_t at = 0, size = std::min<std::size_t>(pieceBytes, 1 << 16), pieces = 1;
  while (at < text.size()) {
    std::size_t n = 0;
    for (; n < pieces && at < text.size(); ++n) {
      std::size_t end = text.find('\n', std::min(at + size, text.size()) - 1);
      end = end == std::string_view::npos ? text.size() : end + 1;
      round[n] = text.substr(at, end - at);
      at = end;
    }
    RunOnThreads(n, [&](std::size_t k) { checked[k] = CheckLines(round[k], width); });
    for (std::size_t k = 0; k < n; ++k) {
      if (!checked[k].plain) return {};
      ahead.lines += checked[k].lines;
      if (checked[k].empty != std::string_view::npos) {
        ahead.bytes = static_cast<std::size_t>(round[k].data() - text.data()) + checked[k].empty;
        return ahead;
      }
    }
    size = pieces == 1 ? pieceBytes : std::min(2 * size, 16 * pieceBytes);
    pieces = threads;
  }
  ahead.bytes = text.size();
  return ahead;
}


// Reading one table block into a relation, a row at a time as ReadBlock hands the rows over
// (see ReadRelation). The rows are verbatim while every line follows the last one directly,
// was cut into all its fields, and ends with a bare line feed.
class BlockReading {
 public:
  BlockReading(LineReader& in, ValueStore& store, Relation& relation,
               const std::function<bool(std::string_view)>& needsIds, Parallelism parallelism)
      : in_(in), store_(store), relation_(relation), needsIds_(needsIds), parallelism_(parallelism) {}

  // Takes the next row of table `name`, cut into `fields`.
  void row(std::string_view name, const std::vector<std::string_view>& fields) {
    if (relation_.columns.empty()) {  // the first row: the header has been read
      relation_.columns.resize(fields.size());
      makeIds_ = !needsIds_ || needsIds_(name);
    }
    const std::string_view last = fields.back();
    // A line read without hitting the end of the input has its line end right after it.
    const bool whole = last.data() != nullptr && (end_ == nullptr || fields[0].data() == end_) &&
                       !in_.eof() && last.data()[last.size()] == '\n';
    verbatim_ = verbatim_ && whole;
    if (start_ == nullptr) start_ = fields[0].data();
    if (verbatim_) end_ = last.data() + last.size() + 1;
    if (verbatim_ && ++lines_ == 1 && passPlainLinesAhead(fields)) return;
    if (!makeIds_ && verbatim_) return;
    if (!makeIds_) cutAgainBefore(fields.size());
    pending_.insert(pending_.end(), fields.begin(), fields.end());
    if (pending_.size() >= 4096) intern();
  }

  // Ends the block, whose header was found or not and named `width` columns.
  void finish(bool found, std::size_t width) {
    if (!pending_.empty()) intern();
    relation_.columns.resize(width);
    if (found && verbatim_ && start_ != nullptr && width > 0)
      relation_.verbatim = std::string_view(start_, end_ - start_);
    if (!makeIds_) {
      relation_.rows = lines_;
      relation_.textOnly = true;
      for (std::vector<Id>& column : relation_.columns) column = {};
    }
  }

 private:
  // After the first row, which was verbatim: the lines after it may all be plain, and are then
  // passed over at once. Where ids are made, the first row's values are interned, then theirs,
  // all at once, and it returns true: the row is taken.
  bool passPlainLinesAhead(const std::vector<std::string_view>& fields) {
    const LinesAhead ahead = VerbatimLinesAhead(in_.rest(), fields.size(), parallelism_);
    in_.skip(ahead.bytes, static_cast<int>(ahead.lines));
    lines_ += ahead.lines;
    const std::string_view plain(end_, ahead.bytes);
    end_ += ahead.bytes;
    if (!makeIds_) return false;
    in_.keep(plain);  // its values are interned as views of it
    pending_.insert(pending_.end(), fields.begin(), fields.end());
    intern();
    InternLines(plain, ahead.lines, relation_.columns, store_, parallelism_);
    relation_.rows += ahead.lines;
    return true;
  }

  // The rows stop being verbatim here: the ones before, of `width` fields, are cut again from
  // their text, and ids are made from here on.
  void cutAgainBefore(std::size_t width) {
    makeIds_ = true;
    Relation before;
    before.columns.resize(width);
    before.verbatim = std::string_view(start_, lines_ == 0 ? 0 : end_ - start_);
    in_.keep(before.verbatim);
    ForEachTextRow(before, [&](std::size_t, const std::string_view* cut) {
      pending_.insert(pending_.end(), cut, cut + width);
      if (pending_.size() >= 4096) intern();
    });
  }

  // Interns the fields waiting, appending their rows to the relation.
  void intern() {
    ids_.resize(pending_.size());
    store_.intern(pending_.data(), pending_.size(), ids_.data());
    const std::size_t width = relation_.columns.size();
    for (std::size_t i = 0; i < ids_.size(); ++i) relation_.columns[i % width].push_back(ids_[i]);
    relation_.rows += ids_.size() / width;
    pending_.clear();
  }

  LineReader& in_;
  ValueStore& store_;
  Relation& relation_;
  const std::function<bool(std::string_view)>& needsIds_;
  const Parallelism parallelism_;
  bool makeIds_ = true;
  std::vector<std::string_view> pending_;  // fields waiting to be interned, row by row
  std::vector<Id> ids_;
  bool verbatim_ = true;
  const char* start_ = nullptr;  // where the first row's line starts
  const char* end_ = nullptr;    // where the verbatim lines read so far end
  std::size_t lines_ = 0;        // data lines read while no ids are made
};

}  // namespace

bool ReadRelation(LineReader& in, ValueStore& store, std::string& name,
                  std::vector<std::string>& columns, Relation& relation,
                  const std::function<bool(std::string_view)>& needsIds, Parallelism parallelism) {
  BlockReading reading(in, store, relation, needsIds, parallelism);
  const bool found = ReadBlock(in, name, columns, [&](const std::vector<std::string_view>& fields) {
    reading.row(name, fields);
  });
  reading.finish(found, columns.size());
  return found;
}

}  // namespace ruletab
