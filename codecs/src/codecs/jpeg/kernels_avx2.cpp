// AVX2 twins of the JPEG row kernels, for processors that have it (chosen at
// run time). The arithmetic is that of the SSE2 forms, lane for lane: the
// 256-bit instructions used here (unpack, pack, multiply-add, shifts) work on
// each 128-bit half on its own, so every result equals the SSE2 one, which
// equals the scalar reference.
#include <immintrin.h>

#include <algorithm>

#include "codecs/jpeg/kernels.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::codecs::jpeg {
namespace {

// Packs two 16-bit factors into each 32-bit lane, a in the low half and b in the high half, so a
// multiply-add with unpack(p, q) gives a * p + b * q per lane. The casts through uint16_t stop a
// negative a from spreading its sign bits over b.
MAVREL_TARGET_AVX2 inline __m256i pair16(std::int16_t a, std::int16_t b) {
  return _mm256_set1_epi32(
      static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(b)) << 16) |
                                static_cast<std::uint16_t>(a)));
}

// YCbCr to RGB of 16 pixels in 16-bit lanes (the formulas of the SSE2 form:
// 91881 z = 65536 z + 26345 z, -46802 z = -65536 z + 18734 z and
// 116130 x = 131072 x - 14942 x, the rounding term entering the multiply-adds
// as 2 x 16384 where it can).
MAVREL_TARGET_AVX2 inline void ycc_to_rgb_16(__m256i y, __m256i cb, __m256i cr, __m256i& r, __m256i& g, __m256i& b) {
  // The inputs are bytes widened to 16 bits, so x and z lie in -128..127. The results are not
  // clamped here: they can fall below 0 or above 255, and the caller's unsigned saturating pack
  // brings them into range.
  const __m256i c128 = _mm256_set1_epi16(128);
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i x = _mm256_sub_epi16(cb, c128);
  const __m256i z = _mm256_sub_epi16(cr, c128);
  // The full factors do not fit a signed 16-bit multiplier, hence the split. For z = 100: 26345 *
  // 100 + 32768 = 2667268, shifted right by 16 gives 40, and Y + 100 + 40 equals Y + 140, the same
  // as the unsplit formula.
  const __m256i kr = pair16(26345, 16384);
  // Green needs both slots of the pair for x and z, so no slot is left for the rounding term and
  // `half` is added separately.
  const __m256i kg = pair16(-22554, 18734);
  const __m256i kb = pair16(-14942, 16384);
  const __m256i half = _mm256_set1_epi32(32768);
  // Unpacking splits each 128-bit half into its low and high four lanes. The packs below join them
  // in the same way, so the pixel order is restored without a permute.
  const __m256i z2lo = _mm256_unpacklo_epi16(z, two), z2hi = _mm256_unpackhi_epi16(z, two);
  const __m256i x2lo = _mm256_unpacklo_epi16(x, two), x2hi = _mm256_unpackhi_epi16(x, two);
  const __m256i xzlo = _mm256_unpacklo_epi16(x, z), xzhi = _mm256_unpackhi_epi16(x, z);
  const __m256i rr = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_madd_epi16(z2lo, kr), 16),
                                        _mm256_srai_epi32(_mm256_madd_epi16(z2hi, kr), 16));
  const __m256i gg = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(xzlo, kg), half), 16),
                                        _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(xzhi, kg), half), 16));
  const __m256i bb = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_madd_epi16(x2lo, kb), 16),
                                        _mm256_srai_epi32(_mm256_madd_epi16(x2hi, kb), 16));
  // The shifted parts stay below 128 in magnitude, so neither the signed packs above nor these
  // 16-bit sums can overflow.
  r = _mm256_add_epi16(_mm256_add_epi16(y, z), rr);
  g = _mm256_add_epi16(_mm256_sub_epi16(y, z), gg);
  b = _mm256_add_epi16(_mm256_add_epi16(y, _mm256_add_epi16(x, x)), bb);
}

// Byte shuffles that interleave 16 R, 16 G and 16 B bytes (one 128-bit half)
// into three 16-byte pieces of R, G, B triples; -128 gives a zero byte.
struct RgbShuffles {
  // Indexed by piece. For each output byte exactly one of the three masks selects a source byte
  // and the other two give zero, so the shuffled channels can be merged with a plain OR.
  __m256i r[3], g[3], b[3];
};

MAVREL_TARGET_AVX2 RgbShuffles make_rgb_shuffles() {
  RgbShuffles s;
  for (int piece = 0; piece < 3; ++piece) {
    // The aligned loads below require the 16-byte alignment.
    alignas(16) std::int8_t mr[16], mg[16], mb[16];
    for (int j = 0; j < 16; ++j) {
      // Position of this byte in the 48-byte run of 16 pixels. Pieces can start inside a pixel:
      // piece 1, j = 0 is byte 16, which is channel 1 of pixel 5, so mg[0] = 5 while mr[0] and
      // mb[0] are -128.
      const int byte = 16 * piece + j;
      const int pixel = byte / 3;
      const int channel = byte % 3;
      mr[j] = channel == 0 ? static_cast<std::int8_t>(pixel) : -128;
      mg[j] = channel == 1 ? static_cast<std::int8_t>(pixel) : -128;
      mb[j] = channel == 2 ? static_cast<std::int8_t>(pixel) : -128;
    }
    // The byte shuffle indexes within its own 128-bit half, so both halves need the same mask.
    s.r[piece] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(mr)));
    s.g[piece] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(mg)));
    s.b[piece] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(mb)));
  }
  return s;
}

// Loads 16 bytes as 16-bit lanes.
MAVREL_TARGET_AVX2 inline __m256i load16_u8(const std::uint8_t* p) {
  // Reads exactly 16 bytes. The widening crosses the halves, so lanes 0-7 land in the lower half
  // and 8-15 in the upper, in memory order.
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace

// The result is a multiple of 32, and convert_jpeg_color_rows resumes at that pixel. With n = 100
// it converts 96 and leaves 4; below 32 it writes nothing and returns 0.
MAVREL_TARGET_AVX2 std::size_t convert_jpeg_color_rows_avx2(std::span<const std::uint8_t> y,
                                                            std::span<const std::uint8_t> cb,
                                                            std::span<const std::uint8_t> cr,
                                                            std::span<std::uint8_t> out) {
  const std::size_t n = std::min({y.size(), cb.size(), cr.size(), out.size() / 3});
  // Built once, on the first call, and only read afterwards.
  static const RgbShuffles shuffles = make_rgb_shuffles();
  const RgbShuffles& s = shuffles;
  std::size_t i = 0;
  // A group writes exactly 96 bytes, its own 32 pixels, so unlike the SSE2 loop it needs no spare
  // pixel behind it.
  for (; i + 32 <= n; i += 32) {
    __m256i r0, g0, b0, r1, g1, b1;
    ycc_to_rgb_16(load16_u8(y.data() + i), load16_u8(cb.data() + i), load16_u8(cr.data() + i), r0, g0, b0);
    ycc_to_rgb_16(load16_u8(y.data() + i + 16), load16_u8(cb.data() + i + 16), load16_u8(cr.data() + i + 16), r1, g1,
                  b1);
    // Saturated to bytes: pixels 0-15 in the lower half, 16-31 in the upper.
    const __m256i r = _mm256_permute4x64_epi64(_mm256_packus_epi16(r0, r1), 0xD8);
    // The in-half pack leaves the 8-byte quarters as pixels 0-7, 16-23, 8-15, 24-31. Selector 0xD8
    // swaps the middle two, which puts the pixels in order.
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
    // The pieces are grouped by position, not by pixel half, so the stores regroup them. This one
    // takes the lower halves of pieces 0 and 1: bytes 0-31 of pixels 0-15.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(piece[0], piece[1], 0x20));
    // Straddles the two pixel groups: the last 16 bytes of pixels 0-15, then the first 16 of
    // pixels 16-31.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), _mm256_permute2x128_si256(piece[2], piece[0], 0x30));
    // The upper halves of pieces 1 and 2 complete pixels 16-31.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 64), _mm256_permute2x128_si256(piece[1], piece[2], 0x31));
  }
  return i;
}

// Works in two stages: first all w column sums, then the horizontal filter over them. The first
// must be complete before the second starts, because each output also reads a neighbouring sum.
// Needs w of at least 1, and room for 2w samples in `out`.
MAVREL_TARGET_AVX2 void upsample_jpeg_row_h2v2_avx2(const std::uint8_t* n, const std::uint8_t* f, std::size_t w,
                                                    std::uint16_t* colsum, std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 16 <= w; i += 16) {
    const __m256i nn = load16_u8(n + i);
    const __m256i ff = load16_u8(f + i);
    // A sum is at most 3 * 255 + 255 = 1020, well inside 16 bits.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(colsum + i),
                        _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(nn, nn), nn), ff));
  }
  for (; i < w; ++i) colsum[i] = static_cast<std::uint16_t>(3 * n[i] + f[i]);
  // A single column has no colsum[1], so both outputs use the column as its own neighbour.
  if (w == 1) {
    out[0] = static_cast<std::uint8_t>((4 * colsum[0] + 8) >> 4);
    out[1] = static_cast<std::uint8_t>((4 * colsum[0] + 7) >> 4);
    return;
  }
  // The left end. With sums 400 and 800 the first two outputs are (1600 + 8) >> 4 = 100 and (1200
  // + 800 + 7) >> 4 = 125. The largest possible value, (4 * 1020 + 8) >> 4, is 255, so the casts
  // lose nothing.
  out[0] = static_cast<std::uint8_t>((4 * colsum[0] + 8) >> 4);
  out[1] = static_cast<std::uint8_t>((3 * colsum[0] + colsum[1] + 7) >> 4);
  const __m256i eight = _mm256_set1_epi16(8);
  const __m256i seven = _mm256_set1_epi16(7);
  i = 1;
  // The `right` load reads up to colsum[i + 16], which this bound keeps below w. With w = 40 the
  // groups start at 1 and 17, the scalar loop takes columns 33-38, and column 39 is left for the
  // right end.
  for (; i + 17 <= w; i += 16) {
    const __m256i mid = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colsum + i));
    const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colsum + i - 1));
    const __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colsum + i + 1));
    const __m256i three = _mm256_add_epi16(_mm256_add_epi16(mid, mid), mid);
    // Sums reach at most 4088, so 16-bit lanes and a logical shift are enough.
    const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(three, left), eight), 4);
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(three, right), seven), 4);
    // In-half interleaving and packing keep the samples in order: outputs of
    // inputs i .. i + 7 in the lower half, i + 8 .. i + 15 in the upper.
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_unpacklo_epi16(even, odd), _mm256_unpackhi_epi16(even, odd));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), bytes);
  }
  // Stops before the last column, which has no right neighbour; for w = 2 it does not run at all.
  for (; i + 1 < w; ++i) {
    const unsigned c = 3u * colsum[i];
    out[2 * i] = static_cast<std::uint8_t>((c + colsum[i - 1] + 8) >> 4);
    out[2 * i + 1] = static_cast<std::uint8_t>((c + colsum[i + 1] + 7) >> 4);
  }
  // The right end: the last column still has a left neighbour for its even output, but stands in
  // for the missing right one in its odd output.
  out[2 * w - 2] = static_cast<std::uint8_t>((3 * colsum[w - 1] + colsum[w - 2] + 8) >> 4);
  out[2 * w - 1] = static_cast<std::uint8_t>((4 * colsum[w - 1] + 7) >> 4);
}

namespace {

// The inverse transform of two blocks at once: the SSE2 form's passes with
// block a in the lower 128-bit half of every register and block b in the
// upper one. Only in-half instructions are used, so each half computes
// exactly what the SSE2 form computes for its block.
MAVREL_TARGET_AVX2 inline bool fits_signed_bits(__m256i acc, int bits) {
  // A value outside the range leaves a bit set at or above `bits`, and OR keeps it. For 11 bits
  // with bias 1024: -1024 gives 0 and 1023 gives 2047, both passing; 1024 gives 2048 and -1025
  // gives -1, both failing.
  const __m256i high = _mm256_srl_epi32(acc, _mm_cvtsi32_si128(bits));
  return _mm256_movemask_epi8(_mm256_cmpeq_epi32(high, _mm256_setzero_si256())) == -1;
}

// Afterwards lane j of v[i] is the former lane i of v[j], separately in each half. Three rounds
// interleave units of 16, 32 and 64 bits, and v is overwritten only after all of it has been read.
MAVREL_TARGET_AVX2 inline void transpose_8x8_epi16_x2(__m256i v[8]) {
  const __m256i a0 = _mm256_unpacklo_epi16(v[0], v[1]);
  const __m256i a1 = _mm256_unpackhi_epi16(v[0], v[1]);
  const __m256i a2 = _mm256_unpacklo_epi16(v[2], v[3]);
  const __m256i a3 = _mm256_unpackhi_epi16(v[2], v[3]);
  const __m256i a4 = _mm256_unpacklo_epi16(v[4], v[5]);
  const __m256i a5 = _mm256_unpackhi_epi16(v[4], v[5]);
  const __m256i a6 = _mm256_unpacklo_epi16(v[6], v[7]);
  const __m256i a7 = _mm256_unpackhi_epi16(v[6], v[7]);
  const __m256i b0 = _mm256_unpacklo_epi32(a0, a2);
  const __m256i b1 = _mm256_unpackhi_epi32(a0, a2);
  const __m256i b2 = _mm256_unpacklo_epi32(a1, a3);
  const __m256i b3 = _mm256_unpackhi_epi32(a1, a3);
  const __m256i b4 = _mm256_unpacklo_epi32(a4, a6);
  const __m256i b5 = _mm256_unpackhi_epi32(a4, a6);
  const __m256i b6 = _mm256_unpacklo_epi32(a5, a7);
  const __m256i b7 = _mm256_unpackhi_epi32(a5, a7);
  v[0] = _mm256_unpacklo_epi64(b0, b4);
  v[1] = _mm256_unpackhi_epi64(b0, b4);
  v[2] = _mm256_unpacklo_epi64(b1, b5);
  v[3] = _mm256_unpackhi_epi64(b1, b5);
  v[4] = _mm256_unpacklo_epi64(b2, b6);
  v[5] = _mm256_unpackhi_epi64(b2, b6);
  v[6] = _mm256_unpacklo_epi64(b3, b7);
  v[7] = _mm256_unpackhi_epi64(b3, b7);
}

template <int Shift>
MAVREL_TARGET_AVX2 inline __m256i finish_x2(__m256i lo, __m256i hi) {
  // `lo` holds lanes 0-3 and `hi` lanes 4-7 of each half, so the pack restores lane order. The
  // rounding term is already in the sums, and the arithmetic shift keeps negative values correct.
  return _mm256_packs_epi32(_mm256_srai_epi32(lo, Shift), _mm256_srai_epi32(hi, Shift));
}

// One pass (see the SSE2 form in kernels.cpp): in[i] holds input i of each
// of eight lanes per half as 16-bit values; out[i] gets (x + round) >> Shift
// packed to 16 bits.
template <int Shift>
MAVREL_TARGET_AVX2 [[gnu::always_inline]] inline void idct_pass_x2(const __m256i in[8], std::int32_t round,
                                                                   __m256i out[8]) {
  // The rounding term is added only to t0 and t1. Each output is one of these plus or minus other
  // terms, so it receives the term exactly once.
  const __m256i r = _mm256_set1_epi32(round);
  // Inputs are interleaved in the pairs that share a multiply-add: 0 with 4, 2 with 6, 1 with 3, 5
  // with 7.
  const __m256i x04l = _mm256_unpacklo_epi16(in[0], in[4]), x04h = _mm256_unpackhi_epi16(in[0], in[4]);
  const __m256i x26l = _mm256_unpacklo_epi16(in[2], in[6]), x26h = _mm256_unpackhi_epi16(in[2], in[6]);
  const __m256i x13l = _mm256_unpacklo_epi16(in[1], in[3]), x13h = _mm256_unpackhi_epi16(in[1], in[3]);
  const __m256i x57l = _mm256_unpacklo_epi16(in[5], in[7]), x57h = _mm256_unpackhi_epi16(in[5], in[7]);
  {
    const __m256i k0 = pair16(8192, 8192), k3 = pair16(10703, 4433);
    // Near-equal constants such as 6437 and 6436, or 2259, 2260 and 2261, are intentionally
    // distinct. They match the SSE2 pass digit for digit, and evening them out would break the
    // bit-exact agreement.
    const __m256i k13_o3 = pair16(11363, 9633), k57_o3 = pair16(6437, 2260);
    const __m256i k13_o0 = pair16(2260, -6436), k57_o0 = pair16(9633, -11363);
    const __m256i t0l = _mm256_add_epi32(_mm256_madd_epi16(x04l, k0), r);
    const __m256i t0h = _mm256_add_epi32(_mm256_madd_epi16(x04h, k0), r);
    const __m256i t3l = _mm256_madd_epi16(x26l, k3), t3h = _mm256_madd_epi16(x26h, k3);
    const __m256i t10l = _mm256_add_epi32(t0l, t3l), t10h = _mm256_add_epi32(t0h, t3h);
    const __m256i t13l = _mm256_sub_epi32(t0l, t3l), t13h = _mm256_sub_epi32(t0h, t3h);
    const __m256i o3l = _mm256_add_epi32(_mm256_madd_epi16(x13l, k13_o3), _mm256_madd_epi16(x57l, k57_o3));
    const __m256i o3h = _mm256_add_epi32(_mm256_madd_epi16(x13h, k13_o3), _mm256_madd_epi16(x57h, k57_o3));
    // Outputs k and 7 - k share the same even part and differ only in the sign of the odd part, so
    // each odd sum is computed once and used twice.
    out[0] = finish_x2<Shift>(_mm256_add_epi32(t10l, o3l), _mm256_add_epi32(t10h, o3h));
    out[7] = finish_x2<Shift>(_mm256_sub_epi32(t10l, o3l), _mm256_sub_epi32(t10h, o3h));
    const __m256i o0l = _mm256_add_epi32(_mm256_madd_epi16(x13l, k13_o0), _mm256_madd_epi16(x57l, k57_o0));
    const __m256i o0h = _mm256_add_epi32(_mm256_madd_epi16(x13h, k13_o0), _mm256_madd_epi16(x57h, k57_o0));
    out[3] = finish_x2<Shift>(_mm256_add_epi32(t13l, o0l), _mm256_add_epi32(t13h, o0h));
    out[4] = finish_x2<Shift>(_mm256_sub_epi32(t13l, o0l), _mm256_sub_epi32(t13h, o0h));
  }
  {
    // Same scheme for outputs 1, 6, 2 and 5, with the even terms t1 and t2 and the odd sums o2 and
    // o1.
    const __m256i k1 = pair16(8192, -8192), k2 = pair16(4433, -10704);
    const __m256i k13_o2 = pair16(9633, -2259), k57_o2 = pair16(-11362, -6436);
    const __m256i k13_o1 = pair16(6437, -11362), k57_o1 = pair16(2261, 9633);
    const __m256i t1l = _mm256_add_epi32(_mm256_madd_epi16(x04l, k1), r);
    const __m256i t1h = _mm256_add_epi32(_mm256_madd_epi16(x04h, k1), r);
    const __m256i t2l = _mm256_madd_epi16(x26l, k2), t2h = _mm256_madd_epi16(x26h, k2);
    const __m256i t11l = _mm256_add_epi32(t1l, t2l), t11h = _mm256_add_epi32(t1h, t2h);
    const __m256i t12l = _mm256_sub_epi32(t1l, t2l), t12h = _mm256_sub_epi32(t1h, t2h);
    const __m256i o2l = _mm256_add_epi32(_mm256_madd_epi16(x13l, k13_o2), _mm256_madd_epi16(x57l, k57_o2));
    const __m256i o2h = _mm256_add_epi32(_mm256_madd_epi16(x13h, k13_o2), _mm256_madd_epi16(x57h, k57_o2));
    out[1] = finish_x2<Shift>(_mm256_add_epi32(t11l, o2l), _mm256_add_epi32(t11h, o2h));
    out[6] = finish_x2<Shift>(_mm256_sub_epi32(t11l, o2l), _mm256_sub_epi32(t11h, o2h));
    const __m256i o1l = _mm256_add_epi32(_mm256_madd_epi16(x13l, k13_o1), _mm256_madd_epi16(x57l, k57_o1));
    const __m256i o1h = _mm256_add_epi32(_mm256_madd_epi16(x13h, k13_o1), _mm256_madd_epi16(x57h, k57_o1));
    out[2] = finish_x2<Shift>(_mm256_add_epi32(t12l, o1l), _mm256_add_epi32(t12h, o1h));
    out[5] = finish_x2<Shift>(_mm256_sub_epi32(t12l, o1l), _mm256_sub_epi32(t12h, o1h));
  }
}

MAVREL_TARGET_AVX2 inline __m256i load_pair(const std::int32_t* a, const std::int32_t* b) {
  // The cast leaves the upper half undefined; the insert then fills it with b's four values.
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

}  // namespace

MAVREL_TARGET_AVX2 void jpeg_idct_islow_to_plane_pair_avx2(const std::int32_t* a, std::uint8_t* out_a,
                                                           std::size_t stride_a, const std::int32_t* b,
                                                           std::uint8_t* out_b, std::size_t stride_b) {
  // Inputs within [-1024, 1024) keep the column results within 16 bits (see
  // kernels.cpp); other blocks take the single-block form, which checks the
  // wider cases and falls back to the scalar reference.
  const __m256i bias11 = _mm256_set1_epi32(1 << 10);
  // Shared by both blocks, so one coefficient out of range in either sends both to the
  // single-block form.
  __m256i acc = _mm256_setzero_si256();
  __m256i rows[8];
  for (int r = 0; r < 8; ++r) {
    const __m256i lo = load_pair(a + 8 * r, b + 8 * r);
    const __m256i hi = load_pair(a + 8 * r + 4, b + 8 * r + 4);
    acc = _mm256_or_si256(acc, _mm256_or_si256(_mm256_add_epi32(lo, bias11), _mm256_add_epi32(hi, bias11)));
    // Saturation here would alter values beyond 16 bits, but such values also fail the range test
    // below, and then `rows` is not used.
    rows[r] = _mm256_packs_epi32(lo, hi);
  }
  // Must come before any store or transform, since the column pass has no range check of its own.
  if (!fits_signed_bits(acc, 11)) {
    jpeg_idct_islow_to_plane(a, out_a, stride_a);
    jpeg_idct_islow_to_plane(b, out_b, stride_b);
    return;
  }
  __m256i ws[8];
  // Column pass, keeping extra fraction bits. A lone DC value of 80 becomes (80 * 8192 + 1024) >>
  // 11 = 320 in each row of column 0.
  idct_pass_x2<11>(rows, 1 << 10, ws);
  // The pass combines registers, not lanes within one, so the rows must be turned into registers
  // of columns first.
  transpose_8x8_epi16_x2(ws);
  // Row pass; 128 << 18 adds the level shift of 128 after shifting. The 320 above gives (320 *
  // 8192 + 131072 + 33554432) >> 18 = 138, that is 80 / 8 + 128.
  idct_pass_x2<18>(ws, (1 << 17) + (128 << 18), rows);
  transpose_8x8_epi16_x2(rows);
  for (int r = 0; r < 8; r += 2) {
    // Clamps to 0..255 and puts row r in the low 8 bytes and row r + 1 in the high 8 bytes of each
    // half. No permute follows, because the halves belong to different blocks.
    const __m256i bytes = _mm256_packus_epi16(rows[r], rows[r + 1]);
    const __m128i lo = _mm256_castsi256_si128(bytes);
    const __m128i hi = _mm256_extracti128_si256(bytes, 1);
    // Each store writes exactly 8 bytes, so samples beside the block in the plane are untouched.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out_a + r * stride_a), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out_a + (r + 1) * stride_a), _mm_srli_si128(lo, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out_b + r * stride_b), hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out_b + (r + 1) * stride_b), _mm_srli_si128(hi, 8));
  }
}

}  // namespace mavrel::codecs::jpeg
