// Turning the lines of a table's text into ids on several threads, when one thread alone may
// intern: ids are given in the order values are first met, so that they, and the rows, come
// out the same for any number of threads.
//
// The text is read in rounds of pieces of whole lines. While this thread interns the values of
// one round, piece by piece and in order, the other threads cut the next round's pieces and
// look their values up in the store, which has made room beforehand for every value the round
// in hand may add, so that nothing a lookup reads moves (ValueStore::roomFor): this thread is
// left only the values no lookup found. The first round also tells how many values the whole
// text will add (ValuesToCome, ValueTally), and the store makes room for them at once rather
// than growing its index again and again.
//
// The relation whose text is read, the store, the states and the steps must outlive the rounds;
// a piece read again from a paged text is held only while its round is in flight.
#ifndef RULETAB_ENGINE_INTERN_ROUNDS_H_
#define RULETAB_ENGINE_INTERN_ROUNDS_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/pod_vector.h"
#include "base/threads.h"
#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/value_store.h"
#include "text/text_pages.h"

namespace ruletab {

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

// The rounds of InternInRounds (below), and what their threads share: the pieces of the round in
// hand and of the next, one state and one holder of text read again per piece in flight (the
// pieces of one round use one half of them, those of the next the other), and where reading the
// text has come to.
template <class State, class Cut, class Find, class Missing, class Take>
class InterningRounds {
 public:
  InterningRounds(const Relation& relation, ValueStore& store, Parallelism parallelism,
                  bool numberRows, std::vector<State>& states, Cut& cut, Find& find,
                  Missing& missing, Take& take)
      : relation_(relation), text_(relation.verbatim), store_(store), numberRows_(numberRows),
        pieceBytes_(std::max<std::size_t>(parallelism.pieceBytes / kPiecesPerThread, 1)),
        threads_(relation.rows < parallelism.minRows ? 1 : std::max(parallelism.threads, 1u)),
        roundPieces_(threads_ * kPiecesPerThread), states_(states), held_(2 * roundPieces_),
        round_(roundPieces_), next_(roundPieces_), missed_(2 * roundPieces_), cut_(cut),
        find_(find), missing_(missing), take_(take) {
    states_.resize(2 * roundPieces_);
  }

  // Reads the first round, cuts it and looks it up on threads; then takes round after round,
  // each while the next is read, cut and looked up.
  void run() {
    std::size_t pieces = readRound(round_, [](std::size_t) {});
    share(pieces, [&](std::size_t k) {
      cut_(round_[k], states_[round_[k].slot]);
      lookUp(round_[k]);
    });
    while (pieces > 0) pieces = takeRound(pieces);
  }

 private:
  // A few pieces per thread, so that a thread done early (this one, done interning) takes a
  // piece another would have waited for.
  static constexpr std::size_t kPiecesPerThread = 4;
  // Set in Handover::read once the next round's pieces are all read.
  static constexpr std::size_t kAllRead = std::size_t{1} << (8 * sizeof(std::size_t) - 1);

  // What the threads share while a round is taken.
  struct Handover {
    bool findWhileTaking = false;         // the next round is looked up as it is cut
    std::atomic<std::size_t> read{0};     // the next round's pieces read so far, and kAllRead
    std::atomic<std::size_t> claimed{0};  // the next round's pieces claimed for cutting
  };

  // Takes the round of `pieces` in hand on this thread, while the other threads cut the next
  // round's pieces as this one reads them and, where the store has made room for all that the
  // round in hand may add, look them up; returns the next round's pieces.
  std::size_t takeRound(std::size_t pieces) {
    std::size_t more = 0;
    for (std::size_t k = 0; k < pieces; ++k) more += missed_[round_[k].slot];
    Handover handover;
    handover.findWhileTaking = threads_ > 1 && store_.roomFor(more, static_cast<unsigned>(threads_));
    std::size_t nextPieces = 0;
    const std::size_t valuesBefore = store_.size();
    std::optional<ValueTally> tally;
    std::size_t bytes = 0;  // of the round
    const std::vector<std::span<char>> room = handover.findWhileTaking ? store_.roomOf(more) : std::vector<std::span<char>>{};
    RunOnThreads(threads_, [&](std::size_t w) {
      if (w == 0) {
        nextPieces = readNextRound(handover);
        if (!judged_ && nextPieces > 0) tally.emplace(static_cast<Id>(valuesBefore));
        bytes = takePieces(pieces, tally ? &*tally : nullptr);
      }
      if (w == 1)
        for (std::span<char> pages : room) MakePages(pages.data(), pages.size());  // ahead of the interning
      cutNextRound(handover);
    });
    if (!handover.findWhileTaking) share(nextPieces, [&](std::size_t k) { lookUp(next_[k]); });
    if (tally) judge(*tally, valuesBefore, bytes);
    std::swap(round_, next_);
    return nextPieces;
  }

  // Reads the next round's pieces, handing each to the other threads as it is read; returns
  // how many there are.
  std::size_t readNextRound(Handover& handover) {
    std::size_t pieces = 0;
    try {
      pieces = readRound(next_, [&](std::size_t n) {
        handover.read.store(n, std::memory_order_release);
        handover.read.notify_all();
      });
    } catch (...) {  // the other threads stop waiting for pieces that will not come
      handover.read.store(kAllRead, std::memory_order_release);
      handover.read.notify_all();
      throw;
    }
    handover.read.store(pieces | kAllRead, std::memory_order_release);
    handover.read.notify_all();
    return pieces;
  }

  // Takes the first `pieces` pieces of the round in hand, in order; returns their bytes.
  std::size_t takePieces(std::size_t pieces, ValueTally* tally) {
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < pieces; ++k) {
      take_(round_[k], states_[round_[k].slot], tally);
      bytes += round_[k].text.size();
    }
    return bytes;
  }

  // Cuts the next round's pieces as they are read, each thread taking the next piece as it is
  // free, and looks them up where the handover says so.
  void cutNextRound(Handover& handover) {
    for (std::size_t k; (k = handover.claimed.fetch_add(1)) < roundPieces_;) {
      std::size_t r = handover.read.load(std::memory_order_acquire);
      while ((r & ~kAllRead) <= k && (r & kAllRead) == 0) {
        handover.read.wait(r, std::memory_order_acquire);
        r = handover.read.load(std::memory_order_acquire);
      }
      if ((r & ~kAllRead) <= k) break;  // the round has fewer pieces
      cut_(next_[k], states_[next_[k].slot]);
      if (handover.findWhileTaking) lookUp(next_[k]);
    }
  }

  // Makes room in the store for the values the whole text will add, judged by the first round,
  // which added those from `valuesBefore` on and held `bytes` of the text.
  void judge(const ValueTally& tally, std::size_t valuesBefore, std::size_t bytes) {
    // At most about the room the text takes itself (a value's entries take 40 bytes).
    const std::size_t toCome = tally.toCome(static_cast<double>(text_.size()) / static_cast<double>(std::max<std::size_t>(bytes, 1)));
    store_.reserve(valuesBefore + std::min(toCome, text_.size() / 32), static_cast<unsigned>(threads_));
    judged_ = true;
  }

  // Reads the next round's pieces into the slots from `firstSlot_` (a paged text is read again
  // here, on one thread), calling ready(pieces read so far) after each.
  template <class Ready>
  std::size_t readRound(std::vector<RoundPiece>& round, Ready ready) {
    std::size_t pieces = 0;
    for (; pieces < roundPieces_ && at_ < text_.size(); ++pieces) {
      RoundPiece& piece = round[pieces];
      piece.slot = firstSlot_ + pieces;
      const LinePiece lines = ReadPiece(relation_, at_, pieceBytes_, held_[piece.slot]);
      piece.text = lines.text;
      piece.firstRow = row_;
      if (numberRows_) row_ += std::count(piece.text.begin(), piece.text.end(), '\n');
      at_ = lines.end;
      ready(pieces + 1);
    }
    firstSlot_ = roundPieces_ - firstSlot_;
    return pieces;
  }

  // Runs f(k) for k below n, each thread taking the next k as it is free.
  template <class F>
  void share(std::size_t n, F f) {
    std::atomic<std::size_t> claimed{0};
    RunOnThreads(std::min(threads_, n), [&](std::size_t) {
      for (std::size_t k; (k = claimed.fetch_add(1)) < n;) f(k);
    });
  }

  void lookUp(const RoundPiece& piece) {
    find_(piece, states_[piece.slot]);
    missed_[piece.slot] = missing_(piece, states_[piece.slot]);
  }

  const Relation& relation_;
  const std::string_view text_;  // the relation's
  ValueStore& store_;
  const bool numberRows_;
  const std::size_t pieceBytes_;
  const std::size_t threads_;
  const std::size_t roundPieces_;
  std::vector<State>& states_;  // one per slot
  std::vector<HeldText> held_;  // one per slot: where paged pieces are read again
  std::vector<RoundPiece> round_, next_;  // the round in hand and the next
  std::vector<std::size_t> missed_;  // per slot: what its lookups missed
  std::size_t at_ = 0;         // where in the text the next piece starts
  std::size_t row_ = 0;        // the first row of the next piece, where rows are numbered
  std::size_t firstSlot_ = 0;  // the first slot of the next round read
  bool judged_ = false;        // whether the store has made room for the whole text
  Cut& cut_;
  Find& find_;
  Missing& missing_;
  Take& take_;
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
  InterningRounds<State, Cut, Find, Missing, Take>(relation, store, parallelism, numberRows, states,
                                                   cut, find, missing, take)
      .run();
}

// Interns the values of whole lines of `width` fields each (cut as VerbatimCutter cuts them),
// as views into `text`, appending one row per line to `columns`. Threads cut the lines and
// find the values already interned; this thread interns the others.
void InternLines(std::string_view text, std::size_t lines, std::vector<std::vector<Id>>& columns,
                 ValueStore& store, Parallelism parallelism);

}  // namespace ruletab

#endif  // RULETAB_ENGINE_INTERN_ROUNDS_H_
