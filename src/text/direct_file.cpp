/*
 * Cycles three aligned blocks between the filling thread and one writing thread. overflow and
 * xsputn fill the put area, and handOver queues a full block with its file offset and waits for a
 * free one. run pwrites queued blocks in order and returns each to the free list. The first write
 * failure is recorded; after it, blocks come back unwritten and the filler fails too. close drains
 * the queue, writes the partial last block with O_DIRECT off, and closes the descriptor.
 */
#include "text/direct_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace ruletab {

namespace {

// One block being filled while two wait for the disk.
constexpr std::size_t kBlocks = 3;

}  // namespace

std::unique_ptr<DirectFileBuffer> DirectFileBuffer::Open(const std::string& path) {
  // There is no O_CREAT, so the file must already exist; O_TRUNC empties it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  return fd < 0 ? nullptr : Adopt(fd);
}

std::unique_ptr<DirectFileBuffer> DirectFileBuffer::Adopt(int fd) {
  bool direct = false;
#ifdef O_DIRECT
  const int flags = fcntl(fd, F_GETFL);
  direct = flags >= 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
#endif
  try {
    return std::unique_ptr<DirectFileBuffer>(new DirectFileBuffer(fd, direct));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (const std::system_error& e) {  // no thread to be had
    errno = e.code().value();
  }
  // errno is saved before fcntl and close can change it, and restored for the caller.
  const int error = errno;
#ifdef O_DIRECT
  if (direct) fcntl(fd, F_SETFL, flags);  // the descriptor's file is shared with its other ones
#endif
  ::close(fd);
  errno = error;
  return nullptr;
}

DirectFileBuffer::DirectFileBuffer(int fd, bool direct) : fd_(fd), direct_(direct) {
  for (std::size_t i = 0; i < kBlocks; ++i) {
    void* room = std::aligned_alloc(kAlignment, kBlockBytes);
    if (room == nullptr) throw std::bad_alloc();
    memory_.emplace_back(static_cast<char*>(room), std::free);
    free_.push_back(memory_.back().get());
  }
  filling_ = free_.back();
  free_.pop_back();
  // The first block becomes the put area; the other two wait in free_.
  setp(filling_, filling_ + kBlockBytes);
  // If std::thread throws here, memory_ frees the blocks and Adopt turns the error into a null
  // result.
  thread_ = std::thread([this] { run(); });
}

DirectFileBuffer::~DirectFileBuffer() {
  if (closed_) return;
  int ignored = 0;
  // A buffer that was never closed still drains and closes on destruction, but its error is
  // dropped.
  close(ignored);
}

auto DirectFileBuffer::overflow(int_type c) -> int_type {
  // A full put area is handed over first. When c is eof, only that flush happens and not_eof
  // reports success.
  if (pptr() == epptr() && !handOver()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize DirectFileBuffer::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    if (pptr() == epptr() && !handOver()) break;
    const std::streamsize part = std::min<std::streamsize>(epptr() - pptr(), n - done);
    std::memcpy(pptr(), s + done, static_cast<std::size_t>(part));
    // part is at most the free room of one 2 MiB block, so the int cast cannot overflow.
    pbump(static_cast<int>(part));  // at most a block
    done += part;
  }
  return done;
}

int DirectFileBuffer::sync() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_ ? -1 : 0;
}

bool DirectFileBuffer::handOver() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!failed_ && filling_ != nullptr) {
    const std::size_t bytes = static_cast<std::size_t>(pptr() - pbase());
    // Only full blocks arrive here, so block n lands at offset n * kBlockBytes, as direct writes
    // need.
    queue_.push_back({filling_, bytes, filled_});
    filled_ += static_cast<long long>(bytes);
    filling_ = nullptr;
    wake_.notify_one();
  }
  // With three blocks, the filler stalls only while two are queued or being written.
  freed_.wait(lock, [this] { return !free_.empty() || failed_; });
  if (failed_) {
    setp(nullptr, nullptr);
    return false;
  }
  filling_ = free_.back();
  free_.pop_back();
  setp(filling_, filling_ + kBlockBytes);
  return true;
}

void DirectFileBuffer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    // Stopping alone does not end the loop; the queued blocks are written first.
    if (queue_.empty()) return;  // stopping, and every block is written
    const Block block = queue_.front();
    queue_.pop_front();
    const bool wanted = !failed_;  // after a failure the blocks only go back
    // The lock is released during the write so the filler can keep queueing meanwhile.
    lock.unlock();
    int error = 0;
    const bool written = wanted && writeOut(block, error);
    lock.lock();
    if (wanted && !written) {
      failed_ = true;
      error_ = error;
    }
    free_.push_back(block.data);
    freed_.notify_all();
  }
}

bool DirectFileBuffer::writeOut(const Block& block, int& error) {
  for (std::size_t done = 0; done < block.bytes;) {
    const ssize_t n = ::pwrite(fd_, block.data + done, block.bytes - done, block.offset + static_cast<long long>(done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A file system that takes direct writes at open and not at the first one (or not a short
    // one's rest): through the page cache from here on.
    if (n < 0 && errno == EINVAL && direct_ && turnOffDirect()) continue;
    // A pwrite that writes zero bytes would loop forever, so it is reported as EIO.
    error = n == 0 ? EIO : errno;
    return false;
  }
  return true;
}

bool DirectFileBuffer::turnOffDirect() {
#ifdef O_DIRECT
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return false;
#endif
  direct_ = false;
  return true;
}

bool DirectFileBuffer::close(int& error) {
  closed_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // After join, failed_ and error_ are read without the lock, since no other thread remains.
  bool ok = !failed_;
  error = error_;
  // The last, partial block, through the page cache: a direct write is of whole blocks.
  if (ok && filling_ != nullptr && pptr() > pbase()) {
    const Block last{filling_, static_cast<std::size_t>(pptr() - pbase()), filled_};
    if (direct_ && !turnOffDirect()) {
      ok = false;
      error = errno;
    } else if (!writeOut(last, error)) {
      ok = false;
    }
  }
  setp(nullptr, nullptr);
  // A close failure is reported only when nothing failed before, so the first error is kept.
  if (::close(fd_) != 0 && ok) {
    ok = false;
    error = errno;
  }
  fd_ = -1;
  return ok;
}

}  // namespace ruletab
