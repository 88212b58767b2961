/*
 * Checks that the status line draws one progress line to the terminal and erases it when done, and
 * draws nothing when it is off or its delay has not passed.
 */
#include "term/status_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace ruletab {
namespace {

TEST(StatusLine, ShowsOneLineAndErasesIt) {
  std::ostringstream terminal;
  {
    StatusLine progress(terminal, true, std::chrono::seconds(0));
    // Shifting by 20 gives whole mebibytes, shown as 3 of 10 MB.
    progress.reading(3 << 20, 10 << 20);
    progress.evaluating(1, 2, 5);  // within the redraw interval: not drawn
    progress.done();
  }
  EXPECT_EQ(terminal.str(), "\r\033[Kruletab: reading 3 of 10 MB of input\r\033[K");
}

TEST(StatusLine, DisabledOrEarlyShowsNothing) {
  std::ostringstream terminal;
  StatusLine off(terminal, false, std::chrono::seconds(0));
  off.reading(1, 2);
  // With an hour's delay, nothing is drawn before done, so done has nothing to erase.
  StatusLine early(terminal, true, std::chrono::hours(1));
  early.writing(1, 2);
  early.done();
  EXPECT_EQ(terminal.str(), "");
}

}  // namespace
}  // namespace ruletab
