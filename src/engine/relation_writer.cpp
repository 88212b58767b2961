#include "engine/relation_writer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/threads.h"
#include "engine/merge.h"
#include "text/table_text.h"

namespace ruletab {

namespace {

constexpr std::size_t kChunk = 1 << 20;

}  // namespace

void RelationWriter::flush() {
  emit(std::string_view(buffer_.data(), used_));
  used_ = 0;
}

void RelationWriter::emit(std::string_view text) {
  console_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (file_ != nullptr) file_->write(text.data(), static_cast<std::streamsize>(text.size()));
}

void RelationWriter::put(std::string_view text) {
  // A large piece (a table's text, or sorted lines) goes to the streams as it stands, after what
  // is buffered, instead of being copied through the buffer.
  if (text.size() >= kChunk / 2) {
    flush();
    emit(text);
    return;
  }
  while (text.size() > kChunk - used_) {  // only a value longer than what is left
    std::size_t part = kChunk - used_;
    std::memcpy(buffer_.data() + used_, text.data(), part);
    used_ += part;
    text.remove_prefix(part);
    flush();
  }
  std::memcpy(buffer_.data() + used_, text.data(), text.size());
  used_ += text.size();
}

namespace {

// Formats rows [from, to) of `relation` into `out`, which grows as needed and is never
// shrunk; returns the number of bytes written.
std::size_t FormatRows(const Relation& relation, const ValueStore& store, std::size_t from,
                       std::size_t to, std::vector<char>& out) {
  std::size_t used = 0;
  const std::size_t width = relation.columns.size();
  constexpr std::size_t kAhead = 16;  // rows whose heads are fetched while one is written
  for (std::size_t i = from; i < to; ++i) {
    if (i + kAhead < to)
      for (const auto& column : relation.columns) __builtin_prefetch(&store.head(column[i + kAhead]));
    for (std::size_t j = 0; j < width; ++j) {
      const Id id = relation.columns[j][i];
      const ValueStore::Head& head = store.head(id);
      const std::size_t need = 2 + std::max<std::size_t>(16, head.length);  // ',', value, '\n'
      if (out.size() - used < need) out.resize(std::max(2 * out.size(), used + need + 4096));
      char* at = out.data() + used;
      if (j > 0) *at++ = ',';
      if (head.length <= 16) {
        // A short value is all in its head: store 16 bytes, keep as many as it has.
        const std::uint64_t first = __builtin_bswap64(head.prefix);
        const std::uint64_t second = __builtin_bswap64(head.prefix2);
        std::memcpy(at, &first, 8);
        std::memcpy(at + 8, &second, 8);
      } else {
        std::memcpy(at, store.text(id).data(), head.length);
      }
      used = at + head.length - out.data();
    }
    if (out.size() == used) out.resize(used + 4096);  // a row of no columns
    out[used++] = '\n';
  }
  return used;
}

}  // namespace

void RelationWriter::write(std::string_view name, const std::vector<std::string>& columns,
                           const Relation& relation) {
  if (buffer_.empty()) buffer_.resize(kChunk);
  put(HeaderLine(name, columns));
  if (!relation.verbatim.empty()) {
    ForEachTextPieceReadAhead(relation, [&](std::string_view piece) { put(piece); });
  } else if (relation.textSorted) {
    putLinesAndRows(relation);
  } else {
    putRows(relation, columns.empty() ? 0 : relation.rows);
  }
  put("\n");
  if (used_ > kChunk / 2) flush();
}

void RelationWriter::putLinesAndRows(const Relation& relation) {
  std::vector<std::string_view> fields(relation.arity());
  std::vector<char> row;
  std::size_t line = 0;
  const std::size_t added = relation.rows - relation.lines.size();
  for (std::size_t r = 0; r <= added; ++r) {
    const std::size_t until =
        r == added ? relation.lines.size()
                   : std::partition_point(relation.lines.begin() + line, relation.lines.end(),
                                          [&](std::string_view l) {
                                            return CompareLineWithRow(l, relation, r, store_, fields) < 0;
                                          }) - relation.lines.begin();
    // Lines that lie one after another in their text go in one piece, line feeds included.
    while (line < until) {
      const char* const first = relation.lines[line].data();
      const char* end = first + relation.lines[line].size() + 1;
      for (++line; line < until && relation.lines[line].data() == end; ++line) end += relation.lines[line].size() + 1;
      put(std::string_view(first, end - first));
    }
    if (r == added) break;
    const std::size_t size = FormatRows(relation, store_, r, r + 1, row);
    put(std::string_view(row.data(), size));
  }
}

void RelationWriter::putRows(const Relation& relation, std::size_t rows) {
  constexpr std::size_t kShareRows = std::size_t{1} << 16;
  const std::size_t perRound = kShareRows * threads_;
  const std::size_t rounds = (rows + perRound - 1) / perRound;
  // Rounds of one share of rows per thread, written in order; a round is formatted while
  // this thread writes the one before, and then helps. Two rounds' buffers take turns.
  shares_.resize(2 * threads_);
  std::vector<std::size_t> sizes(2 * threads_);
  auto sharesOf = [&](std::size_t round) {
    return std::min<std::size_t>(threads_, (rows - round * perRound + kShareRows - 1) / kShareRows);
  };
  auto format = [&](std::size_t round, std::size_t t) {
    const std::size_t from = round * perRound + t * kShareRows, at = (round % 2) * threads_ + t;
    sizes[at] = FormatRows(relation, store_, from, std::min(rows, from + kShareRows), shares_[at]);
  };
  auto writeRound = [&](std::size_t round) {
    for (std::size_t t = 0; t < sharesOf(round); ++t) {
      const std::size_t at = (round % 2) * threads_ + t;
      put(std::string_view(shares_[at].data(), sizes[at]));
    }
  };
  if (rounds > 0) RunOnThreads(sharesOf(0), [&](std::size_t t) { format(0, t); });
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::size_t next = round + 1 < rounds ? sharesOf(round + 1) : 0;
    std::atomic<std::size_t> claimed{0};
    RunOnThreads(std::max<std::size_t>(next, 1), [&](std::size_t w) {
      if (w == 0) writeRound(round);
      for (std::size_t t; (t = claimed.fetch_add(1)) < next;) format(round + 1, t);
    });
  }
}

}  // namespace ruletab
