/*
 * Tests the SQL back end through TranslateToSql and through the command's Main. The first group
 * checks that text an engine cannot store (a NUL, malformed UTF-8) and programs past an engine's
 * column or join limits are refused, with an error naming the place in the input. The next group
 * checks that names from the input reach the engine only inside the CSV data files, that constants
 * become quoted literals, and how fields are quoted and rows numbered. The last test checks that
 * the command writes every file or none. Translate gives each call fresh Diagnostics and keeps
 * only the success flag, the error and the files.
 */
#include "sql/sql.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/diagnostics.h"
#include "cli/cli.h"
#include "cli/sql_job.h"
#include "engine/engine.h"

namespace ruletab {
namespace {

using namespace std::string_literals;

struct Translation {
  bool ok;
  std::string error;
  SqlFiles files;
  // A linear search by name; an absent file yields a "<missing NAME>" string rather than failing,
  // so an EXPECT_EQ on it prints which file was not written.
  std::string file(const std::string& name) const {
    for (const auto& [n, contents] : files.files)
      if (n == name) return contents;
    return "<missing " + name + ">";
  }
};

// Warnings go to a local stream that is dropped; only the result, the error and the files are
// kept.
Translation Translate(const std::string& input, SqlDialect dialect) {
  std::ostringstream err;
  Diagnostics diag(err, "in.txt");
  Translation t;
  t.ok = TranslateToSql(input, dialect, diag, t.files, t.error);
  return t;
}

// The order is fixed: the limits test's refused[3] is indexed sqlite, postgres, duckdb against
// this array.
constexpr SqlDialect kAll[] = {SqlDialect::kSqlite, SqlDialect::kPostgres, SqlDialect::kDuckdb};

TEST(SqlRefusal, TextAnEngineCannotStoreIsRefusedWithItsPlace) {
  struct Case {
    std::string input;
    bool sqliteTakesIt;     // sqlite stores any byte but NUL
    std::string message;    // what the refusal names
  };
  // 0xc3 opens a two-byte sequence, but 0x28 is outside the continuation range 0x80–0xbf.
  const std::string bad = "\xc3\x28";   // a lead byte without its continuation
  // Each message pins a line and a byte: in the first case the lines are rule (1), blank (2),
  // header (3), "1,2" (4), "3,x\0y" (5), B is column 2, and the NUL is byte 2 of "x\0y". The s
  // suffix keeps that NUL, which a plain literal would end at.
  const std::vector<Case> cases = {
      {"p(X):-e(X)\n\ne(A,B)\n1,2\n3,x\0y\n"s, false,
       "in.txt:5: table 'e', column 'B' (2): a NUL byte at byte 2"},
      {"p(X):-e(X)\n\ne(A,B)\n1,2\n3,x" + bad + "\n", true,
       "in.txt:5: table 'e', column 'B' (2): a byte sequence that is not UTF-8 at byte 2"},
      {"p(X):-e(X),X='" + bad + "'\n\ne(A)\n1\n", true, "in.txt:1: rule: a byte sequence"},
      {"p(X):-e(X)\n\n\ne" + bad + "(A)\n1\n", true, "in.txt:4: table header: a byte sequence"},
      {"p(X):-e(X)\n\ne(A,\xed\xa0\x80)\n1,2\n", true, "in.txt:3: table header"},  // a surrogate
      {"p(X):-e(X)\n\ne(A)\n\xc0\xaf\n", true, "in.txt:4: table 'e', column 'A' (1)"},  // overlong
      {"p(X):-e(X)\n\ne(A)\n\xf4\x90\x80\x80\n", true, "column 'A' (1)"},  // past U+10FFFF
  };
  for (const Case& c : cases)
    for (SqlDialect dialect : kAll) {
      const Translation t = Translate(c.input, dialect);
      // Postgres and duckdb refuse every case here; sqlite refuses only those it cannot store.
      const bool refused = dialect != SqlDialect::kSqlite || !c.sqliteTakesIt;
      EXPECT_EQ(t.ok, !refused) << c.message;
      if (!refused) continue;
      EXPECT_NE(t.error.find(c.message), std::string::npos) << t.error;
      // A refusal must leave no partial output: the error says so and the file list is empty.
      EXPECT_NE(t.error.find("nothing was written"), std::string::npos) << t.error;
      EXPECT_TRUE(t.files.files.empty());
    }
}

TEST(SqlRefusal, ProgramsPastAnEnginesLimitsAreRefused) {
  // A header "w(c0,c1,...)" with the given number of columns and no data rows.
  auto wide = [](int columns) {
    std::string input = "p(X):-w(X)\n\nw(";
    for (int i = 0; i < columns; ++i) input += (i > 0 ? ",c" : "c") + std::to_string(i);
    return input + ")\n";
  };
  std::string join = "p(X):-";
  // Sixty-five atoms over one table, one more than the 64 named in the expected message.
  for (int i = 0; i < 65; ++i) join += (i > 0 ? ",a(X)" : "a(X)");
  join += "\n\na(A)\n1\n";
  struct Case {
    std::string input;
    bool refused[3];  // sqlite, postgres, duckdb
    std::string message;
  };
  // A table takes one column per value plus one for the row number: 1599 values need 1600, which
  // every engine accepts, while 1600 values need 1601, which only postgres refuses.
  const std::vector<Case> cases = {
      {wide(1599), {false, false, false}, ""},
      {wide(1600), {false, true, false}, "in.txt:3: table 'w' (a column per value and one for the row number) needs 1601, more than the 1600"},
      {wide(2000), {true, true, false}, "in.txt:3: table 'w'"},
      {join, {true, false, false}, "in.txt:1: the rule's join of its atoms' tables needs 65, more than the 64 that sqlite allows"},
  };
  for (const Case& c : cases)
    for (int d = 0; d < 3; ++d) {
      const Translation t = Translate(c.input, kAll[d]);
      EXPECT_EQ(t.ok, !c.refused[d]) << c.message << " dialect " << d;
      // The message is searched only where a refusal is expected, so the empty message of the
      // accepted case is never used.
      if (c.refused[d]) {
        EXPECT_NE(t.error.find(c.message), std::string::npos) << t.error;
      }
    }
}

TEST(SqlRefusal, WellFormedUtf8AndUnusedBytesAreKept) {
  // Two-, three- and four-byte characters; a NUL in the data lines of a table without columns,
  // which are never read, does not matter.
  const std::string input =
      "p(X):-e(X)\n\ne(A)\n\xc3\xa9\n\xe6\x97\xa5\n\xf0\x9f\x98\x80\n\nn\nx\0y\n"s;
  // The s suffix on the input keeps the NUL on the line of table n.
  for (SqlDialect dialect : kAll) EXPECT_TRUE(Translate(input, dialect).ok);
}

TEST(SqlScript, NamesReachTheScriptOnlyThroughTheDataFiles) {
  // Table and column names become t1, c1, ...; constants become quoted literals.
  const std::string input =
      "evil';DROP(X):-Robert\"--$(X),X='it''s;--'\n\nRobert\"--$(Col;--$x)\n'it''s;--'\n";
  for (SqlDialect dialect : kAll) {
    const Translation t = Translate(input, dialect);
    ASSERT_TRUE(t.ok);
    const std::string script = t.file("script.sql");
    EXPECT_EQ(script.find("evil"), std::string::npos);
    EXPECT_EQ(script.find("Robert"), std::string::npos);
    EXPECT_EQ(script.find("Col;"), std::string::npos);
    // The constant's text is 'it''s;--' with its quotes; doubling each single quote and wrapping
    // the result gives '''it''''s;--'''.
    EXPECT_NE(script.find("= '''it''''s;--'''"), std::string::npos) << script;
    // The rule and header text arrive only here, as CSV fields whose double quotes are doubled.
    EXPECT_EQ(t.file("text.csv"),
              "\"rn\",\"line\"\n\"1\",\"evil';DROP(X):-Robert\"\"--$(X),X='it''s;--'\"\n"
              "\"2\",\"Robert\"\"--$(Col;--$x)\"\n\"3\",\"evil';DROP(X)\"\n");
    EXPECT_EQ(t.file("t1.csv"), "\"rn\",\"c1\"\n\"1\",\"'it''s;--'\"\n");
  }
}

TEST(SqlScript, EveryFieldIsQuotedAndRowsKeepTheirInputNumber) {
  // No rules, then two tables both named e, which become t1 and t2 with their own row numbers
  // starting at 1.
  const Translation t = Translate("\ne(A,B)\n\"q\",\n,x,y\n\ne(A)\nz\n", SqlDialect::kSqlite);
  ASSERT_TRUE(t.ok);
  // "q" keeps its quotes, doubled by CSV; in ",x,y" the last column takes the rest of the line,
  // comma included.
  EXPECT_EQ(t.file("t1.csv"),
            "\"rn\",\"c1\",\"c2\"\n\"1\",\"\"\"q\"\"\",\"\"\n\"2\",\"\",\"x,y\"\n");
  EXPECT_EQ(t.file("t2.csv"), "\"rn\",\"c1\"\n\"1\",\"z\"\n");
}

// The command: a fresh folder gets every file; a refusal or an unknown dialect writes nothing.
TEST(SqlMain, WritesAllFilesOrNone) {
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/ruletab-sql-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string input = root + "/in.txt";
  std::ofstream(input) << "p(X):-e(X)\n\ne(A)\n1\n";
  std::ostringstream console, err;
  // The console and err streams are shared by every run, so later checks search the accumulated
  // error text.
  auto run = [&](std::vector<std::string> args) {
    std::vector<const char*> argv{"ruletab"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    return Main(static_cast<int>(argv.size()), argv.data(), console, err);
  };
  struct stat st {};
  EXPECT_EQ(run({"--sql=duckdb", input, root + "/out"}), 0) << err.str();
  for (const char* name : {"script.sql", "text.csv", "t1.csv"})
    EXPECT_EQ(stat((root + "/out/" + name).c_str(), &st), 0) << name;
  EXPECT_EQ(console.str(), "");

  std::ofstream(input) << "p(X):-e(X)\n\ne(A)\n\xff\n";
  EXPECT_EQ(run({"--sql=postgres", input, root + "/refused"}), 1);
  EXPECT_NE(err.str().find("in.txt:4: table 'e', column 'A' (1)"), std::string::npos) << err.str();
  EXPECT_NE(stat((root + "/refused").c_str(), &st), 0);

  // An unknown dialect is a usage error: status 2, and again no folder.
  EXPECT_EQ(run({"--sql=mysql", input, root + "/unknown"}), 2);
  EXPECT_NE(err.str().find("--sql takes duckdb, postgres or sqlite, not 'mysql'"), std::string::npos);
  EXPECT_NE(stat((root + "/unknown").c_str(), &st), 0);
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace ruletab
