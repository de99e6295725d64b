// RGB to HSV row kernels: the table kernel and its AVX2 and AVX-512 twins.
//
// The vector kernels are not approximations, and they do not divide. They
// get H and S from exact integer quotients, plus one table of 256 bits for
// the only places where the floating-point steps of rgb_to_hsv_reference
// part from those quotients:
//
// - With maxc, minc and cr = maxc − minc, the hue as a real number is
//   m / (6 cr) for an integer m in [0, 6 cr): m = g − b (plus 6 cr where that
//   is negative) where R holds the maximum, b − r + 2 cr where G does,
//   r − g + 4 cr where B does. The three forms agree where channels tie, so
//   which one a tie takes does not matter. Scaled, 255 × hue = 85 m / (2 cr),
//   and 255 × saturation = 255 cr / maxc.
// - The reference's float and double steps compute those two values with an
//   absolute error below 10^-4 (each correctly rounded step adds at most a
//   few units of 2^-24 to a value no greater than 5, times 255 at the end).
//   Both are fractions with denominators of at most 510, so one that is not a
//   whole number lies at least 1/510 from every whole number, and truncating
//   the reference's value gives its floor.
// - A hue value that is a whole number j comes out as j or as j − 1 (the
//   steps land on it or just below it). Which one depends on j alone: every
//   step works on correctly rounded functions of the real quotients, and one
//   real hue is reached through one sequence of steps only. A bit per j,
//   found once by running the reference on one colour with that value, says
//   where the result is j − 1.
// - A saturation value that is a whole number j never falls below it: then
//   cr / maxc = j / 255, whose binary expansion repeats the eight bits of j
//   forever, so the bit after the 24 kept by single precision is the leading
//   one of j again and s rounds up, above j / 255; and s × 255 is exact in
//   double precision (24 significant bits times 8). S is the plain floor.
//
// The floor of a / b, for integers below 2^24 (exact in single precision),
// comes from a reciprocal estimate: a × rcp(b) is within 0.1 of a / b (the
// estimate's relative error is at most 1.5 × 2^-12 and a / b < 256), so the
// whole number n nearest it is floor(a / b) or one more, and the remainder
// a − n × b, formed in integers, tells which, and whether a / b is a whole
// number. The estimate's bits differ between CPU makers; the quotient does
// not. The exhaustive tests over all 2^24 colours confirm each kernel byte
// for byte.
// Only the functions marked for AVX2 or AVX-512 are compiled for them; the
// kernel is chosen once per process, at run time.
#include "compute/pool_cpu/ops/hsv_rows.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "compute/pool_cpu/ops/convert.hpp"
#include "support/invariant.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>
#define MAVREL_HAVE_X86_HSV_ROWS 1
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

std::uint8_t u8(int v) { return static_cast<std::uint8_t>(v); }

std::unique_ptr<const HsvTables> build_hsv_tables() {
  auto t = std::make_unique<HsvTables>();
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

#ifdef MAVREL_HAVE_X86_HSV_ROWS

// Where the reference's H falls one below a whole-number scaled hue: the
// bit for j is set where 85 m / (2 cr) = j gives the byte j − 1. It is bit
// j / 8 of word j % 8, so that a lane permutation by j itself (which reads
// only its low bits) fetches the word. The one for 0 stays clear: a scaled
// hue of 0 is an exact 0 (and the grey pixels' H).
struct HueBoundaryBits {
  alignas(32) std::array<std::uint32_t, 8> words{};
};

// m for one pixel, as the vector kernels form it (see the top of the file).
int hue_sixths(int r, int g, int b) {
  const int maxc = std::max({r, g, b});
  const int cr = maxc - std::min({r, g, b});
  const int m = r == maxc ? g - b : g == maxc ? b - r + 2 * cr : r - g + 4 * cr;
  return m < 0 ? m + 6 * cr : m;
}

HueBoundaryBits build_hue_boundary_bits() {
  HueBoundaryBits bits;
  // The colours with maxc = 255 and minc = 0 (cr = 255) reach every m in
  // [0, 1530), so 85 m / 510 = m / 6 every whole number from 0 to 254.
  std::array<int, 255> seen{};  // 0: not yet, else 1 + how far below
  for (int x = 0; x < 256; ++x) {
    const std::array<std::array<int, 3>, 6> edges = {
        {{255, x, 0}, {x, 255, 0}, {0, 255, x}, {0, x, 255}, {x, 0, 255}, {255, 0, x}}};
    for (const auto& c : edges) {
      const int m = hue_sixths(c[0], c[1], c[2]);
      if (m % 6 != 0) continue;
      const int j = m / 6;
      const int below = j - rgb_to_hsv_reference(u8(c[0]), u8(c[1]), u8(c[2]))[0];
      int& seen_j = seen[static_cast<std::size_t>(j)];
      invariant((below == 0 || below == 1) && (seen_j == 0 || seen_j == below + 1) && !(j == 0 && below != 0),
                "HSV hue boundary outside the one-below rule");
      seen_j = below + 1;
      if (below != 0) bits.words[static_cast<std::size_t>(j % 8)] |= std::uint32_t{1} << (j / 8);
    }
  }
  invariant(std::ranges::none_of(seen, [](int v) { return v == 0; }), "HSV hue boundary not reached");
  return bits;
}

const HueBoundaryBits& hue_boundary_bits() {
  static const HueBoundaryBits bits = build_hue_boundary_bits();
  return bits;
}

// How far ahead of the pixels in hand the row kernels ask for their input
// and output lines. The work per line is long enough that the few lines the
// out-of-order window covers leave the memory latency exposed; asking early
// hides it. Prefetches never fault, so running past the end of a row is
// harmless (and usually meets the next row).
constexpr std::size_t PREFETCH_AHEAD = 1536;

// The address is formed as an integer: it may lie past the end of the row.
inline void prefetch_ahead(const std::uint8_t* at) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(at) + PREFETCH_AHEAD), _MM_HINT_T0);
}

// Eight pixels are read as two overlapping 16-byte loads, bytes 0–15 and
// 8–23 of the 24, one per 128-bit lane: the low lane holds pixels 0–3 from
// its byte 0, the high lane pixels 4–7 from its byte 4. This shuffle puts
// channel c of each pixel in the low byte of a 32-bit lane, the rest zero.
MAVREL_TARGET_AVX2 inline __m256i channel_lanes(__m256i v, char c) {
  const char z = -1;
  return _mm256_shuffle_epi8(
      v, _mm256_setr_epi8(c, z, z, z, char(3 + c), z, z, z, char(6 + c), z, z, z, char(9 + c), z, z, z,  //
                          char(4 + c), z, z, z, char(7 + c), z, z, z, char(10 + c), z, z, z, char(13 + c), z, z, z));
}

// n, the whole number nearest a × rcp(b), in eight lanes: floor(a / b) or
// one more (see the top of the file). a and b are integers below 2^24 with
// b ≥ 1 and 0 ≤ a / b < 256, exact in single precision. The estimate is not
// negative, so truncating it plus 1/2 rounds it to nearest (ties, which the
// estimate's margin keeps away, going up).
MAVREL_TARGET_AVX2 inline __m256i near_quotient(__m256i a, __m256i b) {
  const __m256 estimate = _mm256_mul_ps(_mm256_cvtepi32_ps(a), _mm256_rcp_ps(_mm256_cvtepi32_ps(b)));
  return _mm256_cvttps_epi32(_mm256_add_ps(estimate, _mm256_set1_ps(0.5f)));
}

// floor(a / b) in eight lanes for a = x × scale: n less one where it
// overshot (n × b > a). Every product here is of 16-bit values in lanes
// whose high halves are 0, so a multiply-add forms it exactly.
MAVREL_TARGET_AVX2 inline __m256i floor_quotient(__m256i x, __m256i scale, __m256i b) {
  const __m256i a = _mm256_madd_epi16(x, scale);
  const __m256i n = near_quotient(a, b);
  return _mm256_add_epi32(n, _mm256_cmpgt_epi32(_mm256_madd_epi16(n, b), a));
}

// H from a = 85 m and b = 2 cr in eight lanes: floor(a / b), less one more
// where a / b is a whole number j whose bit is set in `below`.
MAVREL_TARGET_AVX2 inline __m256i hue_quotient(__m256i m, __m256i b, __m256i below) {
  const __m256i a = _mm256_madd_epi16(m, _mm256_set1_epi32(85));
  const __m256i n = near_quotient(a, b);
  const __m256i remainder = _mm256_sub_epi32(a, _mm256_madd_epi16(n, b));
  const __m256i word = _mm256_permutevar8x32_epi32(below, n);
  const __m256i bit = _mm256_and_si256(_mm256_srlv_epi32(word, _mm256_srli_epi32(n, 3)), _mm256_set1_epi32(1));
  // One less where n overshot (remainder < 0) or a / b = n with its bit set
  // (remainder 0 < 1): the comparison gives −1 exactly there.
  return _mm256_add_epi32(n, _mm256_cmpgt_epi32(bit, remainder));
}

// `yes` in the lanes where the mask `where` is all ones, `no` where it is 0.
MAVREL_TARGET_AVX2 inline __m256i pick(__m256i where, __m256i yes, __m256i no) {
  return _mm256_castps_si256(
      _mm256_blendv_ps(_mm256_castsi256_ps(no), _mm256_castsi256_ps(yes), _mm256_castsi256_ps(where)));
}

MAVREL_TARGET_AVX2 inline void hsv8(const std::uint8_t* in, std::uint8_t* out, __m256i hue_below) {
  const __m256i v = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8)), 1);
  const __m256i r = channel_lanes(v, 0);
  const __m256i g = channel_lanes(v, 1);
  const __m256i b = channel_lanes(v, 2);
  const __m256i maxc = _mm256_max_epi32(r, _mm256_max_epi32(g, b));
  const __m256i cr = _mm256_sub_epi32(maxc, _mm256_min_epi32(r, _mm256_min_epi32(g, b)));
  // All-ones lanes: which channel holds the maximum, R winning ties, then G.
  const __m256i red = _mm256_cmpeq_epi32(r, maxc);
  const __m256i green = _mm256_andnot_si256(red, _mm256_cmpeq_epi32(g, maxc));
  // m = difference + offset: g − b + 0 (R), b − r + 2 cr (G), r − g + 4 cr
  // (B), then 6 cr more where negative (R only, hues in (5/6, 1)).
  const __m256i difference =
      pick(red, _mm256_sub_epi32(g, b), pick(green, _mm256_sub_epi32(b, r), _mm256_sub_epi32(r, g)));
  const __m256i cr2 = _mm256_add_epi32(cr, cr);
  const __m256i cr4 = _mm256_add_epi32(cr2, cr2);
  const __m256i blue = _mm256_andnot_si256(_mm256_or_si256(red, green), _mm256_set1_epi32(-1));
  const __m256i offset = _mm256_or_si256(_mm256_and_si256(green, cr2), _mm256_and_si256(blue, cr4));
  const __m256i m0 = _mm256_add_epi32(difference, offset);
  const __m256i m = _mm256_add_epi32(m0, _mm256_and_si256(_mm256_srai_epi32(m0, 31), _mm256_add_epi32(cr4, cr2)));
  // Grey lanes (cr = 0, so m = 0) and black ones (maxc = 0, so cr = 0) take
  // a divisor of 1 instead of 0: their numerators are 0, so H = S = 0.
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i hue = hue_quotient(m, _mm256_max_epi32(cr2, one), hue_below);
  const __m256i sat = floor_quotient(cr, _mm256_set1_epi32(255), _mm256_max_epi32(maxc, one));
  // (H, S, V) in the three low bytes of each 32-bit lane, packed to twelve
  // bytes per 128-bit lane, then the two runs of twelve joined.
  const __m256i packed =
      _mm256_or_si256(_mm256_or_si256(hue, _mm256_slli_epi32(sat, 8)), _mm256_slli_epi32(maxc, 16));
  const char z = -1;
  const __m256i bytes = _mm256_shuffle_epi8(
      packed, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z,  //
                               0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z));
  const __m256i joined = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(joined, 1));
}

MAVREL_TARGET_AVX2 void avx2_row(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels) {
  std::size_t i = 0;
  if (pixels >= 8) {
    const __m256i hue_below = _mm256_load_si256(reinterpret_cast<const __m256i*>(hue_boundary_bits().words.data()));
    for (; i + 8 <= pixels; i += 8) {
      prefetch_ahead(rgb + 3 * i);
      prefetch_ahead(hsv + 3 * i);
      hsv8(rgb + 3 * i, hsv + 3 * i, hue_below);
    }
  }
  if (i < pixels) rgb_to_hsv_row_tables(rgb + 3 * i, hsv + 3 * i, pixels - i);
}

// GCC 12's AVX-512 intrinsics pass a deliberately undefined register
// (`__m512i __Y = __Y;`) as the unused source of their unmasked forms, which
// its own -Wmaybe-uninitialized flags wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The first 48 bytes of a register: sixteen pixels.
constexpr __mmask64 ROW_BYTES_16 = (__mmask64{1} << 48) - 1;

// Byte indexes that put channel c of pixel p (byte 3 p + c of 48) in the low
// byte of 32-bit lane p; the other bytes are zeroed by the mask 0x1111….
constexpr std::array<std::uint8_t, 64> channel_index(int c) {
  std::array<std::uint8_t, 64> idx{};
  for (int p = 0; p < 16; ++p) idx[static_cast<std::size_t>(4 * p)] = static_cast<std::uint8_t>(3 * p + c);
  return idx;
}

// Byte 3 p + c of the output is byte c of 32-bit lane p.
constexpr std::array<std::uint8_t, 64> pack_index() {
  std::array<std::uint8_t, 64> idx{};
  for (int p = 0; p < 16; ++p) {
    for (int c = 0; c < 3; ++c) idx[static_cast<std::size_t>(3 * p + c)] = static_cast<std::uint8_t>(4 * p + c);
  }
  return idx;
}

alignas(64) constexpr std::array<std::array<std::uint8_t, 64>, 4> AVX512_BYTE_INDEXES = {
    channel_index(0), channel_index(1), channel_index(2), pack_index()};

// The AVX-512 forms of near_quotient, floor_quotient and hue_quotient,
// sixteen lanes. This estimate's relative error is at most 2^-14, and the
// conversion to integers rounds to nearest by itself.
MAVREL_TARGET_AVX512_ICL inline __m512i near_quotient16(__m512i a, __m512i b) {
  return _mm512_cvt_roundps_epi32(_mm512_mul_ps(_mm512_cvtepi32_ps(a), _mm512_rcp14_ps(_mm512_cvtepi32_ps(b))),
                                  _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

MAVREL_TARGET_AVX512_ICL inline __m512i floor_quotient16(__m512i x, __m512i scale, __m512i b) {
  const __m512i a = _mm512_madd_epi16(x, scale);
  const __m512i n = near_quotient16(a, b);
  return _mm512_mask_sub_epi32(n, _mm512_cmpgt_epi32_mask(_mm512_madd_epi16(n, b), a), n, _mm512_set1_epi32(1));
}

MAVREL_TARGET_AVX512_ICL inline __m512i hue_quotient16(__m512i m, __m512i b, __m512i below) {
  const __m512i a = _mm512_madd_epi16(m, _mm512_set1_epi32(85));
  const __m512i n = near_quotient16(a, b);
  const __m512i remainder = _mm512_sub_epi32(a, _mm512_madd_epi16(n, b));
  // `below` holds the eight words twice: n % 16 picks word n % 8.
  const __m512i word = _mm512_permutexvar_epi32(n, below);
  const __m512i bit = _mm512_and_si512(_mm512_srlv_epi32(word, _mm512_srli_epi32(n, 3)), _mm512_set1_epi32(1));
  return _mm512_mask_sub_epi32(n, _mm512_cmpgt_epi32_mask(bit, remainder), n, _mm512_set1_epi32(1));
}

struct Avx512Constants {
  __m512i red_index, green_index, blue_index, pack_index, hue_below;
};

MAVREL_TARGET_AVX512_ICL inline void hsv16(const std::uint8_t* in, std::uint8_t* out, const Avx512Constants& k) {
  const __m512i v = _mm512_maskz_loadu_epi8(ROW_BYTES_16, in);
  constexpr __mmask64 LOW_BYTES = 0x1111111111111111ull;
  const __m512i r = _mm512_maskz_permutexvar_epi8(LOW_BYTES, k.red_index, v);
  const __m512i g = _mm512_maskz_permutexvar_epi8(LOW_BYTES, k.green_index, v);
  const __m512i b = _mm512_maskz_permutexvar_epi8(LOW_BYTES, k.blue_index, v);
  const __m512i maxc = _mm512_max_epi32(r, _mm512_max_epi32(g, b));
  const __m512i cr = _mm512_sub_epi32(maxc, _mm512_min_epi32(r, _mm512_min_epi32(g, b)));
  // Which channel holds the maximum, R winning ties, then G.
  const __mmask16 red = _mm512_cmpeq_epi32_mask(r, maxc);
  const __mmask16 green = _mm512_mask_cmpeq_epi32_mask(static_cast<__mmask16>(~red), g, maxc);
  const __mmask16 blue = static_cast<__mmask16>(~(red | green));
  // m as in hsv8.
  const __m512i difference = _mm512_mask_blend_epi32(
      red, _mm512_mask_blend_epi32(green, _mm512_sub_epi32(r, g), _mm512_sub_epi32(b, r)), _mm512_sub_epi32(g, b));
  const __m512i cr2 = _mm512_add_epi32(cr, cr);
  const __m512i cr4 = _mm512_add_epi32(cr2, cr2);
  const __m512i offset = _mm512_mask_mov_epi32(_mm512_maskz_mov_epi32(green, cr2), blue, cr4);
  const __m512i m0 = _mm512_add_epi32(difference, offset);
  const __m512i m =
      _mm512_mask_add_epi32(m0, _mm512_cmplt_epi32_mask(m0, _mm512_setzero_si512()), m0, _mm512_add_epi32(cr4, cr2));
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i hue = hue_quotient16(m, _mm512_max_epi32(cr2, one), k.hue_below);
  const __m512i sat = floor_quotient16(cr, _mm512_set1_epi32(255), _mm512_max_epi32(maxc, one));
  // hue | sat << 8 | maxc << 16 (0xFE: the OR of three inputs).
  const __m512i packed =
      _mm512_ternarylogic_epi32(hue, _mm512_slli_epi32(sat, 8), _mm512_slli_epi32(maxc, 16), 0xFE);
  _mm512_mask_storeu_epi8(out, ROW_BYTES_16, _mm512_permutexvar_epi8(k.pack_index, packed));
}

MAVREL_TARGET_AVX512_ICL void avx512_row(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels) {
  std::size_t i = 0;
  if (pixels >= 16) {
    const Avx512Constants k{
        _mm512_load_si512(AVX512_BYTE_INDEXES[0].data()), _mm512_load_si512(AVX512_BYTE_INDEXES[1].data()),
        _mm512_load_si512(AVX512_BYTE_INDEXES[2].data()), _mm512_load_si512(AVX512_BYTE_INDEXES[3].data()),
        _mm512_broadcast_i64x4(_mm256_load_si256(reinterpret_cast<const __m256i*>(hue_boundary_bits().words.data())))};
    for (; i + 16 <= pixels; i += 16) {
      prefetch_ahead(rgb + 3 * i);
      prefetch_ahead(hsv + 3 * i);
      hsv16(rgb + 3 * i, hsv + 3 * i, k);
    }
  }
  if (i < pixels) rgb_to_hsv_row_tables(rgb + 3 * i, hsv + 3 * i, pixels - i);
}

#pragma GCC diagnostic pop

using RowKernel = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);

RowKernel chosen_kernel() {
  if (has_avx512_hsv_rows()) return avx512_row;
  if (has_avx2_hsv_rows()) return avx2_row;
  return rgb_to_hsv_row_tables;
}

#endif

}  // namespace

void rgb_to_hsv_row_tables(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels) {
  const HsvTables& t = hsv_tables();
  for (std::size_t i = 0; i < pixels; ++i) rgb_to_hsv_pixel(t, rgb + 3 * i, hsv + 3 * i);
}

#ifdef MAVREL_HAVE_X86_HSV_ROWS

bool has_avx2_hsv_rows() { return support::tier_at_least(support::SimdTier::Avx2); }

bool has_avx512_hsv_rows() { return support::tier_at_least(support::SimdTier::Avx512Icl); }

void rgb_to_hsv_row_avx2(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels) {
  invariant(has_avx2_hsv_rows(), "the AVX2 HSV kernel needs a CPU with AVX2");
  avx2_row(rgb, hsv, pixels);
}

void rgb_to_hsv_row_avx512(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels) {
  invariant(has_avx512_hsv_rows(), "the AVX-512 HSV kernel needs a CPU with AVX-512 F, BW and VBMI");
  avx512_row(rgb, hsv, pixels);
}

void rgb_to_hsv_row(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels) {
  static const RowKernel kernel = chosen_kernel();
  kernel(rgb, hsv, pixels);
}

#else

bool has_avx2_hsv_rows() { return false; }

bool has_avx512_hsv_rows() { return false; }

void rgb_to_hsv_row_avx2(const std::uint8_t*, std::uint8_t*, std::size_t) {
  throw InvariantFailure("the AVX2 HSV kernel needs a CPU with AVX2");
}

void rgb_to_hsv_row_avx512(const std::uint8_t*, std::uint8_t*, std::size_t) {
  throw InvariantFailure("the AVX-512 HSV kernel needs a CPU with AVX-512 F, BW and VBMI");
}

void rgb_to_hsv_row(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels) {
  rgb_to_hsv_row_tables(rgb, hsv, pixels);
}

#endif

}  // namespace mavrel::compute::pool_cpu
