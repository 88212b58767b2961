// Compact relations for the fast evaluation: every distinct value is stored once and named by a
// 32-bit id, and a relation is its columns of ids.
//
// Ids are made only where a rule needs them. A table that no rule names stays the text it was
// read as; one that a single scan reads stays text until that scan keeps the rows it needs;
// one that rules only write is sorted as text, the rows they add kept beside as ids; rows that
// one scan copies into an empty table that no rule reads go there as lines of text, sorted as
// text. Interning every value of a large input would otherwise cost more than the rules.
//
// ValueStore owns no input text: values interned as views must outlive the store (the driver
// keeps the input in memory for the run); values interned with `keep` or `internCopies` are
// copied into the store. Two values are equal exactly when their ids are equal.
//
// The text of a large table that rules only read may be paged (`Relation::pages`): the driver
// lets its memory go after reading it, and it is read again from the input file, a piece at a
// time, wherever it is read (ReadPiece, ForEachTextPiece). Values cut from it are interned as
// copies, never as views.
#ifndef RULETAB_STORE_H_
#define RULETAB_STORE_H_

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/pod_vector.h"
#include "text/text_pages.h"
#include "base/threads.h"

namespace ruletab {

class LineReader;

using Id = std::uint32_t;
// No value has this id: a lookup that found nothing.
constexpr Id kNoId = 0xffffffff;

class ValueStore {
 public:
  ValueStore();
  // The id of `text`, which must outlive the store.
  Id intern(std::string_view text);
  // The ids of n texts at once, which lets the lookups overlap their memory accesses.
  void intern(const std::string_view* texts, std::size_t n, Id* ids);
  // The id of a copy of `text`.
  Id keep(std::string_view text);
  // The ids of n texts, the new ones interned as copies (kept in the store's own blocks).
  void internCopies(const std::string_view* texts, std::size_t n, Id* ids);
  // The id of `text` if some value has it.
  bool find(std::string_view text, Id& id) const;
  // The ids of n texts, kNoId for a text no value has; the lookups overlap as in intern().
  void find(const std::string_view* texts, std::size_t n, Id* ids) const;
  std::string_view text(Id id) const { return texts_[id]; }
  // A well-mixed 64-bit hash of a value's bytes (the one its slot is found by).
  static std::uint64_t Fingerprint(std::string_view text);
  std::size_t size() const { return texts_.size(); }
  // Room for `more` values besides those it has, made so that interning them moves nothing and
  // grows no index: while the store has it, lookups (find) on other threads may run while one
  // thread interns that many values, and see each value either interned or not yet. False
  // where the room cannot be had.
  bool roomFor(std::size_t more, unsigned threads = 1);
  // Where the next `more` values will lie, which roomFor(more) made room for: their pages can
  // be made ahead (MakePages), on another thread while this one interns them, so that the
  // interning does not wait for the kernel to make each page as it comes to it.
  std::vector<std::span<char>> roomOf(std::size_t more) const;
  // Room for `values` values in all, made ahead so that interning them moves nothing and
  // rebuilds no index: a hint, ignored where the memory cannot be had. The room for the values
  // is only reserved (its pages are made as values take them, or ahead of them: roomOf); the
  // index is made at once, its pages on `threads` threads.
  void reserve(std::size_t values, unsigned threads = 1);
  // The first 16 bytes of a value, big-endian and zero-padded, and its length: the start of
  // its sort key, and all of a short value, at one place.
  struct Head {
    std::uint64_t prefix;   // bytes 0 to 7
    std::uint64_t prefix2;  // bytes 8 to 15
    std::size_t length;
  };
  const Head& head(Id id) const { return heads_[id]; }

 private:
  // One entry of the open-addressing index from bytes to ids. A value of up to 8 bytes is
  // identified by its prefix and length alone, so finding it reads nothing but the slot.
  struct Slot {
    std::uint64_t key;     // the prefix of a short value, the hash of a longer one
    std::uint32_t length;
    std::uint32_t id1;     // id + 1; 0 for an empty slot; written last (see roomFor)
  };
  // A slot's id1 as a lookup on another thread reads it while one thread interns: once it is
  // seen, so is everything written for the value before it.
  static std::uint32_t PublishedId(const Slot& s) {
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(s.id1)).load(std::memory_order_acquire);
  }
  // Where `text` is or would go; `id1` gets the id + 1 seen there (0: not there). Read once:
  // a lookup on another thread may find the slot empty, then filled with another value.
  std::size_t slot(std::string_view text, std::uint64_t key, std::uint32_t& id1) const;
  Id intern(std::string_view text, std::uint64_t key);
  // Adds `text`, which is not in the store, at slot `i`, where slot() found its place.
  Id add(std::size_t i, std::string_view text, std::uint64_t key);
  std::string_view copy(std::string_view text);
  template <class One>
  void pipelined(const std::string_view* texts, std::size_t n, One one) const;
  void grow();
  // The index rebuilt with `size` slots, its pages made by `threads` threads.
  void growTo(std::size_t size, unsigned threads = 1);

  std::vector<std::string_view> texts_;   // id -> bytes
  std::vector<Head, HugePageAllocator<Head>> heads_;  // id -> its first bytes and length
  std::vector<Slot, HugePageAllocator<Slot>> slots_;
  // Copies made by keep() and internCopies(), packed into blocks that never move.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* blockFree_ = nullptr;              // the unused end of the last block
  std::size_t blockLeft_ = 0;              // its bytes
};

// How many threads a join or a sort may use, and from how many rows on it splits its work
// among them. The result is the same for any number of threads.
struct Parallelism {
  unsigned threads = 1;
  std::size_t minRows = 1 << 15;  // fewer rows to probe are not worth a thread
  // A scan of a table's text hands each thread about this many bytes of whole lines a round.
  std::size_t pieceBytes = std::size_t{1} << 20;
  // A sort of at least this many rows splits them first on two bytes of their text at once.
  std::size_t pairRows = std::size_t{1} << 20;
  // A sort moves a bucket of up to this many rows through scratch room of its size (a bucket
  // that fits in the caches), and a larger one in place.
  std::size_t scratchRows = std::size_t{1} << 17;
  // A hash index larger than this is built, and probed, in parts of about this size: about
  // half of a core's second-level cache.
  std::size_t indexPartBytes = std::size_t{1} << 20;
};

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

// Reads the next table block of `in` into `relation`, as ReadBlock cuts it, interning every
// value; `name` and `columns` are set from the header. Returns whether a header was found.
// When `needsIds` says a table's name needs no ids yet (see the top of this file), its verbatim
// rows are not interned: while all of them are verbatim, the
// relation is text only; once one is not, the rows before it are cut again from their text
// and every value is interned as usual.
// Lines of text only are checked on threads as `parallelism` allows.
bool ReadRelation(LineReader& in, ValueStore& store, std::string& name,
                  std::vector<std::string>& columns, Relation& relation,
                  const std::function<bool(std::string_view name)>& needsIds = nullptr,
                  Parallelism parallelism = {});

// Cuts the line of a verbatim text that starts at `at` into its `width` fields: the first at
// commas, the last the rest of the line (which may hold more commas); returns where the next
// line starts. Every verbatim line ends with a line feed and has at least width - 1 commas.
// One pass over the bytes: fields are a few bytes long, shorter than a library search pays for.
inline std::size_t CutVerbatimLine(std::string_view text, std::size_t at, std::size_t width,
                                   std::string_view* fields) {
  const char* p = text.data() + at;
  const char* const end = text.data() + text.size();
  const char* start = p;
  std::size_t j = 0;
  for (; p != end && *p != '\n'; ++p)
    if (*p == ',' && j + 1 < width) {
      fields[j++] = std::string_view(start, p - start);
      start = p + 1;
    }
  if (width > 0) fields[j] = std::string_view(start, p - start);
  return static_cast<std::size_t>(p - text.data()) + 1;
}

// Which of 64 bytes are line feeds, commas, blanks and carriage returns, one bit each.
struct ByteMasks {
  std::uint64_t feeds = 0, commas = 0, blanks = 0, returns = 0;
};

// The masks of `blocks` whole blocks of 64 bytes from p, into out[]. Lines are cut and checked a
// stretch of blocks at a time: their masks first, then the events they show.
using MaskBlocksFunction = void (*)(const char* p, std::size_t blocks, ByteMasks* out);
// The masks of one block.
ByteMasks MasksOf(const char* p);
// The way of making them that the processor does fastest: with the widest vectors it has.
extern const MaskBlocksFunction MaskBlocks;
// Every way this processor has (its name, the function), the portable one first, for tests.
std::vector<std::pair<std::string, MaskBlocksFunction>> MaskBlocksWays();

// Cuts the lines of a verbatim text one after another, as CutVerbatimLine cuts each, finding
// the line feeds and commas of 64 bytes at a time (a bit each) instead of testing every byte
// on its own: most lines are a few dozen bytes, so the bits are read far more often than the
// bytes are loaded.
class VerbatimCutter {
 public:
  VerbatimCutter(std::string_view text, std::size_t width) : text_(text), width_(width) {}

  // Cuts the next line into its `width` fields; false at the end of the text.
  bool next(std::string_view* fields) {
    if (at_ >= text_.size()) return false;
    std::size_t start = at_, j = 0;
    for (;;) {
      while (events_ == 0) {
        const std::size_t next = started_ ? block_ + 64 : 0;
        if (next >= text_.size()) {  // past the text: its last line has no line end
          if (width_ > 0) fields[j] = text_.substr(start);
          at_ = text_.size();
          return true;
        }
        load(next);
      }
      const std::size_t at = block_ + static_cast<std::size_t>(std::countr_zero(events_));
      const bool feed = (feeds_ & (events_ & -events_)) != 0;
      events_ &= events_ - 1;
      if (feed) {
        if (width_ > 0) fields[j] = text_.substr(start, at - start);
        at_ = at + 1;
        return true;
      }
      if (j + 1 < width_) {
        fields[j++] = text_.substr(start, at - start);
        start = at + 1;
      }
    }
  }

 private:
  // Finds the separators of the 64 bytes from `block`, from the masks of the stretch of blocks
  // that holds it (made when the cutter first comes to the stretch).
  void load(std::size_t block) {
    block_ = block;
    started_ = true;
    if (block_ >= stretchStart_ + stretchBlocks_ * 64) {
      stretchStart_ = block_;
      const std::size_t whole = std::min((text_.size() - block_) / 64, kStretch);
      MaskBlocks(text_.data() + block_, whole, stretch_);
      stretchBlocks_ = whole;
      if (whole < kStretch && text_.size() - block_ - whole * 64 > 0) {
        // the last bytes, padded with bytes that match nothing
        char tail[64] = {};
        std::memcpy(tail, text_.data() + block_ + whole * 64, text_.size() - block_ - whole * 64);
        stretch_[stretchBlocks_++] = MasksOf(tail);
      }
    }
    const ByteMasks& masks = stretch_[(block_ - stretchStart_) / 64];
    feeds_ = masks.feeds;
    events_ = masks.feeds | masks.commas;
  }

  static constexpr std::size_t kStretch = 32;  // blocks whose masks are made at once

  std::string_view text_;
  std::size_t width_;
  std::size_t at_ = 0;          // where the next line starts
  std::size_t block_ = 0;       // where the 64 bytes whose separators are in hand start
  bool started_ = false;        // whether any 64 bytes were loaded yet
  std::uint64_t feeds_ = 0;     // their line feeds
  std::uint64_t events_ = 0;    // their line feeds and commas not yet passed
  std::size_t stretchStart_ = 0;   // where the blocks whose masks are in stretch_ start
  std::size_t stretchBlocks_ = 0;  // how many blocks they are
  ByteMasks stretch_[kStretch];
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

// Calls f(row, fields) for every row of a text-only relation, its fields cut as above.
template <class F>
void ForEachTextRow(const Relation& relation, F f) {
  std::vector<std::string_view> fields(relation.arity());
  std::size_t row = 0;
  ForEachTextPiece(relation, [&](std::string_view text) {
    for (VerbatimCutter cutter(text, fields.size()); cutter.next(fields.data()); ++row) f(row, fields.data());
    return true;
  });
}

// A piece of whole lines of a text-only relation, as InternInRounds hands it out.
struct RoundPiece {
  std::string_view text;     // whole lines, each ending with a line feed
  std::size_t firstRow = 0;  // the number of its first line among the relation's rows
  std::size_t slot = 0;      // the state that goes with it (see InternInRounds)
};

// How many new values a whole text will add, judged by a first part of it (one of `parts` as
// large) that held `looked` of them, `added` of those distinct. Values seen again within the
// part tell how many there are to see (as if drawn evenly from that many); where too few are
// seen again, every part is judged to add as many as the first.
std::size_t ValuesToCome(std::size_t looked, std::size_t added, double parts);

// The values that a first part of a text looked for in vain (and interned), column by column,
// by their ids: each column's repeats tell how many values it holds, and the values two columns
// share tell how many of those are the same, so that the values the whole text adds can be
// judged (toCome) where columns draw from one set of values as well as where they do not.
class ValueTally {
 public:
  explicit ValueTally(Id firstNew) : firstNew_(firstNew) {}  // the first id the part made
  void count(std::size_t column, Id id) {
    if (column >= ids_.size()) ids_.resize(column + 1);
    ids_[column].push_back(id);
  }
  // The new values the whole text adds, the part being one of `parts` as large.
  std::size_t toCome(double parts) const;

 private:
  Id firstNew_;
  std::vector<std::vector<Id>> ids_;  // per column, one per value looked for in vain
};

// Reads a text-only relation's text, turning its lines into ids, in rounds of pieces of whole
// lines, in steps per piece:
//   cut(piece, state)      cuts and tests its lines; reads no store;
//   find(piece, state)     looks its values up in `store`, which only this thread changes
//                          meanwhile (see below);
//   missing(piece, state)  the values take() may have to intern: those find() did not find
//                          (asked on the thread that looked them up);
//   take(piece, state, tally)  interns the values not found and keeps the piece's rows; where
//                          `tally` is given (in the first round), counts there the ids of the
//                          values it looked for in vain, by column.
// Each round's pieces are taken by this thread one by one, in order (so ids and rows come out
// the same for any number of threads), while the other threads cut the next round's pieces and
// look their values up, each thread taking the next piece as it is free. Before a round is
// taken, the store makes room for every value it may add (ValueStore::roomFor), so that the
// lookups on the other threads read nothing that the interning moves; a lookup may miss a value
// this thread is interning, which take() then finds as it interns. Where that room cannot be
// had, the lookups wait until the round is taken. This thread reads the next round's pieces
// (again, where the text is paged) before it takes a round, handing each out as it is read.
// `states` gets one state per piece that can be in flight; a piece's state is
// states[piece.slot]. After the first round the store makes room for the values the whole text
// will add, judged by that round (ValueTally; never more than about the room the text takes).
// A round gives each thread about parallelism.pieceBytes of text. Pieces' first rows are
// counted only when `numberRows`.
template <class State, class Cut, class Find, class Missing, class Take>
void InternInRounds(const Relation& relation, ValueStore& store, Parallelism parallelism,
                    bool numberRows, std::vector<State>& states, Cut cut, Find find, Missing missing,
                    Take take) {
  // A few pieces per thread, so that a thread done early (this one, done interning) takes a
  // piece another would have waited for.
  constexpr std::size_t kPiecesPerThread = 4;
  const std::size_t pieceBytes = std::max<std::size_t>(parallelism.pieceBytes / kPiecesPerThread, 1);
  const std::size_t threads = relation.rows < parallelism.minRows ? 1 : std::max(parallelism.threads, 1u);
  const std::size_t roundPieces = threads * kPiecesPerThread;
  const std::string_view text = relation.verbatim;
  states.resize(2 * roundPieces);
  std::vector<HeldText> held(2 * roundPieces);  // where paged pieces are read again
  std::size_t at = 0, row = 0, firstSlot = 0;
  // Reads the next round's pieces into the slots from `firstSlot` (a paged text is read again
  // here, on one thread), calling ready(pieces read so far) after each.
  auto readRound = [&](std::vector<RoundPiece>& round, auto ready) {
    std::size_t pieces = 0;
    for (; pieces < roundPieces && at < text.size(); ++pieces) {
      RoundPiece& piece = round[pieces];
      piece.slot = firstSlot + pieces;
      const LinePiece lines = ReadPiece(relation, at, pieceBytes, held[piece.slot]);
      piece.text = lines.text;
      piece.firstRow = row;
      if (numberRows) row += std::count(piece.text.begin(), piece.text.end(), '\n');
      at = lines.end;
      ready(pieces + 1);
    }
    firstSlot = roundPieces - firstSlot;
    return pieces;
  };
  // Runs f(k) for k below n, each thread taking the next k as it is free.
  auto share = [&](std::size_t n, auto f) {
    std::atomic<std::size_t> claimed{0};
    RunOnThreads(std::min(threads, n), [&](std::size_t) {
      for (std::size_t k; (k = claimed.fetch_add(1)) < n;) f(k);
    });
  };
  std::vector<RoundPiece> round(roundPieces), next(roundPieces);
  std::vector<std::size_t> missed(2 * roundPieces);  // per state: what its lookups missed
  auto lookUp = [&](const RoundPiece& piece) {
    find(piece, states[piece.slot]);
    missed[piece.slot] = missing(piece, states[piece.slot]);
  };
  std::size_t pieces = readRound(round, [](std::size_t) {});
  share(pieces, [&](std::size_t k) {
    cut(round[k], states[round[k].slot]);
    lookUp(round[k]);
  });
  bool judged = false;
  while (pieces > 0) {
    std::size_t more = 0;
    for (std::size_t k = 0; k < pieces; ++k) more += missed[round[k].slot];
    const bool findWhileTaking = threads > 1 && store.roomFor(more, static_cast<unsigned>(threads));
    // The next round's pieces read so far; kAllRead is set once they all are.
    constexpr std::size_t kAllRead = std::size_t{1} << (8 * sizeof(std::size_t) - 1);
    std::atomic<std::size_t> read{0}, claimed{0};
    std::size_t nextPieces = 0;
    const std::size_t valuesBefore = store.size();
    std::optional<ValueTally> tally;
    std::size_t bytes = 0;  // of the round
    const std::vector<std::span<char>> room = findWhileTaking ? store.roomOf(more) : std::vector<std::span<char>>{};
    RunOnThreads(threads, [&](std::size_t w) {
      if (w == 0) {
        try {
          nextPieces = readRound(next, [&](std::size_t n) {
            read.store(n, std::memory_order_release);
            read.notify_all();
          });
        } catch (...) {  // the other threads stop waiting for pieces that will not come
          read.store(kAllRead, std::memory_order_release);
          read.notify_all();
          throw;
        }
        read.store(nextPieces | kAllRead, std::memory_order_release);
        read.notify_all();
        if (!judged && nextPieces > 0) tally.emplace(static_cast<Id>(valuesBefore));
        for (std::size_t k = 0; k < pieces; ++k) {
          take(round[k], states[round[k].slot], tally ? &*tally : nullptr);
          bytes += round[k].text.size();
        }
      }
      if (w == 1)
        for (std::span<char> pages : room) MakePages(pages.data(), pages.size());  // ahead of the interning
      for (std::size_t k; (k = claimed.fetch_add(1)) < roundPieces;) {
        std::size_t r = read.load(std::memory_order_acquire);
        while ((r & ~kAllRead) <= k && (r & kAllRead) == 0) {
          read.wait(r, std::memory_order_acquire);
          r = read.load(std::memory_order_acquire);
        }
        if ((r & ~kAllRead) <= k) break;  // the round has fewer pieces
        cut(next[k], states[next[k].slot]);
        if (findWhileTaking) lookUp(next[k]);
      }
    });
    if (!findWhileTaking) share(nextPieces, [&](std::size_t k) { lookUp(next[k]); });
    if (tally) {
      // At most about the room the text takes itself (a value's entries take 40 bytes).
      const std::size_t toCome = tally->toCome(static_cast<double>(text.size()) / static_cast<double>(std::max<std::size_t>(bytes, 1)));
      store.reserve(valuesBefore + std::min(toCome, text.size() / 32), static_cast<unsigned>(threads));
      judged = true;
    }
    std::swap(round, next);
    pieces = nextPieces;
  }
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

// Sorts a text-only relation's rows as text, into the order and content SortUnique gives,
// without making ids for them: the relation is then textSorted. Threads share the keys and the
// sort as `parallelism` allows.
void SortText(Relation& relation, Parallelism parallelism = {});

// Adds `fresh` (distinct, SortUnique's order) to a textSorted relation: the rows equal to none
// of its lines join the rows rules added before.
void MergeIntoText(Relation& into, const Relation& fresh, const ValueStore& store);

// Sorts the rows by their values joined without separator (unsigned bytes, a proper prefix
// first), rows with the same joined text column by column, and drops rows equal in every
// column: the order and content Table::LexSort gives.
// Threads sort shares of the rows as `parallelism` allows; the result is the same for any number.
// `extra` holds more rows, row-major, arity() values each, sorted in with the relation's own:
// rows of up to three values are then never copied into the columns before they are sorted.
// The sort takes them: `extra` is left empty, its memory given back as soon as they are read.
void SortUnique(Relation& relation, const ValueStore& store, Parallelism parallelism = {},
                PodVector<Id>* extra = nullptr);

// The bits of `word` that `mask` selects, in their order, at the bottom of the result, where
// each byte of `mask` selects the low bits of its byte (0, 1, 3, 7, ..., 0xff): how a sort
// packs its keys down to the bits that tell them apart. `fast` takes the processor's
// instruction for it, where it has a fast one.
std::uint64_t GatherLowBits(std::uint64_t word, std::uint64_t mask, bool fast = true);

// Merges `fresh` into `into`, keeping the order and distinctness SortUnique gives, in time
// proportional to fresh's rows times the logarithm of into's, and in place: only the ids after
// the first new row move.
// REQUIRES: both are distinct (SortUnique's result) and of the same arity.
void MergeDistinct(Relation& into, const Relation& fresh, const ValueStore& store);

// Writes relations in the table text form, "name(A,B)" then one line per row and one empty
// line, to the console and, unless it is null, to a file, through one large buffer kept for
// all the relations written. Large relations are formatted in shares of rows on up to
// `threads` threads and written in order. The streams and the store must outlive the writer.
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

  const ValueStore& store_;
  std::ostream& console_;
  std::ostream* file_;
  unsigned threads_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::vector<std::vector<char>> shares_;  // one formatting buffer per thread, kept for reuse
};

}  // namespace ruletab

#endif  // RULETAB_STORE_H_
