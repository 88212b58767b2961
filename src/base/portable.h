// What the browser build's standard library lacks, said once for every layer.
//
// The WebAssembly build compiles with an older libc++ than the native one: it has neither
// std::atomic_ref nor std::make_unique_for_overwrite. These wrappers give both builds one
// spelling: the native build uses the standard ones, the other the compiler's own atomic
// builtins (the same operations; that build runs on one thread anyway) and a plain new[].
#ifndef RULETAB_BASE_PORTABLE_H_
#define RULETAB_BASE_PORTABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ruletab {

#if defined(__cpp_lib_atomic_ref)
inline std::uint32_t LoadAcquire(const std::uint32_t& word) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(word)).load(std::memory_order_acquire);
}
inline void StoreRelease(std::uint32_t& word, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_release);
}
#else
inline std::uint32_t LoadAcquire(const std::uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
inline void StoreRelease(std::uint32_t& word, std::uint32_t value) {
  __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}
#endif

// An array of `size` bytes whose contents are left as they come (no zeroing).
inline std::unique_ptr<char[]> UninitializedBytes(std::size_t size) {
#if defined(__cpp_lib_smart_ptr_for_overwrite)
  return std::make_unique_for_overwrite<char[]>(size);
#else
  return std::unique_ptr<char[]>(new char[size]);
#endif
}

}  // namespace ruletab

#endif  // RULETAB_BASE_PORTABLE_H_
