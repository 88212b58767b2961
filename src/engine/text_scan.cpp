// The scan of a text-only relation: each row is cut from the text and tested on its bytes, and
// only the rows that pass get ids. A variable that an earlier scan of the rule yielded is
// looked up, not interned: a value that no interned row holds joins with nothing, so its row
// is dropped here, and values the rule never keeps are never stored.
//
// The text is read in rounds of pieces of whole lines (InternInRounds). Threads look up the
// values of a round at once (the store is only read meanwhile); then the calling thread interns
// the values they did not find, piece by piece in order, so that the ids and rows are the same
// for any number of threads, while the other threads cut and test the next round, which reads
// no store; the calling thread joins them when it is done.
//
// A scan whose rows go into an empty head as lines of text (ScanTextAsLines) runs the same
// rounds but makes no id at all: threads cut and test pieces of lines into lines of the head,
// and the calling thread appends them in order.
//
// A scan owns the state its rounds share (a TextScan or a LinesScan, for the length of the
// call); the relation's text, the plan and the store must outlive it, and the frames of the
// earlier scans it reads must not change meanwhile.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/progress.h"
#include "engine/filters.h"
#include "engine/intern_rounds.h"
#include "engine/operators.h"
#include "text/byte_masks.h"

namespace ruletab {

namespace {

// The values one variable takes in the rows of a frame, as a blocked Bloom filter of their
// fingerprints: about 16 bits per row, three of them set in one 64-bit word per value. A value
// of the set is always said to be in it; another, about one time in a hundred. Small enough to
// stay in the caches where the values themselves would not, so that a scan that looks up a
// variable an earlier scan yielded drops most of the rows that cannot join at a glance.
class ValueFilter {
 public:
  ValueFilter(const Frame& frame, int position, const ValueStore& store) {
    std::size_t words = 2;
    while (words * 4 < frame.count && words < (std::size_t{1} << 40)) words *= 2;
    words_.assign(words, 0);
    for (std::size_t i = 0; i < frame.count; ++i) {
      const std::uint64_t h = ValueStore::Fingerprint(store.text(frame.row(i)[position]));
      words_[(h >> 20) & (words_.size() - 1)] |= Mask(h);
    }
  }
  // Where a value's bits are, found from its text at once and tested later: the word can be
  // fetched in between, so that many tests wait on memory at once.
  struct Probe {
    const std::uint64_t* word;  // the value's word
    std::uint64_t mask;         // its bits in the word
  };
  Probe probe(std::string_view text) const {
    const std::uint64_t h = ValueStore::Fingerprint(text);
    const Probe probe{&words_[(h >> 20) & (words_.size() - 1)], Mask(h)};
    __builtin_prefetch(probe.word);
    return probe;
  }
  // Whether the value may be in the set: false only where it surely is not.
  static bool mayHold(Probe probe) { return (*probe.word & probe.mask) == probe.mask; }

 private:
  static std::uint64_t Mask(std::uint64_t h) {
    return std::uint64_t{1} << (h & 63) | std::uint64_t{1} << ((h >> 6) & 63) |
           std::uint64_t{1} << ((h >> 12) & 63);
  }
  std::vector<std::uint64_t> words_;  // the filter's bits
};

// What a scan keeps of one piece of a text-only relation's lines. Threads fill different
// pieces at once: each piece, and each of its columns, lies on lines of memory of its own,
// which would otherwise go back and forth between the threads' cores at every row.
struct alignas(64) PieceColumn {
  std::vector<std::string_view> texts;  // the kept rows' values
  std::vector<Id> ids;                  // their ids
};
struct alignas(64) TextPiece {
  std::size_t lines = 0;     // lines read
  std::size_t kept = 0;      // rows that passed every test and every lookup
  std::vector<PieceColumn> columns;  // per variable
};

// One scan of a text-only relation into a frame of ids: the state its rounds share, and the
// steps InternInRounds takes on each piece (cut, find, missing, take).
class TextScan {
 public:
  TextScan(const OperatorContext& run, const ScanInput& input);
  Frame scan();

 private:
  // Rows that passed every test of bytes wait, up to this many, while the words of their
  // filters of values are fetched.
  static constexpr std::size_t kAhead = 16;

  void cut(const RoundPiece& lines, TextPiece& piece) const;
  void find(TextPiece& piece) const;
  std::size_t missingOf(const TextPiece& piece) const;
  void take(TextPiece& piece, ValueTally* tally);
  void intern(std::size_t p, TextPiece& piece, ValueTally* tally);

  const OperatorContext& run_;      // the run the scan is part of
  const ScanPlan& s_;               // the scan's plan
  const Relation& relation_;        // the relation read
  Frame frame_;                     // the rows kept, as ids
  const std::size_t width_;         // the variables yielded
  const TextTests tests_;           // the tests of a row's bytes
  std::vector<bool> lookUp_;        // per position: looked up (an earlier scan yielded it)
  std::vector<std::optional<ValueFilter>> filtersOf_;  // per position: its filter of values
  std::vector<std::size_t> filtered_;  // the positions with a filter of values
  std::size_t from_ = 0, to_ = 0;   // the rows read
  bool everyRow_ = true;            // the rows read are all of the relation's
  // Per position not looked up: its values are almost all new (a key), so they go straight to
  // the interning; set by the interning thread, read by the threads that look values up.
  std::unique_ptr<std::atomic<bool>[]> seldomFound_;
  std::vector<std::size_t> looked_, found_;  // per position: values interned, and found there
  std::vector<std::string_view> missing_;    // a piece's values the lookups did not find
  std::vector<Id> missingIds_;               // their ids, once interned
  std::size_t linesRead_ = 0;                // lines of the pieces taken
};

TextScan::TextScan(const OperatorContext& run, const ScanInput& input)
    : run_(run), s_(input.scan), relation_(run.relations[input.scan.relation]),
      frame_(FrameOf(input.scan.vars)), width_(frame_.width()),
      tests_(run.plan, input.scan, frame_, run.store), lookUp_(width_), filtersOf_(width_),
      seldomFound_(new std::atomic<bool>[width_]), looked_(width_, 0), found_(width_, 0) {
  for (std::size_t p = 0; p < width_; ++p) lookUp_[p] = input.yielded[s_.vars[p]];
  // A variable an earlier scan yielded in far fewer rows than this one reads is tested, as
  // its line is cut, against a filter of the values it took there: a value not among them
  // joins with nothing, and most rows are dropped before their texts are even kept.
  for (std::size_t p = 0; p < width_; ++p)
    for (const Frame& before : input.earlier)
      if (lookUp_[p] && !filtersOf_[p] && before.position(s_.vars[p]) >= 0 && before.count * 4 <= relation_.rows)
        filtersOf_[p].emplace(before, before.position(s_.vars[p]), run.store);
  for (std::size_t p = 0; p < width_; ++p)
    if (filtersOf_[p]) filtered_.push_back(p);
  to_ = std::min(input.range.to, relation_.rows);
  from_ = std::min(input.range.from, to_);
  everyRow_ = from_ == 0 && to_ == relation_.rows;
  for (std::size_t p = 0; p < width_; ++p) seldomFound_[p].store(false);
}

Frame TextScan::scan() {
  std::vector<TextPiece> pieces;
  InternInRounds(
      relation_, run_.store, run_.parallelism, !everyRow_, pieces,
      [this](const RoundPiece& lines, TextPiece& piece) { cut(lines, piece); },
      [this](const RoundPiece&, TextPiece& piece) { find(piece); },
      [this](const RoundPiece&, const TextPiece& piece) { return missingOf(piece); },
      [this](const RoundPiece&, TextPiece& piece, ValueTally* tally) { take(piece, tally); });
  return std::move(frame_);
}

// Cuts a piece's lines and keeps the texts of the rows that pass every test of bytes and
// every filter of values.
void TextScan::cut(const RoundPiece& lines, TextPiece& piece) const {
  const ScanPlan& s = s_;
  const std::size_t width = width_;
  piece.columns.resize(width);
  for (std::size_t p = 0; p < width; ++p) piece.columns[p].texts.clear();
  std::size_t read = 0, kept = 0;  // counted here, put in the piece at the end
  const std::size_t arity = relation_.arity();
  // Rows that passed every other test wait, kAhead at most, while the words of their
  // filters of values are fetched; they are kept or dropped in order. Each line is cut
  // straight into the slot it waits in: copying its fields there at once would load each
  // just after the cutter stored it, in halves, which the core cannot forward.
  const std::size_t slots = filtered_.empty() ? 1 : kAhead;
  std::vector<std::string_view> waitingFields(slots * std::max<std::size_t>(arity, 1));
  std::vector<ValueFilter::Probe> waitingProbes(filtered_.empty() ? 0 : kAhead * width);
  std::size_t waited = 0;  // rows that went through them
  auto settle = [&](std::size_t slot) {
    for (std::size_t p : filtered_)
      if (!ValueFilter::mayHold(waitingProbes[slot * width + p])) return;
    ++kept;
    const std::string_view* fields = &waitingFields[slot * arity];
    for (std::size_t p = 0; p < width; ++p) piece.columns[p].texts.push_back(fields[s.source[p]]);
  };
  std::size_t row = lines.firstRow, slot = 0;
  std::string_view* fields = waitingFields.data();
  for (VerbatimCutter cutter(lines.text, arity); cutter.next(fields); ++row) {
    ++read;
    if (!everyRow_ && (row < from_ || row >= to_)) continue;
    if (!tests_.keeps(fields)) continue;
    if (filtered_.empty()) {
      ++kept;
      for (std::size_t p = 0; p < width; ++p) piece.columns[p].texts.push_back(fields[s.source[p]]);
      continue;
    }
    for (std::size_t p : filtered_)
      waitingProbes[slot * width + p] = filtersOf_[p]->probe(fields[s.source[p]]);
    slot = ++waited % kAhead;
    fields = &waitingFields[slot * arity];
    if (waited >= kAhead) settle(slot);  // the row that waited longest, before it is cut over
  }
  for (std::size_t n = waited - std::min(waited, kAhead - 1); n < waited; ++n) settle(n % kAhead);
  piece.lines = read;
  piece.kept = kept;
}

// Looks up every value of the rows a piece kept: a row whose looked-up value is in no
// interned row goes (those values are looked up first, so that the others are looked up
// only in the rows that stay); the other values found need no interning later.
// A column whose values are almost all new (a key) is not looked up at all once that shows:
// its values go straight to the interning, which finds the few that are there.
void TextScan::find(TextPiece& piece) const {
  const std::size_t width = width_;
  for (std::size_t p = 0; p < width; ++p) piece.columns[p].ids.resize(piece.kept);
  for (bool lookUpsFirst : {true, false}) {
    for (std::size_t p = 0; p < width; ++p) {
      if (lookUp_[p] != lookUpsFirst) continue;
      if (!lookUp_[p] && seldomFound_[p].load(std::memory_order_relaxed)) {
        std::fill(piece.columns[p].ids.begin(), piece.columns[p].ids.end(), kNoId);
        continue;
      }
      run_.store.find(piece.columns[p].texts.data(), piece.kept, piece.columns[p].ids.data());
      if (!lookUp_[p]) continue;
      std::size_t n = 0;
      for (std::size_t i = 0; i < piece.kept; ++i) {
        if (piece.columns[p].ids[i] == kNoId) continue;
        for (std::size_t q = 0; q < width; ++q) {
          piece.columns[q].ids[n] = piece.columns[q].ids[i];
          piece.columns[q].texts[n] = piece.columns[q].texts[i];
        }
        ++n;
      }
      piece.kept = n;
    }
  }
}

// What take() may intern: the values of the kept rows that the lookups did not find.
std::size_t TextScan::missingOf(const TextPiece& piece) const {
  std::size_t n = 0;
  for (std::size_t p = 0; p < width_; ++p)
    if (!lookUp_[p]) n += std::count(piece.columns[p].ids.begin(), piece.columns[p].ids.begin() + piece.kept, kNoId);
  return n;
}

// Interns, here and in order, the values the lookups did not find, and keeps the piece's rows.
void TextScan::take(TextPiece& piece, ValueTally* tally) {
  const std::size_t width = width_;
  for (std::size_t p = 0; p < width; ++p)
    if (!lookUp_[p]) intern(p, piece, tally);
  Id* out = frame_.data.extend(piece.kept * width);
  for (std::size_t i = 0; i < piece.kept; ++i)
    for (std::size_t p = 0; p < width; ++p) *out++ = piece.columns[p].ids[i];
  frame_.count += piece.kept;
  linesRead_ += piece.lines;
  if (run_.progress != nullptr) run_.progress->stage("scanning", linesRead_);
}

// Interns the values of position `p` of a piece that the lookups did not find, all at once,
// which lets their lookups overlap; as copies where the text's pages are let go after the scan.
void TextScan::intern(std::size_t p, TextPiece& piece, ValueTally* tally) {
  ValueStore& store = run_.store;
  PieceColumn& column = piece.columns[p];
  missing_.clear();
  for (std::size_t i = 0; i < piece.kept; ++i)
    if (column.ids[i] == kNoId) missing_.push_back(column.texts[i]);
  missingIds_.resize(missing_.size());
  const Id firstNew = static_cast<Id>(store.size());
  if (relation_.pages != nullptr) store.internCopies(missing_.data(), missing_.size(), missingIds_.data());
  else store.intern(missing_.data(), missing_.size(), missingIds_.data());
  for (std::size_t i = 0, k = 0; i < piece.kept; ++i)
    if (column.ids[i] == kNoId) column.ids[i] = missingIds_[k++];
  looked_[p] += piece.kept;
  found_[p] += piece.kept - missing_.size() +
               static_cast<std::size_t>(std::count_if(missingIds_.begin(), missingIds_.end(), [&](Id id) { return id < firstNew; }));
  seldomFound_[p].store(looked_[p] >= 4096 && found_[p] * 16 < looked_[p], std::memory_order_relaxed);
  if (tally != nullptr)
    for (Id id : missingIds_) tally->count(p, id);
}

// One scan of a text-only relation into lines of the head (ScanTextAsLines): the state its
// rounds share, and the steps InternInRounds takes on each piece (cut, take); nothing is
// looked up or interned.
class LinesScan {
 public:
  LinesScan(const OperatorContext& run, const ScanPlan& s, PodVector<char>& text, bool& emptyValue);
  std::size_t scan();

 private:
  // A value of a head row.
  struct Value {
    int field;                  // the row's field it is, or -1 for `constant`
    std::string_view constant;  // the constant's text
  };
  struct Piece {
    PodVector<char> text;          // the head's lines made of its rows
    std::size_t lines = 0, kept = 0;  // lines read, and rows kept
    bool emptyValue = false;       // a row of one value holds the empty one
  };
  void cut(const RoundPiece& lines, Piece& piece) const;
  void take(const Piece& piece);

  const OperatorContext& run_;   // the run the scan is part of
  const Relation& relation_;     // the relation read
  const TextTests tests_;        // the tests of a row's bytes
  std::vector<Value> values_;    // the head's values, in order
  PodVector<char>& text_;        // where the lines go
  bool& emptyValue_;             // set where a row of one value holds the empty one
  std::size_t rows_ = 0;         // the rows kept
  std::size_t linesRead_ = 0;    // lines of the pieces taken
};

LinesScan::LinesScan(const OperatorContext& run, const ScanPlan& s, PodVector<char>& text, bool& emptyValue)
    : run_(run), relation_(run.relations[s.relation]),
      tests_(run.plan, s, FrameOf(s.vars), run.store), text_(text), emptyValue_(emptyValue) {
  const Frame frame = FrameOf(s.vars);
  for (const PlanOperand& o : run.plan.output)
    values_.push_back(o.isConstant() ? Value{-1, run.store.text(o.value)}
                                     : Value{static_cast<int>(s.source[frame.position(o.var)]), {}});
}

std::size_t LinesScan::scan() {
  std::vector<Piece> pieces;
  InternInRounds(
      relation_, run_.store, run_.parallelism, false, pieces,
      [this](const RoundPiece& lines, Piece& piece) { cut(lines, piece); },
      [](const RoundPiece&, Piece&) {}, [](const RoundPiece&, const Piece&) { return std::size_t{0}; },
      [this](const RoundPiece&, Piece& piece, ValueTally*) { take(piece); });
  return rows_;
}

// Cuts a piece's lines and makes the head's lines of the rows that pass every test.
void LinesScan::cut(const RoundPiece& lines, Piece& piece) const {
  // Worked on here and put back at the end: pieces' states lie side by side, and a line of
  // memory that two threads write in turn would go back and forth between their cores.
  PodVector<char> made = std::move(piece.text);
  made.clear();
  std::size_t read = 0, kept = 0;
  bool emptyValue = false;
  const std::vector<Value>& values = values_;
  std::vector<std::string_view> fields(relation_.arity()), row(values.size());
  for (VerbatimCutter cutter(lines.text, fields.size()); cutter.next(fields.data());) {
    ++read;
    if (!tests_.keeps(fields.data())) continue;
    ++kept;
    std::size_t bytes = values.size();  // the commas and the line feed
    for (std::size_t k = 0; k < values.size(); ++k) {
      row[k] = values[k].field < 0 ? values[k].constant : fields[values[k].field];
      bytes += row[k].size();
    }
    char* at = made.extend(bytes);
    for (std::size_t k = 0; k < row.size(); ++k) {
      std::memcpy(at, row[k].data(), row[k].size());
      at += row[k].size();
      *at++ = k + 1 < row.size() ? ',' : '\n';
    }
    emptyValue = emptyValue || (row.size() == 1 && row[0].empty());
  }
  piece.text = std::move(made);
  piece.lines = read;
  piece.kept = kept;
  piece.emptyValue = emptyValue;
}

// Appends a piece's lines to the head's, in order.
void LinesScan::take(const Piece& piece) {
  text_.append(piece.text.begin(), piece.text.end());
  rows_ += piece.kept;
  emptyValue_ = emptyValue_ || piece.emptyValue;
  linesRead_ += piece.lines;
  if (run_.progress != nullptr) run_.progress->stage("scanning", linesRead_);
}

}  // namespace

Frame ScanText(const OperatorContext& run, const ScanInput& input) {
  return TextScan(run, input).scan();
}

std::size_t ScanTextAsLines(const OperatorContext& run, const ScanPlan& scan, PodVector<char>& text,
                            bool& emptyValue) {
  return LinesScan(run, scan, text, emptyValue).scan();
}

}  // namespace ruletab
