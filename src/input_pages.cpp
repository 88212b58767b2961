/*
 * Keeps a regular input file's in-memory text while letting whole pages of it go, then reading
 * their bytes back from the file on demand. letGo discards pages with madvise. readAgain reads a
 * range into a caller's scratch string. bringBack restores a range into the text's own memory
 * after MakePages. Both go through read, which throws InputChanged if fstat no longer matches the
 * status captured when the file was read.
 */
#include "input_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ruletab {

InputPages::InputPages(std::string_view text, int fd, const struct stat& status)
    : text_(text), fd_(fd), status_(status), pageSize_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
  // The masks in letGo need a power of two; sysconf failing (-1 cast to all ones) or giving 0
  // falls back to 4096.
  if (pageSize_ == 0 || (pageSize_ & (pageSize_ - 1)) != 0) pageSize_ = 4096;
}

InputPages::~InputPages() {
  if (fd_ >= 0) close(fd_);
}

void InputPages::letGo(std::string_view range) const {
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(range.data());
  // Start rounds up and end rounds down, so only pages wholly inside the range go: with 4096-byte
  // pages, begin 5000 and size 10000 give from 8192 and to 12288, one page.
  const std::uintptr_t from = (begin + pageSize_ - 1) & ~(pageSize_ - 1);
  const std::uintptr_t to = (begin + range.size()) & ~(pageSize_ - 1);
  // Anonymous memory let go reads as zeros until it is written again: what is read of it
  // afterwards is read again from the file (readAgain, bringBack).
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

std::string_view InputPages::readAgain(std::string_view range, std::string& scratch) const {
  scratch.resize(range.size());
  read(range, scratch.data());
  return scratch;
}

void InputPages::bringBack(std::string_view range) const {
  MakePages(const_cast<char*>(range.data()), range.size());
  read(range, const_cast<char*>(range.data()));  // the text's own memory, which we own
}

void InputPages::read(std::string_view range, char* to) const {
  struct stat now {};
  if (fstat(fd_, &now) != 0 || now.st_dev != status_.st_dev || now.st_ino != status_.st_ino ||
      now.st_size != status_.st_size || now.st_mtim.tv_sec != status_.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != status_.st_mtim.tv_nsec)
    throw InputChanged("it changed while it was being read");
  // The text is the whole file, so a range's distance from its start is its file offset.
  const off_t offset = static_cast<off_t>(range.data() - text_.data());
  for (std::size_t got = 0; got < range.size();) {
    const ssize_t n = pread(fd_, to + got, range.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw InputChanged(std::string("it could not be read again: ") + std::strerror(errno));
    // End of file before the range is filled.
    if (n == 0) throw InputChanged("it became shorter while it was being read");
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace ruletab
