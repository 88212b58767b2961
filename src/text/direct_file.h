// A stream buffer that writes a new regular file in whole aligned blocks, past the page cache
// where the file system allows it (O_DIRECT), on a thread of its own.
//
// The output file is synced to disk before it takes the output's place, so its bytes go to the
// disk in any case; written through the page cache, each of them is first copied into a page
// the kernel makes for it, which on a large output costs as much time as the rules (and more
// where fresh pages are slow to come by). Written directly, the disk reads them from our
// blocks, and the thread that fills the blocks waits only while the disk is two blocks behind.
//
// Blocks are kBlockBytes, aligned to kAlignment, and each is written at an offset that is a
// multiple of its size. The last, partial block is written through the page cache once direct
// writing is turned off for the file. Where the file system refuses direct writing (at open or
// at the first write), every block is written through the page cache instead, on the same
// thread. One thread writes into the buffer at a time; the buffer owns the descriptor.
#ifndef RULETAB_DIRECT_FILE_H_
#define RULETAB_DIRECT_FILE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace ruletab {

class DirectFileBuffer : public std::streambuf {
 public:
  static constexpr std::size_t kBlockBytes = std::size_t{2} << 20;
  static constexpr std::size_t kAlignment = 4096;

  // Opens `path` (an existing regular file, emptied) for writing; null where it cannot be
  // opened at all (errno tells why).
  static std::unique_ptr<DirectFileBuffer> Open(const std::string& path);
  // Takes `fd` (an empty regular file open for writing) and writes through it, turning on
  // O_DIRECT where the file system allows; the flag belongs to the open file, so other
  // descriptors of it see it too until close(). Null, with `fd` closed, where no thread can be had.
  static std::unique_ptr<DirectFileBuffer> Adopt(int fd);
  ~DirectFileBuffer() override;
  DirectFileBuffer(const DirectFileBuffer&) = delete;
  DirectFileBuffer& operator=(const DirectFileBuffer&) = delete;

  // Writes what is left, waits for the writing thread and closes the file; false, with the
  // errno of the first failure in `error`, where some write failed. Called once.
  bool close(int& error);
  // Whether the blocks go past the page cache (for tests).
  bool direct() const { return direct_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  // Only tells whether writing has failed: a partial block waits for the rest, since a direct
  // write must be of whole blocks.
  int sync() override;

 private:
  struct Block {
    char* data = nullptr;
    std::size_t bytes = 0;
    long long offset = 0;
  };
  DirectFileBuffer(int fd, bool direct);
  // Hands the block being filled to the writing thread and takes a free one; false once
  // writing has failed.
  bool handOver();
  void run();  // the writing thread
  // Writes the block where it goes; false with the errno in `error` where it cannot.
  bool writeOut(const Block& block, int& error);
  // Has the rest of the file written through the page cache; false where it cannot be.
  bool turnOffDirect();

  int fd_;
  bool direct_;                          // blocks are written past the page cache
  std::vector<std::unique_ptr<char, void (*)(void*)>> memory_;  // every block's room
  char* filling_ = nullptr;              // the block being filled (the put area)
  long long filled_ = 0;                 // bytes handed over before it
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;         // the queue got a block, or stopping_ was set
  std::condition_variable freed_;        // a block was written
  std::deque<Block> queue_;              // full blocks to write, in order; guarded by mutex_
  std::vector<char*> free_;              // blocks to fill; guarded by mutex_
  bool stopping_ = false;                // guarded by mutex_
  bool failed_ = false;                  // guarded by mutex_
  int error_ = 0;                        // the first failure's errno; guarded by mutex_
  bool closed_ = false;
};

}  // namespace ruletab

#endif  // RULETAB_DIRECT_FILE_H_
