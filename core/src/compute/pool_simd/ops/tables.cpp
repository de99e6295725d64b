/*
 * Maps images through byte lookup tables for autocontrast, equalize and palette remapping. Each
 * executor checks the operation kind, refuses layouts it does not take, and returns empty rasters
 * as copies before a table is built. The table then comes from a pool_cpu builder and is applied
 * by map_image_tables, whose result carries both the image and the tier that is reported to
 * telemetry. Equalize has two further exits, one for an identity table and one for small grey
 * images.
 */
#include "compute/pool_simd/ops/tables.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "compute/kernel_telemetry.hpp"
#include "compute/pool_cpu/ops/autocontrast.hpp"
#include "compute/pool_cpu/ops/convert.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/equalize.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"

namespace mavrel::compute::pool_simd {

namespace {

// Equalize maps one band of at most this many bytes byte by byte.
constexpr std::uint64_t SCALAR_LUT_MAX_BYTES = 4096;

// The bands of an "L" or "RGB" raster (mode absent or its own name) whose
// samples are exactly width × height × bands; none otherwise.
std::optional<std::uint32_t> histogram_bands(const DynamicImage& image, ModeName mode) {
  // Stays 0 when tag and mode disagree, for instance an RGB raster with mode "L", and that is
  // refused below.
  std::uint32_t bands = 0;
  if (image.tag() == DynamicTag::ImageLuma8 && (!mode || *mode == "L")) bands = 1;
  if (image.tag() == DynamicTag::ImageRgb8 && (!mode || *mode == "RGB")) bands = 3;
  if (bands == 0) return std::nullopt;
  const auto n = frame_bytes(image.width(), image.height(), bands);
  if (!n || *n != image.sample_count()) return std::nullopt;
  return bands;
}

}  // namespace

ExecutorResult simd_autocontrast(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::Autocontrast)) return std::unexpected(std::move(*e));
  const auto bands = histogram_bands(image, mode);
  // check_kind has already matched the kind, which is what allows the payload to be dereferenced
  // here. A NaN or infinite cutoff is refused before it can reach the table builder.
  if (!bands || !std::isfinite(op.get_if<ImageOp::Autocontrast>()->cutoff)) return refuse(ImageOpKind::Autocontrast);
  // Tested after the refusals, so an empty image of an unsupported layout is still refused rather
  // than copied.
  if (image.width() == 0 || image.height() == 0) return labelled_copy(image);
  const auto& rec = *op.get_if<ImageOp::Autocontrast>();
  auto table = pool_cpu::autocontrast_lut(image, rec.cutoff, rec.mask.get());
  if (!table) return std::unexpected(std::move(table.error()));
  auto out = pool_cpu::map_image_tables(image, pool_cpu::prepare_lut_tables(*table, *bands));
  if (!out) return std::unexpected(std::move(out.error()));
  report_band_tables(out->tier, image.width(), image.height(), *bands);
  return std::move(out->image);
}

ExecutorResult simd_equalize(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::Equalize, ImageOpKind::EqualizeMasked)) {
    return std::unexpected(std::move(*e));
  }
  const auto bands = histogram_bands(image, mode);
  if (!bands) return refuse(ImageOpKind::Equalize);
  if (image.width() == 0 || image.height() == 0) return labelled_copy(image);
  // Owns the mask pixels for the rest of the call, since the table builder gets only a raw
  // pointer. It stays null for plain Equalize and for a masked operation that carries no mask.
  SharedPixels mask;
  if (const auto* masked = op.get_if<ImageOp::EqualizeMasked>(); masked && masked->mask) {
    auto pixels = masked->mask->pixels();
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    mask = std::move(*pixels);
  }
  const auto table = pool_cpu::equalize_lut(image, *bands, mask.get());
  // No table means a refusal, not an error of the executor's own.
  if (!table) return refuse(ImageOpKind::Equalize);
  if (pool_cpu::is_identity_point_table(*table)) return labelled_copy(image);
  const pool_cpu::LutTables tables = pool_cpu::prepare_lut_tables(*table, *bands);
  const std::uint64_t bytes = byte_length(image);
  // A 64 × 64 grey image has 4,096 bytes and still goes byte by byte; 64 × 65 goes to the table
  // kernel. RGB images skip this branch at any size.
  if (*bands == 1 && bytes <= SCALAR_LUT_MAX_BYTES) {
    // A small grey image byte by byte: the table kernel's scalar twin.
    DynamicImage out = image.clone();
    const std::span<std::uint8_t> b = out.as_bytes_mut();
    // Source and destination are the same buffer: the clone is mapped in place and the input image
    // stays as it was.
    pool_cpu::lut_row_scalar(b.data(), b.data(), b.size(), tables);
    set_operation_path("scalar-lut");
    add_scalar_tail(bytes);
    return out;
  }
  auto out = pool_cpu::map_image_tables(image, tables);
  if (!out) return std::unexpected(std::move(out.error()));
  report_band_tables(out->tier, image.width(), image.height(), *bands);
  return std::move(out->image);
}

ExecutorResult simd_remap_palette(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::RemapPalette)) return std::unexpected(std::move(*e));
  const SharedBytes& order = op.get_if<ImageOp::RemapPalette>()->dest_map;
  const bool layout = image.tag() == DynamicTag::ImageLuma8 && (!mode || *mode == "L" || *mode == "P");
  const std::uint64_t n = std::uint64_t{image.width()} * image.height();
  // A null order passes and is left to remap_palette_map. One longer than 256 entries is refused,
  // as a byte sample cannot index beyond 255.
  if (!layout || n != image.sample_count() || (order && order->size() > 256)) {
    return refuse(ImageOpKind::RemapPalette);
  }
  if (n == 0) {
    // Empty rasters carry their own label here, not that of labelled_copy.
    set_operation_path("scalar-control");
    return image.clone();
  }
  const std::array<std::uint8_t, 256> map = pool_cpu::remap_palette_map(order);
  auto out = pool_cpu::map_image_tables(image, pool_cpu::prepare_lut_tables(map, 1));
  if (!out) return std::unexpected(std::move(out.error()));
  // Blocks are counted over the whole raster, not row by row: 20 × 3 pixels are 60 samples and 4
  // blocks, where per-row counting would give 6.
  report_kernel(out->tier, {.vector_blocks = ceil_div(n, 16), .scalar_elements = n});
  return std::move(out->image);
}

}  // namespace mavrel::compute::pool_simd
