// The AVX2 twin of the span stores: the pattern block stored in 32-byte
// pieces (its length, 64 pixels, is a multiple of 32 for 2, 3 and 4 bytes a
// pixel), the last piece ending at the span's end. Same bytes as the scalar
// kernel.
#include <immintrin.h>

#include <cstring>

#include "compute/pool_cpu/ops/draw/draw_span.hpp"

namespace mavrel::compute::pool_cpu::draw {
namespace {

__attribute__((target("avx2"))) inline void copy32(std::uint8_t* dst, const std::uint8_t* src) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
}

template <std::size_t BPP>
__attribute__((target("avx2"), optimize("no-tree-loop-distribute-patterns"))) void fill(std::uint8_t* dst,
                                                                                         const std::uint8_t* block,
                                                                                         std::size_t n) {
  const std::size_t total = n * BPP;
  if (total < 16) {
    store_short_span<BPP>(dst, block, total);
    return;
  }
  if (total < 32) {
    std::memcpy(dst, block, 16);
    std::memcpy(dst + total - 16, block + tail_offset<BPP>(16), 16);
    return;
  }
  constexpr std::size_t BLOCK = SPAN_BLOCK_PIXELS * BPP;
  static_assert(BLOCK % 32 == 0);
  std::size_t done = 0;
  for (; done + BLOCK <= total; done += BLOCK) {
    for (std::size_t k = 0; k < BLOCK; k += 32) copy32(dst + done + k, block + k);
  }
  std::size_t k = 0;
  for (; done + k + 32 <= total; k += 32) copy32(dst + done + k, block + k);
  if (done + k < total) copy32(dst + total - 32, block + tail_offset<BPP>(32));
}

}  // namespace

SpanStore span_store_avx2(std::size_t bpp) {
  switch (bpp) {
    case 1: return span_store_scalar(1);  // a byte fill
    case 2: return &fill<2>;
    case 3: return &fill<3>;
    default: return &fill<4>;
  }
}

void fill_span_avx2(std::uint8_t* dst, const std::uint8_t* block, std::size_t n, std::size_t bpp) {
  span_store_avx2(bpp)(dst, block, n);
}

}  // namespace mavrel::compute::pool_cpu::draw
