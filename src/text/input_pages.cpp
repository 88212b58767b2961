#include "text/input_pages.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "base/pod_vector.h"
#include "base/threads.h"

namespace ruletab {
namespace {

// ---------------------------------------------------------------------------------------------
// Bus errors in a mapped input
//
// A page of a mapped file that lies past the file's end, because the file shrank after it was
// mapped, cannot be read: reading it raises SIGBUS. The handler puts a page of zeros in its
// place and notes that the file shrank, so that the read goes on and the run ends with
// InputChanged at its next check, as it does when a file read into memory changes. A bus error
// anywhere else is left to whatever handled it before (by default, the end of the process).
// The handler takes no lock: the ranges are published through atomics.

struct GuardedRange {
  std::atomic<bool> used{false};
  std::atomic<std::uintptr_t> begin{0}, end{0};  // the mapping
  std::atomic<bool> shrank{false};               // a page of it read as zeros
};
constexpr int kGuarded = 16;
GuardedRange guarded[kGuarded];
std::mutex guardLock;             // taken by Guard and Unguard, never by the handler
bool handlerSet = false;          // under guardLock
struct sigaction previousAction;  // what handled SIGBUS before the first mapping
std::atomic<std::size_t> guardPageSize{4096};

void OnBusError(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const std::size_t page = guardPageSize.load(std::memory_order_relaxed);
  for (GuardedRange& range : guarded) {
    if (!range.used.load(std::memory_order_acquire)) continue;
    if (address < range.begin.load(std::memory_order_relaxed) ||
        address >= range.end.load(std::memory_order_relaxed))
      continue;
    void* const start = reinterpret_cast<void*>(address & ~(page - 1));
    if (mmap(start, page, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == start) {
      range.shrank.store(true, std::memory_order_relaxed);
      return;
    }
  }
  // Not ours: the faulting access is made again, under the handling there was before.
  sigaction(SIGBUS, &previousAction, nullptr);
}

// Registers [begin, end) with the handler (set up on first use); its place, or -1 when every
// place is taken.
int Guard(std::uintptr_t begin, std::uintptr_t end, std::size_t pageSize) {
  std::lock_guard<std::mutex> lock(guardLock);
  guardPageSize.store(pageSize, std::memory_order_relaxed);
  if (!handlerSet) {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &previousAction) != 0) return -1;
    handlerSet = true;
  }
  for (int k = 0; k < kGuarded; ++k) {
    GuardedRange& range = guarded[k];
    if (range.used.load(std::memory_order_relaxed)) continue;
    range.begin.store(begin, std::memory_order_relaxed);
    range.end.store(end, std::memory_order_relaxed);
    range.shrank.store(false, std::memory_order_relaxed);
    range.used.store(true, std::memory_order_release);
    return k;
  }
  return -1;
}

void Unguard(int k) {
  std::lock_guard<std::mutex> lock(guardLock);
  guarded[k].used.store(false, std::memory_order_release);
}

bool Shrank(int k) { return guarded[k].shrank.load(std::memory_order_relaxed); }

std::size_t PageSize() {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 && (size & (size - 1)) == 0 ? static_cast<std::size_t>(size) : 4096;
}

// A range of at least this many bytes is kept in shares, one per thread: the kernel copies the
// file's pages on every core.
constexpr std::size_t kKeepShareBytes = std::size_t{1} << 23;

}  // namespace

InputPages::InputPages(std::string_view text, int fd, const struct stat& status)
    : InputPages(text, fd, status, -1, 1) {}

InputPages::InputPages(std::string_view text, int fd, const struct stat& status, int guard, unsigned threads)
    : text_(text), fd_(fd), status_(status), pageSize_(PageSize()), guard_(guard), threads_(std::max(threads, 1u)) {
  if (guard_ >= 0) kept_.assign((text_.size() + pageSize_ - 1) / pageSize_ / 64 + 1, 0);
}

std::unique_ptr<InputPages> InputPages::Map(int fd, const struct stat& status, unsigned threads) {
  if (!S_ISREG(status.st_mode) || status.st_size <= 0) return nullptr;
  const std::size_t size = static_cast<std::size_t>(status.st_size);
  // Private and writable, as the pages kept in its place are: those are the run's own, the
  // others the file's.
  void* const at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(at);
  const std::size_t pageSize = PageSize();
  const int guard = Guard(begin, begin + ((size + pageSize - 1) & ~(pageSize - 1)), pageSize);
  if (guard < 0) {
    munmap(at, size);
    return nullptr;
  }
  return std::unique_ptr<InputPages>(
      new InputPages(std::string_view(static_cast<const char*>(at), size), fd, status, guard, threads));
}

InputPages::~InputPages() {
  if (guard_ >= 0) {
    Unguard(guard_);
    munmap(const_cast<char*>(text_.data()), text_.size());
  }
  if (fd_ >= 0) close(fd_);
}

std::pair<std::uintptr_t, std::uintptr_t> InputPages::wholePagesWithin(std::string_view range) const {
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(range.data());
  const std::uintptr_t from = (begin + pageSize_ - 1) & ~(pageSize_ - 1);
  const std::uintptr_t to = (begin + range.size()) & ~(pageSize_ - 1);
  return {from, std::max(from, to)};
}

void InputPages::letGo(std::string_view range) const {
  const auto [from, to] = wholePagesWithin(range);
  if (to == from) return;
  if (guard_ < 0) {
    // Anonymous memory let go reads as zeros until it is written again: what is read of it
    // afterwards is read again from the file (readAgain, bringBack).
    madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    return;
  }
  // The file's pages go; pages kept become the file's again (and read as it is then).
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(text_.data());
  std::lock_guard<std::mutex> lock(lock_);
  forEachRun((from - base) / pageSize_, (to - base) / pageSize_, [&](std::size_t first, std::size_t end, bool kept) {
    char* const at = const_cast<char*>(text_.data()) + first * pageSize_;
    const std::size_t bytes = (end - first) * pageSize_;
    if (!kept) {
      madvise(at, bytes, MADV_DONTNEED);
    } else if (mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE, fd_,
                    static_cast<off_t>(first * pageSize_)) == at) {
      setKept(first, end, false);
    }
  });
}

void InputPages::doneReading(std::string_view range) const {
  if (guard_ < 0) return;
  const auto [from, to] = wholePagesWithin(range);
  if (to == from) return;
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(text_.data());
  std::lock_guard<std::mutex> lock(lock_);
  forEachRun((from - base) / pageSize_, (to - base) / pageSize_, [&](std::size_t first, std::size_t end, bool kept) {
    if (!kept) madvise(const_cast<char*>(text_.data()) + first * pageSize_, (end - first) * pageSize_, MADV_DONTNEED);
  });
}

std::string_view InputPages::readAgain(std::string_view range, HeldText& held) const {
  if (guard_ >= 0) {
    checkFile();
    held.hold(*this, range);
    return range;
  }
  held.bytes.resize(range.size());
  read(range, held.bytes.data());
  return held.bytes;
}

void InputPages::bringBack(std::string_view range) const {
  if (guard_ >= 0) {
    keep(range);
    return;
  }
  MakePages(const_cast<char*>(range.data()), range.size());
  read(range, const_cast<char*>(range.data()));  // the text's own memory, which we own
}

void InputPages::keep(std::string_view range) const {
  if (guard_ < 0 || range.empty()) return;
  checkFile();
  const std::size_t offset = static_cast<std::size_t>(range.data() - text_.data());
  const std::size_t first = offset / pageSize_;
  const std::size_t end = (offset + range.size() + pageSize_ - 1) / pageSize_;
  std::lock_guard<std::mutex> lock(lock_);
  forEachRun(first, end, [&](std::size_t from, std::size_t to, bool kept) {
    if (!kept) swapIn(from, to);
  });
}

void InputPages::swapIn(std::size_t first, std::size_t end) const {
  const std::size_t bytes = (end - first) * pageSize_;
  const std::size_t offset = first * pageSize_;
  const std::size_t fileBytes = std::min(bytes, text_.size() - offset);  // the last page may be partly past the end
  void* const fresh = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fresh == MAP_FAILED) throw std::bad_alloc();
  char* const into = static_cast<char*>(fresh);
  const std::size_t shares = bytes < kKeepShareBytes ? 1 : threads_;
  std::vector<int> error(shares, 0);
  RunOnThreads(shares, [&](std::size_t t) {
    const std::size_t from = fileBytes * t / shares, to = fileBytes * (t + 1) / shares;
    MakePages(into + from, to - from);
    for (std::size_t at = from; at < to;) {
      const ssize_t n = pread(fd_, into + at, to - at, static_cast<off_t>(offset + at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error[t] = n < 0 ? errno : ENODATA;
        return;
      }
      at += static_cast<std::size_t>(n);
    }
  });
  for (int e : error)
    if (e != 0) {
      munmap(fresh, bytes);
      throw InputChanged(e == ENODATA ? "it became shorter while it was being read"
                                      : std::string("it could not be read: ") + std::strerror(e));
    }
  char* const at = const_cast<char*>(text_.data()) + offset;
  if (mremap(fresh, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, at) != at) {
    // No room for another mapping (the process has too many): the file's pages are copied
    // where they are instead, which a file that shrinks takes back.
    munmap(fresh, bytes);
#ifdef MADV_POPULATE_WRITE
    if (madvise(at, bytes, MADV_POPULATE_WRITE) != 0) {
      if (errno == ENOMEM) throw std::bad_alloc();
      if (errno == EFAULT) throw InputChanged("it shrank while it was being read");
    }
#endif
  }
  setKept(first, end, true);
}

template <class F>
void InputPages::forEachRun(std::size_t first, std::size_t end, F f) const {
  for (std::size_t at = first; at < end;) {
    const bool kept = isKept(at);
    std::size_t to = at + 1;
    while (to < end && isKept(to) == kept) ++to;
    f(at, to, kept);
    at = to;
  }
}

void InputPages::setKept(std::size_t first, std::size_t end, bool kept) const {
  for (std::size_t page = first; page < end; ++page) {
    const std::uint64_t bit = std::uint64_t{1} << (page % 64);
    kept_[page / 64] = kept ? kept_[page / 64] | bit : kept_[page / 64] & ~bit;
  }
}

void InputPages::check() const {
  if (guard_ >= 0) checkFile();
}

void InputPages::checkFile() const {
  // The change time too: a writer can put the modification time back after an overwrite of the
  // same size, but the change time is the system's alone, and every write moves it on.
  struct stat now {};
  if (fstat(fd_, &now) != 0 || now.st_dev != status_.st_dev || now.st_ino != status_.st_ino ||
      now.st_size != status_.st_size || now.st_mtim.tv_sec != status_.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != status_.st_mtim.tv_nsec || now.st_ctim.tv_sec != status_.st_ctim.tv_sec ||
      now.st_ctim.tv_nsec != status_.st_ctim.tv_nsec)
    throw InputChanged("it changed while it was being read");
  if (guard_ >= 0 && Shrank(guard_)) throw InputChanged("it shrank while it was being read");
}

void InputPages::read(std::string_view range, char* to) const {
  checkFile();
  const off_t offset = static_cast<off_t>(range.data() - text_.data());
  for (std::size_t got = 0; got < range.size();) {
    const ssize_t n = pread(fd_, to + got, range.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw InputChanged(std::string("it could not be read again: ") + std::strerror(errno));
    if (n == 0) throw InputChanged("it became shorter while it was being read");
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace ruletab
