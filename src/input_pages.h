// The pages of the input text, as a TextPages: the driver reads a regular input file whole, and
// the memory of a large table's text that rules only read can then be let go, its bytes read
// again from the file, a piece at a time, wherever the table is read. A large input then never
// has to stay in memory beside everything the rules make of it.
//
// InputPages owns the file descriptor it is given; the text must outlive it. Only whole pages
// of the text's memory are let go. The file must stay as it was read: one whose size,
// modification time or identity changed, or that reads short, throws InputChanged.
#ifndef RULETAB_INPUT_PAGES_H_
#define RULETAB_INPUT_PAGES_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "store.h"

namespace ruletab {

class InputPages final : public TextPages {
 public:
  // `text` is the whole content of the file open as `fd`, read when fstat gave `status`.
  InputPages(std::string_view text, int fd, const struct stat& status);
  ~InputPages() override;
  InputPages(const InputPages&) = delete;
  InputPages& operator=(const InputPages&) = delete;

  void letGo(std::string_view range) const override;
  std::string_view readAgain(std::string_view range, std::string& scratch) const override;
  void bringBack(std::string_view range) const override;

 private:
  // Reads the bytes of `range` of the file into `to`, after checking that it is as it was.
  void read(std::string_view range, char* to) const;

  std::string_view text_;
  int fd_;
  struct stat status_;     // the file as it was read
  std::size_t pageSize_;
};

}  // namespace ruletab

#endif  // RULETAB_INPUT_PAGES_H_
