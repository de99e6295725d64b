/*
 * Combines two images byte by byte over their common top-left area. An executor checks the
 * record's kind, then passes a function of two bytes to run_samples, which turns it into a row
 * function for channel_op_binary. That frame fetches the second image's pixels, checks the common
 * size, runs the rows in series or on the pool and converts the result to the first image's
 * variant. Add and Subtract first choose between integer arithmetic and the single-precision rows
 * of chops_scaled_sum.
 */
#include "compute/pool_cpu/ops/chops.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/byte_blocks.hpp"
#include "compute/pool_cpu/ops/chops_rows.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// A row function from a per-sample function: a plain byte loop, inlined and
// vectorised in blocks.
template <class F>
auto sample_rows(F f) {
  // f is captured by value, so the returned row function does not depend on the parameter's
  // lifetime. The length comes from out alone; a and b must be at least as long, which holds
  // because the frame cuts all three to the same row length.
  return [f](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::span<std::uint8_t> out) {
    detail::zip_bytes(a.data(), b.data(), out.data(), out.size(), f);
  };
}

template <class F>
ExecutorResult run_samples(const DynamicImage& image, const SharedImage& second, ChopsRowPolicy policy, F f) {
  // Kept as a named local so that the callable lives until channel_op_binary has finished every
  // row.
  auto rows = sample_rows(f);
  return channel_op_binary(image, second, rows, policy);
}

// The second operand of a one-image-payload record.
template <class Payload>
const SharedImage& operand(const ImageOp& op) {
  // The payload pointer is used without a null test, so check_kind must have accepted op first.
  // The returned reference points into the record.
  return op.get_if<Payload>()->image;
}

// Both parameters are narrowed to float before the test for the neutral values, so a scale of 1 +
// 1e-9 becomes 1.0f and takes the integer path. A NaN fails the comparison and goes to the scaled
// sum.
ExecutorResult add_or_subtract(const DynamicImage& image, bool subtract, double scale64,
                               double offset64, const SharedImage& second) {
  const auto s = static_cast<float>(scale64);
  const auto o = static_cast<float>(offset64);
  if (s == 1.0f && o == 0.0f) {
    if (subtract) {
      // Saturates at 0: 10 - 20 gives 0 and not 246, unlike op_chops_subtract_modulo.
      return run_samples(image, second, ChopsRowPolicy::RowBlocks, [](std::uint8_t a, std::uint8_t b) {
        return static_cast<std::uint8_t>(a > b ? a - b : 0);
      });
    }
    return run_samples(image, second, ChopsRowPolicy::PerRow, [](std::uint8_t a, std::uint8_t b) {
      // The sum is formed in unsigned, wider than a byte, so 200 + 100 is 300 before it is capped
      // at 255.
      const unsigned v = unsigned{a} + b;
      return static_cast<std::uint8_t>(v < 255 ? v : 255);
    });
  }
  return chops_scaled_sum(image, second, subtract, s, o);
}

}  // namespace

ExecutorResult channel_op_binary(const DynamicImage& first, const SharedImage& second, ChopsRowFn row_fn,
                                 ChopsRowPolicy policy, const char* buffer_error) {
  invariant(second != nullptr, "channel operation record without its second image");
  auto other_result = second->pixels();
  if (!other_result) return std::unexpected(std::move(other_result.error()));
  // Held until the function returns, because the span b below views these pixels while the rows
  // run.
  const SharedPixels other = std::move(*other_result);

  // c also sets both strides, so an operand with more channels is walked as a plain byte sequence.
  // With a 4-pixel-wide RGB first image and a one-channel second, stride1 is 4 and output row 1
  // starts at byte 4 of the first image, not at byte 12.
  const std::size_t c = std::min(first.channels(), other->channels());
  const std::uint32_t w = std::min(first.width(), other->width());
  const std::uint32_t h = std::min(first.height(), other->height());
  const std::size_t row = c * w;
  const std::size_t stride1 = c * first.width();
  const std::size_t stride2 = c * other->width();
  // The limit is checked before the output is allocated from the same dimensions. An empty area
  // skips the check and the row loop, and goes on with an empty buffer.
  if (w > 0 && h > 0) {
    auto dims = raster::CheckedDims::create(w, h, static_cast<std::uint8_t>(c));
    if (!dims) return std::unexpected(std::move(dims.error()));
  }

  // Every row is written whole by row_fn.
  raster::Samples<std::uint8_t> out = alloc_uninit_counted(row * h);
  const std::span<const std::uint8_t> a = first.as_bytes();
  const std::span<const std::uint8_t> b = other->as_bytes();
  // Each operand holds at least c bytes per pixel of its own rows.
  invariant(h == 0 || w == 0 || (a.size() >= (h - 1) * stride1 + row && b.size() >= (h - 1) * stride2 + row),
            "channel operation operand shorter than its rows");

  // Row y reads and writes only its own slices, and the output slices of different rows are
  // disjoint, so tasks need no locking and the order of rows does not affect the result.
  auto one_row = [&](std::size_t y) {
    row_fn(a.subspan(y * stride1, row), b.subspan(y * stride2, row), std::span(out).subspan(y * row, row));
  };
  if (row > 0 && h > 0) {
    std::expected<void, CoreError> done;
    if (policy == ChopsRowPolicy::PerRow) {
      // The row span offered by the callback is ignored, since one_row cuts its own output slice
      // from y.
      done = pool_cpu::for_each_row(out, w, h, c, [&](std::size_t y, std::span<std::uint8_t>) { one_row(y); });
    } else {
      // The byte count is widened to 64 bits before the multiplication. In parallel, 100 rows make
      // (100 + 31) / 32 = 4 blocks, the last holding rows 96 to 99; in series, one block holds all
      // h rows.
      const bool parallel = std::uint64_t{row} * h >= CHOPS_PARALLEL_MIN_BYTES;
      const std::size_t block = std::min<std::size_t>(h, CHOPS_ROWS_PER_TASK);
      const std::size_t blocks = parallel ? (h + block - 1) / block : 1;
      const std::size_t rows_per = parallel ? block : h;
      done = run_range(blocks, parallel, [&](std::size_t b0, std::size_t b1) {
        // A range may span several blocks, and the last block may be short: for 100 rows, b1 = 4
        // would end at row 128 without this clamp.
        const std::size_t y_end = std::min<std::size_t>(h, b1 * rows_per);
        for (std::size_t y = b0 * rows_per; y < y_end; ++y) one_row(y);
      });
    }
    // Leaves before wrapping, so a buffer whose rows may be incomplete never becomes an image.
    if (!done) return std::unexpected(std::move(done.error()));
  }

  // Tested before the switch moves out away. The multiplication is checked, so an overflowing size
  // gives the buffer error and not a small wrapped count.
  const auto needed = support::checked_mul<std::uint64_t>(std::uint64_t{w} * h, c);
  if (!needed || out.size() < *needed) return std::unexpected(CoreError::ValueError(buffer_error));
  // Stays empty when from_raw refuses the buffer, which the test after the switch reports. The
  // default case takes four channels.
  std::optional<DynamicImage> wrapped;
  switch (c) {
    case 1:
      if (auto buf = raster::L8Buffer::from_raw(w, h, std::move(out))) wrapped.emplace(std::move(*buf));
      break;
    case 2:
      if (auto buf = raster::La8Buffer::from_raw(w, h, std::move(out))) wrapped.emplace(std::move(*buf));
      break;
    case 3:
      if (auto buf = raster::Rgb8Buffer::from_raw(w, h, std::move(out))) wrapped.emplace(std::move(*buf));
      break;
    default:
      if (auto buf = raster::Rgba8Buffer::from_raw(w, h, std::move(out))) wrapped.emplace(std::move(*buf));
      break;
  }
  if (!wrapped) return std::unexpected(CoreError::ValueError(buffer_error));
  // An RGBA first image with an RGB second is computed on three channels and converted back to
  // RGBA here.
  return raster::convert_storage(first.tag(), std::move(*wrapped));
}

ExecutorResult chops_scaled_sum(const DynamicImage& first, const SharedImage& second, bool subtract, float scale,
                                float offset, support::SimdTier* tier) {
  // The plan and the twin are chosen once and shared by all rows. The row function captures them
  // by reference, which works because the frame finishes the rows before it returns.
  const ScaledSumPlan plan = scaled_sum_plan(subtract, scale, offset);
  const support::Picked<ScaledSumRow> twin = scaled_sum_row_twins().pick();
  // Written before the frame runs, so the caller learns the tier even if the operation then fails.
  if (tier != nullptr) *tier = twin.tier;
  auto rows = [&](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::span<std::uint8_t> out) {
    twin.fn(a.data(), b.data(), out.data(), out.size(), plan);
  };
  return channel_op_binary(first, second, rows, ChopsRowPolicy::RowBlocks);
}

ExecutorResult op_chops_add(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  // Has to come before get_if is dereferenced on the next line; the other executors keep the same
  // order.
  if (auto e = check_kind(op, ImageOpKind::Add)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::Add>();
  return add_or_subtract(image, false, p.scale, p.offset, p.image);
}

ExecutorResult op_chops_subtract(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Subtract)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::Subtract>();
  return add_or_subtract(image, true, p.scale, p.offset, p.image);
}

ExecutorResult op_chops_multiply(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Multiply)) return std::unexpected(std::move(*e));
  return run_samples(image, operand<ImageOp::Multiply>(op), ChopsRowPolicy::RowBlocks,
                     [](std::uint8_t a, std::uint8_t b) {
                       // Rounds down: 200 and 100 give 20,000 / 255 = 78.43, stored as 78.
                       return static_cast<std::uint8_t>(div255_product(std::uint32_t{a} * b));
                     });
}

ExecutorResult op_chops_screen(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Screen)) return std::unexpected(std::move(*e));
  return run_samples(image, operand<ImageOp::Screen>(op), ChopsRowPolicy::RowBlocks,
                     [](std::uint8_t a, std::uint8_t b) {
                       // The product of the inverted bytes is rounded down, so the result rounds
                       // up: 200 and 100 give 55 * 155 = 8,525, then 33, then 222 (221.57
                       // exactly).
                       const std::uint32_t x = (255u - a) * (255u - b);
                       return static_cast<std::uint8_t>(255u - div255_product(x));
                     });
}

ExecutorResult op_chops_darker(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Darker)) return std::unexpected(std::move(*e));
  return run_samples(image, operand<ImageOp::Darker>(op), ChopsRowPolicy::RowBlocks,
                     [](std::uint8_t a, std::uint8_t b) { return std::min(a, b); });
}

ExecutorResult op_chops_lighter(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Lighter)) return std::unexpected(std::move(*e));
  return run_samples(image, operand<ImageOp::Lighter>(op), ChopsRowPolicy::RowBlocks,
                     [](std::uint8_t a, std::uint8_t b) { return std::max(a, b); });
}

ExecutorResult op_chops_difference(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Difference)) return std::unexpected(std::move(*e));
  // Subtracts the smaller from the larger, so 10 and 30 give 20 in either order.
  return run_samples(image, operand<ImageOp::Difference>(op), ChopsRowPolicy::RowBlocks,
                     [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a > b ? a - b : b - a); });
}

ExecutorResult op_chops_add_modulo(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::AddModulo)) return std::unexpected(std::move(*e));
  return run_samples(image, operand<ImageOp::AddModulo>(op), ChopsRowPolicy::RowBlocks,
                     [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a + b); });
}

ExecutorResult op_chops_subtract_modulo(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::SubtractModulo)) return std::unexpected(std::move(*e));
  // Wraps below zero: 10 - 20 gives 246.
  return run_samples(image, operand<ImageOp::SubtractModulo>(op), ChopsRowPolicy::RowBlocks,
                     [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a - b); });
}

ExecutorResult op_chops_logical_and(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::LogicalAnd)) return std::unexpected(std::move(*e));
  // Tests for nonzero and not bit by bit: 1 and 2 give 255, although 1 & 2 is 0.
  return run_samples(image, operand<ImageOp::LogicalAnd>(op), ChopsRowPolicy::PerRow,
                     [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a && b ? 255 : 0); });
}

ExecutorResult op_chops_logical_or(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::LogicalOr)) return std::unexpected(std::move(*e));
  return run_samples(image, operand<ImageOp::LogicalOr>(op), ChopsRowPolicy::RowBlocks,
                     [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a || b ? 255 : 0); });
}

ExecutorResult op_chops_logical_xor(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::LogicalXor)) return std::unexpected(std::move(*e));
  return run_samples(image, operand<ImageOp::LogicalXor>(op), ChopsRowPolicy::RowBlocks,
                     [](std::uint8_t a, std::uint8_t b) {
                       // Compares truth values, so two different nonzero bytes such as 1 and 2
                       // give 0.
                       return static_cast<std::uint8_t>((a != 0) != (b != 0) ? 255 : 0);
                     });
}

}  // namespace mavrel::compute::pool_cpu
