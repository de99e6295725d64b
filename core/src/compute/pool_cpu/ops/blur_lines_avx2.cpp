// AVX2 twins of the box-blur line kernels: the same integer arithmetic in
// eight 32-bit lanes per register (integer only, so the bytes are the same).
// Rows keep the baseline's prefix sums and clamped edges and vectorise the
// middle; columns run 16 lanes per chunk, up to 64 lanes at a time, and
// leave fewer than 16 remaining lanes to the baseline loop. The band kernel
// is its baseline source compiled for AVX2, with its own widening and
// weighing steps.
#include <immintrin.h>

#include <algorithm>

#include "compute/pool_cpu/ops/blur_lines.hpp"
#include "compute/pool_cpu/ops/blur_lines_impl.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

MAVREL_TARGET_AVX2 inline __m256i widen8(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

MAVREL_TARGET_AVX2 inline __m256i weigh(__m256i sum, __m256i edges, __m256i w, __m256i e) {
  const __m256i t = _mm256_add_epi32(_mm256_mullo_epi32(w, sum), _mm256_mullo_epi32(e, edges));
  return _mm256_srli_epi32(_mm256_add_epi32(t, _mm256_set1_epi32(1 << 23)), 24);
}

// Two groups of eight results (each below 256) as sixteen bytes in order.
MAVREL_TARGET_AVX2 inline void store16(std::uint8_t* p, __m256i lo, __m256i hi) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
  const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes);
}

struct Avx2Middle {
  MAVREL_TARGET_AVX2 void operator()(const std::uint8_t* s, std::uint8_t* d, const std::uint32_t* prefix,
                                     std::size_t begin, std::size_t end, std::size_t span, std::size_t back,
                                     std::uint32_t w, std::uint32_t e) const {
    const __m256i vw = _mm256_set1_epi32(static_cast<int>(w));
    const __m256i ve = _mm256_set1_epi32(static_cast<int>(e));
    std::size_t i = begin;
    auto group = [&](std::size_t at) MAVREL_TARGET_AVX2 {
      const __m256i sum =
          _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefix + at + span)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefix + at - back)));
      const __m256i edges = _mm256_add_epi32(widen8(s + at - span), widen8(s + at + span));
      return weigh(sum, edges, vw, ve);
    };
    for (; i + 16 <= end; i += 16) store16(d + i, group(i), group(i + 8));
    blur_lines_detail::ScalarMiddle{}(s, d, prefix, i, end, span, back, w, e);
  }
};

// K chunks of 16 lanes.
template <std::size_t K>
MAVREL_TARGET_AVX2 void lanes16(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst,
                                std::size_t dst_stride, std::size_t n, const BoxAxis& a) {
  const std::size_t ri = a.ri;
  const std::size_t last = n - 1;
  const __m256i vw = _mm256_set1_epi32(static_cast<int>(a.w));
  const __m256i ve = _mm256_set1_epi32(static_cast<int>(a.e));
  auto at = [&](std::size_t p) { return src + p * src_stride; };
  const std::size_t m = std::min(ri + 1, n);
  const __m256i first_count = _mm256_set1_epi32(static_cast<int>(a.ri + 1));
  const __m256i last_count = _mm256_set1_epi32(static_cast<int>(ri + 1 - m));
  __m256i acc[2 * K];
  for (std::size_t g = 0; g < 2 * K; ++g) {
    acc[g] = _mm256_add_epi32(_mm256_mullo_epi32(first_count, widen8(at(0) + 8 * g)),
                              _mm256_mullo_epi32(last_count, widen8(at(last) + 8 * g)));
  }
  for (std::size_t p = 0; p + 1 < m; ++p) {
    for (std::size_t g = 0; g < 2 * K; ++g) acc[g] = _mm256_add_epi32(acc[g], widen8(at(p) + 8 * g));
  }
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint8_t* add = at(std::min(x + ri, last));
    const std::uint8_t* sub = at(x > ri ? x - ri - 1 : 0);
    const std::uint8_t* hi = at(std::min(x + ri + 1, last));
    std::uint8_t* out = dst + x * dst_stride;
    for (std::size_t k = 0; k < K; ++k) {
      __m256i r[2];
      for (std::size_t h = 0; h < 2; ++h) {
        const std::size_t g = 2 * k + h;
        const __m256i gone = widen8(sub + 8 * g);
        acc[g] = _mm256_sub_epi32(_mm256_add_epi32(acc[g], widen8(add + 8 * g)), gone);
        r[h] = weigh(acc[g], _mm256_add_epi32(gone, widen8(hi + 8 * g)), vw, ve);
      }
      store16(out + 16 * k, r[0], r[1]);
    }
  }
}

}  // namespace

void box_row_avx2(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t c, const BoxAxis& a,
                  std::uint32_t* prefix) {
  blur_lines_detail::box_row(src, dst, n, c, a, prefix, Avx2Middle{});
}

void box_lanes_avx2(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
                    std::size_t n, std::size_t lanes, const BoxAxis& a, std::uint32_t* sums) {
  if (n == 0 || lanes == 0) return;
  std::size_t done = 0;
  while (lanes - done >= 16) {
    const std::size_t chunks = std::min<std::size_t>((lanes - done) / 16, 4);
    switch (chunks) {
      case 4: lanes16<4>(src + done, src_stride, dst + done, dst_stride, n, a); break;
      case 3: lanes16<3>(src + done, src_stride, dst + done, dst_stride, n, a); break;
      case 2: lanes16<2>(src + done, src_stride, dst + done, dst_stride, n, a); break;
      default: lanes16<1>(src + done, src_stride, dst + done, dst_stride, n, a); break;
    }
    done += chunks * 16;
  }
  if (done < lanes) {
    blur_lines_detail::box_lanes(src + done, src_stride, dst + done, dst_stride, n, lanes - done, a, sums);
  }
}

}  // namespace mavrel::compute::pool_cpu

// The band kernel: its source compiled for AVX2 as a whole.
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#define MAVREL_BLUR_BAND_AVX2 1
#define MAVREL_BLUR_BAND_NS band_avx2
#define MAVREL_BLUR_BAND_ROW box_row_avx2
#include "compute/pool_cpu/ops/blur_band_impl.hpp"
namespace mavrel::compute::pool_cpu {

void box_band_avx2(const BoxBandFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch) {
  band_avx2::box_band(f, y0, y1, scratch);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
