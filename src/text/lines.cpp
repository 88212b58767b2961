#include "text/lines.h"

#include <algorithm>
#include <cstring>

#include "base/progress.h"
#include "text/text_pages.h"

namespace ruletab {
namespace {

// How far ahead of a line read the text is kept at once: one call to keep for many lines. The
// stretch doubles while lines are read one after another, up to the most, so that a long table
// read line by line is kept in few pieces (each is a mapping of its own); it starts again from
// the least after lines passed over.
constexpr std::size_t kKeepAheadLeast = std::size_t{1} << 20;
constexpr std::size_t kKeepAheadMost = std::size_t{1} << 26;

}  // namespace

std::string_view LineReader::readLine() {
  if (pos_ >= text_.size()) {
    eof_ = true;
    return {};
  }
  if ((++line_ & 0xffff) == 0 && progress_ != nullptr) progress_->reading(pos_, text_.size());
  const char* start = text_.data() + pos_;
  std::size_t left = text_.size() - pos_;
  const void* feed = nullptr;
  if (pages_ == nullptr) {
    feed = std::memchr(start, '\n', left);
  } else {  // the line is looked for in what is kept, kept a stretch further while it is not there
    for (;;) {
      feed = kept_ > pos_ ? std::memchr(start, '\n', kept_ - pos_) : nullptr;
      if (feed != nullptr || kept_ >= text_.size()) break;
      const std::size_t from = std::max(kept_, pos_);
      keepUpTo(from + std::min(keepAhead_, text_.size() - from));
      keepAhead_ = std::min(keepAhead_ * 2, kKeepAheadMost);
    }
  }
  if (feed == nullptr) {
    pos_ = text_.size();
    eof_ = true;
    return {start, left};
  }
  std::size_t length = static_cast<const char*>(feed) - start;
  pos_ += length + 1;
  if (length > 0 && start[length - 1] == '\r') --length;
  return {start, length};
}

void LineReader::keep(std::string_view range) const {
  if (pages_ != nullptr) pages_->keep(range);
}

void LineReader::keepUpTo(std::size_t upTo) {
  const std::size_t from = std::max(kept_, pos_);
  if (upTo <= from) return;
  pages_->keep(text_.substr(from, upTo - from));
  kept_ = upTo;
}

void LineReader::skip(std::size_t bytes, int lines) {
  pos_ += bytes;
  keepAhead_ = kKeepAheadLeast;
  line_ += lines;
  if (progress_ != nullptr) progress_->reading(pos_, text_.size());
}

int LineReader::noteTableHeader(std::string_view name) {
  auto [it, first] = tableHeaders_.try_emplace(std::string(name), line_);
  return first ? 0 : it->second;
}

}  // namespace ruletab
