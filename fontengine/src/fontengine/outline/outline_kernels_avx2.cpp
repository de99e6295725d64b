// The AVX2 twins of the outline point kernels. Eight points are 24 words,
// x y k x y k ..., three 8-word vectors in which every position holds the
// same field of its points.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "fontengine/outline/outline_kernels.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::fontengine {

static_assert(sizeof(OutlinePoint) == 12 && offsetof(OutlinePoint, y) == 4);

bool has_avx2_outline_kernels() { return support::tier_at_least(support::SimdTier::Avx2); }

// The running minimum and maximum of each position over the blocks, taken
// at the x and y positions at the end, give the box (minimum and maximum do
// not depend on the order they are taken in).
MAVREL_TARGET_AVX2 std::array<std::int32_t, 4> widen_control_box_avx2(const OutlinePoint* points, std::size_t n,
                                                                      std::array<std::int32_t, 4> box) {
  const std::size_t blocks = n / 8;
  if (blocks == 0) return widen_control_box(points, n, box);
  const auto* words = reinterpret_cast<const unsigned char*>(points);
  __m256i lo[3], hi[3];
  for (int j = 0; j < 3; ++j) lo[j] = hi[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 32 * j));
  for (std::size_t b = 1; b < blocks; ++b) {
    for (int j = 0; j < 3; ++j) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 96 * b + 32 * j));
      lo[j] = _mm256_min_epi32(lo[j], v);
      hi[j] = _mm256_max_epi32(hi[j], v);
    }
  }
  alignas(32) std::int32_t l[24], h[24];
  for (int j = 0; j < 3; ++j) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(l + 8 * j), lo[j]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(h + 8 * j), hi[j]);
  }
  for (int p = 0; p < 8; ++p) {
    box[0] = std::min(box[0], l[3 * p]);
    box[1] = std::min(box[1], l[3 * p + 1]);
    box[2] = std::max(box[2], h[3 * p]);
    box[3] = std::max(box[3], h[3 * p + 1]);
  }
  return widen_control_box(points + 8 * blocks, n - 8 * blocks, box);
}

// Each vector position subtracts dx, dy or nothing (the kind words) as
// shift_points_wrapping does, and collects the same wrap test's sign bits.
MAVREL_TARGET_AVX2 bool shift_points_wrapping_avx2(OutlinePoint* points, std::size_t n, std::int32_t dx,
                                                   std::int32_t dy) {
  auto* bytes = reinterpret_cast<unsigned char*>(points);
  const __m256i c[3] = {_mm256_setr_epi32(dx, dy, 0, dx, dy, 0, dx, dy), _mm256_setr_epi32(0, dx, dy, 0, dx, dy, 0, dx),
                        _mm256_setr_epi32(dy, 0, dx, dy, 0, dx, dy, 0)};
  __m256i any = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    unsigned char* p = bytes + i * sizeof(OutlinePoint);
    for (int j = 0; j < 3; ++j) {
      auto* q = reinterpret_cast<__m256i*>(p + 32 * j);
      const __m256i v = _mm256_loadu_si256(q);
      const __m256i r = _mm256_sub_epi32(v, c[j]);
      any = _mm256_or_si256(any, _mm256_and_si256(_mm256_xor_si256(v, c[j]), _mm256_xor_si256(v, r)));
      _mm256_storeu_si256(q, r);
    }
  }
  const bool wrapped = (static_cast<std::uint32_t>(_mm256_movemask_epi8(any)) & 0x88888888u) != 0;
  return shift_points_wrapping(points + i, n - i, dx, dy) || wrapped;
}

}  // namespace mavrel::fontengine
