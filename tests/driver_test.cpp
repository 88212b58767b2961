#include "driver.h"

#include <gtest/gtest.h>

#include <sstream>

#include "diagnostics.h"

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

}  // namespace
}  // namespace ruletab
