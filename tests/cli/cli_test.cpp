// The command line in-process: usage errors, and a large input file read again where it is read.
#include "cli/cli.h"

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
#include "engine/engine.h"
#include "support/run_both.h"

namespace ruletab {
namespace {

using testing::Outcome;

// The in-memory run whose file, console and warnings the command-line runs must match.
Outcome RunOn(const std::string& input) { return testing::RunDefault(input); }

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
    // Only the status and the console are checked. An unknown option exits with 2 and writes
    // nothing to the console.
    EXPECT_EQ(Main(static_cast<int>(c.args.size()), c.args.data(), console, err), c.status);
    EXPECT_EQ(console.str(), c.console);
  }
}

TEST(Main, ReadsLargeTablesAgainFromTheInputFile) {
  // Builds a table of at least `bytes` bytes, ended by a blank line. Keys 'k0' to 'k7918' repeat,
  // the second column counts the rows, and rows where i is a multiple of 1000 hold 'z' in the
  // third column; the rest hold y.
  auto table = [](const std::string& header, std::size_t bytes) {
    std::string text = header + "\n";
    for (int i = 0; text.size() < bytes; ++i)
      text += "'k" + std::to_string(i % 7919) + "'," + std::to_string(i) + "," + (i % 1000 == 0 ? "'z'" : "y") + "\n";
    return text + "\n";
  };
  // The a table is 9 MiB, b and c are 1.5 MiB each (3 << 19), and unread is 5 MiB. Rule hit keeps
  // only b's 'z' rows whose key is below 'k5'; rule miss looks for a quoted 'y' where the rows
  // hold a bare y.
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
    // The error text names the temporary path, so it is rewritten to in.txt to compare with the
    // in-memory run.
    for (std::size_t at; (at = warnings.find(in)) != std::string::npos;) warnings.replace(at, in.size(), "in.txt");
    // Only a prefix is compared, so the command-line run may add text after the warnings the
    // in-memory run gives.
    EXPECT_EQ(warnings.substr(0, fromMemory.err.size()), fromMemory.err);
    // Standard output going nowhere gets the rules but no table; the file is the same.
    std::ostringstream discarded, discardedErr;
    EXPECT_EQ(Main(6, args, discarded, discardedErr, false, true), 0) << discardedErr.str();
    std::ifstream again(out, std::ios::binary);
    const std::string fileAgain((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(fileAgain == fromMemory.file) << "the output file differs where standard output goes nowhere";
    // The console must equal the in-memory console up to and including its first blank line, which
    // ends the rules.
    EXPECT_EQ(discarded.str(), fromMemory.console.substr(0, fromMemory.console.find("\n\n") + 2));
  }
  // Row i = 0 holds 'k0',0,'z', and 'k0' sorts before 'k5', so hit keeps it.
  EXPECT_NE(fromMemory.file.find("\nhit(X,Y)\n'k0',0\n"), std::string::npos);
  EXPECT_NE(fromMemory.err.find("which holds y"), std::string::npos) << fromMemory.err;
  std::remove(in.c_str());
  std::remove(out.c_str());
  // rmdir removes only an empty folder, so both files are removed first.
  rmdir(folder);
}

}  // namespace
}  // namespace ruletab
