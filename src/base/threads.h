// Work shared among threads, with the failures of any thread brought back to the caller.
//
// The program runs out of memory on purpose when a rule's result does not fit (the driver
// catches std::bad_alloc and reports it), so any share of parallel work may throw, and starting
// a thread may itself fail when memory is short. A thread left running when its std::thread is
// destroyed, or an exception leaving a thread's function, ends the process: RunOnThreads keeps
// both from happening.
#ifndef RULETAB_THREADS_H_
#define RULETAB_THREADS_H_

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace ruletab {

// Runs work(0), ..., work(count - 1): the first on the calling thread, each other one on a
// thread of its own. A share that cannot get a thread (a process or memory limit) runs on the
// calling thread after share 0, in order, so the run goes on with the threads it got.
// REQUIRES: a share may wait for a lower-numbered share, never for a higher one; then no order
// in which the shares left without a thread run can block. Returns when all have finished; then
// throws the exception of the lowest-numbered share that threw, if any.
template <class Work>
void RunOnThreads(std::size_t count, Work work) {
  if (count <= 1) {
    if (count == 1) work(std::size_t{0});
    return;
  }
  std::vector<std::exception_ptr> failed(count);
  auto guarded = [&](std::size_t share) noexcept {
    try {
      work(share);
    } catch (...) {
      failed[share] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::vector<std::size_t> left;  // the shares that got no thread
  try {
    threads.reserve(count - 1);
    left.reserve(count - 1);
  } catch (...) {  // no room even for the lists: every share runs here, in order
    for (std::size_t share = 0; share < count; ++share) guarded(share);
    for (const std::exception_ptr& failure : failed)
      if (failure) std::rethrow_exception(failure);
    return;
  }
  for (std::size_t share = 1; share < count; ++share) {
    try {
      threads.emplace_back(guarded, share);
    } catch (...) {
      left.push_back(share);
    }
  }
  guarded(0);
  for (std::size_t share : left) guarded(share);
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failed)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ruletab

#endif  // RULETAB_THREADS_H_
