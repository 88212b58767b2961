// The process's memory budget, and the one way the program stops on a broken invariant.
//
// The program runs out of memory on purpose when a rule's result does not fit: a result whose
// size is known is checked against the budget before it is built (CheckMemory throws
// std::bad_alloc), and the caller of the run reports it. The budget is three quarters of
// physical memory, or of the address-space limit when one is set, unless a test sets its own.
#ifndef RULETAB_BASE_MEMORY_H_
#define RULETAB_BASE_MEMORY_H_

#include <cstddef>

namespace ruletab {

// Stops the program with a message. Reached only by a broken invariant, never by any input.
[[noreturn]] void InternalError(const char* what);

// Throws std::bad_alloc when a result of `bytes` cannot be held within the budget.
void CheckMemory(std::size_t bytes);
// The same for `count` items of `size` bytes each.
void CheckMemory(std::size_t count, std::size_t size);
// Sets a smaller budget than the machine's (0: the machine's again). Fuzzers and tests use it to
// keep the reference evaluation, whose products grow exponentially with the number of atoms,
// within their time.
void SetMemoryBudget(std::size_t bytes);

}  // namespace ruletab

#endif  // RULETAB_BASE_MEMORY_H_
