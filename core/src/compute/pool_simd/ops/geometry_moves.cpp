/*
 * Moves whole pixels without changing their values, by handing flips, turns, crops, borders and
 * offsets to the CPU kernels along with counts predicted from the dimensions. An executor checks
 * the op kind, derives the bytes per pixel from tag and mode, compares the buffer with the
 * dimensions and only then builds its counts. Most executors try the 8-bit Geometry layouts first
 * and fall back to 16-bit luma at two bytes per pixel. Some roads deliberately pass empty counts,
 * so zero blocks does not mean that nothing was moved.
 */
#include "compute/pool_simd/ops/geometry_moves.hpp"

#include <algorithm>
#include <utility>

#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/crop.hpp"
#include "compute/pool_cpu/ops/geometry_transpose.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/imageops_border.hpp"
#include "compute/pool_cpu/ops/offset.hpp"
#include "compute/pool_simd/ops/kernel_report.hpp"
#include "compute/telemetry.hpp"
#include "image/modes/mode.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using K = ImageOpKind;
using support::checked_mul;
using support::saturating_add;
using support::saturating_mul;

// A missing mode is accepted for this tag, but a named mode must be one of the 16-bit integer
// modes.
bool mv_i16_layout(DynamicTag tag, ModeName mode) {
  return tag == DynamicTag::ImageLuma16 && (!mode || image::is_i16_mode(*mode));
}

std::optional<std::uint32_t> mv_geometry_channels(DynamicTag tag, ModeName mode) {
  return layout_channels(LayoutSet::Geometry, tag, mode);
}

PassCounts mv_add(PassCounts a, PassCounts b) {
  return {saturating_add(a.blocks, b.blocks), saturating_add(a.tail, b.tail)};
}
PassCounts mv_times(PassCounts a, std::uint64_t n) { return {saturating_mul(a.blocks, n), saturating_mul(a.tail, n)}; }

// A copy of n bytes in 16-byte blocks, the partial last one counted as one.
PassCounts mv_copy_counts(std::uint64_t n) { return {ceil_div(n, 16), n % 16}; }

// The CPU kernel's result with the counts of the pass, path "native-copy",
// or "scalar" when a scalar twin did the moving (kernel_report.hpp).
template <class Move>
ExecutorResult mv_moved(Move&& move, PassCounts counts) {
  return reported_run(std::forward<Move>(move), "native-copy", counts.blocks, counts.tail);
}

// These methods exchange width and height, so source rows become output columns and the counts
// follow tiles instead of rows.
bool mv_is_swapping(TransposeMethod m) {
  return m == TransposeMethod::Rotate90 || m == TransposeMethod::Rotate270 || m == TransposeMethod::Transpose ||
         m == TransposeMethod::Transverse;
}

}  // namespace

// Covers 16-bit luma only, and mirror and crop use it as well. An empty image with no samples
// passes, so callers that need pixels test the sides themselves.
bool simd_supports_flip(const DynamicImage& image, ModeName mode) {
  if (!mv_i16_layout(image.tag(), mode)) return false;
  return std::uint64_t{image.width()} * image.height() == image.sample_count();
}

PassCounts mirror_row_counts(std::uint64_t count, std::uint32_t bpp) {
  // Three-byte pixels go sixteen at a time, 48 bytes or three blocks, and a partial group is
  // charged in full: 20 pixels give 3 + 3 = 6 blocks and a tail of 4. The tail is in pixels, not
  // bytes.
  if (bpp == 3) return {3 * (count / 16) + (count % 16 != 0 ? 3 : 0), count % 16};
  // bpp must be nonzero here. With two bytes, g is 8 and 20 pixels give 3 blocks and a tail of 4.
  const std::uint64_t g = 16 / bpp;
  return {count / g + (count % g != 0 ? 1 : 0), count % g};
}

// Predicts the counts of one transpose method. The two size-bounded roads are tested before the
// general rules, so their order decides which formula a large image gets. Nullopt means the image
// is too large or the pixel width is outside 1 to 4.
std::optional<PassCounts> transpose_counts(std::uint32_t w, std::uint32_t h, std::uint32_t bpp,
                                           TransposeMethod method) {
  const std::uint64_t n = std::uint64_t{w} * h;
  const auto total = checked_mul<std::uint64_t>(n, bpp);
  if (!total || n > raster::MAX_PIXELS || bpp < 1 || bpp > 4) return std::nullopt;
  const bool swapping = mv_is_swapping(method);
  // Both sides divide by four, so blocks of four pixels cover the image without a tail. 1024 × 512
  // at four bytes is 2,097,152 bytes and gives 256 × 512 = 131,072 blocks.
  if (swapping && (bpp == 3 || bpp == 4) && w % 4 == 0 && h % 4 == 0 && *total >= 1'048'577 &&
      *total <= 8'388'608) {
    return PassCounts{std::uint64_t{w / 4} * h, 0};
  }
  if (swapping && bpp == 4 && h >= 256 && h <= 2048 && w >= 256 && *total >= 2'097'153 && *total <= 8'388'608 &&
      std::max(w, h) <= std::uint64_t{4} * std::min(w, h) && (w % 4 != 0 || h % 4 != 0)) {
    // Blocks cover the part divisible by four and the rest is tail bytes. 1001 × 601 at four bytes
    // gives 250 × 600 = 150,000 blocks and 2,406,404 - 2,400,000 = 6,404 tail bytes.
    const std::uint64_t blocks = std::uint64_t{w / 4} * (h - h % 4);
    return PassCounts{blocks, *total - 16 * blocks};
  }
  switch (method) {
    case TransposeMethod::FlipLeftRight:
    // A half turn costs the same as a mirror: each row is reversed, and only its destination
    // differs.
    case TransposeMethod::Rotate180:
      return mv_times(mirror_row_counts(w, bpp), h);
    case TransposeMethod::FlipTopBottom:
      return mv_times(mv_copy_counts(std::uint64_t{w} * bpp), h);
    default:
      break;
  }
  // The tile side is the number of pixels that fill a 16-byte block at one, two or four bytes
  // each; three-byte pixels share the side of four.
  const std::uint32_t t = bpp == 1 ? 16 : bpp == 2 ? 8 : 4;
  // Each tile counts t blocks, and what lies outside whole tiles is tail bytes. A 20 × 20 one-byte
  // image has one 16 × 16 tile, so 16 blocks and 400 - 256 = 144 tail bytes.
  if (t <= w && t <= h) {
    const std::uint64_t tiles = std::uint64_t{w / t} * (h / t);
    return PassCounts{tiles * t, *total - tiles * t * t * bpp};
  }
  // Gathered rows: w output rows of h pixels.
  const std::uint64_t row = std::uint64_t{h} * bpp;
  // Reached when a side is shorter than a tile. 3 × 40 at one byte gives rows of 40 bytes, so 3 ×
  // 2 = 6 blocks and 3 × 8 = 24 tail bytes.
  return mv_times(PassCounts{row / 16, row % 16}, w);
}

// For Geometry layouts the channel count doubles as the byte count, one byte per channel.
std::optional<std::uint32_t> transpose_pixel_bytes(DynamicTag tag, ModeName mode) {
  if (const auto c = mv_geometry_channels(tag, mode)) return c;
  if (mv_i16_layout(tag, mode)) return 2;
  return std::nullopt;
}

std::optional<ExpandPlan> simd_supports_expand(DynamicTag tag, std::uint32_t width, std::uint32_t height,
                                               std::uint64_t bytes, std::int64_t border, ModeName mode) {
  const auto c = layout_channels(LayoutSet::Colour, tag, mode);
  // The sign is tested before the cast to unsigned below, and the upper bound keeps the doubled
  // border under 2^32.
  if (!c || border < 0 || border >= (std::int64_t{1} << 31)) return std::nullopt;
  const auto twice = static_cast<std::uint64_t>(border) * 2;
  const std::uint64_t ow = width + twice;
  const std::uint64_t oh = height + twice;
  // With both sides within 32 bits, ow * oh cannot overflow, so only the channel multiplication is
  // checked.
  if (ow > UINT32_MAX || oh > UINT32_MAX) return std::nullopt;
  const auto out = checked_mul<std::uint64_t>(ow * oh, *c);
  const auto in = frame_bytes(width, height, *c);
  if (!out || !in || *out == 0 || *in != bytes) return std::nullopt;
  return ExpandPlan{*c, static_cast<std::uint32_t>(ow), static_cast<std::uint32_t>(oh)};
}

bool simd_supports_offset_i16(DynamicTag tag, std::uint32_t width, std::uint32_t height, std::uint64_t samples,
                              ModeName mode) {
  if (!mv_i16_layout(tag, mode)) return false;
  if (width == 0 || height == 0) return samples == 0;
  const std::uint64_t n = std::uint64_t{width} * height;
  // The limit keeps the byte size, two per sample, within 32 bits.
  return n < (std::uint64_t{1} << 31) && samples == n;
}

bool simd_supports_offset_bytes(DynamicTag tag, std::uint32_t width, std::uint32_t height, std::uint64_t bytes,
                                ModeName mode) {
  const auto c = mv_geometry_channels(tag, mode);
  if (!c) return false;
  if (width == 0 || height == 0) return bytes == 0;
  const auto row = checked_mul<std::uint32_t>(width, *c);
  if (!row) return false;
  const std::uint64_t n = std::uint64_t{*row} * height;
  // At least one full block of data is required. For a nonempty image the bytes argument is not
  // compared here, so simd_offset checks the buffer length itself.
  return n >= 16 && n <= UINT32_MAX;
}

ExecutorResult simd_transpose(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Transpose)) return std::unexpected(std::move(*e));
  const TransposeMethod method = op.get_if<ImageOp::Transpose>()->method;
  const auto bpp = transpose_pixel_bytes(image.tag(), mode);
  // A method value above 6 is stopped here, because transpose_counts would send an unknown one
  // through its default arm and count it as a tiled turn.
  if (!bpp || static_cast<std::uint8_t>(method) > 6) return refuse(K::Transpose);
  const auto counts = transpose_counts(image.width(), image.height(), *bpp, method);
  const auto need = frame_bytes(image.width(), image.height(), *bpp);
  // A buffer longer than the frame is accepted; only a shorter one is refused.
  if (!counts || !need || byte_length(image) < *need) return refuse(K::Transpose);
  return mv_moved([&] { return pool_cpu::op_geometry_transpose(image, op, mode); }, *counts);
}

ExecutorResult simd_flip(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Flip)) return std::unexpected(std::move(*e));
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  if (const auto c = mv_geometry_channels(image.tag(), mode)) {
    const auto n = frame_bytes(w, h, *c);
    // The 8-bit road needs an exact buffer length and reports empty counts. A mismatch does not
    // refuse at once but goes on to the 16-bit test.
    if (n && *n == byte_length(image)) return mv_moved([&] { return pool_cpu::op_imageops_flip(image, op, mode); }, {});
  }
  if (!simd_supports_flip(image, mode) || w == 0 || h == 0) return refuse(K::Flip);
  const std::uint64_t row = std::uint64_t{w} * 2;
  // A width of 10 makes rows of 20 bytes, counted as 2 blocks and 4 tail bytes.
  const PassCounts per_row{row / 16 + (row % 16 != 0 ? 1 : 0), row % 16};
  return mv_moved([&] { return pool_cpu::op_imageops_flip(image, op, mode); }, mv_times(per_row, h));
}

ExecutorResult simd_mirror(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Mirror)) return std::unexpected(std::move(*e));
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  std::optional<std::uint32_t> bpp = mv_geometry_channels(image.tag(), mode);
  // Only the 16-bit fallback refuses empty images; a Geometry layout goes on to the length check
  // with whatever size it has.
  if (!bpp) {
    if (!simd_supports_flip(image, mode) || w == 0 || h == 0) return refuse(K::Mirror);
    bpp = 2;
  }
  const auto n = frame_bytes(w, h, *bpp);
  if (!n || byte_length(image) < *n) return refuse(K::Mirror);
  return mv_moved([&] { return pool_cpu::op_imageops_mirror(image, op, mode); },
                  mv_times(mirror_row_counts(w, *bpp), h));
}

ExecutorResult simd_crop(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Crop)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::Crop>();
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  // Only the far edges are compared with the image. The near edges are bounded through left <
  // right and upper < lower, which both roads require.
  const bool inside = p.right <= w && p.lower <= h;
  if (const auto c = mv_geometry_channels(image.tag(), mode)) {
    if (inside && p.left < p.right && p.upper < p.lower) {
      const auto n = frame_bytes(w, h, *c);
      if (!n || *n > byte_length(image)) {
        // A short buffer is an internal error here, not a refusal as in the other executors, so
        // the caller sees a failure.
        return std::unexpected(CoreError::InternalError("SIMD crop buffer shape mismatch"));
      }
      return mv_moved([&] { return pool_cpu::op_geometry_crop(image, op, mode); }, {});
    }
  }
  if (!simd_supports_flip(image, mode) || !inside || p.left >= p.right || p.upper >= p.lower) {
    return refuse(K::Crop);
  }
  const std::uint64_t cw = p.right - p.left;
  // Eight two-byte samples fill a block and the tail is in bytes: a crop 11 wide counts 2 blocks
  // and 6 tail bytes per row.
  const PassCounts per_row{cw / 8 + (cw % 8 != 0 ? 1 : 0), 2 * (cw % 8)};
  return mv_moved([&] { return pool_cpu::op_geometry_crop(image, op, mode); }, mv_times(per_row, p.lower - p.upper));
}

ExecutorResult simd_crop_border(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::CropBorder)) return std::unexpected(std::move(*e));
  const std::uint32_t d = op.get_if<ImageOp::CropBorder>()->border;
  const auto c = mv_geometry_channels(image.tag(), mode);
  if (!c) return refuse(K::CropBorder);
  // The layout was settled above, so these coordinate errors arise only for images this executor
  // handles. A width of 5 allows a border of 2 and fails at 3, while a width of 4 with border 2
  // passes and leaves no columns.
  if (d > image.width() / 2) return std::unexpected(CoreError::ValueError("Coordinate 'right' is less than 'left'"));
  if (d > image.height() / 2) return std::unexpected(CoreError::ValueError("Coordinate 'lower' is less than 'upper'"));
  const auto n = frame_bytes(image.width(), image.height(), *c);
  if (!n || *n > byte_length(image)) return refuse(K::CropBorder);
  return mv_moved([&] { return pool_cpu::op_imageops_crop_border(image, op, mode); }, {});
}

ExecutorResult simd_expand(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Expand)) return std::unexpected(std::move(*e));
  const std::int64_t border = op.get_if<ImageOp::Expand>()->border;
  const auto plan = simd_supports_expand(image.tag(), image.width(), image.height(), byte_length(image), border, mode);
  if (!plan) return refuse(K::Expand);
  const std::uint64_t d = static_cast<std::uint64_t>(border);
  const std::uint64_t c = plan->channels;
  // Stays zero for layouts of three or more channels with a nonzero border.
  PassCounts counts;
  if (d == 0) {
    counts = mv_copy_counts(byte_length(image));
  } else if (c == 1) {
    // One output-wide run and one border-wide run are counted, whatever the height. Width 100 with
    // border 4 makes 108 bytes and 4 bytes, so 7 + 1 = 8 blocks and 12 + 4 = 16 tail bytes.
    counts = mv_add(mv_copy_counts(plan->width), mv_copy_counts(d));
  } else if (c == 2) {
    // Every fill and copy of the grey-alpha rows: 2d full rows, and per source
    // row the two sides and the row itself.
    const PassCounts full = mv_times(mv_copy_counts(std::uint64_t{plan->width} * 2), 2 * d);
    // For 10 × 5 pixels and border 2, the four full rows of 28 bytes give 8 blocks and 48 tail
    // bytes, and the five middle rows give 4 and 12 each, so the total is 28 and 108.
    const PassCounts side = mv_copy_counts(2 * d);
    const PassCounts middle = mv_add(mv_add(side, side), mv_copy_counts(std::uint64_t{image.width()} * 2));
    counts = mv_add(full, mv_times(middle, image.height()));
  }
  return mv_moved([&] { return pool_cpu::op_imageops_expand(image, op, mode); }, counts);
}

ExecutorResult simd_offset(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Offset)) return std::unexpected(std::move(*e));
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  std::optional<std::uint32_t> bpp;
  if (simd_supports_offset_i16(image.tag(), w, h, image.sample_count(), mode)) {
    bpp = 2;
  } else if (simd_supports_offset_bytes(image.tag(), w, h, byte_length(image), mode)) {
    bpp = mv_geometry_channels(image.tag(), mode);
    // The byte predicate leaves this comparison open for nonempty images, so a short buffer must
    // be refused before the kernel reads it.
    if (w != 0 && h != 0 && byte_length(image) < std::uint64_t{w} * h * *bpp) return refuse(K::Offset);
  }
  if (!bpp) return refuse(K::Offset);
  // An empty image has nothing to rotate, so it is returned as a labelled copy without calling the
  // offset kernel.
  if (w == 0 || h == 0) return mv_moved([&] { return labelled_copy(image); }, {});
  // Rows of whole pixels rotated in 16-byte loads; rows shorter than a block
  // are gathered many to a block.
  const std::uint64_t q = std::uint64_t{w} * *bpp;
  const std::uint64_t n = q * h;
  // Short rows are pooled over the whole image: 10 rows of 5 bytes are 50 bytes, so 4 blocks and a
  // tail of 2. Rows of 20 bytes are counted one by one, giving 10 blocks and 40 tail bytes.
  const PassCounts counts = q < 16 ? PassCounts{ceil_div(n, 16), n % 16} : PassCounts{h * (q / 16), h * (q % 16)};
  return mv_moved([&] { return pool_cpu::op_chops_offset(image, op, mode); }, counts);
}

}  // namespace mavrel::compute::pool_simd
