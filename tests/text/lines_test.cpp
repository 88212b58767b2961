// The line reader: line ends, the end of input, skipping, table headers and progress.
#include "text/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/progress.h"

namespace ruletab {
namespace {

std::vector<std::string> AllLines(std::string_view text, bool* eofAfterLast = nullptr) {
  LineReader in(text);
  std::vector<std::string> lines;
  while (!in.eof()) lines.emplace_back(in.readLine());
  if (eofAfterLast != nullptr) *eofAfterLast = in.eof();
  return lines;
}

TEST(LineReader, CutsAtLineFeedsWithTheirCarriageReturns) {
  struct Case {
    std::string_view text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a", ""}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\n", {"a\rb", ""}},        // a lone carriage return is part of the line
      {"a\r\r\n", {"a\r", ""}},        // only the one before the line feed is the line end
      {"\n\n", {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(AllLines(c.text), c.lines);
  }
}

TEST(LineReader, TheEndIsSetOnlyByAReadThatReachesIt) {
  LineReader in("r\n\nt(A)\n1");
  EXPECT_EQ(in.readLine(), "r");
  EXPECT_FALSE(in.eof());
  EXPECT_EQ(in.readLine(), "");
  EXPECT_FALSE(in.eof());  // an empty line ended by a line feed is not the end
  EXPECT_EQ(in.readLine(), "t(A)");
  EXPECT_EQ(in.lineNumber(), 3);
  EXPECT_EQ(in.readLine(), "1");
  EXPECT_TRUE(in.eof());  // the last line, without a line end
  EXPECT_EQ(in.readLine(), "");
  EXPECT_TRUE(in.eof());
}

TEST(LineReader, SkipsAsReadsWouldAndRemembersTableHeaders) {
  LineReader in("a\nbb\nccc\nd\n");
  in.skip(5, 2);  // "a\n" and "bb\n"
  EXPECT_EQ(in.lineNumber(), 2);
  EXPECT_EQ(in.readLine(), "ccc");
  EXPECT_EQ(in.lineNumber(), 3);
  EXPECT_EQ(in.rest(), "d\n");
  EXPECT_EQ(in.noteTableHeader("t"), 0);
  in.readLine();
  EXPECT_EQ(in.noteTableHeader("t"), 3);  // the line of the first header of that name
}

// The reader tells how far it has come, through the interface any caller may implement.
TEST(LineReader, ReportsProgressThroughTheInterface) {
  struct Counting : Progress {
    std::size_t calls = 0, last = 0, total = 0;
    void reading(std::size_t done, std::size_t all) override {
      ++calls;
      last = done;
      total = all;
    }
  } counting;
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "x\n";
  LineReader in(text);
  in.setProgress(&counting);
  while (!in.eof()) in.readLine();
  EXPECT_GT(counting.calls, 0u);
  EXPECT_LE(counting.last, text.size());
  EXPECT_EQ(counting.total, text.size());
}

}  // namespace
}  // namespace ruletab
