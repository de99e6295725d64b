// AVX2 forms of the encoder kernels, chosen at run time where the processor
// has the instructions. Each 256-bit vector holds in its two 128-bit halves
// what one SSE2 vector of kernels.cpp holds, for two groups at once, and
// every lane computes exactly the integer formulas of the scalar forms.
#include "codecs/jpeg/encode/kernels.hpp"
#include "support/invariant.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>
#define MAVREL_JPEG_AVX2_BUILD 1
#endif

namespace mavrel::codecs::jpeg {

#if MAVREL_JPEG_AVX2_BUILD

bool has_avx2_encoder_kernels() { return support::tier_at_least(support::SimdTier::Avx2); }

namespace {

MAVREL_TARGET_AVX2 inline __m256i pair_constant(std::int16_t a, std::int16_t b) {
  return _mm256_set1_epi32(static_cast<std::int32_t>(
      (static_cast<std::uint32_t>(static_cast<std::uint16_t>(b)) << 16) | static_cast<std::uint16_t>(a)));
}

// a x ca + b x cb per lane, as two 32-bit halves (the low and high four
// 16-bit lanes of each 128-bit half).
struct Wide {
  __m256i lo, hi;
};
MAVREL_TARGET_AVX2 inline Wide madd_pair(__m256i a, __m256i b, __m256i constants) {
  return {_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), constants),
          _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), constants)};
}
template <int N>
MAVREL_TARGET_AVX2 inline Wide descale(Wide x) {
  const __m256i round = _mm256_set1_epi32(1 << (N - 1));
  return {_mm256_srai_epi32(_mm256_add_epi32(x.lo, round), N), _mm256_srai_epi32(_mm256_add_epi32(x.hi, round), N)};
}
MAVREL_TARGET_AVX2 inline __m256i narrow(Wide x) { return _mm256_packs_epi32(x.lo, x.hi); }

MAVREL_TARGET_AVX2 inline Wide combine(__m256i p45lo, __m256i p45hi, __m256i p67lo, __m256i p67hi, std::int16_t c4,
                                       std::int16_t c5, std::int16_t c6, std::int16_t c7) {
  const __m256i k45 = pair_constant(c4, c5), k67 = pair_constant(c6, c7);
  return {_mm256_add_epi32(_mm256_madd_epi16(p45lo, k45), _mm256_madd_epi16(p67lo, k67)),
          _mm256_add_epi32(_mm256_madd_epi16(p45hi, k45), _mm256_madd_epi16(p67hi, k67))};
}

// The butterfly of forward_dct_x4 (kernels.cpp) with the same expanded
// constants, on eight 16-lane vectors.
struct Butterfly {
  Wide o[8];
  __m256i o0_row, o4_row;
};

template <bool RowPass>
MAVREL_TARGET_AVX2 inline Butterfly butterfly(const __m256i d[8]) {
  constexpr int N = RowPass ? 11 : 15;
  const __m256i tmp0 = _mm256_add_epi16(d[0], d[7]), tmp7 = _mm256_sub_epi16(d[0], d[7]);
  const __m256i tmp1 = _mm256_add_epi16(d[1], d[6]), tmp6 = _mm256_sub_epi16(d[1], d[6]);
  const __m256i tmp2 = _mm256_add_epi16(d[2], d[5]), tmp5 = _mm256_sub_epi16(d[2], d[5]);
  const __m256i tmp3 = _mm256_add_epi16(d[3], d[4]), tmp4 = _mm256_sub_epi16(d[3], d[4]);
  const __m256i tmp10 = _mm256_add_epi16(tmp0, tmp3), tmp13 = _mm256_sub_epi16(tmp0, tmp3);
  const __m256i tmp11 = _mm256_add_epi16(tmp1, tmp2), tmp12 = _mm256_sub_epi16(tmp1, tmp2);
  Butterfly out;
  if constexpr (RowPass) {
    out.o0_row = _mm256_slli_epi16(_mm256_add_epi16(tmp10, tmp11), 2);
    out.o4_row = _mm256_slli_epi16(_mm256_sub_epi16(tmp10, tmp11), 2);
  } else {
    out.o[0] = descale<2>(madd_pair(tmp10, tmp11, pair_constant(1, 1)));
    out.o[4] = descale<2>(madd_pair(tmp10, tmp11, pair_constant(1, -1)));
  }
  out.o[2] = descale<N>(madd_pair(tmp12, tmp13, pair_constant(4433, 4433 + 6270)));
  out.o[6] = descale<N>(madd_pair(tmp12, tmp13, pair_constant(4433 - 15137, 4433)));
  const __m256i p45lo = _mm256_unpacklo_epi16(tmp4, tmp5), p45hi = _mm256_unpackhi_epi16(tmp4, tmp5);
  const __m256i p67lo = _mm256_unpacklo_epi16(tmp6, tmp7), p67hi = _mm256_unpackhi_epi16(tmp6, tmp7);
  out.o[7] = descale<N>(combine(p45lo, p45hi, p67lo, p67hi, 2446 - 7373 - 16069 + 9633, 9633, -16069 + 9633,
                                -7373 + 9633));
  out.o[5] = descale<N>(combine(p45lo, p45hi, p67lo, p67hi, 9633, 16819 - 20995 - 3196 + 9633, -20995 + 9633,
                                -3196 + 9633));
  out.o[3] = descale<N>(combine(p45lo, p45hi, p67lo, p67hi, -16069 + 9633, -20995 + 9633,
                                25172 - 20995 - 16069 + 9633, 9633));
  out.o[1] = descale<N>(combine(p45lo, p45hi, p67lo, p67hi, -7373 + 9633, -3196 + 9633, 9633,
                                12299 - 7373 - 3196 + 9633));
  return out;
}

// Two 16-byte pieces as the halves of one vector.
MAVREL_TARGET_AVX2 inline __m256i load_halves(const void* low, const void* high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(low))),
                                 _mm_loadu_si128(static_cast<const __m128i*>(high)), 1);
}

// Sixteen packed RGB pixels (48 bytes, nothing beyond them read) as three
// vectors of 16-bit samples, pixels 0..7 in the low half and 8..15 in the
// high half.
struct Rgb16 {
  __m256i r, g, b;
};

// Byte shuffle controls: channel c of pixels 0..3 of each half (from the
// first load) or of pixels 4..7 (from the second, whose high half starts 4
// bytes early) into 16-bit lanes, the other lanes zero.
struct alignas(32) ShuffleControl {
  std::int8_t c[32];
};
constexpr ShuffleControl pixel_control(int channel, bool second) {
  ShuffleControl out{};
  for (int half = 0; half < 2; ++half) {
    const int shift = second && half == 1 ? 4 : 0;
    for (int i = 0; i < 8; ++i) {
      const bool take = (i >= 4) == second;
      out.c[16 * half + 2 * i] = take ? static_cast<std::int8_t>(shift + 3 * (i % 4) + channel) : -1;
      out.c[16 * half + 2 * i + 1] = -1;
    }
  }
  return out;
}
constexpr ShuffleControl PIXEL_CONTROLS[3][2] = {{pixel_control(0, false), pixel_control(0, true)},
                                                 {pixel_control(1, false), pixel_control(1, true)},
                                                 {pixel_control(2, false), pixel_control(2, true)}};

MAVREL_TARGET_AVX2 inline Rgb16 load16_pixels(const std::uint8_t* p) {
  // Low halves: pixels 0..3 and 4..7 from offsets 0 and 12; high halves:
  // pixels 8..11 from offset 24 and 12..15 from offset 32 (4 bytes in).
  const __m256i first = load_halves(p, p + 24);
  const __m256i second = load_halves(p + 12, p + 32);
  __m256i v[3];
  for (int ch = 0; ch < 3; ++ch) {
    const __m256i c0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(PIXEL_CONTROLS[ch][0].c));
    const __m256i c1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(PIXEL_CONTROLS[ch][1].c));
    v[ch] = _mm256_or_si256(_mm256_shuffle_epi8(first, c0), _mm256_shuffle_epi8(second, c1));
  }
  return {v[0], v[1], v[2]};
}

// The conversion of kernels.cpp (the same rewritten sums) on 16 pixels.
struct Ycc16 {
  __m256i y, cb, cr;
};
MAVREL_TARGET_AVX2 inline __m256i weighted(__m256i a, __m256i b, std::int16_t ca, std::int16_t cb,
                                           std::int32_t offset) {
  const __m256i k = pair_constant(ca, cb);
  const __m256i o = _mm256_set1_epi32(offset);
  const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), k), o), 16);
  const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), k), o), 16);
  return _mm256_packs_epi32(lo, hi);
}
MAVREL_TARGET_AVX2 inline Ycc16 convert(const Rgb16& p) {
  const __m256i y = _mm256_add_epi16(
      p.g, weighted(_mm256_sub_epi16(p.r, p.g), _mm256_sub_epi16(p.b, p.g), 19595, 7471, 32768));
  const __m256i cb = weighted(_mm256_sub_epi16(p.r, p.b), _mm256_sub_epi16(p.g, p.b), -11059, -21709, 8421375);
  const __m256i cr = weighted(_mm256_sub_epi16(p.g, p.r), _mm256_sub_epi16(p.b, p.r), -27439, -5329, 8421375);
  return {y, cb, cr};
}

// Eight 2 x 2 averages (bias 1 at even outputs, 2 at odd ones) from the
// vertical sums of 16 columns, 32-bit, outputs 0..3 in the low half.
MAVREL_TARGET_AVX2 inline __m256i average_2x2(__m256i sums) {
  const __m256i bias = _mm256_set_epi32(2, 1, 2, 1, 2, 1, 2, 1);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(sums, _mm256_set1_epi16(1)), bias), 2);
}

}  // namespace

MAVREL_TARGET_AVX2 void rgb_to_ycbcr420_rows_avx2(const std::uint8_t* upper, const std::uint8_t* lower,
                                                  std::size_t tiles, std::uint8_t* y_upper, std::uint8_t* y_lower,
                                                  std::uint8_t* cb, std::uint8_t* cr) {
  for (std::size_t t = 0; t < tiles; ++t) {
    const Ycc16 a = convert(load16_pixels(upper + 48 * t));
    const Ycc16 b = convert(load16_pixels(lower + 48 * t));
    // Upper samples 0..7, lower 0..7 | upper 8..15, lower 8..15, reordered
    // into the upper row's 16 and the lower row's 16.
    const __m256i y = _mm256_permute4x64_epi64(_mm256_packus_epi16(a.y, b.y), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_upper + 16 * t), _mm256_castsi256_si128(y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_lower + 16 * t), _mm256_extracti128_si256(y, 1));
    // Cb 0..3, Cr 0..3 | Cb 4..7, Cr 4..7, reordered into Cb 0..7 | Cr 0..7.
    const __m256i chroma = _mm256_permute4x64_epi64(
        _mm256_packs_epi32(average_2x2(_mm256_add_epi16(a.cb, b.cb)), average_2x2(_mm256_add_epi16(a.cr, b.cr))),
        0xD8);
    const __m256i bytes = _mm256_packus_epi16(chroma, chroma);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + 8 * t), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + 8 * t), _mm256_extracti128_si256(bytes, 1));
  }
}

MAVREL_TARGET_AVX2 void transform_group_pair_avx2(const std::uint8_t* const rows_a[8],
                                                  const std::uint8_t* const rows_b[8], const QuantizerX4& quantizer_a,
                                                  const QuantizerX4& quantizer_b, CoefficientPacket& a,
                                                  CoefficientPacket& b) {
  // Level-shifted samples, 16-bit: w[r][i] holds columns 2i and 2i + 1 of
  // row r, four blocks each (lanes j and 4 + j), group a in the low half.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bias = _mm256_set1_epi16(128);
  __m256i w[8][4];
  for (int r = 0; r < 8; ++r) {
    const __m256i x = load_halves(rows_a[r], rows_b[r]);            // blocks 0, 1
    const __m256i y = load_halves(rows_a[r] + 16, rows_b[r] + 16);  // blocks 2, 3
    const __m256i t0 = _mm256_unpacklo_epi8(x, y);
    const __m256i t1 = _mm256_unpackhi_epi8(x, y);
    const __m256i u0 = _mm256_unpacklo_epi8(t0, t1);  // columns 0..3, blocks interleaved
    const __m256i u1 = _mm256_unpackhi_epi8(t0, t1);  // columns 4..7
    w[r][0] = _mm256_sub_epi16(_mm256_unpacklo_epi8(u0, zero), bias);
    w[r][1] = _mm256_sub_epi16(_mm256_unpackhi_epi8(u0, zero), bias);
    w[r][2] = _mm256_sub_epi16(_mm256_unpacklo_epi8(u1, zero), bias);
    w[r][3] = _mm256_sub_epi16(_mm256_unpackhi_epi8(u1, zero), bias);
  }
  // Row pass, rows 2p and 2p + 1 of the four blocks per half.
  __m256i rows[4][8];
  for (int p = 0; p < 4; ++p) {
    __m256i d[8];
    for (int i = 0; i < 4; ++i) {
      d[2 * i] = _mm256_unpacklo_epi64(w[2 * p][i], w[2 * p + 1][i]);
      d[2 * i + 1] = _mm256_unpackhi_epi64(w[2 * p][i], w[2 * p + 1][i]);
    }
    const Butterfly bf = butterfly<true>(d);
    rows[p][0] = bf.o0_row;
    rows[p][4] = bf.o4_row;
    for (int k : {1, 2, 3, 5, 6, 7}) rows[p][k] = narrow(bf.o[k]);
  }
  // Column pass, columns k and k + 1 per half, each output quantised as it
  // comes: coefficients 8v + k and 8v + k + 1 are the eight packet entries
  // from 4 (8v + k) on.
  for (int k = 0; k < 8; k += 2) {
    __m256i d[8];
    for (int p = 0; p < 4; ++p) {
      d[2 * p] = _mm256_unpacklo_epi64(rows[p][k], rows[p][k + 1]);
      d[2 * p + 1] = _mm256_unpackhi_epi64(rows[p][k], rows[p][k + 1]);
    }
    const Butterfly bf = butterfly<false>(d);
    for (int v = 0; v < 8; ++v) {
      const std::size_t i = 4 * static_cast<std::size_t>(8 * v + k);
      const __m256i x = narrow(bf.o[v]);
      const __m256i divisor = load_halves(quantizer_a.divisor.data() + i, quantizer_b.divisor.data() + i);
      const __m256i half = load_halves(quantizer_a.half.data() + i, quantizer_b.half.data() + i);
      const __m256i reciprocal =
          load_halves(quantizer_a.reciprocal16.data() + i, quantizer_b.reciprocal16.data() + i);
      const __m256i sign = _mm256_srai_epi16(x, 15);
      const __m256i n = _mm256_add_epi16(_mm256_sub_epi16(_mm256_xor_si256(x, sign), sign), half);
      __m256i q = _mm256_mulhi_epu16(n, reciprocal);
      const __m256i remainder = _mm256_sub_epi16(n, _mm256_mullo_epi16(q, divisor));
      q = _mm256_sub_epi16(q, _mm256_cmpgt_epi16(remainder, _mm256_sub_epi16(divisor, _mm256_set1_epi16(1))));
      q = _mm256_sub_epi16(_mm256_xor_si256(q, sign), sign);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(a.data() + i), _mm256_castsi256_si128(q));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(b.data() + i), _mm256_extracti128_si256(q, 1));
    }
  }
}

#else

bool has_avx2_encoder_kernels() { return false; }

void transform_group_pair_avx2(const std::uint8_t* const[8], const std::uint8_t* const[8], const QuantizerX4&,
                               const QuantizerX4&, CoefficientPacket&, CoefficientPacket&) {
  throw InvariantFailure("AVX2 JPEG transform called without AVX2");
}

void rgb_to_ycbcr420_rows_avx2(const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*, std::uint8_t*,
                               std::uint8_t*, std::uint8_t*) {
  throw InvariantFailure("AVX2 JPEG colour conversion called without AVX2");
}

#endif

}  // namespace mavrel::codecs::jpeg
