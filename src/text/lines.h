// The input text cut into lines, as views into the text (nothing is copied).
//
// A line ends at a line feed; a carriage return directly before it belongs to the line end.
// The last line need not have a line end. The end-of-input indicator is set by a read that
// reaches the end of the text: one that returns a last line without a line end, or one that
// finds nothing left (and returns an empty line). A read that stops at a line end never sets
// it. The text must outlive the reader and every line it returned.
//
// Where the text is a file mapped in place, the reader makes what it reads the run's own as it
// goes (TextPages::keep), a stretch ahead at a time, so that no line it returned changes with
// the file; what it passes over with skip() it leaves as it is.
#ifndef RULETAB_LINES_H_
#define RULETAB_LINES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ruletab {

class Diagnostics;
class Progress;
class TextPages;

class LineReader {
 public:
  explicit LineReader(std::string_view text, Diagnostics* diag = nullptr)
      : text_(text), diag_(diag) {}

  std::string_view readLine();
  bool eof() const { return eof_; }
  int lineNumber() const { return line_; }  // 1-based number of the line last read
  std::size_t offset() const { return pos_; }  // bytes consumed so far
  Diagnostics* diagnostics() const { return diag_; }
  void setProgress(Progress* progress) { progress_ = progress; }
  // Keeps what is read from now on with `pages` (null: the text is the run's own already).
  void keepWith(const TextPages* pages) { pages_ = pages; }
  // Makes `range` of the text the run's own, as reading it would.
  void keep(std::string_view range) const;
  // The text not read yet.
  std::string_view rest() const { return text_.substr(pos_); }
  // Passes over the next `lines` lines, `bytes` bytes with their line ends, as that many reads
  // would; the last of them must end with a line feed.
  void skip(std::size_t bytes, int lines);
  // Notes that the line last read is the header of a table named `name`; returns the line of
  // an earlier header with that name, or 0 for the first.
  int noteTableHeader(std::string_view name);
  // The table block read last, for the warnings about the line after it.
  struct BlockEnd {
    std::string table;      // its name
    std::size_t width = 0;  // its columns
    int emptyLine = 0;      // the empty line that ended it; 0: the input's end did
  };
  void noteBlockEnd(BlockEnd end) { lastBlock_ = std::move(end); }
  const BlockEnd& lastBlock() const { return lastBlock_; }

 private:
  // Makes the text up to at least `upTo` the run's own, from where reading stands.
  void keepUpTo(std::size_t upTo);

  std::string_view text_;
  std::size_t pos_ = 0;  // start of the next line
  const TextPages* pages_ = nullptr;  // what keeps the text read; null: nothing to keep
  std::size_t kept_ = 0;  // the text before this is kept, from where reading stands
  std::size_t keepAhead_ = std::size_t{1} << 20;  // how much the next stretch kept holds
  int line_ = 0;
  bool eof_ = false;
  Diagnostics* diag_;  // may be null: warnings are then dropped
  Progress* progress_ = nullptr;  // told how far reading has come; may be null
  std::unordered_map<std::string, int> tableHeaders_;  // table name -> line of its first header
  BlockEnd lastBlock_;  // the block read last; an empty name before the first
};

}  // namespace ruletab

#endif  // RULETAB_LINES_H_
