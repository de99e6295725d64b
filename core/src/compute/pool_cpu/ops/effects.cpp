/*
 * Applies lookup tables to images, either one table per band or a three-dimensional colour grid.
 * The two executors check the record's kind first and then hand over to eval_lut or
 * color_3d_lut_image, which validate the table size before reading any entry. Where the pixel
 * layout allows, rows go to shared row functions on the pool; other layouts are first brought to
 * 8-bit grey or RGBA. The two fixed-point helpers turn table values and axis sizes into the
 * integers of the grid's number format.
 */
#include "compute/pool_cpu/ops/effects.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/color_lut_rows.hpp"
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

}  // namespace

CoreResult<DynamicImage> eval_lut(const DynamicImage& image, std::span<const std::uint8_t> table) {
  const std::size_t channels = image.channels();
  // This path needs an exact table size. A longer table falls through to the paths below, which
  // ignore the surplus entries.
  if (is_8bit(image.tag()) && table.size() == 256 * channels && image.sample_count() % channels == 0) {
    // Sample j of every pixel through band j, rows on the pool.
    auto mapped = map_image_tables(image, prepare_lut_tables(table, channels));
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return std::move(mapped->image);
  }
  if (image.tag() == DynamicTag::ImageLuma8 || image.tag() == DynamicTag::ImageLuma16) {
    if (table.size() < 256) return std::unexpected(short_table(table.size(), 256));
    // A 16-bit grey image is reduced to 8 bits here, so that each sample can index the 256 entries
    // directly.
    L8Buffer grey = image.to_luma8();
    for (auto& v : grey.samples_mut()) v = table[v];
    return DynamicImage(std::move(grey));
  }
  // Index of the last band. Two channels give a = 1, so green, blue and alpha all read band 1 and
  // 512 entries are needed. Three channels give a = 2, so alpha shares band 2 with blue.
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
  // The lookup ran on 8-bit samples, so a deeper input gets its variant back but not its finer
  // levels.
  return raster::convert_storage(image.tag(), DynamicImage(std::move(work)));
}

ExecutorResult op_effects_eval(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  // Must come before get_if, whose result is dereferenced without a null test.
  if (auto e = check_kind(op, ImageOpKind::Eval)) return std::unexpected(std::move(*e));
  const auto& lut = op.get_if<ImageOp::Eval>()->lut;
  // An absent table is reported as one with 0 entries.
  if (!lut) return std::unexpected(short_table(0, 256));
  return eval_lut(image, *lut);
}

// Scales, adds half a unit away from zero and lets the cast drop the fraction: 0.5 gives 8160, and
// 0.0001 gives 1.632, which becomes 2. The early tests catch values that would round to or past
// the 16-bit limits, so 2.01 (about 32803) gives 32767.
std::int16_t color_lut_fixed(double value) {
  const float f = static_cast<float>(value) * 16320.0f;
  if (f >= 32766.5f) return 32767;
  if (f <= -32767.5f) return -32768;
  // NaN fails both tests and every comparison below, and saturates to 0.
  const float rounded = value >= 0.0 ? f + 0.5f : f - 0.5f;
  return support::saturate_cast<std::int16_t>(rounded);
}

// Truncation keeps level 255 from passing the last node. Size 33 gives 32896, and 255 × 32896 =
// 8388480 stays below 32 × 2^18 = 8388608. The size must be at least 1, as size − 1 wraps at 0.
std::uint32_t color_lut_axis_scale(std::uint32_t size) {
  const double scale = static_cast<double>(size - 1) / 255.0 * 262144.0;
  return support::saturate_cast<std::uint32_t>(scale);
}

// The caller must have checked the record's kind, since the get_if result is dereferenced at once.
CoreResult<MappedImage> color_3d_lut_image(const DynamicImage& image, const ImageOp& op) {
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
  // The product of two 32-bit sizes fits 64 bits, but the later factors may overflow; that leaves
  // values empty and is rejected like a short table. Sizes of 17 per axis with 3 channels need
  // 14739 values. The smallest valid grid needs 24, so a null table always fails here and can be
  // dereferenced below.
  const auto nodes = support::checked_mul<std::uint64_t>(std::uint64_t{sr} * sg, sb);
  const auto values = nodes ? support::checked_mul<std::uint64_t>(*nodes, channels) : std::nullopt;
  if (!values || table_len < *values) {
    return std::unexpected(CoreError::ValueError("color3dlut table holds " + std::to_string(table_len) +
                                                 " values, fewer than its sizes need"));
  }

  std::uint32_t out_channels = 0;
  switch (rec.target_mode) {
    case image::PixelMode::RGB: out_channels = 3; break;
    case image::PixelMode::RGBA:
    case image::PixelMode::CMYK: out_channels = 4; break;
    default:
      return std::unexpected(
          CoreError::InternalError("validated color3dlut target mode was not RGB, RGBA, or CMYK"));
  }
  const ColorLutGrid grid = prepare_color_lut(*rec.table, rec.size, channels, out_channels);

  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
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
  // The job points at the local grid, which must outlive the row loop. Whether alpha is kept
  // follows the record's source mode, not the image's own channel count.
  const ColorLutRows job{.grid = &grid,
                         .src_channels = src_channels,
                         .keep_alpha = rec.source_mode == image::PixelMode::RGBA ||
                                       rec.source_mode == image::PixelMode::CMYK};
  // Picked once, so every row uses the same twin and the returned tier describes the whole image.
  const auto picked = pick_color_lut_row(src_channels);

  // Rows are independent: they run on the pool, with the same bytes as a
  // serial run.
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(std::size_t{w} * h * out_channels);
  auto done = pool_cpu::for_each_row(out, w, h, out_channels, [&](std::size_t y, std::span<std::uint8_t> row) {
    if (src != nullptr) {
      // The offset is computed in std::size_t, so a large image does not overflow 32 bits.
      picked.fn(job, src + y * std::size_t{w} * src_channels, row.data(), w);
      return;
    }
    // The scratch row belongs to this call, because rows running at the same time must not share
    // it. Its four channels match the default of src_channels.
    std::vector<std::uint8_t> pixels(std::size_t{w} * 4);
    for (std::uint32_t x = 0; x < w; ++x) {
      const raster::Rgba<std::uint8_t> px = image.get_pixel(x, static_cast<std::uint32_t>(y));
      for (std::size_t k = 0; k < 4; ++k) pixels[std::size_t{x} * 4 + k] = px[k];
    }
    picked.fn(job, pixels.data(), row.data(), w);
  });
  if (!done) return std::unexpected(std::move(done.error()));

  if (out_channels == 3) {
    auto buffer = Rgb8Buffer::from_raw(w, h, std::move(out));
    invariant(buffer.has_value(), "color3dlut RGB output keeps the image size");
    return MappedImage{DynamicImage(std::move(*buffer)), picked.tier};
  }
  auto buffer = Rgba8Buffer::from_raw(w, h, std::move(out));
  if (!buffer) return std::unexpected(CoreError::InternalError("color3dlut output size mismatch"));
  return MappedImage{DynamicImage(std::move(*buffer)), picked.tier};
}

ExecutorResult op_effects_color_3d_lut(const DynamicImage& image, const ImageOp& op, ModeName /*mode*/) {
  if (auto e = check_kind(op, ImageOpKind::Color3DLut)) return std::unexpected(std::move(*e));
  auto out = color_3d_lut_image(image, op);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::move(out->image);
}

}  // namespace mavrel::compute::pool_cpu
