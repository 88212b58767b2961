// Large blocks on huge pages.
//
// A run on millions of rows spends much of its time in the kernel, handing out and zeroing the
// 4 KB pages of its large vectors (interned values, columns, join results, sort entries): each
// is touched for the first time once, page by page. Backed by 2 MB pages, the same memory takes
// one fault per 2 MB and is cleared faster. The system only gives huge pages to ranges that ask
// for them (transparent huge pages in "madvise" mode), so the program's operator new asks for
// every block large enough to hold some, as the C library does when told to by its tunables.
//
// Only the program links this file: the library and its tests keep the standard allocator, and
// builds with a sanitizer keep theirs, which watches every allocation.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define RULETAB_SANITIZED 1
#endif
#endif
#ifndef RULETAB_SANITIZED

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

void* Allocate(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = std::malloc(size)) {
      // The whole huge pages inside the block; the C library maps a block this large on its own,
      // so the advice concerns this block alone.
      if (size >= 2 * kHugePage) {
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
        const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
      }
      return block;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

#endif  // RULETAB_SANITIZED
#endif
