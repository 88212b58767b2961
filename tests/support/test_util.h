// Small builders and views that let table-driven tests state tables as literals.
#ifndef RULETAB_TESTS_TEST_UTIL_H_
#define RULETAB_TESTS_TEST_UTIL_H_

#include <string>
#include <vector>

#include "reference/table.h"

namespace ruletab::testing {

using Rows = std::vector<std::vector<std::string>>;
using Names = std::vector<std::string>;

// A parameterized test's name made of its case's text, so that ctest lists a case by what it
// checks: letters and digits are kept, each run of anything else becomes one '_'.
inline std::string CaseName(std::size_t index, const std::string& text) {
  std::string name = std::to_string(index) + "_";
  bool gap = true;
  for (char c : text) {
    if (name.size() >= 48) break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain) name += c;
    else if (!gap) name += '_';
    gap = !plain;
  }
  return name;
}

inline Table MakeTable(const std::string& name, const Names& columns, const Rows& rows) {
  Table t(name);
  for (const std::string& c : columns) t.addColumn(Column(c));
  for (const auto& row : rows)
    for (std::size_t j = 0; j < row.size(); ++j) t[j].insert(row[j]);
  return t;
}

inline Names ColumnNames(const Table& t) {
  Names names;
  for (std::size_t j = 0; j < t.columnNumber(); ++j) names.push_back(t[j].getName());
  return names;
}

inline Rows AllRows(const Table& t) {
  Rows rows;
  for (std::size_t i = 0; i < t.rowNumber(); ++i) rows.push_back(t.getRow(i));
  return rows;
}

}  // namespace ruletab::testing

#endif  // RULETAB_TESTS_TEST_UTIL_H_
