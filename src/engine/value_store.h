// Every distinct value stored once and named by a 32-bit id: the values of the rows of the
// fast evaluation (relation.h), which compares, joins and hashes ids instead of bytes.
//
// Two values are equal exactly when their ids are equal. Ids are dense, given in the order the
// values are first interned, and never change; the text of an id stays where it is for the
// store's life, but a reference to its head (head) only until the next value is interned.
//
// ValueStore owns no input text: values interned as views must outlive the store (the driver
// keeps the input in memory for the run); values interned with `keep` or `internCopies` are
// copied into the store, in blocks that never move.
//
// One thread interns at a time. Other threads may look values up meanwhile only while the
// store has the room roomFor made: then nothing a lookup reads moves, and a value is published
// to them (its slot's id, written last) only once its text and head are in place.
#ifndef RULETAB_ENGINE_VALUE_STORE_H_
#define RULETAB_ENGINE_VALUE_STORE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/pod_vector.h"
#include "base/portable.h"

namespace ruletab {

using Id = std::uint32_t;
// No value has this id: a lookup that found nothing.
constexpr Id kNoId = 0xffffffff;

class ValueStore {
 public:
  ValueStore();
  // The id of `text`, which must outlive the store.
  Id intern(std::string_view text);
  // The ids of n texts at once, which lets the lookups overlap their memory accesses.
  void intern(const std::string_view* texts, std::size_t n, Id* ids);
  // The id of a copy of `text`.
  Id keep(std::string_view text);
  // The ids of n texts, the new ones interned as copies (kept in the store's own blocks).
  void internCopies(const std::string_view* texts, std::size_t n, Id* ids);
  // The id of `text` if some value has it.
  bool find(std::string_view text, Id& id) const;
  // The ids of n texts, kNoId for a text no value has; the lookups overlap as in intern().
  void find(const std::string_view* texts, std::size_t n, Id* ids) const;
  std::string_view text(Id id) const { return texts_[id]; }
  // A well-mixed 64-bit hash of a value's bytes (the one its slot is found by).
  static std::uint64_t Fingerprint(std::string_view text);
  std::size_t size() const { return texts_.size(); }
  // Room for `more` values besides those it has, made so that interning them moves nothing and
  // grows no index: while the store has it, lookups (find) on other threads may run while one
  // thread interns that many values, and see each value either interned or not yet. False
  // where the room cannot be had.
  bool roomFor(std::size_t more, unsigned threads = 1);
  // Where the next `more` values will lie, which roomFor(more) made room for: their pages can
  // be made ahead (MakePages), on another thread while this one interns them, so that the
  // interning does not wait for the kernel to make each page as it comes to it.
  std::vector<std::span<char>> roomOf(std::size_t more) const;
  // Room for `values` values in all, made ahead so that interning them moves nothing and
  // rebuilds no index: a hint, ignored where the memory cannot be had. The room for the values
  // is only reserved (its pages are made as values take them, or ahead of them: roomOf); the
  // index is made at once, its pages on `threads` threads.
  void reserve(std::size_t values, unsigned threads = 1);
  // The first 16 bytes of a value, big-endian and zero-padded, and its length: the start of
  // its sort key, and all of a short value, at one place.
  struct Head {
    std::uint64_t prefix;   // bytes 0 to 7
    std::uint64_t prefix2;  // bytes 8 to 15
    std::size_t length;
  };
  const Head& head(Id id) const { return heads_[id]; }

 private:
  // One entry of the open-addressing index from bytes to ids. A value of up to 8 bytes is
  // identified by its prefix and length alone, so finding it reads nothing but the slot.
  struct Slot {
    std::uint64_t key;     // the prefix of a short value, the hash of a longer one
    std::uint32_t length;
    std::uint32_t id1;     // id + 1; 0 for an empty slot; written last (see roomFor)
  };
  // A slot's id1 as a lookup on another thread reads it while one thread interns: once it is
  // seen, so is everything written for the value before it.
  static std::uint32_t PublishedId(const Slot& s) {
    return LoadAcquire(s.id1);
  }
  // Where `text` is or would go; `id1` gets the id + 1 seen there (0: not there). Read once:
  // a lookup on another thread may find the slot empty, then filled with another value.
  std::size_t slot(std::string_view text, std::uint64_t key, std::uint32_t& id1) const;
  Id intern(std::string_view text, std::uint64_t key);
  // Adds `text`, which is not in the store, at slot `i`, where slot() found its place.
  Id add(std::size_t i, std::string_view text, std::uint64_t key);
  std::string_view copy(std::string_view text);
  template <class One>
  void pipelined(const std::string_view* texts, std::size_t n, One one) const;
  void grow();
  // The index rebuilt with `size` slots, its pages made by `threads` threads.
  void growTo(std::size_t size, unsigned threads = 1);

  std::vector<std::string_view> texts_;   // id -> bytes
  std::vector<Head, HugePageAllocator<Head>> heads_;  // id -> its first bytes and length
  std::vector<Slot, HugePageAllocator<Slot>> slots_;
  // Copies made by keep() and internCopies(), packed into blocks that never move.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* blockFree_ = nullptr;              // the unused end of the last block
  std::size_t blockLeft_ = 0;              // its bytes
};

}  // namespace ruletab

#endif  // RULETAB_ENGINE_VALUE_STORE_H_
