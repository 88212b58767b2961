// A growable array of plain values (trivially copyable: ids), for the largest intermediates
// of a rule: the rows a join produces and the rows a rule derives.
//
// Such an array grows to hundreds of megabytes by doubling. std::vector would allocate each new
// size, copy everything into it and free the old one, so every page is written again at every
// doubling, and each fresh page costs the kernel a fault and a clearing. A PodVector grows with
// realloc instead: a large block is a mapping of its own, which the C library grows by moving
// its pages (mremap) rather than their bytes, so only the new tail is ever touched.
//
// It owns its block; values past size() are unspecified until written. Growth that cannot be
// had throws std::bad_alloc, as std::vector does.
//
// A PopulatedArray is the fixed-size counterpart, for the large arrays a sort or a hash index
// fills once: left uninitialised, its pages asked for at once, on threads (PopulatePages).
#ifndef RULETAB_POD_VECTOR_H_
#define RULETAB_POD_VECTOR_H_

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/threads.h"

namespace ruletab {

template <class T>
class PodVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodVector() = default;
  PodVector(PodVector&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PodVector& operator=(PodVector&& other) noexcept {
    PodVector moved(std::move(other));
    swap(moved);
    return *this;
  }
  PodVector(const PodVector& other) { append(other.begin(), other.end()); }
  PodVector& operator=(const PodVector& other) {
    if (this != &other) {
      size_ = 0;
      append(other.begin(), other.end());
    }
    return *this;
  }
  ~PodVector() { std::free(data_); }

  void swap(PodVector& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* grown = std::realloc(data_, n * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = n;
  }
  void push_back(const T& value) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = value;
  }
  void append(const T* first, const T* last) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    if (n == 0) return;
    if (size_ + n > capacity_) grow(size_ + n);
    std::memcpy(data_ + size_, first, n * sizeof(T));
    size_ += n;
  }
  // Room for n more values at the end, unwritten; returns where it starts.
  T* extend(std::size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    size_ += n;
    return data_ + size_ - n;
  }
  // Shrinking keeps the block; growing sets the new values to T{}.
  void resize(std::size_t n) {
    if (n > capacity_) reserve(n);
    for (std::size_t i = size_; i < n; ++i) data_[i] = T{};
    size_ = n;
  }
  void clear() { size_ = 0; }

 private:
  void grow(std::size_t needed) {
    std::size_t next = capacity_ < 16 ? 16 : capacity_ * 2;
    reserve(next < needed ? needed : next);
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Asks the kernel for the pages wholly within [data, data + bytes) at once, on this thread: a
// fault for each page, as it is first written, costs far more. Only a hint: where the kernel
// cannot, the pages are made as they are first written.
inline void MakePages(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data, (void)bytes;
#endif
}

// The same, where it is large, on `threads` threads each for a share (the kernel makes pages
// for several threads at a time).
inline void PopulatePages(void* data, std::size_t bytes, unsigned threads) {
  if (bytes < (std::size_t{1} << 24)) return;
  threads = std::max(threads, 1u);
  char* const first = static_cast<char*>(data);
  RunOnThreads(threads, [&](std::size_t t) {
    const std::size_t from = bytes * t / threads, to = bytes * (t + 1) / threads;
    MakePages(first + from, to - from);
  });
}

// An array of trivially copyable values left uninitialised, its pages made when it is
// allocated (by PopulatePages).
template <class T>
class PopulatedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PopulatedArray() = default;
  explicit PopulatedArray(std::size_t n, unsigned threads = 1) : size_(n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(std::malloc(std::max<std::size_t>(n * sizeof(T), 1)));
    if (data_ == nullptr) throw std::bad_alloc();
    PopulatePages(data_, n * sizeof(T), threads);
  }
  PopulatedArray(const PopulatedArray&) = delete;
  PopulatedArray& operator=(const PopulatedArray&) = delete;
  PopulatedArray(PopulatedArray&& other) noexcept
      : size_(std::exchange(other.size_, 0)), data_(std::exchange(other.data_, nullptr)) {}
  PopulatedArray& operator=(PopulatedArray&& other) noexcept {
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
    return *this;
  }
  ~PopulatedArray() { std::free(data_); }
  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::size_t size_ = 0;
  T* data_ = nullptr;
};

// An allocator for large tables read at random (the store's index, its values' heads): a
// block of a few megabytes or more lies on huge pages where the kernel grants them
// (MADV_HUGEPAGE), so that a lookup in a table of hundreds of megabytes does not also miss the
// translation of its address at almost every step. Smaller blocks are the standard allocator's.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr std::size_t kHugeBytes = std::size_t{2} << 20;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < 2 * kHugeBytes) return std::allocator<T>().allocate(n);
    void* block = nullptr;
    if (posix_memalign(&block, kHugeBytes, bytes) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(block, bytes & ~(kHugeBytes - 1), MADV_HUGEPAGE);  // only a hint
#endif
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < 2 * kHugeBytes) std::allocator<T>().deallocate(p, n);
    else std::free(p);
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const { return true; }
};

}  // namespace ruletab

#endif  // RULETAB_POD_VECTOR_H_
