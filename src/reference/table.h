// Relations: the table model, its text form and the relational operators.
//
// A Table is a name and an ordered list of Columns; a Column is a name, a `type` string that
// no operation reads, and its values in row order. Row i of a table is the i-th value of every
// column. Values are uninterpreted bytes, compared byte for byte as unsigned values. Tables,
// columns and rows are plain values: copied deeply, passed and returned by value.
#ifndef RULETAB_TABLE_H_
#define RULETAB_TABLE_H_

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "front/catalogue.h"
#include "front/values.h"
#include "text/table_text.h"

namespace ruletab {

class LineReader;

// One value per column, in column order.
using Row = std::vector<std::string>;

// A named list of values. Owns its values; indexes out of range are internal errors.
class Column {
 public:
  explicit Column(std::string name) : name_(std::move(name)) {}
  Column(std::string name, std::string type) : name_(std::move(name)), type_(std::move(type)) {}

  std::string getName() const { return name_; }
  const std::string& name() const { return name_; }
  const std::string& getType() const { return type_; }
  void setName(std::string name) { name_ = std::move(name); }
  void insert(std::string value) { values_.push_back(std::move(value)); }
  void clear() { values_.clear(); }
  std::string& operator[](std::size_t i);
  const std::string& operator[](std::size_t i) const;
  std::size_t rowNumber() const { return values_.size(); }
  const std::vector<std::string>& values() const { return values_; }
  std::vector<std::string>& values() { return values_; }

 private:
  std::string name_;
  std::string type_;                 // carried along, never read
  std::vector<std::string> values_;  // one per row
};

// A named list of columns. Every column is expected to hold the same number of values; the
// number of rows is that of the first column. Operations that append rows keep that invariant.
class Table {
 public:
  Table() : name_(kUnknown) {}
  explicit Table(std::string name) : name_(std::move(name)) {}

  std::string getName() const { return name_; }
  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  void addColumn(Column column) { columns_.push_back(std::move(column)); }
  void removeColumns() { columns_.clear(); }
  std::size_t columnNumber() const { return columns_.size(); }
  std::size_t rowNumber() const { return columns_.empty() ? 0 : columns_[0].rowNumber(); }
  Column& operator[](std::size_t j);
  const Column& operator[](std::size_t j) const;

  // An empty row when the table has no rows, whatever `i` is.
  Row getRow(std::size_t i) const;
  // Appends the row; a row whose width differs from the column count is refused with
  // "Rossz muvelet" on `console` (standard output by default) and leaves the table unchanged.
  void insertRec(Row row, std::ostream& console);
  void insertRec(Row row);
  // Whether some row equals `row` in every column; a row shorter than the table is not one.
  bool isElement(const Row& row) const;
  // A copy of the first column with that name, or a column named "Unknown" of type "Unknown".
  Column findColumnByString(std::string_view name) const;
  // Position of the first column with that name, or -1.
  long findColumnIndex(std::string_view name) const;
  // Removes every value; columns and names stay.
  void clear();
  // Sorts the rows by their values joined without separator (unsigned byte order, a proper
  // prefix first); rows with the same joined text are ordered column by column. Rows equal in
  // every column collapse into one.
  Table& LexSort();

 private:
  std::string name_;
  std::vector<Column> columns_;
};

// The shared table list: tables in the order they were read or created. Grows only at the
// end; an index of the first table of each name keeps lookups constant-time. Pointers into the
// list stay valid until it next grows. Its catalogue (names and columns) is what rules are
// analysed against; a table's columns do not change once it is in the list.
class TableList {
 public:
  Table& push_back(Table table);  // returns the appended table
  std::size_t size() const { return tables_.size(); }
  const Table& operator[](std::size_t i) const { return tables_[i]; }
  // The first table of that name, or null; its position, or -1.
  Table* findFirst(std::string_view name);
  long indexOf(std::string_view name) const;
  const Catalogue& catalogue() const { return catalogue_; }
  std::vector<Table>::const_iterator begin() const { return tables_.begin(); }
  std::vector<Table>::const_iterator end() const { return tables_.end(); }

 private:
  std::vector<Table> tables_;
  Catalogue catalogue_;  // their names and columns, at the same positions
};

// Relational operators. None changes its operands.
Row vectorConc(Row a, const Row& b);
// Columns of `a` then those of `b`, every pair of rows, sorted as LexSort does. Named "Unknown".
Table Product(const Table& a, const Table& b);
// The columns named in `list` (names cut at ","; a trailing "," adds none), with `t`'s name,
// sorted and without duplicate rows. A name no column bears gives the columns and no rows.
Table Project(const Table& t, const std::string& list);
// Table text form (text/table_text.h), read into and written from Table values.
// The reader fills `table` with the next block of `in` and returns whether
// it found a header line; it replaces the columns and changes the name only at a header.
bool ReadTable(LineReader& in, Table& table);
LineReader& operator>>(LineReader& in, Table& table);
// Header line, then one line per row; no empty line after them.
std::ostream& operator<<(std::ostream& out, const Table& table);

}  // namespace ruletab

#endif  // RULETAB_TABLE_H_
