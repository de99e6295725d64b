#include "compute/pool_simd/in_place.hpp"

#include <array>
#include <vector>

#include "compute/engine/pipeline_fusions.hpp"
#include "compute/kernel_telemetry.hpp"
#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/convert.hpp"
#include "compute/pool_cpu/ops/enhance.hpp"
#include "compute/pool_cpu/ops/frame.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "compute/pool_simd/ops/frame.hpp"
#include "compute/telemetry.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using K = ImageOpKind;
using Mode = std::optional<std::string_view>;

// The layout and size the step of `op` needs: the channel count, or none.
std::optional<std::uint32_t> step_channels(const DynamicImage& image, const ImageOp& op, Mode mode) {
  const DynamicTag tag = image.tag();
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint64_t bytes = byte_length(image);
  const auto exact = [&](std::uint32_t c) -> std::optional<std::uint32_t> {
    const auto n = frame_bytes(w, h, c);
    if (!n || *n != bytes) return std::nullopt;
    return c;
  };
  switch (op.kind()) {
    case K::RemapPalette: {
      const auto& order = op.get_if<ImageOp::RemapPalette>()->dest_map;
      const bool layout = tag == DynamicTag::ImageLuma8 && (!mode || *mode == "L" || *mode == "P");
      if (!layout || (order && order->size() > 256)) return std::nullopt;
      return exact(1);
    }
    case K::Invert:
    case K::InvertChops: {
      const auto c = layout_channels(LayoutSet::Invert, tag, mode);
      if (!c) return std::nullopt;
      return exact(*c);
    }
    case K::Posterize:
    case K::Solarize: {
      if (op.kind() == K::Posterize && op.get_if<ImageOp::Posterize>()->bits > 8) return std::nullopt;
      const auto c = layout_channels(LayoutSet::Strict, tag, mode);
      if (!c || !byte_count_guard(w, h, *c)) return std::nullopt;
      return exact(*c);
    }
    case K::Brightness: {
      const auto c = layout_channels(LayoutSet::Enhance, tag, mode);
      if (!c || !byte_count_guard(w, h, *c)) return std::nullopt;
      return exact(*c);
    }
    case K::Eval: {
      const auto c = layout_channels(LayoutSet::Lut, tag, mode);
      const SharedBytes& lut = op.get_if<ImageOp::Eval>()->lut;
      if (!c || !lut || lut->size() != std::size_t{256} * *c || bytes < 16) return std::nullopt;
      return exact(*c);
    }
    default:
      return std::nullopt;
  }
}

// The tables the step maps the bytes through (256 entries per band), in
// the CPU executors' rules; none where nothing changes.
std::optional<std::vector<std::uint8_t>> step_tables(const ImageOp& op, std::uint32_t bands, Mode mode) {
  switch (op.kind()) {
    case K::RemapPalette: {
      const auto map = pool_cpu::remap_palette_map(op.get_if<ImageOp::RemapPalette>()->dest_map);
      return std::vector<std::uint8_t>(map.begin(), map.end());
    }
    case K::InvertChops: {
      std::vector<std::uint8_t> table = pool_cpu::identity_point_table(bands);
      for (auto& v : table) v = static_cast<std::uint8_t>(255 - v);
      return table;
    }
    case K::Brightness: {
      const auto scaled = pool_cpu::brightness_table(op.get_if<ImageOp::Brightness>()->factor);
      std::vector<std::uint8_t> table = pool_cpu::identity_point_table(bands);
      // "CMYK" scales all four bytes; elsewhere the alpha band is kept.
      const bool keep_alpha = (bands == 2 || bands == 4) && !(mode && *mode == "CMYK");
      for (std::uint32_t b = 0; b < bands; ++b) {
        if (keep_alpha && b == bands - 1) continue;
        std::copy(scaled.begin(), scaled.end(), table.begin() + 256 * b);
      }
      return table;
    }
    default: {
      std::vector<std::uint8_t> table = pool_cpu::identity_point_table(bands);
      if (!fold_point_op(op, table, bands)) return std::nullopt;
      return table;
    }
  }
}

// Maps every byte of `image` through `tables` where it lies, rows over the
// pool from the parallel threshold on; the tier of the kernel.
CoreResult<support::SimdTier> map_in_place(DynamicImage& image, std::uint32_t bands,
                                           const std::vector<std::uint8_t>& tables) {
  const std::span<std::uint8_t> bytes = image.as_bytes_mut();
  return pool_cpu::map_table_rows(bytes.data(), bytes, image.width(), image.height(),
                                  pool_cpu::prepare_lut_tables(tables, bands));
}

}  // namespace

bool in_place_applies(const DynamicImage& image, const ImageOp& op, Mode mode) {
  if (op.kind() == K::Brightness && op.get_if<ImageOp::Brightness>()->factor == 1.0) return true;
  return step_channels(image, op, mode).has_value();
}

CoreResult<bool> simd_apply_in_place(DynamicImage& image, const ImageOp& op, Mode mode) {
  if (op.kind() == K::Brightness && op.get_if<ImageOp::Brightness>()->factor == 1.0) {
    set_operation_path("native-copy");
    return true;
  }
  const auto c = step_channels(image, op, mode);
  if (!c) return false;
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  if (w == 0 || h == 0) {
    set_operation_path(op.kind() == K::RemapPalette ? "scalar-control" : "native-copy");
    return true;
  }
  auto tables = step_tables(op, op.kind() == K::RemapPalette ? 1 : *c, mode);
  if (!tables) return false;
  if (op.kind() == K::Eval && pool_cpu::is_identity_point_table(*tables)) {
    set_operation_path("native-copy");
    return true;
  }
  auto tier = map_in_place(image, *c, *tables);
  if (!tier) return std::unexpected(std::move(tier.error()));
  const std::uint64_t bytes = byte_length(image);
  switch (op.kind()) {
    case K::RemapPalette:
      report_kernel(*tier, {.vector_blocks = ceil_div(bytes, 16), .scalar_elements = bytes});
      break;
    case K::Eval:
      report_band_tables(*tier, w, h, *c);
      break;
    default:
      // The row pass: whole 16-byte blocks of each row, the last one padded.
      report_kernel(*tier, {.vector_blocks = saturating_product(ceil_div(std::uint64_t{w} * *c, 16), h),
                            .scalar_elements = bytes});
      break;
  }
  return true;
}

}  // namespace mavrel::compute::pool_simd
