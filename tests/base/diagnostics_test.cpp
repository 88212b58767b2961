/*
 * Tests how Diagnostics reports warnings. Each warn writes a "file:line:column: warning:" header
 * and quotes the source line with a caret under the column. Summary adds a count line, but only
 * when there were warnings. Control bytes print as '?', very long lines are cut with "...", and
 * quiet mode counts warnings without printing them.
 */
#include "base/diagnostics.h"

#include <gtest/gtest.h>

#include <sstream>


namespace ruletab {
namespace {

TEST(Diagnostics, PointsAtTheColumn) {
  std::ostringstream err;
  Diagnostics diag(err, "in.txt");
  // The column is 0-based: 5 is printed as 6, and the caret sits under the sixth character of the
  // quoted line.
  diag.warn(12, 5, "p(X) :- q(X)", "something");
  diag.summary();
  EXPECT_EQ(err.str(),
            "in.txt:12:6: warning: something\n"
            " 12 | p(X) :- q(X)\n"
            "    |      ^\n"
            "ruletab: 1 warning\n");
}

TEST(Diagnostics, QuotesControlBytesAndLongLinesSafely) {
  std::ostringstream err;
  Diagnostics diag(err, "in.txt");
  // The string is built with length 8 so that the NUL byte is kept; it and the escape byte each
  // print as '?'.
  diag.warn(1, 0, std::string("a\x1b[2Jb\0c", 8), "m");
  EXPECT_EQ(err.str(), "in.txt:1:1: warning: m\n 1 | a?[2Jb?c\n   | ^\n");

  std::ostringstream longErr;
  Diagnostics longDiag(longErr, "in.txt");
  std::string line(100000, 'x');
  // A caret at column 50000 of a 100000-byte line still gives under 500 bytes of output.
  longDiag.warn(1, 50000, line, "m");
  EXPECT_LT(longErr.str().size(), 500u);
  EXPECT_NE(longErr.str().find("..."), std::string::npos);
}

TEST(Diagnostics, QuietCountsButPrintsNothing) {
  std::ostringstream err;
  Diagnostics diag(err, "in.txt");
  diag.setQuiet(true);
  diag.warn(1, 0, "x", "m");
  diag.warn(2, 0, "y", "m");
  diag.summary();
  EXPECT_EQ(diag.count(), 2);
  EXPECT_EQ(err.str(), "");
}

TEST(Diagnostics, CountsInTheSummary) {
  std::ostringstream err;
  Diagnostics diag(err, "in.txt");
  diag.summary();
  EXPECT_EQ(err.str(), "");
  diag.warn(1, 0, "", "m");
  diag.warn(1, 0, "", "m");
  err.str("");
  diag.summary();
  EXPECT_EQ(err.str(), "ruletab: 2 warnings\n");
}

}  // namespace
}  // namespace ruletab
