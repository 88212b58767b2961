/*
 * Implements the column-stored Table. Each Column holds one value per row, so row i is the i-th
 * value of every column, and all columns must keep equal length. Out-of-range access is an
 * internal error. LexSort orders the rows and removes duplicates; Product and Project build new
 * tables and always end with that sort, which the reference evaluation relies on. TableList keeps
 * a catalogue of names and column names beside the tables, filled at push_back. ReadTable and the
 * stream operators convert to and from the text form.
 */
#include "reference/table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <numeric>

#include <sys/resource.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "text/lines.h"

namespace ruletab {

// ---------------------------------------------------------------------------------------------
// Model

std::string& Column::operator[](std::size_t i) {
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

Row Table::getRow(std::size_t i) const {
  Row row;
  // With no rows, an empty Row is returned instead of indexing the columns.
  if (rowNumber() == 0) return row;
  row.reserve(columns_.size());
  for (const Column& column : columns_) row.push_back(column[i]);
  return row;
}

void Table::insertRec(Row row) { insertRec(std::move(row), std::cout); }

void Table::insertRec(Row row, std::ostream& console) {
  // A row of the wrong width is reported on console and not inserted; nothing is thrown.
  if (row.size() != columns_.size()) {
    console << "Rossz muvelet\n";
    return;
  }
  for (std::size_t j = 0; j < row.size(); ++j) columns_[j].insert(std::move(row[j]));
}

bool Table::isElement(const Row& row) const {
  // A row wider than the table is matched on its first columns only; a table with no columns
  // contains nothing.
  if (columns_.empty() || row.size() < columns_.size()) return false;
  for (std::size_t i = 0; i < rowNumber(); ++i) {
    bool equal = true;
    for (std::size_t j = 0; j < columns_.size() && equal; ++j) equal = columns_[j][i] == row[j];
    if (equal) return true;
  }
  return false;
}

Column Table::findColumnByString(std::string_view name) const {
  long j = findColumnIndex(name);
  // An unknown name yields a column whose name and type are both kUnknown.
  if (j < 0) return Column(std::string(kUnknown), std::string(kUnknown));
  return columns_[j];
}

long Table::findColumnIndex(std::string_view name) const {
  for (std::size_t j = 0; j < columns_.size(); ++j)
    if (columns_[j].name() == name) return static_cast<long>(j);
  return -1;
}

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

Table& Table::LexSort() {
  const std::size_t rows = rowNumber();
  if (rows == 0) return *this;
  for (const Column& column : columns_)
    if (column.rowNumber() != rows) InternalError("columns of unequal length");

  std::vector<std::size_t> order(rows);
  std::iota(order.begin(), order.end(), 0);
  // Sorting a permutation of row indices moves no strings while comparing; each column is then
  // rebuilt once in that order.
  std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return CompareRows(columns_, a, b) < 0;
  });
  // unique keeps the first row of each run of equal rows, using the same comparison as the sort.
  auto last = std::unique(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return CompareRows(columns_, a, b) == 0;
  });
  order.erase(last, order.end());

  for (Column& column : columns_) {
    std::vector<std::string> sorted;
    sorted.reserve(order.size());
    // The values are moved out, and the old vector is then replaced whole.
    for (std::size_t i : order) sorted.push_back(std::move(column.values()[i]));
    column.values() = std::move(sorted);
  }
  return *this;
}

Table& TableList::push_back(Table table) {
  // The catalogue records the names as they are at insertion.
  Schema schema{table.name(), {}};
  for (std::size_t j = 0; j < table.columnNumber(); ++j) schema.columns.push_back(table[j].name());
  catalogue_.push_back(std::move(schema));
  tables_.push_back(std::move(table));
  return tables_.back();
}

Table* TableList::findFirst(std::string_view name) {
  const long at = catalogue_.indexOf(name);
  // The catalogue index also indexes tables_, because the two grow together in push_back.
  return at < 0 ? nullptr : &tables_[static_cast<std::size_t>(at)];
}

long TableList::indexOf(std::string_view name) const { return catalogue_.indexOf(name); }

// ---------------------------------------------------------------------------------------------
// Operators

Row vectorConc(Row a, const Row& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Table Product(const Table& a, const Table& b) {
  Table result;
  for (const Table* operand : {&a, &b})
    for (std::size_t j = 0; j < operand->columnNumber(); ++j)
      result.addColumn(Column((*operand)[j].name(), (*operand)[j].getType()));

  const std::size_t rowsA = a.rowNumber(), rowsB = b.rowNumber();
  const std::size_t columnsA = a.columnNumber();
  // Rejects a product whose row count would overflow size_t before the multiplication below is
  // done.
  if (rowsB != 0 && rowsA > SIZE_MAX / rowsB) throw std::bad_alloc();
  // The product, its sorted copy and the copy returned live at once.
  CheckMemory(rowsA * rowsB, 3 * result.columnNumber() * sizeof(std::string));
  for (std::size_t j = 0; j < result.columnNumber(); ++j) result[j].values().reserve(rowsA * rowsB);
  // Rows come out in a-major order: with 2 rows in a and 3 in b, row 4 (counting from 0) pairs a's
  // row 1 with b's row 1.
  for (std::size_t i = 0; i < rowsA; ++i)
    for (std::size_t k = 0; k < rowsB; ++k) {
      for (std::size_t j = 0; j < columnsA; ++j) result[j].insert(a[j][i]);
      for (std::size_t j = 0; j < b.columnNumber(); ++j) result[columnsA + j].insert(b[j][k]);
    }
  result.LexSort();
  return result;
}

Table Project(const Table& t, const std::string& list) {
  Table result(t.getName());
  bool missing = false;
  std::unordered_map<std::string_view, std::size_t> first;  // name -> its first column
  // Walking the columns from last to first leaves each name mapped to its first column, so a
  // duplicated name resolves to the leftmost one.
  for (std::size_t j = t.columnNumber(); j-- > 0;) first[t[j].name()] = j;
  for (const std::string& name : SplitNames(list)) {
    auto it = first.find(name);
    long j = it == first.end() ? -1 : static_cast<long>(it->second);
    missing |= j < 0;
    result.addColumn(j < 0 ? t.findColumnByString(name) : t[j]);
  }
  // A column that does not exist has no values to pair with the others: no row can be formed.
  if (missing) result.clear();
  result.LexSort();
  return result;
}

// ---------------------------------------------------------------------------------------------
// Text form

bool ReadTable(LineReader& in, Table& table) {
  // The table's current name is passed in, and whatever name ReadBlock leaves is set back.
  std::string name = table.getName();
  std::vector<std::string> columns;
  table.clear();
  table.removeColumns();
  std::vector<std::vector<std::string>> values;
  bool found = ReadBlock(in, name, columns, [&](const std::vector<std::string_view>& fields) {
    // The value lists are sized by the first row's field count.
    if (values.empty()) values.resize(fields.size());
    for (std::size_t j = 0; j < fields.size(); ++j) values[j].emplace_back(fields[j]);
  });
  table.setName(std::move(name));
  // Resizing to the header's column count gives every column a value list, which is empty when no
  // row was read.
  values.resize(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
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

std::ostream& operator<<(std::ostream& out, const Table& table) {
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<std::string> columns;
  for (std::size_t j = 0; j < table.columnNumber(); ++j) columns.push_back(table[j].name());
  std::string text = HeaderLine(table.name(), columns);
  // A table with no columns prints only its header line.
  const std::size_t rows = table.columnNumber() == 0 ? 0 : table.rowNumber();
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < table.columnNumber(); ++j) {
      if (j > 0) text += ',';
      text += table[j][i];
    }
    text += '\n';
    // Output goes out in chunks of about 1 MiB: not one write per row, and the buffer stays
    // bounded.
    if (text.size() >= kChunk) {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      text.clear();
    }
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return out;
}

}  // namespace ruletab
