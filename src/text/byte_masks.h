// Cutting verbatim lines, 64 bytes at a time.
//
// A verbatim line is a data line of a table as it stands in the input: it ends with a line feed
// and has at least width - 1 commas, the first width - 1 of which separate its fields (the last
// field is the rest of the line, commas and all). Such lines are a few dozen bytes long, so
// testing each byte on its own costs more than the fields are worth: the line feeds, commas,
// blanks and carriage returns of 64 bytes are found at once instead, a bit each (ByteMasks),
// with the widest vectors the processor has, a stretch of blocks at a time; lines are then cut
// (VerbatimCutter) and checked from the bits, which are read far more often than the bytes are
// loaded.
//
// Nothing here owns text: the fields cut are views of the text given, which must outlive them,
// and a cutter reads its text for as long as it cuts. No byte past the end of a text is read:
// the last part of a block is read from a copy, padded with bytes that match nothing.
#ifndef RULETAB_TEXT_BYTE_MASKS_H_
#define RULETAB_TEXT_BYTE_MASKS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruletab {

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

// The masks of the blocks of the `bytes` bytes from p, at most `most` blocks, into out[]: the
// whole blocks where they stand, and, where fewer than `most` whole ones are left, the last
// bytes as a block padded with bytes that match nothing. Returns how many blocks it made.
inline std::size_t MaskStretch(const char* p, std::size_t bytes, std::size_t most, ByteMasks* out) {
  const std::size_t whole = std::min(bytes / 64, most);
  MaskBlocks(p, whole, out);
  if (whole == most || bytes == whole * 64) return whole;
  char tail[64] = {};
  std::memcpy(tail, p + whole * 64, bytes - whole * 64);
  out[whole] = MasksOf(tail);
  return whole + 1;
}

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
      stretchBlocks_ = MaskStretch(text_.data() + block_, text_.size() - block_, kStretch, stretch_);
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

}  // namespace ruletab

#endif  // RULETAB_TEXT_BYTE_MASKS_H_
