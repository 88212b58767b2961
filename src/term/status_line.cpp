/*
 * Turns the Progress callbacks into one status line redrawn in place. Each callback asks due()
 * whether to draw, and due() throttles by the start delay and then by the redraw interval. show()
 * then erases the line and writes the new text. The two evaluating callbacks store their rule
 * label in rule_ before the throttle, so stage() can name the current rule even after calls that
 * drew nothing.
 */
#include "term/status_line.h"

namespace ruletab {

namespace {

constexpr auto kRedraw = std::chrono::milliseconds(100);
// A carriage return goes back to the line start and the escape erases to its end, so a shorter
// text leaves no tail of a longer one.
constexpr const char* kEraseLine = "\r\033[K";

}  // namespace

StatusLine::StatusLine(std::ostream& terminal, bool enabled, Clock::duration delay)
    : terminal_(terminal), enabled_(enabled), start_(Clock::now()), delay_(delay) {}

bool StatusLine::due() {
  if (!enabled_) return false;
  Clock::time_point now = Clock::now();
  // The redraw interval applies only once something is on screen, so the first draw comes as soon
  // as the delay has passed. last_ moves only when a draw is allowed.
  if (now - start_ < delay_ || (shown_ && now - last_ < kRedraw)) return false;
  last_ = now;
  return true;
}

void StatusLine::show(const std::string& text) {
  terminal_ << kEraseLine << "ruletab: " << text << std::flush;
  shown_ = true;
}

void StatusLine::reading(std::size_t bytesDone, std::size_t bytesTotal) {
  if (!due()) return;
  // Shifting by 20 gives whole mebibytes, rounded down: 3,500,000 bytes shows as 3.
  show("reading " + std::to_string(bytesDone >> 20) + " of " + std::to_string(bytesTotal >> 20) +
       " MB of input");
}

void StatusLine::evaluating(std::size_t rule, std::size_t rules, std::size_t rowsSoFar) {
  if (!enabled_) return;
  rule_ = "rule " + std::to_string(rule) + " of " + std::to_string(rules);
  if (!due()) return;
  show("evaluating rule " + std::to_string(rule) + " of " + std::to_string(rules) + ", " +
       std::to_string(rowsSoFar) + " rows derived so far");
}

void StatusLine::evaluatingPass(std::size_t pass, std::size_t rule, std::size_t rules,
                              std::size_t rowsSoFar) {
  if (!enabled_) return;
  rule_ = "pass " + std::to_string(pass) + ", rule " + std::to_string(rule) + " of " +
          std::to_string(rules);
  if (!due()) return;
  show("pass " + std::to_string(pass) + ": evaluating rule " + std::to_string(rule) + " of " +
       std::to_string(rules) + ", " + std::to_string(rowsSoFar) + " rows derived so far");
}

void StatusLine::stage(const char* what, std::size_t rows) {
  if (!due()) return;
  show("evaluating " + rule_ + ": " + what + ", " + std::to_string(rows) + " rows so far");
}

void StatusLine::writing(std::size_t table, std::size_t tables) {
  if (!due()) return;
  show("writing table " + std::to_string(table) + " of " + std::to_string(tables));
}

void StatusLine::done() {
  if (!shown_) return;
  terminal_ << kEraseLine << std::flush;
  shown_ = false;
}

}  // namespace ruletab
