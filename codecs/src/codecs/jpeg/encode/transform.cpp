/*
 * Prepares samples for JPEG coding in three separate steps: RGB to full-size YCbCr planes,
 * reduction of a plane to a smaller size, and conversion of a plane into quantised 8 x 8
 * coefficient blocks. The steps share no state; each returns newly allocated output for the caller
 * to pass on. Each has two paths: with a limits controller the work goes one pixel, sample or
 * block at a time between checkpoints, and without one it goes to row, pool or four-lane kernels.
 * A change to the arithmetic of one path has to be matched in the other.
 */
#include "codecs/jpeg/encode/transform.hpp"

#include <algorithm>
#include <cstring>

#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {

namespace {

std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
  const auto p = support::checked_mul<std::uint64_t>(a, b);
  // A size that overflows stops here instead of wrapping to a small number and giving a buffer too
  // short for the loops that fill it.
  invariant(p.has_value(), "capacity overflow");
  return *p;
}

std::uint8_t reduced_sample(std::span<const std::uint8_t> plane, std::uint64_t sw, std::uint64_t sh,
                            std::uint64_t x, std::uint64_t y, std::uint8_t h, std::uint8_t v) {
  auto s = [&](std::uint64_t i, std::uint64_t j) -> std::uint32_t {
    // Coordinates past the right or bottom edge are clamped to the last column or row. Both source
    // sizes must be nonzero, or the subtraction would wrap; `downsample_plane` returns early for
    // an empty source.
    return plane[std::min(j, sh - 1) * sw + std::min(i, sw - 1)];
  };
  if (h == 1 && v == 1) return static_cast<std::uint8_t>(s(x, y));
  // The rounding term alternates by column, so halves are not always rounded the same way: samples
  // 10 and 11 give 21 >> 1 = 10 at x = 0 but 22 >> 1 = 11 at x = 1.
  if (v == 1) return static_cast<std::uint8_t>((s(2 * x, y) + s(2 * x + 1, y) + (x & 1)) >> 1);
  // The bias is 1 in even columns and 2 in odd ones: a sum of 42 gives 43 >> 2 = 10 or 44 >> 2 =
  // 11. The largest case, (1020 + 2) >> 2 = 255, still fits a byte.
  return static_cast<std::uint8_t>(
      (s(2 * x, 2 * y) + s(2 * x + 1, 2 * y) + s(2 * x, 2 * y + 1) + s(2 * x + 1, 2 * y + 1) + 1 + (x & 1)) >> 2);
}

}  // namespace

CodecResult<YCbCrPlanes> rgb_to_ycbcr_planes_checked(std::span<const std::uint8_t> rgb, std::uint64_t width,
                                                     std::uint64_t height, LimitsController* controller) {
  if (controller == nullptr) return rgb_to_ycbcr_planes(rgb, width, height);
  const std::uint64_t count = checked_product(width, height);
  // The planes start zeroed, so pixels that `rgb` is too short to supply stay 0 in all three.
  YCbCrPlanes planes{std::vector<std::uint8_t>(count), std::vector<std::uint8_t>(count),
                     std::vector<std::uint8_t>(count)};
  // Whole pixels only: 20 bytes supply 6 pixels, and the two spare bytes are ignored.
  const std::uint64_t available = std::min<std::uint64_t>(rgb.size() / 3, count);
  std::uint64_t converted = 0;
  for (std::uint64_t y = 0; y < height; ++y) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint64_t p = y * width + x;
      // This leaves only the current row. Later rows still run their checkpoint and then stop at
      // their first pixel.
      if (p >= available) break;
      const YCbCr c = rgb_to_ycbcr_pixel(rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]);
      planes.y[p] = c.y;
      planes.cb[p] = c.cb;
      planes.cr[p] = c.cr;
      if (++converted % 1024 == 0) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    }
  }
  return planes;
}

CodecResult<std::vector<std::uint8_t>> downsample_plane(std::span<const std::uint8_t> plane,
                                                        std::uint64_t source_width, std::uint64_t source_height,
                                                        std::uint64_t output_width, std::uint64_t output_height,
                                                        std::uint8_t h, std::uint8_t v,
                                                        LimitsController* controller) {
  invariant((h == 1 && v == 1) || (h == 2 && v == 1) || (h == 2 && v == 2), "unsupported chroma reduction factors");
  std::vector<std::uint8_t> out(checked_product(output_width, output_height));
  // An empty source has no edge sample to repeat, so the output keeps its full size filled with
  // zeros. This also protects the later `source_height - 1` and `source_width - 1` from wrapping.
  if (source_width == 0 || source_height == 0 || output_height == 0) return out;
  invariant(checked_product(source_width, source_height) <= plane.size(), "chroma plane shorter than its size");
  // There are no samples to produce, but the checkpoint of each output row is still made.
  if (output_width == 0) {
    for (std::uint64_t y = 0; y < output_height; ++y) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    return out;
  }

  if (controller != nullptr) {
    std::uint64_t produced = 0;
    for (std::uint64_t y = 0; y < output_height; ++y) {
      MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
      for (std::uint64_t x = 0; x < output_width; ++x) {
        out[y * output_width + x] = reduced_sample(plane, source_width, source_height, x, y, h, v);
        if (++produced % 1024 == 0) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
      }
    }
    return out;
  }

  // Rows on the pool for large planes: each output row reads its own
  // source rows only.
  in_pool_pieces(output_height, 16, source_width * source_height, [&](std::uint64_t first, std::uint64_t end) {
    // Each piece writes only its own rows of `out`, so the pieces need no locking among
    // themselves.
    for (std::uint64_t y = first; y < end; ++y) {
      std::uint8_t* dst = out.data() + y * output_width;
      if (h == 1) {
        const std::uint8_t* src = plane.data() + std::min(y, source_height - 1) * source_width;
        // A source 5 samples wide and an output 8 wide copies 5 and repeats the fifth three times.
        // A narrower output is cropped, and the fill is then empty.
        const std::uint64_t n = std::min(output_width, source_width);
        std::memcpy(dst, src, n);
        std::fill(dst + n, dst + output_width, src[source_width - 1]);
      } else if (v == 1) {
        const std::uint8_t* src = plane.data() + std::min(y, source_height - 1) * source_width;
        downsample_row_2x1(src, source_width, dst, output_width);
      } else {
        // With 5 source rows, output row 2 wants rows 4 and 5; the second is clamped to 4, so the
        // last row is averaged with itself.
        const std::uint8_t* upper = plane.data() + std::min(2 * y, source_height - 1) * source_width;
        const std::uint8_t* lower = plane.data() + std::min(2 * y + 1, source_height - 1) * source_width;
        downsample_row_2x2(upper, lower, source_width, dst, output_width);
      }
    }
  });
  return out;
}

CodecResult<TransformedPlane> transform_jpeg_plane(std::span<const std::uint8_t> plane, std::uint64_t width,
                                                   std::uint64_t height, const QuantizerTable& quantizer,
                                                   LimitsController* controller) {
  TransformedPlane result;
  result.blocks_across = (width + 7) / 8;
  result.blocks_down = (height + 7) / 8;
  const std::uint64_t count = checked_product(result.blocks_across, result.blocks_down);
  invariant(count <= result.blocks.max_size(), "capacity overflow");
  result.blocks.assign(count, CoefficientBlock{});
  const std::uint64_t across = result.blocks_across;

  if (controller != nullptr) {
    std::array<std::int32_t, 64> samples;
    for (std::uint64_t by = 0; by < result.blocks_down; ++by) {
      MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
      for (std::uint64_t bx = 0; bx < across; ++bx) {
        // The same array holds the samples and then their DCT coefficients, so it must be reloaded
        // for every block.
        load_level_shifted_block(samples, plane, width, height, bx, by);
        forward_dct_block(samples);
        CoefficientBlock& block = result.blocks[by * across + bx];
        for (std::size_t k = 0; k < 64; ++k) {
          block[k] = quantize_coefficient(samples[k], quantizer.divisor[k], quantizer.reciprocal[k]);
        }
        MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
      }
    }
    return result;
  }

  if (across == 0) return result;
  const QuantizerX4 quantizer_x4 = prepare_quantizer_x4(quantizer);
  alignas(16) DctGroup group;
  alignas(16) CoefficientPacket packet;
  std::array<std::int32_t, 64> samples;
  for (std::uint64_t by = 0; by < result.blocks_down; ++by) {
    const std::uint64_t y0 = by * 8;
    for (std::uint64_t bx0 = 0; bx0 < across; bx0 += 4) {
      const std::uint64_t x0 = bx0 * 8;
      // The direct load needs 32 whole columns and 8 whole rows inside the plane, as it reads
      // through raw pointers without edge repetition. At width 40 the group at block 0 qualifies
      // (32 <= 40), but the one at block 4 does not (64 > 40).
      if (x0 + 32 <= width && y0 + 8 <= height) {
        const std::uint8_t* rows[8];
        for (std::uint64_t r = 0; r < 8; ++r) rows[r] = plane.data() + (y0 + r) * width + x0;
        load_block_group(rows, group);
      } else {
        // The last group of a row repeats the row's last block in lanes past it.
        for (std::uint64_t j = 0; j < 4; ++j) {
          load_level_shifted_block(samples, plane, width, height, std::min(bx0 + j, across - 1), by);
          // Lanes are interleaved: value k of block j sits at 4 * k + j, so value 3 of lane 2 is
          // at 14.
          for (std::size_t k = 0; k < 64; ++k) group[4 * k + j] = samples[k];
        }
      }
      forward_dct_x4(group);
      quantize_group_x4(group, quantizer_x4, packet);
      // Lanes that only repeat the last block must not be stored, or they would overwrite the next
      // block row or run past the end. With 5 blocks across, the second group keeps min(4, 5 - 4)
      // = 1 lane.
      const std::uint64_t valid = std::min<std::uint64_t>(4, across - bx0);
      for (std::uint64_t j = 0; j < valid; ++j) {
        CoefficientBlock& block = result.blocks[by * across + bx0 + j];
        for (std::size_t k = 0; k < 64; ++k) block[k] = packet[4 * k + j];
      }
    }
  }
  return result;
}

}  // namespace mavrel::codecs::jpeg
