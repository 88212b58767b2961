#include "driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "diagnostics.h"
#include "direct_file.h"
#include "input_pages.h"
#include "run_both.h"

namespace ruletab {
namespace {

struct Outcome {
  int status;
  std::string file, console, err;
};

Outcome RunOn(const std::string& input) {
  std::ostringstream file, console, err;
  Diagnostics diag(err, "in.txt");
  int status = Run(input, &file, console, diag);
  return {status, file.str(), console.str(), err.str()};
}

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
        return Outcome{status, file.str(), console.str(), err.str()};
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

TEST(Main, UsageErrors) {
  struct Case {
    std::vector<const char*> args;
    int status;
    std::string console;
  } cases[] = {
      {{"ruletab"}, 2, "Nem adtal meg eleg parametert\n"},
      {{"ruletab", "in.txt"}, 2, "Nem adtal meg eleg parametert\n"},
      {{"ruletab", "-x", "in.txt", "out.txt"}, 2, ""},
      {{"ruletab", "--version"}, 0, "ruletab " RULETAB_TEST_VERSION "\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream console, err;
    EXPECT_EQ(Main(static_cast<int>(c.args.size()), c.args.data(), console, err), c.status);
    EXPECT_EQ(console.str(), c.console);
  }
}

// The output file written in whole blocks past the page cache holds exactly what it was given,
// in one piece or many, of any length around the block's.
TEST(DirectFileBuffer, WritesWhatItIsGivenInAnyPieces) {
  char folder[] = "/tmp/ruletab-direct-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/out.txt";
  constexpr std::size_t kBlock = DirectFileBuffer::kBlockBytes;
  std::mt19937 rng(3);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 12345}) {
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>('a' + rng() % 26);
    for (int pieces : {0, 1, 2}) {  // one write, pieces of up to 100,000 bytes, single bytes then a rest
      SCOPED_TRACE(std::to_string(size) + " bytes, way " + std::to_string(pieces));
      std::ofstream(path).put('x');  // an existing file, emptied
      std::unique_ptr<DirectFileBuffer> buffer = DirectFileBuffer::Open(path);
      ASSERT_NE(buffer, nullptr);
      std::ostream out(buffer.get());
      if (pieces == 0) {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
      } else if (pieces == 1) {
        for (std::size_t at = 0; at < text.size();) {
          const std::size_t n = std::min<std::size_t>(1 + rng() % 100000, text.size() - at);
          out.write(text.data() + at, static_cast<std::streamsize>(n));
          at += n;
        }
      } else {
        const std::size_t singles = std::min<std::size_t>(text.size(), 5000);
        for (std::size_t i = 0; i < singles; ++i) out.put(text[i]);
        out.write(text.data() + singles, static_cast<std::streamsize>(text.size() - singles));
      }
      out.flush();
      EXPECT_TRUE(out.good());
      int error = 0;
      EXPECT_TRUE(buffer->close(error)) << std::strerror(error);
      std::ifstream written(path, std::ios::binary);
      const std::string back((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(back == text) << "read back " << back.size() << " bytes";
    }
  }
  std::remove(path.c_str());
  rmdir(folder);
}

// A write that fails (no room on the device) fails the stream, and close says why.
TEST(DirectFileBuffer, ReportsAWriteThatFailed) {
  std::unique_ptr<DirectFileBuffer> buffer = DirectFileBuffer::Open("/dev/full");
  if (buffer == nullptr) GTEST_SKIP() << "/dev/full cannot be opened here";
  std::ostream out(buffer.get());
  const std::string block(DirectFileBuffer::kBlockBytes, 'x');
  for (int i = 0; i < 8 && out; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  out << "tail";
  int error = 0;
  EXPECT_FALSE(buffer->close(error));
  EXPECT_EQ(error, ENOSPC) << std::strerror(error);
  EXPECT_FALSE(out.good());
}

// Pages let go read as zeros (or, mapped, as the file) until their bytes are read again from
// the file; pieces read again, and the text brought back in place, are the bytes read first.
TEST(InputPages, ReadsAgainWhatItLetGo) {
  std::string content;
  for (int i = 0; content.size() < 5 * 4096 + 100; ++i) content += "row" + std::to_string(i) + ",x\n";
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    const testing::InputInFile input(content, mapped);
    EXPECT_EQ(input.pages()->inPlace(), mapped);
    const std::string_view text = input.text();
    const TextPages& pages = *input.pages();
    pages.letGo(text);
    HeldText scratch;
    for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{8192}, text.size() - 1})
      for (std::size_t bytes : {std::size_t{1}, std::size_t{4097}, text.size()}) {
        const std::size_t n = std::min(bytes, text.size() - from);
        EXPECT_EQ(pages.readAgain(text.substr(from, n), scratch), content.substr(from, n)) << from << ' ' << n;
      }
    pages.bringBack(text.substr(10, 3 * 4096));
    EXPECT_EQ(text.substr(10, 3 * 4096), content.substr(10, 3 * 4096));
    pages.bringBack(text);
    EXPECT_EQ(text, content);
  }
}

// A file mapped in place: what the run kept of it stays as it was when the file is written
// over and shrinks; a page past the end of the file that it did not keep reads as zeros instead
// of ending the process with a bus error; and every check after that says the file changed.
TEST(InputPages, MappedFileWrittenOverAndShrunk) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  char path[] = "/tmp/ruletab-mapped-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content(6 * page, ' ');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  std::unique_ptr<InputPages> pages = InputPages::Map(fd, st, 2);
  ASSERT_NE(pages, nullptr);
  const std::string_view text = pages->text();
  ASSERT_EQ(text, content);
  pages->keep(text.substr(page + 10, page));  // the second and third pages
  HeldText held;
  EXPECT_EQ(pages->readAgain(text.substr(4 * page, 5), held), content.substr(4 * page, 5));
  pages->check();
  const int writer = open(path, O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string other(content.size(), 'z');
  ASSERT_EQ(pwrite(writer, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  ASSERT_EQ(ftruncate(writer, static_cast<off_t>(page)), 0);
  close(writer);
  EXPECT_EQ(text.substr(page, 2 * page), content.substr(page, 2 * page));
  EXPECT_EQ(text.substr(0, page), other.substr(0, page));  // never kept: the file's
  EXPECT_EQ(text[5 * page], '\0');
  EXPECT_THROW(pages->check(), InputChanged);
  EXPECT_THROW(pages->readAgain(text.substr(4 * page, 5), held), InputChanged);
  EXPECT_THROW(pages->keep(text.substr(3 * page, 5)), InputChanged);
  unlink(path);
}

// A file that changed since it was read is not read again: its bytes may no longer be the
// ones the run has kept of it.
TEST(InputPages, RefusesAFileThatChanged) {
  char path[] = "/tmp/ruletab-changed-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "p(A)\n1\n2\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  InputPages pages(text, fd, st);
  HeldText scratch;
  EXPECT_EQ(pages.readAgain(std::string_view(text).substr(5, 2), scratch), "1\n");
  const int writer = open(path, O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "3\n", 2), 2);
  close(writer);
  EXPECT_THROW(pages.readAgain(std::string_view(text).substr(5, 2), scratch), InputChanged);
  EXPECT_THROW(pages.bringBack(text), InputChanged);
  ASSERT_EQ(truncate(path, 3), 0);
  EXPECT_THROW(pages.readAgain(std::string_view(text).substr(5, 2), scratch), InputChanged);
  unlink(path);
}

// An overwrite of the same size whose writer then puts the modification time back is still
// seen, by the change time, which no writer can put back: in a file read into memory and read
// again, and in one mapped in place.
TEST(InputPages, RefusesAnOverwriteWithItsModificationTimePutBack) {
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    char path[] = "/tmp/ruletab-touched-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string content = "p(A)\n1\n2\n";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    std::unique_ptr<InputPages> pages =
        mapped ? InputPages::Map(fd, st, 1) : std::make_unique<InputPages>(content, fd, st);
    ASSERT_NE(pages, nullptr);
    const std::string_view text = mapped ? pages->text() : std::string_view(content);
    HeldText held;
    EXPECT_EQ(pages->readAgain(text.substr(5, 2), held), "1\n");
    // The clock the system stamps files with moves past the change time the run saw, as it
    // does between any two writes but the quickest ones.
    timespec now {};
    do ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
    while (now.tv_sec < st.st_ctim.tv_sec ||
           (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));
    const int writer = open(path, O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::string other = "p(A)\n7\n2\n";
    ASSERT_EQ(pwrite(writer, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    close(writer);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
    struct stat after {};
    ASSERT_EQ(stat(path, &after), 0);
    ASSERT_EQ(after.st_size, st.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    EXPECT_THROW(pages->readAgain(text.substr(5, 2), held), InputChanged);
    if (mapped) {
      EXPECT_THROW(pages->check(), InputChanged);
    }
    unlink(path);
  }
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

TEST(Main, ReadsLargeTablesAgainFromTheInputFile) {
  auto table = [](const std::string& header, std::size_t bytes) {
    std::string text = header + "\n";
    for (int i = 0; text.size() < bytes; ++i)
      text += "'k" + std::to_string(i % 7919) + "'," + std::to_string(i) + "," + (i % 1000 == 0 ? "'z'" : "y") + "\n";
    return text + "\n";
  };
  const std::string input =
      "all(X,Y,Z):-a(X,Y,Z)\nhit(X,Y):-b(X,Y,'z'),X<'k5'\nmiss(X):-c(X,Y,'y')\n\n" +
      table("a(A,B,C)", std::size_t{9} << 20) + table("b(A,B,C)", std::size_t{3} << 19) +
      table("c(A,B,C)", std::size_t{3} << 19) + table("unread(A,B,C)", std::size_t{5} << 20);
  char folder[] = "/tmp/ruletab-paged-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string in = std::string(folder) + "/in.txt", out = std::string(folder) + "/out.txt";
  std::ofstream(in, std::ios::binary) << input;
  const Outcome fromMemory = RunOn(input);
  EXPECT_EQ(fromMemory.status, 0);
  // The file is read in one share per thread: shares of one thread, of two, and of three.
  for (const char* threads : {"1", "2", "3"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    const char* args[] = {"ruletab", "--no-pause", "--threads", threads, in.c_str(), out.c_str()};
    std::ostringstream console, err;
    EXPECT_EQ(Main(6, args, console, err), 0) << err.str();
    std::ifstream written(out, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(file == fromMemory.file) << "the output file differs";
    EXPECT_TRUE(console.str() == fromMemory.console) << "standard output differs";
    std::string warnings = err.str();
    for (std::size_t at; (at = warnings.find(in)) != std::string::npos;) warnings.replace(at, in.size(), "in.txt");
    EXPECT_EQ(warnings.substr(0, fromMemory.err.size()), fromMemory.err);
    // Standard output going nowhere gets the rules but no table; the file is the same.
    std::ostringstream discarded, discardedErr;
    EXPECT_EQ(Main(6, args, discarded, discardedErr, false, true), 0) << discardedErr.str();
    std::ifstream again(out, std::ios::binary);
    const std::string fileAgain((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(fileAgain == fromMemory.file) << "the output file differs where standard output goes nowhere";
    EXPECT_EQ(discarded.str(), fromMemory.console.substr(0, fromMemory.console.find("\n\n") + 2));
  }
  EXPECT_NE(fromMemory.file.find("\nhit(X,Y)\n'k0',0\n"), std::string::npos);
  EXPECT_NE(fromMemory.err.find("which holds y"), std::string::npos) << fromMemory.err;
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace ruletab
