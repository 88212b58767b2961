/*
 * Turns texts into dense ids, sorts a relation's rows into one order while dropping duplicate
 * rows, and writes a relation as lines of text. The first new text gets id 0, the next 1, and so
 * on. intern stores only a view of the caller's bytes, while keep first copies the bytes into
 * kept_. SortUnique keys each row by an 8-byte window of its joined text and sorts on that key. It
 * refines runs of equal keys one window further on and settles the rest with JoinedOrder::less. It
 * then drops neighbours whose ids match in every column, which works because intern never gives
 * one text two ids.
 */
#include "store.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "table.h"

namespace ruletab {

ValueStore::ValueStore() { texts_.reserve(1 << 16); }

Id ValueStore::intern(std::string_view text) {
  // The id offered is the next free index; try_emplace uses it only when the text is new, so a
  // known text gets its old id back and texts_ does not grow. texts_ stops at UINT32_MAX entries
  // with std::bad_alloc.
  auto [it, inserted] = ids_.try_emplace(text, static_cast<Id>(texts_.size()));
  if (inserted) {
    if (texts_.size() == UINT32_MAX) throw std::bad_alloc();
    texts_.push_back(text);
  }
  return it->second;
}

// The lookup comes first so that a text already present is not copied; only new text is copied
// into kept_, and the view stored in texts_ points at that copy, not at the caller's bytes.
Id ValueStore::keep(std::string_view text) {
  Id id;
  if (find(text, id)) return id;
  return intern(kept_.emplace_back(text));
}

bool ValueStore::find(std::string_view text, Id& id) const {
  auto it = ids_.find(text);
  if (it == ids_.end()) return false;
  id = it->second;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Sorting by the joined values
//
// Rows are ordered by a window of 8 bytes of their joined text at a time: a radix sort on the
// window, then the same for every run of rows whose windows agree, one window further on. Pairs,
// and runs whose joined text ends inside the window, are finished by comparing the rows in full.

namespace {

// Pairs a row's key for the current window with its index, so sorting moves only these pairs and
// the columns are rewritten once at the end.
struct Entry {
  std::uint64_t key;  // 8 bytes of the joined text, big-endian, zero-padded
  Id row;
};

class JoinedOrder {
 public:
  JoinedOrder(const Relation& r, const ValueStore& s) : relation_(r), store_(s) {}

  // Length of the row's joined text, which is its values concatenated with no separator.
  std::size_t length(Id row) const {
    std::size_t n = 0;
    for (const auto& column : relation_.columns) n += store_.text(column[row]).size();
    return n;
  }

  // Skips whole values until offset falls inside one, then copies up to 8 bytes across value
  // borders. Example: values "ab" and "cde" at offset 1 give "bcde" and four zero bytes, so the
  // key is 0x6263646500000000. Packing big-endian makes comparing keys as integers the same as
  // comparing the bytes in order.
  std::uint64_t window(Id row, std::size_t offset) const {
    unsigned char bytes[8] = {};
    std::size_t filled = 0;
    for (const auto& column : relation_.columns) {
      std::string_view v = store_.text(column[row]);
      if (offset >= v.size()) {
        offset -= v.size();
        continue;
      }
      std::size_t n = std::min(v.size() - offset, 8 - filled);
      std::memcpy(bytes + filled, v.data() + offset, n);
      filled += n;
      offset = 0;
      if (filled == 8) break;
    }
    std::uint64_t key = 0;
    for (unsigned char b : bytes) key = key << 8 | b;
    return key;
  }

  // The full order: joined text, then column by column.
  bool less(Id a, Id b) const {
    // Walks both joined texts in step, each with a column index and an offset into that value; the
    // inner loops skip used-up and empty values, and each memcmp covers the shorter remaining
    // piece. A text that runs out first is a prefix of the other and orders first. Equal joined
    // texts such as ("a","bc") and ("ab","c") are then told apart column by column, so only rows
    // whose columns all compare equal tie.
    std::size_t ca = 0, oa = 0, cb = 0, ob = 0;
    const std::size_t n = relation_.columns.size();
    for (;;) {
      std::string_view va, vb;
      while (ca < n && oa == (va = store_.text(relation_.columns[ca][a])).size()) ++ca, oa = 0;
      while (cb < n && ob == (vb = store_.text(relation_.columns[cb][b])).size()) ++cb, ob = 0;
      if (ca == n || cb == n) {
        if (ca != n || cb != n) return ca == n;
        break;
      }
      std::size_t len = std::min(va.size() - oa, vb.size() - ob);
      if (int c = std::memcmp(va.data() + oa, vb.data() + ob, len)) return c < 0;
      oa += len;
      ob += len;
    }
    for (const auto& column : relation_.columns)
      if (int c = CompareBytes(store_.text(column[a]), store_.text(column[b]))) return c < 0;
    return false;
  }

 private:
  const Relation& relation_;
  const ValueStore& store_;
};

// Least-significant-byte-first counting sort over the key's 8 bytes; each pass is stable, so the
// keys are fully ordered after the top byte. count[b+1] counts keys with byte b, and the prefix
// sum turns count[b] into the first slot for byte b. Passes alternate between the range and
// scratch, and a copy back is needed when an odd number of passes ran. Reads from[0], so the range
// must not be empty.
void RadixSort(Entry* first, Entry* last, std::vector<Entry>& scratch) {
  const std::size_t n = last - first;
  scratch.resize(std::max(scratch.size(), n));
  Entry* from = first;
  Entry* to = scratch.data();
  for (int shift = 0; shift < 64; shift += 8) {
    std::size_t count[257] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[((from[i].key >> shift) & 0xff) + 1];
    if (count[((from[0].key >> shift) & 0xff) + 1] == n) continue;  // all share this byte
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (std::size_t i = 0; i < n; ++i) to[count[(from[i].key >> shift) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  if (from != first) std::copy(from, from + n, first);
}

}  // namespace

void SortUnique(Relation& relation, const ValueStore& store) {
  const std::size_t rows = relation.rows;
  // A relation with no rows or no columns is left as it is, duplicates included.
  if (rows == 0 || relation.columns.empty()) return;
  JoinedOrder order(relation, store);
  std::vector<Entry> entries(rows);
  for (std::size_t i = 0; i < rows; ++i) entries[i].row = static_cast<Id>(i);
  std::vector<Entry> scratch;

  struct Range {
    std::size_t begin, end, offset;
  };
  // Every pending range holds rows whose joined texts agree on all bytes before its offset; at
  // first this is all rows at offset 0.
  std::vector<Range> pending{{0, rows, 0}};
  while (!pending.empty()) {
    Range range = pending.back();
    pending.pop_back();
    Entry* first = entries.data() + range.begin;
    Entry* last = entries.data() + range.end;
    for (Entry* e = first; e != last; ++e) e->key = order.window(e->row, range.offset);
    // Ranges under 256 rows use std::sort on the key; larger ones use the radix sort.
    if (range.end - range.begin < 256)
      std::sort(first, last, [](const Entry& a, const Entry& b) { return a.key < b.key; });
    else
      RadixSort(first, last, scratch);
    for (Entry* run = first; run != last;) {
      Entry* end = run + 1;
      while (end != last && end->key == run->key) ++end;
      // A pair with equal keys is settled by one full comparison instead of another window.
      if (end - run == 2 && order.less(run[1].row, run[0].row)) {
        std::swap(run[0], run[1]);
      } else if (end - run > 2) {
        bool ends = false;
        // When a row's joined text ends within this window (a 5-byte text at offset 0, since 5 <=
        // 8), its zero padding can tie with real bytes, so the run is sorted in full. Otherwise
        // all 8 equal bytes are real and the run is split again at offset + 8.
        for (Entry* e = run; e != end && !ends; ++e) ends = order.length(e->row) <= range.offset + 8;
        if (ends)
          std::sort(run, end, [&](const Entry& a, const Entry& b) { return order.less(a.row, b.row); });
        else
          pending.push_back({std::size_t(run - entries.data()), std::size_t(end - entries.data()),
                             range.offset + 8});
      }
      run = end;
    }
  }

  // Rows equal in every column are neighbours now: keep the first of each.
  std::vector<Id> kept;
  kept.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    Id row = entries[i].row;
    // Comparing ids is enough, since the store gives equal texts one id.
    bool duplicate = !kept.empty();
    for (std::size_t j = 0; j < relation.columns.size() && duplicate; ++j)
      duplicate = relation.columns[j][row] == relation.columns[j][kept.back()];
    if (!duplicate) kept.push_back(row);
  }
  // Each column is rebuilt in sorted order with only the kept rows.
  for (auto& column : relation.columns) {
    std::vector<Id> sorted(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) sorted[i] = column[kept[i]];
    column = std::move(sorted);
  }
  relation.rows = kept.size();
}

// ---------------------------------------------------------------------------------------------
// Writing

void WriteRelation(std::string_view name, const std::vector<std::string>& columns,
                   const Relation& relation, const ValueStore& store, std::ostream& console,
                   std::ostream* file) {
  // Text is gathered into about 1 MiB before each write, and the same bytes go to the console and,
  // when given, to the file. The form is a header name(A,B), then one comma-joined line per row,
  // then a blank line ending the relation.
  constexpr std::size_t kChunk = 1 << 20;
  std::string text;
  text.reserve(kChunk + 4096);
  auto flush = [&] {
    console.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (file != nullptr) file->write(text.data(), static_cast<std::streamsize>(text.size()));
    text.clear();
  };
  text.append(name);
  text += '(';
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (j > 0) text += ',';
    text += columns[j];
  }
  text += ")\n";
  // With no column names no row lines are written, even if the relation has rows.
  const std::size_t rows = columns.empty() ? 0 : relation.rows;
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < relation.columns.size(); ++j) {
      if (j > 0) text += ',';
      text.append(store.text(relation.columns[j][i]));
    }
    text += '\n';
    if (text.size() >= kChunk) flush();
  }
  text += '\n';
  flush();
}

}  // namespace ruletab
