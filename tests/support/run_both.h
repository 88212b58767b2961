// One in-process run of the whole program, by either evaluation, with everything it wrote:
// what the differential test and the whole-run fuzz target compare.
#ifndef RULETAB_TESTS_RUN_BOTH_H_
#define RULETAB_TESTS_RUN_BOTH_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "engine/engine.h"
#include "text/input_pages.h"

namespace ruletab::testing {

struct Outcome {
  int status;
  std::string console, file, err;

  bool operator==(const Outcome&) const = default;
};

// The input as the command has it when it reads a regular file: in memory, and in a file
// (unlinked at once) that its pages are read again from; or, `mapped`, the file mapped in place
// (an empty file is read: it cannot be mapped).
class InputInFile {
 public:
  explicit InputInFile(std::string_view input, bool mapped = false) : text_(input) {
    char path[] = "/tmp/ruletab-input-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    unlink(path);
    for (std::size_t put = 0; put < text_.size();) {
      const ssize_t n = write(fd, text_.data() + put, text_.size() - put);
      if (n <= 0) std::abort();
      put += static_cast<std::size_t>(n);
    }
    struct stat st {};
    fstat(fd, &st);
    if (mapped) pages_ = InputPages::Map(fd, st, 2);
    if (pages_ == nullptr) pages_ = std::make_unique<InputPages>(text_, fd, st);
  }
  std::string_view text() const { return pages_->inPlace() ? pages_->text() : std::string_view(text_); }
  const InputPages* pages() const { return pages_.get(); }

 private:
  std::string text_;
  std::unique_ptr<InputPages> pages_;
};

// `threads` above 1 lets every join split its rows among that many threads, however few, build
// and probe its index in parts of a few rows, and sort in buckets of a few rows; and a scan of
// a table's text reads it in pieces of a few lines. With `paged`, every table that no rule
// writes has its text let go after reading and read again from a file where it is read; with
// `mapped` too, the file is mapped in place, and the run's checks of it at the end are made.
inline Outcome RunOnce(std::string_view input, bool literal, bool fixpoint = false,
                       unsigned threads = 1, bool paged = false, bool mapped = false) {
  std::ostringstream console, file, err;
  Diagnostics diag(err, "in.txt");
  std::optional<InputInFile> inFile;
  RunExtras extras;
  if (paged) {
    input = inFile.emplace(input, mapped).text();
    extras.pages = inFile->pages();
    extras.pagedTableBytes = 0;
  }
  extras.literal = literal;
  extras.fixpoint = fixpoint;
  extras.parallelism.threads = threads;
  extras.writeAhead = threads > 1;  // as a run on threads writing a file of its own does
  extras.parallelism.minRows = 1;
  extras.parallelism.pieceBytes = 64;
  extras.parallelism.pairRows = 64;
  if (threads > 1) {  // sorts and hash indexes in small pieces, as large ones are
    extras.parallelism.scratchRows = 64;
    extras.parallelism.indexPartBytes = 64;
  }
  int status = Run(input, &file, console, diag, extras);
  if (inFile) inFile->pages()->check();
  return {status, console.str(), file.str(), err.str()};
}

// One run of the engine with its defaults (one thread, no pages), as a test of the run's bytes
// wants it.
inline Outcome RunDefault(std::string_view input) {
  std::ostringstream console, file, err;
  Diagnostics diag(err, "in.txt");
  const int status = Run(input, &file, console, diag);
  return {status, console.str(), file.str(), err.str()};
}

}  // namespace ruletab::testing

#endif  // RULETAB_TESTS_RUN_BOTH_H_
