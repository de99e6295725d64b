// The AVX-512 twins of the table row. With F, BW and VL: the 128-bit twin's
// slices and selections on 64 bytes at a time (lut_rows_impl.hpp). With
// VBMI: a 256-entry byte table is four 64-byte registers; two two-register
// permutes look up the low and high halves for 64 bytes at once and the
// index's top bit picks between them. Rows of several bands look up every
// band's table and keep, per lane, the one of the lane's band; the tail runs
// through masked loads and stores. Both give the reference's bytes.
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
// GCC 12's AVX-512 intrinsics pass a deliberately undefined register
// (`__m512i __Y = __Y;`) as the unused source of their unmasked forms, which
// its own -Wmaybe-uninitialized flags wherever they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "support/byte_lanes_512.hpp"
#include "compute/pool_cpu/ops/lut_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void lut_row_avx512(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const LutTables& t) {
  lut_row_lanes<support::Lanes512>(in, out, n, t);
}

void ramp_row_avx512(const std::uint8_t* grey, std::uint8_t* out, std::size_t n, const LutTables& t) {
  ramp_row_lanes<support::Lanes512>(grey, out, n, t);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET

namespace mavrel::compute::pool_cpu {
namespace {

struct Table256 {
  __m512i q[4];
};

MAVREL_TARGET_AVX512_ICL inline Table256 load_table(const std::uint8_t* t) {
  Table256 r;
  for (int k = 0; k < 4; ++k) r.q[k] = _mm512_loadu_si512(t + 64 * k);
  return r;
}

MAVREL_TARGET_AVX512_ICL inline __m512i lookup(const Table256& t, __m512i idx) {
  const __m512i lo = _mm512_permutex2var_epi8(t.q[0], idx, t.q[1]);
  const __m512i hi = _mm512_permutex2var_epi8(t.q[2], idx, t.q[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), lo, hi);
}

// Lane k of a vector whose first byte has phase p (its offset from a pixel
// boundary modulo B) belongs to band (p + k) mod B: the lanes of band b.
template <std::size_t B>
constexpr __mmask64 band_lanes(std::size_t p, std::size_t b) {
  __mmask64 m = 0;
  for (std::size_t k = 0; k < 64; ++k) {
    if ((p + k) % B == b) m |= __mmask64{1} << k;
  }
  return m;
}

// The lookup of 64 bytes whose lanes belong to the bands `lanes` gives.
template <std::size_t B>
MAVREL_TARGET_AVX512_ICL inline __m512i lookup_bands(const std::array<Table256, B>& t,
                                                     const std::array<__mmask64, B>& lanes, __m512i idx) {
  __m512i r = lookup(t[0], idx);
  for (std::size_t b = 1; b < B; ++b) r = _mm512_mask_blend_epi8(lanes[b], r, lookup(t[b], idx));
  return r;
}

template <std::size_t B>
MAVREL_TARGET_AVX512_ICL void lut_row_bands(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                                            const std::uint8_t* table) {
  std::array<Table256, B> t;
  for (std::size_t b = 0; b < B; ++b) t[b] = load_table(table + 256 * b);
  // Vectors of 64 bytes start at phase (64 j) mod B, which cycles through B
  // values for B = 3 and stays 0 for B = 1, 2, 4.
  constexpr std::size_t PHASES = 64 % B == 0 ? 1 : B;
  std::array<std::array<__mmask64, B>, PHASES> lanes{};
  for (std::size_t p = 0; p < PHASES; ++p) {
    for (std::size_t b = 0; b < B; ++b) lanes[p][b] = band_lanes<B>((64 * p) % B, b);
  }
  std::size_t i = 0;
  std::size_t phase = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i idx = _mm512_loadu_si512(in + i);
    _mm512_storeu_si512(out + i, lookup_bands<B>(t, lanes[phase], idx));
    if (++phase == PHASES) phase = 0;
  }
  if (i < n) {
    const __mmask64 m = (__mmask64{1} << (n - i)) - 1;  // n - i < 64
    const __m512i idx = _mm512_maskz_loadu_epi8(m, in + i);
    _mm512_mask_storeu_epi8(out + i, m, lookup_bands<B>(t, lanes[phase], idx));
  }
}

}  // namespace

MAVREL_TARGET_AVX512_ICL void ramp_row_avx512_icl(const std::uint8_t* grey, std::uint8_t* out, std::size_t n,
                                                  const LutTables& t) {
  const Table256 t0 = load_table(t.entries.data());
  const Table256 t1 = load_table(t.entries.data() + 256);
  const Table256 t2 = load_table(t.entries.data() + 512);
  const PlaneJoin<support::Lanes512> planes;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i g = _mm512_loadu_si512(grey + i);
    planes.store(out + 3 * i, lookup(t0, g), lookup(t1, g), lookup(t2, g));
  }
  ramp_row_scalar(grey + i, out + 3 * i, n - i, t);
}

MAVREL_TARGET_AVX512_ICL void lut_row_avx512_icl(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                                                 const LutTables& t) {
  const std::uint8_t* table = t.entries.data();
  if (t.uniform) return lut_row_bands<1>(in, out, n, table);
  switch (t.bands) {
    case 2: return lut_row_bands<2>(in, out, n, table);
    case 3: return lut_row_bands<3>(in, out, n, table);
    default: return lut_row_bands<4>(in, out, n, table);
  }
}

}  // namespace mavrel::compute::pool_cpu
#endif
