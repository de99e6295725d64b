#include "compute/pool_cpu/ops/geometry_transpose.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/pixel_copy.hpp"
#include "compute/telemetry.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using detail::with_pixel_size;

bool keeps_size(TransposeMethod m) {
  return m == TransposeMethod::FlipLeftRight || m == TransposeMethod::FlipTopBottom ||
         m == TransposeMethod::Rotate180;
}

// The mapping of a size-swapping method: output row y reads input column
// W-1-y (reverse columns) or y; output column x reads input row H-1-x
// (reverse rows) or x.
struct SwapMapping {
  bool reverse_columns = false;
  bool reverse_rows = false;
};

SwapMapping swap_mapping(TransposeMethod m) {
  invariant(m == TransposeMethod::Rotate90 || m == TransposeMethod::Rotate270 || m == TransposeMethod::Transpose ||
                m == TransposeMethod::Transverse,
            "quarter-turn copy called with a method that keeps the image size");
  return {m == TransposeMethod::Rotate90 || m == TransposeMethod::Transverse,
          m == TransposeMethod::Rotate270 || m == TransposeMethod::Transverse};
}

void check_quarter_turn_spans(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t w,
                              std::uint32_t h, std::size_t b) {
  const std::size_t n = std::size_t{w} * h * b;
  invariant(b >= 1 && b <= 4, "quarter-turn copy takes 1 to 4 bytes per pixel");
  invariant(in.size() >= n && out.size() >= n, "quarter-turn copy buffers are shorter than the image");
}

// Output rows [y0, y1) and columns [x0, x1) of a quarter turn.
template <std::size_t B>
void quarter_turn_block(const std::uint8_t* in, std::uint8_t* out, std::uint32_t w, std::uint32_t h,
                        SwapMapping map, std::uint32_t y0, std::uint32_t y1, std::uint32_t x0, std::uint32_t x1) {
  const std::size_t in_stride = std::size_t{w} * B;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint32_t col = map.reverse_columns ? w - 1 - y : y;
    const std::uint8_t* column = in + std::size_t{col} * B;
    std::uint8_t* dst = out + (std::size_t{y} * h + x0) * B;
    if (map.reverse_rows) {
      for (std::uint32_t x = x0; x < x1; ++x, dst += B) {
        std::memcpy(dst, column + std::size_t{h - 1 - x} * in_stride, B);
      }
    } else {
      for (std::uint32_t x = x0; x < x1; ++x, dst += B) std::memcpy(dst, column + std::size_t{x} * in_stride, B);
    }
  }
}

// The per-pixel transpose and transverse over every variant: an H × W image
// in the input's variant, each read bounds-checked.
DynamicImage transpose_pixels(const DynamicImage& image, bool transverse) {
  return image.visit([transverse](const auto& in) -> DynamicImage {
    using B = std::decay_t<decltype(in)>;
    constexpr std::size_t C = B::CHANNELS;
    const std::uint32_t w = in.width();
    const std::uint32_t h = in.height();
    B out = B::zeroed(h, w);
    auto* dst = out.data();
    for (std::uint32_t y = 0; y < w; ++y) {
      for (std::uint32_t x = 0; x < h; ++x, dst += C) {
        const auto px = transverse ? in.pixel(w - 1 - y, h - 1 - x) : in.pixel(y, x);
        std::memcpy(dst, px.data(), C * sizeof(typename B::Sample));
      }
    }
    return DynamicImage(std::move(out));
  });
}

}  // namespace

std::expected<void, CoreError> flip_rows_copy(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                              const raster::CheckedDims& dims, bool mirror, bool flip) {
  const std::uint32_t w = dims.width;
  const std::uint32_t h = dims.height;
  const std::size_t b = dims.channels;
  const std::size_t row = std::size_t{w} * b;
  invariant(b >= 1 && b <= 4, "flip_rows_copy takes 1 to 4 bytes per pixel");
  invariant(in.size() >= row * h && out.size() >= row * h, "flip_rows_copy buffers are shorter than the image");

  return with_pixel_size(b, [&]<std::size_t B>() -> std::expected<void, CoreError> {
    auto rows = [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const std::uint8_t* src = in.data() + (flip ? h - 1 - y : y) * row;
        std::uint8_t* dst = out.data() + y * row;
        if (mirror) {
          detail::mirror_row<B>(src, dst, w);
        } else {
          std::memcpy(dst, src, row);
        }
      }
    };
    if (dims.pixels < PARALLEL_MIN_PIXELS) {
      rows(0, h);
      return {};
    }
    // Bands of about FLIP_BAND_BYTES of output: at least one row each.
    const std::size_t band = std::min<std::size_t>(h, (FLIP_BAND_BYTES + row - 1) / row);
    const std::size_t bands = (h + band - 1) / band;
    return run_range(bands, true, [&](std::size_t b0, std::size_t b1) {
      rows(b0 * band, std::min<std::size_t>(h, b1 * band));
    });
  });
}

void quarter_turn_copy(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t w,
                       std::uint32_t h, std::size_t b, TransposeMethod method) {
  const SwapMapping map = swap_mapping(method);
  check_quarter_turn_spans(in, out, w, h, b);
  if (b == 1 && w == 1 && !map.reverse_rows) {
    // A one-pixel-wide column of bytes read downwards is contiguous.
    std::memcpy(out.data(), in.data(), h);
    return;
  }
  with_pixel_size(b, [&]<std::size_t B>() { quarter_turn_block<B>(in.data(), out.data(), w, h, map, 0, w, 0, h); });
}

std::expected<void, CoreError> quarter_turn_copy_tiled(std::span<const std::uint8_t> in,
                                                       std::span<std::uint8_t> out, std::uint32_t w,
                                                       std::uint32_t h, std::size_t b, TransposeMethod method) {
  const SwapMapping map = swap_mapping(method);
  check_quarter_turn_spans(in, out, w, h, b);
  const std::size_t bands = (std::size_t{w} + TRANSPOSE_TILE - 1) / TRANSPOSE_TILE;
  return with_pixel_size(b, [&]<std::size_t B>() {
    return run_range(bands, true, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t band = b0; band < b1; ++band) {
        const auto y0 = static_cast<std::uint32_t>(band * TRANSPOSE_TILE);
        const std::uint32_t y1 = std::min(w, y0 + TRANSPOSE_TILE);
        for (std::uint32_t x0 = 0; x0 < h; x0 += TRANSPOSE_TILE) {
          const std::uint32_t x1 = std::min(h, x0 + TRANSPOSE_TILE);
          quarter_turn_block<B>(in.data(), out.data(), w, h, map, y0, y1, x0, x1);
        }
      }
    });
  });
}

ExecutorResult op_geometry_transpose(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Transpose)) return std::unexpected(std::move(*e));
  const TransposeMethod m = op.get_if<ImageOp::Transpose>()->method;
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const bool byte_kernels = is_8bit(image.tag()) && w > 0 && h > 0;
  const std::size_t b = image.bytes_per_pixel();

  if (keeps_size(m)) {
    if (byte_kernels) {
      auto dims = raster::CheckedDims::create(w, h, static_cast<std::uint8_t>(b));
      if (!dims) return std::unexpected(std::move(dims.error()));
      // The row copy writes every byte: no fill first.
      raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(dims->bytes);
      record_host_buffer(out.size());
      auto done = flip_rows_copy(image.as_bytes(), out, *dims, m != TransposeMethod::FlipTopBottom,
                                 m != TransposeMethod::FlipLeftRight);
      if (!done) return std::unexpected(std::move(done.error()));
      return raster::raw_bytes_to_image(w, h, std::move(out), b, false);
    }
    if (m == TransposeMethod::FlipLeftRight) return image.fliph();
    if (m == TransposeMethod::FlipTopBottom) return image.flipv();
    return image.rotate180();
  }

  if (byte_kernels && !(w == 1 && h == 1)) {
    auto dims = raster::CheckedDims::create(h, w, static_cast<std::uint8_t>(b));
    if (!dims) return std::unexpected(std::move(dims.error()));
    // Both quarter-turn copies write every pixel: no fill first.
    raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(dims->bytes);
    record_host_buffer(out.size());
    if (w >= TRANSPOSE_TILE && h >= TRANSPOSE_TILE && pixel_count(w, h) >= PARALLEL_MIN_PIXELS) {
      auto done = quarter_turn_copy_tiled(image.as_bytes(), out, w, h, b, m);
      if (!done) return std::unexpected(std::move(done.error()));
    } else {
      quarter_turn_copy(image.as_bytes(), out, w, h, b, m);
    }
    return raster::raw_bytes_to_image(h, w, std::move(out), b, false);
  }
  switch (m) {
    case TransposeMethod::Rotate90:
      return image.rotate90();
    case TransposeMethod::Rotate270:
      return image.rotate270();
    case TransposeMethod::Transpose:
      return transpose_pixels(image, false);
    default:
      return transpose_pixels(image, true);
  }
}

}  // namespace mavrel::compute::pool_cpu
