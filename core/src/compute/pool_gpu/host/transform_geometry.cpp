/*
 * Recomputes on the host the source points the CPU warp samples, and packs them into fixed-size
 * word records. Coefficients go first into a map, with the quad form chosen from storage, mode and
 * filter; the point function evaluates that map at pixel centres, and the record builder turns the
 * points into sample indices and fractions. The support test has to pass before any record is
 * built, because the 32-bit indices and the edge clamping rely on its limits.
 */
#include "compute/pool_gpu/host/transform_geometry.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "compute/pool_cpu/ops/transform.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using pool_cpu::MapKind;
using pool_cpu::WarpMap;

// The order of operations and the choice between std::fma and separate products are part of the
// result: a change in the last bit can move a point across a pixel boundary and select another
// source sample.
SourcePoint map_point(const WarpMap& m, double u, double v) {
  switch (m.kind) {
    case MapKind::Affine:
      return {std::fma(m.a, u, m.b * v) + m.c, std::fma(m.d, u, m.e * v) + m.f};
    // Both coordinates share the divisor q. When q is 0 the quotients are infinite or NaN, which
    // the inside test of transform_geometry_records counts as outside.
    case MapKind::Perspective: {
      const double q = std::fma(m.g, u, m.h * v) + 1.0;
      return {(std::fma(m.a, u, m.b * v) + m.c) / q, (std::fma(m.d, u, m.e * v) + m.f) / q};
    }
    case MapKind::QuadPlain: {
      const auto& q = m.q;
      return {((q.ax3 * u) * v) + ((q.ax2 * v) + ((q.ax1 * u) + q.ax0)),
              ((q.ay3 * u) * v) + ((q.ay2 * v) + ((q.ay1 * u) + q.ay0))};
    }
    case MapKind::QuadFused: {
      const auto& q = m.q;
      return {std::fma(q.ax3 * u, v, std::fma(q.ax2, v, std::fma(q.ax1, u, q.ax0))),
              std::fma(q.ay3 * u, v, std::fma(q.ay2, v, std::fma(q.ay1, u, q.ay0)))};
    }
  }
  return {};
}

std::int64_t clip_to(std::int64_t v, std::int64_t hi) { return std::min(std::max<std::int64_t>(v, 0), hi); }

// Flooring before the cast matters for negative positions: -0.3 becomes -1, where a bare cast
// would give 0.
std::int64_t floor_index(double v) { return support::saturate_cast<std::int64_t>(std::floor(v)); }

// Repeats the edge sample: with size 10, index -1 gives 0 and 12 gives 9. The size must not be 0.
std::uint32_t clamp_index(std::int64_t i, std::uint32_t size) {
  if (i <= 0) return 0;
  const std::int64_t last = std::int64_t{size} - 1;
  return static_cast<std::uint32_t>(i < last ? i : last);
}

}  // namespace

// 16-bit storage is decided first, whatever the mode name says: fused for Nearest, plain for the
// filters.
bool cpu_quad_fused(raster::DynamicTag tag, ModeName mode, ResampleFilter filter) {
  const bool nearest = filter == ResampleFilter::Nearest;
  if (tag == raster::DynamicTag::ImageLuma16) return nearest;
  if ((mode_is(mode, "I") || mode_is(mode, "F")) && !nearest) return true;
  return false;
}

std::optional<CpuTransformMap> cpu_transform_map(const ImageOp::Transform& op, bool quad_fused) {
  CpuTransformMap out;
  out.method = op.method;
  out.width = op.width;
  out.height = op.height;
  // Absent data reads as an empty list, so the length checks below refuse it; a mesh instead
  // yields a map without elements.
  const std::vector<double> none;
  const std::vector<double>& d = op.data ? *op.data : none;
  WarpMap& m = out.map;
  switch (op.method) {
    case TransformMethod::Affine:
      if (d.size() < 6) return std::nullopt;
      m.kind = MapKind::Affine;
      m.a = d[0], m.b = d[1], m.c = d[2], m.d = d[3], m.e = d[4], m.f = d[5];
      return out;
    case TransformMethod::Perspective:
      if (d.size() < 8) return std::nullopt;
      m.kind = MapKind::Perspective;
      m.a = d[0], m.b = d[1], m.c = d[2], m.d = d[3], m.e = d[4], m.f = d[5], m.g = d[6], m.h = d[7];
      return out;
    case TransformMethod::Quad: {
      if (d.size() < 8) return std::nullopt;
      std::array<double, 8> corners{};
      std::copy_n(d.begin(), 8, corners.begin());
      m.kind = quad_fused ? MapKind::QuadFused : MapKind::QuadPlain;
      m.q = pool_cpu::quad_coefficients(corners, static_cast<double>(op.width), static_cast<double>(op.height));
      return out;
    }
    case TransformMethod::Mesh:
      // An element takes 12 numbers, four for its output box and eight for the source corners; a
      // shorter remainder is ignored.
      for (std::size_t k = 0; k + 12 <= d.size(); k += 12) {
        const auto bound = [](double v) { return support::saturate_cast<std::int64_t>(v); };
        const std::int64_t bx0 = bound(d[k]), by0 = bound(d[k + 1]), bx1 = bound(d[k + 2]), by1 = bound(d[k + 3]);
        if (bx1 <= bx0 || by1 <= by0) continue;
        // The extent is taken before clipping. A box from -10 to 30 on an output 20 wide keeps wq
        // = 40, though it covers only columns 0 to 19.
        const double wq = static_cast<double>(support::saturating_sub(bx1, bx0));
        const double hq = static_cast<double>(support::saturating_sub(by1, by0));
        const std::int64_t cx0 = clip_to(bx0, op.width), cx1 = clip_to(bx1, op.width);
        const std::int64_t cy0 = clip_to(by0, op.height), cy1 = clip_to(by1, op.height);
        // A box wholly outside the output collapses when clipped: 25 to 30 on width 20 becomes 20
        // to 20.
        if (cx0 >= cx1 || cy0 >= cy1) continue;
        std::array<double, 8> corners{};
        std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(k + 4), 8, corners.begin());
        pool_cpu::MeshElement e;
        e.x0 = static_cast<std::size_t>(cx0);
        e.x1 = static_cast<std::size_t>(cx1);
        e.y0 = static_cast<std::size_t>(cy0);
        e.y1 = static_cast<std::size_t>(cy1);
        e.map.kind = MapKind::QuadFused;
        e.map.q = pool_cpu::quad_coefficients(corners, wq, hq);
        out.elements.push_back(e);
      }
      return out;
  }
  return std::nullopt;
}

std::optional<SourcePoint> cpu_transform_point(const CpuTransformMap& map, std::uint32_t i, std::uint32_t j) {
  if (map.method != TransformMethod::Mesh) {
    return map_point(map.map, static_cast<double>(i) + 0.5, static_cast<double>(j) + 0.5);
  }
  // Walking backwards makes the first hit the last listed element, which gives the same result as
  // painting the elements in order.
  for (auto it = map.elements.rbegin(); it != map.elements.rend(); ++it) {
    if (j < it->y0 || j >= it->y1 || i < it->x0 || i >= it->x1) continue;
    return map_point(it->map, static_cast<double>(i - it->x0) + 0.5, static_cast<double>(j - it->y0) + 0.5);
  }
  return std::nullopt;
}

bool transform_geometry_supported(const ImageOp& op, ModeName mode, std::uint32_t source_width,
                                  std::uint32_t source_height) {
  const auto* t = op.get_if<ImageOp::Transform>();
  if (t == nullptr || t->method == TransformMethod::Affine) return false;
  if (mode) {
    if (mode_is(mode, "I")) {
      if (t->resample != ResampleFilter::Nearest) return false;
    } else if (!mode_in(mode, {"1", "F", "L", "P", "LA", "PA", "La", "RGB", "HSV", "RGBA", "RGBa", "RGBX", "CMYK",
                               "I;16", "YCbCr", "I;16L", "I;16B", "I;16N"})) {
      return false;
    }
  }
  // At 13 words of 4 bytes, 2,581,110 records take 134,217,720 bytes, just within the default
  // max_storage_binding_size of 134,217,728; one more record would exceed it.
  if (t->width == 0 || t->height == 0 || std::uint64_t{t->width} * t->height > 2'581'110) return false;
  if (source_width == 0 || source_height == 0 || source_width > 2147483646u || source_height > 2147483646u) return false;
  // Keeps the largest sample index, width × height - 1, within a 32-bit record word.
  if (std::uint64_t{source_width} * source_height >= (std::uint64_t{1} << 32)) return false;
  if (static_cast<std::uint8_t>(t->resample) > 2) return false;
  const std::size_t n = t->data ? t->data->size() : 0;
  if (n < 8) return false;
  return t->method != TransformMethod::Mesh || n % 12 == 0;
}

CoreResult<std::vector<std::uint32_t>> transform_geometry_records(const ImageOp& op, raster::DynamicTag source_tag,
                                                                  ModeName mode, std::uint32_t source_width,
                                                                  std::uint32_t source_height) {
  if (!transform_geometry_supported(op, mode, source_width, source_height)) {
    return std::unexpected(CoreError::InternalError("GPU transform geometry exceeds bounded storage or sample layout"));
  }
  const auto& t = *op.get_if<ImageOp::Transform>();
  const auto map = cpu_transform_map(t, cpu_quad_fused(source_tag, mode, t.resample));
  if (!map) return std::unexpected(CoreError::InternalError("transform coefficients are missing"));
  const bool nearest = t.resample == ResampleFilter::Nearest || mode_in(mode, {"1", "P"});
  // Bicubic starts one tap before the floor index: floor 5 gives taps 4 to 7, while the other
  // filters get 5 to 8.
  const std::int64_t origin = t.resample == ResampleFilter::Bicubic ? 1 : 0;
  const bool zero_outside = t.method == TransformMethod::Mesh && t.fill != 0;
  const std::size_t pixels = std::size_t{t.width} * t.height;
  // Zeroed records already mean the fill colour, so a skipped pixel needs no write.
  std::vector<std::uint32_t> words(pixels * TRANSFORM_GEOMETRY_RECORD_WORDS, 0);
  const double sw = source_width;
  const double sh = source_height;
  for (std::uint32_t j = 0; j < t.height; ++j) {
    for (std::uint32_t i = 0; i < t.width; ++i) {
      std::uint32_t* r = words.data() + (std::size_t{j} * t.width + i) * TRANSFORM_GEOMETRY_RECORD_WORDS;
      const auto p = cpu_transform_point(*map, i, j);
      if (!p) continue;  // not covered by a mesh element: the fill
      // A NaN coordinate fails these comparisons and so counts as outside.
      const bool inside = p->x >= 0.0 && p->x < sw && p->y >= 0.0 && p->y < sh;
      if (!inside) {
        r[0] = zero_outside ? 2 : 0;
        continue;
      }
      r[0] = 1;
      if (nearest) {
        // The point is inside and not negative, so truncation equals floor: (3.7, 2.2) in a source
        // 10 wide gives 2 × 10 + 3 = 23.
        r[1] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(p->y) * source_width +
                                          static_cast<std::uint64_t>(p->x));
        continue;
      }
      // Moves from pixel-centre positions to sample positions. For x = 0.2, px is -0.3, i0 is -1
      // and the fraction is 0.7; the tap at -1 is clamped to column 0.
      const double px = p->x - 0.5;
      const double py = p->y - 0.5;
      const std::int64_t i0 = floor_index(px);
      const std::int64_t j0 = floor_index(py);
      for (std::int64_t k = 0; k < 4; ++k) {
        r[1 + k] = clamp_index(i0 - origin + k, source_width);
        r[5 + k] = clamp_index(j0 - origin + k, source_height) * source_width;
      }
      // The fraction comes from the unclamped floor, so clamping a tap at the edge does not alter
      // its weight.
      const auto fx = std::bit_cast<std::uint64_t>(px - static_cast<double>(i0));
      const auto fy = std::bit_cast<std::uint64_t>(py - static_cast<double>(j0));
      r[9] = static_cast<std::uint32_t>(fx);
      r[10] = static_cast<std::uint32_t>(fx >> 32);
      r[11] = static_cast<std::uint32_t>(fy);
      r[12] = static_cast<std::uint32_t>(fy >> 32);
    }
  }
  return words;
}

}  // namespace mavrel::compute::pool_gpu
