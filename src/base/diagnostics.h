// Warnings about the input, written to the diagnostic stream as compilers write them:
//
//   in.txt:3:6: warning: MESSAGE
//       3 | p(X) :- q(X)
//         |      ^
//
// Warnings never change standard output or the output file; they only explain what the
// program will do with a line. The stream must outlive the Diagnostics object.
#ifndef RULETAB_DIAGNOSTICS_H_
#define RULETAB_DIAGNOSTICS_H_

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "ruletab/ruletab.h"

namespace ruletab {

// `text`, or its start and "..." when it is too long to quote in a message.
std::string Abbreviated(std::string_view text);

class Diagnostics {
 public:
  Diagnostics(std::ostream& err, std::string inputName);

  void setQuiet(bool quiet) { quiet_ = quiet; }
  // Hands every warning to `sink` as a record instead of writing it to the stream.
  void setSink(std::function<void(const Warning&)> sink) { sink_ = std::move(sink); }
  void setColor(bool color) { color_ = color; }

  // `column` counts bytes of `lineText` from 0; a column past its end points just after it.
  void warn(int line, std::size_t column, std::string_view lineText, std::string_view message);

  // "ruletab: N warnings", when there were any and they were shown.
  void summary();

  int count() const { return count_; }
  std::ostream& stream() { return err_; }
  const std::string& inputName() const { return inputName_; }

 private:
  std::ostream& err_;
  std::string inputName_;
  bool quiet_ = false;
  bool color_ = false;
  int count_ = 0;  // warnings raised, shown or not
  std::function<void(const Warning&)> sink_;  // where records go; empty: the stream
};

}  // namespace ruletab

#endif  // RULETAB_DIAGNOSTICS_H_
