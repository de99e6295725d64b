#include "compute/pool_simd/ops/blur.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/blur.hpp"
#include "compute/pool_cpu/ops/filter_support.hpp"
#include "compute/telemetry.hpp"
#include "ops/blur_radius.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using K = ImageOpKind;

// What an executor does with a record on an image.
enum class BlurStep : std::uint8_t {
  Refuse,     // NotImplementedError naming `refusal`
  WrongKind,  // ValueError "expected BoxBlur op"
  Dims,       // the DimensionError of CheckedDims
  Copy,       // the native copy
  Box,        // the box-blur engine with (rx, ry, passes)
  Gaussian,   // one of the three-pass fast kernels
};

// The passes the engine or a fast kernel runs, for their counts.
enum class BlurRoute : std::uint8_t { Rgb1, Rgba1, Grey1, General, FastGrey, FastGreyAlpha, FastRgb };

struct BlurDecision {
  BlurStep step = BlurStep::Refuse;
  ImageOpKind refusal = K::BoxBlur;
  BlurRoute route = BlurRoute::General;
  float rx = 0.0f;
  float ry = 0.0f;
  std::uint32_t passes = 0;
  bool rgba_columns = false;  // general route: the radius-1 RGBA column passes
};

bool bl_mode_absent_or(ModeName mode, std::string_view name) { return !mode || *mode == name; }

BlurDecision bl_refuse(ImageOpKind kind) { return {.step = BlurStep::Refuse, .refusal = kind}; }

// The box-blur engine on (rx, ry, passes), c channels: its refusals name
// BoxBlur, also under a Gaussian.
BlurDecision bl_engine(DynamicTag tag, ModeName mode, std::uint32_t width, std::uint32_t height,
                       std::uint64_t bytes, std::uint32_t c, float rx, float ry, std::uint32_t passes) {
  if (!raster::CheckedDims::create(width, height, static_cast<std::uint8_t>(c))) return {.step = BlurStep::Dims};
  const std::uint64_t expected = std::uint64_t{width} * height * c;
  if (!std::isfinite(rx) || bytes != expected || rx < 0.0f || ry < 0.0f || !std::isfinite(ry) || passes == 0 ||
      (rx == 0.0f && ry == 0.0f)) {
    return bl_refuse(K::BoxBlur);
  }
  BlurDecision d{.step = BlurStep::Box, .rx = rx, .ry = ry, .passes = passes};
  const std::uint32_t nx = pool_cpu::box_axis(rx).ri;
  const std::uint32_t ny = pool_cpu::box_axis(ry).ri;
  d.rgba_columns = tag == DynamicTag::ImageRgba8 && c == 4 && ny == 1 && bl_mode_absent_or(mode, "RGBA");
  if (tag == DynamicTag::ImageRgb8 && c == 3 && bl_mode_absent_or(mode, "RGB") && rx == 1.0f && ry == 1.0f &&
      passes == 1) {
    d.route = BlurRoute::Rgb1;
  } else if (tag == DynamicTag::ImageRgba8 && c == 4 && nx == 1 && ny == 1 && bl_mode_absent_or(mode, "RGBA")) {
    d.route = BlurRoute::Rgba1;
  } else if (tag == DynamicTag::ImageLuma8 && c == 1 && bl_mode_absent_or(mode, "L") && rx == 1.0f && ry == 1.0f &&
             passes == 1) {
    d.route = BlurRoute::Grey1;
  }
  return d;
}

BlurDecision bl_decide_box(const ImageOp& op, DynamicTag tag, ModeName mode, std::uint32_t width,
                           std::uint32_t height, std::uint64_t bytes) {
  const auto c = layout_channels(LayoutSet::Strict, tag, mode);
  if (!c || width == 0 || height == 0) return bl_refuse(K::BoxBlur);
  if (const auto* p = op.get_if<ImageOp::BoxBlur>()) {
    if (p->radius == 0) return {.step = BlurStep::Copy, .refusal = K::BoxBlur};
    const auto r = static_cast<float>(p->radius);
    return bl_engine(tag, mode, width, height, bytes, *c, r, r, 1);
  }
  if (const auto* p = op.get_if<ImageOp::BoxBlurXY>()) {
    if (p->radius_x == 0.0f && p->radius_y == 0.0f) return {.step = BlurStep::Copy, .refusal = K::BoxBlur};
    return bl_engine(tag, mode, width, height, bytes, *c, p->radius_x, p->radius_y, p->passes);
  }
  return {.step = BlurStep::WrongKind};
}

BlurDecision bl_decide_gaussian(const ImageOp& op, DynamicTag tag, ModeName mode, std::uint32_t width,
                                std::uint32_t height, std::uint64_t bytes) {
  const float radius = op.get_if<ImageOp::GaussianBlur>()->radius;
  const auto c = layout_channels(LayoutSet::Strict, tag, mode);
  if (!c || !std::isfinite(radius) || std::uint64_t{width} * height == 0) return bl_refuse(K::GaussianBlur);
  if (radius == 0.0f) return {.step = BlurStep::Copy, .refusal = K::GaussianBlur};
  // The CPU's box radius; a degenerate one (not finite, or rounding to 0 or
  // below) is left to the CPU.
  const float rb = ops::gaussian_box_radius(radius);
  if (!std::isfinite(rb) || !(rb > 0.0f)) return bl_refuse(K::GaussianBlur);
  if (rb >= 1.0f && rb < 2.0f) {
    std::optional<BlurRoute> fast;
    if (tag == DynamicTag::ImageLuma8 && *c == 1 && bl_mode_absent_or(mode, "L")) fast = BlurRoute::FastGrey;
    if (tag == DynamicTag::ImageLumaA8 && mode && *mode == "LA") fast = BlurRoute::FastGreyAlpha;
    if (tag == DynamicTag::ImageRgb8 && *c == 3 && bl_mode_absent_or(mode, "RGB")) fast = BlurRoute::FastRgb;
    if (fast) {
      if (!raster::CheckedDims::create(width, height, static_cast<std::uint8_t>(*c))) return {.step = BlurStep::Dims};
      if (bytes != std::uint64_t{width} * height * *c) return bl_refuse(K::GaussianBlur);
      return {.step = BlurStep::Gaussian, .refusal = K::GaussianBlur, .route = *fast, .rx = rb, .ry = rb, .passes = 3};
    }
  }
  return bl_engine(tag, mode, width, height, bytes, *c, rb, rb, 3);
}

// ---------------------------------------------------------------------------
// Counts of the passes.

struct BlurCounts {
  std::uint64_t blocks = 0;
  std::uint64_t tail = 0;
  void add(std::uint64_t b, std::uint64_t t = 0) {
    blocks = support::saturating_add(blocks, b);
    tail = support::saturating_add(tail, t);
  }
  void add_times(std::uint32_t times, std::uint64_t b, std::uint64_t t = 0) {
    add(saturating_product(times, b), saturating_product(times, t));
  }
};

// One pass of each radius-1 kernel over W × H pixels: (blocks, tail).
struct PassCount {
  std::uint64_t blocks = 0;
  std::uint64_t tail = 0;
};
PassCount bl_rgb1_rows(std::uint64_t w, std::uint64_t h) {
  const std::uint64_t lo = 3 * std::min<std::uint64_t>(w, 2);
  const std::uint64_t hi = 3 * (w > 2 ? w - 2 : 0);
  const std::uint64_t d = hi > lo ? hi - lo : 0;
  return {saturating_product(h, d / 16), saturating_product(h, 3 * w - 16 * (d / 16))};
}
PassCount bl_step_rows(std::uint64_t w, std::uint64_t h, std::uint64_t step) {
  const std::uint64_t q = (w > 4 ? w - 4 : 0) / step;
  return {saturating_product(h, q), saturating_product(h, w - step * q)};
}
// Column passes in 16-byte blocks of `per_block` pixels.
PassCount bl_block_cols(std::uint64_t w, std::uint64_t h, std::uint64_t per_block) {
  return {saturating_product(h, ceil_div(w, per_block)), 0};
}
PassCount bl_rgb1_cols(std::uint64_t w, std::uint64_t h) { return {saturating_product(h, ceil_div(3 * w, 16)), 0}; }
PassCount bl_general(std::uint64_t length, std::uint64_t lines, std::uint64_t n) {
  return {box_row_pass_blocks(length, lines, n), 0};
}

BlurCounts bl_counts(const BlurDecision& d, std::uint64_t w, std::uint64_t h) {
  BlurCounts k;
  const auto add = [&k](std::uint32_t times, PassCount c) { k.add_times(times, c.blocks, c.tail); };
  const std::uint64_t nx = pool_cpu::box_axis(d.rx).ri;
  const std::uint64_t ny = pool_cpu::box_axis(d.ry).ri;
  const std::uint32_t p = d.passes;
  switch (d.route) {
    case BlurRoute::Rgb1:
      add(1, bl_rgb1_rows(w, h));
      add(1, bl_rgb1_cols(w, h));
      break;
    case BlurRoute::Rgba1:
      add(p, bl_step_rows(w, h, 4));
      add(p, bl_block_cols(w, h, 4));
      break;
    case BlurRoute::Grey1:
      add(1, bl_general(w, h, 1));
      add(1, bl_block_cols(w, h, 16));
      break;
    case BlurRoute::General:
      add(p, bl_general(w, h, nx));
      add(p, d.rgba_columns ? bl_block_cols(w, h, 4) : bl_general(h, w, ny));
      break;
    case BlurRoute::FastGrey:
      add(3, bl_general(w, h, 1));
      add(3, bl_block_cols(w, h, 16));
      break;
    case BlurRoute::FastGreyAlpha:
      add(3, bl_step_rows(w, h, 8));
      add(3, bl_block_cols(w, h, 8));
      break;
    case BlurRoute::FastRgb:
      add(3, bl_rgb1_rows(w, h));
      add(3, bl_rgb1_cols(w, h));
      break;
  }
  return k;
}

ExecutorResult bl_execute(const DynamicImage& image, const ImageOp& op, ModeName mode, const BlurDecision& d) {
  switch (d.step) {
    case BlurStep::Refuse: return refuse(d.refusal);
    case BlurStep::WrongKind: return std::unexpected(pool_cpu::kind_mismatch(K::BoxBlur));
    case BlurStep::Dims: {
      const auto c = layout_channels(LayoutSet::Strict, image.tag(), mode).value_or(1);
      auto dims = raster::CheckedDims::create(image.width(), image.height(), static_cast<std::uint8_t>(c));
      if (!dims) return std::unexpected(std::move(dims.error()));
      return refuse(d.refusal);
    }
    case BlurStep::Copy: {
      auto same = simd_native_copy(image, mode);
      if (!same) return refuse(d.refusal);
      return std::move(*same);
    }
    case BlurStep::Box:
    case BlurStep::Gaussian: break;
  }
  const auto c = layout_channels(LayoutSet::Strict, image.tag(), mode);
  if (pool_cpu::filter_support::image_is_uniform(image, *c, 4096)) {
    auto same = simd_native_copy(image, mode);
    if (!same) return refuse(d.refusal);
    return std::move(*same);
  }
  auto out = op.kind() == K::GaussianBlur ? pool_cpu::op_filter_gaussian_blur(image, op, mode)
                                          : pool_cpu::box_blur_xy(image, d.rx, d.ry, d.passes, mode);
  if (!out) return out;
  set_operation_path("vector");
  const BlurCounts k = bl_counts(d, image.width(), image.height());
  add_vector_blocks(k.blocks);
  add_scalar_tail(k.tail);
  return out;
}

}  // namespace

std::uint64_t box_row_pass_blocks(std::uint64_t length, std::uint64_t lines, std::uint64_t n) {
  const std::uint64_t m = std::min(length, n + 1);
  const std::uint64_t p = length > n + 1 ? length - n - 1 : 0;
  const std::uint64_t a = std::min(m, p);
  const std::uint64_t b = m > p ? m - p : p - m;
  const std::uint64_t c = length - std::max(m, p);
  return saturating_product(lines, ceil_div(a, 8) + ceil_div(b, 8) + ceil_div(c, 8));
}

// Counts of the box blur: one row pass per pass with the x weights, then one
// column pass per pass with the y weights, each as its kernel walks: the
// radius-1 RGB passes over bytes in 16-byte steps (pixels 0, 1 and the last
// two, and what is left of the byte run, one sample at a time), the radius-1
// RGBA rows four pixels a step and grey-with-alpha rows eight (the first two
// and the rest after the last whole step pixel by pixel), the radius-1
// columns in 16-byte blocks, and every other pass as the running sum's three
// segments in steps of eight pixels (columns as rows of the transposed
// image).
ExecutorResult simd_box_blur(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  const BlurDecision d =
      bl_decide_box(op, image.tag(), mode, image.width(), image.height(), byte_length(image));
  return bl_execute(image, op, mode, d);
}

ExecutorResult simd_gaussian_blur(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::GaussianBlur)) return std::unexpected(std::move(*e));
  const BlurDecision d =
      bl_decide_gaussian(op, image.tag(), mode, image.width(), image.height(), byte_length(image));
  return bl_execute(image, op, mode, d);
}

bool simd_supports_blur(const ImageOp& op, DynamicTag tag, ModeName mode, std::uint32_t width,
                        std::uint32_t height, std::uint64_t bytes) {
  const BlurDecision d = op.kind() == K::GaussianBlur ? bl_decide_gaussian(op, tag, mode, width, height, bytes)
                                                      : bl_decide_box(op, tag, mode, width, height, bytes);
  if (d.step == BlurStep::Copy) {
    const auto c = layout_channels(LayoutSet::Strict, tag, mode);
    return c && frame_bytes(width, height, *c) == bytes;
  }
  return d.step == BlurStep::Box || d.step == BlurStep::Gaussian;
}

}  // namespace mavrel::compute::pool_simd
