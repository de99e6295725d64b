// The AVX-512 resize kernels, the padded horizontal kernel and the row
// kernel of the vertical pass: 512-bit lanes, narrow tables only.
//
// Eight taps of one output fill a register: one byte permute spreads the
// eight pixels so that each 128-bit lane holds one tap pair and each of its
// 32-bit lanes one channel, the pair's two samples neighbouring 16-bit words
// (the fourth lanes of three-byte pixels zero). Each 32-bit lane takes the
// pair's products with the high weight parts, is shifted by 11 and takes
// their products with the low parts (w = high * 2048 + low): one fused
// multiply-add each, with the weights of the lanes spread from the eight
// pair words (pair_padded_weights) by one dword permute each. The lane sums
// of four outputs are then added up by two rounds of 128-bit lane exchanges.
// The arithmetic wraps modulo 2^32 on the way, where the exact sum of a
// narrow table (inside the signed 32-bit range) is the only value it can
// give: the bytes are those of the AVX2 and the scalar kernels.
//
// The row kernel of the vertical pass takes 64 bytes of two tap rows at a
// time: their bytes interleaved and widened to 16-bit words give, per byte
// position, a 32-bit lane holding the two rows' samples, and one fused
// multiply-add with the two rows' low weight parts, one with their high
// parts, add both taps to the position's sums; the rounded sums pack back
// to bytes in their order.
//
// Only the kernels are compiled for AVX-512 (the padded kernel for F, BW,
// VL, VBMI and VNNI, the row kernel for F, BW and VNNI); they are chosen at
// run time.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "ops/kvx_resize_dsp.hpp"
#include "support/invariant.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include "ops/kvx_resize_stores.hpp"
#include "raster/alpha_lanes_avx512.hpp"
#include "raster/alpha_rows.hpp"
#define MAVREL_HAVE_AVX512_KERNELS 1
#endif

namespace mavrel::ops::kvx_resize::dsp {

#ifdef MAVREL_HAVE_AVX512_KERNELS
// The 64 bytes at p in a register, read from memory once (both groups of
// kernels below inline it). Left alone, the compiler folds such a load into
// the two or three instructions that use the bytes, and each of them reads
// them again: while a line streams in from memory all of them wait on the
// same miss (the premultiplying stretch of a 4000-pixel RGBA row took about
// a sixth longer), and rows in the second-level cache are fetched twice.
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
namespace {
[[gnu::always_inline]] inline __m512i load_once(const std::uint8_t* p) {
  __m512i v = _mm512_loadu_si512(p);
  __asm__("" : "+v"(v));  // an opaque step: the uses take the register
  return v;
}
}  // namespace
MAVREL_END_TARGET

// The kernels below, and the lambdas inside them, are compiled for these
// instructions (the row kernel for fewer); the functions that choose them
// (after the kernels) are not.
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512_ICL)
// GCC 12's AVX-512 intrinsics pass a deliberately undefined register
// (`__m512i __Y = __Y;`) as the unused source of their unmasked forms, which
// its own -Wuninitialized and -Wmaybe-uninitialized flag wherever they are
// inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace {

#define MAVREL_INLINE [[gnu::always_inline]] inline

// Bytes ahead of the read position that the kernel prefetches; the
// stretches, which read their lines at the memory's pace, two pages ahead.
constexpr std::size_t PREFETCH_AHEAD = 4096;
constexpr std::size_t STREAM_PREFETCH_AHEAD = 8192;

// The byte permute of eight C-byte pixels: byte 2 w of the register (word w
// = 8 p + 2 ch + i: 128-bit lane p, channel ch, sample i of the pair) takes
// byte (2 p + i) * C + ch of the pixels; the odd bytes, and the fourth
// channel of three-byte pixels, are zeroed by spread_mask.
template <std::size_t C>
constexpr std::array<std::int8_t, 64> spread_order() {
  std::array<std::int8_t, 64> idx{};
  for (std::size_t b = 0; b < 64; b += 2) {
    const std::size_t word = b / 2, p = word / 8, ch = word / 2 % 4, i = word % 2;
    idx[b] = static_cast<std::int8_t>(ch < C ? (2 * p + i) * C + ch : 0);
  }
  return idx;
}

template <std::size_t C>
constexpr std::uint64_t spread_mask() {
  return C == 4 ? 0x5555'5555'5555'5555ull : 0x0555'0555'0555'0555ull;
}

// The constants of a row.
struct Lanes {
  __m512i order;  // spread_order
  __m512i low;    // the dwords of the low weight pairs of each lane's tap pair
  __m512i high;   // and of their high parts
};

template <std::size_t C>
MAVREL_INLINE Lanes lanes() {
  static constexpr std::array<std::int8_t, 64> ORDER = spread_order<C>();
  return Lanes{_mm512_loadu_si512(ORDER.data()), _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 4, 4, 4, 4, 5, 5, 5, 5),
               _mm512_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3, 6, 6, 6, 6, 7, 7, 7, 7)};
}

// Eight taps at s spread over the lanes. Three-byte pixels are read 32
// bytes at a time, eight past the taps, unless Exact, which reads only their
// 24 (a masked read, slower): the runs that end the line too closely.
template <std::size_t C, bool Exact>
MAVREL_INLINE __m512i spread_eight(const std::uint8_t* s, const Lanes& k) {
  const __m256i v = C == 3 && Exact ? _mm256_maskz_loadu_epi8(0xffffff, s)
                                    : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  return _mm512_maskz_permutexvar_epi8(spread_mask<C>(), k.order, _mm512_zextsi256_si512(v));
}
// Four taps in the low two 128-bit lanes (the upper ones zero); three-byte
// pixels read sixteen bytes, four past the taps, unless Exact.
template <std::size_t C, bool Exact>
MAVREL_INLINE __m256i spread_four(const std::uint8_t* s, const Lanes& k) {
  const __m128i v = C == 3 && Exact ? _mm_maskz_loadu_epi8(0x0fff, s)
                                    : _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  return _mm256_maskz_permutexvar_epi8(static_cast<__mmask32>(spread_mask<C>()), _mm512_castsi512_si256(k.order),
                                       _mm256_zextsi128_si256(v));
}
// The weights of those lanes from the pair words of eight (four) taps.
MAVREL_INLINE __m512i weights_eight(const std::int16_t* w, __m512i which) {
  return _mm512_permutexvar_epi32(
      which, _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))));
}
MAVREL_INLINE __m256i weights_four(const std::int16_t* w, __m512i which) {
  return _mm256_permutexvar_epi32(_mm512_castsi512_si256(which),
                                  _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w))));
}

// The C channel sums of one output over its `taps` padded taps at s with
// the pair words w, spread over the 128-bit lanes (their sum is the output's
// sums). With the tap count known when compiling, the high parts are summed
// first and shifted before the low parts are added on (the loops unroll and
// each spread pixel is computed once); otherwise both are summed apart.
template <std::size_t C, std::size_t Taps, bool Exact>
MAVREL_INLINE __m512i output_sums(const std::uint8_t* s, const std::int16_t* w, std::size_t taps, const Lanes& k) {
  const std::size_t n = Taps != 0 ? Taps : taps;
  const std::size_t eights = n / 8 * 8;
  const bool four = n % 8 != 0;
  if constexpr (Taps != 0) {
    __m512i acc = _mm512_setzero_si512();
    for (std::size_t e = 0; e < eights; e += 8) {
      acc = _mm512_dpwssd_epi32(acc, spread_eight<C, Exact>(s + e * C, k),
                                weights_eight(w + e * PAIR_WORDS_PER_TAP, k.high));
    }
    if (four) {
      const __m256i h = _mm256_madd_epi16(spread_four<C, Exact>(s + eights * C, k),
                                          weights_four(w + eights * PAIR_WORDS_PER_TAP, k.high));
      acc = _mm512_add_epi32(acc, _mm512_zextsi256_si512(h));
    }
    acc = _mm512_slli_epi32(acc, 11);
    for (std::size_t e = 0; e < eights; e += 8) {
      acc = _mm512_dpwssd_epi32(acc, spread_eight<C, Exact>(s + e * C, k),
                                weights_eight(w + e * PAIR_WORDS_PER_TAP, k.low));
    }
    if (four) {
      const __m256i l = _mm256_madd_epi16(spread_four<C, Exact>(s + eights * C, k),
                                          weights_four(w + eights * PAIR_WORDS_PER_TAP, k.low));
      acc = _mm512_add_epi32(acc, _mm512_zextsi256_si512(l));
    }
    return acc;
  } else {
    __m512i lo = _mm512_setzero_si512(), hi = lo;
    for (std::size_t e = 0; e < eights; e += 8) {
      const __m512i x = spread_eight<C, Exact>(s + e * C, k);
      hi = _mm512_dpwssd_epi32(hi, x, weights_eight(w + e * PAIR_WORDS_PER_TAP, k.high));
      lo = _mm512_dpwssd_epi32(lo, x, weights_eight(w + e * PAIR_WORDS_PER_TAP, k.low));
    }
    if (four) {
      const __m256i x = spread_four<C, Exact>(s + eights * C, k);
      const __m256i h = _mm256_madd_epi16(x, weights_four(w + eights * PAIR_WORDS_PER_TAP, k.high));
      const __m256i l = _mm256_madd_epi16(x, weights_four(w + eights * PAIR_WORDS_PER_TAP, k.low));
      hi = _mm512_add_epi32(hi, _mm512_zextsi256_si512(h));
      lo = _mm512_add_epi32(lo, _mm512_zextsi256_si512(l));
    }
    return _mm512_add_epi32(lo, _mm512_slli_epi32(hi, 11));
  }
}

// The bytes of four outputs j0 .. j3 (C of each in a 32-bit lane, in order):
// their lane sums added up, rounded half up and clamped as the scalar rule
// does (a negative rounded sum 0, anything from 255.5 up 255).
template <std::size_t C, std::size_t Taps, bool Exact>
MAVREL_INLINE __m128i four_outputs(const PaddedLine& t, std::size_t taps, const std::uint8_t* line, std::size_t j0,
                                   std::size_t j1, std::size_t j2, std::size_t j3, const Lanes& k) {
  const std::size_t stride = taps * PAIR_WORDS_PER_TAP;
  auto sums = [&](std::size_t j) [[gnu::always_inline]] {
    return output_sums<C, Taps, Exact>(line + std::size_t{t.starts[j]} * C, t.pairs + j * stride, taps, k);
  };
  const __m512i a = sums(j0), b = sums(j1), c = sums(j2), d = sums(j3);
  // Lanes a0 + a2, a1 + a3, b0 + b2, b1 + b3, and the same of c and d.
  const __m512i ab = _mm512_add_epi32(_mm512_shuffle_i32x4(a, b, 0x44), _mm512_shuffle_i32x4(a, b, 0xee));
  const __m512i cd = _mm512_add_epi32(_mm512_shuffle_i32x4(c, d, 0x44), _mm512_shuffle_i32x4(c, d, 0xee));
  const __m512i r = _mm512_add_epi32(_mm512_shuffle_i32x4(ab, cd, 0x88), _mm512_shuffle_i32x4(ab, cd, 0xdd));
  const __m512i q = _mm512_srai_epi32(_mm512_add_epi32(r, _mm512_set1_epi32(1 << (WEIGHT_BITS - 1))), WEIGHT_BITS);
  return _mm512_cvtusepi32_epi8(_mm512_max_epi32(q, _mm512_setzero_si512()));
}

// The sixteen dwords of v as bytes, each clamped to 0 .. 255.
MAVREL_INLINE __m128i clamped_bytes(__m512i v) {
  const __m512i c = _mm512_min_epi32(_mm512_max_epi32(v, _mm512_setzero_si512()), _mm512_set1_epi32(255));
  const __m512i low_bytes = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0x3c38'3430'2c28'2420ll, 0x1c18'1410'0c08'0400ll);
  return _mm512_castsi512_si128(_mm512_permutexvar_epi8(low_bytes, c));
}

// The constants of a uniform stretch (PaddedLine): 16 / C outputs a step
// (four RGBA, five RGB with a sixteenth lane that is not stored), read with
// two 64-byte loads from the first one's run: the first at it, the second
// where the window of the step's runs ends 64 bytes on (at it when the
// window fits one load). Output channel n (channel by channel and output by
// output, the order of the bytes in the row) is dword n of two registers,
// its first four samples in the one and its last four in the other, so two
// byte multiply-adds onto the rounding half give every sum in place.
struct StretchLanes {
  __m512i low;    // two-register byte permutes of the loads: taps 0 .. 3
  __m512i high;   // and taps 4 .. 7 of every output channel
  __m512i low_coefficients;
  __m512i high_coefficients;
  __m128i shift;
  __m512i half;
  std::size_t second;  // the second load's offset from the first
  // The sums are made at eight fraction bits (StretchConstants): each
  // output byte is byte 1 of its sum.
  bool byte_sums;
};

template <std::size_t C>
constexpr std::size_t STRETCH_PER = 16 / C;

// Runs kernel(t, args...) with t's stretch constants: those of the table,
// or (a table made without them) constants made for this call.
template <typename Kernel, typename... Args>
MAVREL_INLINE bool without_constants(const PaddedLine& t, std::size_t c, Kernel kernel, Args... args) {
  if (t.constants != nullptr) return false;
  StretchConstants local;
  make_stretch_constants(t, c, local);
  PaddedLine with = t;
  with.constants = &local;
  kernel(with, args...);
  return true;
}

// The lanes of a stretch from its constants: with `blocks` those of the
// premultiplying stretch, whose second load is always 64 bytes on.
MAVREL_INLINE StretchLanes stretch_lanes(const StretchConstants& c, bool blocks = false) {
  const std::uint8_t(&order)[2][64] = blocks ? c.block_order : c.order;
  return StretchLanes{_mm512_loadu_si512(order[0]),
                      _mm512_loadu_si512(order[1]),
                      _mm512_set1_epi32(static_cast<int>(c.low)),
                      _mm512_set1_epi32(static_cast<int>(c.high)),
                      _mm_cvtsi32_si128(static_cast<int>(c.shift)),
                      _mm512_set1_epi32(1 << (c.shift - 1)),
                      blocks ? 64 : c.second,
                      c.byte_sums};
}

// Byte 1 of each dword of two registers: the first register's sixteen, then
// the second's (permutex2var), or the first's alone in the low sixteen bytes
// (permutexvar).
MAVREL_INLINE __m512i sum_bytes_order() {
  return _mm512_set_epi8(125, 121, 117, 113, 109, 105, 101, 97, 93, 89, 85, 81, 77, 73, 69, 65, 61, 57, 53, 49, 45,
                         41, 37, 33, 29, 25, 21, 17, 13, 9, 5, 1, 125, 121, 117, 113, 109, 105, 101, 97, 93, 89, 85,
                         81, 77, 73, 69, 65, 61, 57, 53, 49, 45, 41, 37, 33, 29, 25, 21, 17, 13, 9, 5, 1);
}

// The bytes of 16 / C outputs of a uniform stretch whose first run starts
// at s (readable up to the second load's end): the coefficient sums rounded
// half up at stretch_shift fraction bits and clamped, which is what the
// weights' sums give at 22 bits.
// The sums of a step over the two registers v and w, whose samples the
// permutes `low` and `high` gather, rounding half included (not yet shifted).
MAVREL_INLINE __m512i step_sums(const StretchLanes& k, __m512i low, __m512i high, __m512i v, __m512i w) {
  const __m512i sums = _mm512_dpbusd_epi32(k.half, _mm512_permutex2var_epi8(v, low, w), k.low_coefficients);
  return _mm512_dpbusd_epi32(sums, _mm512_permutex2var_epi8(v, high, w), k.high_coefficients);
}

template <bool ByteSums>
MAVREL_INLINE __m128i stretch_outputs(const std::uint8_t* s, const StretchLanes& k, __m512i byte_order) {
  const __m512i sums = step_sums(k, k.low, k.high, _mm512_loadu_si512(s), _mm512_loadu_si512(s + k.second));
  if constexpr (ByteSums) return _mm512_castsi512_si128(_mm512_permutexvar_epi8(byte_order, sums));
  return clamped_bytes(_mm512_sra_epi32(sums, k.shift));
}

// Outputs from .. to - 1 of out_w, four at a time; the last few, and
// (three-byte pixels) those from the first after table.wide, read only their
// runs' bytes and repeat the last output in the lanes they do not store.
// Three-byte pixels are stored as twelve bytes, with one store of sixteen
// where the row has room for it (the four bytes after the twelve are output
// j + 4's, written later). Taps, when not 0, is the table's tap count known
// when compiling.
template <std::size_t C, std::size_t Taps>
MAVREL_INLINE void padded_outputs(const PaddedLine& t, const std::uint8_t* line, std::size_t from, std::size_t to,
                                  std::size_t out_w, std::uint8_t* dst) {
  const std::size_t taps = Taps != 0 ? Taps : t.taps;
  const Lanes k = lanes<C>();
  // Three-byte pixels: the wide reads pass a run's last pixel by up to
  // WIDE_READ_SLACK bytes, which the line has after the first `wide` runs.
  const std::size_t wide_end = C == 4 ? out_w : std::min(t.wide, out_w);
  std::size_t j = from;
  for (const std::size_t fast_end = std::min(wide_end, to); j + 4 <= fast_end; j += 4) {
    // The line a page ahead, which the processor's own prefetch, stopping
    // at each page, would fetch only when it is reached (a hint: never a
    // fault).
    _mm_prefetch(reinterpret_cast<const char*>(line + std::size_t{t.starts[j]} * C + PREFETCH_AHEAD), _MM_HINT_T0);
    store_four_outputs<C>(four_outputs<C, Taps, false>(t, taps, line, j, j + 1, j + 2, j + 3, k), dst + j * C,
                          j + 6 <= out_w);
  }
  if (j >= to) return;
  const __m128i compact = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const std::size_t last = to - 1;
  for (; j < to; j += 4) {
    const __m128i px = four_outputs<C, Taps, true>(t, taps, line, j, std::min(j + 1, last), std::min(j + 2, last),
                                                   std::min(j + 3, last), k);
    std::uint8_t bytes[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), C == 4 ? px : _mm_shuffle_epi8(px, compact));
    std::memcpy(dst + j * C, bytes, std::min<std::size_t>(4, to - j) * C);
  }
}

// Outputs 0 .. out_w - 1 (padded_outputs; the table is copied so that its
// fields stay in registers across the stores). With eight taps, a uniform
// stretch of the table goes through stretch_outputs, as far as its loads
// stay in the line.
template <std::size_t C, std::size_t Taps = 0>
void padded_avx512(const PaddedLine& table, const std::uint8_t* line, const std::uint8_t* line_end,
                   std::size_t out_w, std::uint8_t* dst) {
  const PaddedLine t = table;
  if constexpr (Taps == 8) {
    if (t.stretch_end > t.stretch_begin && t.stretch_end <= out_w) {
      constexpr std::size_t PER = STRETCH_PER<C>;
      if (without_constants(t, C, padded_avx512<C, Taps>, line, line_end, out_w, dst)) return;
      const StretchLanes sk = stretch_lanes(*t.constants);
      const auto len = static_cast<std::size_t>(line_end - line);
      std::size_t j = t.stretch_begin;
      padded_outputs<C, Taps>(t, line, 0, j, out_w, dst);
      auto steps = [&]<bool ByteSums>() [[gnu::always_inline]] {
        const __m512i byte_order = sum_bytes_order();
        for (; j + PER <= t.stretch_end && std::size_t{t.starts[j]} * C + sk.second + 64 <= len; j += PER) {
          _mm_prefetch(reinterpret_cast<const char*>(line + std::size_t{t.starts[j]} * C + STREAM_PREFETCH_AHEAD),
                       _MM_HINT_T0);
          const __m128i px = stretch_outputs<ByteSums>(line + std::size_t{t.starts[j]} * C, sk, byte_order);
          std::uint8_t* d = dst + j * C;
          if (j * C + 16 <= out_w * C) {  // a sixteenth byte of three-byte pixels is written later
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), px);
          } else {
            std::uint8_t bytes[16];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), px);
            std::memcpy(d, bytes, PER * C);
          }
        }
      };
      if (sk.byte_sums) {
        steps.template operator()<true>();
      } else {
        steps.template operator()<false>();
      }
      padded_outputs<C, Taps>(t, line, j, out_w, out_w, dst);
      return;
    }
  }
  padded_outputs<C, Taps>(t, line, 0, out_w, out_w, dst);
}

// The constants of a premultiplying stretch: its lanes (StretchLanes) with
// the permutes of a step from each byte of the first of its two blocks it
// may start at (0, 16, 32, 48), the blocks being premultiplied planar
// (premultiply_lanes_planar_avx512: each 128-bit lane's even bytes, then its
// odd ones). With byte sums (StretchLanes), two byte permutes gather a
// round's bytes instead of shifts and packs.
struct BlockLanes {
  StretchLanes k;
  __m512i low[4];
  __m512i high[4];
};

MAVREL_INLINE BlockLanes block_lanes(const PaddedLine& t) {
  BlockLanes b{stretch_lanes(*t.constants, true), {}, {}};
  const __m512i low = b.k.low, high = b.k.high;
  for (int r = 0; r < 4; ++r) {
    const __m512i offset = _mm512_set1_epi8(static_cast<char>(16 * r));
    b.low[r] = _mm512_add_epi8(low, offset);
    b.high[r] = _mm512_add_epi8(high, offset);
  }
  return b;
}

// The sums of one step whose runs start at byte 16 r of `first` and end in
// `second`, rounding half included (not yet shifted).
MAVREL_INLINE __m512i block_sums(const BlockLanes& b, __m512i first, __m512i second, std::size_t r) {
  return step_sums(b.k, b.low[r], b.high[r], first, second);
}

// The rounded sums of that step.
MAVREL_INLINE __m512i block_step(const BlockLanes& b, __m512i first, __m512i second, std::size_t r) {
  return _mm512_sra_epi32(block_sums(b, first, second, r), b.k.shift);
}

MAVREL_INLINE __m512i premultiplied_block(const std::uint8_t* p) {
  return raster::premultiply_lanes_avx512<4>(load_once(p));
}

MAVREL_INLINE __m512i planar_block(const std::uint8_t* p) {
  return raster::premultiply_lanes_planar_avx512<4>(load_once(p));
}

// Runs four pixels apart (a reduction by 4), of eight taps each: the runs
// of four neighbouring outputs are five groups of four pixels, output i
// reading groups i and i + 1. A block's premultiplied bytes are kept
// grouped (grouped_block): dword 4 g + ch holds channel ch of the block's
// pixels 4 g .. 4 g + 3, so the block itself holds taps 0 .. 3 of four
// outputs, each output channel in the dword where its sum goes, and the
// block shifted by one group (the next block's first group after its last)
// holds taps 4 .. 7. A step is then one lane shift and two byte
// multiply-adds, without gathering its runs' bytes.

// The byte permute from the even and the odd premultiplied words of a block
// (raster::premultiplied_words_avx512: the low byte of each word) to the
// grouped order.
MAVREL_INLINE __m512i grouped_order() {
  alignas(64) static constexpr std::array<std::uint8_t, 64> ORDER = [] {
    std::array<std::uint8_t, 64> idx{};
    for (std::size_t g = 0; g < 4; ++g) {
      for (std::size_t ch = 0; ch < 4; ++ch) {
        for (std::size_t k = 0; k < 4; ++k) {
          const std::size_t byte = 4 * (4 * g + k) + ch;  // in the block: pixel 4 g + k, channel ch
          // Even bytes are words of the first register, odd ones of the second.
          idx[16 * g + 4 * ch + k] = static_cast<std::uint8_t>(byte % 2 == 0 ? byte : 64 + byte - 1);
        }
      }
    }
    return idx;
  }();
  return _mm512_load_si512(ORDER.data());
}

// The premultiplied block at p in the grouped order.
MAVREL_INLINE __m512i grouped_block(const std::uint8_t* p, __m512i order) {
  const raster::PremultipliedWords w = raster::premultiplied_words_avx512<4>(load_once(p));
  return _mm512_permutex2var_epi8(w.even, order, w.odd);
}

// The sums of the four outputs whose first groups are those of `block`
// (the last output's second group is the first of `next`), rounding half
// included, not yet shifted: dword 4 i + ch is output i's channel ch.
MAVREL_INLINE __m512i grouped_sums(const StretchLanes& k, __m512i block, __m512i next) {
  const __m512i sums = _mm512_dpbusd_epi32(k.half, block, k.low_coefficients);
  return _mm512_dpbusd_epi32(sums, _mm512_alignr_epi32(next, block, 4), k.high_coefficients);
}

// `rounds` rounds of four steps of a stretch whose runs start Step pixels
// apart, from the planar premultiplied block `carried` at `block` on: a
// round reads Step blocks after it (its last step ends in the last of them,
// which the next round starts from) and stores its sixteen outputs with one
// 64-byte store. With ByteSums, byte 1 of every sum is gathered by two byte
// permutes; otherwise the saturating packs clamp as clamped_bytes does and
// one dword permute puts the steps' lanes in order.
template <std::size_t Step, bool ByteSums>
MAVREL_INLINE void premultiplying_rounds(const BlockLanes& b, const std::uint8_t*& block, __m512i& carried,
                                         std::uint8_t*& d, std::size_t rounds) {
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m512i second_bytes = sum_bytes_order();
  for (std::size_t round = 0; round < rounds; ++round, block += 64 * Step, d += 64) {
    __m512i blocks[Step + 1];
    blocks[0] = carried;
    for (std::size_t n = 1; n <= Step; ++n) {
      _mm_prefetch(reinterpret_cast<const char*>(block + 64 * n + STREAM_PREFETCH_AHEAD), _MM_HINT_T0);
      blocks[n] = planar_block(block + 64 * n);
    }
    __m512i q[4];
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t at = i * 16 * Step;  // the step's first byte from `block`
      q[i] = ByteSums ? block_sums(b, blocks[at / 64], blocks[at / 64 + 1], at % 64 / 16)
                      : block_step(b, blocks[at / 64], blocks[at / 64 + 1], at % 64 / 16);
    }
    if constexpr (ByteSums) {
      const __m512i lo = _mm512_permutex2var_epi8(q[0], second_bytes, q[1]);
      const __m512i hi = _mm512_permutex2var_epi8(q[2], second_bytes, q[3]);
      _mm512_storeu_si512(d, _mm512_inserti64x4(lo, _mm512_castsi512_si256(hi), 1));
    } else {
      const __m512i bytes = _mm512_packus_epi16(_mm512_packs_epi32(q[0], q[1]), _mm512_packs_epi32(q[2], q[3]));
      _mm512_storeu_si512(d, _mm512_permutexvar_epi32(order, bytes));
    }
    carried = blocks[Step];
  }
}

// `rounds` rounds of four steps of a stretch of runs four pixels apart, from
// the grouped block `carried` at `block` on: a round groups the four blocks
// after it and stores its sixteen outputs with one 64-byte store, as
// premultiplying_rounds does.
template <bool ByteSums>
MAVREL_INLINE void grouped_rounds(const StretchLanes& k, __m512i order, const std::uint8_t*& block,
                                  __m512i& carried, std::uint8_t*& d, std::size_t rounds) {
  const __m512i lanes = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m512i second_bytes = sum_bytes_order();
  for (std::size_t round = 0; round < rounds; ++round, block += 256, d += 64) {
    __m512i blocks[5];
    blocks[0] = carried;
    for (std::size_t n = 1; n <= 4; ++n) {
      _mm_prefetch(reinterpret_cast<const char*>(block + 64 * n + STREAM_PREFETCH_AHEAD), _MM_HINT_T0);
      blocks[n] = grouped_block(block + 64 * n, order);
    }
    __m512i q[4];
    for (std::size_t i = 0; i < 4; ++i) {
      q[i] = grouped_sums(k, blocks[i], blocks[i + 1]);
      if constexpr (!ByteSums) q[i] = _mm512_sra_epi32(q[i], k.shift);
    }
    if constexpr (ByteSums) {
      const __m512i lo = _mm512_permutex2var_epi8(q[0], second_bytes, q[1]);
      const __m512i hi = _mm512_permutex2var_epi8(q[2], second_bytes, q[3]);
      _mm512_storeu_si512(d, _mm512_inserti64x4(lo, _mm512_castsi512_si256(hi), 1));
    } else {
      const __m512i bytes = _mm512_packus_epi16(_mm512_packs_epi32(q[0], q[1]), _mm512_packs_epi32(q[2], q[3]));
      _mm512_storeu_si512(d, _mm512_permutexvar_epi32(lanes, bytes));
    }
    carried = blocks[4];
  }
}

template <bool ByteSums>
MAVREL_INLINE void premultiplying_rounds_of(const BlockLanes& b, std::size_t step, const std::uint8_t*& block,
                                            __m512i& carried, std::uint8_t*& d, std::size_t rounds) {
  switch (step) {
    case 1: premultiplying_rounds<1, ByteSums>(b, block, carried, d, rounds); break;
    case 2: premultiplying_rounds<2, ByteSums>(b, block, carried, d, rounds); break;
    case 3: premultiplying_rounds<3, ByteSums>(b, block, carried, d, rounds); break;
    default: premultiplying_rounds<4, ByteSums>(b, block, carried, d, rounds); break;
  }
}

// An RGBA eight-tap table with a uniform stretch, on a line of straight
// alpha: the stretch premultiplies the line's 64-byte blocks from its first
// run on as it reads them, each block once, and keeps those its steps read
// in registers (the runs of a step lie in two, from the byte of the first
// where the step's first run starts: 0, 16, 32 or 48; runs four pixels
// apart keep their blocks grouped instead, as grouped_block describes). The
// line streams in while the sums are made, instead of in a pass of its own.
// The outputs around the stretch read the premultiplied pixels of their
// runs from `scratch` (the line's length).
void premultiplying_stretch(const PaddedLine& table, const std::uint8_t* line, const std::uint8_t* line_end,
                            std::uint8_t* scratch, std::size_t out_w, std::uint8_t* dst) {
  constexpr std::size_t C = 4, TAPS = 8, PER = STRETCH_PER<C>;
  const PaddedLine t = table;
  const auto len = static_cast<std::size_t>(line_end - line);
  const std::size_t pixels = len / C;
  if (t.stretch_end <= t.stretch_begin || t.stretch_end > out_w) {
    raster::premultiply_pixels(line, pixels, C, scratch);
    padded_outputs<C, TAPS>(t, scratch, 0, out_w, out_w, dst);
    return;
  }
  if (without_constants(t, C, premultiplying_stretch, line, line_end, scratch, out_w, dst)) return;
  const std::size_t begin = t.stretch_begin;
  const std::size_t base = std::size_t{t.starts[begin]} * C;
  const std::size_t advance = PER * t.stretch_step * C;  // 16 to 64 bytes
  // Step i reads blocks floor(i * advance / 64) and the one after it, which
  // must lie in the line.
  std::size_t steps = (t.stretch_end - begin) / PER;
  const std::size_t blocks = len >= base ? (len - base) / 64 : 0;
  steps = blocks < 2 ? 0 : std::min(steps, ((blocks - 1) * 64 - 1) / advance + 1);
  const std::size_t end = begin + steps * PER;
  // The pixels the runs of outputs from .. to - 1 read, premultiplied.
  auto premultiply_runs = [&](std::size_t from, std::size_t to) {
    if (from == to) return;
    const auto [lo, hi] = std::minmax_element(t.starts + from, t.starts + to);
    const std::size_t first = *lo, last = std::min(pixels, std::size_t{*hi} + TAPS);
    if (len < 64) {
      raster::premultiply_pixels(line + first * C, last - first, C, scratch + first * C);
      return;
    }
    // Whole blocks, the last one ending at the line's end at the latest
    // (bytes premultiplied twice are the same bytes).
    for (std::size_t i = first * C; i < last * C; i += 64) {
      const std::size_t at = std::min(i, len - 64);
      _mm512_storeu_si512(scratch + at, premultiplied_block(line + at));
    }
  };
  premultiply_runs(0, begin);
  padded_outputs<C, TAPS>(t, scratch, 0, begin, out_w, dst);
  if (steps != 0 && t.stretch_step == 4) {
    const StretchLanes k = stretch_lanes(*t.constants, true);
    const __m512i order = grouped_order();
    const std::uint8_t* block = line + base;
    std::uint8_t* d = dst + begin * C;
    __m512i current = grouped_block(block, order);
    const std::size_t rounds = steps / 4;
    if (k.byte_sums) {
      grouped_rounds<true>(k, order, block, current, d, rounds);
    } else {
      grouped_rounds<false>(k, order, block, current, d, rounds);
    }
    // The last steps one by one, a block each.
    for (std::size_t i = rounds * 4; i < steps; ++i, block += 64, d += PER * C) {
      const __m512i next = grouped_block(block + 64, order);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                       clamped_bytes(_mm512_sra_epi32(grouped_sums(k, current, next), k.shift)));
      current = next;
    }
  } else if (steps != 0) {
    const BlockLanes b = block_lanes(t);
    const std::uint8_t* block = line + base;
    std::uint8_t* d = dst + begin * C;
    __m512i current = planar_block(block);
    // Whole rounds of four steps end on a block: Step blocks a round.
    const std::size_t rounds = steps / 4;
    if (b.k.byte_sums) {
      premultiplying_rounds_of<true>(b, t.stretch_step, block, current, d, rounds);
    } else {
      premultiplying_rounds_of<false>(b, t.stretch_step, block, current, d, rounds);
    }
    // The last steps one by one (the first of them reads the block after `current`).
    __m512i next = rounds * 4 < steps ? planar_block(block + 64) : current;
    std::size_t at = 0;  // the step's first byte in `current`
    for (std::size_t i = rounds * 4; i < steps; ++i, at += advance, d += PER * C) {
      for (; at >= 64; at -= 64) {
        block += 64;
        current = next;
        next = planar_block(block + 64);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), clamped_bytes(block_step(b, current, next, at / 16)));
    }
  }
  // The outputs after the stretch read the line's end, which the stretch
  // has brought in by now (before it they waited on memory, for every line).
  premultiply_runs(end, out_w);
  padded_outputs<C, TAPS>(t, scratch, end, out_w, out_w, dst);
}

// A four-tap table with a uniform stretch: its outputs 9 (three-byte
// pixels) or 7 at a time from one 64-byte load, each output channel's four
// samples one 32-bit lane (lanes 0 .. 15 in the first register, the rest in
// the second, in the order of the bytes in the row), which one byte
// multiply-add with the coefficients sums; the outputs before the stretch,
// and those after it or whose loads would pass the line's end, one by one.
template <std::size_t C>
void four_tap_stretch(const PaddedLine& table, const std::uint8_t* line, const std::uint8_t* line_end,
                      std::size_t out_w, std::uint8_t* dst) {
  const PaddedLine t = table;
  constexpr std::size_t PER = C == 3 ? 9 : 7;
  constexpr std::size_t LANES = PER * C;  // 27 or 28
  if (without_constants(t, C, four_tap_stretch<C>, line, line_end, out_w, dst)) return;
  const StretchConstants& sc = *t.constants;
  const __m512i first = _mm512_loadu_si512(sc.order[0]), second = _mm512_loadu_si512(sc.order[1]);
  const __m512i coefficients = _mm512_set1_epi32(static_cast<int>(sc.low));
  const __m512i half = _mm512_set1_epi32(1 << (sc.shift - 1));
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(sc.shift));
  const __m512i zero = _mm512_setzero_si512();
  auto one = [&](std::size_t j) [[gnu::always_inline]] {
    const std::uint8_t* s = line + std::size_t{t.starts[j]} * C;
    const std::int32_t* w = t.weights + j * 4;
    std::int64_t acc[C] = {};
    sum_taps_scalar<C>(s, w, 4, acc);
    store_pixel<C, false>(acc, dst + j * C);
  };
  auto bytes = [&](__m512i sums) [[gnu::always_inline]] {
    return _mm512_cvtusepi32_epi8(_mm512_max_epi32(_mm512_sra_epi32(_mm512_add_epi32(sums, half), shift), zero));
  };
  const auto len = static_cast<std::size_t>(line_end - line);
  std::size_t j = 0;
  for (; j < t.stretch_begin; ++j) one(j);
  for (; j + PER <= t.stretch_end && std::size_t{t.starts[j]} * C + 64 <= len; j += PER) {
    const __m512i v = _mm512_loadu_si512(line + std::size_t{t.starts[j]} * C);
    const __m128i a = bytes(_mm512_dpbusd_epi32(zero, _mm512_permutexvar_epi8(first, v), coefficients));
    const __m128i b = bytes(_mm512_dpbusd_epi32(zero, _mm512_permutexvar_epi8(second, v), coefficients));
    std::uint8_t* d = dst + j * C;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
    if ((j + PER) * C + (32 - LANES) <= out_w * C) {  // the bytes after the outputs are written later
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), b);
    } else {
      std::uint8_t rest[16];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), b);
      std::memcpy(d + 16, rest, LANES - 16);
    }
  }
  for (; j < out_w; ++j) one(j);
}

}  // namespace
#pragma GCC diagnostic pop
MAVREL_END_TARGET

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512_ICL)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace {

// Most taps the row kernel takes; rows with more go to rows_avx2.
constexpr std::size_t ROW_MAX_TAPS = 128;

// The 64-bit words of rows_avx2 64 bytes at a time: each two tap rows k and
// k + 1 (an odd last row paired with itself at weight 0) one step, their
// interleaved bytes as the 16-bit pairs of the 32-bit lanes of byte
// positions 16 L + 4 q + d (128-bit lane L, register q, lane d) so that the
// packs put the rounded sums back in order. The rest of the row (below 64
// bytes) as rows_avx2 gives it; with Unpremultiply every 64 bytes are
// unpremultiplied before they are stored, as rows_avx2_unpremultiplied does.
// The coefficients of rows whose weights are small multiples c * 2^m of one
// power (m at most 21) and whose sums of 8-bit samples, with the rounding
// half, fit 16 bits: the pairs of coefficients as the bytes of 16-bit words
// and the shift that rounds them (WEIGHT_BITS - m); shift 0 when the rows
// are not such.
struct ByteRows {
  std::int16_t pairs[ROW_MAX_TAPS / 2];
  int shift = 0;
};

ByteRows byte_rows(const std::int32_t* w, std::size_t n) {
  ByteRows r;
  std::int8_t c[ROW_MAX_TAPS + 1] = {};
  const std::optional<unsigned> m = small_dyadic_coefficients(w, n, c);
  if (!m) return r;
  std::int32_t magnitude = 0;
  for (std::size_t k = 0; k < n; ++k) magnitude += c[k] < 0 ? -std::int32_t{c[k]} : std::int32_t{c[k]};
  const int shift = static_cast<int>(WEIGHT_BITS - *m);
  if (255 * magnitude + (1 << (shift - 1)) > 32767) return r;
  for (std::size_t q = 0; q < (n + 1) / 2; ++q) {
    r.pairs[q] = static_cast<std::int16_t>(static_cast<std::uint8_t>(c[2 * q]) |
                                           static_cast<std::uint16_t>(static_cast<std::uint8_t>(c[2 * q + 1])) << 8);
  }
  r.shift = shift;
  return r;
}

// byte_rows of the weights w[0 .. n), kept for the next call on the same
// thread: the rows of a table share few weight vectors (the interior of a
// reduction one), which need not be examined again for every row.
const ByteRows& byte_rows_of(const std::int32_t* w, std::size_t n) {
  thread_local struct {
    std::int32_t w[ROW_MAX_TAPS];
    std::size_t n = 0;
    ByteRows rows;
  } last;
  if (n != last.n || std::memcmp(w, last.w, n * sizeof *w) != 0) {
    last.rows = byte_rows(w, n);
    std::memcpy(last.w, w, n * sizeof *w);
    last.n = n;
  }
  return last.rows;
}

template <bool Unpremultiply>
MAVREL_INLINE void store_row_bytes(__m512i bytes, std::uint8_t* d) {
  if constexpr (Unpremultiply) {
    _mm512_storeu_si512(d, raster::unpremultiply_rgba8_avx512(bytes));
  } else {
    _mm512_storeu_si512(d, bytes);
  }
}

// rows_wide for byte rows: each two tap rows' interleaved bytes times their
// two coefficients in one byte multiply-add to 16-bit sums, which are exact
// (byte_rows bounds them), then rounded at the rows' shift; the whole row,
// its last bytes below 64 under a mask.
// N, when not 0, is the tap count known when compiling: the loop over the
// rows unrolls and the coefficient pairs stay in registers.
template <bool Unpremultiply, std::size_t N = 0>
void rows_bytes(const std::uint8_t* first, std::size_t stride, const ByteRows& r, std::size_t n,
                       std::uint8_t* dst, std::size_t len) {
  if constexpr (N != 0) n = N;
  const std::size_t steps = (n + 1) / 2;
  const __m512i half = _mm512_set1_epi16(static_cast<short>(1 << (r.shift - 1)));
  const __m128i shift = _mm_cvtsi32_si128(r.shift);
  __m512i pairs[N != 0 ? (N + 1) / 2 : 1];
  if constexpr (N != 0) {
    for (std::size_t q = 0; q < steps; ++q) pairs[q] = _mm512_set1_epi16(r.pairs[q]);
  }
  std::size_t i = 0;
  for (; i + 64 <= len; i += 64) {
    __m512i lo = half, hi = half;
    const std::uint8_t* p = first + i;
    for (std::size_t q = 0; q < steps; ++q, p += 2 * stride) {
      const __m512i a = load_once(p);
      const __m512i b = 2 * q + 1 < n ? load_once(p + stride) : a;
      const __m512i c = N != 0 ? pairs[q] : _mm512_set1_epi16(r.pairs[q]);
      lo = _mm512_add_epi16(lo, _mm512_maddubs_epi16(_mm512_unpacklo_epi8(a, b), c));
      hi = _mm512_add_epi16(hi, _mm512_maddubs_epi16(_mm512_unpackhi_epi8(a, b), c));
    }
    // The saturating pack gives 0 for a negative rounded sum and 255 from
    // 255.5 up, as the scalar rule does.
    store_row_bytes<Unpremultiply>(_mm512_packus_epi16(_mm512_sra_epi16(lo, shift), _mm512_sra_epi16(hi, shift)),
                                   dst + i);
  }
  if (i < len) {
    // The last bytes the same way, read and stored under a mask (the bytes
    // after the row are never touched; unpremultiplied rows hold whole
    // pixels, so the mask ends on one).
    const __mmask64 m = (__mmask64{1} << (len - i)) - 1;
    __m512i lo = half, hi = half;
    const std::uint8_t* p = first + i;
    for (std::size_t q = 0; q < steps; ++q, p += 2 * stride) {
      const __m512i a = _mm512_maskz_loadu_epi8(m, p);
      const __m512i b = 2 * q + 1 < n ? _mm512_maskz_loadu_epi8(m, p + stride) : a;
      const __m512i c = N != 0 ? pairs[q] : _mm512_set1_epi16(r.pairs[q]);
      lo = _mm512_add_epi16(lo, _mm512_maddubs_epi16(_mm512_unpacklo_epi8(a, b), c));
      hi = _mm512_add_epi16(hi, _mm512_maddubs_epi16(_mm512_unpackhi_epi8(a, b), c));
    }
    __m512i bytes = _mm512_packus_epi16(_mm512_sra_epi16(lo, shift), _mm512_sra_epi16(hi, shift));
    if constexpr (Unpremultiply) bytes = raster::unpremultiply_rgba8_avx512(bytes);
    _mm512_mask_storeu_epi8(dst + i, m, bytes);
  }
}

template <bool Unpremultiply>
void rows_wide(const std::uint8_t* first, std::size_t stride, const std::int32_t* w, std::size_t n,
               std::uint8_t* dst, std::size_t len) {
  auto narrow = Unpremultiply ? rows_avx2_unpremultiplied : rows_avx2;
  if (n > ROW_MAX_TAPS) return narrow(first, stride, w, n, dst, len);
  if (len >= 64) {
    if (const ByteRows& r = byte_rows_of(w, n); r.shift != 0) {
      if (n == 8) {
        rows_bytes<Unpremultiply, 8>(first, stride, r, n, dst, len);
      } else if (n == 4) {
        rows_bytes<Unpremultiply, 4>(first, stride, r, n, dst, len);
      } else {
        rows_bytes<Unpremultiply>(first, stride, r, n, dst, len);
      }
      return;
    }
  }
  // The low and the high weight parts of each two rows as word pairs.
  std::int32_t low[ROW_MAX_TAPS / 2], high[ROW_MAX_TAPS / 2];
  const std::size_t steps = (n + 1) / 2;
  for (std::size_t q = 0; q < steps; ++q) {
    const std::int32_t a = w[2 * q], b = 2 * q + 1 < n ? w[2 * q + 1] : 0;
    invariant(a > -(1 << 26) && a < (1 << 26) && b > -(1 << 26) && b < (1 << 26),
              "row weight outside the split range");
    low[q] = static_cast<std::int32_t>(static_cast<std::uint32_t>(a & 2047) |
                                       static_cast<std::uint32_t>(b & 2047) << 16);
    high[q] = static_cast<std::int32_t>((static_cast<std::uint32_t>(a >> 11) & 0xffffu) |
                                        static_cast<std::uint32_t>(b >> 11) << 16);
  }
  const __m512i zero = _mm512_setzero_si512();
  const __m512i half = _mm512_set1_epi32(1 << (WEIGHT_BITS - 1));
  auto rounded = [&](__m512i lo, __m512i hi) {
    return _mm512_srai_epi32(_mm512_add_epi32(_mm512_add_epi32(lo, _mm512_slli_epi32(hi, 11)), half), WEIGHT_BITS);
  };
  std::size_t i = 0;
  for (; i + 64 <= len; i += 64) {
    __m512i l0 = zero, l1 = zero, l2 = zero, l3 = zero, h0 = zero, h1 = zero, h2 = zero, h3 = zero;
    const std::uint8_t* p = first + i;
    for (std::size_t q = 0; q < steps; ++q, p += 2 * stride) {
      const __m512i a = _mm512_loadu_si512(p);
      const __m512i b = 2 * q + 1 < n ? _mm512_loadu_si512(p + stride) : a;
      const __m512i ab_lo = _mm512_unpacklo_epi8(a, b), ab_hi = _mm512_unpackhi_epi8(a, b);
      const __m512i x0 = _mm512_unpacklo_epi8(ab_lo, zero), x1 = _mm512_unpackhi_epi8(ab_lo, zero);
      const __m512i x2 = _mm512_unpacklo_epi8(ab_hi, zero), x3 = _mm512_unpackhi_epi8(ab_hi, zero);
      const __m512i wl = _mm512_set1_epi32(low[q]), wh = _mm512_set1_epi32(high[q]);
      l0 = _mm512_dpwssd_epi32(l0, x0, wl);
      h0 = _mm512_dpwssd_epi32(h0, x0, wh);
      l1 = _mm512_dpwssd_epi32(l1, x1, wl);
      h1 = _mm512_dpwssd_epi32(h1, x1, wh);
      l2 = _mm512_dpwssd_epi32(l2, x2, wl);
      h2 = _mm512_dpwssd_epi32(h2, x2, wh);
      l3 = _mm512_dpwssd_epi32(l3, x3, wl);
      h3 = _mm512_dpwssd_epi32(h3, x3, wh);
    }
    // The saturating packs give 0 for a negative rounded sum and 255 from
    // 255.5 up, as the scalar rule does.
    store_row_bytes<Unpremultiply>(_mm512_packus_epi16(_mm512_packs_epi32(rounded(l0, h0), rounded(l1, h1)),
                                                       _mm512_packs_epi32(rounded(l2, h2), rounded(l3, h3))),
                                   dst + i);
  }
  if (i < len) narrow(first + i, stride, w, n, dst + i, len - i);
}

}  // namespace
#pragma GCC diagnostic pop
MAVREL_END_TARGET

bool has_avx512_row_kernels() { return support::tier_at_least(support::SimdTier::Avx512Icl); }

void rows_avx512(const std::uint8_t* first, std::size_t stride, const std::int32_t* w, std::size_t n,
                 std::uint8_t* dst, std::size_t len) {
  invariant(has_avx512_row_kernels(), "the AVX-512 row kernel needs AVX-512 with VBMI and VNNI");
  rows_wide<false>(first, stride, w, n, dst, len);
}

void rows_avx512_unpremultiplied(const std::uint8_t* first, std::size_t stride, const std::int32_t* w, std::size_t n,
                                 std::uint8_t* dst, std::size_t len) {
  invariant(has_avx512_row_kernels(), "the AVX-512 row kernel needs AVX-512 with VBMI and VNNI");
  invariant(len % 4 == 0, "unpremultiplied rows hold whole four-byte pixels");
  rows_wide<true>(first, stride, w, n, dst, len);
}

bool has_avx512_padded_kernels() { return support::tier_at_least(support::SimdTier::Avx512Icl); }

PaddedKernel avx512_four_tap_stretch_kernel(std::size_t channels) {
  if (!has_avx512_padded_kernels() || (channels != 3 && channels != 4)) return nullptr;
  return channels == 4 ? four_tap_stretch<4> : four_tap_stretch<3>;
}

PremultiplyingKernel avx512_premultiplying_stretch_kernel(std::size_t channels, std::size_t taps) {
  if (!has_avx512_padded_kernels() || channels != 4 || taps != 8) return nullptr;
  return premultiplying_stretch;
}

PaddedKernel avx512_padded_kernel(std::size_t channels, std::size_t taps) {
  // Runs of four taps would fill half of every register: the AVX2 kernel
  // takes them.
  if (!has_avx512_padded_kernels() || taps < 8 || taps % 4 != 0) return nullptr;
  if (channels != 3 && channels != 4) return nullptr;
  const bool four = channels == 4;
  // The tap counts of the common filters and scales unrolled.
  switch (taps) {
    case 8:
      return four ? padded_avx512<4, 8> : padded_avx512<3, 8>;
    case 12:
      return four ? padded_avx512<4, 12> : padded_avx512<3, 12>;
    case 16:
      return four ? padded_avx512<4, 16> : padded_avx512<3, 16>;
    default:
      return four ? padded_avx512<4> : padded_avx512<3>;
  }
}

#else

bool has_avx512_padded_kernels() { return false; }
PaddedKernel avx512_padded_kernel(std::size_t, std::size_t) { return nullptr; }
PaddedKernel avx512_four_tap_stretch_kernel(std::size_t) { return nullptr; }
PremultiplyingKernel avx512_premultiplying_stretch_kernel(std::size_t, std::size_t) { return nullptr; }
bool has_avx512_row_kernels() { return false; }
void rows_avx512(const std::uint8_t*, std::size_t, const std::int32_t*, std::size_t, std::uint8_t*, std::size_t) {
  throw InvariantFailure("the AVX-512 row kernel is not built for this architecture");
}
void rows_avx512_unpremultiplied(const std::uint8_t*, std::size_t, const std::int32_t*, std::size_t, std::uint8_t*,
                                 std::size_t) {
  throw InvariantFailure("the AVX-512 row kernel is not built for this architecture");
}

#endif

}  // namespace mavrel::ops::kvx_resize::dsp
