// The input's text as memory that can be let go and read again.
//
// A large table that rules only read need not stay in memory for the whole run: its pages are
// let go once it is checked and read again wherever it is read, a piece at a time. Where the
// text is the input file mapped in place, reading again costs no copy: the piece is the file's
// pages, which the reader lets go again as it moves on (HeldText). Everything else of the text
// must not change under the run (values are interned as views of it), so a mapped text is made
// the run's own (`keep`) wherever it is read otherwise, before it is read.
//
// TextPages says nothing of where the text came from; InputPages (input_pages.h) is the input
// file's.
#ifndef RULETAB_TEXT_PAGES_H_
#define RULETAB_TEXT_PAGES_H_

#include <stdexcept>
#include <string>
#include <string_view>

namespace ruletab {

class HeldText;

// The memory of text that can be read again from where it came from: whole pages of it may be
// let go while nothing reads them; what is read of them afterwards is read again. Threads may
// call it at once for ranges of their own (a table's text written to the output file while a
// rule's scan reads another's); a range is let go, kept or brought back while no other thread
// reads it.
class TextPages {
 public:
  virtual ~TextPages() = default;
  // Lets go of the memory of the whole pages within `range`.
  virtual void letGo(std::string_view range) const = 0;
  // The bytes of `range` as they are now, readable from what is returned while `held` holds
  // them (until it is read into again, or goes); throws InputChanged when they cannot be read.
  virtual std::string_view readAgain(std::string_view range, HeldText& held) const = 0;
  // Puts the bytes of `range` back in place, for good; throws InputChanged when it cannot.
  virtual void bringBack(std::string_view range) const = 0;
  // Makes the bytes of `range`, which were never let go, the run's own for good: the file may
  // change afterwards, they do not. Throws InputChanged when they cannot be had.
  virtual void keep(std::string_view) const {}
  // Whether readAgain hands out the text's own memory (the file mapped in place), so that the
  // bytes after a range returned can be read where they stand.
  virtual bool inPlace() const { return false; }
  // A range readAgain handed out in place is no longer read by the one who asked for it: the
  // pages wholly within it that are not kept may go (others may still be reading them; they
  // read them again).
  virtual void doneReading(std::string_view) const {}
};

// What a piece of text read again is held in: its bytes copied here, or, where the pages hand
// out the text in place, the range itself, whose pages are let go once the holder holds another
// piece or goes. One holder per piece in flight.
class HeldText {
 public:
  HeldText() = default;
  HeldText(const HeldText&) = delete;
  HeldText& operator=(const HeldText&) = delete;
  ~HeldText() { release(); }

  // Holds `range` of `pages` in place, letting go of what was held before.
  void hold(const TextPages& pages, std::string_view range) {
    release();
    pages_ = &pages;
    range_ = range;
  }
  // Is done with the range held in place, if any.
  void release() {
    if (pages_ != nullptr) pages_->doneReading(range_);
    pages_ = nullptr;
  }

  std::string bytes;  // a piece read again into memory of its own

 private:
  const TextPages* pages_ = nullptr;  // whose range is held in place; null: none
  std::string_view range_;
};

// The text behind paged pages could not be read again as it was (the file changed or went).
struct InputChanged : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace ruletab

#endif  // RULETAB_TEXT_PAGES_H_
