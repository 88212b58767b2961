#include "text/byte_masks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace ruletab {
namespace {

// Cutting lines 64 bytes at a time gives the fields that cutting each line on its own gives:
// lines across the 64-byte steps, empty fields and lines, more commas than fields, and a last
// line with no line end.
TEST(VerbatimCutter, CutsAsEachLineIsCut) {
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    const std::size_t width = round % 5;
    std::string text;
    const int lines = static_cast<int>(random() % 40);
    for (int l = 0; l < lines; ++l) {
      const std::size_t bytes = random() % 4 == 0 ? random() % 200 : random() % 12;
      for (std::size_t b = 0; b < bytes; ++b) text += "ab,,c\r "[random() % 7];
      if (l + 1 < lines || random() % 2 == 0) text += '\n';
    }
    SCOPED_TRACE(text);
    std::vector<std::string_view> expected(width + 1), got(width + 1);
    VerbatimCutter cutter(text, width);
    std::size_t at = 0;
    while (at < text.size()) {
      at = CutVerbatimLine(text, at, width, expected.data());
      ASSERT_TRUE(cutter.next(got.data()));
      for (std::size_t j = 0; j < width; ++j) {
        EXPECT_EQ(got[j], expected[j]) << "field " << j;
        EXPECT_EQ(got[j].data(), expected[j].data()) << "field " << j;
      }
    }
    EXPECT_FALSE(cutter.next(got.data()));
  }
}

// Every way this processor has of finding the line feeds, commas, blanks and carriage returns
// of 64-byte blocks gives what testing each byte gives, wherever the blocks start.
TEST(MaskBlocks, EveryWayFindsWhatEachByteSays) {
  std::mt19937 random(17);
  std::string bytes(64 * 40 + 64, '\0');
  for (char& c : bytes) c = ",\n \rab\0\xff\x8a"[random() % 9];
  for (const auto& [name, way] : MaskBlocksWays()) {
    SCOPED_TRACE(name);
    for (std::size_t start : {0, 1, 7, 63}) {
      for (std::size_t blocks : {0, 1, 3, 40}) {
        std::vector<ByteMasks> got(blocks + 1);
        got[blocks].feeds = 12345;  // past the blocks: left alone
        way(bytes.data() + start, blocks, got.data());
        for (std::size_t b = 0; b < blocks; ++b) {
          ByteMasks expected;
          for (int k = 0; k < 64; ++k) {
            const char c = bytes[start + 64 * b + k];
            expected.feeds |= std::uint64_t{c == '\n'} << k;
            expected.commas |= std::uint64_t{c == ','} << k;
            expected.blanks |= std::uint64_t{c == ' '} << k;
            expected.returns |= std::uint64_t{c == '\r'} << k;
          }
          ASSERT_EQ(got[b].feeds, expected.feeds) << start << ' ' << b;
          ASSERT_EQ(got[b].commas, expected.commas) << start << ' ' << b;
          ASSERT_EQ(got[b].blanks, expected.blanks) << start << ' ' << b;
          ASSERT_EQ(got[b].returns, expected.returns) << start << ' ' << b;
        }
        EXPECT_EQ(got[blocks].feeds, 12345u);
      }
    }
  }
  EXPECT_EQ(MaskBlocksWays().front().first, "portable");
}

}  // namespace
}  // namespace ruletab
