#include "compute/pool_cpu/ops/effects.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using raster::L8Buffer;
using raster::Rgb8Buffer;
using raster::Rgba8Buffer;

CoreError short_table(std::size_t have, std::size_t need) {
  return CoreError::ValueError("lookup table holds " + std::to_string(have) + " entries, " + std::to_string(need) +
                               " needed");
}

// Two signed 16-bit values weighted by 32768 - w and w (15-bit weight):
// (p (32768 - w) + q w) >> 15, which is p + ((q - p) w >> 15) exactly (the
// shift floors, and 32768 p is a multiple of 2^15); the result lies between
// p and q, so it stays a 16-bit value.
inline std::int32_t lerp15(std::int32_t p, std::int32_t q, std::int32_t w) { return p + (((q - p) * w) >> 15); }

// Where a level falls on one axis: the table offset of its lower node and
// the weight of the upper node, 0 to 32767.
struct AxisStep {
  std::uint32_t offset;
  std::int32_t weight;
};

// The steps of all 256 levels on an axis of `scale` (14.18 fixed point per
// level) whose nodes lie `stride` values apart.
std::array<AxisStep, 256> axis_steps(std::uint32_t scale, std::size_t stride) {
  std::array<AxisStep, 256> steps{};
  for (std::uint32_t v = 0; v < 256; ++v) {
    const std::uint32_t t = v * scale;
    steps[v] = {static_cast<std::uint32_t>((t >> 18) * stride), static_cast<std::int32_t>((t >> 3) & 0x7FFF)};
  }
  return steps;
}

struct LutGrid {
  const std::int16_t* table;
  std::size_t stride_g;  // values between neighbouring nodes along g
  std::size_t stride_b;  // and along b
  std::array<AxisStep, 256> r, g, b;
};

// The first `COMPUTED` values of the pixel (r, g, b) through a table of CH
// values per node, trilinear: along r, then g, then b.
template <std::size_t CH, std::size_t COMPUTED>
inline void lut_pixel(const LutGrid& grid, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t* dst) {
  const AxisStep sr = grid.r[r];
  const AxisStep sg = grid.g[g];
  const AxisStep sb = grid.b[b];
  const std::int16_t* n = grid.table + sr.offset + sg.offset + sb.offset;
  const std::size_t gs = grid.stride_g;
  const std::size_t bs = grid.stride_b;
  for (std::size_t c = 0; c < COMPUTED; ++c) {
    const std::int16_t* p = n + c;
    const std::int32_t c00 = lerp15(p[0], p[CH], sr.weight);
    const std::int32_t c10 = lerp15(p[gs], p[gs + CH], sr.weight);
    const std::int32_t c01 = lerp15(p[bs], p[bs + CH], sr.weight);
    const std::int32_t c11 = lerp15(p[bs + gs], p[bs + gs + CH], sr.weight);
    const std::int32_t v = lerp15(lerp15(c00, c10, sg.weight), lerp15(c01, c11, sg.weight), sb.weight);
    dst[c] = static_cast<std::uint8_t>(std::clamp((v + 32) >> 6, 0, 255));
  }
}

// One row of pixels read as Rgba bytes from `src` (SRC bytes per pixel: grey
// repeated, missing alpha 255) into OUT bytes per pixel.
template <std::size_t CH, std::size_t OUT, std::size_t SRC>
void lut_row(const LutGrid& grid, const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, bool keep_alpha) {
  constexpr std::size_t COMPUTED = CH < OUT ? CH : OUT;
  for (std::uint32_t x = 0; x < width; ++x, src += SRC, dst += OUT) {
    const std::uint8_t r = src[0];
    const std::uint8_t g = SRC <= 2 ? src[0] : src[1];
    const std::uint8_t b = SRC <= 2 ? src[0] : src[2];
    lut_pixel<CH, COMPUTED>(grid, r, g, b, dst);
    if constexpr (CH == 3 && OUT == 4) {
      const std::uint8_t a = SRC == 2 ? src[1] : SRC == 4 ? src[3] : std::uint8_t{255};
      dst[3] = keep_alpha ? a : 255;
    }
  }
}

using LutRowFn = void (*)(const LutGrid&, const std::uint8_t*, std::uint8_t*, std::uint32_t, bool);

template <std::size_t CH, std::size_t OUT>
LutRowFn lut_row_for(std::size_t src_channels) {
  switch (src_channels) {
    case 1: return &lut_row<CH, OUT, 1>;
    case 2: return &lut_row<CH, OUT, 2>;
    case 3: return &lut_row<CH, OUT, 3>;
    default: return &lut_row<CH, OUT, 4>;
  }
}

}  // namespace

CoreResult<DynamicImage> eval_lut(const DynamicImage& image, std::span<const std::uint8_t> table) {
  const std::size_t channels = image.channels();
  if (is_8bit(image.tag()) && table.size() == 256 * channels && image.sample_count() % channels == 0) {
    // Sample j of every pixel through band j, rows on the pool.
    auto mapped = map_image_tables(image, prepare_lut_tables(table, channels));
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return std::move(mapped->image);
  }
  if (image.tag() == DynamicTag::ImageLuma8 || image.tag() == DynamicTag::ImageLuma16) {
    if (table.size() < 256) return std::unexpected(short_table(table.size(), 256));
    L8Buffer grey = image.to_luma8();
    for (auto& v : grey.samples_mut()) v = table[v];
    return DynamicImage(std::move(grey));
  }
  const std::size_t a = channels - 1;
  if (table.size() < 256 * (a + 1)) return std::unexpected(short_table(table.size(), 256 * (a + 1)));
  Rgba8Buffer work = image.to_rgba8();
  const std::size_t blue = 256 * std::min<std::size_t>(a, 2);
  const std::size_t alpha = 256 * a;
  std::span<std::uint8_t> s = work.samples_mut();
  for (std::size_t i = 0; i + 4 <= s.size(); i += 4) {
    s[i] = table[s[i]];
    s[i + 1] = table[256 + s[i + 1]];
    s[i + 2] = table[blue + s[i + 2]];
    s[i + 3] = table[alpha + s[i + 3]];
  }
  return raster::convert_storage(image.tag(), DynamicImage(std::move(work)));
}

ExecutorResult op_effects_eval(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Eval)) return std::unexpected(std::move(*e));
  const auto& lut = op.get_if<ImageOp::Eval>()->lut;
  if (!lut) return std::unexpected(short_table(0, 256));
  return eval_lut(image, *lut);
}

std::int16_t color_lut_fixed(double value) {
  const float f = static_cast<float>(value) * 16320.0f;
  if (f >= 32766.5f) return 32767;
  if (f <= -32767.5f) return -32768;
  // NaN fails both tests and every comparison below, and saturates to 0.
  const float rounded = value >= 0.0 ? f + 0.5f : f - 0.5f;
  return support::saturate_cast<std::int16_t>(rounded);
}

std::uint32_t color_lut_axis_scale(std::uint32_t size) {
  const double scale = static_cast<double>(size - 1) / 255.0 * 262144.0;
  return support::saturate_cast<std::uint32_t>(scale);
}

ExecutorResult op_effects_color_3d_lut(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Color3DLut)) return std::unexpected(std::move(*e));
  const auto& rec = *op.get_if<ImageOp::Color3DLut>();
  const std::uint32_t sr = rec.size[0];
  const std::uint32_t sg = rec.size[1];
  const std::uint32_t sb = rec.size[2];
  const std::uint32_t channels = rec.channels;

  // The table must cover every node the interpolation can reach: at least two
  // nodes per axis, 3 or 4 values per node.
  if (sr < 2 || sg < 2 || sb < 2) {
    return std::unexpected(CoreError::ValueError("color3dlut table needs at least 2 nodes per axis"));
  }
  if (channels != 3 && channels != 4) {
    return std::unexpected(CoreError::ValueError("color3dlut table needs 3 or 4 channels"));
  }
  const std::size_t table_len = rec.table ? rec.table->size() : 0;
  const auto nodes = support::checked_mul<std::uint64_t>(std::uint64_t{sr} * sg, sb);
  const auto values = nodes ? support::checked_mul<std::uint64_t>(*nodes, channels) : std::nullopt;
  if (!values || table_len < *values) {
    return std::unexpected(CoreError::ValueError("color3dlut table holds " + std::to_string(table_len) +
                                                 " values, fewer than its sizes need"));
  }

  std::vector<std::int16_t> fixed(table_len);
  for (std::size_t i = 0; i < table_len; ++i) fixed[i] = color_lut_fixed((*rec.table)[i]);

  std::size_t out_channels = 0;
  switch (rec.target_mode) {
    case image::PixelMode::RGB: out_channels = 3; break;
    case image::PixelMode::RGBA:
    case image::PixelMode::CMYK: out_channels = 4; break;
    default:
      return std::unexpected(
          CoreError::InternalError("validated color3dlut target mode was not RGB, RGBA, or CMYK"));
  }

  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const bool keep_alpha = rec.source_mode == image::PixelMode::RGBA || rec.source_mode == image::PixelMode::CMYK;
  const std::size_t stride_g = std::size_t{sr} * channels;
  const std::size_t stride_b = std::size_t{sr} * sg * channels;
  const LutGrid grid{fixed.data(), stride_g, stride_b, axis_steps(color_lut_axis_scale(sr), channels),
                     axis_steps(color_lut_axis_scale(sg), stride_g), axis_steps(color_lut_axis_scale(sb), stride_b)};

  // The 8-bit variants are read in place; the others row by row through
  // get_pixel (as Rgba bytes).
  const std::uint8_t* src = nullptr;
  std::size_t src_channels = 4;
  image.visit([&](const auto& in) {
    using B = std::decay_t<decltype(in)>;
    if constexpr (std::is_same_v<typename B::Sample, std::uint8_t>) {
      src = in.data();
      src_channels = B::CHANNELS;
    }
  });
  LutRowFn row_fn = nullptr;
  if (channels == 3) {
    row_fn = out_channels == 3 ? lut_row_for<3, 3>(src_channels) : lut_row_for<3, 4>(src_channels);
  } else {
    row_fn = out_channels == 3 ? lut_row_for<4, 3>(src_channels) : lut_row_for<4, 4>(src_channels);
  }

  // Rows are independent: they run on the pool, with the same bytes as a
  // serial run.
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(std::size_t{w} * h * out_channels);
  auto done = pool_cpu::for_each_row(out, w, h, out_channels, [&](std::size_t y, std::span<std::uint8_t> row) {
    if (src != nullptr) {
      row_fn(grid, src + y * std::size_t{w} * src_channels, row.data(), w, keep_alpha);
      return;
    }
    std::vector<std::uint8_t> pixels(std::size_t{w} * 4);
    for (std::uint32_t x = 0; x < w; ++x) {
      const raster::Rgba<std::uint8_t> px = image.get_pixel(x, static_cast<std::uint32_t>(y));
      for (std::size_t k = 0; k < 4; ++k) pixels[std::size_t{x} * 4 + k] = px[k];
    }
    row_fn(grid, pixels.data(), row.data(), w, keep_alpha);
  });
  if (!done) return std::unexpected(std::move(done.error()));

  if (out_channels == 3) {
    auto buffer = Rgb8Buffer::from_raw(w, h, std::move(out));
    invariant(buffer.has_value(), "color3dlut RGB output keeps the image size");
    return DynamicImage(std::move(*buffer));
  }
  auto buffer = Rgba8Buffer::from_raw(w, h, std::move(out));
  if (!buffer) return std::unexpected(CoreError::InternalError("color3dlut output size mismatch"));
  return DynamicImage(std::move(*buffer));
}

}  // namespace mavrel::compute::pool_cpu
