#include "compute/pool_cpu/ops/crop.hpp"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "compute/telemetry.hpp"
#include "raster/buffer.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// Copies output row `y` (row_length bytes at `dst`) from the source row
// top + y, starting at column left. The read is checked against the source
// buffer before anything is copied.
void copy_crop_row(const CropCopyParams& p, std::size_t y, std::uint8_t* dst) {
  const std::size_t start = (std::size_t{p.top} + y) * p.source_stride + std::size_t{p.left} * p.bytes_per_pixel;
  invariant(start <= p.source.size() && p.row_length <= p.source.size() - start,
            "crop row reads outside the source image");
  std::memcpy(dst, p.source.data() + start, p.row_length);
}

std::string box_text(const ImageOp::Crop& box) {
  return "(" + std::to_string(box.left) + ", " + std::to_string(box.upper) + ", " + std::to_string(box.right) +
         ", " + std::to_string(box.lower) + ")";
}

}  // namespace

std::expected<void, CoreError> crop_rows_parallel(std::span<std::uint8_t> out, std::size_t first_row,
                                                  const CropCopyParams& params) {
  invariant(params.row_length > 0 && params.bytes_per_pixel > 0, "crop rows need a non-empty row length");
  // Whole rows only: min(h, ceil(n / r)) chunks of one row each.
  const std::size_t rows = out.size() / params.row_length;
  invariant(rows * params.row_length == out.size(), "crop output is not a whole number of rows");
  return run_range(rows, true, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      copy_crop_row(params, first_row + i, out.data() + i * params.row_length);
    }
  });
}

ExecutorResult op_geometry_crop(const DynamicImage& image, const ImageOp& op, ModeName /*mode*/) {
  if (auto e = check_kind(op, ImageOpKind::Crop)) return std::unexpected(std::move(*e));
  const ImageOp::Crop box = *op.get_if<ImageOp::Crop>();
  if (box.right < box.left) {
    return std::unexpected(CoreError::InternalError("crop pipeline width underflow after normalization"));
  }
  if (box.lower < box.upper) {
    return std::unexpected(CoreError::InternalError("crop pipeline height underflow after normalization"));
  }
  const std::uint32_t w = box.right - box.left;
  const std::uint32_t h = box.lower - box.upper;
  // The image layer only ever hands over a box inside the image; anything
  // else would read past the input, so it is refused as a broken invariant.
  if (box.right > image.width() || box.lower > image.height()) {
    return std::unexpected(CoreError::InternalError("crop box " + box_text(box) + " lies outside the " +
                                                    std::to_string(image.width()) + "×" +
                                                    std::to_string(image.height()) + " image"));
  }

  if (!is_8bit(image.tag())) {
    // 16-bit and float layouts: a serial per-pixel copy, not counted.
    return image.crop(box.left, box.upper, w, h);
  }

  const std::size_t b = image.bytes_per_pixel();
  auto dims = raster::CheckedDims::create(w, h, static_cast<std::uint8_t>(b));
  if (!dims) return std::unexpected(std::move(dims.error()));
  const std::size_t n = dims->bytes;
  const CropCopyParams params{image.as_bytes(), std::size_t{image.width()} * b, box.left, box.upper, b,
                              std::size_t{w} * b};

  raster::Samples<std::uint8_t> out = raster::zeroed_samples<std::uint8_t>(n);
  record_host_buffer(n);
  if (n < CROP_PARALLEL_MIN_BYTES) {
    for (std::size_t y = 0; y < h; ++y) copy_crop_row(params, y, out.data() + y * params.row_length);
  } else {
    auto done = crop_rows_parallel(out, 0, params);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return raster::raw_bytes_to_image(w, h, std::move(out), b, false);
}

}  // namespace mavrel::compute::pool_cpu
