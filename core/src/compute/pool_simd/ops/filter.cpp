#include "compute/pool_simd/ops/filter.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "compute/kernel_telemetry.hpp"
#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/filter.hpp"
#include "compute/pool_cpu/ops/filter_support.hpp"
#include "compute/telemetry.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using K = ImageOpKind;

bool flt_mode_is_i(ModeName mode) { return mode && *mode == "I"; }

// The channel count the filters read an image with: 4 for "I" on
// ImageRgba8, the Filter set's count otherwise.
std::optional<std::uint32_t> flt_channels(DynamicTag tag, ModeName mode) {
  if (flt_mode_is_i(mode)) {
    if (tag == DynamicTag::ImageRgba8) return 4u;
    return std::nullopt;
  }
  return filter_layout_channels(tag, mode);
}

// A copy of the image counted as a native copy: 16-byte blocks (whole ones)
// and the remaining bytes, path "native-copy", then the image in its own
// storage.
ExecutorResult flt_identity_copy(const DynamicImage& image, ModeName mode, K kind) {
  const auto c = flt_channels(image.tag(), mode);
  if (!c) return refuse(kind);
  const std::span<const std::uint8_t> bytes = image.as_bytes();
  raster::Samples<std::uint8_t> out = raster::copy_samples(bytes);
  if (out.size() != bytes.size()) {
    return std::unexpected(CoreError::InternalError("SIMD filter identity buffer mismatch"));
  }
  set_operation_path("native-copy");
  add_vector_blocks(bytes.size() / 16);
  add_scalar_tail(bytes.size() % 16);
  auto img = raster::raw_bytes_to_image(image.width(), image.height(), std::move(out), *c, false);
  if (!img) return std::unexpected(std::move(img.error()));
  return raster::convert_storage(image.tag(), std::move(*img));
}

// The CPU executor's result, and whether it left every byte of the input as
// it was (the uniform cases: a uniform image with an interior is unchanged
// exactly when the kernel maps its pixel to itself).
bool flt_unchanged(const DynamicImage& image, const DynamicImage& out) {
  const auto a = image.as_bytes();
  const auto b = out.as_bytes();
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The row steps of the 8-bit paths of an N × N kernel (N/2 = h pixels of
// frame on each side): two- and four-channel rows step over whole pixels,
// 8 / c of them at a time; one- and three-channel rows over each band, eight
// pixels at a time.
std::uint64_t flt_byte_blocks(std::uint32_t width, std::uint32_t height, std::uint32_t c, std::uint32_t frame) {
  const std::uint64_t rows = std::uint64_t{height} - 2 * frame;
  const std::uint64_t cols = std::uint64_t{width} - 2 * frame;
  if (c == 2 || c == 4) return saturating_product(rows, ceil_div(cols, 8 / c));
  return saturating_product(rows, saturating_product(c, ceil_div(cols, 8)));
}

}  // namespace

std::optional<std::uint32_t> filter_layout_channels(DynamicTag tag, ModeName mode) {
  return layout_channels(LayoutSet::Filter, tag, mode);
}

bool simd_supports_filter(DynamicTag tag, ModeName mode, std::uint32_t width, std::uint32_t height,
                          std::uint64_t bytes, std::uint32_t radius) {
  const auto c = flt_channels(tag, mode);
  if (!c) return false;
  if (std::uint64_t{2} * radius < width && std::uint64_t{2} * radius < height) return false;
  const auto n = frame_bytes(width, height, *c);
  return n && *n != 0 && *n == bytes;
}

bool filter_3x3_is_binomial(const std::array<float, 9>& kernel, float scale, float offset) {
  static constexpr std::array<float, 9> BINOMIAL = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  return scale == 16.0f && offset == 0.0f && kernel == BINOMIAL;
}

bool filter_5x5_is_binomial(const std::array<float, 25>& kernel, float scale, float offset) {
  static constexpr float B[5] = {1.0f, 4.0f, 6.0f, 4.0f, 1.0f};
  if (scale != 256.0f || offset != 0.0f) return false;
  for (std::size_t i = 0; i < 25; ++i) {
    if (!(kernel[i] == B[i / 5] * B[i % 5])) return false;
  }
  return true;
}

// Filter3x3. Counts: "I" rows in steps of four pixels, the rest of each row
// pixel by pixel (tail); three-channel rows as one run of 3 × (width − 2)
// bytes in steps of eight; the binomial kernel on "LA" in steps of eight
// pixels; the other layouts as flt_byte_blocks. Uniform images of at most
// 4,096 pixels that the kernel changes are "scalar-control" without counts.
ExecutorResult simd_filter_3x3(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Filter3x3)) return std::unexpected(std::move(*e));
  const auto& f = *op.get_if<ImageOp::Filter3x3>();
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint64_t bytes = byte_length(image);
  if (simd_supports_filter(image.tag(), mode, w, h, bytes, 1)) return flt_identity_copy(image, mode, K::Filter3x3);

  if (flt_mode_is_i(mode)) {
    const std::uint64_t p = pool_cpu::pixel_count(image);
    if (image.tag() != DynamicTag::ImageRgba8 || p >= (std::uint64_t{1} << 62) || w < 3 || h < 3 || bytes != 4 * p) {
      return refuse(K::Filter3x3);
    }
    auto out = pool_cpu::op_filter_filter_3x3(image, op, mode);
    if (!out) return out;
    set_operation_path("vector");
    add_vector_blocks(saturating_product(h - 2, (w - 2) / 4));
    add_scalar_tail(saturating_product(h - 2, (w - 2) % 4));
    return out;
  }

  const auto c = filter_layout_channels(image.tag(), mode);
  if (!c || w < 3 || h < 3) return refuse(K::Filter3x3);
  const auto n = frame_bytes(w, h, *c);
  if (!n || *n != bytes) return refuse(K::Filter3x3);

  const bool binomial_la = image.tag() == DynamicTag::ImageLumaA8 && mode && *mode == "LA" &&
                           filter_3x3_is_binomial(f.kernel, f.scale, f.offset);
  const bool uniform = pool_cpu::filter_support::image_is_uniform(image, *c, 4096);
  auto out = pool_cpu::op_filter_filter_3x3(image, op, mode);
  if (!out) return out;
  if (binomial_la) {
    set_operation_path("vector");
    add_vector_blocks(saturating_product(ceil_div(w - 2, 8), h - 2));
    add_scalar_tail(0);
    return out;
  }
  if (uniform) {
    if (flt_unchanged(image, *out)) return flt_identity_copy(image, mode, K::Filter3x3);
    set_operation_path("scalar-control");
    return out;
  }
  set_operation_path("vector");
  if (*c == 3) {
    add_vector_blocks(saturating_product(h - 2, ceil_div(3 * std::uint64_t{w} - 6, 8)));
    add_scalar_tail(0);
  } else {
    add_vector_blocks(flt_byte_blocks(w, h, *c, 1));
  }
  return out;
}

// Filter5x5. Counts: rows of eight lanes as flt_byte_blocks on 8-bit
// layouts; "I" rows in steps of eight pixels (the short last step counted);
// the box kernel on "L" and the binomial kernel on "L" and "LA", which run on
// the exact integer twins, as the twin that ran reports: in steps of eight
// pixels with the rest of each row pixel by pixel (tail). A uniform "I"
// image of at most 1,048,576 pixels that the kernel leaves as it is, is
// "scalar-control" without counts.
ExecutorResult simd_filter_5x5(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Filter5x5)) return std::unexpected(std::move(*e));
  const auto& f = *op.get_if<ImageOp::Filter5x5>();
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint64_t bytes = byte_length(image);
  if (simd_supports_filter(image.tag(), mode, w, h, bytes, 2)) return flt_identity_copy(image, mode, K::Filter5x5);

  if (flt_mode_is_i(mode)) {
    const std::uint64_t p = pool_cpu::pixel_count(image);
    if (image.tag() != DynamicTag::ImageRgba8 || p >= (std::uint64_t{1} << 62) || w < 5 || h < 5 || bytes != 4 * p) {
      return refuse(K::Filter5x5);
    }
    const bool constant = p <= 1'048'576 && pool_cpu::filter_support::image_is_uniform(image, 4, 1'048'576);
    auto out = pool_cpu::op_filter_filter_5x5(image, op, mode);
    if (!out) return out;
    if (constant && flt_unchanged(image, *out)) {
      set_operation_path("scalar-control");
      return out;
    }
    set_operation_path("vector");
    add_vector_blocks(saturating_product(h - 4, ceil_div(w - 4, 8)));
    return out;
  }

  const auto c = filter_layout_channels(image.tag(), mode);
  if (!c || w < 5 || h < 5) return refuse(K::Filter5x5);
  const auto n = frame_bytes(w, h, *c);
  if (!n || *n != bytes) return refuse(K::Filter5x5);

  const bool uniform = pool_cpu::filter_support::image_is_uniform(image, *c, 65'536);
  std::optional<support::SimdTier> tier;
  auto out = pool_cpu::filter_5x5_impl(image, f, mode, &tier);
  if (!out) return out;
  if (uniform && flt_unchanged(image, *out)) return flt_identity_copy(image, mode, K::Filter5x5);
  if (tier) {
    // The exact integer twins: steps of eight pixels, the rest of each row
    // pixel by pixel.
    report_kernel(*tier, {.vector_blocks = saturating_product(h - 4, (w - 4) / 8),
                          .scalar_tail = saturating_product(h - 4, (w - 4) % 8),
                          .scalar_elements = saturating_product(h - 4, w - 4)});
    return out;
  }
  set_operation_path("vector");
  add_vector_blocks(flt_byte_blocks(w, h, *c, 2));
  return out;
}

}  // namespace mavrel::compute::pool_simd
