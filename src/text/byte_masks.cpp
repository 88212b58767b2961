/*
 * Builds the four per-byte bit masks of 64-byte blocks and picks, once, when MaskBlocks is
 * initialized, a routine that does so over many blocks. MasksOf handles a single block with SSE2
 * or a byte loop. On x86-64 with GCC or Clang, the AVX-512BW or AVX2 variant is chosen from the
 * processor's reported features; otherwise the loop over MasksOf is used. MaskBlocksWays lists
 * every variant this processor can run, so they can be compared.
 */
#include "text/byte_masks.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace ruletab {

ByteMasks MasksOf(const char* p) {
  ByteMasks m;
#if defined(__SSE2__)
  // Four 16-byte loads cover the block. The 16-bit movemask of part k is shifted to bits 16k to
  // 16k+15, so bit i of each mask stands for byte i of the block.
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto bits = [&](char c) {
      return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))))} << (16 * k);
    };
    m.feeds |= bits('\n');
    m.commas |= bits(',');
    m.blanks |= bits(' ');
    m.returns |= bits('\r');
  }
#else
  for (int k = 0; k < 64; ++k) {
    m.feeds |= std::uint64_t{p[k] == '\n'} << k;
    m.commas |= std::uint64_t{p[k] == ','} << k;
    m.blanks |= std::uint64_t{p[k] == ' '} << k;
    m.returns |= std::uint64_t{p[k] == '\r'} << k;
  }
#endif
  return m;
}

namespace {

void MaskBlocksPortable(const char* p, std::size_t blocks, ByteMasks* out) {
  for (std::size_t b = 0; b < blocks; ++b) out[b] = MasksOf(p + 64 * b);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx512bw"))) void MaskBlocksAvx512(const char* p, std::size_t blocks, ByteMasks* out) {
  const __m512i feed = _mm512_set1_epi8('\n'), comma = _mm512_set1_epi8(','), blank = _mm512_set1_epi8(' '),
                ret = _mm512_set1_epi8('\r');
  for (std::size_t b = 0; b < blocks; ++b) {
    const __m512i v = _mm512_loadu_si512(p + 64 * b);
    // The AVX-512 compare yields a 64-bit mask directly, one bit per byte, in the member order
    // feeds, commas, blanks, returns.
    out[b] = {_mm512_cmpeq_epi8_mask(v, feed), _mm512_cmpeq_epi8_mask(v, comma),
              _mm512_cmpeq_epi8_mask(v, blank), _mm512_cmpeq_epi8_mask(v, ret)};
  }
}

__attribute__((target("avx2"))) inline std::uint64_t BitsAvx2(const char* p, char c) {
  const __m256i byte = _mm256_set1_epi8(c);
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  // Each 32-byte half gives a 32-bit movemask. Casting it to uint32_t before widening keeps the
  // sign bit from spreading into the upper word, and the high half is shifted into bits 32 to 63.
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, byte)))} |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, byte)))} << 32;
}

__attribute__((target("avx2"))) void MaskBlocksAvx2(const char* p, std::size_t blocks, ByteMasks* out) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const char* block = p + 64 * b;
    out[b] = {BitsAvx2(block, '\n'), BitsAvx2(block, ','), BitsAvx2(block, ' '), BitsAvx2(block, '\r')};
  }
}

MaskBlocksFunction ChooseMaskBlocks() {
  __builtin_cpu_init();
  // AVX-512BW is tried first because one load covers a whole block.
  if (__builtin_cpu_supports("avx512bw")) return MaskBlocksAvx512;
  if (__builtin_cpu_supports("avx2")) return MaskBlocksAvx2;
  return MaskBlocksPortable;
}
#endif

}  // namespace

const MaskBlocksFunction MaskBlocks =
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    ChooseMaskBlocks();
#else
    MaskBlocksPortable;
#endif

std::vector<std::pair<std::string, MaskBlocksFunction>> MaskBlocksWays() {
  std::vector<std::pair<std::string, MaskBlocksFunction>> ways{{"portable", MaskBlocksPortable}};
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) ways.emplace_back("avx2", MaskBlocksAvx2);
  if (__builtin_cpu_supports("avx512bw")) ways.emplace_back("avx512bw", MaskBlocksAvx512);
#endif
  return ways;
}

}  // namespace ruletab
