/*
 * Mirrors, flips, rotates and transposes rasters by moving whole pixels, without computing on
 * sample values. The executor passes 16-bit grey through the byte kernels as 2-byte pixels, sends
 * 8-bit storages to the row copy or to a quarter-turn copy depending on whether the sides swap,
 * and leaves the remaining cases to per-pixel methods. A side-swapping method is first reduced to
 * two flags, which is all the turn kernels need. The byte moves write into buffers allocated
 * without a fill, so they must cover the whole output.
 */
#include "compute/pool_cpu/ops/geometry_transpose.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "compute/telemetry.hpp"
#include "ops/turn_tiles.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// These three are combinations of a mirror and a row flip; the other methods exchange width and
// height.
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
  // Without this check a size-keeping method would yield two false flags and be carried out as a
  // plain transpose.
  invariant(m == TransposeMethod::Rotate90 || m == TransposeMethod::Rotate270 || m == TransposeMethod::Transpose ||
                m == TransposeMethod::Transverse,
            "quarter-turn copy called with a method that keeps the image size");
  // For Rotate90 only the columns are reversed: output pixel (0, 0) reads input column W-1, row 0,
  // so the top right corner moves to the top left, a counter-clockwise turn.
  return {m == TransposeMethod::Rotate90 || m == TransposeMethod::Transverse,
          m == TransposeMethod::Rotate270 || m == TransposeMethod::Transverse};
}

void check_quarter_turn_spans(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t w,
                              std::uint32_t h, std::size_t b) {
  const std::size_t n = std::size_t{w} * h * b;
  invariant(b >= 1 && b <= 4, "quarter-turn copy takes 1 to 4 bytes per pixel");
  invariant(in.size() >= n && out.size() >= n, "quarter-turn copy buffers are shorter than the image");
}

// The kernels' job for a quarter turn of a packed w × h input.
ops::turn::TurnJob turn_job(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t w,
                            std::uint32_t h, std::size_t b, SwapMapping map) {
  // Output rows are h pixels long, hence a stride of h * b on that side against w * b for the
  // input.
  return {in.data(),  std::size_t{w} * b, w, h, static_cast<std::uint32_t>(b), map.reverse_columns, map.reverse_rows,
          out.data(), std::size_t{h} * b};
}

// The per-pixel transpose and transverse over every variant: an H × W image
// in the input's variant, each read bounds-checked.
DynamicImage transpose_pixels(const DynamicImage& image, bool transverse) {
  return image.visit([transverse](const auto& in) -> DynamicImage {
    using B = std::decay_t<decltype(in)>;
    constexpr std::size_t C = B::CHANNELS;
    const std::uint32_t w = in.width();
    const std::uint32_t h = in.height();
    // Width and height are passed swapped, and the loops below run over the output: y up to w, x
    // up to h.
    B out = B::zeroed(h, w);
    auto* dst = out.data();
    for (std::uint32_t y = 0; y < w; ++y) {
      for (std::uint32_t x = 0; x < h; ++x, dst += C) {
        // For a 3 × 2 input, the transverse output (0, 0) reads input (2, 1), the opposite corner,
        // while the transpose reads (0, 0).
        const auto px = transverse ? in.pixel(w - 1 - y, h - 1 - x) : in.pixel(y, x);
        // The length is in bytes because samples may be wider than one, whereas dst advances by C
        // samples.
        std::memcpy(dst, px.data(), C * sizeof(typename B::Sample));
      }
    }
    return DynamicImage(std::move(out));
  });
}

}  // namespace

// mirror reverses the pixels within each row and flip takes the rows bottom-up; both together make
// a half turn. dims.channels is read as the bytes per pixel, so callers may describe wider samples
// that way.
std::expected<void, CoreError> flip_rows_copy(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                              const raster::CheckedDims& dims, bool mirror, bool flip) {
  const std::uint32_t w = dims.width;
  const std::uint32_t h = dims.height;
  const std::size_t b = dims.channels;
  const std::size_t row = std::size_t{w} * b;
  invariant(b >= 1 && b <= 4, "flip_rows_copy takes 1 to 4 bytes per pixel");
  invariant(in.size() >= row * h && out.size() >= row * h, "flip_rows_copy buffers are shorter than the image");
  if (mirror) {
    // The mirror kernels (ops/turn_tiles.hpp), rows bottom-up for a half turn.
    const ops::turn::MirrorJob job{in.data(), row, w, h, static_cast<std::uint32_t>(b), flip, out.data(), row};
    auto ran = ops::turn::run_mirror(job, dims.pixels >= PARALLEL_MIN_PIXELS);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  }
  // Each output row is written by exactly one index, so separate bands can run at the same time.
  // The two buffers must not overlap, as memcpy requires.
  auto rows = [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y)
      std::memcpy(out.data() + y * row, in.data() + (flip ? h - 1 - y : y) * row, row);
  };
  if (dims.pixels < PARALLEL_MIN_PIXELS) {
    rows(0, h);
    return {};
  }
  // Bands of about FLIP_BAND_BYTES of output: at least one row each.
  const std::size_t band = std::min<std::size_t>(h, (FLIP_BAND_BYTES + row - 1) / row);
  // The last band may be short: h = 10 with 4 rows per band gives 3 bands, and the end of the
  // last, 12, is cut back to 10.
  const std::size_t bands = (h + band - 1) / band;
  return run_range(bands, true,
                   [&](std::size_t b0, std::size_t b1) { rows(b0 * band, std::min<std::size_t>(h, b1 * band)); });
}

void quarter_turn_copy(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t w, std::uint32_t h,
                       std::size_t b, TransposeMethod method) {
  const SwapMapping map = swap_mapping(method);
  check_quarter_turn_spans(in, out, w, h, b);
  // Such a column becomes a single row of h bytes in the same order. Reversing one column changes
  // nothing, so reverse_columns need not be tested, but reversed rows still need the kernel.
  if (b == 1 && w == 1 && !map.reverse_rows) {
    // A one-pixel-wide column of bytes read downwards is contiguous.
    std::memcpy(out.data(), in.data(), h);
    return;
  }
  // The final false keeps the work on the calling thread, so a failure is treated as a broken
  // invariant and the function needs no error result.
  auto ran = ops::turn::run_turn(turn_job(in, out, w, h, b, map), false);
  invariant(ran.has_value(), "quarter turn on the calling thread failed");
}

std::expected<void, CoreError> quarter_turn_copy_tiled(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                                       std::uint32_t w, std::uint32_t h, std::size_t b,
                                                       TransposeMethod method) {
  const SwapMapping map = swap_mapping(method);
  check_quarter_turn_spans(in, out, w, h, b);
  // Here the work may go to the pool, so a failure is an ordinary outcome and is handed to the
  // caller.
  auto ran = ops::turn::run_turn(turn_job(in, out, w, h, b, map), true);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

namespace {

// 16-bit grey through the same moves as 2-byte pixels; the output buffer is
// not counted (the per-pixel paths of the wide storages count none either).
ExecutorResult luma16_moved(const raster::L16Buffer& in, TransposeMethod m) {
  const std::uint32_t w = in.width();
  const std::uint32_t h = in.height();
  const std::size_t pixels = std::size_t{w} * h;
  invariant(in.sample_count() >= pixels, "16-bit image holds fewer samples than its size");
  // The words are viewed as bytes but moved in pairs, so the byte order inside each sample is
  // kept.
  const std::span<const std::uint8_t> src(reinterpret_cast<const std::uint8_t*>(in.data()), pixels * 2);
  // Every word is written by the moves below.
  raster::Samples<std::uint16_t> words = raster::uninit_samples<std::uint16_t>(pixels);
  const std::span<std::uint8_t> dst(reinterpret_cast<std::uint8_t*>(words.data()), pixels * 2);
  const bool pool = pixels >= PARALLEL_MIN_PIXELS;
  std::uint32_t ow = w;
  std::uint32_t oh = h;
  if (keeps_size(m)) {
    // The 2 is the number of bytes per pixel, not a count of grey channels.
    auto dims = raster::CheckedDims::create(w, h, 2);
    if (!dims) return std::unexpected(std::move(dims.error()));
    // Rotate180 is neither of the two flips, so both tests are true and the rows are mirrored and
    // reversed together.
    auto done =
        flip_rows_copy(src, dst, *dims, m != TransposeMethod::FlipTopBottom, m != TransposeMethod::FlipLeftRight);
    if (!done) return std::unexpected(std::move(done.error()));
  } else {
    auto ran = ops::turn::run_turn(turn_job(src, dst, w, h, 2, swap_mapping(m)), pool);
    if (!ran) return std::unexpected(std::move(ran.error()));
    ow = h;
    oh = w;
  }
  auto out = raster::L16Buffer::from_raw(ow, oh, std::move(words));
  invariant(out.has_value(), "16-bit move produced a buffer of the wrong size");
  return DynamicImage(std::move(*out));
}

}  // namespace

ExecutorResult op_geometry_transpose(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Transpose)) return std::unexpected(std::move(*e));
  const TransposeMethod m = op.get_if<ImageOp::Transpose>()->method;
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  // Empty images stay out of the byte kernels; the band arithmetic, for one, divides by the row
  // length.
  const bool byte_kernels = is_8bit(image.tag()) && w > 0 && h > 0;
  const std::size_t b = image.bytes_per_pixel();

  if (const auto* grey16 = image.get_if<raster::L16Buffer>(); grey16 != nullptr && w > 0 && h > 0) {
    return luma16_moved(*grey16, m);
  }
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
    // What remains here is an empty image or a storage without a byte path.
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
    // Both sides must reach TRANSPOSE_TILE as well as the pixel threshold, so a long thin strip is
    // turned on the calling thread whatever its area.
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
    // The size-keeping methods have returned above, so this is Transverse.
    default:
      return transpose_pixels(image, true);
  }
}

}  // namespace mavrel::compute::pool_cpu
