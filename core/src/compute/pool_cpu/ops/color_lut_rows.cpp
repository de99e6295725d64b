// The grid preparation, the scalar reference and the twin table of the 3D
// colour table rows.
#include "compute/pool_cpu/ops/color_lut_rows.hpp"

#include <algorithm>

#include "compute/pool_cpu/ops/effects.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// (p (32768 - t) + q t) >> 15, which is p + ((q - p) t >> 15) exactly (the
// shift floors, and 32768 p is a multiple of 2^15); the result lies between
// p and q, so it stays a 16-bit value.
inline std::int32_t lerp15(std::int32_t p, std::int32_t q, std::int32_t t) { return p + (((q - p) * t) >> 15); }

// Splits each byte level of one axis into a lower node and a fraction. The position p has 18
// fraction bits, of which t keeps the upper 15: p = 655,360 is node 2 with t = 16,384, halfway to
// node 3. The node above is read even when t is 0, so p >> 18 must stay below size - 1 at level
// 255.
void axis(std::uint32_t size, std::size_t stride, std::array<std::uint32_t, 256>& off,
          std::array<std::uint32_t, 256>& weight) {
  const std::uint32_t scale = color_lut_axis_scale(size);
  for (std::uint32_t v = 0; v < 256; ++v) {
    const std::uint32_t p = v * scale;
    const std::uint32_t t = (p >> 3) & 0x7FFF;
    off[v] = static_cast<std::uint32_t>((p >> 18) * stride);
    // The low half is one short of 32768 - t, so that it still fits a signed 16-bit word when t is
    // 0.
    weight[v] = (32767u - t) | (t << 16);
  }
}

// COMPUTED channels are interpolated for each pixel of SRC bytes, and OUT bytes are written.
template <std::size_t COMPUTED, std::size_t SRC, std::size_t OUT>
void scalar_rows(const ColorLutRows& job, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const ColorLutGrid& grid = *job.grid;
  const std::size_t gs = grid.g_step;
  const std::size_t bs = grid.b_step;
  for (std::size_t x = 0; x < n; ++x, src += SRC, dst += OUT) {
    const std::uint8_t r = src[0];
    const std::uint8_t g = SRC <= 2 ? src[0] : src[1];
    const std::uint8_t b = SRC <= 2 ? src[0] : src[2];
    const auto tr = static_cast<std::int32_t>(grid.r_w[r] >> 16);
    const auto tg = static_cast<std::int32_t>(grid.g_w[g] >> 16);
    const auto tb = static_cast<std::int32_t>(grid.b_w[b] >> 16);
    // The offsets are already scaled to value indexes, so their sum is the cell's lowest corner;
    // the other seven lie 4, gs and bs values further on.
    const std::int16_t* node = grid.nodes.data() + grid.r_off[r] + grid.g_off[g] + grid.b_off[b];
    for (std::size_t c = 0; c < COMPUTED; ++c) {
      const std::int16_t* p = node + c;
      // Each lerp floors, so the order red, green, blue is part of the result: another order could
      // change bytes and part this reference from the vector twins.
      const std::int32_t c00 = lerp15(p[0], p[4], tr);
      const std::int32_t c10 = lerp15(p[gs], p[gs + 4], tr);
      const std::int32_t c01 = lerp15(p[bs], p[bs + 4], tr);
      const std::int32_t c11 = lerp15(p[bs + gs], p[bs + gs + 4], tr);
      const std::int32_t v = lerp15(lerp15(c00, c10, tg), lerp15(c01, c11, tg), tb);
      // Adding 32 rounds to nearest, a half going up: v = 6,432 (100.5) gives 101 and 6,431 gives
      // 100. Table values outside the byte range are limited only here, after interpolation.
      dst[c] = static_cast<std::uint8_t>(std::clamp((v + 32) >> 6, 0, 255));
    }
    if constexpr (COMPUTED == 3 && OUT == 4) {
      // Pixels of 1 or 3 bytes carry no alpha, so they get 255 even with keep_alpha.
      const std::uint8_t a = SRC == 2 ? src[1] : SRC == 4 ? src[3] : std::uint8_t{255};
      dst[3] = job.keep_alpha ? a : 255;
    }
  }
}

template <std::size_t SRC>
void scalar_source(const ColorLutRows& job, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const ColorLutGrid& grid = *job.grid;
  // Comes first because three output bytes leave no room for a fourth table value, which is then
  // not computed.
  if (grid.out_channels == 3) return scalar_rows<3, SRC, 3>(job, src, dst, n);
  if (grid.table_channels == 3) return scalar_rows<3, SRC, 4>(job, src, dst, n);
  scalar_rows<4, SRC, 4>(job, src, dst, n);
}

}  // namespace

ColorLutGrid prepare_color_lut(std::span<const double> table, std::array<std::uint32_t, 3> size,
                               std::uint32_t channels, std::uint32_t out_channels) {
  const std::size_t sr = size[0], sg = size[1], sb = size[2];
  // Two nodes an axis are the least that give every cell an upper neighbour.
  invariant(sr >= 2 && sg >= 2 && sb >= 2 && (channels == 3 || channels == 4) &&
                (out_channels == 3 || out_channels == 4) && table.size() >= sr * sg * sb * channels,
            "color table grid of another shape");
  ColorLutGrid grid;
  grid.table_channels = channels;
  grid.out_channels = out_channels;
  const std::size_t nodes = sr * sg * sb;
  // The zero fill supplies the fourth value that a three-value table lacks.
  grid.nodes.assign(4 * nodes, 0);
  for (std::size_t k = 0; k < nodes; ++k) {
    for (std::size_t c = 0; c < channels; ++c) grid.nodes[4 * k + c] = color_lut_fixed(table[k * channels + c]);
  }
  // Steps count values, not nodes: a 17 × 17 × 17 table has a g_step of 68 and a b_step of 1,156.
  grid.g_step = 4 * sr;
  grid.b_step = 4 * sr * sg;
  axis(size[0], 4, grid.r_off, grid.r_w);
  axis(size[1], grid.g_step, grid.g_off, grid.g_w);
  axis(size[2], grid.b_step, grid.b_off, grid.b_w);
  return grid;
}

void color_lut_row_scalar(const ColorLutRows& job, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  switch (job.src_channels) {
    case 1: return scalar_source<1>(job, src, dst, n);
    case 2: return scalar_source<2>(job, src, dst, n);
    case 3: return scalar_source<3>(job, src, dst, n);
    default: return scalar_source<4>(job, src, dst, n);
  }
}

const support::Twins<ColorLutRow>& color_lut_row_twins() {
  static const support::Twins<ColorLutRow> twins{
      .scalar = color_lut_row_scalar,
#if MAVREL_X86_64
      .sse41 = color_lut_row_sse41,
      .avx2 = color_lut_row_avx2,
#endif
  };
  return twins;
}

support::Picked<ColorLutRow> pick_color_lut_row(std::size_t src_channels) {
  if (src_channels == 3 || src_channels == 4) return color_lut_row_twins().pick();
  // The tier is returned too, so the caller sees that these rows run scalar on every processor.
  return {color_lut_row_scalar, support::SimdTier::Scalar};
}

}  // namespace mavrel::compute::pool_cpu
