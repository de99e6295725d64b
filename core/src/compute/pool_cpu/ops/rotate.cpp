#include "compute/pool_cpu/ops/rotate.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "compute/geometry_plan.hpp"
#include "compute/pool_cpu/ops/geometry_transpose.hpp"
#include "compute/pool_cpu/ops/warp_nearest.hpp"
#include "compute/pool_cpu/ops/warp_rows.hpp"
#include "compute/telemetry.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using raster::CheckedDims;

constexpr double NEG_DEG_TO_RAD = -0.017453292519943295;
constexpr double TWO_POW_MINUS_52 = 2.220446049250313e-16;
constexpr double DOUBLE_MAX = 1.7976931348623157e308;
// The tile of the resampled turns' output walk.
constexpr std::size_t TILE_ROWS = 8;
constexpr std::size_t TILE_COLUMNS = 512;

// ceil(max) - floor(min) clamped to [0, 4294967295] and truncated (NaN: 0).
std::uint32_t expanded_side(double max, double min) {
  const double side = std::ceil(max) - std::floor(min);
  if (!(side > 0.0)) return 0;
  if (side >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(side);
}

bool is_mode(ModeName mode, std::string_view name) { return mode && *mode == name; }

// The fill colour's four bytes, least significant first (all 0 when absent).
std::array<std::uint8_t, 4> fill_bytes(OptionalColor fill) {
  const std::uint32_t v = fill.value_or(0);
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// What the general turn works with.
struct Turn {
  RotateCoefficients k;
  ResampleFilter filter = ResampleFilter::Nearest;
  bool nearest = false;
  std::array<std::uint8_t, 4> fill{};
  std::uint32_t fill_value = 0;  // the packed colour (F, I, 16-bit grey)
};

// ---------------------------------------------------------------------------
// Row kernels. Each writes every pixel of its row: a source sample or the
// fill.

// Nearest: the source point advances in 16.16 fixed point along the row.
struct FixedStart {
  std::int64_t x0 = 0, y0 = 0, step_xa = 0, step_xd = 0, step_yb = 0, step_ye = 0;
};

std::int64_t fix(double v) { return support::saturate_cast<std::int64_t>(std::floor(std::fma(v, 65536.0, 0.5))); }

// Wrapping 64-bit arithmetic: huge coefficients saturate in `fix` and their
// sums must not be undefined behaviour.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_mul(std::int64_t a, std::uint64_t n) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * n);
}

// The job of a resampled row over `src`.
TurnRowJob turn_job(const void* src, std::size_t w, std::size_t h, std::size_t ch, const Turn& t) {
  TurnRowJob job;
  job.src = src;
  job.w = w;
  job.h = h;
  job.ch = ch;
  job.width = t.k.width;
  job.k = {t.k.a, t.k.b, t.k.c, t.k.d, t.k.e, t.k.f};
  job.filter = t.filter;
  job.fill_value = t.fill_value;
  return job;
}

// ---------------------------------------------------------------------------
// The general turn over 8-bit storage (modes "F" and "I" included).

// With `straight` the image is premultiplied: its sampled pixels come out
// straight and the fill as given.
ExecutorResult turn_8bit(const DynamicImage& image, const Turn& t, ModeName mode, bool straight = false) {
  const std::size_t ch = image.bytes_per_pixel();
  const std::uint32_t W = t.k.width;
  const std::uint32_t H = t.k.height;
  auto dims = CheckedDims::create(W, H, static_cast<std::uint8_t>(ch));
  if (!dims) return std::unexpected(std::move(dims.error()));
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(dims->bytes);
  record_host_buffer(dims->bytes);

  const std::uint8_t* src = image.as_bytes().data();
  const std::size_t w = image.width();
  const std::size_t h = image.height();
  const bool scalar = image.tag() == DynamicTag::ImageRgba8 && !t.nearest && (is_mode(mode, "F") || is_mode(mode, "I"));

  // Fill pixel of the 8-bit buffer: two channels are (b0, b3) when sampling
  // nearest and (b0, b1) when interpolating.
  std::array<std::uint8_t, 4> fill = t.fill;
  if (ch == 2) fill = {t.fill[0], t.nearest ? t.fill[3] : t.fill[1], 0, 0};

  FixedStart fs;
  if (t.nearest) {
    const RotateCoefficients& k = t.k;
    fs.x0 = fix((k.c + k.a * 0.5) + k.b * 0.5);
    fs.y0 = fix((k.d * 0.5 + k.f) + k.e * 0.5);
    fs.step_xa = fix(k.a);
    fs.step_xd = fix(k.d);
    fs.step_yb = fix(k.b);
    fs.step_ye = fix(k.e);
  }
  TurnRowJob job = turn_job(src, w, h, ch, t);
  for (std::size_t c = 0; c < 4; ++c) job.fill[c] = fill[c];
  job.scalar_float = is_mode(mode, "F");
  job.straight = straight && !t.nearest;
  const WarpRowKernels& kernels = warp_row_kernels();
  // Nearest: the fixed-point walk of warp_nearest.hpp, picked once here.
  const warp_nearest::Source plane{src, w, h, static_cast<std::uint32_t>(ch)};
  const bool degenerate = w == 0 || h == 0;
  const auto walk =
      t.nearest && !degenerate ? warp_nearest::pick_fixed() : support::Picked<warp_nearest::FixedRow>{};
  // The output is walked in tiles of TILE_ROWS rows by TILE_COLUMNS
  // columns: a turned row crosses many source rows, and a tile keeps the
  // source pixels it reads in the cache. Every pixel is computed from its own
  // position, so the order changes nothing.
  const std::size_t bands = (std::size_t{H} + TILE_ROWS - 1) / TILE_ROWS;
  auto band = [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b) {
      const std::size_t y_end = std::min<std::size_t>(H, (b + 1) * TILE_ROWS);
      for (std::size_t xb = 0; xb < W; xb += TILE_COLUMNS) {
        TurnRowJob tile = job;
        tile.x_begin = xb;
        tile.width = std::min<std::size_t>(W, xb + TILE_COLUMNS);
        for (std::size_t y = b * TILE_ROWS; y < y_end; ++y) {
          std::uint8_t* o = out.data() + y * std::size_t{W} * ch;
          if (scalar) {
            kernels.turn_scalar(tile, y, o);
          } else if (degenerate) {
            for (std::size_t x = tile.x_begin; x < tile.width; ++x) std::memcpy(o + x * ch, fill.data(), ch);
          } else if (t.nearest) {
            // The start of a later column is the sum of its steps, exactly as
            // the walk along the row would accumulate it.
            const warp_nearest::FixedWalk k{
                wrap_add(wrap_add(fs.x0, wrap_mul(fs.step_yb, y)), wrap_mul(fs.step_xa, tile.x_begin)),
                wrap_add(wrap_add(fs.y0, wrap_mul(fs.step_ye, y)), wrap_mul(fs.step_xd, tile.x_begin)), fs.step_xa,
                fs.step_xd};
            walk.fn(plane, k, fill.data(), o, tile.x_begin, tile.width);
          } else {
            kernels.turn_u8(tile, y, o);
          }
        }
      }
    }
  };
  auto done = run_range(bands, pixel_count(W, H) >= PARALLEL_MIN_PIXELS, band);
  if (!done) return std::unexpected(std::move(done.error()));
  return raster::raw_bytes_to_image(W, H, std::move(out), ch, false);
}

// 16-bit grey keeps its samples on every path. Nearest takes the sample under
// the truncated point; the interpolating filters work on the 16-bit values
// with the 8-bit route's geometry.
ExecutorResult turn_luma16(const raster::L16Buffer& image, const Turn& t) {
  const std::uint32_t W = t.k.width;
  const std::uint32_t H = t.k.height;
  const auto fill = static_cast<std::uint16_t>(t.fill_value & 0xFFFFu);
  if (!t.nearest) {
    auto dims = CheckedDims::create(W, H, 1);
    if (!dims) return std::unexpected(std::move(dims.error()));
  } else if (pixel_count(W, H) > raster::MAX_PIXELS) {
    return std::unexpected(raster::pixel_limit_error(pixel_count(W, H)));
  }
  raster::L16Buffer out = raster::L16Buffer::uninit(W, H);
  const std::uint16_t* src = image.data();
  const std::size_t w = image.width();
  const std::size_t h = image.height();
  std::uint16_t* dst = out.samples_mut().data();
  const RotateCoefficients& k = t.k;
  TurnRowJob job = turn_job(src, w, h, 1, t);
  job.fill[0] = fill;
  const WarpRowKernels& kernels = warp_row_kernels();
  // Nearest: the double-precision walk of warp_nearest.hpp over the map
  // (fma(a, x', b·y') + c, fma(d, x', e·y') + f), picked once here.
  WarpMap map;
  map.kind = MapKind::Affine;
  map.a = k.a, map.b = k.b, map.c = k.c, map.d = k.d, map.e = k.e, map.f = k.f;
  const warp_nearest::Source plane{reinterpret_cast<const std::uint8_t*>(src), w, h, 2};
  std::uint8_t fill_pixel[2];
  std::memcpy(fill_pixel, &fill, 2);
  const auto walk = t.nearest && w != 0 && h != 0 ? warp_nearest::pick_map() : support::Picked<warp_nearest::MapRow>{};
  auto row = [&](std::size_t y, std::span<std::uint8_t> bytes) {
    auto* o = reinterpret_cast<std::uint16_t*>(bytes.data());
    if (w == 0 || h == 0) {
      std::fill(o, o + W, fill);
      return;
    }
    if (!t.nearest) {
      kernels.turn_u16(job, y, o);
      return;
    }
    const warp_nearest::MapWalk at{&map, static_cast<double>(y) + 0.5, 0, Outside::Fill};
    walk.fn(plane, at, fill_pixel, bytes.data(), 0, W);
  };
  std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(dst), std::size_t{W} * H * 2);
  auto done = pool_cpu::for_each_row(bytes, W, H, 2, row);
  if (!done) return std::unexpected(std::move(done.error()));
  return DynamicImage(std::move(out));
}

// The 8-bit form, of the same channel count, of a 16-bit colour or float
// storage; nothing for the other storages.
std::optional<DynamicImage> eight_bit_form(const DynamicImage& image) {
  switch (image.tag()) {
    case DynamicTag::ImageLumaA16: return DynamicImage(image.to_luma_alpha8());
    case DynamicTag::ImageRgb16:
    case DynamicTag::ImageRgb32F: return DynamicImage(image.to_rgb8());
    case DynamicTag::ImageRgba16:
    case DynamicTag::ImageRgba32F: return DynamicImage(image.to_rgba8());
    default: return std::nullopt;
  }
}

// Straight alpha is interpolated premultiplied, so that transparent
// neighbours do not bleed their colour.
bool premultiplied_turn(const DynamicImage& image, bool nearest, ModeName mode) {
  if (nearest) return false;
  if (image.tag() != DynamicTag::ImageLumaA8 && image.tag() != DynamicTag::ImageRgba8) return false;
  if (!mode) return true;
  for (std::string_view m : {"F", "I", "RGBa", "RGBX", "CMYK", "PA", "La"}) {
    if (*mode == m) return false;
  }
  return true;
}

ExecutorResult general_turn(const DynamicImage& source, const Turn& t, ModeName mode) {
  if (const auto* l16 = source.get_if<raster::L16Buffer>()) return turn_luma16(*l16, t);
  if (auto eight = eight_bit_form(source)) return general_turn(*eight, t, mode);
  if (premultiplied_turn(source, t.nearest, mode)) return turn_8bit(raster::premultiply_alpha(source), t, mode, true);
  return turn_8bit(source, t, mode);
}

ExecutorResult transpose_as(const DynamicImage& image, TransposeMethod method, ModeName mode) {
  return op_geometry_transpose(image, ImageOp(ImageOp::Transpose{method}), mode);
}

}  // namespace

RotateCoefficients rotate_coefficients(std::uint32_t width, std::uint32_t height, double angle, bool expand,
                                       const std::optional<std::array<double, 2>>& center,
                                       const std::optional<std::array<double, 2>>& translate) {
  const double t = angle * NEG_DEG_TO_RAD;
  RotateCoefficients k;
  k.a = round_15_decimals(std::cos(t));
  k.b = round_15_decimals(std::sin(t));
  k.d = round_15_decimals(-std::sin(t));
  k.e = k.a;
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  const double cx = center ? (*center)[0] : w * 0.5;
  const double cy = center ? (*center)[1] : h * 0.5;
  const double tx = translate ? (*translate)[0] : 0.0;
  const double ty = translate ? (*translate)[1] : 0.0;
  const double px = -cx - tx;
  const double py = -cy - ty;
  k.c = (k.a * px + k.b * py) + cx;
  k.f = (k.e * py + k.d * px) + cy;
  k.width = width;
  k.height = height;
  if (!expand) return k;

  double max_x = -DOUBLE_MAX, max_y = -DOUBLE_MAX, min_x = DOUBLE_MAX, min_y = DOUBLE_MAX;
  const double corners[4][2] = {{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}};
  for (const auto& [X, Y] : corners) {
    const double x = (k.a * X + k.b * Y) + k.c;
    const double y = (k.d * X + k.e * Y) + k.f;
    max_x = std::max(max_x, x);
    min_x = std::min(min_x, x);
    max_y = std::max(max_y, y);
    min_y = std::min(min_y, y);
  }
  k.width = expanded_side(max_x, min_x);
  k.height = expanded_side(max_y, min_y);
  const double qx = (static_cast<double>(k.width) - w) * -0.5;
  const double qy = (static_cast<double>(k.height) - h) * -0.5;
  k.c = k.c + (k.a * qx + k.b * qy);
  k.f = k.f + (k.e * qy + k.d * qx);
  return k;
}

ExecutorResult op_geometry_rotate(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Rotate)) return std::unexpected(std::move(*e));
  const ImageOp::Rotate& p = *op.get_if<ImageOp::Rotate>();

  Turn t;
  t.nearest = p.nearest || is_mode(mode, "P") || is_mode(mode, "1");
  t.filter = t.nearest ? ResampleFilter::Nearest : p.resample;
  OptionalColor fill = p.fillcolor;
  if (fill && (is_mode(mode, "LA") || is_mode(mode, "La") || is_mode(mode, "PA"))) {
    // (b0, b1, b2, b3) becomes (b0, b3, 0, b3): both two-channel readings
    // then give grey b0 with alpha b3.
    const std::uint32_t v = *fill;
    const std::uint32_t b0 = v & 0xFFu;
    const std::uint32_t b3 = v >> 24;
    fill = b0 | (b3 << 8) | (b3 << 24);
  }
  t.fill = fill_bytes(fill);
  t.fill_value = fill.value_or(0);

  double r = std::fmod(p.angle, 360.0);
  if (r < 0.0) r += 360.0;
  const bool plain = !p.center && !p.translate;
  const bool square = image.width() == image.height();
  if (plain && std::fabs(r) <= TWO_POW_MINUS_52) return image.clone();
  if (plain && r == 90.0 && (p.expand || square)) return transpose_as(image, TransposeMethod::Rotate90, mode);
  if (plain && r == 180.0) return transpose_as(image, TransposeMethod::Rotate180, mode);
  if (plain && r == 270.0 && (p.expand || square)) return transpose_as(image, TransposeMethod::Rotate270, mode);

  t.k = rotate_coefficients(image.width(), image.height(), r, p.expand, p.center, p.translate);
  auto turned = general_turn(image, t, mode);
  if (!turned) return turned;
  return raster::convert_storage(image.tag(), std::move(*turned));
}

}  // namespace mavrel::compute::pool_cpu
