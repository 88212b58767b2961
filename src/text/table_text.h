// The table text form: a block is a header line «name(A,B)» and one data line per row, values
// separated by ",", up to an empty line or the end of the input.
//
// Every reader and writer of tables, whatever it keeps the rows as, cuts and writes the text
// here, so the form has one definition: the name ends at the first "(" or blank, column names
// lose their blanks, the last byte of a header is never part of a name, a row with too few
// values gets empty ones, and a row with too many keeps the rest in its last value. The warnings
// about the form go to the reader's Diagnostics.
#ifndef RULETAB_TEXT_TABLE_TEXT_H_
#define RULETAB_TEXT_TABLE_TEXT_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ruletab {

class LineReader;

// The name that marks something missing: an unnamed table, the column of a name no column has.
// A block whose header names it is read and dropped.
inline constexpr std::string_view kUnknown = "Unknown";

// Cuts the next block of `in`: sets `name` and `columns` from the header line and calls `onRow`
// with one field per column for every data line. Returns whether it found a header; without
// one, `name` is left as it was and `columns` is empty. The fields are views into the input text.
bool ReadBlock(LineReader& in, std::string& name, std::vector<std::string>& columns,
               const std::function<void(const std::vector<std::string_view>&)>& onRow);
// A table's header line, "name(A,B)" and a line feed: the one form every writer uses.
std::string HeaderLine(std::string_view name, const std::vector<std::string>& columns);

// Splits a list of names at "," (a trailing "," adds none).
std::vector<std::string> SplitNames(std::string_view list);
// Joins names with "," and no blanks.
std::string JoinNames(const std::vector<std::string>& names);

}  // namespace ruletab

#endif  // RULETAB_TEXT_TABLE_TEXT_H_
