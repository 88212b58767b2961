// The SQL back end: the whole program (rules and tables) as a script that an existing engine
// runs with its own client, writing the same output file as `ruletab INPUT OUTPUT`.
//
//   ruletab --sql=DIALECT INPUT DIR
//
// writes DIR/script.sql, DIR/text.csv (the rule lines and the tables' header lines, written
// back as read) and one DIR/tN.csv per input table that has columns (its rows, every field
// quoted, the first field the row's number in the input). The script, run in DIR, loads the
// files, evaluates every rule as one INSERT statement in file order and writes DIR/output.txt.
//
// The script reads the analysed form of every rule only (analysis.h). Nothing of the input
// reaches the engine as SQL text but the rules' constants, as quoted literals: tables and
// columns get generated names (t1, t2, ...; c1, c2, ...; rn for the row number) and their
// real names are written from text.csv. Values the engine cannot store (a NUL byte anywhere;
// bytes that are not UTF-8, for duckdb and postgres) are refused before any file is written.
//
// With `fixpoint`, the rules run pass after pass until a pass adds no row, as `--fixpoint`
// runs them: the first pass as above, then the rules analysed against every table the first
// pass made, repeated in the way each engine can repeat statements. PostgreSQL loops in a DO
// block. sqlite has no loop statement, so a trigger runs one pass for each row inserted into
// a table of pass numbers while the last pass added rows, and the rows are generated one by
// one for as long as that holds. DuckDB has neither: the passes stand between two marker
// comments that the runner shipped with ruletab (scripts/ruletab-duckdb) repeats until the
// view ruletab_added shows no new row, and a check after them fails the script in a client
// that runs the passes only once while they still add rows. Rows are never removed and only
// rows a table lacks are inserted, so a pass adds a row exactly when the tables' total count
// grows. Every pass derives what a pass of --fixpoint derives, and the output is written in
// the same order as after a single pass.
#ifndef RULETAB_SQL_H_
#define RULETAB_SQL_H_

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruletab {

class Diagnostics;

enum class SqlDialect { kSqlite, kPostgres, kDuckdb };

// "sqlite", "postgres" or "duckdb"; nothing for any other name.
std::optional<SqlDialect> DialectNamed(std::string_view name);

// How the program is to be evaluated.
struct SqlOptions {
  bool fixpoint = false;  // repeat the rules until a whole pass adds no row
};

// The marker lines around the passes that a DuckDB script repeats (see above).
extern const char* const kRepeatBegin;
extern const char* const kRepeatEnd;

// The files of a translated program, in the order they are written: name in DIR and contents.
struct SqlFiles {
  std::vector<std::pair<std::string, std::string>> files;
};

// Translates the program `input` (read as `ruletab INPUT OUTPUT` reads it) for `dialect`.
// Warnings that need no rows go to `diag` (the command line hands them to a sink and lets a
// run of the engine give all of a run's warnings instead). Returns false, with
// `error` set to a message naming the line (and for a value its table and column), when some
// text the script needs cannot be stored by the engine; `files` is then left empty.
bool TranslateToSql(std::string_view input, SqlDialect dialect, Diagnostics& diag,
                    SqlFiles& files, std::string& error, const SqlOptions& options = {});

}  // namespace ruletab

#endif  // RULETAB_SQL_H_
