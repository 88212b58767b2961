// A single self-updating status line on a terminal, for runs that take more than a moment.
//
// Nothing is shown until `delay` has passed since construction; after that the line is redrawn
// at most ten times a second, and done() erases it. A disabled Progress does nothing at all,
// so callers report unconditionally. The stream must outlive the object.
#ifndef RULETAB_PROGRESS_H_
#define RULETAB_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

namespace ruletab {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  Progress(std::ostream& terminal, bool enabled,
           Clock::duration delay = std::chrono::seconds(1));
  ~Progress() { done(); }

  void reading(std::size_t bytesDone, std::size_t bytesTotal);
  void evaluating(std::size_t rule, std::size_t rules, std::size_t rowsSoFar);
  void evaluatingPass(std::size_t pass, std::size_t rule, std::size_t rules, std::size_t rowsSoFar);
  // Inside the rule last reported: the stage it is at ("scanning", "joining") and its rows so
  // far. Cheap enough to call every few thousand rows.
  void stage(const char* what, std::size_t rows);
  void writing(std::size_t table, std::size_t tables);
  void done();  // erases the line if it was shown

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

#endif  // RULETAB_PROGRESS_H_
