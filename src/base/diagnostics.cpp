/*
 * Formats warnings about input lines. Each warning is counted first. It then either goes to the
 * sink as a Warning record with a 1-based column, or is written to the stream as a compiler-style
 * header, a quoted window of the line and a caret line. Quiet mode still counts warnings, so
 * count() and the strict exit status see them even though summary() prints nothing. Abbreviated
 * shortens long input pieces that messages quote.
 */
#include "base/diagnostics.h"

#include <algorithm>
#include <utility>

namespace ruletab {

namespace {

// Longest stretch of a line that a warning quotes; a 100 MB line is quoted around the fault.
constexpr std::size_t kQuoteWidth = 160;

// Control bytes would move the cursor or change the terminal's state: show them as '?'.
char Printable(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // A tab passes unchanged because the caret line copies tabs too, which keeps the caret under the
  // right byte.
  return (u < 0x20 && c != '\t') || u == 0x7f ? '?' : c;
}

}  // namespace

std::string Abbreviated(std::string_view text) {
  constexpr std::size_t kLongest = 64;
  if (text.size() <= kLongest) return std::string(text);
  // A 100-byte text becomes its first 61 bytes plus "...", which is 64 bytes in all.
  std::string start(text.substr(0, kLongest - 3));
  return start += "...";
}

Diagnostics::Diagnostics(std::ostream& err, std::string inputName)
    : err_(err), inputName_(std::move(inputName)) {}

void Diagnostics::warn(int line, std::size_t column, std::string_view lineText,
                       std::string_view message) {
  ++count_;
  // The count is raised before this return, so suppressed warnings still count.
  if (quiet_) return;
  const char* bold = color_ ? "\033[1m" : "";
  const char* magenta = color_ ? "\033[1;35m" : "";
  const char* green = color_ ? "\033[1;32m" : "";
  const char* reset = color_ ? "\033[0m" : "";

  constexpr std::size_t kLongestMessage = 1000;  // messages quote pieces of the input
  if (message.size() > kLongestMessage) message = message.substr(0, kLongestMessage);
  if (sink_) {
    sink_(Warning{inputName_, line, column + 1, std::string(message)});
    return;
  }
  err_ << bold << inputName_ << ':' << line << ':' << column + 1 << ": " << reset << magenta
       << "warning: " << reset << bold << message << reset << '\n';

  std::size_t first = 0;
  // The window starts 80 bytes before a far column: column 200 quotes bytes 120 to 279. The min
  // keeps a column past the end within the line.
  if (column > kQuoteWidth / 2) first = std::min(column - kQuoteWidth / 2, lineText.size());
  std::string_view shown = lineText.substr(first, kQuoteWidth);
  std::string number = std::to_string(line);
  std::string quote, caret;
  for (char c : shown) quote += Printable(c);
  for (std::size_t i = first; i < column && i - first < shown.size(); ++i)
    caret += lineText[i] == '\t' ? '\t' : ' ';
  err_ << ' ' << number << " | " << (first > 0 ? "..." : "") << quote
       << (first + shown.size() < lineText.size() ? "..." : "") << '\n';
  // The three spaces match the leading "..." of the quote line.
  err_ << std::string(number.size() + 1, ' ') << " | " << (first > 0 ? "   " : "") << caret
       << green << '^' << reset << '\n';
}

void Diagnostics::summary() {
  if (quiet_ || count_ == 0) return;
  err_ << "ruletab: " << count_ << (count_ == 1 ? " warning" : " warnings") << '\n';
}

}  // namespace ruletab
