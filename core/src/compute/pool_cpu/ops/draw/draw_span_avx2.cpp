// The AVX2 twin of the span stores: the pattern block stored in 32-byte
// pieces (its length, 64 pixels, is a multiple of 32 for 2, 3 and 4 bytes a
// pixel), the tail in a 16-byte piece and bytes. Same bytes as the scalar
// kernel.
#include <immintrin.h>

#include <cstring>

#include "compute/pool_cpu/ops/draw/draw_span.hpp"

namespace mavrel::compute::pool_cpu::draw {
namespace {

template <std::size_t BPP>
__attribute__((target("avx2"), optimize("no-tree-loop-distribute-patterns"))) void fill(std::uint8_t* dst,
                                                                                         const std::uint8_t* block,
                                                                                         std::size_t n) {
  constexpr std::size_t SHORT = 8;
  if (n < SHORT) {
    for (std::size_t i = 0; i < n; ++i) std::memcpy(dst + i * BPP, block, BPP);
    return;
  }
  constexpr std::size_t BLOCK = SPAN_BLOCK_PIXELS * BPP;
  static_assert(BLOCK % 32 == 0);
  const std::size_t total = n * BPP;
  std::size_t done = 0;
  for (; done + BLOCK <= total; done += BLOCK) {
    for (std::size_t k = 0; k < BLOCK; k += 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done + k),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + k)));
    }
  }
  std::size_t k = 0;
  for (; done + k + 32 <= total; k += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done + k),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + k)));
  }
  if (done + k + 16 <= total) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done + k),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k)));
    k += 16;
  }
  for (; done + k < total; ++k) dst[done + k] = block[k];
}

}  // namespace

void fill_span_avx2(std::uint8_t* dst, const std::uint8_t* block, std::size_t n, std::size_t bpp) {
  switch (bpp) {
    case 2: fill<2>(dst, block, n); return;
    case 3: fill<3>(dst, block, n); return;
    default: fill<4>(dst, block, n); return;
  }
}

}  // namespace mavrel::compute::pool_cpu::draw
