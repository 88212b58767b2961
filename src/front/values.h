// How the language compares values: the few orders that both evaluators, the reference one on
// Tables and the fast one on interned ids, must agree on to the byte.
//
// Values are uninterpreted bytes. There are exactly three ways to compare them:
//   - bytes: unsigned, byte by byte, a proper prefix first (CompareBytes);
//   - leading integers: blanks skipped, an optional sign, the decimal digits that follow, 0 when
//     there are none, compared exactly at any length (CompareLeadingIntegers);
//   - a row's joined text: its values concatenated without separator and compared as bytes,
//     rows with the same joined text then column by column (CompareJoined); the order of every
//     table a rule writes to.
// Which of the first two an ordering condition uses between two variables is decided per row by
// the first byte of the left value (ModeForLeft). Nothing here allocates or keeps state.
#ifndef RULETAB_VALUES_H_
#define RULETAB_VALUES_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ruletab {

// Bytes unsigned, a proper prefix first: negative, zero or positive.
int CompareBytes(std::string_view a, std::string_view b);

// A value's leading integer, as its sign and its digits without leading zeros.
struct LeadingInteger {
  bool negative = false;   // never true for zero
  std::string_view digits;  // empty for 0; a view into the value read
};
LeadingInteger ReadLeadingInteger(std::string_view value);
// The leading integer as a machine number when it has at most 18 digits.
struct SmallInteger {
  bool fits = false;     // false: compare with CompareLeadingIntegers
  std::int64_t value = 0;
};
SmallInteger ReadSmallInteger(std::string_view value);
// Compares the leading integers of two values exactly, whatever their length.
int CompareLeadingIntegers(std::string_view a, std::string_view b);

// The comparison operators of conditions, and the outcome of a comparison that keeps a row.
enum class CompareOp { kEq, kLt, kLe, kGt, kGe };
bool Keeps(CompareOp op, int comparison);
const char* OpText(CompareOp op);  // "=", "<", "<=", ">", ">="

// How an ordering condition compares: as bytes, by leading integers, or chosen per row by the
// left value's first byte (kByLeft, the mode of a comparison between two variables).
enum class CompareMode { kBytes, kNumeric, kByLeft };
// The mode kByLeft resolves to for a left value starting with `first` (0 for an empty value):
// a quote compares bytes, a digit leading integers; anything else is not compared at all and
// the row is kept (returned as kByLeft).
CompareMode ModeForLeft(char first);
// Whether a value's leading integer has digits and is followed by '.' and a digit ("4800.75"):
// a fraction that a comparison of numbers never reads.
bool HasFraction(std::string_view value);
// Whether a value is a number with a sign ("-5", "+5"): a left value that is not compared, as
// its first byte is no digit, while its leading integer would read the sign.
bool IsSignedNumber(std::string_view value);
// Whether `left op right` keeps a row under `mode`: the whole decision of a condition on two
// values, kByLeft resolved by the left value (and the row kept where it stays untested).
bool KeepsValues(CompareOp op, CompareMode mode, std::string_view left, std::string_view right);

// Compares two rows by their joined text, then column by column. `value(row, j)` gives the
// j-th of `columns` values of a row.
template <class Row, class Value>
int CompareJoined(const Row& a, const Row& b, std::size_t columns, Value value) {
  std::size_t ca = 0, oa = 0, cb = 0, ob = 0;
  std::string_view va, vb;
  for (;;) {
    while (ca < columns && oa == (va = value(a, ca)).size()) ++ca, oa = 0;
    while (cb < columns && ob == (vb = value(b, cb)).size()) ++cb, ob = 0;
    if (ca == columns || cb == columns) {
      if (ca != columns || cb != columns) return ca == columns ? -1 : 1;
      break;
    }
    const std::size_t n = va.size() - oa < vb.size() - ob ? va.size() - oa : vb.size() - ob;
    if (int c = CompareBytes(va.substr(oa, n), vb.substr(ob, n))) return c;
    oa += n;
    ob += n;
  }
  for (std::size_t j = 0; j < columns; ++j)
    if (int c = CompareBytes(value(a, j), value(b, j))) return c;
  return 0;
}

}  // namespace ruletab

#endif  // RULETAB_VALUES_H_
