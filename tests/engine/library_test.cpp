// The engine as a library, through its public header only: a program in memory, one thread,
// no file and no terminal.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "ruletab/ruletab.h"

namespace {

// A rule, a blank line, then the table par with its header and three rows: the whole program as
// RunProgram reads it from memory.
constexpr const char* kFamily =
    "gp(X,Z):-par(X,Y),par(Y,Z)\n"
    "\n"
    "par(A,B)\n"
    "e1,e2\n"
    "e2,e3\n"
    "e3,e4\n";

// The program echoed back, then the derived gp with its header and two rows, each table closed by
// a blank line; e1,e3 comes from par rows e1,e2 and e2,e3.
constexpr const char* kFamilyOut =
    "gp(X,Z):-par(X,Y),par(Y,Z)\n"
    "\n"
    "par(A,B)\n"
    "e1,e2\n"
    "e2,e3\n"
    "e3,e4\n"
    "\n"
    "gp(X,Z)\n"
    "e1,e3\n"
    "e2,e4\n"
    "\n";

TEST(Library, RunsAProgramInMemoryByEitherEvaluation) {
  // Both settings of literal must give these very bytes, in output and on the console alike, with
  // no warnings and no messages.
  for (bool literal : {false, true}) {
    ruletab::RunOptions options;
    options.literal = literal;
    const ruletab::RunResult result = ruletab::RunProgram(kFamily, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kFamilyOut);
    EXPECT_EQ(result.console, kFamilyOut);
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(result.messages, "");
  }
}

TEST(Library, WarningsAreRecordsWithTheirPlace) {
  ruletab::RunOptions options;
  options.inputName = "family.txt";
  const ruletab::RunResult result = ruletab::RunProgram("older(X,Y):-person(X),person(Y),X<Y\n\nperson(N)\nann\nbob\n", options);
  ASSERT_FALSE(result.warnings.empty());
  const ruletab::Warning& warning = result.warnings.front();
  EXPECT_EQ(warning.file, "family.txt");
  EXPECT_EQ(warning.line, 1);
  EXPECT_EQ(warning.column, 33u);
  EXPECT_FALSE(warning.message.empty());
  EXPECT_EQ(result.messages.find("warning:"), std::string::npos) << "records, not rendered text";
}

TEST(Library, RefusedRowsGoToStandardOutputOnly) {
  // A head of two terms, the second empty: the rows it makes are one value short.
  const ruletab::RunResult result = ruletab::RunProgram("p(X,):-q(X)\n\nq(A)\n1\n2\n");
  // The refused rows' text reaches the console but not the output, so the two strings can differ.
  EXPECT_NE(result.console.find("Rossz muvelet\n"), std::string::npos);
  EXPECT_EQ(result.output.find("Rossz muvelet"), std::string::npos);
}

TEST(Library, FixpointExplainAndThreadsGiveTheSameBytes) {
  const std::string reach = "r(X,Y):-e(X,Y)\nr(X,Y):-r(X,Z),e(Z,Y)\n\ne(A,B)\n1,2\n2,3\n3,4\n";
  ruletab::RunOptions once;
  once.fixpoint = true;
  const ruletab::RunResult one = ruletab::RunProgram(reach, once);
  // The row 1,4 takes three edges, so it appears only once the recursive rule has been applied
  // again until nothing new comes.
  EXPECT_NE(one.output.find("1,4\n"), std::string::npos);
  ruletab::RunOptions more = once;
  more.threads = 3;
  more.explain = ruletab::ExplainMode::kPlan;
  // Three threads and a plan explanation must leave the output byte for byte as one thread gives
  // it; the explanation goes to messages.
  const ruletab::RunResult three = ruletab::RunProgram(reach, more);
  EXPECT_EQ(three.output, one.output);
  EXPECT_NE(three.messages.find("fixpoint after"), std::string::npos);
}

TEST(Library, CallsOnThreadsShareNothing) {
  std::vector<ruletab::RunResult> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] { results[i] = ruletab::RunProgram(kFamily); });
  for (std::thread& thread : threads) thread.join();
  for (const ruletab::RunResult& result : results) EXPECT_EQ(result.output, kFamilyOut);
}

}  // namespace

TEST(Library, AnswersWhyAndWhyNotBesideTheSameOutput) {
  ruletab::RunOptions options;
  options.why = {"gp(e1,e3)"};
  options.whyNot = {"gp(e1,e4)"};
  const ruletab::RunResult result = ruletab::RunProgram(kFamily, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kFamilyOut);
  // The why answer names the row of gp that holds the fact; the why-not answer says the fact is
  // not in gp.
  EXPECT_NE(result.answers.find("why gp(e1,e3):\n  gp(e1,e3): row 1 of gp"), std::string::npos) << result.answers;
  EXPECT_NE(result.answers.find("why not gp(e1,e4): it is not in gp"), std::string::npos) << result.answers;

  options.why = {"gq(e1,e3)"};
  // A question naming a table the program lacks stops the run with status 2, no output and one
  // message.
  const ruletab::RunResult refused = ruletab::RunProgram(kFamily, options);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.output, "");
  EXPECT_EQ(refused.messages, "ruletab: --why 'gq(e1,e3)': no table is named 'gq'\n");
}

TEST(Library, AHistoryPastTheMemoryBudgetIsReportedAndNothingRuns) {
  // Six atoms over 30 rows of t make 30^6, that is 729,000,000, combinations.
  std::string product = "p(A,B,C,D,E,F):-t(A),t(B),t(C),t(D),t(E),t(F)\n\nt(X)\n";
  for (int i = 10; i < 40; ++i) product += std::to_string(i) + "\n";
  // 16 << 20 is 16,777,216 bytes; the budget is set back to 0 right after the run, before any
  // check, so later tests run without it.
  ruletab::SetMemoryBudget(16 << 20);
  ruletab::RunOptions options;
  options.why = {"p(10,11,12,13,14,15)"};
  const ruletab::RunResult result = ruletab::RunProgram(product, options);
  ruletab::SetMemoryBudget(0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.answers, "");
  EXPECT_EQ(result.messages, "ruletab: out of memory finding the answers to --why and --why-not\n");
}

TEST(Library, ResultAsJsonQuotesEveryByteAndTakesThePlanOut) {
  ruletab::RunOptions options;
  options.explain = ruletab::ExplainMode::kJson;
  const ruletab::RunResult result = ruletab::RunProgram("p(X):-q(X)\n\nq(A)\na\"b\\c\td\n", options);
  const std::string json = ruletab::ResultAsJson(result);
  EXPECT_NE(json.find(R"("output":"p(X):-q(X)\n\nq(A)\na\"b\\c\td\n\np(X)\na\"b\\c\td\n\n")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("explain":{"explain":1,)"), std::string::npos) << json;
  // The plan is taken out of messages and appears as the object under "explain".
  EXPECT_EQ(json.find(R"("messages":"{)"), std::string::npos) << json;
}
