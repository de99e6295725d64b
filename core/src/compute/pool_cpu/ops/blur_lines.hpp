#pragma once
// Line kernels of the fixed-point box blur.
//
// One pass over a line of n positions gives, for every lane,
//
//   out[x] = (w · S(x) + e · (v[c(x - ri - 1)] + v[c(x + ri + 1)]) + 2^23) >> 24
//
// in wrapping unsigned 32-bit arithmetic, where S(x) is the sum of
// v[c(x - ri)] ... v[c(x + ri)] and c clamps a position to [0, n - 1] (the
// edge sample repeats). Window sums are exact integers, so a running sum, a
// prefix-sum difference and a direct sum all give the same bytes; the
// kernels use whichever is fastest for their layout.
//
// Two builds of each kernel with one signature give the same bytes: the
// baseline one and the AVX2 one (the same source compiled for AVX2, integer
// arithmetic only), chosen once per process.
#include <cstddef>
#include <cstdint>

namespace mavrel::compute::pool_cpu {

// The per-axis parameters derived from a radius.
struct BoxAxis {
  std::uint32_t ri = 0;  // integer radius (non-negative; callers clamp)
  std::uint32_t w = 0;   // weight of each of the 2 ri + 1 window samples
  std::uint32_t e = 0;   // weight of each of the two samples just outside
};

// One row of n pixels of c interleaved byte channels (c in 1..4) from `src`
// to `dst` (distinct rows). `prefix` is scratch of (n + 1) · c words.
using BoxRowKernel = void (*)(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t c,
                              const BoxAxis& a, std::uint32_t* prefix);

// n positions of `lanes` contiguous bytes each, position i at src + i ·
// src_stride (and dst + i · dst_stride; the two must not overlap). `sums` is
// scratch of `lanes` words.
using BoxLanesKernel = void (*)(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst,
                                std::size_t dst_stride, std::size_t n, std::size_t lanes, const BoxAxis& a,
                                std::uint32_t* sums);

void box_row_baseline(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t c, const BoxAxis& a,
                      std::uint32_t* prefix);
void box_lanes_baseline(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
                        std::size_t n, std::size_t lanes, const BoxAxis& a, std::uint32_t* sums);

bool has_avx2_box_lines();
void box_row_avx2(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t c, const BoxAxis& a,
                  std::uint32_t* prefix);
void box_lanes_avx2(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
                    std::size_t n, std::size_t lanes, const BoxAxis& a, std::uint32_t* sums);

// The kernels the blur runs (AVX2 where the CPU has it).
BoxRowKernel box_row_kernel();
BoxLanesKernel box_lanes_kernel();

// ---------------------------------------------------------------------------
// The whole blur of a band of output rows: `passes` row passes with ax, then
// `passes` column passes with ay, each column pass reading the rows of the
// pass before it from a ring of 2 (ay.ri + 1) + 2 rows of scratch, so that
// the rows a band needs stay in cache and no intermediate of the whole image
// is written. A band recomputes the intermediate rows its windows share with
// its neighbours, as far as the column passes reach: at most
// BOX_BAND_MAX_REACH rows (passes · (ay.ri + 1)), which also keeps every
// column window sum below 2^15 for the kernels' 16-bit lanes. Row radii up
// to BOX_BAND_DIRECT_RADIUS sum their window directly from a padded row,
// larger ones take the prefix sums of the row kernel.
inline constexpr std::uint64_t BOX_BAND_MAX_REACH = 32;
inline constexpr std::uint32_t BOX_BAND_DIRECT_RADIUS = 7;

struct BoxBandFrame {
  const std::uint8_t* src = nullptr;  // height rows of width · channels bytes
  std::uint8_t* out = nullptr;        // the same layout, never overlapping src
  std::size_t width = 0;              // pixels, at least 1
  std::size_t height = 0;             // rows, at least 1
  std::size_t channels = 0;           // interleaved bytes per pixel, 1..4
  BoxAxis ax;                         // an identity axis runs no passes
  BoxAxis ay;                         // see BOX_BAND_MAX_REACH
  std::uint32_t passes = 1;           // at least 1
};

// True when a band kernel serves (ax, ay, passes): an axis with passes, and
// the column passes within BOX_BAND_MAX_REACH.
bool box_bands_fit(const BoxAxis& ax, const BoxAxis& ay, std::uint32_t passes);

// Bytes of the scratch one call of a band kernel needs.
std::size_t box_band_scratch_bytes(const BoxBandFrame& f);

// Writes rows [y0, y1) of f.out; every output row depends on the source
// alone, so bands may run in any order and on any thread.
using BoxBandKernel = void (*)(const BoxBandFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch);

void box_band_baseline(const BoxBandFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch);
void box_band_avx2(const BoxBandFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch);
// The build for this CPU.
BoxBandKernel box_band_kernel();

}  // namespace mavrel::compute::pool_cpu
