// Vector forms of the encoder kernels (SSE2 on x86-64; elsewhere they fall
// back to the scalar forms). Every routine computes exactly the integer
// formulas of its scalar twin.
#include "codecs/jpeg/encode/kernels.hpp"

#include <algorithm>
#include <cstring>

#include "codecs/jpeg/encode/huffman.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <emmintrin.h>
#define MAVREL_JPEG_SSE2 1
#endif

namespace mavrel::codecs::jpeg {

QuantizerX4 prepare_quantizer_x4(const QuantizerTable& quantizer) {
  QuantizerX4 q;
  for (std::size_t k = 0; k < 64; ++k) {
    for (std::size_t j = 0; j < 4; ++j) {
      q.divisor[4 * k + j] = static_cast<std::int16_t>(quantizer.divisor[k]);
      q.half[4 * k + j] = static_cast<std::int16_t>(quantizer.divisor[k] / 2);
      // floor(2^16 / d) equals the high half of ceil(2^32 / d) for every
      // divisor from 8 to 2040.
      q.reciprocal16[4 * k + j] = static_cast<std::uint16_t>(quantizer.reciprocal[k] >> 16);
    }
  }
  return q;
}

#if MAVREL_JPEG_SSE2

namespace {

inline __m128i pair_constant(std::int16_t a, std::int16_t b) {
  return _mm_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(b)) << 16) |
                                                  static_cast<std::uint16_t>(a)));
}

// a x ca + b x cb per lane, as two 4-lane 32-bit halves.
struct Wide {
  __m128i lo, hi;
};
inline Wide madd_pair(__m128i a, __m128i b, __m128i constants) {
  return {_mm_madd_epi16(_mm_unpacklo_epi16(a, b), constants), _mm_madd_epi16(_mm_unpackhi_epi16(a, b), constants)};
}
inline Wide add(Wide x, Wide y) { return {_mm_add_epi32(x.lo, y.lo), _mm_add_epi32(x.hi, y.hi)}; }
template <int N>
inline Wide descale(Wide x) {
  const __m128i round = _mm_set1_epi32(1 << (N - 1));
  return {_mm_srai_epi32(_mm_add_epi32(x.lo, round), N), _mm_srai_epi32(_mm_add_epi32(x.hi, round), N)};
}
inline __m128i narrow(Wide x) { return _mm_packs_epi32(x.lo, x.hi); }

// The butterfly on eight 8-lane 16-bit vectors. The rotations are expanded
// into one multiply-add per input pair; in exact integer arithmetic
// (z1 + z3 and friends) these are the same sums as the reference's, and no
// 32-bit sum overflows for 8-bit samples. Wide outputs (before narrowing)
// are produced for o1..o3, o5..o7 always, and for o0, o4 in the column pass.
struct Butterfly {
  Wide o[8];
  __m128i o0_row, o4_row;
};

template <bool RowPass>
inline Butterfly butterfly(const __m128i d[8]) {
  constexpr int N = RowPass ? 11 : 15;
  const __m128i tmp0 = _mm_add_epi16(d[0], d[7]), tmp7 = _mm_sub_epi16(d[0], d[7]);
  const __m128i tmp1 = _mm_add_epi16(d[1], d[6]), tmp6 = _mm_sub_epi16(d[1], d[6]);
  const __m128i tmp2 = _mm_add_epi16(d[2], d[5]), tmp5 = _mm_sub_epi16(d[2], d[5]);
  const __m128i tmp3 = _mm_add_epi16(d[3], d[4]), tmp4 = _mm_sub_epi16(d[3], d[4]);
  const __m128i tmp10 = _mm_add_epi16(tmp0, tmp3), tmp13 = _mm_sub_epi16(tmp0, tmp3);
  const __m128i tmp11 = _mm_add_epi16(tmp1, tmp2), tmp12 = _mm_sub_epi16(tmp1, tmp2);
  Butterfly out;
  if constexpr (RowPass) {
    out.o0_row = _mm_slli_epi16(_mm_add_epi16(tmp10, tmp11), 2);
    out.o4_row = _mm_slli_epi16(_mm_sub_epi16(tmp10, tmp11), 2);
  } else {
    out.o[0] = descale<2>(madd_pair(tmp10, tmp11, pair_constant(1, 1)));
    out.o[4] = descale<2>(madd_pair(tmp10, tmp11, pair_constant(1, -1)));
  }
  // o2 = z1 + 6270 tmp13, o6 = z1 - 15137 tmp12 with z1 = 4433 (tmp12 + tmp13).
  out.o[2] = descale<N>(madd_pair(tmp12, tmp13, pair_constant(4433, 4433 + 6270)));
  out.o[6] = descale<N>(madd_pair(tmp12, tmp13, pair_constant(4433 - 15137, 4433)));
  // Odd part: each output as a combination of tmp4..tmp7.
  const __m128i p45lo = _mm_unpacklo_epi16(tmp4, tmp5), p45hi = _mm_unpackhi_epi16(tmp4, tmp5);
  const __m128i p67lo = _mm_unpacklo_epi16(tmp6, tmp7), p67hi = _mm_unpackhi_epi16(tmp6, tmp7);
  auto combine = [&](std::int16_t c4, std::int16_t c5, std::int16_t c6, std::int16_t c7) {
    const __m128i k45 = pair_constant(c4, c5), k67 = pair_constant(c6, c7);
    const Wide w{_mm_add_epi32(_mm_madd_epi16(p45lo, k45), _mm_madd_epi16(p67lo, k67)),
                 _mm_add_epi32(_mm_madd_epi16(p45hi, k45), _mm_madd_epi16(p67hi, k67))};
    return descale<N>(w);
  };
  // o7 = 2446 t4 + z1' + z3', o5 = 16819 t5 + z2' + z4', o3 = 25172 t6 + z2' + z3',
  // o1 = 12299 t7 + z1' + z4', expanded.
  out.o[7] = combine(2446 - 7373 - 16069 + 9633, 9633, -16069 + 9633, -7373 + 9633);
  out.o[5] = combine(9633, 16819 - 20995 - 3196 + 9633, -20995 + 9633, -3196 + 9633);
  out.o[3] = combine(-16069 + 9633, -20995 + 9633, 25172 - 20995 - 16069 + 9633, 9633);
  out.o[1] = combine(-7373 + 9633, -3196 + 9633, 9633, 12299 - 7373 - 3196 + 9633);
  return out;
}

inline __m128i load4(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

void forward_dct_x4(DctGroup& group) {
  std::int32_t* g = group.data();
  // Row pass, two rows (of all four blocks) per vector: lanes 0-3 row 2p,
  // lanes 4-7 row 2p + 1.
  __m128i rows[4][8];
  for (int p = 0; p < 4; ++p) {
    __m128i d[8];
    for (int c = 0; c < 8; ++c) {
      d[c] = _mm_packs_epi32(load4(g + (8 * (2 * p) + c) * 4), load4(g + (8 * (2 * p + 1) + c) * 4));
    }
    const Butterfly b = butterfly<true>(d);
    rows[p][0] = b.o0_row;
    rows[p][4] = b.o4_row;
    for (int k : {1, 2, 3, 5, 6, 7}) rows[p][k] = narrow(b.o[k]);
  }
  // Column pass, two columns per vector: lanes 0-3 column k, lanes 4-7
  // column k + 1.
  for (int k = 0; k < 8; k += 2) {
    __m128i d[8];
    for (int p = 0; p < 4; ++p) {
      d[2 * p] = _mm_unpacklo_epi64(rows[p][k], rows[p][k + 1]);
      d[2 * p + 1] = _mm_unpackhi_epi64(rows[p][k], rows[p][k + 1]);
    }
    const Butterfly b = butterfly<false>(d);
    for (int v = 0; v < 8; ++v) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(g + (8 * v + k) * 4), b.o[v].lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(g + (8 * v + k + 1) * 4), b.o[v].hi);
    }
  }
}

void quantize_group_x4(const DctGroup& group, const QuantizerX4& quantizer, CoefficientPacket& packet) {
  for (std::size_t i = 0; i < 256; i += 8) {
    const __m128i x = _mm_packs_epi32(load4(group.data() + i), load4(group.data() + i + 4));
    const __m128i d = _mm_load_si128(reinterpret_cast<const __m128i*>(quantizer.divisor.data() + i));
    const __m128i half = _mm_load_si128(reinterpret_cast<const __m128i*>(quantizer.half.data() + i));
    const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(quantizer.reciprocal16.data() + i));
    const __m128i sign = _mm_srai_epi16(x, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
    const __m128i n = _mm_add_epi16(magnitude, half);  // below 2^15
    // floor(n x floor(2^16 / d) / 2^16) is floor(n / d) or one less.
    __m128i q = _mm_mulhi_epu16(n, r);
    const __m128i remainder = _mm_sub_epi16(n, _mm_mullo_epi16(q, d));
    q = _mm_sub_epi16(q, _mm_cmpgt_epi16(remainder, _mm_sub_epi16(d, _mm_set1_epi16(1))));
    q = _mm_sub_epi16(_mm_xor_si128(q, sign), sign);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(packet.data() + i), q);
  }
}

void zigzag_packet(const CoefficientPacket& packet, ZigzagPacket& out) {
  const std::int16_t* p = packet.data();
  // Eight zig-zag positions at a time: their four-lane units gathered, then
  // transposed so that each block's eight values lie in one vector.
  for (std::size_t c = 0; c < 8; ++c) {
    __m128i u[8];
    for (std::size_t i = 0; i < 8; ++i) {
      u[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4 * ZIGZAG_ORDER[8 * c + i]));
    }
    const __m128i a = _mm_unpacklo_epi16(u[0], u[1]), b = _mm_unpacklo_epi16(u[2], u[3]);
    const __m128i e = _mm_unpacklo_epi16(u[4], u[5]), f = _mm_unpacklo_epi16(u[6], u[7]);
    const __m128i ab01 = _mm_unpacklo_epi32(a, b), ab23 = _mm_unpackhi_epi32(a, b);
    const __m128i ef01 = _mm_unpacklo_epi32(e, f), ef23 = _mm_unpackhi_epi32(e, f);
    std::int16_t* o = out.v.data() + 8 * c;
    _mm_store_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi64(ab01, ef01));
    _mm_store_si128(reinterpret_cast<__m128i*>(o + 64), _mm_unpackhi_epi64(ab01, ef01));
    _mm_store_si128(reinterpret_cast<__m128i*>(o + 128), _mm_unpacklo_epi64(ab23, ef23));
    _mm_store_si128(reinterpret_cast<__m128i*>(o + 192), _mm_unpackhi_epi64(ab23, ef23));
  }
}

void load_block_group(const std::uint8_t* const rows[8], DctGroup& group) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi16(128);
  for (int r = 0; r < 8; ++r) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r]));       // blocks 0, 1
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + 16));  // blocks 2, 3
    const __m128i t0 = _mm_unpacklo_epi8(a, b);  // a0 c0 a1 c1 ...
    const __m128i t1 = _mm_unpackhi_epi8(a, b);  // b0 d0 b1 d1 ...
    const __m128i u0 = _mm_unpacklo_epi8(t0, t1);  // columns 0..3, blocks interleaved
    const __m128i u1 = _mm_unpackhi_epi8(t0, t1);  // columns 4..7
    const __m128i w[4] = {_mm_sub_epi16(_mm_unpacklo_epi8(u0, zero), bias),
                          _mm_sub_epi16(_mm_unpackhi_epi8(u0, zero), bias),
                          _mm_sub_epi16(_mm_unpacklo_epi8(u1, zero), bias),
                          _mm_sub_epi16(_mm_unpackhi_epi8(u1, zero), bias)};
    std::int32_t* out = group.data() + 8 * r * 4;
    for (int i = 0; i < 4; ++i) {
      // Sign-extend 16 to 32 bits.
      const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(w[i], w[i]), 16);
      const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(w[i], w[i]), 16);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i + 4), hi);
    }
  }
}

namespace {

// Four pixels at p (12 bytes; 16 readable) as one RGBx dword per pixel.
inline __m128i four_pixels(__m128i v) {
  const __m128i s3 = _mm_srli_si128(v, 3), s6 = _mm_srli_si128(v, 6), s9 = _mm_srli_si128(v, 9);
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(v, s3), _mm_unpacklo_epi32(s6, s9));
}

struct Rgb16 {
  __m128i r, g, b;  // 8 pixels, 16-bit lanes
};

// Eight pixels from two groups of four RGBx dwords.
inline Rgb16 split_rgb(__m128i p0, __m128i p1) {
  const __m128i mask = _mm_set1_epi32(0xFF);
  return {_mm_packs_epi32(_mm_and_si128(p0, mask), _mm_and_si128(p1, mask)),
          _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 8), mask), _mm_and_si128(_mm_srli_epi32(p1, 8), mask)),
          _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 16), mask), _mm_and_si128(_mm_srli_epi32(p1, 16), mask))};
}

// Eight pixels from 24 bytes, reading nothing beyond them.
inline Rgb16 load8_pixels(const std::uint8_t* p) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 4);
  return split_rgb(four_pixels(a), four_pixels(b));
}

// The weighted sums of the conversion, rewritten around the identities
// 19595 + 38470 + 7471 = 65536 and 11059 + 21709 = 27439 + 5329 = 32768:
//   Y  = G + ((19595 (R - G) + 7471 (B - G) + 32768) >> 16)
//   Cb = (-11059 (R - B) - 21709 (G - B) + 8421375) >> 16
//   Cr = (-27439 (G - R) - 5329 (B - R) + 8421375) >> 16
// which equal the JFIF formulas exactly.
struct Ycc16 {
  __m128i y, cb, cr;  // 16-bit lanes, 0..255
};
inline __m128i weighted(__m128i a, __m128i b, std::int16_t ca, std::int16_t cb, std::int32_t offset) {
  const __m128i k = pair_constant(ca, cb);
  const __m128i o = _mm_set1_epi32(offset);
  const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), k), o), 16);
  const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), k), o), 16);
  return _mm_packs_epi32(lo, hi);
}
inline Ycc16 convert(const Rgb16& p) {
  const __m128i y = _mm_add_epi16(
      p.g, weighted(_mm_sub_epi16(p.r, p.g), _mm_sub_epi16(p.b, p.g), 19595, 7471, 32768));
  const __m128i cb = weighted(_mm_sub_epi16(p.r, p.b), _mm_sub_epi16(p.g, p.b), -11059, -21709, 8421375);
  const __m128i cr = weighted(_mm_sub_epi16(p.g, p.r), _mm_sub_epi16(p.b, p.r), -27439, -5329, 8421375);
  return {y, cb, cr};
}

inline void store8(std::uint8_t* out, __m128i v16) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v16, v16));
}

// Eight 2 x 2 averages from 16 columns of vertical sums (upper + lower
// sample, 16-bit lanes, columns 0..7 then 8..15): adjacent columns are added,
// the bias 1 or 2 by output position, then shifted by 2.
inline __m128i average_2x2(__m128i sums_lo, __m128i sums_hi) {
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i bias = _mm_set_epi32(2, 1, 2, 1);
  const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(sums_lo, ones), bias), 2);
  const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(sums_hi, ones), bias), 2);
  return _mm_packs_epi32(lo, hi);
}

}  // namespace

YCbCrPlanes rgb_to_ycbcr_planes(std::span<const std::uint8_t> pixels, std::uint64_t width, std::uint64_t height) {
  const auto count = support::checked_mul<std::uint64_t>(width, height);
  invariant(count.has_value(), "capacity overflow");
  YCbCrPlanes planes{std::vector<std::uint8_t>(*count), std::vector<std::uint8_t>(*count),
                     std::vector<std::uint8_t>(*count)};
  const std::uint64_t n = std::min<std::uint64_t>(pixels.size() / 3, *count);
  // Pieces of a multiple of eight pixels: only the last piece has a tail.
  in_pool_pieces(n, std::uint64_t{1} << 16, *count, [&](std::uint64_t begin, std::uint64_t end) {
    std::uint64_t p = begin;
    for (; p + 8 <= end; p += 8) {
      const Ycc16 v = convert(load8_pixels(pixels.data() + 3 * p));
      store8(planes.y.data() + p, v.y);
      store8(planes.cb.data() + p, v.cb);
      store8(planes.cr.data() + p, v.cr);
    }
    for (; p < end; ++p) {
      const YCbCr v = rgb_to_ycbcr_pixel(pixels[3 * p], pixels[3 * p + 1], pixels[3 * p + 2]);
      planes.y[p] = v.y;
      planes.cb[p] = v.cb;
      planes.cr[p] = v.cr;
    }
  });
  return planes;
}

void rgb_to_ycbcr420_16x2(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out) {
  // Pixels 12..15 are read from offset 32 and shifted, so nothing past the
  // 48 bytes is touched.
  auto load16 = [](const std::uint8_t* p, Rgb16& first, Rgb16& second) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24));
    const __m128i d = _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), 4);
    first = split_rgb(four_pixels(a), four_pixels(b));
    second = split_rgb(four_pixels(c), four_pixels(d));
  };
  Rgb16 u0, u1, l0, l1;
  load16(upper, u0, u1);
  load16(lower, l0, l1);
  const Ycc16 a = convert(u0), b = convert(u1), c = convert(l0), d = convert(l1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a.y, b.y));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_packus_epi16(c.y, d.y));
  store8(out + 32, average_2x2(_mm_add_epi16(a.cb, c.cb), _mm_add_epi16(b.cb, d.cb)));
  store8(out + 40, average_2x2(_mm_add_epi16(a.cr, c.cr), _mm_add_epi16(b.cr, d.cr)));
}

void downsample_row_2x2(const std::uint8_t* upper, const std::uint8_t* lower, std::size_t length, std::uint8_t* out,
                        std::size_t count) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t x = 0;
  // Eight outputs from 16 columns of both rows while they lie inside the row.
  for (; x + 8 <= count && 2 * x + 16 <= length; x += 8) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 2 * x));
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + 2 * x));
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(u, zero), _mm_unpacklo_epi8(l, zero));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(u, zero), _mm_unpackhi_epi8(l, zero));
    store8(out + x, average_2x2(lo, hi));
  }
  // The rest, where columns are clamped to the row's last sample.
  for (; x < count; ++x) {
    const std::size_t c0 = std::min(2 * x, length - 1);
    const std::size_t c1 = std::min(2 * x + 1, length - 1);
    out[x] = static_cast<std::uint8_t>(
        (std::uint32_t{upper[c0]} + upper[c1] + lower[c0] + lower[c1] + 1 + (x & 1)) >> 2);
  }
}

void downsample_row_2x1(const std::uint8_t* row, std::size_t length, std::uint8_t* out, std::size_t count) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i bias = _mm_set_epi32(1, 0, 1, 0);
  std::size_t x = 0;
  for (; x + 8 <= count && 2 * x + 16 <= length; x += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * x));
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), ones), bias), 1);
    const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi8(v, zero), ones), bias), 1);
    store8(out + x, _mm_packs_epi32(lo, hi));
  }
  for (; x < count; ++x) {
    const std::size_t c0 = std::min(2 * x, length - 1);
    const std::size_t c1 = std::min(2 * x + 1, length - 1);
    out[x] = static_cast<std::uint8_t>((std::uint32_t{row[c0]} + row[c1] + (x & 1)) >> 1);
  }
}

YCbCrPlanes rgb_to_ycbcr420_planes(std::span<const std::uint8_t> rgb, std::uint64_t width, std::uint64_t height) {
  const auto luma = support::checked_mul<std::uint64_t>(width, height);
  invariant(luma.has_value(), "capacity overflow");
  const std::uint64_t stride = (width + 15) / 16 * 8;
  const std::uint64_t rows = (height + 1) / 2;
  YCbCrPlanes planes{std::vector<std::uint8_t>(*luma), std::vector<std::uint8_t>(stride * rows),
                     std::vector<std::uint8_t>(stride * rows)};
  if (width == 0 || height == 0) return planes;

  if (width % 16 == 0 && height % 2 == 0) {
    // Two rows at a time, 16 pixels of each: conversion and 2 x 2 reduction
    // in one pass.
    alignas(16) std::uint8_t tile[48];
    for (std::uint64_t t = 0; t < height; t += 2) {
      const std::uint8_t* up = rgb.data() + 3 * t * width;
      const std::uint8_t* lo = up + 3 * width;
      std::uint8_t* y0 = planes.y.data() + t * width;
      std::uint8_t* y1 = y0 + width;
      std::uint8_t* cb = planes.cb.data() + (t / 2) * stride;
      std::uint8_t* cr = planes.cr.data() + (t / 2) * stride;
      for (std::uint64_t x = 0; x < width; x += 16) {
        rgb_to_ycbcr420_16x2(up + 3 * x, lo + 3 * x, tile);
        std::memcpy(y0 + x, tile, 16);
        std::memcpy(y1 + x, tile + 16, 16);
        std::memcpy(cb + x / 2, tile + 32, 8);
        std::memcpy(cr + x / 2, tile + 40, 8);
      }
    }
    return planes;
  }

  // General path: each row converted into Y and two full-resolution chroma
  // row buffers, reduced after every odd row (and an odd last row with itself).
  std::vector<std::uint8_t> cb_rows(2 * width), cr_rows(2 * width);
  for (std::uint64_t t = 0; t < height; ++t) {
    const std::uint8_t* src = rgb.data() + 3 * t * width;
    std::uint8_t* y_row = planes.y.data() + t * width;
    std::uint8_t* cb_row = cb_rows.data() + (t % 2) * width;
    std::uint8_t* cr_row = cr_rows.data() + (t % 2) * width;
    std::uint64_t x = 0;
    for (; x + 8 <= width; x += 8) {
      const Ycc16 v = convert(load8_pixels(src + 3 * x));
      store8(y_row + x, v.y);
      store8(cb_row + x, v.cb);
      store8(cr_row + x, v.cr);
    }
    for (; x < width; ++x) {
      const YCbCr v = rgb_to_ycbcr_pixel(src[3 * x], src[3 * x + 1], src[3 * x + 2]);
      y_row[x] = v.y;
      cb_row[x] = v.cb;
      cr_row[x] = v.cr;
    }
    const bool last_odd = t == height - 1 && height % 2 == 1;
    if (t % 2 == 1 || last_odd) {
      const std::uint8_t* cb_upper = t % 2 == 1 ? cb_rows.data() : cb_row;
      const std::uint8_t* cr_upper = t % 2 == 1 ? cr_rows.data() : cr_row;
      downsample_rows_2x2(std::span(cb_upper, width), std::span(cb_row, width), stride, planes.cb,
                          (t / 2) * stride);
      downsample_rows_2x2(std::span(cr_upper, width), std::span(cr_row, width), stride, planes.cr,
                          (t / 2) * stride);
    }
  }
  return planes;
}

#else  // no SSE2: the vector forms are the scalar ones.

void forward_dct_x4(DctGroup& group) { forward_dct_x4_scalar(group); }

void quantize_group_x4(const DctGroup& group, const QuantizerX4& quantizer, CoefficientPacket& packet) {
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint32_t d = static_cast<std::uint16_t>(quantizer.divisor[i]);
    packet[i] = quantize_coefficient(group[i], d, static_cast<std::uint32_t>((0xFFFFFFFFull + d) / d));
  }
}

void load_block_group(const std::uint8_t* const rows[8], DctGroup& group) { load_block_group_scalar(rows, group); }

void zigzag_packet(const CoefficientPacket& packet, ZigzagPacket& out) { zigzag_packet_scalar(packet, out); }

YCbCrPlanes rgb_to_ycbcr_planes(std::span<const std::uint8_t> pixels, std::uint64_t width, std::uint64_t height) {
  return rgb_to_ycbcr_planes_scalar(pixels, width, height);
}

void rgb_to_ycbcr420_16x2(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out) {
  rgb_to_ycbcr420_16x2_scalar(upper, lower, out);
}

void downsample_row_2x2(const std::uint8_t* upper, const std::uint8_t* lower, std::size_t length, std::uint8_t* out,
                        std::size_t count) {
  downsample_row_2x2_scalar(upper, lower, length, out, count);
}

void downsample_row_2x1(const std::uint8_t* row, std::size_t length, std::uint8_t* out, std::size_t count) {
  downsample_row_2x1_scalar(row, length, out, count);
}

YCbCrPlanes rgb_to_ycbcr420_planes(std::span<const std::uint8_t> rgb, std::uint64_t width, std::uint64_t height) {
  return rgb_to_ycbcr420_planes_scalar(rgb, width, height);
}

#endif

}  // namespace mavrel::codecs::jpeg
