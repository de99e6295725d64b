#pragma once
// The row kernels of the Rotate and Transform executors (internal to the CPU
// executors): one output row at a time, from a job that holds everything a
// row needs. They are built for the baseline, for processors with fused
// multiply-add instructions and for those with AVX-512 as well; all follow
// the same evaluation order with the same single-rounding fused steps, so
// their bytes are identical, and the fastest build is chosen once per
// process.
#include <array>
#include <cstddef>
#include <cstdint>

#include "compute/op.hpp"

namespace mavrel::compute::pool_cpu {

// The coefficients of the quadrilateral map for a reference size wq × hq
// (see transform.hpp).
struct QuadCoefficients {
  double ax0 = 0.0, ax1 = 0.0, ax2 = 0.0, ax3 = 0.0;
  double ay0 = 0.0, ay1 = 0.0, ay2 = 0.0, ay3 = 0.0;
};

// How an output position (u, v) maps to a source point.
enum class MapKind : std::uint8_t {
  Affine,       // (fma(a, u, b·v) + c, fma(d, u, e·v) + f)
  Perspective,  // the affine numerators over fma(g, u, h·v) + 1
  QuadPlain,    // ((ax3·u)·v) + ((ax2·v) + ((ax1·u) + ax0)), and y alike
  QuadFused,    // fma(ax3·u, v, fma(ax2, v, fma(ax1, u, ax0))), and y alike
};

struct WarpMap {
  MapKind kind = MapKind::Affine;
  double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0;
  QuadCoefficients q;
};

// One element of a mesh: its box clipped to the output, and its quad map
// measured from the clipped box's corner.
struct MeshElement {
  std::size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  WarpMap map;
};

// The source column of one output column of an affine map without rotation
// or shear (b = d = 0), the same on every row: x0 < 0 when the column's
// points fall outside; otherwise the column under the point (nearest) or
// the two columns around it and the fraction between them (bilinear).
struct ScaledColumn {
  std::int32_t x0 = -1;
  std::int32_t x1 = 0;
  double fx = 0.0;
};

// What a pixel whose point falls outside the source gets.
enum class Outside : std::uint8_t { Fill, Keep, Zero };

// A Transform row: output row y of `width` pixels of `ch` samples (8-bit
// bytes, or one 16-bit sample), or of one four-byte "I" / "F" sample.
// A point inside the source (0 <= sx < w and 0 <= sy < h) is sampled
// nearest, bilinear or bicubic; outside it follows `outside`. A mesh row
// (elements != nullptr) walks the elements covering the row in order, the
// row having been filled beforehand.
struct WarpRowJob {
  const void* src = nullptr;
  std::size_t w = 0;
  std::size_t h = 0;
  std::size_t ch = 1;
  std::size_t width = 0;  // output row in pixels
  WarpMap map;
  const MeshElement* elements = nullptr;
  std::size_t element_count = 0;
  ResampleFilter filter = ResampleFilter::Nearest;
  bool nearest = true;
  Outside outside = Outside::Fill;
  std::array<std::uint16_t, 4> fill{};  // per channel, in the sample type
  bool scalar_float = false;            // "F" (else "I") for the scalar rows
  // The source is premultiplied (2 or 4 bytes, the alpha last): every
  // sampled pixel is written un-premultiplied, and the fill as it is.
  bool straight = false;
  // For an affine map with b = d = 0 and the nearest or bilinear filter: the
  // columns of scaled_columns(), `width` of them; the rows then need only
  // their own source row.
  const ScaledColumn* columns = nullptr;
};

// The column table of an affine map with b = d = 0, computed with the
// row-independent part of the map exactly as each pixel would compute it.
void scaled_columns(const WarpRowJob& job, ScaledColumn* out);

// The inverse map of a turn (see rotate.hpp).
struct TurnMap {
  double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
};

// A resampled Rotate row, pixels x_begin … width - 1 of it (`out` is the
// row's start): 8-bit bytes of `ch` channels or one 16-bit sample,
// interpolated with the turn's own inside test and edge clamps; or one
// four-byte "I" / "F" sample.
struct TurnRowJob {
  const void* src = nullptr;
  std::size_t w = 0;
  std::size_t h = 0;
  std::size_t ch = 1;
  std::size_t x_begin = 0;
  std::size_t width = 0;
  TurnMap k;
  ResampleFilter filter = ResampleFilter::Bilinear;
  std::array<std::uint16_t, 4> fill{};
  std::uint32_t fill_value = 0;  // the scalar rows' fill bits
  bool scalar_float = false;
  bool straight = false;  // as in WarpRowJob
};

struct WarpRowKernels {
  void (*map_u8)(const WarpRowJob& job, std::size_t y, std::uint8_t* out);
  void (*map_u16)(const WarpRowJob& job, std::size_t y, std::uint16_t* out);
  void (*map_scalar)(const WarpRowJob& job, std::size_t y, std::uint8_t* out);
  void (*turn_u8)(const TurnRowJob& job, std::size_t y, std::uint8_t* out);
  void (*turn_u16)(const TurnRowJob& job, std::size_t y, std::uint16_t* out);
  void (*turn_scalar)(const TurnRowJob& job, std::size_t y, std::uint8_t* out);
};

// The build chosen for this processor.
const WarpRowKernels& warp_row_kernels();
// Every build, for the tests that compare them (a vector one is null when
// the processor lacks its instructions).
const WarpRowKernels& warp_row_kernels_baseline();
const WarpRowKernels* warp_row_kernels_fma();
const WarpRowKernels* warp_row_kernels_avx512();

}  // namespace mavrel::compute::pool_cpu
