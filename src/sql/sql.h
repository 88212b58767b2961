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

// The files of a translated program, in the order they are written: name in DIR and contents.
struct SqlFiles {
  std::vector<std::pair<std::string, std::string>> files;
};

// Translates the program `input` (read as `ruletab INPUT OUTPUT` reads it) for `dialect`.
// Warnings about the rules and tables go to `diag`, as a run gives them. Returns false, with
// `error` set to a message naming the line (and for a value its table and column), when some
// text the script needs cannot be stored by the engine; `files` is then left empty.
bool TranslateToSql(std::string_view input, SqlDialect dialect, Diagnostics& diag,
                    SqlFiles& files, std::string& error);

}  // namespace ruletab

#endif  // RULETAB_SQL_H_
