// AVX2 twins of the JPEG row kernels, for processors that have it (chosen at
// run time). The arithmetic is that of the SSE2 forms, lane for lane: the
// 256-bit instructions used here (unpack, pack, multiply-add, shifts) work on
// each 128-bit half on its own, so every result equals the SSE2 one, which
// equals the scalar reference.
#include <immintrin.h>

#include <algorithm>

#include "codecs/jpeg/kernels.hpp"

namespace mavrel::codecs::jpeg {
namespace {

#define MAVREL_JPEG_AVX2 __attribute__((target("avx2")))

MAVREL_JPEG_AVX2 inline __m256i pair16(std::int16_t a, std::int16_t b) {
  return _mm256_set1_epi32(
      static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(b)) << 16) |
                                static_cast<std::uint16_t>(a)));
}

// YCbCr to RGB of 16 pixels in 16-bit lanes (the formulas of the SSE2 form:
// 91881 z = 65536 z + 26345 z, -46802 z = -65536 z + 18734 z and
// 116130 x = 131072 x - 14942 x, the rounding term entering the multiply-adds
// as 2 x 16384 where it can).
MAVREL_JPEG_AVX2 inline void ycc_to_rgb_16(__m256i y, __m256i cb, __m256i cr, __m256i& r, __m256i& g, __m256i& b) {
  const __m256i c128 = _mm256_set1_epi16(128);
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i x = _mm256_sub_epi16(cb, c128);
  const __m256i z = _mm256_sub_epi16(cr, c128);
  const __m256i kr = pair16(26345, 16384);
  const __m256i kg = pair16(-22554, 18734);
  const __m256i kb = pair16(-14942, 16384);
  const __m256i half = _mm256_set1_epi32(32768);
  const __m256i z2lo = _mm256_unpacklo_epi16(z, two), z2hi = _mm256_unpackhi_epi16(z, two);
  const __m256i x2lo = _mm256_unpacklo_epi16(x, two), x2hi = _mm256_unpackhi_epi16(x, two);
  const __m256i xzlo = _mm256_unpacklo_epi16(x, z), xzhi = _mm256_unpackhi_epi16(x, z);
  const __m256i rr = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_madd_epi16(z2lo, kr), 16),
                                        _mm256_srai_epi32(_mm256_madd_epi16(z2hi, kr), 16));
  const __m256i gg = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(xzlo, kg), half), 16),
                                        _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(xzhi, kg), half), 16));
  const __m256i bb = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_madd_epi16(x2lo, kb), 16),
                                        _mm256_srai_epi32(_mm256_madd_epi16(x2hi, kb), 16));
  r = _mm256_add_epi16(_mm256_add_epi16(y, z), rr);
  g = _mm256_add_epi16(_mm256_sub_epi16(y, z), gg);
  b = _mm256_add_epi16(_mm256_add_epi16(y, _mm256_add_epi16(x, x)), bb);
}

// Byte shuffles that interleave 16 R, 16 G and 16 B bytes (one 128-bit half)
// into three 16-byte pieces of R, G, B triples; -128 gives a zero byte.
struct RgbShuffles {
  __m256i r[3], g[3], b[3];
};

MAVREL_JPEG_AVX2 RgbShuffles make_rgb_shuffles() {
  RgbShuffles s;
  for (int piece = 0; piece < 3; ++piece) {
    alignas(16) std::int8_t mr[16], mg[16], mb[16];
    for (int j = 0; j < 16; ++j) {
      const int byte = 16 * piece + j;
      const int pixel = byte / 3;
      const int channel = byte % 3;
      mr[j] = channel == 0 ? static_cast<std::int8_t>(pixel) : -128;
      mg[j] = channel == 1 ? static_cast<std::int8_t>(pixel) : -128;
      mb[j] = channel == 2 ? static_cast<std::int8_t>(pixel) : -128;
    }
    s.r[piece] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(mr)));
    s.g[piece] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(mg)));
    s.b[piece] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(mb)));
  }
  return s;
}

// Loads 16 bytes as 16-bit lanes.
MAVREL_JPEG_AVX2 inline __m256i load16_u8(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace

MAVREL_JPEG_AVX2 std::size_t convert_jpeg_color_rows_avx2(std::span<const std::uint8_t> y,
                                                           std::span<const std::uint8_t> cb,
                                                           std::span<const std::uint8_t> cr,
                                                           std::span<std::uint8_t> out) {
  const std::size_t n = std::min({y.size(), cb.size(), cr.size(), out.size() / 3});
  static const RgbShuffles shuffles = make_rgb_shuffles();
  const RgbShuffles& s = shuffles;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i r0, g0, b0, r1, g1, b1;
    ycc_to_rgb_16(load16_u8(y.data() + i), load16_u8(cb.data() + i), load16_u8(cr.data() + i), r0, g0, b0);
    ycc_to_rgb_16(load16_u8(y.data() + i + 16), load16_u8(cb.data() + i + 16), load16_u8(cr.data() + i + 16), r1, g1,
                  b1);
    // Saturated to bytes: pixels 0-15 in the lower half, 16-31 in the upper.
    const __m256i r = _mm256_permute4x64_epi64(_mm256_packus_epi16(r0, r1), 0xD8);
    const __m256i g = _mm256_permute4x64_epi64(_mm256_packus_epi16(g0, g1), 0xD8);
    const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(b0, b1), 0xD8);
    __m256i piece[3];
    for (int p = 0; p < 3; ++p) {
      piece[p] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r, s.r[p]), _mm256_shuffle_epi8(g, s.g[p])),
                                 _mm256_shuffle_epi8(b, s.b[p]));
    }
    // piece[p] holds bytes 16 p .. 16 p + 15 of pixels 0-15 (lower half) and
    // of pixels 16-31 (upper half).
    std::uint8_t* o = out.data() + 3 * i;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(piece[0], piece[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), _mm256_permute2x128_si256(piece[2], piece[0], 0x30));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 64), _mm256_permute2x128_si256(piece[1], piece[2], 0x31));
  }
  return i;
}

MAVREL_JPEG_AVX2 void upsample_jpeg_row_h2v2_avx2(const std::uint8_t* n, const std::uint8_t* f, std::size_t w,
                                                  std::uint16_t* colsum, std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 16 <= w; i += 16) {
    const __m256i nn = load16_u8(n + i);
    const __m256i ff = load16_u8(f + i);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(colsum + i),
                        _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(nn, nn), nn), ff));
  }
  for (; i < w; ++i) colsum[i] = static_cast<std::uint16_t>(3 * n[i] + f[i]);
  if (w == 1) {
    out[0] = static_cast<std::uint8_t>((4 * colsum[0] + 8) >> 4);
    out[1] = static_cast<std::uint8_t>((4 * colsum[0] + 7) >> 4);
    return;
  }
  out[0] = static_cast<std::uint8_t>((4 * colsum[0] + 8) >> 4);
  out[1] = static_cast<std::uint8_t>((3 * colsum[0] + colsum[1] + 7) >> 4);
  const __m256i eight = _mm256_set1_epi16(8);
  const __m256i seven = _mm256_set1_epi16(7);
  i = 1;
  for (; i + 17 <= w; i += 16) {
    const __m256i mid = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colsum + i));
    const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colsum + i - 1));
    const __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colsum + i + 1));
    const __m256i three = _mm256_add_epi16(_mm256_add_epi16(mid, mid), mid);
    const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(three, left), eight), 4);
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(three, right), seven), 4);
    // In-half interleaving and packing keep the samples in order: outputs of
    // inputs i .. i + 7 in the lower half, i + 8 .. i + 15 in the upper.
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_unpacklo_epi16(even, odd), _mm256_unpackhi_epi16(even, odd));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), bytes);
  }
  for (; i + 1 < w; ++i) {
    const unsigned c = 3u * colsum[i];
    out[2 * i] = static_cast<std::uint8_t>((c + colsum[i - 1] + 8) >> 4);
    out[2 * i + 1] = static_cast<std::uint8_t>((c + colsum[i + 1] + 7) >> 4);
  }
  out[2 * w - 2] = static_cast<std::uint8_t>((3 * colsum[w - 1] + colsum[w - 2] + 8) >> 4);
  out[2 * w - 1] = static_cast<std::uint8_t>((4 * colsum[w - 1] + 7) >> 4);
}

}  // namespace mavrel::codecs::jpeg
