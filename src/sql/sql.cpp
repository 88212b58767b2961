#include "sql/sql.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "front/analysis.h"
#include "base/diagnostics.h"
#include "text/lines.h"
#include "front/catalogue.h"
#include "front/program.h"
#include "text/table_text.h"
#include "front/values.h"

namespace ruletab {

namespace {

// ---------------------------------------------------------------------------------------------
// What an engine can store

// The offset of the first byte that does not belong to well-formed UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF), or npos.
std::size_t InvalidUtf8At(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) length = 2;
    else if (c == 0xe0) length = 3, low = 0xa0;
    else if (c >= 0xe1 && c <= 0xec) length = 3;
    else if (c == 0xed) length = 3, high = 0x9f;
    else if (c >= 0xee && c <= 0xef) length = 3;
    else if (c == 0xf0) length = 4, low = 0x90;
    else if (c >= 0xf1 && c <= 0xf3) length = 4;
    else if (c == 0xf4) length = 4, high = 0x8f;
    else return i;
    if (i + length > s.size()) return i;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xbf)) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

const char* DialectName(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::kSqlite: return "sqlite";
    case SqlDialect::kPostgres: return "postgres";
    case SqlDialect::kDuckdb: return "duckdb";
  }
  return "?";
}

// Remembers the first text an engine cannot store, with where it was read.
class Refusals {
 public:
  Refusals(SqlDialect dialect, std::string inputName)
      : dialect_(dialect), inputName_(std::move(inputName)) {}

  bool any() const { return !message_.empty(); }
  const std::string& message() const { return message_; }

  // Limits of the engine that a program may exceed: columns of a table or of a query's result,
  // tables in one join (0: none).
  std::size_t maxColumns() const {
    return dialect_ == SqlDialect::kSqlite ? 2000 : dialect_ == SqlDialect::kPostgres ? 1600 : 0;
  }
  std::size_t maxJoined() const { return dialect_ == SqlDialect::kSqlite ? 64 : 0; }
  // Refuses `what` (read at `line`) when `count` passes `limit` (0: no limit).
  void limit(std::size_t count, std::size_t limit, int line, const std::string& what) {
    if (any() || limit == 0 || count <= limit) return;
    message_ = "ruletab: " + inputName_ + ':' + std::to_string(line) + ": " + what + " needs " +
               std::to_string(count) + ", more than the " + std::to_string(limit) + " that " +
               DialectName(dialect_) + " allows; nothing was written\n";
  }

  // `what` says where the text is, after "INPUT:LINE: ": "rule", "table 'e', column 'B' (2)".
  template <class Where>
  void check(std::string_view text, int line, Where what) {
    if (any()) return;
    const std::size_t nul = text.find('\0');
    const std::size_t bad = dialect_ == SqlDialect::kSqlite ? std::string_view::npos
                                                            : InvalidUtf8At(text);
    if (nul == std::string_view::npos && bad == std::string_view::npos) return;
    const bool isNul = nul != std::string_view::npos && (bad == std::string_view::npos || nul <= bad);
    message_ = "ruletab: " + inputName_ + ':' + std::to_string(line) + ": " + what() + ": " +
               (isNul ? "a NUL byte" : "a byte sequence that is not UTF-8") + " at byte " +
               std::to_string((isNul ? nul : bad) + 1) + ", which " + DialectName(dialect_) +
               " cannot store as text; nothing was written\n";
  }

 private:
  SqlDialect dialect_;
  std::string inputName_;
  std::string message_;
};

// Names in messages: control bytes shown as '?', long names shortened.
std::string Shown(std::string_view text) {
  std::string shown = Abbreviated(text);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return "'" + shown + "'";
}

// ---------------------------------------------------------------------------------------------
// Spelling

// What differs between the dialects inside statements.
struct Spelling {
  const char* text;      // the type of every value column
  const char* number;    // the type of row numbers
  const char* bytes;     // appended to an operand compared in byte order
  const char* blanks;    // the characters a leading integer skips: space and \t to \r
};

Spelling SpellingOf(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::kSqlite:
      return {"TEXT", "INTEGER", "", "char(32, 9, 10, 11, 12, 13)"};
    case SqlDialect::kPostgres:
      return {"text", "bigint", " COLLATE \"C\"",
              "(chr(32) || chr(9) || chr(10) || chr(11) || chr(12) || chr(13))"};
    case SqlDialect::kDuckdb:
      return {"VARCHAR", "BIGINT", " COLLATE C",
              "(chr(32) || chr(9) || chr(10) || chr(11) || chr(12) || chr(13))"};
  }
  return {};
}

// A string literal: quotes doubled. Standard strings only: a backslash is an ordinary byte in
// all three dialects (PostgreSQL's standard_conforming_strings, which the script sets).
std::string Literal(std::string_view text) {
  std::string literal(1, '\'');
  for (char c : text) {
    literal += c;
    if (c == '\'') literal += '\'';
  }
  return literal += '\'';
}

// Built by appending: GCC 12 warns wrongly about `"t" + std::to_string(...)`.
std::string Numbered(char letter, std::size_t number) {
  std::string name(1, letter);
  return name += std::to_string(number);
}
std::string TableName(std::size_t position) { return Numbered('t', position + 1); }
std::string ColumnName(std::size_t index) { return Numbered('c', index + 1); }

std::string CsvField(std::string_view value) {
  std::string field(1, '"');
  for (char c : value) {
    field += c;
    if (c == '"') field += '"';
  }
  return field += '"';
}

// `items` joined by the binary operator `op` as a balanced tree of parentheses: engines limit
// how deeply expressions nest (DuckDB and sqlite at 1000), and a chain of a thousand `||` or
// `AND` nests a thousand deep.
std::string Balanced(const std::vector<std::string>& items, std::size_t from, std::size_t to,
                     const std::string& op) {
  if (to - from == 1) return items[from];
  const std::size_t middle = from + (to - from) / 2;
  return "(" + Balanced(items, from, middle, op) + op + Balanced(items, middle, to, op) + ")";
}
std::string Balanced(const std::vector<std::string>& items, const std::string& op) {
  return items.size() <= 8 ? [&] {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? op : "") + items[i];
    return text;
  }() : Balanced(items, 0, items.size(), op);
}

// The first line of a table's data file: its generated column names.
std::string CsvHeader(std::size_t columns) {
  std::string line = CsvField("rn");
  for (std::size_t j = 0; j < columns; ++j) {
    line += ',';
    line += CsvField(ColumnName(j));
  }
  return line += '\n';
}

// ---------------------------------------------------------------------------------------------
// The program as read

struct InputTable {
  std::string name;
  std::vector<std::string> columns;
  std::string header;  // the header line as written, without its line end
  std::string csv;     // the data file; empty for a table the script does not load
  std::size_t longest = 0;  // bytes of its longest record
  int line = 0;             // of its header, or of the rule that creates it
  bool input = true;   // read from the input, not created by a rule
  bool sorted = false;  // the head of some rule: written sorted and without duplicates
};

// ---------------------------------------------------------------------------------------------
// One rule as one statement

// One side of a condition: a column of the join (by index) or a constant's text.
struct Side {
  int column = -1;
  std::string constant;
};

class RuleWriter {
 public:
  RuleWriter(const AnalysedRule& rule, const Spelling& spelling, Refusals& refusals)
      : rule_(rule), sp_(spelling), refusals_(refusals) {}

  std::string statement() {
    // Binding columns follow the join's columns; their values are constants.
    for (const ConditionStep& step : rule_.conditions.steps)
      if (step.kind == ConditionStep::Kind::kBinding) bound_.push_back(step.constant);
    std::vector<std::string> filters;  // noting the columns compared by number as they come
    for (const ConditionStep& step : rule_.conditions.steps)
      if (step.kind == ConditionStep::Kind::kFilter)
        filters.push_back(filter(step, side(step, step.left), side(step, step.right)));
    std::string query = joinQuery();
    if (!numeric_.empty()) query = withLeadingIntegers(query);

    const std::string head = TableName(rule_.head.position);
    std::vector<std::string> columns, values;
    for (std::size_t i = 0; i < rule_.projection.size(); ++i) {
      columns.push_back(ColumnName(i));
      const std::size_t k = static_cast<std::size_t>(rule_.projectionColumns[i]);
      values.push_back(k < joined() ? "v.j" + std::to_string(k + 1) : literal(bound_[k - joined()]));
    }
    std::string text = "INSERT INTO " + head + " (" + Joined(columns, ", ") + ")\nSELECT " +
                       Joined(values, ", ") + "\nFROM (" + query + ") AS v";
    if (!filters.empty()) text += "\nWHERE " + Balanced(filters, "\n  AND ");
    text += "\nEXCEPT\nSELECT " + Joined(columns, ", ") + " FROM " + head + ";\n";
    return text;
  }

 private:
  std::size_t joined() const { return rule_.join.names.size(); }

  // A condition's operand: a column of the join, or a constant (a binding's column is one).
  Side side(const ConditionStep& step, const Operand& operand) const {
    if (operand.isConstant()) return Side{-1, step.constant};
    const std::size_t k = static_cast<std::size_t>(operand.column);
    return k < joined() ? Side{operand.column, ""} : Side{-1, bound_[k - joined()]};
  }

  // The product of the atoms, the join's equalities and its constant columns, one column per
  // join column.
  std::string joinQuery() {
    std::string from;
    for (std::size_t i = 0; i < rule_.atoms.size(); ++i) {
      if (i > 0) from += ", ";
      from += TableName(*rule_.atoms[i].position) + " AS a" + std::to_string(i + 1);
    }
    std::vector<std::string> tests;
    for (std::size_t w = 0; w < rule_.working.size(); ++w) {
      const std::size_t first = static_cast<std::size_t>(rule_.join.firstWith[w]);
      if (first != w) tests.push_back(working(w) + " = " + working(first));
      else if (IsConstantTerm(rule_.working[w].name))
        tests.push_back(working(w) + " = " + literal(rule_.working[w].name));
    }
    std::vector<std::size_t> firstOf(joined(), rule_.working.size());  // join column -> working
    for (std::size_t w = rule_.working.size(); w-- > 0;)
      if (rule_.join.columnOf[w] >= 0) firstOf[rule_.join.columnOf[w]] = w;
    std::string select;
    for (std::size_t k = 0; k < joined(); ++k)
      select += (k > 0 ? ", " : "") + working(firstOf[k]) + " AS j" + std::to_string(k + 1);
    std::string query = "SELECT " + select + "\n    FROM " + from;
    if (!tests.empty()) query += "\n    WHERE " + Balanced(tests, "\n      AND ");
    return query;
  }

  // The leading integers of the columns that are compared by them, in four steps.
  std::string withLeadingIntegers(std::string query) {
    query = layer(query, [](const std::string& k, const Spelling& sp) {
      return "ltrim(v.j" + k + ", " + sp.blanks + ") AS b" + k;
    });
    query = layer(query, [](const std::string& k, const Spelling&) {
      return "CASE WHEN substr(v.b" + k + ", 1, 1) = '-' THEN 1 ELSE 0 END AS n" + k +
             ", CASE WHEN substr(v.b" + k + ", 1, 1) IN ('+', '-') THEN substr(v.b" + k +
             ", 2) ELSE v.b" + k + " END AS r" + k;
    });
    query = layer(query, [](const std::string& k, const Spelling&) {
      return "ltrim(substr(v.r" + k + ", 1, length(v.r" + k + ") - length(ltrim(v.r" + k +
             ", '0123456789'))), '0') AS d" + k;
    });
    return layer(query, [](const std::string& k, const Spelling&) {
      return "CASE WHEN v.d" + k + " = '' THEN 0 WHEN v.n" + k + " = 1 THEN -1 ELSE 1 END AS s" +
             k + ", length(v.d" + k + ") AS l" + k;
    });
  }

  static std::string Joined(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? separator : "") + items[i];
    return text;
  }

  std::string literal(const std::string& text) {
    refusals_.check(text, rule_.line, [] { return std::string("rule"); });
    return Literal(text);
  }

  // A working column as the product reads it.
  std::string working(std::size_t w) const {
    const AnalysedRule::WorkingColumn& column = rule_.working[w];
    const AnalysedRule::Atom& atom = rule_.atoms[column.atom];
    return "a" + std::to_string(column.atom + 1) + "." + ColumnName(w - atom.firstColumn);
  }

  // A query adding one column per numerically compared join column to `inner`.
  template <class Add>
  std::string layer(const std::string& inner, Add add) const {
    std::string select = "SELECT v.*";
    for (int k : numeric_) select += ", " + add(std::to_string(k + 1), sp_);
    return select + "\n  FROM (" + inner + ") AS v";
  }

  std::string value(const Side& s) {
    return s.column >= 0 ? "v.j" + std::to_string(s.column + 1) : literal(s.constant);
  }

  std::string bytesTest(CompareOp op, const Side& l, const Side& r) {
    return value(l) + sp_.bytes + " " + OpText(op) + " " + value(r) + sp_.bytes;
  }

  // The leading integer's sign (-1, 0, 1), digit count and digits without leading zeros.
  struct Parts {
    std::string sign, length, digits;
  };
  Parts parts(const Side& s) {
    if (s.column >= 0) {
      if (std::find(numeric_.begin(), numeric_.end(), s.column) == numeric_.end())
        numeric_.push_back(s.column);
      const std::string k = std::to_string(s.column + 1);
      return {"v.s" + k, "v.l" + k, "v.d" + k + sp_.bytes};
    }
    const LeadingInteger read = ReadLeadingInteger(s.constant);
    const char* sign = read.digits.empty() ? "0" : read.negative ? "(-1)" : "1";
    return {sign, std::to_string(read.digits.size()), Literal(read.digits) + sp_.bytes};
  }

  // Leading integers compared exactly at any length: by sign, then digit count, then digits.
  std::string numericTest(CompareOp op, const Side& l, const Side& r) {
    const Parts a = parts(l), b = parts(r);
    return "(CASE WHEN " + a.sign + " <> " + b.sign + " THEN (CASE WHEN " + a.sign + " < " +
           b.sign + " THEN -1 ELSE 1 END)" + " WHEN " + a.length + " <> " + b.length +
           " THEN (CASE WHEN " + a.length + " < " + b.length + " THEN 0 - " + a.sign + " ELSE " +
           a.sign + " END)" + " WHEN " + a.digits + " < " + b.digits + " THEN 0 - " + a.sign +
           " WHEN " + a.digits + " > " + b.digits + " THEN " + a.sign + " ELSE 0 END) " +
           OpText(op) + " 0";
  }

  std::string filter(const ConditionStep& step, const Side& l, const Side& r) {
    CompareMode mode = step.mode;
    if (mode == CompareMode::kByLeft && l.column < 0) {
      mode = ModeForLeft(l.constant.empty() ? '\0' : l.constant[0]);
      if (mode == CompareMode::kByLeft) return "1 = 1";  // neither a quote nor a digit
    }
    if (mode == CompareMode::kBytes) return bytesTest(step.op, l, r);
    if (mode == CompareMode::kNumeric) return numericTest(step.op, l, r);
    // Chosen per row by the left value's first byte; any other byte keeps the row untested.
    const std::string first = "substr(" + value(l) + ", 1, 1)";
    return "(CASE WHEN " + first + " = '''' THEN " + bytesTest(step.op, l, r) + " WHEN " + first +
           " IN ('0', '1', '2', '3', '4', '5', '6', '7', '8', '9') THEN " +
           numericTest(step.op, l, r) + " ELSE 1 = 1 END)";
  }

 public:
  // The most columns a query of the statement returns.
  std::size_t columns() const { return rule_.join.names.size() + 6 * numeric_.size(); }

 private:
  const AnalysedRule& rule_;
  const Spelling& sp_;
  Refusals& refusals_;
  std::vector<int> numeric_;        // join columns compared by leading integers
  std::vector<std::string> bound_;  // the bindings' constants, for the columns after the join's
};

// ---------------------------------------------------------------------------------------------
// The script

// A dollar-quoting tag for PostgreSQL that `text` does not hold: $base$, $basex$, ...
std::string DollarTag(const std::string& text, std::string base) {
  while (text.find("$" + base + "$") != std::string::npos) base += 'x';
  return "$" + base + "$";
}

// DuckDB reads records of up to 2,000,000 bytes by default and reserves buffers for several
// records of the longest size it is told: larger only for a file that needs it.
std::string MaxLineSize(std::size_t longest) {
  constexpr std::size_t kDefault = 2000000;
  return longest < kDefault ? "" : ", MAX_LINE_SIZE " + std::to_string(longest + 2);
}

class ScriptWriter {
 public:
  ScriptWriter(SqlDialect dialect, std::vector<InputTable>& tables, std::size_t rules,
               std::size_t longestText)
      : dialect_(dialect), sp_(SpellingOf(dialect)), tables_(tables), rules_(rules),
        longestText_(longestText) {}

  std::string begin() const {
    std::string s;
    switch (dialect_) {
      case SqlDialect::kSqlite:
        s += "-- Written by ruletab --sql=sqlite. Run it in its folder:\n"
             "--   sqlite3 -bail -batch :memory: < script.sql\n";
        break;
      case SqlDialect::kPostgres:
        s += "-- Written by ruletab --sql=postgres. Run it in its folder, in an empty database:\n"
             "--   psql -X -q -v ON_ERROR_STOP=1 -d DATABASE -f script.sql\n"
             "-- With -v sharded=1 every table is created by create_sharded_table(name, columns,\n"
             "-- key) instead, hash-partitioned on its first value column across servers.\n";
        break;
      case SqlDialect::kDuckdb:
        s += "-- Written by ruletab --sql=duckdb. Run it with the runner shipped with ruletab:\n"
             "--   scripts/ruletab-duckdb FOLDER\n"
             "-- or with any DuckDB client that runs a file, in its folder (duckdb :memory: <\n"
             "-- script.sql); the passes of --fixpoint are repeated by the runner only.\n"
             "-- For data larger than memory, first SET memory_limit, threads and temp_directory\n"
             "-- and ATTACH a database file: DuckDB then spills to disk.\n";
        break;
    }
    s += "-- It loads text.csv (rule lines and header lines) and one tN.csv per input table,\n"
         "-- evaluates every rule as one statement in file order and writes output.txt, the\n"
         "-- output file of ruletab. Tables and columns have generated names: tN is the N-th\n"
         "-- table of the output, cN its N-th column, rn the row's position in the input.\n\n";
    if (dialect_ == SqlDialect::kSqlite) s += ".bail on\n\n";
    if (dialect_ == SqlDialect::kPostgres)
      s += "\\encoding UTF8\nSET standard_conforming_strings = on;\n\n";
    return s;
  }

  std::string create() const {
    std::string plain = "CREATE TABLE ruletab_text (rn " + std::string(sp_.number) + ", line " +
                        sp_.text + ");\n";
    std::string sharded;
    for (std::size_t i = 0; i < tables_.size(); ++i) {
      const InputTable& t = tables_[i];
      if (t.columns.empty()) continue;  // no rows, never read by a rule: its header alone
      std::string columns = "rn " + std::string(sp_.number);
      for (std::size_t j = 0; j < t.columns.size(); ++j)
        columns += ", " + ColumnName(j) + " " + sp_.text;
      plain += "CREATE TABLE " + TableName(i) + " (" + columns + ");\n";
      sharded += "CALL create_sharded_table('" + TableName(i) + "', '" + columns + "', 'c1');\n";
    }
    if (dialect_ != SqlDialect::kPostgres) return plain + "\n";
    return "\\if :{?sharded}\n" + sharded + "CREATE TABLE ruletab_text (rn bigint, line text);\n" +
           "\\else\n" + plain + "\\endif\n\n";
  }

  std::string load() const {
    std::string s = load("ruletab_text", "text.csv", longestText_);
    for (std::size_t i = 0; i < tables_.size(); ++i)
      if (tables_[i].input && !tables_[i].columns.empty())
        s += load(TableName(i), TableName(i) + ".csv", tables_[i].longest);
    // A table that rules write to holds no row twice from then on: the rules insert only rows it
    // lacks, and its duplicates from the input go now.
    for (std::size_t i = 0; i < tables_.size(); ++i) {
      const InputTable& t = tables_[i];
      if (!t.input || !t.sorted || t.columns.empty()) continue;
      std::string columns;
      for (std::size_t j = 0; j < t.columns.size(); ++j) columns += (j > 0 ? ", " : "") + ColumnName(j);
      s += "DELETE FROM " + TableName(i) + " WHERE rn NOT IN (SELECT min(rn) FROM " + TableName(i) +
           " GROUP BY " + columns + ");\n";
    }
    return s + "\n";
  }

  // The passes after the first: `statements` (one per rule that can derive rows) repeated
  // until a pass adds no row to any table.
  std::string repeat(const std::vector<std::string>& statements) const {
    std::vector<std::string> counts;
    for (std::size_t i = 0; i < tables_.size(); ++i)
      if (tables_[i].sorted && !tables_[i].columns.empty())
        counts.push_back("(SELECT count(*) FROM " + TableName(i) + ")");
    if (statements.empty() || counts.empty()) return "";
    const std::string total = Balanced(counts, " + ");
    std::string s = "-- --fixpoint: the rules again, pass after pass, until a pass adds no row.\n";
    switch (dialect_) {
      case SqlDialect::kSqlite: {
        // Rows inserted by one statement are made before the trigger runs for any of them, so
        // the statements insert 1, 2, 4, ... rows, each statement none once a pass added
        // nothing: at most as many idle firings as passes.
        s += "-- sqlite has no loop: each row inserted into ruletab_pass runs one pass while the\n"
             "-- pass before added rows; the statements after the trigger insert 1, 2, 4, ... rows\n"
             "-- while that holds.\n"
             "CREATE TABLE ruletab_state (done INTEGER, total INTEGER);\n"
             "INSERT INTO ruletab_state SELECT 0, " + total + ";\n"
             "CREATE TABLE ruletab_pass (n INTEGER);\n"
             "CREATE TRIGGER ruletab_repeat AFTER INSERT ON ruletab_pass\n"
             "WHEN (SELECT done FROM ruletab_state) = 0\nBEGIN\n";
        for (const std::string& statement : statements) s += statement;
        s += "UPDATE ruletab_state SET done = (" + total + ") = total, total = " + total + ";\nEND;\n";
        for (int k = 0; k <= 40; ++k)
          s += "WITH RECURSIVE n(i) AS (SELECT 1 WHERE (SELECT done FROM ruletab_state) = 0 UNION ALL "
               "SELECT i + 1 FROM n WHERE i < " + std::to_string(std::uint64_t{1} << k) +
               ") INSERT INTO ruletab_pass SELECT i FROM n;\n";
        s += "CREATE TABLE ruletab_check (passes_ended_before_a_pass_added_no_row INTEGER\n"
             "  CHECK (passes_ended_before_a_pass_added_no_row = 0));\n"
             "INSERT INTO ruletab_check SELECT 1 - done FROM ruletab_state;\n\n";
        return s;
      }
      case SqlDialect::kPostgres:
        return s + loopBlock(statements);
      case SqlDialect::kDuckdb: {
        s += "-- DuckDB has no loop: scripts/ruletab-duckdb repeats the statements between the two\n"
             "-- marker lines while ruletab_added shows new rows.\n"
             "CREATE TABLE ruletab_fixpoint (total BIGINT);\n"
             "CREATE VIEW ruletab_added AS SELECT " + total +
             " - (SELECT max(total) FROM ruletab_fixpoint) AS added;\n" + kRepeatBegin + "\n"
             "DELETE FROM ruletab_fixpoint;\nINSERT INTO ruletab_fixpoint SELECT " + total + ";\n";
        for (const std::string& statement : statements) s += statement;
        s += std::string(kRepeatEnd) + "\n"
             "SELECT CASE WHEN added > 0 THEN error('the passes of --fixpoint ran once and still "
             "added rows: run this script with scripts/ruletab-duckdb, which repeats them') END "
             "FROM ruletab_added;\n\n";
        return s;
      }
    }
    return "";
  }

  // PostgreSQL's loop: a DO block that runs the statements until they insert no row.
  static std::string loopBlock(const std::vector<std::string>& statements) {
    // Each statement is planned again in every pass (EXECUTE): the tables grow.
    std::string body = "DECLARE\n  added bigint;\n  rows bigint;\nBEGIN\n  LOOP\n    added := 0;\n";
    for (const std::string& statement : statements) {
      const std::string text = statement.substr(0, statement.find_last_not_of(";\n") + 1);
      const std::string tag = DollarTag(text, "s");
      body += "    EXECUTE " + tag + "\n" + text + "\n" + tag + ";\n"
              "    GET DIAGNOSTICS rows = ROW_COUNT;\n    added := added + rows;\n";
    }
    body += "    EXIT WHEN added = 0;\n  END LOOP;\nEND\n";
    const std::string tag = DollarTag(body, "ruletab");
    return "DO " + tag + "\n" + body + tag + ";\n\n";
  }

  // The output file: its lines gathered in one table (the rule lines, an empty line, then
  // every table's header, rows and empty line), one statement per table so that no statement
  // grows with the number of tables, then sorted once, which an engine can spill to disk. A
  // line's place: its section s, then the row number p for a table written in input order, or
  // for a head table its values joined (k), then each value (o1, o2, ...).
  std::string write() const {
    std::size_t widest = 0;
    for (const InputTable& t : tables_)
      if (t.sorted) widest = std::max(widest, t.columns.size());
    const std::string rules = std::to_string(rules_);
    std::string gather = "CREATE TABLE ruletab_output (s " + std::string(sp_.number) + ", p " +
                         sp_.number + ", k " + sp_.text;
    for (std::size_t j = 0; j < widest; ++j) gather += ", o" + std::to_string(j + 1) + " " + sp_.text;
    gather += ", line " + std::string(sp_.text) + ");\n";
    auto insert = [&](const std::string& s, const std::string& p, const std::string& k,
                      const std::vector<std::string>& values, const std::string& line,
                      const std::string& from) {
      gather += "INSERT INTO ruletab_output SELECT " + s + ", " + p + ", " + k;
      for (std::size_t j = 0; j < widest; ++j)
        gather += ", " + (j < values.size() ? values[j] : std::string("''"));
      gather += ", " + line + from + ";\n";
    };
    // Sections: 0 the rules, 1 the empty line after them, then 3 per table.
    insert("0", "rn", "''", {}, "line", " FROM ruletab_text WHERE rn <= " + rules);
    insert("1", "0", "''", {}, "''", "");
    insert("3 * (rn - " + rules + ") - 1", "0", "''", {}, "line",
           " FROM ruletab_text WHERE rn > " + rules);
    insert("3 * (rn - " + rules + ") + 1", "0", "''", {}, "''",
           " FROM ruletab_text WHERE rn > " + rules);
    for (std::size_t i = 0; i < tables_.size(); ++i) {
      const InputTable& t = tables_[i];
      if (t.columns.empty()) continue;
      std::vector<std::string> values, separated;
      for (std::size_t j = 0; j < t.columns.size(); ++j) {
        values.push_back(ColumnName(j));
        separated.push_back(j > 0 ? "',' || " + ColumnName(j) : ColumnName(j));
      }
      const std::string line = Balanced(separated, " || "), joined = Balanced(values, " || ");
      const std::string section = std::to_string(3 * (i + 1));
      if (t.sorted) insert(section, "0", joined, values, line, " FROM " + TableName(i));
      else insert(section, "rn", "''", {}, line, " FROM " + TableName(i));
    }
    std::string query;
    query = "SELECT line FROM ruletab_output ORDER BY s, p, k" + std::string(sp_.bytes);
    for (std::size_t j = 0; j < widest; ++j) query += ", o" + std::to_string(j + 1) + sp_.bytes;

    switch (dialect_) {
      case SqlDialect::kSqlite:
        return gather + ".headers off\n.mode list\n.separator \"|\" \"\\n\"\n.output output.txt\n" + query +
               ";\n.output stdout\n";
      case SqlDialect::kPostgres:
        // psql's printing drops the code points U+nFFFE and U+nFFFF of planes 1 to 16 in
        // UTF8; with SQL_ASCII as the client's encoding the server sends the bytes as stored
        // and psql prints them untouched.
        return gather + "\\encoding SQL_ASCII\n\\pset format unaligned\n\\pset tuples_only on\n"
               "\\o output.txt\n" + query + ";\n\\o\n\\encoding UTF8\n";
      case SqlDialect::kDuckdb:
        return gather + "COPY (" + query +
               ")\n  TO 'output.txt' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '');\n";
    }
    return "";
  }

 private:
  std::string load(const std::string& table, const std::string& file, std::size_t longest) const {
    switch (dialect_) {
      case SqlDialect::kSqlite:
        return ".import --csv --skip 1 " + file + " " + table + "\n";
      case SqlDialect::kPostgres:
        return "\\copy " + table + " FROM '" + file + "' WITH (FORMAT csv, HEADER true)\n";
      case SqlDialect::kDuckdb:
        return "COPY " + table + " FROM '" + file +
               "' (FORMAT csv, HEADER true, DELIMITER ',', QUOTE '\"', ESCAPE '\"', "
               "ALLOW_QUOTED_NULLS false, AUTO_DETECT false" + MaxLineSize(longest) + ");\n";
    }
    return "";
  }

  SqlDialect dialect_;
  Spelling sp_;
  std::vector<InputTable>& tables_;
  std::size_t rules_;
  std::size_t longestText_;
};

}  // namespace

const char* const kRepeatBegin = "-- ruletab: repeat from here while ruletab_added > 0";
const char* const kRepeatEnd = "-- ruletab: repeat up to here";

std::optional<SqlDialect> DialectNamed(std::string_view name) {
  if (name == "sqlite") return SqlDialect::kSqlite;
  if (name == "postgres") return SqlDialect::kPostgres;
  if (name == "duckdb") return SqlDialect::kDuckdb;
  return std::nullopt;
}

namespace {

// One translation: the input read into the tables' data files and the rules analysed, then the
// script and the text file written from them. Every value the script or a data file would hold
// is checked by `refusals_` on its way.
class Translation {
 public:
  Translation(std::string_view input, SqlDialect dialect, Diagnostics& diag, const SqlOptions& options)
      : dialect_(dialect), options_(options), diag_(diag), refusals_(dialect, diag.inputName()),
        in_(input, &diag) {}

  bool run(SqlFiles& files, std::string& error) {
    readRules();
    while (!in_.eof()) readTable();
    analyseRules();
    std::string script = writeScript();
    std::string text = writeText();
    if (refusals_.any()) {
      error = refusals_.message();
      return false;
    }
    files.files.emplace_back("text.csv", std::move(text));
    for (std::size_t i = 0; i < tables_.size(); ++i)
      if (tables_[i].input && !tables_[i].columns.empty())
        files.files.emplace_back(TableName(i) + ".csv", std::move(tables_[i].csv));
    files.files.emplace_back("script.sql", std::move(script));
    return true;
  }

 private:
  // The rules: every line up to the first empty one.
  void readRules() {
    for (;;) {
      std::string_view line = in_.readLine();
      if (line.empty()) break;
      rules_.push_back({std::string(line), in_.lineNumber()});
      refusals_.check(line, in_.lineNumber(), [] { return std::string("rule"); });
    }
  }

  // The next table, its rows straight into its data file.
  void readTable() {
    InputTable t;
    t.name = std::string(kUnknown);
    std::size_t rows = 0;
    // The header is the next line that is not empty; read ahead by a reader of the text to come
    // (a copy of the input's reader would copy its list of every header read so far).
    LineReader peek(in_.rest());
    while (peek.readLine().empty() && !peek.eof()) continue;
    const int headerLine = in_.lineNumber() + peek.lineNumber();
    const bool found = ReadBlock(in_, t.name, t.columns, [&](const std::vector<std::string_view>& fields) {
      addRow(t, ++rows, fields);
    });
    if (!found) return;
    std::string header = HeaderLine(t.name, t.columns);
    header.pop_back();
    refusals_.check(header, headerLine, [] { return std::string("table header"); });
    t.header = std::move(header);
    t.line = headerLine;
    refusals_.limit(t.columns.size() + 1, refusals_.maxColumns(), headerLine,
                    "table " + Shown(t.name) + " (a column per value and one for the row number)");
    if (t.csv.empty() && !t.columns.empty()) t.csv = CsvHeader(t.columns.size());  // no rows
    schemas_.push_back({t.name, t.columns});
    tables_.push_back(std::move(t));
  }

  void addRow(InputTable& t, std::size_t row, const std::vector<std::string_view>& fields) {
    if (t.csv.empty()) t.csv = CsvHeader(fields.size());
    const std::size_t start = t.csv.size();
    t.csv += CsvField(std::to_string(row));
    for (std::size_t j = 0; j < fields.size(); ++j) {
      refusals_.check(fields[j], in_.lineNumber(), [&] {
        return "table " + Shown(t.name) + ", column " + Shown(t.columns[j]) + " (" + std::to_string(j + 1) + ")";
      });
      t.csv += ',';
      t.csv += CsvField(fields[j]);
    }
    t.csv += '\n';
    t.longest = std::max(t.longest, t.csv.size() - start);
  }

  // Every rule analysed against the tables as they stand when it runs, knowing the heads of
  // the rules after it, as a run does.
  void analyseRules() {
    const ProgramHeads heads = HeadsOf(rules_);
    for (const RuleLine& rule : rules_) {
      AnalysedRule a = Analyse(rule.text, rule.line, schemas_, &diag_, RuleContext{&heads, options_.fixpoint, 0});
      if (a.head.created) addHeadTable(a, rule.line);
      InputTable& head = tables_[a.head.position];
      head.sorted = true;
      // The output's sort key: section, row number, joined values, then each value, and the line.
      refusals_.limit(head.columns.size() + 4, refusals_.maxColumns(), head.line,
                      "writing table " + Shown(head.name) + " in order (a column per value and four more)");
      refusals_.limit(a.atoms.size(), refusals_.maxJoined(), rule.line, "the rule's join of its atoms' tables");
      analysed_.push_back(std::move(a));
    }
    // The later passes of --fixpoint find every table the first pass made, as a run's do.
    if (options_.fixpoint)
      for (const RuleLine& rule : rules_)
        again_.push_back(Analyse(rule.text, rule.line, schemas_, nullptr, RuleContext{&heads, true, 0}));
  }

  void addHeadTable(const AnalysedRule& a, int line) {
    InputTable t;
    t.name = a.head.table;
    t.columns = a.head.columns;
    t.header = HeaderLine(t.name, t.columns);
    t.header.pop_back();
    t.input = false;
    t.line = line;
    refusals_.check(t.header, line, [] { return std::string("header of the table the rule creates"); });
    schemas_.push_back({t.name, t.columns});
    tables_.push_back(std::move(t));
  }

  std::string writeScript() {
    const Spelling spelling = SpellingOf(dialect_);
    std::size_t longestText = 0;
    for (const RuleLine& rule : rules_) longestText = std::max(longestText, rule.text.size());
    for (const InputTable& t : tables_) longestText = std::max(longestText, t.header.size());
    ScriptWriter writer(dialect_, tables_, rules_.size(), 2 * longestText + 32);  // quotes doubled
    std::string script = writer.begin() + writer.create() + writer.load();
    for (std::size_t i = 0; i < analysed_.size(); ++i) {
      const AnalysedRule& rule = analysed_[i];
      script += "-- rule " + std::to_string(i + 1) + ", input line " + std::to_string(rule.line);
      if (!rule.derivesNothing.empty()) {
        script += ": derives no row whatever the tables hold\n\n";
        continue;
      }
      if (rule.refused) {
        script += ": its head table's last column has an empty name, so every row it derives is\n"
                  "-- one value short and refused; the table keeps its rows\n\n";
        continue;
      }
      script += "\n" + statementOf(rule, spelling) + "\n";
    }
    std::vector<std::string> again;
    for (const AnalysedRule& rule : again_)
      if (rule.derivesNothing.empty() && !rule.refused) again.push_back(statementOf(rule, spelling));
    return script + writer.repeat(again) + writer.write();
  }

  std::string statementOf(const AnalysedRule& rule, const Spelling& spelling) {
    RuleWriter statement(rule, spelling, refusals_);
    std::string text = statement.statement();
    refusals_.limit(statement.columns(), refusals_.maxColumns(), rule.line,
                    "the rule's query (a column per variable and six per variable compared by number)");
    return text;
  }

  // The lines the output repeats as they were read: the rules and the tables' headers.
  std::string writeText() const {
    std::string text = CsvField("rn") + "," + CsvField("line") + "\n";
    std::size_t n = 0;
    for (const RuleLine& rule : rules_) text += CsvField(std::to_string(++n)) + "," + CsvField(rule.text) + "\n";
    for (const InputTable& t : tables_) text += CsvField(std::to_string(++n)) + "," + CsvField(t.header) + "\n";
    return text;
  }

  SqlDialect dialect_;
  SqlOptions options_;
  Diagnostics& diag_;
  Refusals refusals_;                   // what no engine can be given, noted as it is met
  LineReader in_;                       // the input, read once
  std::vector<RuleLine> rules_;         // the rule section
  std::vector<InputTable> tables_;      // the tables read, then those the rules create
  Catalogue schemas_;                   // their names and columns, what rules are analysed against
  std::vector<AnalysedRule> analysed_;  // one per rule
  std::vector<AnalysedRule> again_;     // with --fixpoint: one per rule, for the later passes
};

}  // namespace

bool TranslateToSql(std::string_view input, SqlDialect dialect, Diagnostics& diag,
                    SqlFiles& files, std::string& error, const SqlOptions& options) {
  files.files.clear();
  return Translation(input, dialect, diag, options).run(files, error);
}

}  // namespace ruletab
