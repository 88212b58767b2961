#include "text/table_text.h"

#include <algorithm>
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

// Whether a header line holds a tab: the mark of a table written with tabs between its names
// and values, which are ordinary characters here.
bool HoldsTab(std::string_view line) { return line.find('\t') != std::string_view::npos; }

// The header as it was probably meant, its tabs read as separators: "edge\tA\tB" or
// "edge(A\tB)" as "edge(A,B)".
std::string TabsAsCommas(std::string_view line) {
  std::string meant(line);
  const bool open = meant.find('(') != std::string::npos;
  for (char& c : meant)
    if (c == '\t') c = ',';
  if (!open) {
    const std::size_t first = meant.find(',');
    if (first != std::string::npos) meant[first] = '(';
    meant += ')';
  }
  return meant;
}

// Whether a data line reads as a table header: a name of letters, digits and '_', then names
// of the same in parentheses, separated by ','. Such a line where a row was expected is most
// likely the next table, with the empty line before it missing.
bool LooksLikeHeader(std::string_view line) {
  auto name = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  const std::size_t open = line.find('(');
  if (open == 0 || open == std::string_view::npos || line.back() != ')') return false;
  for (std::size_t i = 0; i < open; ++i)
    if (!name(line[i])) return false;
  for (std::size_t i = open + 1; i + 1 < line.size(); ++i)
    if (!name(line[i]) && line[i] != ',') return false;
  return true;
}

// Cuts a header line into the table's name and columns, warning about its form unless `quiet`
// (another warning explains the line as a whole).
void ReadHeader(LineReader& in, std::string_view line, std::string& name,
                std::vector<std::string>& columns, bool quiet) {
  std::size_t p = 0;
  while (p < line.size() && line[p] != '(' && line[p] != ' ') ++p;
  name = std::string(line.substr(0, p));
  if (p == line.size()) {
    if (!quiet)
      Warn(in, 0, line,
           "table header has no '(': the whole line is the table name and the table has no "
           "columns; write it as " + Abbreviated(line) + "(A,B)");
    return;
  }
  if (quiet) {
  } else if (line.find('(') == std::string_view::npos) {
    Warn(in, p, line,
         "table header has no '(': the blank ends the table name '" + Abbreviated(name) +
             "' and the rest is read as column names");
  } else if (line[p] == ' ') {
    Warn(in, p, line,
         "blank before '(' ends the table name '" + Abbreviated(name) +
             "'; the '(' becomes part of the first column name");
  } else if (line.back() == ' ' && line.find(')', p) != std::string_view::npos) {
    Warn(in, line.size() - 1, line,
         "header ends with a blank after ')': the last byte of a header is never part of a "
         "name, so the ')' is read as part of the last column name; write the header without "
         "blanks");
  }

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

// Warns about a header with tabs, once for the table: what the tabs made of it and how to write
// it.
void WarnTabbedHeader(LineReader& in, std::string_view line, const std::string& name,
                      const std::vector<std::string>& columns) {
  std::string made = columns.empty()
                         ? "the table '" + Abbreviated(name) + "' has no columns and its rows are skipped"
                         : "table '" + Abbreviated(name) + "' has " + std::to_string(columns.size()) +
                               (columns.size() == 1 ? " column" : " columns");
  if (columns.size() == 1) made += " ('" + Abbreviated(columns[0]) + "')";
  Warn(in, line.find('\t'), line,
       "table header holds a tab: names and values are separated by ',', and a tab is an "
       "ordinary character, so " + made + "; write it as " + Abbreviated(TabsAsCommas(line)) +
           ", and the rows with ',' too");
}

// Cuts a data line into one field per column; missing fields are empty. Returns how many
// values the line held, or 0 when it held them all.
[[gnu::always_inline]] inline std::size_t CutRow(std::string_view line, std::vector<std::string_view>& fields) {
  // One pass over the bytes: values are a few bytes long, shorter than a library search pays for.
  const std::size_t columns = fields.size();
  std::size_t j = 0, start = 0;
  for (std::size_t k = 0; k < line.size() && j + 1 < columns; ++k)
    if (line[k] == ',') {
      fields[j++] = line.substr(start, k - start);
      start = k + 1;
    }
  fields[j] = line.substr(start);
  if (j + 1 == columns) return 0;
  for (std::size_t k = j + 1; k < columns; ++k) fields[k] = {};
  return j + 1;
}

// The warnings about the rows of one table, each kind once where one mistake repeats on every
// row.
class RowWarnings {
 public:
  RowWarnings(LineReader& in, const std::string& table, std::size_t width, bool tabbedHeader)
      : in_(in), table_(table), width_(width), tabs_(tabbedHeader) {}

  void row(std::string_view line, const std::vector<std::string_view>& fields, std::size_t held) {
    if (held != 0) short_(line, held);
    if (blanks_) return;
    for (std::size_t j = 0; j < fields.size() && !blanks_; ++j) {
      const std::string_view v = fields[j];
      if (v.empty()) continue;
      if (j > 0 && v[0] == ' ' && v.data() > line.data()) {
        blanks_ = true;  // once per table: the same habit writes every row
        Warn(in_, v.data() - line.data(), line,
             "value '" + Abbreviated(v) + "' of table '" + Abbreviated(table_) +
                 "' begins with a blank after ',': the blank is part of the value, so joins "
                 "and constants will not match it; write the rows without blanks");
      } else if (v.back() == ' ') {
        blanks_ = true;
        const bool last = v.data() + v.size() == line.data() + line.size();
        Warn(in_, v.data() + v.size() - 1 - line.data(), line,
             "value '" + Abbreviated(v) + "' of table '" + Abbreviated(table_) +
                 "' ends with a blank " + (last ? "at the end of the line" : "before ','") +
                 ": the blank is part of the value, so joins and constants will not match it; "
                 "write the rows without blanks");
      }
    }
  }

 private:
  // A row with too few values: the width, or the tabs or the missing empty line that explain it.
  void short_(std::string_view line, std::size_t held) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string_view::npos) {
      if (!tabs_)
        Warn(in_, tab, line,
             "row holds a tab: values are separated by ',', and a tab is an ordinary character, "
             "so this row has " + std::to_string(held) + " of the " + std::to_string(width_) +
                 " values of table '" + Abbreviated(table_) + "' and the missing values are "
                 "empty; write the rows with ',' (the other rows with tabs are not warned about)");
      tabs_ = true;
      return;
    }
    if (headerInside_) return;
    if (LooksLikeHeader(line)) {
      headerInside_ = true;
      Warn(in_, 0, line,
           "this line looks like the header of a table '" + Abbreviated(line.substr(0, line.find('('))) +
               "', but no empty line comes before it, so it and the lines after it are read as "
               "rows of table '" + Abbreviated(table_) + "' (this one has " + std::to_string(held) +
               " of its " + std::to_string(width_) + " values); put an empty line before it");
      return;
    }
    Warn(in_, line.size(), line,
         "row has " + std::to_string(held) + " of the " + std::to_string(width_) +
             " values of table '" + Abbreviated(table_) + "'; the missing values are empty");
  }

  LineReader& in_;
  const std::string& table_;
  const std::size_t width_;
  bool tabs_;                   // the tabs were warned about, in the header or in a row
  bool blanks_ = false;         // a value with a blank at an end was warned about
  bool headerInside_ = false;   // a row read as the next table's header was warned about
};

// Whether a header line is the row of the table before it, cut off by a stray empty line: the
// line right after that empty line, with no '(' and as many ',' as that table's rows have, and
// so has the line after it, if any (a header that lacks its '(' is followed by rows of its own).
bool AfterStrayEmptyLine(const LineReader& in, std::string_view line) {
  const LineReader::BlockEnd& before = in.lastBlock();
  if (before.emptyLine == 0 || before.width == 0 || before.emptyLine + 1 != in.lineNumber())
    return false;
  if (line.find('(') != std::string_view::npos || line.back() == ')') return false;
  auto commas = [](std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
  };
  std::string_view next = in.rest();
  next = next.substr(0, std::min(next.find('\n'), next.size()));
  if (!next.empty() && next.back() == '\r') next.remove_suffix(1);
  return commas(line) + 1 == before.width && (next.empty() || commas(next) + 1 == before.width);
}

}  // namespace

bool ReadBlock(LineReader& in, std::string& name, std::vector<std::string>& columns,
               const std::function<void(const std::vector<std::string_view>&)>& onRow) {
  columns.clear();
  std::string_view line;
  do line = in.readLine();
  while (line.empty() && !in.eof());
  if (line.empty()) return false;

  const bool stray = AfterStrayEmptyLine(in, line);
  const bool tabs = !stray && HoldsTab(line);
  ReadHeader(in, line, name, columns, stray || tabs);
  if (stray) {
    const LineReader::BlockEnd& before = in.lastBlock();
    Warn(in, 0, line,
         "the empty line " + std::to_string(before.emptyLine) + " ended table '" +
             Abbreviated(before.table) + "', so this line, which looks like its row, is read as "
             "the header of a new table '" + Abbreviated(name) + "'" +
             (columns.empty() ? ", which has no columns, so the lines after it are skipped"
                              : ", and the lines after it as that table's rows") +
             "; remove the empty line to keep them in '" + Abbreviated(before.table) + "'");
  }
  if (tabs) WarnTabbedHeader(in, line, name, columns);
  if (int earlier = in.noteTableHeader(name))
    Warn(in, 0, line,
         "a table named '" + Abbreviated(name) + "' was read before, on line " +
             std::to_string(earlier) + ": rules only ever see that first one; give this one a "
             "name of its own");
  std::vector<std::string_view> fields(columns.size());
  RowWarnings warnings(in, name, columns.size(), tabs);
  bool warned = stray || (tabs && columns.empty());  // the data lines skipped are explained
  int emptyLine = 0;
  while (!in.eof()) {
    line = in.readLine();
    if (line.empty()) {
      if (!in.eof()) emptyLine = in.lineNumber();
      break;
    }
    if (!columns.empty()) {
      warnings.row(line, fields, CutRow(line, fields));
      onRow(fields);
    } else if (!warned) {
      warned = true;
      Warn(in, 0, line,
           "table '" + Abbreviated(name) + "' has no columns, so its data lines are skipped");
    }
  }
  in.noteBlockEnd({name, columns.size(), emptyLine});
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
