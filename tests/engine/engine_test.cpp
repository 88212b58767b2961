// Whole runs of the engine over streams: the bytes, the warnings, runs on threads and paged input.
#include "engine/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "base/diagnostics.h"
#include "support/run_both.h"
#include "text/input_pages.h"

namespace ruletab {
namespace {

using testing::Outcome;

Outcome RunOn(const std::string& input) { return testing::RunDefault(input); }

TEST(Run, WritesTheSameBytesToConsoleAndFile) {
  Outcome o = RunOn("gp(X,Z):-par(X,Y),par(Y,Z)\n\npar(A,B)\ne1,e2\ne2,e3\ne3,e4\n");
  const std::string expected =
      "gp(X,Z):-par(X,Y),par(Y,Z)\n\npar(A,B)\ne1,e2\ne2,e3\ne3,e4\n\ngp(X,Z)\ne1,e3\ne2,e4\n\n";
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.file, expected);
  EXPECT_EQ(o.console, expected);
  EXPECT_EQ(o.err, "");
}

TEST(Run, RefusedRowsAreReportedOnTheConsoleOnly) {
  Outcome o = RunOn("p(X,):-q(X)\n\nq(A)\n1\n");
  EXPECT_EQ(o.file, "p(X,):-q(X)\n\nq(A)\n1\n\np(X,)\n\n");
  EXPECT_EQ(o.console, "p(X,):-q(X)\n\nRossz muvelet\nq(A)\n1\n\np(X,)\n\n");
}

TEST(Run, RulesSeeEarlierRulesOnly) {
  Outcome o = RunOn("a(X):-b(X)\nb(X):-c(X)\n\nc(C)\n1\n");
  EXPECT_EQ(o.file, "a(X):-b(X)\nb(X):-c(X)\n\nc(C)\n1\n\na(X)\n\nb(X)\n1\n\n");
}

TEST(Run, WarningsGoToDiagnosticsOnly) {
  Outcome o = RunOn("p(X):-q(X)\n\n");
  EXPECT_EQ(o.file, "p(X):-q(X)\n\np(X)\n\n");
  EXPECT_EQ(o.console, o.file);
  EXPECT_NE(o.err.find("in.txt:1:7: warning: no table is named 'q'"), std::string::npos) << o.err;
}

// Joins large enough to fill many parts of their hash indexes, and sorts of many buckets, give
// the same rows built, probed and sorted in small parts on several threads as whole on one:
// chains of three, and stars with a comparison, over keys that repeat.
TEST(Run, LargeJoinsGiveTheSameRowsInParts) {
  std::mt19937 rng(5);
  std::string input = "p(X,W):-e(X,Y),e(Y,Z),e(Z,W)\nq(X,Y,Z):-a(X,Y),b(X,Z),Y<Z\n\ne(A,B)\n";
  auto row = [&](char letter, unsigned keys, const char* between, unsigned values) {
    (input += letter).append(std::to_string(rng() % keys)).append(between);
    input.append(std::to_string(rng() % values)).append("\n");
  };
  for (int i = 0; i < 3000; ++i) row('n', 1500, ",n", 1500);
  for (const char* table : {"\na(K,V)\n", "\nb(K,V)\n"}) {
    input += table;
    for (int i = 0; i < 2000; ++i) row('k', 300, ",", 1000);
  }
  const testing::Outcome whole = testing::RunOnce(input, false);
  const testing::Outcome parts = testing::RunOnce(input, false, false, 3);
  EXPECT_EQ(whole.status, 0);
  EXPECT_GT(std::count(whole.file.begin(), whole.file.end(), '\n'), 20000);
  EXPECT_EQ(parts.file, whole.file);
  EXPECT_EQ(parts.console, whole.console);
}

// Rows a rule copies out of one table into a head no rule reads are kept as lines of text,
// never interned: they give what the reference evaluation gives, on one thread and in pieces
// of a few lines on three (the table's text read again from its file), where a value with
// commas or an empty one could cut a line wrongly, and where later rules add to the head.
TEST(Run, RowsCopiedAsLinesGiveWhatTheReferenceGives) {
  const std::string tables =
      "\nt(A,B,C)\nx,1,5\ny,2,1\nx,1,5\n,3,7\nz,,9\nw,4,a,b\nv,5,c,d,e\nx,1,6\n"
      "\nu(A,B)\nq,r\nx,1\n\nh0(A,B)\n";
  const char* const cases[] = {
      "h(X,Y):-t(X,Y,V),V>4",           // a filter; repeated rows
      "h(X,V):-t(X,Y,V)",               // commas in the last value, which stays last
      "h(V,X):-t(X,Y,V)",               // commas in a value that is not last: ids
      "h(X,'a,b',Y):-t(X,Y,V)",         // a constant with a comma: ids
      "h(X,'c',Y):-t(X,Y,V),Y!=''",     // a constant without one
      "h(X):-t(X,Y,V)",                 // an empty value in a head of one column
      "h(X,Y):-t(X,Y,V)\nh(X,Y):-u(X,Y)",  // a later rule adds rows to the lines
      "h(X,Y):-t(X,Y,V)\ng(Y):-h(X,Y)",    // a later rule reads the head: ids
      "h0(X,Y):-t(X,Y,V),V<7",          // a head table of the input, without rows
      "h(X,Y):-t(X,Y,V),V>100",         // no row
      "h(X,X,Y):-t(X,Y,V)",             // a field copied twice: ids
  };
  for (const char* rules : cases) {
    const std::string input = std::string(rules) + "\n" + tables;
    const testing::Outcome reference = testing::RunOnce(input, true);
    for (const testing::Outcome& fast : {testing::RunOnce(input, false), testing::RunOnce(input, false, false, 3, true),
                                         testing::RunOnce(input, false, false, 3, true, true)}) {
      EXPECT_EQ(fast.file, reference.file) << rules;
      EXPECT_EQ(fast.console, reference.console) << rules;
      EXPECT_EQ(fast.err, reference.err) << rules;
      EXPECT_EQ(fast.status, reference.status) << rules;
    }
  }
}

// Tables that no rule writes, up to the first that one does, are written to the file while
// the rules run: the file and the console get what they get otherwise, the rows a rule refuses
// still reported on the console before every table.
TEST(Run, TablesWrittenAheadGiveTheSameBytes) {
  const char* const inputs[] = {
      "h(X):-a(X)\n\na(A)\n1\n\nb(A,B)\n2,3\n\nh(A)\n0\n\nc(A)\n4\n",  // a and b ahead
      "p(X,):-q(X)\n\nq(A)\n1\n",                                          // a refused row
      "h(X):-a(X),a(X)\n\na(A)\n1\n1\n\nb(A)\n2\n",   // a has ids, and its text as read
      "h(X):-a(X,Y),a(Y,X)\n\na(A,B)\n1,2\n1\n\nb(A)\n2\n",  // a row made whole: nothing ahead
      "h(X):-e(X)\n\ne(A)\n\nf(A)\n5\n",                   // a table without rows
      "t(X,Z):-t(X,Y),t(Y,Z)\n\nu(A)\n9\n\nt(A,B)\n1,2\n2,3\n",  // recursion (--fixpoint)
  };
  for (const char* input : inputs) {
    for (bool fixpoint : {false, true}) {
      SCOPED_TRACE(std::string(input) + (fixpoint ? " (fixpoint)" : ""));
      auto run = [&](bool ahead) {
        std::ostringstream file, console, err;
        Diagnostics diag(err, "in.txt");
        RunExtras extras;
        extras.fixpoint = fixpoint;
        extras.parallelism.threads = 2;
        extras.writeAhead = ahead;
        const int status = ruletab::Run(input, &file, console, diag, extras);
        return Outcome{status, console.str(), file.str(), err.str()};
      };
      const Outcome after = run(false), ahead = run(true);
      EXPECT_EQ(ahead.status, after.status);
      EXPECT_EQ(ahead.file, after.file);
      EXPECT_EQ(ahead.console, after.console);
      EXPECT_EQ(ahead.err, after.err);
    }
  }
  std::ostringstream file, console, err;
  Diagnostics diag(err, "in.txt");
  RunExtras extras;
  extras.parallelism.threads = 2;
  extras.writeAhead = true;
  EXPECT_EQ(ruletab::Run("p(X,):-q(X)\n\nq(A)\n1\n", &file, console, diag, extras), 0);
  EXPECT_EQ(console.str(), "p(X,):-q(X)\n\nRossz muvelet\nq(A)\n1\n\np(X,)\n\n");
}

// A table written ahead whose text cannot be read again from the input file ends the run with
// InputChanged, as writing it after the rules does, once the writing thread is done.
TEST(Run, TableWrittenAheadThatCannotBeReadAgain) {
  struct FailingPages : TextPages {
    void letGo(std::string_view) const override {}
    std::string_view readAgain(std::string_view, HeldText&) const override {
      throw InputChanged("it changed while it was being read");
    }
    void bringBack(std::string_view) const override {}
  };
  std::string input = "h(X):-a(X)\n\nunread(A)\n";
  for (int i = 0; i < 1000; ++i) input.append("u").append(std::to_string(i)).append("\n");
  input += "\na(A)\n1\n";
  const FailingPages pages;
  std::ostringstream file, console, err;
  Diagnostics diag(err, "in.txt");
  RunExtras extras;
  extras.parallelism.threads = 2;
  extras.writeAhead = true;
  extras.pages = &pages;
  extras.pagedTableBytes = 1000;  // unread, and not a
  EXPECT_THROW(ruletab::Run(input, &file, console, diag, extras), InputChanged);
}

// A large input file whose tables' text is let go after reading and read again where rules
// read it (a scan, a quoted constant looked for, a comparison's values looked at, the writing)
// gives what the same input gives from memory, over several pieces of text. Each table is read
// by one scan at most: a table that more read gets its ids as it is read, and keeps its text.
// A mapped input file that shrinks after it was mapped, cut at each of several places (the
// rules, a table that gets ids, a table that rules only read, one written as it stands): the run
// ends with InputChanged, from a read of the file or from the check at its end, and never with
// a bus error where it reads pages past the new end.
TEST(Run, MappedInputThatShrinks) {
  std::string input = "h(X,Y):-a(X,Y),b(Y)\ng(X):-a(X,X)\n\na(A,B)\n";
  for (int i = 0; i < 20000; ++i) input += std::to_string(i % 97) + "," + std::to_string(i % 89) + "\n";
  input += "\nb(A)\n";
  for (int i = 0; i < 20000; ++i) input += std::to_string(i % 89) + "\n";
  input += "\nc(A)\n";
  for (int i = 0; i < 20000; ++i) input.append("c").append(std::to_string(i)).append("\n");
  for (std::size_t cut : {std::size_t{10}, input.size() / 5, input.size() / 2, input.size() * 4 / 5}) {
    SCOPED_TRACE(cut);
    char path[] = "/tmp/ruletab-shrinks-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    std::unique_ptr<InputPages> pages = InputPages::Map(fd, st, 2);
    ASSERT_NE(pages, nullptr);
    ASSERT_EQ(truncate(path, static_cast<off_t>(cut)), 0);
    std::ostringstream file, console, err;
    Diagnostics diag(err, "in.txt");
    RunExtras extras;
    extras.pages = pages.get();
    extras.pagedTableBytes = 0;
    extras.parallelism.threads = 2;
    extras.writeAhead = true;
    EXPECT_THROW(
        {
          ruletab::Run(pages->text(), &file, console, diag, extras);
          pages->check();
        },
        InputChanged);
    unlink(path);
  }
}

// An atom of two terms on a table of 100,000 columns: both evaluations derive the same rows
// and warn once about the whole run of columns that get no term.
TEST(Run, WideTableWarnsOnceAboutItsColumnsWithoutTerms) {
  constexpr int kColumns = 100000;
  std::string header = "t(", row;
  for (int j = 0; j < kColumns; ++j) {
    header.append(j > 0 ? ",c" : "c").append(std::to_string(j));
    row.append(j > 0 ? ",v" : "v").append(std::to_string(j));
  }
  const std::string input = "p(X):-t(X,Y)\n\n" + header + ")\n" + row + "\n";
  const testing::Outcome literal = testing::RunOnce(input, true);
  const testing::Outcome fast = testing::RunOnce(input, false);
  EXPECT_EQ(fast, literal);
  EXPECT_EQ(fast.status, 0);
  EXPECT_TRUE(fast.file == input + "\np(X)\nv0\n\n");
  EXPECT_EQ(std::count(fast.err.begin(), fast.err.end(), '\n'), 3) << fast.err.substr(0, 1000);
  EXPECT_NE(fast.err.find("columns 'c2', 'c3', 'c4', ... and 'c99999' (99998 columns) of table 't' "
                          "get no term"),
            std::string::npos)
      << fast.err.substr(0, 1000);
}

// A rule of 200,000 conditions: comparisons of two variables that leave a row uncompared,
// bindings of a variable, and tests of the bound ones. Both evaluations derive the rows and
// count the uncompared ones of each comparison.
TEST(Run, RuleOfManyConditions) {
  constexpr int kGroups = 40000;
  std::string rule = "p(X,Z,V3):-t(X,Y)";
  for (int i = 0; i < kGroups; ++i)
    rule.append(",X<Y,Z=1,X<=Y,Z<2,V").append(std::to_string(i)).append("=").append(std::to_string(i));
  const std::string input = rule + "\n\nt(A,B)\na,b\n5,7\n9,3\n'x','y'\n";
  for (const bool literal : {false, true}) {
    SCOPED_TRACE(literal ? "literal" : "fast");
    std::ostringstream file, console, err;
    Diagnostics diag(err, "in.txt");
    diag.setQuiet(true);
    RunExtras extras;
    extras.literal = literal;
    EXPECT_EQ(ruletab::Run(input, &file, console, diag, extras), 0);
    EXPECT_EQ(file.str(), input + "\np(X,Z,V3)\n'x',1,3\n5,1,3\na,1,3\n\n");
    EXPECT_EQ(diag.count(), 2 * kGroups);  // each comparison leaves the row a,b uncompared
  }
}

}  // namespace
}  // namespace ruletab
