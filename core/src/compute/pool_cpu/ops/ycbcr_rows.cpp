// RGB to YCbCr row kernels: the table kernel and its AVX2 twin.
//
// The AVX2 kernel computes the same nine table entries per pixel as the table
// kernel, not an approximation of the colour transform. Every entry of a
// product table is an integer function of its byte v, and for each table but
// that of 0.5 one integer K makes
//
//   floor((v × K + 2^14) / 2^15)
//
// that function for all 256 bytes (for the four tables of negative
// coefficients, one minus it for v ≥ 1; see NEGATED). With K = whole × 2^15 +
// fraction, fraction < 2^15, this is v × whole + floor((v × fraction + 2^14)
// / 2^15): one 16-bit low product and one rounding high product, both exact
// for bytes, sixteen lanes at a time. The table of 0.5 holds v × 32 exactly
// (v × 0.5 × 64 has no rounding), a shift. K is derived from the tables
// themselves once per process and every table is then checked entry by entry
// through a scalar copy of the lane steps, so the kernel is used only where
// it has been shown to give each entry exactly; and the sums of entries are
// shown, from the tables' ranges, never to leave 16 bits nor the byte range,
// so the sums, shifts and byte packing are those of the table kernel.
// Otherwise the table kernel runs. Only the functions marked for AVX2 are
// compiled for it; the choice is made at run time.
#include "compute/pool_cpu/ops/ycbcr_rows.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <optional>

#include "ops/tables/ycbcr_tables.hpp"
#include "support/invariant.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>
#define MAVREL_HAVE_AVX2_YCBCR_ROWS 1
#endif

namespace mavrel::compute::pool_cpu {
namespace {

using ops::tables::YcbcrTable;
using ops::tables::YcbcrTables;

inline void rgb_to_ycbcr_pixel(const YcbcrTables& t, const std::uint8_t* in, std::uint8_t* out) {
  const ops::tables::Ycbcr8 v = ops::tables::rgb_to_ycbcr(t, in[0], in[1], in[2]);
  out[0] = v.y;
  out[1] = v.cb;
  out[2] = v.cr;
}

#ifdef MAVREL_HAVE_AVX2_YCBCR_ROWS

// --- The lane form of the tables, fitted and checked once per process -----

// The rounding high product of two 16-bit lanes is (a × b + 2^14) >> 15.
constexpr int FRACTION_BITS = 15;
constexpr std::int64_t ROUNDING = std::int64_t{1} << (FRACTION_BITS - 1);

// The multiplied tables, in this order.
enum Term : std::size_t { YR, YG, YB, CBR, CBG, CRG, CRB, TERMS };

// A table of a negative coefficient holds trunc(v × c × 64 + 0.5) =
// ceil(v × c × 64 + 0.5) ≤ 0 for v ≥ 1 but 0 for v = 0, which no single
// floor of a line gives. Its lanes compute the negated entry as G(v) − 1
// with unsigned saturation, where G(v) = 1 − entry for v ≥ 1 is the fitted
// form and G(0) = 0 whatever K is: one subtraction covers both cases.
constexpr std::array<bool, TERMS> NEGATED = {false, false, false, true, true, true, true};

struct LaneTerm {
  std::int16_t whole = 0;
  std::int16_t fraction = 0;
};

struct LanePlan {
  bool exact = false;
  std::array<LaneTerm, TERMS> terms{};
};

std::int16_t wrap16(std::int64_t x) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(x & 0xffff)); }

// The value a 16-bit lane holding byte v ends with, step for step as
// term_lanes below computes it: low product, rounding high product, their
// wrapping sum, and for negated terms the saturating subtraction of 1.
std::int32_t lane_value(LaneTerm k, bool negated, int v) {
  const std::int16_t low = wrap16(std::int64_t{v} * k.whole);
  const std::int16_t high = wrap16((((std::int64_t{v} * k.fraction) >> (FRACTION_BITS - 1)) + 1) >> 1);
  const std::int16_t g = wrap16(std::int64_t{low} + high);
  if (!negated) return g;
  const auto u = static_cast<std::uint16_t>(g);
  return wrap16(u == 0 ? 0 : u - 1);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

// The K whose lane form gives every entry of `t` (negated where asked), or
// none. floor((v × K + 2^14) / 2^15) = w holds exactly when
// (w × 2^15 − 2^14) / v ≤ K ≤ (w × 2^15 + 2^14 − 1) / v, so the Ks that fit
// all v ≥ 1 form one interval; the middle one is taken, then checked on all
// 256 entries through the lane steps themselves.
std::optional<LaneTerm> fit_term(const YcbcrTable& t, bool negated) {
  const std::int64_t one = std::int64_t{1} << FRACTION_BITS;
  std::int64_t lo = 0;
  std::int64_t hi = std::int64_t{std::numeric_limits<std::int16_t>::max()} * one + (one - 1);
  for (int v = 1; v < 256; ++v) {
    const std::int64_t entry = t[static_cast<std::size_t>(v)];
    const std::int64_t want = negated ? 1 - entry : entry;
    lo = std::max(lo, ceil_div(want * one - ROUNDING, v));
    hi = std::min(hi, floor_div(want * one + ROUNDING - 1, v));
  }
  if (lo > hi) return std::nullopt;
  const std::int64_t k = lo + (hi - lo) / 2;
  const LaneTerm term{static_cast<std::int16_t>(k >> FRACTION_BITS), static_cast<std::int16_t>(k & (one - 1))};
  for (int v = 0; v < 256; ++v) {
    const std::int32_t entry = t[static_cast<std::size_t>(v)];
    if (lane_value(term, negated, v) != (negated ? -entry : entry)) return std::nullopt;
  }
  return term;
}

// The lanes take the table of 0.5 as v << 5.
constexpr int HALF_SHIFT = 5;

bool is_shift(const YcbcrTable& t) {
  for (int v = 0; v < 256; ++v) {
    if (t[static_cast<std::size_t>(v)] != v << HALF_SHIFT) return false;
  }
  return true;
}

struct Range {
  std::int32_t lo, hi;
};

Range range_of(const YcbcrTable& t) {
  const auto [lo, hi] = std::minmax_element(t.begin(), t.end());
  return {*lo, *hi};
}

// Whether a channel's lane sum, the entries of the given tables added in
// this order, stays within 16 bits at every step for every input, and its
// arithmetic shift by 6 lies in [lo, hi]. The three channels of a pixel are
// independent bytes, so the partial sums range over exactly the sums of the
// tables' ranges.
bool chain_fits(std::initializer_list<Range> terms, std::int32_t lo, std::int32_t hi) {
  Range s{0, 0};
  for (const Range r : terms) {
    s = {s.lo + r.lo, s.hi + r.hi};
    if (s.lo < std::numeric_limits<std::int16_t>::min() || s.hi > std::numeric_limits<std::int16_t>::max()) {
      return false;
    }
  }
  return (s.lo >> 6) >= lo && (s.hi >> 6) <= hi;
}

LanePlan fit_plan() {
  const YcbcrTables t = ops::tables::ycbcr_tables();
  const std::array<const YcbcrTable*, TERMS> tables = {&t.y_r, &t.y_g, &t.y_b, &t.cb_r, &t.cb_g, &t.cr_g, &t.cr_b};
  LanePlan plan;
  for (std::size_t i = 0; i < TERMS; ++i) {
    const std::optional<LaneTerm> term = fit_term(*tables[i], NEGATED[i]);
    if (!term) return plan;
    plan.terms[i] = *term;
  }
  // Y is packed to bytes as it is; Cb and Cr as signed bytes, then offset
  // by 128 (x + 128 of a signed byte x is x with its top bit flipped).
  plan.exact = is_shift(t.half) && chain_fits({range_of(t.y_r), range_of(t.y_g), range_of(t.y_b)}, 0, 255) &&
               chain_fits({range_of(t.half), range_of(t.cb_r), range_of(t.cb_g)}, -128, 127) &&
               chain_fits({range_of(t.half), range_of(t.cr_g), range_of(t.cr_b)}, -128, 127);
  return plan;
}

const LanePlan& lane_plan() {
  static const LanePlan plan = fit_plan();
  return plan;
}

// --- Byte shuffles ---------------------------------------------------------

using ShuffleMask = std::array<std::int8_t, 32>;

// A group of eight pixels is read as two overlapping 16-byte loads, bytes
// 0–15 and 8–23 of its 24: the first holds pixels 0–3 from its byte 0, the
// second pixels 4–7 from its byte 4, so no load reaches past the group. This
// mask puts channel c0 of the four pixels of a load in 16-bit lanes 0–3 and
// channel c1 (if any) in lanes 4–7, zero-extended; the same in both 128-bit
// lanes.
constexpr ShuffleMask input_mask(int first, int c0, int c1) {
  ShuffleMask m{};
  for (int i = 0; i < 32; ++i) m[static_cast<std::size_t>(i)] = -1;
  for (int lane = 0; lane < 2; ++lane) {
    for (int p = 0; p < 4; ++p) {
      m[static_cast<std::size_t>(16 * lane + 2 * p)] = static_cast<std::int8_t>(first + 3 * p + c0);
      if (c1 >= 0) m[static_cast<std::size_t>(16 * lane + 8 + 2 * p)] = static_cast<std::int8_t>(first + 3 * p + c1);
    }
  }
  return m;
}

// Bytes from..from + 15 of the 24 output bytes of a group of eight pixels
// (byte k holds channel k % 3 of pixel k / 3), from 16-bit Y lanes (luma:
// Y of pixel p in byte 2p) or from Cb and Cr packed to bytes (Cb of pixel p
// in byte p, Cr in byte 8 + p); the other bytes are zero.
constexpr ShuffleMask output_mask(int from, bool luma) {
  ShuffleMask m{};
  for (int lane = 0; lane < 2; ++lane) {
    for (int i = 0; i < 16; ++i) {
      const int pixel = (from + i) / 3;
      const int channel = (from + i) % 3;
      int source = -1;
      if (luma && channel == 0) source = 2 * pixel;
      if (!luma && channel == 1) source = pixel;
      if (!luma && channel == 2) source = 8 + pixel;
      m[static_cast<std::size_t>(16 * lane + i)] = static_cast<std::int8_t>(source);
    }
  }
  return m;
}

constexpr ShuffleMask FIRST_RG = input_mask(0, 0, 1);
constexpr ShuffleMask FIRST_B = input_mask(0, 2, -1);
constexpr ShuffleMask SECOND_RG = input_mask(4, 0, 1);
constexpr ShuffleMask SECOND_B = input_mask(4, 2, -1);
constexpr ShuffleMask HEAD_LUMA = output_mask(0, true);
constexpr ShuffleMask HEAD_CHROMA = output_mask(0, false);
constexpr ShuffleMask REST_LUMA = output_mask(8, true);
constexpr ShuffleMask REST_CHROMA = output_mask(8, false);

// --- The kernel ---------------------------------------------------------

// Pixels this far ahead in the run are prefetched (never beyond it).
constexpr std::size_t PREFETCH_PIXELS = 256;

struct LaneConstants {
  __m256i whole[TERMS];
  __m256i fraction[TERMS];
  __m256i first_rg, first_b, second_rg, second_b;
  __m256i head_luma, head_chroma, rest_luma, rest_chroma;
};

MAVREL_TARGET_AVX2 inline __m256i load_mask(const ShuffleMask& m) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m.data()));
}

// The entry of table i for the bytes of `v` (16-bit lanes), negated for the
// tables marked so: the steps lane_value copies.
MAVREL_TARGET_AVX2 inline __m256i term_lanes(const LaneConstants& k, Term i, __m256i v) {
  const __m256i g = _mm256_add_epi16(_mm256_mullo_epi16(v, k.whole[i]), _mm256_mulhrs_epi16(v, k.fraction[i]));
  return NEGATED[i] ? _mm256_subs_epu16(g, _mm256_set1_epi16(1)) : g;
}

// Two 16-byte loads, `lo` into the low 128-bit lane and `hi` into the high.
MAVREL_TARGET_AVX2 inline __m256i load_lanes(const std::uint8_t* lo, const std::uint8_t* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// Sixteen pixels, 48 bytes in and 48 bytes out, as two groups of eight: the
// low 128-bit lane works on pixels 0–7, the high one on pixels 8–15, each
// channel in 16-bit lanes in pixel order.
MAVREL_TARGET_AVX2 inline void ycbcr16(const LaneConstants& k, const std::uint8_t* in, std::uint8_t* out) {
  const __m256i first = load_lanes(in, in + 24);       // pixels 0–3 | 8–11 from byte 0
  const __m256i second = load_lanes(in + 8, in + 32);  // pixels 4–7 | 12–15 from byte 4
  const __m256i rg_first = _mm256_shuffle_epi8(first, k.first_rg);
  const __m256i rg_second = _mm256_shuffle_epi8(second, k.second_rg);
  const __m256i r = _mm256_unpacklo_epi64(rg_first, rg_second);
  const __m256i g = _mm256_unpackhi_epi64(rg_first, rg_second);
  const __m256i b =
      _mm256_unpacklo_epi64(_mm256_shuffle_epi8(first, k.first_b), _mm256_shuffle_epi8(second, k.second_b));

  // The sums of the table kernel, the negated entries subtracted.
  const __m256i y = _mm256_srai_epi16(
      _mm256_add_epi16(_mm256_add_epi16(term_lanes(k, YR, r), term_lanes(k, YG, g)), term_lanes(k, YB, b)), 6);
  const __m256i cb = _mm256_srai_epi16(
      _mm256_sub_epi16(_mm256_sub_epi16(_mm256_slli_epi16(b, HALF_SHIFT), term_lanes(k, CBR, r)),
                       term_lanes(k, CBG, g)),
      6);
  const __m256i cr = _mm256_srai_epi16(
      _mm256_sub_epi16(_mm256_sub_epi16(_mm256_slli_epi16(r, HALF_SHIFT), term_lanes(k, CRG, g)),
                       term_lanes(k, CRB, b)),
      6);
  // Cb, Cr as signed bytes, then + 128.
  const __m256i chroma = _mm256_xor_si256(_mm256_packs_epi16(cb, cr), _mm256_set1_epi8(static_cast<char>(0x80)));

  // Bytes 0–15 and 8–23 of each group's 24 (the overlap is written twice
  // with the same bytes).
  const __m256i head = _mm256_or_si256(_mm256_shuffle_epi8(y, k.head_luma), _mm256_shuffle_epi8(chroma, k.head_chroma));
  const __m256i rest = _mm256_or_si256(_mm256_shuffle_epi8(y, k.rest_luma), _mm256_shuffle_epi8(chroma, k.rest_chroma));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(head));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm256_castsi256_si128(rest));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(head, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm256_extracti128_si256(rest, 1));
}

MAVREL_TARGET_AVX2 void avx2_row(const std::uint8_t* rgb, std::uint8_t* ycbcr, std::size_t pixels) {
  std::size_t i = 0;
  if (pixels >= 16) {
    const LanePlan& plan = lane_plan();
    LaneConstants k;
    for (std::size_t t = 0; t < TERMS; ++t) {
      k.whole[t] = _mm256_set1_epi16(plan.terms[t].whole);
      k.fraction[t] = _mm256_set1_epi16(plan.terms[t].fraction);
    }
    k.first_rg = load_mask(FIRST_RG);
    k.first_b = load_mask(FIRST_B);
    k.second_rg = load_mask(SECOND_RG);
    k.second_b = load_mask(SECOND_B);
    k.head_luma = load_mask(HEAD_LUMA);
    k.head_chroma = load_mask(HEAD_CHROMA);
    k.rest_luma = load_mask(REST_LUMA);
    k.rest_chroma = load_mask(REST_CHROMA);
    for (; i + 16 <= pixels; i += 16) {
      if (i + PREFETCH_PIXELS < pixels) {
        _mm_prefetch(reinterpret_cast<const char*>(rgb + 3 * (i + PREFETCH_PIXELS)), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ycbcr + 3 * (i + PREFETCH_PIXELS)), _MM_HINT_T0);
      }
      ycbcr16(k, rgb + 3 * i, ycbcr + 3 * i);
    }
  }
  if (i < pixels) rgb_to_ycbcr_row_tables(rgb + 3 * i, ycbcr + 3 * i, pixels - i);
}

#endif

}  // namespace

void rgb_to_ycbcr_row_tables(const std::uint8_t* rgb, std::uint8_t* ycbcr, std::size_t pixels) {
  const YcbcrTables t = ops::tables::ycbcr_tables();
  for (std::size_t i = 0; i < pixels; ++i) rgb_to_ycbcr_pixel(t, rgb + 3 * i, ycbcr + 3 * i);
}

#ifdef MAVREL_HAVE_AVX2_YCBCR_ROWS

bool has_avx2_ycbcr_rows() {
  static const bool exact = lane_plan().exact;
  return exact && support::tier_at_least(support::SimdTier::Avx2);
}

void rgb_to_ycbcr_row_avx2(const std::uint8_t* rgb, std::uint8_t* ycbcr, std::size_t pixels) {
  invariant(has_avx2_ycbcr_rows(), "the AVX2 YCbCr kernel needs a CPU with AVX2 and tables its lanes reproduce");
  avx2_row(rgb, ycbcr, pixels);
}

void rgb_to_ycbcr_row(const std::uint8_t* rgb, std::uint8_t* ycbcr, std::size_t pixels) {
  if (has_avx2_ycbcr_rows()) {
    avx2_row(rgb, ycbcr, pixels);
  } else {
    rgb_to_ycbcr_row_tables(rgb, ycbcr, pixels);
  }
}

#else

bool has_avx2_ycbcr_rows() { return false; }

void rgb_to_ycbcr_row_avx2(const std::uint8_t*, std::uint8_t*, std::size_t) {
  throw InvariantFailure("the AVX2 YCbCr kernel needs a CPU with AVX2 and tables its lanes reproduce");
}

void rgb_to_ycbcr_row(const std::uint8_t* rgb, std::uint8_t* ycbcr, std::size_t pixels) {
  rgb_to_ycbcr_row_tables(rgb, ycbcr, pixels);
}

#endif

}  // namespace mavrel::compute::pool_cpu
