// RGB to HSV row kernels: the table kernel and its AVX2 twin.
//
// The AVX2 kernel is not an approximation. IEEE addition, subtraction,
// division and conversion between precisions are correctly rounded in vector
// lanes exactly as in scalar code, so doing the reference's steps in the same
// order, in the same precisions, gives the same bits: no fused operations
// (contraction is off for the whole build), no reciprocal estimates, no
// multiplication by a reciprocal. It departs from the reference's steps in
// two places only, each shown below to give the same value: R's difference
// is formed exactly in double precision like the other two cases, and the
// clamp before truncation, which can never bind, is left out. Only the
// functions marked for AVX2 are compiled for it; the choice is made at run
// time.
#include "compute/pool_cpu/ops/hsv_rows.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "compute/pool_cpu/ops/convert.hpp"
#include "support/invariant.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MAVREL_HAVE_AVX2_HSV_ROWS 1
#endif

namespace mavrel::compute::pool_cpu {
namespace {

// The hue and saturation of RGB pixels through tables built from
// rgb_to_hsv_reference. Every float step of the reference works on the
// differences maxc − r, maxc − g, maxc − b and on cr = maxc − minc, all small
// integers, so once the channel holding the maximum is known the hue is a
// function of the other two differences alone (cr being the larger of them),
// and the saturation a function of (cr, maxc). Grey pixels land on entries
// that hold 0. Built once per process (256 KiB).
struct HsvTables {
  // Plane 0: R is the maximum, [(maxc − g) × 256 + (maxc − b)]; plane 1: G is
  // and R is not, [(maxc − r) × 256 + (maxc − b)]; plane 2: only B is,
  // [(maxc − r) × 256 + (maxc − g)].
  std::array<std::uint8_t, 3 * 65536> hue{};
  std::array<std::uint8_t, 65536> saturation{};  // [cr × 256 + maxc]
};

std::unique_ptr<const HsvTables> build_hsv_tables() {
  auto t = std::make_unique<HsvTables>();
  const auto u8 = [](int v) { return static_cast<std::uint8_t>(v); };
  for (int d1 = 0; d1 < 256; ++d1) {
    for (int d2 = 0; d2 < 256; ++d2) {
      const int cr = std::max(d1, d2);
      if (cr == 0) continue;
      const std::size_t at = static_cast<std::size_t>(d1 * 256 + d2);
      // A pixel of each plane with these differences (maxc = cr, minc = 0).
      t->hue[at] = rgb_to_hsv_reference(u8(cr), u8(cr - d1), u8(cr - d2))[0];
      if (d1 > 0) t->hue[65536 + at] = rgb_to_hsv_reference(u8(cr - d1), u8(cr), u8(cr - d2))[0];
      if (d1 > 0 && d2 > 0) t->hue[2 * 65536 + at] = rgb_to_hsv_reference(u8(cr - d1), u8(cr - d2), u8(cr))[0];
    }
  }
  for (int cr = 1; cr < 256; ++cr) {
    for (int maxc = cr; maxc < 256; ++maxc) {
      t->saturation[static_cast<std::size_t>(cr * 256 + maxc)] =
          rgb_to_hsv_reference(u8(maxc), u8(maxc - cr), u8(maxc - cr))[1];
    }
  }
  return t;
}

const HsvTables& hsv_tables() {
  static const std::unique_ptr<const HsvTables> t = build_hsv_tables();
  return *t;
}

// Written with masks rather than branches: which channel holds the maximum
// changes unpredictably from pixel to pixel.
inline void rgb_to_hsv_pixel(const HsvTables& t, const std::uint8_t* in, std::uint8_t* out) {
  const std::uint32_t r = in[0];
  const std::uint32_t g = in[1];
  const std::uint32_t b = in[2];
  const std::uint32_t maxc = std::max(r, std::max(g, b));
  const std::uint32_t minc = std::min(r, std::min(g, b));
  // All-ones masks: which channel holds the maximum, R winning ties, then G.
  const std::uint32_t red = 0u - static_cast<std::uint32_t>(r == maxc);
  const std::uint32_t green = ~red & (0u - static_cast<std::uint32_t>(g == maxc));
  const std::uint32_t blue = ~(red | green);
  const std::uint32_t plane = (green & 1u) | (blue & 2u);
  const std::uint32_t d1 = maxc - ((g & red) | (r & ~red));
  const std::uint32_t d2 = maxc - ((g & blue) | (b & ~blue));
  out[0] = t.hue[plane * 65536 + d1 * 256 + d2];
  out[1] = t.saturation[(maxc - minc) * 256 + maxc];
  out[2] = static_cast<std::uint8_t>(maxc);
}

#ifdef MAVREL_HAVE_AVX2_HSV_ROWS

#define MAVREL_HSV_AVX2 __attribute__((target("avx2")))

// Eight pixels are read as two overlapping 16-byte loads, bytes 0–15 and
// 8–23 of the 24, one per 128-bit lane: the low lane holds pixels 0–3 from
// its byte 0, the high lane pixels 4–7 from its byte 4. This shuffle puts
// channel c of each pixel in the low byte of a 32-bit lane, the rest zero.
MAVREL_HSV_AVX2 inline __m256i channel_lanes(__m256i v, char c) {
  const char z = -1;
  return _mm256_shuffle_epi8(
      v, _mm256_setr_epi8(c, z, z, z, char(3 + c), z, z, z, char(6 + c), z, z, z, char(9 + c), z, z, z,  //
                          char(4 + c), z, z, z, char(7 + c), z, z, z, char(10 + c), z, z, z, char(13 + c), z, z, z));
}

// trunc(clamp(v × 255, 0, 255)) of four lanes, the product in double
// precision, as 32-bit integers. Both values scaled here, the hue fraction
// and s = cr / maxc, lie in [0, 1] (a quotient no greater than 1 rounds to
// at most 1, and so does a remainder below 1), so the product lies in
// [0, 255] and the clamp never changes it: truncation alone remains.
MAVREL_HSV_AVX2 inline __m128i scaled_byte_lanes(__m256d v) {
  return _mm256_cvttpd_epi32(_mm256_mul_pd(v, _mm256_set1_pd(255.0)));
}

// H of four pixels from their single-precision h: fmod(h / 6 + 1, 1) in
// double precision (h lies in [-1, 5], so the remainder is x or the exact
// x − 1), rounded to single, then scaled.
MAVREL_HSV_AVX2 inline __m128i hue_lanes(__m128 h) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d x = _mm256_add_pd(_mm256_div_pd(_mm256_cvtps_pd(h), _mm256_set1_pd(6.0)), one);
  // x − 1 where x ≥ 1, x − 0 (x itself) elsewhere.
  const __m256d fraction = _mm256_sub_pd(x, _mm256_and_pd(_mm256_cmp_pd(x, one, _CMP_GE_OQ), one));
  return scaled_byte_lanes(_mm256_cvtps_pd(_mm256_cvtpd_ps(fraction)));
}

// h of four pixels: (first + offset) − second in double precision, rounded
// once to single.
MAVREL_HSV_AVX2 inline __m128 double_sum_lanes(__m128 first, __m128 offset, __m128 second) {
  return _mm256_cvtpd_ps(
      _mm256_sub_pd(_mm256_add_pd(_mm256_cvtps_pd(first), _mm256_cvtps_pd(offset)), _mm256_cvtps_pd(second)));
}

MAVREL_HSV_AVX2 inline void hsv8(const std::uint8_t* in, std::uint8_t* out) {
  const __m256i v = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8)), 1);
  const __m256i r = channel_lanes(v, 0);
  const __m256i g = channel_lanes(v, 1);
  const __m256i b = channel_lanes(v, 2);
  const __m256i maxc = _mm256_max_epi32(r, _mm256_max_epi32(g, b));
  const __m256i minc = _mm256_min_epi32(r, _mm256_min_epi32(g, b));
  // All-ones lanes: which channel holds the maximum, R winning ties, then G.
  const __m256i red = _mm256_cmpeq_epi32(r, maxc);
  const __m256i green = _mm256_andnot_si256(red, _mm256_cmpeq_epi32(g, maxc));
  const __m256i dr = _mm256_sub_epi32(maxc, r);
  const __m256i dg = _mm256_sub_epi32(maxc, g);
  const __m256i db = _mm256_sub_epi32(maxc, b);
  // Each case divides two of the differences by cr: R gives h = bc − gc, G
  // h = rc + 2 − bc, B h = gc + 4 − rc, so h = first / cr + offset −
  // second / cr with offsets 0, 2 and 4. Picking the two numerators first
  // halves the divisions; the quotients are those of the reference because
  // the numerators and cr are the same exact small integers.
  const __m256i first = _mm256_blendv_epi8(_mm256_blendv_epi8(dg, dr, green), db, red);
  const __m256i second = _mm256_blendv_epi8(_mm256_blendv_epi8(dr, db, green), dg, red);
  const __m256i cr = _mm256_sub_epi32(maxc, minc);
  // Grey lanes (cr = 0) divide by 1 instead: their numerators are all 0, so
  // they come out as h = 0 and s = 0, hence (0, 0, maxc), with no 0 / 0.
  const __m256i one = _mm256_set1_epi32(1);
  const __m256 divisor = _mm256_cvtepi32_ps(_mm256_max_epi32(cr, one));
  const __m256 qa = _mm256_div_ps(_mm256_cvtepi32_ps(first), divisor);
  const __m256 qb = _mm256_div_ps(_mm256_cvtepi32_ps(second), divisor);
  // R's single-precision bc − gc is formed in double precision like the other
  // two cases, with offset 0. The quotients are 0 or at least 1/255 > 2^-8,
  // so both are multiples of 2^-31 below 2^1, and their difference plus an
  // offset up to 4 needs at most 34 significant bits: exact in double, so
  // rounding it once to single is the correctly rounded float difference.
  // The offset: 0 where R holds the maximum, 2 where G does, 4 where B does.
  const __m256 red_or_green = _mm256_castsi256_ps(_mm256_or_si256(red, green));
  const __m256 offset = _mm256_or_ps(_mm256_and_ps(_mm256_castsi256_ps(green), _mm256_set1_ps(2.0f)),
                                     _mm256_andnot_ps(red_or_green, _mm256_set1_ps(4.0f)));
  const __m256 s = _mm256_div_ps(_mm256_cvtepi32_ps(cr), _mm256_cvtepi32_ps(_mm256_max_epi32(maxc, one)));

  __m128i hue[2];
  __m128i sat[2];
  for (int half = 0; half < 2; ++half) {
    const __m128 a = half == 0 ? _mm256_castps256_ps128(qa) : _mm256_extractf128_ps(qa, 1);
    const __m128 bq = half == 0 ? _mm256_castps256_ps128(qb) : _mm256_extractf128_ps(qb, 1);
    const __m128 k = half == 0 ? _mm256_castps256_ps128(offset) : _mm256_extractf128_ps(offset, 1);
    const __m128 sh = half == 0 ? _mm256_castps256_ps128(s) : _mm256_extractf128_ps(s, 1);
    hue[half] = hue_lanes(double_sum_lanes(a, k, bq));
    sat[half] = scaled_byte_lanes(_mm256_cvtps_pd(sh));
  }
  // (H, S, V) in the three low bytes of each 32-bit lane, packed to twelve
  // bytes per 128-bit lane, then the two runs of twelve joined.
  const __m256i packed = _mm256_or_si256(
      _mm256_or_si256(_mm256_set_m128i(hue[1], hue[0]), _mm256_slli_epi32(_mm256_set_m128i(sat[1], sat[0]), 8)),
      _mm256_slli_epi32(maxc, 16));
  const char z = -1;
  const __m256i bytes = _mm256_shuffle_epi8(
      packed, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z,  //
                               0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z));
  const __m256i joined = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(joined, 1));
}

MAVREL_HSV_AVX2 void avx2_row(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels) {
  std::size_t i = 0;
  for (; i + 8 <= pixels; i += 8) hsv8(rgb + 3 * i, hsv + 3 * i);
  if (i < pixels) rgb_to_hsv_row_tables(rgb + 3 * i, hsv + 3 * i, pixels - i);
}

#endif

}  // namespace

void rgb_to_hsv_row_tables(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels) {
  const HsvTables& t = hsv_tables();
  for (std::size_t i = 0; i < pixels; ++i) rgb_to_hsv_pixel(t, rgb + 3 * i, hsv + 3 * i);
}

#ifdef MAVREL_HAVE_AVX2_HSV_ROWS

bool has_avx2_hsv_rows() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

void rgb_to_hsv_row_avx2(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels) {
  invariant(has_avx2_hsv_rows(), "the AVX2 HSV kernel needs a CPU with AVX2");
  avx2_row(rgb, hsv, pixels);
}

void rgb_to_hsv_row(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels) {
  if (has_avx2_hsv_rows()) {
    avx2_row(rgb, hsv, pixels);
  } else {
    rgb_to_hsv_row_tables(rgb, hsv, pixels);
  }
}

#else

bool has_avx2_hsv_rows() { return false; }

void rgb_to_hsv_row_avx2(const std::uint8_t*, std::uint8_t*, std::size_t) {
  throw InvariantFailure("the AVX2 HSV kernel needs a CPU with AVX2");
}

void rgb_to_hsv_row(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels) {
  rgb_to_hsv_row_tables(rgb, hsv, pixels);
}

#endif

}  // namespace mavrel::compute::pool_cpu
