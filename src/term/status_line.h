// A single self-updating status line on a terminal, for runs that take more than a moment.
//
// Nothing is shown until `delay` has passed since construction; after that the line is redrawn
// at most ten times a second, and done() erases it. A disabled StatusLine does nothing at
// all. The stream must outlive the object.
#ifndef RULETAB_TERM_STATUS_LINE_H_
#define RULETAB_TERM_STATUS_LINE_H_

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

#include "base/progress.h"

namespace ruletab {

class StatusLine : public Progress {
 public:
  using Clock = std::chrono::steady_clock;

  StatusLine(std::ostream& terminal, bool enabled, Clock::duration delay = std::chrono::seconds(1));
  ~StatusLine() override { done(); }

  void reading(std::size_t bytesDone, std::size_t bytesTotal) override;
  void evaluating(std::size_t rule, std::size_t rules, std::size_t rowsSoFar) override;
  void evaluatingPass(std::size_t pass, std::size_t rule, std::size_t rules, std::size_t rowsSoFar) override;
  void stage(const char* what, std::size_t rows) override;
  void writing(std::size_t table, std::size_t tables) override;
  void done() override;  // erases the line if it was shown

 private:
  bool due();
  void show(const std::string& text);

  std::ostream& terminal_;
  bool enabled_;
  Clock::time_point start_;
  Clock::duration delay_;
  Clock::time_point last_{};  // last redraw
  bool shown_ = false;        // a line is on the screen
  std::string rule_;          // "rule 3 of 8" (and its pass), for stage()
};

}  // namespace ruletab

#endif  // RULETAB_TERM_STATUS_LINE_H_
