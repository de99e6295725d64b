// Vector forms of the JPEG sample kernels (SSE2).
//
// Inverse DCT. Every output of the one-dimensional transform is a linear form
// of the eight inputs whose coefficients sum in absolute value to at most
// 61,214 (the intermediate values of the reference formula stay within the
// same bound). With every input inside the signed 16-bit range no
// intermediate, rounding term included, leaves the signed 32-bit range, so
// saturation and wrap-around never happen and the exact products of 16-bit
// multiply-add instructions give the reference result. A pass therefore runs
// on 16-bit inputs, eight columns (two groups of four 32-bit lanes) at once.
// A block whose coefficients, or whose column-pass results, do not fit 16
// bits is rare (only damaged or hostile files have them) and takes the scalar
// reference path, which handles the saturating cases.
#include "codecs/jpeg/kernels.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "support/simd_targets.hpp"

namespace mavrel::codecs::jpeg {
namespace {

inline __m128i pair(std::int16_t a, std::int16_t b) {
  return _mm_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(b)) << 16) |
                                                  static_cast<std::uint16_t>(a)));
}

// True when every 32-bit lane of the accumulated (x + 0x8000) values had its
// upper half clear, that is every x was inside the signed 16-bit range.
inline bool fits_int16(__m128i acc) {
  const __m128i high = _mm_srli_epi32(acc, 16);
  return _mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) == 0xFFFF;
}

inline void transpose_8x8_epi16(__m128i v[8]) {
  const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]);
  const __m128i a1 = _mm_unpackhi_epi16(v[0], v[1]);
  const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]);
  const __m128i a3 = _mm_unpackhi_epi16(v[2], v[3]);
  const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]);
  const __m128i a5 = _mm_unpackhi_epi16(v[4], v[5]);
  const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]);
  const __m128i a7 = _mm_unpackhi_epi16(v[6], v[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2);
  const __m128i b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3);
  const __m128i b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6);
  const __m128i b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
  const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
  v[0] = _mm_unpacklo_epi64(b0, b4);
  v[1] = _mm_unpackhi_epi64(b0, b4);
  v[2] = _mm_unpacklo_epi64(b1, b5);
  v[3] = _mm_unpackhi_epi64(b1, b5);
  v[4] = _mm_unpacklo_epi64(b2, b6);
  v[5] = _mm_unpackhi_epi64(b2, b6);
  v[6] = _mm_unpacklo_epi64(b3, b7);
  v[7] = _mm_unpackhi_epi64(b3, b7);
}

// One pass over eight lanes: in[i] holds input i of each lane (16-bit); the
// outputs, (x + round) >> Shift, come back packed to 16 bits with signed
// saturation in out[i]. When `check` is set, `acc` collects (x + 0x8000) of
// every 32-bit output for the caller's range test.
//
// The outputs pair up around the even terms: 0, 7, 3 and 4 use t0 and t3
// with the odd terms o3 and o0; 1, 6, 2 and 5 use t1 and t2 with o2 and o1.
// Each group is computed for both halves (lanes 0-3 and 4-7) and packed at
// once, which keeps the number of live registers small.
template <int Shift, bool Check>
[[gnu::always_inline]] inline void idct_pass(const __m128i in[8], std::int32_t round, __m128i out[8], __m128i& acc) {
  const __m128i r = _mm_set1_epi32(round);
  const __m128i bias = _mm_set1_epi32(0x8000);
  const __m128i x04l = _mm_unpacklo_epi16(in[0], in[4]), x04h = _mm_unpackhi_epi16(in[0], in[4]);
  const __m128i x26l = _mm_unpacklo_epi16(in[2], in[6]), x26h = _mm_unpackhi_epi16(in[2], in[6]);
  const __m128i x13l = _mm_unpacklo_epi16(in[1], in[3]), x13h = _mm_unpackhi_epi16(in[1], in[3]);
  const __m128i x57l = _mm_unpacklo_epi16(in[5], in[7]), x57h = _mm_unpackhi_epi16(in[5], in[7]);

  auto finish = [&](__m128i lo, __m128i hi) {
    lo = _mm_srai_epi32(lo, Shift);
    hi = _mm_srai_epi32(hi, Shift);
    if constexpr (Check) acc = _mm_or_si128(acc, _mm_or_si128(_mm_add_epi32(lo, bias), _mm_add_epi32(hi, bias)));
    return _mm_packs_epi32(lo, hi);
  };

  {
    // t0 = (d0 + d4) << 13, t3 = 10703 d2 + 4433 d6.
    const __m128i k0 = pair(8192, 8192), k3 = pair(10703, 4433);
    const __m128i k13_o3 = pair(11363, 9633), k57_o3 = pair(6437, 2260);
    const __m128i k13_o0 = pair(2260, -6436), k57_o0 = pair(9633, -11363);
    const __m128i t0l = _mm_add_epi32(_mm_madd_epi16(x04l, k0), r), t0h = _mm_add_epi32(_mm_madd_epi16(x04h, k0), r);
    const __m128i t3l = _mm_madd_epi16(x26l, k3), t3h = _mm_madd_epi16(x26h, k3);
    const __m128i t10l = _mm_add_epi32(t0l, t3l), t10h = _mm_add_epi32(t0h, t3h);
    const __m128i t13l = _mm_sub_epi32(t0l, t3l), t13h = _mm_sub_epi32(t0h, t3h);
    const __m128i o3l = _mm_add_epi32(_mm_madd_epi16(x13l, k13_o3), _mm_madd_epi16(x57l, k57_o3));
    const __m128i o3h = _mm_add_epi32(_mm_madd_epi16(x13h, k13_o3), _mm_madd_epi16(x57h, k57_o3));
    out[0] = finish(_mm_add_epi32(t10l, o3l), _mm_add_epi32(t10h, o3h));
    out[7] = finish(_mm_sub_epi32(t10l, o3l), _mm_sub_epi32(t10h, o3h));
    const __m128i o0l = _mm_add_epi32(_mm_madd_epi16(x13l, k13_o0), _mm_madd_epi16(x57l, k57_o0));
    const __m128i o0h = _mm_add_epi32(_mm_madd_epi16(x13h, k13_o0), _mm_madd_epi16(x57h, k57_o0));
    out[3] = finish(_mm_add_epi32(t13l, o0l), _mm_add_epi32(t13h, o0h));
    out[4] = finish(_mm_sub_epi32(t13l, o0l), _mm_sub_epi32(t13h, o0h));
  }
  {
    // t1 = (d0 - d4) << 13, t2 = 4433 d2 - 10704 d6.
    const __m128i k1 = pair(8192, -8192), k2 = pair(4433, -10704);
    const __m128i k13_o2 = pair(9633, -2259), k57_o2 = pair(-11362, -6436);
    const __m128i k13_o1 = pair(6437, -11362), k57_o1 = pair(2261, 9633);
    const __m128i t1l = _mm_add_epi32(_mm_madd_epi16(x04l, k1), r), t1h = _mm_add_epi32(_mm_madd_epi16(x04h, k1), r);
    const __m128i t2l = _mm_madd_epi16(x26l, k2), t2h = _mm_madd_epi16(x26h, k2);
    const __m128i t11l = _mm_add_epi32(t1l, t2l), t11h = _mm_add_epi32(t1h, t2h);
    const __m128i t12l = _mm_sub_epi32(t1l, t2l), t12h = _mm_sub_epi32(t1h, t2h);
    const __m128i o2l = _mm_add_epi32(_mm_madd_epi16(x13l, k13_o2), _mm_madd_epi16(x57l, k57_o2));
    const __m128i o2h = _mm_add_epi32(_mm_madd_epi16(x13h, k13_o2), _mm_madd_epi16(x57h, k57_o2));
    out[1] = finish(_mm_add_epi32(t11l, o2l), _mm_add_epi32(t11h, o2h));
    out[6] = finish(_mm_sub_epi32(t11l, o2l), _mm_sub_epi32(t11h, o2h));
    const __m128i o1l = _mm_add_epi32(_mm_madd_epi16(x13l, k13_o1), _mm_madd_epi16(x57l, k57_o1));
    const __m128i o1h = _mm_add_epi32(_mm_madd_epi16(x13h, k13_o1), _mm_madd_epi16(x57h, k57_o1));
    out[2] = finish(_mm_add_epi32(t12l, o1l), _mm_add_epi32(t12h, o1h));
    out[5] = finish(_mm_sub_epi32(t12l, o1l), _mm_sub_epi32(t12h, o1h));
  }
}

// True when every x accumulated as (x + 2^(bits-1)) into `acc` lay in
// [-2^(bits-1), 2^(bits-1)).
template <int Bits>
inline bool fits_signed(__m128i acc) {
  const __m128i high = _mm_srli_epi32(acc, Bits);
  return _mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) == 0xFFFF;
}

// The fast path; false (nothing written) when the block needs the scalar path.
//
// Inputs within [-1024, 1024) (nearly every block of 8-bit data) keep the
// column-pass results within (61,214 x 1,024 + 1,024) / 2^11 < 2^15, so only
// other blocks need the column results checked.
bool idct_fast(const std::int32_t* block, std::uint8_t* out, std::size_t stride) {
  const __m128i bias11 = _mm_set1_epi32(1 << 10);
  __m128i acc = _mm_setzero_si128();
  __m128i rows[8];
  for (int r = 0; r < 8; ++r) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r + 4));
    acc = _mm_or_si128(acc, _mm_or_si128(_mm_add_epi32(lo, bias11), _mm_add_epi32(hi, bias11)));
    rows[r] = _mm_packs_epi32(lo, hi);
  }
  __m128i ws[8];
  if (fits_signed<11>(acc)) {
    // Column pass: lanes are columns, rows[i] is input i; ws[i] is workspace row i.
    idct_pass<11, false>(rows, 1 << 10, ws, acc);
  } else {
    const __m128i bias16 = _mm_set1_epi32(0x8000);
    acc = _mm_setzero_si128();
    for (int i = 0; i < 16; ++i) {
      acc = _mm_or_si128(acc, _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 4 * i)), bias16));
    }
    if (!fits_int16(acc)) return false;
    acc = _mm_setzero_si128();
    idct_pass<11, true>(rows, 1 << 10, ws, acc);
    if (!fits_int16(acc)) return false;
  }

  // Row pass: after the transpose ws[i] holds column i of every workspace
  // row. The level shift of +128 is folded into the rounding term.
  transpose_8x8_epi16(ws);
  idct_pass<18, false>(ws, (1 << 17) + (128 << 18), rows, acc);  // rows[i]: output column i, lanes = rows
  transpose_8x8_epi16(rows);
  for (int r = 0; r < 8; r += 2) {
    const __m128i bytes = _mm_packus_epi16(rows[r], rows[r + 1]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + r * stride), bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (r + 1) * stride), _mm_srli_si128(bytes, 8));
  }
  return true;
}

// Colour conversion of 8 pixels held as 16-bit lanes; results as 16-bit lanes.
inline void ycc_to_rgb_8(__m128i y, __m128i cb, __m128i cr, __m128i& r, __m128i& g, __m128i& b) {
  const __m128i c128 = _mm_set1_epi16(128);
  const __m128i two = _mm_set1_epi16(2);
  const __m128i x = _mm_sub_epi16(cb, c128);
  const __m128i z = _mm_sub_epi16(cr, c128);
  // 91881 z = 65536 z + 26345 z, so R = Y + z + ((26345 z + 32768) >> 16);
  // the rounding term enters the multiply-add as 2 x 16384.
  const __m128i kr = pair(26345, 16384);
  // -46802 z = -65536 z + 18734 z: G = Y - z + ((-22554 x + 18734 z + 32768) >> 16).
  const __m128i kg = pair(-22554, 18734);
  // 116130 x = 131072 x - 14942 x: B = Y + 2x + ((-14942 x + 32768) >> 16).
  const __m128i kb = pair(-14942, 16384);
  const __m128i half = _mm_set1_epi32(32768);

  const __m128i z2lo = _mm_unpacklo_epi16(z, two), z2hi = _mm_unpackhi_epi16(z, two);
  const __m128i x2lo = _mm_unpacklo_epi16(x, two), x2hi = _mm_unpackhi_epi16(x, two);
  const __m128i xzlo = _mm_unpacklo_epi16(x, z), xzhi = _mm_unpackhi_epi16(x, z);

  const __m128i rr =
      _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(z2lo, kr), 16), _mm_srai_epi32(_mm_madd_epi16(z2hi, kr), 16));
  const __m128i gg = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(xzlo, kg), half), 16),
                                     _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(xzhi, kg), half), 16));
  const __m128i bb =
      _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(x2lo, kb), 16), _mm_srai_epi32(_mm_madd_epi16(x2hi, kb), 16));
  r = _mm_add_epi16(_mm_add_epi16(y, z), rr);
  g = _mm_add_epi16(_mm_sub_epi16(y, z), gg);
  b = _mm_add_epi16(_mm_add_epi16(y, _mm_add_epi16(x, x)), bb);
}

// Interleaves 16 R, G and B bytes into 48 bytes at `out` with overlapping
// 8-byte stores: the caller guarantees 2 writable bytes past the 48 (they are
// rewritten afterwards by the pixels that follow).
inline void store_rgb_16(__m128i r, __m128i g, __m128i b, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rg_lo = _mm_unpacklo_epi8(r, g);
  const __m128i rg_hi = _mm_unpackhi_epi8(r, g);
  const __m128i bz_lo = _mm_unpacklo_epi8(b, zero);
  const __m128i bz_hi = _mm_unpackhi_epi8(b, zero);
  // Pixels as 32-bit R, G, B, 0 words, two per 64-bit lane.
  const __m128i px[4] = {_mm_unpacklo_epi16(rg_lo, bz_lo), _mm_unpackhi_epi16(rg_lo, bz_lo),
                         _mm_unpacklo_epi16(rg_hi, bz_hi), _mm_unpackhi_epi16(rg_hi, bz_hi)};
  const __m128i low = _mm_set1_epi64x(0x0000000000FFFFFFLL);
  const __m128i high = _mm_set1_epi64x(0x0000FFFFFF000000LL);
  for (int i = 0; i < 4; ++i) {
    // Each lane becomes the 6 bytes of its two pixels.
    const __m128i six = _mm_or_si128(_mm_and_si128(px[i], low), _mm_and_si128(_mm_srli_epi64(px[i], 8), high));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12 * i), six);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12 * i + 6), _mm_unpackhi_epi64(six, six));
  }
}

inline void interleave_rgb(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b, std::size_t n,
                           std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    out[3 * i] = r[i];
    out[3 * i + 1] = g[i];
    out[3 * i + 2] = b[i];
  }
}

}  // namespace

void jpeg_idct_islow_to_plane(const std::int32_t* block, std::uint8_t* out, std::size_t stride) {
  if (idct_fast(block, out, stride)) return;
  std::int32_t copy[64];
  std::int32_t workspace[64];
  std::memcpy(copy, block, sizeof copy);
  jpeg_idct_islow_scalar(copy, workspace);
  for (std::size_t r = 0; r < 8; ++r) {
    for (std::size_t c = 0; c < 8; ++c) out[r * stride + c] = static_cast<std::uint8_t>(copy[r * 8 + c]);
  }
}

void jpeg_idct_islow(std::span<std::int32_t, 64> block, std::span<std::int32_t, 64> workspace) {
  std::uint8_t samples[64];
  if (!idct_fast(block.data(), samples, 8)) {
    jpeg_idct_islow_scalar(block, workspace);
    return;
  }
  for (std::size_t i = 0; i < 64; ++i) block[i] = samples[i];
}

void convert_jpeg_color_rows(std::span<const std::uint8_t> y, std::span<const std::uint8_t> cb,
                             std::span<const std::uint8_t> cr, std::span<std::uint8_t> out) {
  const std::size_t n = std::min({y.size(), cb.size(), cr.size(), out.size() / 3});
  const __m128i zero = _mm_setzero_si128();
  alignas(16) std::uint8_t rgb[3][16];
  static const bool avx2 = jpeg_row_kernels_use_avx2();
  std::size_t i = avx2 ? convert_jpeg_color_rows_avx2(y, cb, cr, out) : 0;
  // Groups of 16 with at least one more pixel behind them, which absorbs the
  // overlapping stores.
  for (; i + 17 <= n; i += 16) {
    const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y.data() + i));
    const __m128i cbv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb.data() + i));
    const __m128i crv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr.data() + i));
    __m128i r0, g0, b0, r1, g1, b1;
    ycc_to_rgb_8(_mm_unpacklo_epi8(yv, zero), _mm_unpacklo_epi8(cbv, zero), _mm_unpacklo_epi8(crv, zero), r0, g0, b0);
    ycc_to_rgb_8(_mm_unpackhi_epi8(yv, zero), _mm_unpackhi_epi8(cbv, zero), _mm_unpackhi_epi8(crv, zero), r1, g1, b1);
    store_rgb_16(_mm_packus_epi16(r0, r1), _mm_packus_epi16(g0, g1), _mm_packus_epi16(b0, b1), out.data() + 3 * i);
  }
  if (i + 16 <= n) {
    const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y.data() + i));
    const __m128i cbv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb.data() + i));
    const __m128i crv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr.data() + i));
    __m128i r0, g0, b0, r1, g1, b1;
    ycc_to_rgb_8(_mm_unpacklo_epi8(yv, zero), _mm_unpacklo_epi8(cbv, zero), _mm_unpacklo_epi8(crv, zero), r0, g0, b0);
    ycc_to_rgb_8(_mm_unpackhi_epi8(yv, zero), _mm_unpackhi_epi8(cbv, zero), _mm_unpackhi_epi8(crv, zero), r1, g1, b1);
    _mm_store_si128(reinterpret_cast<__m128i*>(rgb[0]), _mm_packus_epi16(r0, r1));
    _mm_store_si128(reinterpret_cast<__m128i*>(rgb[1]), _mm_packus_epi16(g0, g1));
    _mm_store_si128(reinterpret_cast<__m128i*>(rgb[2]), _mm_packus_epi16(b0, b1));
    interleave_rgb(rgb[0], rgb[1], rgb[2], 16, out.data() + 3 * i);
    i += 16;
  }
  if (i + 8 <= n) {
    const __m128i yv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y.data() + i));
    const __m128i cbv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb.data() + i));
    const __m128i crv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr.data() + i));
    __m128i r0, g0, b0;
    ycc_to_rgb_8(_mm_unpacklo_epi8(yv, zero), _mm_unpacklo_epi8(cbv, zero), _mm_unpacklo_epi8(crv, zero), r0, g0, b0);
    _mm_store_si128(reinterpret_cast<__m128i*>(rgb[0]), _mm_packus_epi16(r0, zero));
    _mm_store_si128(reinterpret_cast<__m128i*>(rgb[1]), _mm_packus_epi16(g0, zero));
    _mm_store_si128(reinterpret_cast<__m128i*>(rgb[2]), _mm_packus_epi16(b0, zero));
    interleave_rgb(rgb[0], rgb[1], rgb[2], 8, out.data() + 3 * i);
    i += 8;
  }
  if (i < n) {
    convert_jpeg_color_rows_scalar(y.subspan(i, n - i), cb.subspan(i, n - i), cr.subspan(i, n - i),
                                   out.subspan(3 * i, 3 * (n - i)));
  }
}

bool jpeg_row_kernels_use_avx2() { return support::tier_at_least(support::SimdTier::Avx2); }

// The interior runs eight column sums per step.
void upsample_jpeg_row_h2v2(const std::uint8_t* n, const std::uint8_t* f, std::size_t w, std::uint16_t* colsum,
                       std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 8 <= w; i += 8) {
    const __m128i nn = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(n + i)), zero);
    const __m128i ff = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f + i)), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(colsum + i),
                     _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(nn, nn), nn), ff));
  }
  for (; i < w; ++i) colsum[i] = static_cast<std::uint16_t>(3 * n[i] + f[i]);
  if (w == 1) {
    out[0] = static_cast<std::uint8_t>((4 * colsum[0] + 8) >> 4);
    out[1] = static_cast<std::uint8_t>((4 * colsum[0] + 7) >> 4);
    return;
  }
  out[0] = static_cast<std::uint8_t>((4 * colsum[0] + 8) >> 4);
  out[1] = static_cast<std::uint8_t>((3 * colsum[0] + colsum[1] + 7) >> 4);
  const __m128i eight = _mm_set1_epi16(8);
  const __m128i seven = _mm_set1_epi16(7);
  i = 1;
  for (; i + 9 <= w; i += 8) {
    const __m128i mid = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colsum + i));
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colsum + i - 1));
    const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colsum + i + 1));
    const __m128i three = _mm_add_epi16(_mm_add_epi16(mid, mid), mid);
    const __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(three, left), eight), 4);
    const __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(three, right), seven), 4);
    const __m128i bytes = _mm_packus_epi16(_mm_unpacklo_epi16(even, odd), _mm_unpackhi_epi16(even, odd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), bytes);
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
