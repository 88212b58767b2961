/*
 * Splits an in-memory text into lines that are views into it, counting lines and reporting
 * progress; noteTableHeader returns 0 for a name's first header, else the line where that name
 * first appeared.
 */
#include "lines.h"

#include <cstring>

#include "progress.h"

namespace ruletab {

std::string_view LineReader::readLine() {
  if (pos_ >= text_.size()) {
    eof_ = true;
    return {};
  }
  // The counter's low 16 bits wrap to zero once every 65536 lines, which throttles progress
  // redraws.
  if ((++line_ & 0xffff) == 0 && progress_ != nullptr) progress_->reading(pos_, text_.size());
  const char* start = text_.data() + pos_;
  std::size_t left = text_.size() - pos_;
  const void* feed = std::memchr(start, '\n', left);
  if (feed == nullptr) {
    pos_ = text_.size();
    eof_ = true;
    return {start, left};
  }
  std::size_t length = static_cast<const char*>(feed) - start;
  pos_ += length + 1;
  // Only a trailing carriage return is dropped.
  if (length > 0 && start[length - 1] == '\r') --length;
  return {start, length};
}

void LineReader::skip(std::size_t bytes, int lines) {
  pos_ += bytes;
  line_ += lines;
  if (progress_ != nullptr) progress_->reading(pos_, text_.size());
}

int LineReader::noteTableHeader(std::string_view name) {
  auto [it, first] = tableHeaders_.try_emplace(std::string(name), line_);
  return first ? 0 : it->second;
}

}  // namespace ruletab
