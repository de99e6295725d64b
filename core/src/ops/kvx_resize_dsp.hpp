#pragma once
// The line kernels of the fixed-point 8-bit resampler.
//
// A line kernel computes outputs whose taps are contiguous pixels of one
// line: a source row in the horizontal pass, a column of the transposed
// intermediate in the vertical pass. Each output channel is the sum of
// sample × weight over its taps (22 fraction bits), rounded half up and
// clamped to a byte. The sums are exact, so every kernel gives the same bytes
// however it orders the taps: the scalar kernel accumulates in 64 bits, its
// AVX2 twin in 32-bit lanes, which it may only do for a table whose tap sums
// provably fit 32 bits (a "narrow" table).
//
// Kernels are chosen once per pass; nothing is dispatched per pixel.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "raster/alpha_rows.hpp"

namespace mavrel::ops::kvx_resize::dsp {

inline constexpr int WEIGHT_BITS = 22;

// A tap sum back to a byte: rounded half up at 22 fraction bits, negative
// sums 0, anything from 255.5 up 255.
inline std::uint8_t fixed_to_u8(std::int64_t sum) {
  const std::int64_t v = sum + (std::int64_t{1} << (WEIGHT_BITS - 1));
  if (v < 0) return 0;
  const std::int64_t s = v >> WEIGHT_BITS;
  return s > 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(s);
}

// Adds the products of n pixels of C samples at s with the weights w to the
// channel sums acc, in 64 bits: the scalar form of every kernel, for the
// outputs a vector form leaves.
template <std::size_t C, class Weight>
inline void sum_taps_scalar(const std::uint8_t* s, const Weight* w, std::size_t n, std::int64_t* acc) {
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t wk = w[k];
    for (std::size_t ch = 0; ch < C; ++ch) acc[ch] += std::int64_t{s[k * C + ch]} * wk;
  }
}

// Writes the C channel sums of one output pixel; with Unpremultiply the last
// channel is alpha a and every colour byte v becomes
// raster::unpremultiply_sample(v, a).
template <std::size_t C, bool Unpremultiply>
inline void store_pixel(const std::int64_t* acc, std::uint8_t* d) {
  std::uint8_t v[C];
  for (std::size_t ch = 0; ch < C; ++ch) v[ch] = fixed_to_u8(acc[ch]);
  if constexpr (Unpremultiply) {
    for (std::size_t ch = 0; ch + 1 < C; ++ch) v[ch] = raster::unpremultiply_sample(v[ch], v[C - 1]);
  }
  for (std::size_t ch = 0; ch < C; ++ch) d[ch] = v[ch];
}

// Largest sum of |weight| over one position's taps for which every sum of
// 8-bit samples times those weights, plus the rounding half, fits a signed
// 32-bit integer.
inline constexpr std::uint64_t NARROW_WEIGHT_SUM = (0x7fff'ffffu - (1u << (WEIGHT_BITS - 1))) / 255u;

// One axis table as the kernels read it (the layout of
// FixedResizeCoefficients): output j reads counts[j] pixels from pixel
// starts[j] of the line, with weights[offsets[j]] onwards.
struct LineTable {
  const std::uint64_t* starts = nullptr;
  const std::uint64_t* counts = nullptr;
  const std::uint64_t* offsets = nullptr;
  const std::int64_t* weights = nullptr;
  // The same weights in 32 bits, present only for a narrow table.
  const std::int32_t* weights32 = nullptr;
};

// What a kernel does with an output: KeepEmpty leaves the bytes of outputs
// without taps alone (the horizontal pass); ZeroEmpty writes them as 0 (the
// vertical pass); ZeroEmptyUnpremultiply also divides premultiplied colour
// back out of every output.
enum class LineStore : std::uint8_t { KeepEmpty, ZeroEmpty, ZeroEmptyUnpremultiply };

// Outputs j_begin .. j_end - 1 of the line [line, line_end) of C-byte pixels;
// output j goes to dst + (j - j_begin) * dst_stride. The caller has checked
// every tap of those outputs against the line and the weights.
using LineKernel = void (*)(const LineTable& table, const std::uint8_t* line, const std::uint8_t* line_end,
                            std::size_t j_begin, std::size_t j_end, std::uint8_t* dst, std::size_t dst_stride);

// The 64-bit scalar kernel for C = channels (1 to 4): any table.
LineKernel scalar_line_kernel(std::size_t channels, LineStore store);
// The AVX2 kernel: narrow tables only (weights32 set). Null when the
// processor has no AVX2 or the build targets another architecture.
LineKernel avx2_line_kernel(std::size_t channels, LineStore store);
// Whether avx2_line_kernel is available on this processor.
bool has_avx2_line_kernels();

struct StretchConstants;

// A horizontal table padded to one tap count for every position, two or a
// multiple of four: output j reads `taps` pixels from pixel starts[j] with
// weights[j * taps] onwards, the table's own taps in their places and zero
// weights around them (the sums are the same). Every run lies inside the
// line, so the loops have one trip count and no tails. For more than two
// taps, `split` holds the same weights as the AVX2 kernel multiplies them
// (split_padded_weights), or `pairs` as the AVX-512 kernel does
// (pair_padded_weights).
struct PaddedLine {
  const std::uint32_t* starts = nullptr;
  const std::int32_t* weights = nullptr;
  const std::int16_t* split = nullptr;
  std::size_t taps = 0;
  const std::int16_t* pairs = nullptr;
  // Three-byte pixels: how many outputs from the first have runs that leave
  // at least WIDE_READ_SLACK bytes of the line after them, which the AVX-512
  // kernel then reads with theirs (the later runs it reads byte-exactly).
  std::size_t wide = 0;
  // A stretch of outputs [stretch_begin, stretch_end) of eight or four taps
  // with one weight vector, coefficients[k] * 2^(WEIGHT_BITS -
  // stretch_shift) (small integers), whose runs start stretch_step pixels
  // apart (1 to 4 for eight taps, 1 or 2 for four): the interior of a
  // reduction by 4 or 2 with a filter whose weights there are dyadic, such
  // as bilinear. The AVX-512 kernels keep the coefficients in registers and
  // sum them in bytes there; empty when stretch_end is 0
  // (find_uniform_stretch sets it).
  std::size_t stretch_begin = 0;
  std::size_t stretch_end = 0;
  std::size_t stretch_step = 0;
  unsigned stretch_shift = 0;
  std::int8_t coefficients[8] = {};
  // The AVX-512 kernels' constants of the stretch, made once for the table
  // (prepare_stretch_constants); without them a kernel makes them for every
  // line.
  const StretchConstants* constants = nullptr;
};

// What the AVX-512 kernels sum a uniform stretch with: the byte permutes of
// a step's two 64-byte loads (taps 0 .. 3 and 4 .. 7 of every output
// channel, or the four taps of a four-tap table in the lanes of two
// registers), those of the premultiplying stretch over planar blocks 64
// bytes apart, and the coefficient bytes as summed, at `shift` fraction bits.
struct StretchConstants {
  std::uint8_t order[2][64] = {};
  std::uint8_t block_order[2][64] = {};
  std::uint32_t low = 0;   // coefficients 0 .. 3, a byte each
  std::uint32_t high = 0;  // and 4 .. 7
  unsigned shift = 0;
  std::size_t second = 0;  // the second load's offset from the first
  // The sums are made at eight fraction bits: each output byte is byte 1
  // of its sum, which no sum passes.
  bool byte_sums = false;
};

// The constants of t's stretch (marked) of `channels`-byte pixels.
void make_stretch_constants(const PaddedLine& t, std::size_t channels, StretchConstants& k);

// Makes k for t's stretch and points t at it; nothing when t has none.
void prepare_stretch_constants(PaddedLine& t, std::size_t channels, StretchConstants& k);

// The weights w[0 .. n) as small coefficients c[k] = w[k] / 2^m for the
// largest m up to WEIGHT_BITS - 1 that divides all of them: m, or none when
// every weight is 0 or a coefficient leaves [-128, 127].
std::optional<unsigned> small_dyadic_coefficients(const std::int32_t* w, std::size_t n, std::int8_t* c);

// Fewest outputs a uniform stretch is worth marking for.
inline constexpr std::size_t MIN_UNIFORM_STRETCH = 8;

// Marks the longest stretch of `t`'s out_w outputs (eight or four taps
// each) that share one weight vector of small dyadic multiples, as
// PaddedLine describes, or none. The weights' exact sums are those of the
// coefficients times 2^(WEIGHT_BITS - stretch_shift), so the bytes are the
// same.
void find_uniform_stretch(PaddedLine& t, std::size_t out_w);


// Bytes past a run of three-byte pixels that the AVX-512 kernel's wide reads
// touch.
inline constexpr std::size_t WIDE_READ_SLACK = 8;

// Words of `split` per tap.
inline constexpr std::size_t SPLIT_WORDS_PER_TAP = 8;

// The `taps` (a multiple of four) weights w of one position as 16-bit
// halves spread over the lanes of the AVX2 kernel: per four taps k .. k + 3,
// sixteen words of low parts (w & 2047) and then sixteen of high parts
// (w >> 11, so that w = high * 2048 + low), each sixteen being the pairs
// (k, k + 1) four times and then (k + 2, k + 3) four times. Weights must lie
// in (-2^26, 2^26).
void split_padded_weights(const std::int32_t* w, std::size_t taps, std::int16_t* out);

// Words of `pairs` per tap.
inline constexpr std::size_t PAIR_WORDS_PER_TAP = 2;

// The `taps` (a multiple of four) weights w of one position as 16-bit
// halves in the order the AVX-512 kernel reads them: per four taps k ..
// k + 3, their low parts (w & 2047) and then their high parts (w >> 11, so
// that w = high * 2048 + low). Weights must lie in (-2^26, 2^26).
void pair_padded_weights(const std::int32_t* w, std::size_t taps, std::int16_t* out);

// Outputs 0 .. out_w - 1 of the line [line, line_end) of C-byte pixels into
// the contiguous row dst (C bytes each), as the KeepEmpty line kernel gives
// them for a table without empty positions.
using PaddedKernel = void (*)(const PaddedLine& table, const std::uint8_t* line, const std::uint8_t* line_end,
                              std::size_t out_w, std::uint8_t* dst);
// The AVX2 padded kernel for 3 or 4 channels and runs of `taps` taps, two or
// a multiple of four (narrow tables only); null otherwise or without AVX2.
PaddedKernel avx2_padded_kernel(std::size_t channels, std::size_t taps);
// The AVX-512 padded kernel (F, BW, VL, VBMI and VNNI) for 3 or 4 channels
// and runs of a multiple of four taps from eight up (narrow tables only),
// reading `pairs`; null otherwise or where the processor lacks those
// instructions (the AVX2 kernel then runs).
PaddedKernel avx512_padded_kernel(std::size_t channels, std::size_t taps);
// Whether avx512_padded_kernel is available on this processor.
bool has_avx512_padded_kernels();
// The AVX-512 kernel of a four-tap table with a uniform stretch (3 or 4
// channels): the stretch in 512-bit lanes, the outputs around it one by one;
// null without those instructions (F, BW, VL, VBMI and VNNI).
PaddedKernel avx512_four_tap_stretch_kernel(std::size_t channels);
// Outputs 0 .. out_w - 1 of the premultiplied line [line, line_end) of
// straight-alpha C-byte pixels (raster::premultiply_pixels), as a
// PaddedKernel gives them from the premultiplied pixels; `scratch`, the
// line's length, is the kernel's own (it premultiplies there what it does
// not premultiply in registers).
using PremultiplyingKernel = void (*)(const PaddedLine& table, const std::uint8_t* line,
                                      const std::uint8_t* line_end, std::uint8_t* scratch, std::size_t out_w,
                                      std::uint8_t* dst);
// The AVX-512 kernel (as avx512_padded_kernel) of an RGBA eight-tap table
// with a uniform stretch, which premultiplies the stretch's pixels as it
// reads them; null for other tables or without those instructions.
PremultiplyingKernel avx512_premultiplying_stretch_kernel(std::size_t channels, std::size_t taps);

// A vertical step over whole rows: byte i of dst is fixed_to_u8 of the sum
// over k < n of row_k[i] * w[k], where row_k starts at first + k * stride,
// for i < len. Every byte is a channel of its own here, so the channel count
// does not matter; n is at least 1.
void rows_scalar(const std::uint8_t* first, std::size_t stride, const std::int64_t* w, std::size_t n,
                 std::uint8_t* dst, std::size_t len);
// The AVX2 twin, 32 bytes at a time in 32-bit lanes: narrow tables only (the
// 32-bit weights), and only where has_avx2_line_kernels().
void rows_avx2(const std::uint8_t* first, std::size_t stride, const std::int32_t* w, std::size_t n,
               std::uint8_t* dst, std::size_t len);
// rows_avx2 followed by raster::unpremultiply_pixels of dst as four-byte
// pixels (len a multiple of 4), each 32 bytes unpremultiplied while they are
// still in registers: the same bytes in one pass over the row.
void rows_avx2_unpremultiplied(const std::uint8_t* first, std::size_t stride, const std::int32_t* w, std::size_t n,
                               std::uint8_t* dst, std::size_t len);
// rows_avx2 and rows_avx2_unpremultiplied 64 bytes at a time with two tap
// rows per 512-bit multiply-add, the same bytes: only where
// has_avx512_row_kernels() (AVX2, AVX-512 F, BW and VNNI). Rows of more than
// 128 taps go through the AVX2 form, and so do the last bytes below 64 of a
// row unless its weights are small multiples of one power of two (then they
// are read and stored under a mask).
void rows_avx512(const std::uint8_t* first, std::size_t stride, const std::int32_t* w, std::size_t n,
                 std::uint8_t* dst, std::size_t len);
void rows_avx512_unpremultiplied(const std::uint8_t* first, std::size_t stride, const std::int32_t* w, std::size_t n,
                                 std::uint8_t* dst, std::size_t len);
bool has_avx512_row_kernels();
// The row kernels' signature.
using RowKernel = void (*)(const std::uint8_t* first, std::size_t stride, const std::int32_t* w, std::size_t n,
                           std::uint8_t* dst, std::size_t len);
// Two output rows whose taps are the same n rows: dst_a from the weights wa,
// dst_b from wb, each as rows_avx2 gives it (with `unpremultiply`, as
// rows_avx2_unpremultiplied does), every row byte read once for both.
void rows_pair_avx2(const std::uint8_t* first, std::size_t stride, const std::int32_t* wa, const std::int32_t* wb,
                    std::size_t n, std::uint8_t* dst_a, std::uint8_t* dst_b, std::size_t len, bool unpremultiply);

}  // namespace mavrel::ops::kvx_resize::dsp
