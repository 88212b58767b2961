// INPUT as the run reads it: a regular file read whole (its descriptor kept, so that the text of
// a large table can be let go and read again) or, from a megabyte on, mapped in place; or
// standard input read to its end. Either way the text stays where it is until the InputFile
// goes, and what was read in place is checked at the end to be what the run read.
#ifndef RULETAB_CLI_INPUT_FILE_H_
#define RULETAB_CLI_INPUT_FILE_H_

#include <sys/stat.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/pod_vector.h"
#include "text/input_pages.h"

namespace ruletab {

class Progress;

class InputFile {
 public:
  // Reads INPUT ("-": standard input) on up to `threads` threads; false after the message on
  // `err` when it cannot.
  bool read(const std::string& name, Progress& progress, std::ostream& err, unsigned threads);
  std::string_view text() const { return text_; }
  // The text's pages where they can be read again (a regular file), or null.
  const InputPages* pages() const { return pages_.get(); }
  // Whether `outputName` is this very file, which the run must not overwrite.
  bool isFile(const std::string& outputName) const;

 private:
  PodVector<char> bytes_;               // the text, where it was read rather than mapped
  std::unique_ptr<InputPages> pages_;   // the file's pages, mapped or to be read again
  std::string_view text_;               // the text the run reads
  struct stat status_ {};               // of the file as opened
};

}  // namespace ruletab

#endif  // RULETAB_CLI_INPUT_FILE_H_
