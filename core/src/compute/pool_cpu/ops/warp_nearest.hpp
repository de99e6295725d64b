#pragma once
// Nearest-neighbour warps of packed pixels of 1 to 4 bytes (8-bit layouts,
// and 16-bit grey as 2-byte pixels): one output row segment at a time,
// every pixel the source pixel under its point or what a point outside the
// source gets. Two walks, each a family of twins with the scalar twin the
// reference:
//
// - the 16.16 fixed-point walk of Rotate and of the nearest affine route:
//   the point starts at (x, y) and steps by (step_x, step_y) per pixel, with
//   wrapping 64-bit additions; a point is inside when x, y >= 0 and
//   (x >> 16, y >> 16) is below the source size. The vector twins step
//   4, 8 or 16 points at once in 32-bit lanes where the whole segment's
//   points fit them (else the segment is the scalar twin's);
// - the double-precision walk of a Transform map (affine, perspective, the
//   two quad forms) over the pixels of a row or of a mesh element: every
//   point computed exactly as the scalar map computes it, 2, 4 or 8 points
//   at once in double lanes (the 128-bit twin's fused steps formed without
//   a fused instruction, support/double_lanes_128.hpp), inside when
//   0 <= sx < w and 0 <= sy < h, the pixel under the truncated point.
//
// The pixels of a group are then copied by the offsets the lanes give.
#include <cstddef>
#include <cstdint>

#include "compute/pool_cpu/ops/warp_rows.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu::warp_nearest {

struct Source {
  const std::uint8_t* data = nullptr;  // h rows of w pixels, packed
  std::size_t w = 0;
  std::size_t h = 0;
  std::uint32_t pixel = 1;  // bytes per pixel, 1 to 4
};

struct FixedWalk {
  std::int64_t x = 0;  // the point of the segment's first pixel, 16.16
  std::int64_t y = 0;
  std::int64_t step_x = 0;
  std::int64_t step_y = 0;
};

// Pixels [x_begin, x_end) of `row` (the output row's start); a point outside
// gets `fill` (pixel bytes).
using FixedRow = void (*)(const Source& src, const FixedWalk& walk, const std::uint8_t* fill, std::uint8_t* row,
                          std::size_t x_begin, std::size_t x_end);

struct MapWalk {
  const WarpMap* map = nullptr;
  double v = 0.0;          // the row's coordinate
  std::size_t origin = 0;  // u = (x - origin) + 0.5
  Outside outside = Outside::Fill;
};

// Pixels [x_begin, x_end) of `row`; a point outside gets `fill`, zeros or is
// left alone, as `outside` says.
using MapRow = void (*)(const Source& src, const MapWalk& walk, const std::uint8_t* fill, std::uint8_t* row,
                        std::size_t x_begin, std::size_t x_end);

void fixed_row_scalar(const Source&, const FixedWalk&, const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t);
void fixed_row_sse41(const Source&, const FixedWalk&, const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t);
void fixed_row_avx2(const Source&, const FixedWalk&, const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t);
void fixed_row_avx512(const Source&, const FixedWalk&, const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t);
void map_row_scalar(const Source&, const MapWalk&, const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t);
void map_row_sse41(const Source&, const MapWalk&, const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t);
void map_row_avx2(const Source&, const MapWalk&, const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t);
void map_row_avx512(const Source&, const MapWalk&, const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t);

const support::Twins<FixedRow>& fixed_twins();
const support::Twins<MapRow>& map_twins();

// The twin to run a whole warp with, picked once on the calling thread and
// noted (compute/kernel_run.hpp).
support::Picked<FixedRow> pick_fixed();
support::Picked<MapRow> pick_map();

}  // namespace mavrel::compute::pool_cpu::warp_nearest
