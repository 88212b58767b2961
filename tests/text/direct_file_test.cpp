// The output written in whole blocks past the page cache.
#include "text/direct_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>


namespace ruletab {
namespace {

// The output file written in whole blocks past the page cache holds exactly what it was given,
// in one piece or many, of any length around the block's.
TEST(DirectFileBuffer, WritesWhatItIsGivenInAnyPieces) {
  char folder[] = "/tmp/ruletab-direct-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/out.txt";
  constexpr std::size_t kBlock = DirectFileBuffer::kBlockBytes;
  std::mt19937 rng(3);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 12345}) {
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>('a' + rng() % 26);
    for (int pieces : {0, 1, 2}) {  // one write, pieces of up to 100,000 bytes, single bytes then a rest
      SCOPED_TRACE(std::to_string(size) + " bytes, way " + std::to_string(pieces));
      std::ofstream(path).put('x');  // an existing file, emptied
      std::unique_ptr<DirectFileBuffer> buffer = DirectFileBuffer::Open(path);
      ASSERT_NE(buffer, nullptr);
      std::ostream out(buffer.get());
      if (pieces == 0) {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
      } else if (pieces == 1) {
        for (std::size_t at = 0; at < text.size();) {
          const std::size_t n = std::min<std::size_t>(1 + rng() % 100000, text.size() - at);
          out.write(text.data() + at, static_cast<std::streamsize>(n));
          at += n;
        }
      } else {
        const std::size_t singles = std::min<std::size_t>(text.size(), 5000);
        for (std::size_t i = 0; i < singles; ++i) out.put(text[i]);
        out.write(text.data() + singles, static_cast<std::streamsize>(text.size() - singles));
      }
      out.flush();
      EXPECT_TRUE(out.good());
      int error = 0;
      EXPECT_TRUE(buffer->close(error)) << std::strerror(error);
      std::ifstream written(path, std::ios::binary);
      const std::string back((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(back == text) << "read back " << back.size() << " bytes";
    }
  }
  std::remove(path.c_str());
  rmdir(folder);
}

// A write that fails (no room on the device) fails the stream, and close says why.
TEST(DirectFileBuffer, ReportsAWriteThatFailed) {
  std::unique_ptr<DirectFileBuffer> buffer = DirectFileBuffer::Open("/dev/full");
  if (buffer == nullptr) GTEST_SKIP() << "/dev/full cannot be opened here";
  std::ostream out(buffer.get());
  const std::string block(DirectFileBuffer::kBlockBytes, 'x');
  for (int i = 0; i < 8 && out; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  out << "tail";
  int error = 0;
  EXPECT_FALSE(buffer->close(error));
  EXPECT_EQ(error, ENOSPC) << std::strerror(error);
  EXPECT_FALSE(out.good());
}

}  // namespace
}  // namespace ruletab
