/*
 * Holds one process-wide memory budget. A nonzero SetMemoryBudget value wins; otherwise the
 * machine budget, computed once, is three quarters of physical memory, capped at three quarters of
 * RLIMIT_AS. CheckMemory compares requested bytes against it and throws std::bad_alloc when they
 * exceed it.
 */
#include "base/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>

namespace ruletab {

void InternalError(const char* what) {
  std::cerr << "ruletab: internal error: " << what << std::endl;
  std::abort();
}

namespace {

std::size_t budgetOverride = 0;  // set by SetMemoryBudget

std::size_t MachineBudget() {
  static const std::size_t budget = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    // Dividing before multiplying avoids overflow: 4,000,000 pages of 4096 bytes gives 3,000,000
    // pages, about 12.3 GB.
    std::size_t limit = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) / 4 * 3 *
                                                    static_cast<std::size_t>(page)
                                              : SIZE_MAX / 4;
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
      limit = std::min<std::size_t>(limit, space.rlim_cur / 4 * 3);
    return limit;
  }();
  return budget;
}

}  // namespace

void SetMemoryBudget(std::size_t bytes) { budgetOverride = bytes; }

void CheckMemory(std::size_t bytes) {
  if (bytes > (budgetOverride != 0 ? budgetOverride : MachineBudget())) throw std::bad_alloc();
}

void CheckMemory(std::size_t count, std::size_t size) {
  // This rejects a count times size that would wrap around before the budget could catch it.
  if (size != 0 && count > SIZE_MAX / size) throw std::bad_alloc();
  CheckMemory(count * size);
}

}  // namespace ruletab
