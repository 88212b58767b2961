// The pages of the input text, as a TextPages. A regular input file is either read whole into
// memory, or, when it is large, mapped in place:
//
// - Read: the memory of a large table's text that rules only read can be let go, its bytes
//   read again from the file, a piece at a time, wherever the table is read.
// - Mapped: the file's pages are the text, with no copy. What the run reads as its own (the
//   rules, tables that get ids, tables kept as text) is read into memory of the run's own as it
//   is read (`keep`): fresh pages, filled from the file and then moved in place of the file's in
//   one step, so that a thread reading them sees the same bytes before and after, and so that
//   they stay as they are whatever becomes of the file. A large table that rules only read stays
//   the file's, read in place wherever it is read, its pages let go behind the reader. A file
//   that shrinks while it is mapped leaves pages past its end that cannot be read: a fault there
//   is caught, the page reads as zeros, and the next check (readAgain, keep, check) throws
//   InputChanged.
//
// A large input then never has to stay in memory beside everything the rules make of it.
//
// InputPages owns the file descriptor it is given, and the mapping it makes; the text must
// outlive it. Only whole pages of the text's memory are let go. The file must stay as it was
// read: one whose size, modification or change time or identity changed, or that reads short,
// throws InputChanged.
#ifndef RULETAB_INPUT_PAGES_H_
#define RULETAB_INPUT_PAGES_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/text_pages.h"

namespace ruletab {

class InputPages final : public TextPages {
 public:
  // `text` is the whole content of the file open as `fd`, read when fstat gave `status`.
  InputPages(std::string_view text, int fd, const struct stat& status);
  // The regular file open as `fd`, of which fstat gave `status`, mapped in place; null (the
  // descriptor left open) where it cannot be. Keeping a large range uses up to `threads` threads.
  static std::unique_ptr<InputPages> Map(int fd, const struct stat& status, unsigned threads);
  ~InputPages() override;
  InputPages(const InputPages&) = delete;
  InputPages& operator=(const InputPages&) = delete;

  // The whole text.
  std::string_view text() const { return text_; }

  void letGo(std::string_view range) const override;
  std::string_view readAgain(std::string_view range, HeldText& held) const override;
  void bringBack(std::string_view range) const override;
  void keep(std::string_view range) const override;
  bool inPlace() const override { return guard_ >= 0; }
  void doneReading(std::string_view range) const override;

  // Throws InputChanged where the text the run read may not be what it read: a mapped file
  // that changed or shrank since it was mapped.
  void check() const;

 private:
  InputPages(std::string_view text, int fd, const struct stat& status, int guard, unsigned threads);
  // Throws InputChanged unless the file is as it was when it was read or mapped.
  void checkFile() const;
  // The whole pages within `range`, as the addresses [first, end); none when they are equal.
  std::pair<std::uintptr_t, std::uintptr_t> wholePagesWithin(std::string_view range) const;
  // Reads the bytes of `range` of the file into `to`, after checking that it is as it was.
  void read(std::string_view range, char* to) const;
  // Mapped: the pages from `first` up to `end` (numbered from the text's first) as fresh memory
  // read from the file, moved in place of what is there. Under lock_.
  void swapIn(std::size_t first, std::size_t end) const;
  // Mapped: calls f(first, end, kept) for each run of pages from `first` up to `end` that are
  // all kept or all not. Under lock_.
  template <class F>
  void forEachRun(std::size_t first, std::size_t end, F f) const;
  bool isKept(std::size_t page) const { return (kept_[page / 64] >> (page % 64)) & 1; }
  void setKept(std::size_t first, std::size_t end, bool kept) const;

  std::string_view text_;
  int fd_;
  struct stat status_;     // the file as it was read
  std::size_t pageSize_;
  int guard_ = -1;         // the mapping's place among the guarded ones; -1: read, not mapped
  unsigned threads_ = 1;   // for keeping a large range
  // Mapped: which pages are the run's own (a bit each), and the lock under which pages change
  // hands (keep, letGo, doneReading may come from different threads).
  mutable std::vector<std::uint64_t> kept_;
  mutable std::mutex lock_;
};

}  // namespace ruletab

#endif  // RULETAB_INPUT_PAGES_H_
