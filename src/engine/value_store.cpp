#include "engine/value_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace ruletab {

namespace {

std::uint64_t Hash(std::string_view text) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ text.size();
  const char* p = text.data();
  std::size_t left = text.size();
  for (;; p += 8, left -= 8) {
    std::uint64_t k = 0;
    std::memcpy(&k, p, std::min<std::size_t>(left, 8));
    h = (h ^ k) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
    if (left <= 8) break;
  }
  h *= 0x94d049bb133111ebull;
  return h ^ (h >> 29);
}

std::uint64_t Prefix(std::string_view text) {
  if (text.size() >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data(), 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
  }
  std::uint64_t key = 0;
  for (char c : text) key = key << 8 | static_cast<unsigned char>(c);
  return text.empty() ? 0 : key << (8 * (8 - text.size()));
}

std::uint64_t Key(std::string_view text) { return text.size() <= 8 ? Prefix(text) : Hash(text); }

std::uint64_t Mix(std::uint64_t key, std::uint32_t length) {
  std::uint64_t h = key ^ (std::uint64_t{length} << 56) ^ length;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

}  // namespace

std::uint64_t ValueStore::Fingerprint(std::string_view text) {
  return Mix(Key(text), static_cast<std::uint32_t>(text.size()));
}

ValueStore::ValueStore() : slots_(1 << 10, Slot{0, 0, 0}) {}

std::size_t ValueStore::slot(std::string_view text, std::uint64_t key, std::uint32_t& id1) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t length = static_cast<std::uint32_t>(text.size());
  for (std::size_t i = Mix(key, length) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    id1 = PublishedId(s);
    if (id1 == 0) return i;
    if (s.key != key || s.length != length) continue;
    if (length <= 8) return i;  // the key is the value itself
    if (length > 16) {
      if (texts_[id1 - 1] == text) return i;
      continue;
    }
    // A value of 9 to 16 bytes is compared with the stored head, not the scattered input.
    const Head& head = heads_[id1 - 1];
    if (head.prefix == Prefix(text) && head.prefix2 == Prefix(text.substr(8))) return i;
  }
}

void ValueStore::grow() { growTo(slots_.size() * 2); }

// `size` slots (a power of two), made before the old ones go: a failure leaves the index whole.
void ValueStore::growTo(std::size_t size, unsigned threads) {
  std::vector<Slot, HugePageAllocator<Slot>> fresh;
  fresh.reserve(size);
  PopulatePages(fresh.data(), size * sizeof(Slot), threads);  // every slot is written just below
  fresh.resize(size, Slot{0, 0, 0});
  const std::size_t mask = fresh.size() - 1;
  for (const Slot& s : slots_) {
    if (s.id1 == 0) continue;
    std::size_t i = Mix(s.key, s.length) & mask;
    while (fresh[i].id1 != 0) i = (i + 1) & mask;
    fresh[i] = s;
  }
  slots_ = std::move(fresh);
}

Id ValueStore::intern(std::string_view text) { return intern(text, Key(text)); }

Id ValueStore::intern(std::string_view text, std::uint64_t key) {
  if (text.size() >= 0xffffffffull) throw std::bad_alloc();
  std::uint32_t found;
  const std::size_t i = slot(text, key, found);
  if (found != 0) return found - 1;
  return add(i, text, key);
}

Id ValueStore::add(std::size_t i, std::string_view text, std::uint64_t key) {
  if (text.size() >= 0xffffffffull || texts_.size() >= 0xfffffffeull) throw std::bad_alloc();
  Id id = static_cast<Id>(texts_.size());
  texts_.push_back(text);
  heads_.push_back({Prefix(text), text.size() > 8 ? Prefix(text.substr(8)) : 0, text.size()});
  // The slot is published last, by its id: a lookup on another thread that sees the id sees
  // the value's key, text and head.
  slots_[i].key = key;
  slots_[i].length = static_cast<std::uint32_t>(text.size());
  StoreRelease(slots_[i].id1, id + 1);
  if (texts_.size() * 4 > slots_.size() * 3) grow();  // at three quarters full
  return id;
}

bool ValueStore::roomFor(std::size_t more, unsigned threads) {
  const std::size_t need = texts_.size() + more;
  if (more > kNoId || need >= kNoId) return false;
  try {
    // Growing by at least half again, so that rounds of a few values each do not copy all.
    if (need > texts_.capacity()) texts_.reserve(std::max(need, texts_.capacity() + texts_.capacity() / 2));
    if (need > heads_.capacity()) heads_.reserve(std::max(need, heads_.capacity() + heads_.capacity() / 2));
    std::size_t size = slots_.size();
    while (need * 4 > size * 3) size *= 2;  // as intern() would leave it
    if (size > slots_.size()) growTo(size, threads);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::vector<std::span<char>> ValueStore::roomOf(std::size_t more) const {
  auto after = [more](const auto& values) {
    const std::size_t n = std::min(more, values.capacity() - values.size());
    char* const at = reinterpret_cast<char*>(const_cast<std::remove_cvref_t<decltype(*values.data())>*>(values.data() + values.size()));
    return std::span<char>(at, n * sizeof(*values.data()));
  };
  return {after(texts_), after(heads_)};
}

void ValueStore::reserve(std::size_t values, unsigned threads) {
  values = std::min<std::size_t>(values, kNoId);
  try {
    texts_.reserve(values);
    heads_.reserve(values);
    std::size_t size = slots_.size();
    while (values * 4 > size * 3) size *= 2;  // as grow() would leave it
    if (size > slots_.size()) growTo(size, threads);
  } catch (const std::bad_alloc&) {
  }
}

// Runs `one(i, key)` for i from 0 to n - 1 with the key of texts[i], the slot where the lookup
// of texts[i + kAhead] begins fetched meanwhile, so that many lookups wait on memory at once.
template <class One>
void ValueStore::pipelined(const std::string_view* texts, std::size_t n, One one) const {
  constexpr std::size_t kAhead = 16;
  std::uint64_t keys[kAhead];
  auto fetch = [&](std::size_t i) {
    keys[i % kAhead] = Key(texts[i]);
    const std::size_t mask = slots_.size() - 1;
    __builtin_prefetch(&slots_[Mix(keys[i % kAhead], static_cast<std::uint32_t>(texts[i].size())) & mask]);
  };
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) fetch(i);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = keys[i % kAhead];
    if (i + kAhead < n) fetch(i + kAhead);
    one(i, key);
  }
}

void ValueStore::intern(const std::string_view* texts, std::size_t n, Id* ids) {
  pipelined(texts, n, [&](std::size_t i, std::uint64_t key) { ids[i] = intern(texts[i], key); });
}

Id ValueStore::keep(std::string_view text) {
  Id id;
  if (find(text, id)) return id;
  return intern(copy(text));
}

void ValueStore::internCopies(const std::string_view* texts, std::size_t n, Id* ids) {
  pipelined(texts, n, [&](std::size_t i, std::uint64_t key) {
    std::uint32_t found;
    const std::size_t at = slot(texts[i], key, found);
    ids[i] = found != 0 ? found - 1 : add(at, copy(texts[i]), key);
  });
}

// Copies are packed into blocks of at least a megabyte: one allocation for many short values.
std::string_view ValueStore::copy(std::string_view text) {
  if (text.size() > blockLeft_) {
    const std::size_t size = std::max(text.size(), std::size_t{1} << 20);
    blocks_.push_back(UninitializedBytes(size));
    blockFree_ = blocks_.back().get();
    blockLeft_ = size;
  }
  char* at = blockFree_;
  blockFree_ += text.size();
  blockLeft_ -= text.size();
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return std::string_view(at, text.size());
}

bool ValueStore::find(std::string_view text, Id& id) const {
  if (text.size() >= 0xffffffffull) return false;
  std::uint32_t found;
  slot(text, Key(text), found);
  if (found == 0) return false;
  id = found - 1;
  return true;
}

void ValueStore::find(const std::string_view* texts, std::size_t n, Id* ids) const {
  pipelined(texts, n, [&](std::size_t i, std::uint64_t key) {
    const std::string_view text = texts[i];
    std::uint32_t found;
    slot(text, key, found);
    ids[i] = text.size() >= 0xffffffffull || found == 0 ? kNoId : found - 1;
  });
}

}  // namespace ruletab
