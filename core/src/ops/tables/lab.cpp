/*
 * Converts packed RGB8 to LAB bytes by interpolating in a grid that is computed once in double
 * precision. To fill it, build_grid takes each node through srgb_linear, the matrix of
 * srgb_to_xyz_d50 and lab_f, and grid() keeps the result for the rest of the process. An image
 * enters through rgb8_image_to_lab, which passes its RGB8 samples to rgb8_bytes_to_lab; that runs
 * pixel_to_lab on each pixel, and the returned bytes are wrapped as an image again. Once the grid
 * exists, the work per pixel is integer only.
 */
#include "ops/tables/lab.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "support/checked.hpp"

namespace mavrel::ops::tables {
namespace {

using Mat3 = std::array<std::array<double, 3>, 3>;
using Vec3 = std::array<double, 3>;

Vec3 mul(const Mat3& m, const Vec3& v) {
  Vec3 r{};
  for (std::size_t i = 0; i < 3; ++i) r[i] = (m[i][0] * v[0] + m[i][1] * v[1]) + m[i][2] * v[2];
  return r;
}

Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) r[i][j] = (a[i][0] * b[0][j] + a[i][1] * b[1][j]) + a[i][2] * b[2][j];
  }
  return r;
}

// Cofactors divided by the determinant, expanded along the first row. The matrix must not be
// singular, because det is a divisor; both callers pass fixed invertible matrices.
Mat3 inverse(const Mat3& m) {
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  Mat3 r{};
  r[0][0] = c00 / det;
  r[1][0] = c01 / det;
  r[2][0] = c02 / det;
  r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return r;
}

// XYZ of a chromaticity with Y = 1.
Vec3 xy_to_xyz(double x, double y) { return {x / y, 1.0, (1.0 - x - y) / y}; }

// Linear sRGB to XYZ relative to D50: the matrix of the sRGB primaries and
// the D65 white, followed by the Bradford adaptation from D65 to D50.
Mat3 srgb_to_xyz_d50() {
  const Vec3 r = xy_to_xyz(0.64, 0.33);
  const Vec3 g = xy_to_xyz(0.30, 0.60);
  const Vec3 b = xy_to_xyz(0.15, 0.06);
  const Vec3 white = xy_to_xyz(0.3127, 0.3290);
  const Mat3 primaries = {{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
  // Solves primaries × s = white. Scaling each primary's column by its s makes linear RGB (1, 1,
  // 1) land exactly on the white point, up to rounding.
  const Vec3 s = mul(inverse(primaries), white);
  Mat3 to_xyz{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) to_xyz[i][j] = primaries[i][j] * s[j];
  }
  const Mat3 bradford = {{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  const Vec3 d50 = {0.9642, 1.0, 0.8249};
  const Vec3 cone_src = mul(bradford, white);
  const Vec3 cone_dst = mul(bradford, d50);
  Mat3 scale{};
  for (std::size_t i = 0; i < 3; ++i) scale[i][i] = cone_dst[i] / cone_src[i];
  // Applied right to left: XYZ to cone responses, a per-cone gain that carries the source white to
  // D50, then back to XYZ. Neutral greys therefore end up proportional to d50, which gives a* and
  // b* close to 0.
  const Mat3 adapt = mul(inverse(bradford), mul(scale, bradford));
  return mul(adapt, to_xyz);
}

double srgb_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Cube root above (6/29)³ and a straight line below, where the root would become infinitely steep
// near 0. Both pieces equal 6/29 at the joint: 2/29 + 4/29 on the line.
double lab_f(double t) {
  constexpr double eps = (6.0 / 29.0) * (6.0 / 29.0) * (6.0 / 29.0);
  return t > eps ? std::cbrt(t) : t * 841.0 / 108.0 + 4.0 / 29.0;
}

std::uint16_t encode16(double v) {
  const double r = std::round(v);
  // The clamp must come before the cast, since converting an out-of-range double to an integer is
  // undefined.
  return static_cast<std::uint16_t>(std::clamp(r, 0.0, 65535.0));
}

struct LabGrid {
  std::array<std::uint16_t, LAB_GRID_VALUES> values{};
};

std::unique_ptr<const LabGrid> build_grid() {
  auto grid = std::make_unique<LabGrid>();
  const Mat3 m = srgb_to_xyz_d50();
  constexpr double xn = 0.9642;
  constexpr double yn = 1.0;
  constexpr double zn = 0.8249;
  std::array<double, LAB_GRID_SIDE> lin{};
  // Dividing by 32, one less than the side, puts nodes on both 0 and 1. The curve is evaluated
  // once per axis position and reused for all three channels.
  for (std::size_t i = 0; i < LAB_GRID_SIDE; ++i) lin[i] = srgb_linear(static_cast<double>(i) / 32.0);
  std::size_t at = 0;
  // Blue varies fastest and the write position only advances, so this nesting produces the strides
  // of 1089, 33 and 1 nodes that pixel_to_lab relies on.
  for (std::size_t i = 0; i < LAB_GRID_SIDE; ++i) {
    for (std::size_t j = 0; j < LAB_GRID_SIDE; ++j) {
      for (std::size_t k = 0; k < LAB_GRID_SIDE; ++k) {
        const Vec3 xyz = mul(m, Vec3{lin[i], lin[j], lin[k]});
        const double fx = lab_f(xyz[0] / xn);
        const double fy = lab_f(xyz[1] / yn);
        const double fz = lab_f(xyz[2] / zn);
        const double l = 116.0 * fy - 16.0;
        const double a = 500.0 * (fx - fy);
        const double b = 200.0 * (fy - fz);
        grid->values[at++] = encode16(l * 65535.0 / 100.0);
        // 255 × 257 = 65535, so the range -128..127 fills 16 bits exactly; a neutral 0 becomes 128
        // × 257 = 32896.
        grid->values[at++] = encode16((a + 128.0) * 257.0);
        grid->values[at++] = encode16((b + 128.0) * 257.0);
      }
    }
  }
  return grid;
}

const LabGrid& grid() {
  // Initialising a function-local static is thread-safe, so concurrent first callers share one
  // build. The grid, over 200 KB, lives on the heap.
  static const std::unique_ptr<const LabGrid> g = build_grid();
  return *g;
}

struct AxisNodes {
  std::array<LabInputNode, 256> nodes{};
};
constexpr AxisNodes build_axis_nodes() {
  AxisNodes a;
  for (int v = 0; v < 256; ++v) a.nodes[static_cast<std::size_t>(v)] = lab_input_node(static_cast<std::uint8_t>(v));
  return a;
}
constexpr AxisNodes AXIS = build_axis_nodes();

struct Axis {
  std::uint32_t fraction;
  std::size_t offset;  // flat node offset of one step along the axis
};

// Interpolates inside one grid cell by walking from its lower corner to the opposite one, one axis
// at a time in order of falling fraction. The four nodes passed are the corners of the tetrahedron
// that contains the colour.
void pixel_to_lab(const std::uint16_t* g, const std::uint8_t* in, std::uint8_t* out) {
  const LabInputNode& r = AXIS.nodes[in[0]];
  const LabInputNode& gn = AXIS.nodes[in[1]];
  const LabInputNode& b = AXIS.nodes[in[2]];
  // Flat node index with 1089 = 33 × 33. Byte 128, for example, falls on node 16 with fraction
  // 4112. Byte 255 gives node 32 with fraction 0 and step 0, so no read goes past the grid.
  const std::size_t base = std::size_t{r.node} * 1089 + std::size_t{gn.node} * 33 + b.node;
  std::array<Axis, 3> axes = {Axis{r.fraction, std::size_t{r.step} * 1089}, Axis{gn.fraction, std::size_t{gn.step} * 33},
                              Axis{b.fraction, std::size_t{b.step}}};
  // Largest fraction first; equal fractions in any order give the same result.
  if (axes[0].fraction < axes[1].fraction) std::swap(axes[0], axes[1]);
  if (axes[1].fraction < axes[2].fraction) std::swap(axes[1], axes[2]);
  if (axes[0].fraction < axes[1].fraction) std::swap(axes[0], axes[1]);
  const std::size_t na = base;
  const std::size_t nb = na + axes[0].offset;
  const std::size_t nc = nb + axes[1].offset;
  const std::size_t nd = nc + axes[2].offset;
  std::uint8_t out8[3];
  for (std::size_t ch = 0; ch < 3; ++ch) {
    const std::int64_t xa = g[na * 3 + ch];
    const std::int64_t xb = g[nb * 3 + ch];
    const std::int64_t xc = g[nc * 3 + ch];
    const std::int64_t xd = g[nd * 3 + ch];
    // Each difference is weighted by the fraction of the axis just stepped along. The sum needs 64
    // bits: a single product can reach about 65535 × 65535.
    const std::int64_t rest = (xb - xa) * axes[0].fraction + (xc - xb) * axes[1].fraction +
                              (xd - xc) * axes[2].fraction;
    // Arithmetic shifts: floor division by 65536.
    const std::int64_t t = (rest + 32769) >> 16;
    // Since t is about rest / 65536, adding it makes this step divide by about 65535 rather than
    // 65536: rest = 655350 gives t = 10 and an increment of 10.
    const std::int64_t out16 = xa + ((rest + t + 32769) >> 16);
    const std::uint32_t v = static_cast<std::uint32_t>(out16);
    // Rounded division by 257 without a divide, as 65281 / 2^24 is almost 1/257. Even v = 65535
    // stays below 2^32 and yields 255; 32896 yields 128.
    out8[ch] = static_cast<std::uint8_t>((v * 65281u + 8388608u) >> 24);
  }
  out[0] = out8[0];
  // Adding 128 modulo 256 turns the offset form into a signed byte: 128 becomes 0 and 127 becomes
  // 255, which is -1.
  out[1] = static_cast<std::uint8_t>(out8[1] + 128u);
  out[2] = static_cast<std::uint8_t>(out8[2] + 128u);
}

}  // namespace

std::span<const std::uint16_t, LAB_GRID_VALUES> srgb_to_lab_grid() {
  return std::span<const std::uint16_t, LAB_GRID_VALUES>(grid().values);
}

CoreResult<raster::Samples<std::uint8_t>> rgb8_bytes_to_lab(std::span<const std::uint8_t> rgb,
                                                            std::uint64_t pixel_count) {
  const auto len = support::checked_mul<std::uint64_t>(pixel_count, 3);
  // Checked before the length comparison, so a wrapped product can never match the size of a short
  // input.
  if (!len) return std::unexpected(CoreError::InternalError("LAB input size overflow"));
  if (rgb.size() != *len) {
    return std::unexpected(CoreError::InternalError("LAB conversion requires tightly packed RGB8 input"));
  }
  raster::Samples<std::uint8_t> out = raster::zeroed_samples<std::uint8_t>(rgb.size());
  // Empty input returns before grid() is called and so does not trigger the build.
  if (pixel_count == 0) return out;
  const std::uint16_t* g = grid().values.data();
  const std::uint8_t* src = rgb.data();
  std::uint8_t* dst = out.data();
  for (std::uint64_t p = 0; p < pixel_count; ++p) pixel_to_lab(g, src + 3 * p, dst + 3 * p);
  return out;
}

CoreResult<raster::DynamicImage> rgb8_image_to_lab(const raster::DynamicImage& image) {
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint64_t n = std::uint64_t{w} * h;
  std::optional<raster::Rgb8Buffer> copy;
  const raster::Rgb8Buffer* rgb = image.get_if<raster::Rgb8Buffer>();
  // The converted pixels live in copy, declared outside this branch, so that the pointer stays
  // valid through the conversion below.
  if (rgb == nullptr) rgb = &copy.emplace(image.to_rgb8());
  auto lab = rgb8_bytes_to_lab(rgb->samples(), n);
  // Frees the converted pixels as soon as they are used. From here rgb may dangle and must not be
  // read.
  copy.reset();
  if (!lab) return std::unexpected(std::move(lab.error()));
  const auto needed = support::checked_mul<std::uint64_t>(n, 3);
  if (!needed || lab->size() < *needed) {
    return std::unexpected(CoreError::InternalError("LAB output buffer shape mismatch"));
  }
  lab->resize(static_cast<std::size_t>(*needed));
  auto out = raster::Rgb8Buffer::from_raw(w, h, std::move(*lab));
  if (!out) return std::unexpected(CoreError::InternalError("LAB output buffer shape mismatch"));
  return raster::DynamicImage(std::move(*out));
}

}  // namespace mavrel::ops::tables
