// The alpha conversions of pixel runs: the per-sample rules, and their AVX2
// twins (premultiplying, and unpremultiplying RGBA, also in AVX-512) chosen
// at run time.
//
// Premultiplying in 16-bit lanes: floor((c * a + 127) / 255), the product
// rounded to the nearest multiple of 255 (no product lies half way), is
// ((c * a + 128) * 257) >> 16 for every c and a of 0 .. 255, the high half of
// one unsigned 16-bit product (c * a + 128 is at most 65,153).
// Unpremultiplying RGBA by a factor per pixel (raster/alpha_lanes_avx2.hpp);
// LA in single precision: n = c * 255 and a are exact floats,
// the quotient n / a is correctly rounded, and below 256 its distance to the
// next integer (at least 1 / a) is far above the rounding, so the truncated
// quotient is floor(n / a); from 256 up both sides clamp to 255.
#include "raster/alpha_rows.hpp"

#include <algorithm>

#include "support/invariant.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include "raster/alpha_lanes_avx2.hpp"
#include "raster/alpha_lanes_avx512.hpp"
#define MAVREL_ALPHA_ROWS_AVX2 1
#endif

namespace mavrel::raster {
namespace alpha_rows_detail {

template <std::size_t C>
void premultiply_scalar(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dst) {
  for (std::size_t p = 0; p < pixels; ++p, src += C, dst += C) {
    const std::uint32_t a = src[C - 1];
    for (std::size_t ch = 0; ch + 1 < C; ++ch) dst[ch] = static_cast<std::uint8_t>((src[ch] * a + 127u) / 255u);
    dst[C - 1] = static_cast<std::uint8_t>(a);
  }
}

template <std::size_t C>
void unpremultiply_scalar(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dst) {
  for (std::size_t p = 0; p < pixels; ++p, src += C, dst += C) {
    const std::uint32_t a = src[C - 1];
    for (std::size_t ch = 0; ch + 1 < C; ++ch) {
      dst[ch] = a == 0 ? src[ch] : static_cast<std::uint8_t>(std::min<std::uint32_t>(src[ch] * 255u / a, 255u));
    }
    dst[C - 1] = static_cast<std::uint8_t>(a);
  }
}

#ifdef MAVREL_ALPHA_ROWS_AVX2

// 32 bytes of C-byte pixels at a time; returns the pixels done.
template <std::size_t C>
MAVREL_TARGET_AVX2 std::size_t premultiply_avx2(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dst) {
  constexpr std::size_t PER = 32 / C;
  // The alpha word of every pixel over its words, and the alpha words.
  const __m256i spread = C == 4 ? _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15,  //
                                                   6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15)
                                : _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15,  //
                                                   2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
  const __m256i alpha_words = C == 4 ? _mm256_set1_epi64x(static_cast<long long>(0xffff000000000000ull))
                                     : _mm256_set1_epi32(static_cast<int>(0xffff0000u));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i half = _mm256_set1_epi16(128);
  const __m256i magic = _mm256_set1_epi16(257);
  std::size_t p = 0;
  for (; p + PER <= pixels; p += PER) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + p * C));
    // A page ahead: the processor's own prefetch stops at each page, and
    // these runs are often the first to read an image's rows (a hint: the
    // address past the run never faults).
    _mm_prefetch(reinterpret_cast<const char*>(src + p * C + 4096), _MM_HINT_T0);
    __m256i out[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i x = h == 0 ? _mm256_unpacklo_epi8(v, zero) : _mm256_unpackhi_epi8(v, zero);
      const __m256i a = _mm256_shuffle_epi8(x, spread);
      const __m256i prod = _mm256_add_epi16(_mm256_mullo_epi16(x, a), half);
      out[h] = _mm256_blendv_epi8(_mm256_mulhi_epu16(prod, magic), x, alpha_words);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + p * C), _mm256_packus_epi16(out[0], out[1]));
  }
  return p;
}

// Eight samples (four LA pixels) at p unpremultiplied in 32-bit lanes.
template <std::size_t C>
MAVREL_TARGET_AVX2 inline __m256i unpremultiply_eight(const std::uint8_t* p) {
  const __m256i x = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  const __m256i a = C == 4 ? _mm256_shuffle_epi32(x, 0xff) : _mm256_shuffle_epi32(x, 0xf5);
  const __m256i alpha_lanes = C == 4 ? _mm256_setr_epi32(0, 0, 0, -1, 0, 0, 0, -1)
                                     : _mm256_setr_epi32(0, -1, 0, -1, 0, -1, 0, -1);
  const __m256i n = _mm256_sub_epi32(_mm256_slli_epi32(x, 8), x);
  const __m256 q = _mm256_div_ps(_mm256_cvtepi32_ps(n), _mm256_cvtepi32_ps(_mm256_max_epi32(a, _mm256_set1_epi32(1))));
  const __m256i r = _mm256_min_epi32(_mm256_cvttps_epi32(q), _mm256_set1_epi32(255));
  const __m256i keep = _mm256_or_si256(alpha_lanes, _mm256_cmpeq_epi32(a, _mm256_setzero_si256()));
  return _mm256_blendv_epi8(r, x, keep);
}

template <std::size_t C>
MAVREL_TARGET_AVX2 std::size_t unpremultiply_avx2(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dst) {
  constexpr std::size_t PER = 32 / C;
  std::size_t p = 0;
  if constexpr (C == 4) {
    for (; p + PER <= pixels; p += PER) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + p * C));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + p * C), unpremultiply_rgba8_avx2(v));
    }
    return p;
  }
  for (; p + PER <= pixels; p += PER) {
    const std::uint8_t* s = src + p * C;
    const __m256i r0 = unpremultiply_eight<C>(s);
    const __m256i r1 = unpremultiply_eight<C>(s + 8);
    const __m256i r2 = unpremultiply_eight<C>(s + 16);
    const __m256i r3 = unpremultiply_eight<C>(s + 24);
    // The packs work per 128-bit lane: dwords come out in the order
    // 0-3 8-11 16-19 24-27 | 4-7 12-15 20-23 28-31.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(r0, r1), _mm256_packs_epi32(r2, r3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + p * C),
                        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
  }
  return p;
}

// The same arithmetic 64 bytes at a time (raster/alpha_lanes_avx512.hpp).
template <std::size_t C>
MAVREL_TARGET_AVX512 std::size_t premultiply_avx512(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dst) {
  constexpr std::size_t PER = 64 / C;
  std::size_t p = 0;
  for (; p + PER <= pixels; p += PER) {
    const __m512i v = _mm512_loadu_si512(src + p * C);
    _mm_prefetch(reinterpret_cast<const char*>(src + p * C + 4096), _MM_HINT_T0);  // as premultiply_avx2
    _mm512_storeu_si512(dst + p * C, premultiply_lanes_avx512<C>(v));
  }
  return p;
}

// unpremultiply_avx2 of RGBA 64 bytes at a time.
MAVREL_TARGET_AVX512 std::size_t unpremultiply_rgba_avx512(const std::uint8_t* src, std::size_t pixels,
                                                           std::uint8_t* dst) {
  std::size_t p = 0;
  for (; p + 16 <= pixels; p += 16) {
    _mm512_storeu_si512(dst + p * 4, unpremultiply_rgba8_avx512(_mm512_loadu_si512(src + p * 4)));
  }
  return p;
}

bool use_avx512() { return support::tier_at_least(support::SimdTier::Avx512); }
#endif

bool use_avx2() {
#ifdef MAVREL_ALPHA_ROWS_AVX2
  return support::tier_at_least(support::SimdTier::Avx2);
#else
  return false;
#endif
}

// With one channel the only sample is alpha, which both conversions keep.
template <std::size_t C, bool Premultiply>
void convert(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dst) {
  std::size_t done = 0;
#ifdef MAVREL_ALPHA_ROWS_AVX2
  if constexpr (C == 2 || C == 4) {
    if (use_avx512()) {
      if (Premultiply) {
        done = premultiply_avx512<C>(src, pixels, dst);
      } else if (C == 4) {
        done = unpremultiply_rgba_avx512(src, pixels, dst);
      }
    }
    if (use_avx2()) {
      done += Premultiply ? premultiply_avx2<C>(src + done * C, pixels - done, dst + done * C)
                          : unpremultiply_avx2<C>(src + done * C, pixels - done, dst + done * C);
    }
  }
#endif
  if (Premultiply) {
    premultiply_scalar<C>(src + done * C, pixels - done, dst + done * C);
  } else {
    unpremultiply_scalar<C>(src + done * C, pixels - done, dst + done * C);
  }
}

}  // namespace alpha_rows_detail

namespace {

template <bool Premultiply>
void convert_any(const std::uint8_t* src, std::size_t pixels, std::size_t channels, std::uint8_t* dst) {
  using alpha_rows_detail::convert;
  switch (channels) {
    case 1:
      return convert<1, Premultiply>(src, pixels, dst);
    case 2:
      return convert<2, Premultiply>(src, pixels, dst);
    case 3:
      return convert<3, Premultiply>(src, pixels, dst);
    case 4:
      return convert<4, Premultiply>(src, pixels, dst);
    default:
      throw InvariantFailure("alpha conversions take 1 to 4 channels per pixel");
  }
}

}  // namespace

void premultiply_pixels(const std::uint8_t* src, std::size_t pixels, std::size_t channels, std::uint8_t* dst) {
  convert_any<true>(src, pixels, channels, dst);
}

void unpremultiply_pixels(const std::uint8_t* src, std::size_t pixels, std::size_t channels, std::uint8_t* dst) {
  convert_any<false>(src, pixels, channels, dst);
}

}  // namespace mavrel::raster
