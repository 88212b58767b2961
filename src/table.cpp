/*
 * Holds the string-based table model and its operators. It also checks planned sizes against a
 * memory budget, checks bounds on column and value access, and reads and writes tables as text. A
 * Table keeps a Column of strings for each of its columns. LexSort orders rows by their joined
 * text and removes duplicates, and Product and Project both end with it, so their results are
 * sorted sets. ReadBlock parses a header and its data lines into fields for a callback, ReadTable
 * uses it to fill a Table, and operator<< writes a table back in the same form.
 */
#include "table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <numeric>

#include <sys/resource.h>
#include <unistd.h>

#include "diagnostics.h"
#include "lines.h"

namespace ruletab {

// Reports the broken rule on stderr and aborts, so callers never get control back.
void InternalError(const char* what) {
  std::cerr << "ruletab: internal error: " << what << std::endl;
  std::abort();
}

namespace {

// Zero means no override, and CheckMemory then uses the machine's budget.
std::size_t budgetOverride = 0;  // set by SetMemoryBudget

// Computed once. It is three quarters of physical memory, lowered to three quarters of the
// address-space limit when one is set, and SIZE_MAX / 4 when sysconf cannot tell. Example:
// 4,194,304 pages of 4096 bytes give 4,194,304 / 4 * 3 = 3,145,728 pages, which is 12 GiB.
std::size_t MachineBudget() {
  static const std::size_t budget = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    std::size_t limit = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) / 4 * 3 *
                                                    static_cast<std::size_t>(page)
                                              : SIZE_MAX / 4;
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
      limit = std::min<std::size_t>(limit, space.rlim_cur / 4 * 3);
    return limit;
  }();
  return budget;
}

}  // namespace

void SetMemoryBudget(std::size_t bytes) { budgetOverride = bytes; }

// Throws std::bad_alloc, as a failed allocation would, when a planned size exceeds the budget,
// before anything is allocated.
void CheckMemory(std::size_t bytes) {
  if (bytes > (budgetOverride != 0 ? budgetOverride : MachineBudget())) throw std::bad_alloc();
}

// The overflow test comes first, so a count * size that would wrap around is refused rather than
// seen as small.
void CheckMemory(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) throw std::bad_alloc();
  CheckMemory(count * size);
}

// ---------------------------------------------------------------------------------------------
// Model

std::string& Column::operator[](std::size_t i) {
  // An index past the values is an internal error that aborts, for reads and writes alike.
  if (i >= values_.size()) InternalError("value index out of range");
  return values_[i];
}

const std::string& Column::operator[](std::size_t i) const {
  if (i >= values_.size()) InternalError("value index out of range");
  return values_[i];
}

Column& Table::operator[](std::size_t j) {
  if (j >= columns_.size()) InternalError("column index out of range");
  return columns_[j];
}

const Column& Table::operator[](std::size_t j) const {
  if (j >= columns_.size()) InternalError("column index out of range");
  return columns_[j];
}

// A table whose rowNumber() is 0 gives an empty Row; otherwise the row's values are copied, one
// per column, and an index past the last row aborts through Column::operator[].
Row Table::getRow(std::size_t i) const {
  Row row;
  if (rowNumber() == 0) return row;
  row.reserve(columns_.size());
  for (const Column& column : columns_) row.push_back(column[i]);
  return row;
}

void Table::insertRec(Row row) { insertRec(std::move(row), std::cout); }

// A row whose length differs from the column count is refused with a message on console and the
// table stays unchanged; otherwise each value is moved into its column.
void Table::insertRec(Row row, std::ostream& console) {
  if (row.size() != columns_.size()) {
    console << "Rossz muvelet\n";
    return;
  }
  for (std::size_t j = 0; j < row.size(); ++j) columns_[j].insert(std::move(row[j]));
}

// Scans every row in turn; values in `row` past the column count are ignored, and a table without
// columns contains nothing.
bool Table::isElement(const Row& row) const {
  if (columns_.empty() || row.size() < columns_.size()) return false;
  for (std::size_t i = 0; i < rowNumber(); ++i) {
    bool equal = true;
    for (std::size_t j = 0; j < columns_.size() && equal; ++j) equal = columns_[j][i] == row[j];
    if (equal) return true;
  }
  return false;
}

// Returns a copy; an unknown name gives a column whose name and type are both kUnknown.
Column Table::findColumnByString(std::string_view name) const {
  long j = findColumnIndex(name);
  if (j < 0) return Column(std::string(kUnknown), std::string(kUnknown));
  return columns_[j];
}

// When names repeat, the first column of that name wins; -1 means there is none.
long Table::findColumnIndex(std::string_view name) const {
  for (std::size_t j = 0; j < columns_.size(); ++j)
    if (columns_[j].name() == name) return static_cast<long>(j);
  return -1;
}

// Empties every column but keeps the columns and their names.
void Table::clear() {
  for (Column& column : columns_) column.clear();
}

namespace {

// Orders rows a and b of `columns` by their joined text, then column by column.
int CompareRows(const std::vector<Column>& columns, std::size_t a, std::size_t b) {
  return CompareJoined(a, b, columns.size(), [&](std::size_t row, std::size_t j) {
    return std::string_view(columns[j].values()[row]);
  });
}

}  // namespace

// Sorts row indices with CompareRows, keeps one index per run of equal rows, then rebuilds each
// column in that order, moving the strings out of the old vectors. Example: rows (b), (a), (b)
// become (a), (b). All columns must have the same number of rows.
Table& Table::LexSort() {
  const std::size_t rows = rowNumber();
  if (rows == 0) return *this;
  for (const Column& column : columns_)
    if (column.rowNumber() != rows) InternalError("columns of unequal length");

  std::vector<std::size_t> order(rows);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return CompareRows(columns_, a, b) < 0;
  });
  auto last = std::unique(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return CompareRows(columns_, a, b) == 0;
  });
  order.erase(last, order.end());

  for (Column& column : columns_) {
    std::vector<std::string> sorted;
    sorted.reserve(order.size());
    for (std::size_t i : order) sorted.push_back(std::move(column.values()[i]));
    column.values() = std::move(sorted);
  }
  return *this;
}

// first_ records only the first table of each name, so a later table with that name is stored but
// lookups by name still find the earlier one.
Table& TableList::push_back(Table table) {
  first_.try_emplace(table.name(), tables_.size());
  return tables_.emplace_back(std::move(table));
}

Table* TableList::findFirst(std::string_view name) {
  long i = indexOf(name);
  return i < 0 ? nullptr : &tables_[i];
}

long TableList::indexOf(std::string_view name) const {
  auto it = first_.find(std::string(name));
  return it == first_.end() ? -1 : static_cast<long>(it->second);
}

// ---------------------------------------------------------------------------------------------
// Operators

Row vectorConc(Row a, const Row& b) {
  // a is taken by value, so the caller's vector is unchanged unless it was moved in.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Table Product(const Table& a, const Table& b) {
  // Result columns are a's then b's, with names and types only. Every row of a is paired with
  // every row of b, with a's rows in the outer loop. Example: 2 and 3 rows give 6 rows before
  // LexSort sorts them and drops duplicates.
  Table result;
  for (const Table* operand : {&a, &b})
    for (std::size_t j = 0; j < operand->columnNumber(); ++j)
      result.addColumn(Column((*operand)[j].name(), (*operand)[j].getType()));

  const std::size_t rowsA = a.rowNumber(), rowsB = b.rowNumber();
  const std::size_t columnsA = a.columnNumber();
  // Guards rowsA * rowsB, which CheckMemory and reserve both use.
  if (rowsB != 0 && rowsA > SIZE_MAX / rowsB) throw std::bad_alloc();
  // The product, its sorted copy and the copy returned live at once.
  CheckMemory(rowsA * rowsB, 3 * result.columnNumber() * sizeof(std::string));
  for (std::size_t j = 0; j < result.columnNumber(); ++j) result[j].values().reserve(rowsA * rowsB);
  for (std::size_t i = 0; i < rowsA; ++i)
    for (std::size_t k = 0; k < rowsB; ++k) {
      for (std::size_t j = 0; j < columnsA; ++j) result[j].insert(a[j][i]);
      for (std::size_t j = 0; j < b.columnNumber(); ++j) result[columnsA + j].insert(b[j][k]);
    }
  result.LexSort();
  return result;
}

std::vector<std::string> SplitNames(std::string_view list) {
  // Splits at each comma. An empty list gives no names and a trailing comma adds no empty name,
  // but "a,,b" gives "a", "" and "b".
  std::vector<std::string> names;
  std::size_t p = 0;
  while (p < list.size()) {
    std::size_t comma = std::min(list.find(',', p), list.size());
    names.emplace_back(list.substr(p, comma - p));
    p = comma + 1;
  }
  return names;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ',';
    list += names[i];
  }
  return list;
}

Table Project(const Table& t, const std::string& list) {
  // Each listed name takes a copy of the first column of that name, values included, so a name
  // listed twice gives two equal columns.
  Table result(t.getName());
  bool missing = false;
  std::unordered_map<std::string_view, std::size_t> first;  // name -> its first column
  // Walking from the last column down lets lower indices overwrite higher ones, so each name maps
  // to its first column.
  for (std::size_t j = t.columnNumber(); j-- > 0;) first[t[j].name()] = j;
  for (const std::string& name : SplitNames(list)) {
    auto it = first.find(name);
    long j = it == first.end() ? -1 : static_cast<long>(it->second);
    missing |= j < 0;
    result.addColumn(j < 0 ? t.findColumnByString(name) : t[j]);
  }
  // A column that does not exist has no values to pair with the others: no row can be formed.
  if (missing) result.clear();
  // Sorting after projection removes rows that became equal once the other columns were dropped.
  result.LexSort();
  return result;
}

// ---------------------------------------------------------------------------------------------
// Text form

namespace {

void Warn(LineReader& in, std::size_t column, std::string_view line, const std::string& message) {
  // Without a diagnostics sink on the reader, warnings are dropped.
  if (Diagnostics* diag = in.diagnostics()) diag->warn(in.lineNumber(), column, line, message);
}

void ReadHeader(LineReader& in, std::string_view line, std::string& name,
                std::vector<std::string>& columns) {
  // The name is the text before the first '(' or blank, and a line with neither is all name with
  // no columns. Column names run from just after that character up to the line's last byte. That
  // byte is taken as the closing ")" and never read, and blanks inside a name are removed.
  // Example: "T(A, B)" gives T with columns A and B.
  std::size_t p = 0;
  while (p < line.size() && line[p] != '(' && line[p] != ' ') ++p;
  name = std::string(line.substr(0, p));
  if (p == line.size()) {
    Warn(in, 0, line,
         "table header has no '(': the whole line is the table name and the table has no "
         "columns; write it as " + Abbreviated(line) + "(A,B)");
    return;
  }
  if (line.find('(') == std::string_view::npos)
    Warn(in, p, line,
         "table header has no '(': the blank ends the table name '" + Abbreviated(name) +
             "' and the rest is read as column names");
  else if (line[p] == ' ')
    Warn(in, p, line,
         "blank before '(' ends the table name '" + Abbreviated(name) +
             "'; the '(' becomes part of the first column name");

  const std::size_t last = line.size() - 1;  // the closing ")", never part of a name
  std::size_t i = p + 1;
  while (i <= last) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    std::string column;
    for (; line[i] != ',' && i != last; ++i)
      if (line[i] != ' ') column += line[i];
    columns.push_back(std::move(column));
    ++i;
  }
}

// Cuts a data line into one field per column; missing fields are empty.
[[gnu::always_inline]] inline void CutRow(LineReader& in, std::string_view line, const std::string& table,
            std::vector<std::string_view>& fields) {
  // One pass over the bytes: values are a few bytes long, shorter than a library search pays for.
  const std::size_t columns = fields.size();
  // The last field takes the rest of the line, commas included: with 3 columns, "a,b,c,d" gives
  // "a", "b", "c,d". A short line "a,b" gives "a", "b", "" and one warning for that row. fields
  // must have one slot per column, at least one.
  std::size_t j = 0, start = 0;
  for (std::size_t k = 0; k < line.size() && j + 1 < columns; ++k)
    if (line[k] == ',') {
      fields[j++] = line.substr(start, k - start);
      start = k + 1;
    }
  fields[j] = line.substr(start);
  if (j + 1 == columns) return;
  for (std::size_t k = j + 1; k < columns; ++k) fields[k] = {};
  Warn(in, line.size(), line,
       "row has " + std::to_string(j + 1) + " of the " + std::to_string(columns) +
           " values of table '" + Abbreviated(table) + "'; the missing values are empty");
}

}  // namespace

bool ReadBlock(LineReader& in, std::string& name, std::vector<std::string>& columns,
               const std::function<void(const std::vector<std::string_view>&)>& onRow) {
  // Blank lines before the header are skipped, and false is returned only when the input ends
  // without a header. Data lines run until the next empty line or the end of input. Each line is
  // cut into one field per column and handed to onRow as views into the line. A table without
  // columns passes no rows and warns once.
  columns.clear();
  std::string_view line;
  do line = in.readLine();
  while (line.empty() && !in.eof());
  if (line.empty()) return false;

  ReadHeader(in, line, name, columns);
  // noteTableHeader gives the line of the earlier header of that name, or zero when the name is
  // new.
  if (int earlier = in.noteTableHeader(name))
    Warn(in, 0, line,
         "a table named '" + Abbreviated(name) + "' was read before, on line " +
             std::to_string(earlier) + ": rules only ever see that first one; give this one a "
             "name of its own");
  std::vector<std::string_view> fields(columns.size());
  bool warned = false, blankWarned = false;
  while (!in.eof()) {
    line = in.readLine();
    if (line.empty()) break;
    if (!columns.empty()) {
      CutRow(in, line, name, fields);
      // Only fields after the first are checked, since a blank there follows a comma; this warning
      // comes at most once per table.
      for (std::size_t j = 1; j < fields.size() && !blankWarned; ++j)
        if (!fields[j].empty() && fields[j][0] == ' ' && fields[j].data() > line.data()) {
          blankWarned = true;  // once per table: the same habit writes every row
          Warn(in, fields[j].data() - line.data(), line,
               "value '" + Abbreviated(fields[j]) + "' of table '" + Abbreviated(name) +
                   "' begins with a blank after ',': the blank is part of the value, so joins "
                   "and constants will not match it; write the rows without blanks");
        }
      onRow(fields);
    } else if (!warned) {
      warned = true;
      Warn(in, 0, line,
           "table '" + Abbreviated(name) + "' has no columns, so its data lines are skipped");
    }
  }
  return true;
}

bool ReadTable(LineReader& in, Table& table) {
  // The table's columns are always replaced. When no header is found, the table keeps its name,
  // gets no columns, and false is returned.
  std::string name = table.getName();
  std::vector<std::string> columns;
  table.clear();
  table.removeColumns();
  std::vector<std::vector<std::string>> values;
  bool found = ReadBlock(in, name, columns, [&](const std::vector<std::string_view>& fields) {
    if (values.empty()) values.resize(fields.size());
    for (std::size_t j = 0; j < fields.size(); ++j) values[j].emplace_back(fields[j]);
  });
  table.setName(std::move(name));
  // values is sized on the first row; this resize gives every column a vector even when no rows
  // came, so a header-only table still has its columns.
  values.resize(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    // Columns read from text get an empty type.
    Column column(std::move(columns[j]), "");
    column.values() = std::move(values[j]);
    table.addColumn(std::move(column));
  }
  return found;
}

LineReader& operator>>(LineReader& in, Table& table) {
  ReadTable(in, table);
  return in;
}

std::string HeaderLine(std::string_view name, const std::vector<std::string>& columns) {
  // Gives "name(A,B)\n"; with no columns it gives "name()\n".
  std::string line(name);
  line += '(';
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (j > 0) line += ',';
    line += columns[j];
  }
  return line += ")\n";
}

std::ostream& operator<<(std::ostream& out, const Table& table) {
  // Writes the header, then each row as comma-joined values, in writes of about 1 MiB. Unlike
  // WriteRelation, no blank line follows, and a table without columns writes only its header.
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<std::string> columns;
  for (std::size_t j = 0; j < table.columnNumber(); ++j) columns.push_back(table[j].name());
  std::string text = HeaderLine(table.name(), columns);
  const std::size_t rows = table.columnNumber() == 0 ? 0 : table.rowNumber();
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < table.columnNumber(); ++j) {
      if (j > 0) text += ',';
      text += table[j][i];
    }
    text += '\n';
    if (text.size() >= kChunk) {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      text.clear();
    }
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return out;
}

}  // namespace ruletab
