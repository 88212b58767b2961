/*
 * Implements the language's value orders. Byte comparison puts a shorter prefix first. A leading
 * integer is read as a sign and its digits and compared at any length. The operator outcome table
 * turns a comparison result into keep or drop. For a comparison between two variables, the mode is
 * picked per row from the left value's first byte, and a row whose left value starts with neither
 * a quote nor a digit is kept untested.
 */
#include "front/values.h"

#include <cstring>

namespace ruletab {

namespace {

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int CompareBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  // memcmp is skipped when n is 0, because the data() of an empty view may be null.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

LeadingInteger ReadLeadingInteger(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  LeadingInteger value;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) value.negative = s[i++] == '-';
  while (i < s.size() && s[i] == '0') ++i;
  const std::size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  value.digits = s.substr(start, i - start);
  // A sign with no digits, as in "-0" or "-", reads as plain 0, so zero never counts as negative.
  if (value.digits.empty()) value.negative = false;
  return value;
}

SmallInteger ReadSmallInteger(std::string_view s) {
  const LeadingInteger read = ReadLeadingInteger(s);
  SmallInteger small;
  // Eighteen digits stay below 10^18, which fits in an int64_t; longer values report fits as
  // false.
  if (read.digits.size() > 18) return small;
  small.fits = true;
  for (char c : read.digits) small.value = small.value * 10 + (c - '0');
  if (read.negative) small.value = -small.value;
  return small;
}

int CompareLeadingIntegers(std::string_view a, std::string_view b) {
  const LeadingInteger x = ReadLeadingInteger(a), y = ReadLeadingInteger(b);
  if (x.negative != y.negative) return x.negative ? -1 : 1;
  // Magnitudes are ordered by digit count first and then by bytes. For "-12" against "-3", the
  // count 2 beats 1, giving 1, and the sign flips it to -1.
  const int magnitude = x.digits.size() != y.digits.size()
                            ? (x.digits.size() < y.digits.size() ? -1 : 1)
                            : CompareBytes(x.digits, y.digits);
  return x.negative ? -magnitude : magnitude;
}

bool Keeps(CompareOp op, int comparison) {
  switch (op) {
    case CompareOp::kEq: return comparison == 0;
    case CompareOp::kLt: return comparison < 0;
    case CompareOp::kLe: return comparison <= 0;
    case CompareOp::kGt: return comparison > 0;
    case CompareOp::kGe: return comparison >= 0;
  }
  return false;
}

const char* OpText(CompareOp op) {
  switch (op) {
    case CompareOp::kEq: return "=";
    case CompareOp::kLt: return "<";
    case CompareOp::kLe: return "<=";
    case CompareOp::kGt: return ">";
    case CompareOp::kGe: return ">=";
  }
  return "?";
}

CompareMode ModeForLeft(char first) {
  if (first == '\'') return CompareMode::kBytes;
  if (IsDigit(first)) return CompareMode::kNumeric;
  return CompareMode::kByLeft;
}

bool HasFraction(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // For "4800.75", the digits end at the '.', and a digit follows it, so the result is true.
  // "4800." and ".75" are false.
  return i > digits && i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1]);
}

bool IsSignedNumber(std::string_view value) {
  return value.size() >= 2 && (value[0] == '-' || value[0] == '+') && IsDigit(value[1]);
}

bool KeepsValues(CompareOp op, CompareMode mode, std::string_view left, std::string_view right) {
  if (mode == CompareMode::kByLeft) {
    mode = ModeForLeft(left.empty() ? '\0' : left[0]);
    // An empty left value reads as byte 0, which resolves to kByLeft, so the row is kept untested.
    if (mode == CompareMode::kByLeft) return true;  // neither a quote nor a digit: untested
  }
  return Keeps(op, mode == CompareMode::kBytes ? CompareBytes(left, right)
                                               : CompareLeadingIntegers(left, right));
}

}  // namespace ruletab
