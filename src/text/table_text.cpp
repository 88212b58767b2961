#include "text/table_text.h"

#include <string>
#include <utility>

#include "base/diagnostics.h"
#include "text/lines.h"

namespace ruletab {

std::vector<std::string> SplitNames(std::string_view list) {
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

namespace {

void Warn(LineReader& in, std::size_t column, std::string_view line, const std::string& message) {
  if (Diagnostics* diag = in.diagnostics()) diag->warn(in.lineNumber(), column, line, message);
}

void ReadHeader(LineReader& in, std::string_view line, std::string& name,
                std::vector<std::string>& columns) {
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
  columns.clear();
  std::string_view line;
  do line = in.readLine();
  while (line.empty() && !in.eof());
  if (line.empty()) return false;

  ReadHeader(in, line, name, columns);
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

std::string HeaderLine(std::string_view name, const std::vector<std::string>& columns) {
  std::string line(name);
  line += '(';
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (j > 0) line += ',';
    line += columns[j];
  }
  return line += ")\n";
}

}  // namespace ruletab
