#pragma once
// Row kernel of the 3D colour table (Color3DLut): every pixel's first three
// bytes index a grid of 16-bit fixed-point colours (6 fraction bits), and
// each output channel is the trilinear interpolation of the eight grid
// nodes around it, along red, then green, then blue, with
// lerp(p, q, t) = (p (32768 - t) + q t) >> 15 (t the 15-bit fraction, the
// shift flooring), then (v + 32) >> 6 limited to 0..255.
//
// The grid is prepared once per run: four values a node (the fourth 0 for
// three-value tables), so that one 16-byte load holds a node and its red
// neighbour. One family of twins with the same bytes: the scalar reference,
// and the 128-bit (SSE4.1) and AVX2 twins (an AVX-512 twin, its nodes put
// together from four loads a register, ran slower), which keep one pixel's
// four channels in each 128-bit lane: the four red pairs of a
// pixel are shuffled into (lower, upper) words and interpolated by one
// 16-bit multiply-add each, the green and blue steps likewise on the
// results. The vector twins read 3- and 4-byte pixels; other layouts take
// the scalar twin.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

struct ColorLutGrid {
  std::vector<std::int16_t> nodes;              // 4 values a node, red fastest
  std::array<std::uint32_t, 256> r_off{};       // value index of each level's lower node along red
  std::array<std::uint32_t, 256> g_off{};       // along green
  std::array<std::uint32_t, 256> b_off{};       // along blue
  std::array<std::uint32_t, 256> r_w{};         // (32767 - t) | t << 16 of each level's fraction t
  std::array<std::uint32_t, 256> g_w{};
  std::array<std::uint32_t, 256> b_w{};
  std::size_t g_step = 0;                       // values between green neighbours
  std::size_t b_step = 0;                       // and between blue neighbours
  std::uint32_t table_channels = 3;             // 3 or 4 values a node in the record's table
  std::uint32_t out_channels = 3;               // 3 or 4 bytes an output pixel
};

// The grid of a table of `channels` (3 or 4) values a node over sizes (red,
// green, blue), each 2 to 65, `table` holding at least their product times
// `channels` values (red fastest); `out_channels` 3 or 4.
ColorLutGrid prepare_color_lut(std::span<const double> table, std::array<std::uint32_t, 3> size,
                               std::uint32_t channels, std::uint32_t out_channels);

// n pixels of `src_channels` bytes (1 and 2: the grey byte as red, green and
// blue) to n pixels of the grid's output channels. A fourth output byte the
// table does not give is the pixel's alpha (its last byte, for 2- and 4-byte
// pixels) when `keep_alpha`, else 255.
struct ColorLutRows {
  const ColorLutGrid* grid = nullptr;
  std::size_t src_channels = 3;
  bool keep_alpha = false;
};
using ColorLutRow = void (*)(const ColorLutRows& job, const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
void color_lut_row_scalar(const ColorLutRows& job, const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
void color_lut_row_sse41(const ColorLutRows& job, const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
void color_lut_row_avx2(const ColorLutRows& job, const std::uint8_t* src, std::uint8_t* dst, std::size_t n);

const support::Twins<ColorLutRow>& color_lut_row_twins();

// The twin for rows of `src_channels` bytes a pixel: the widest one for 3
// and 4, the scalar one otherwise.
support::Picked<ColorLutRow> pick_color_lut_row(std::size_t src_channels);

}  // namespace mavrel::compute::pool_cpu
