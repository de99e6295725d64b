/*
 * Admits a batch in stages, cheapest first: the mode, the operation and the sizes, then a scan of
 * the source for one repeated word, then the CPU's scalar passes on a single line per axis. The
 * sample travels as its 32-bit pattern from the scan to the final comparison, so no step compares
 * floats. Each stage relies on the ones before it, because the passes need non-zero sizes and a
 * source already known to be uniform.
 */
#include "compute/pool_gpu/proofs/uniform_fit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "compute/pool_cpu/ops/imageops_fit.hpp"
#include "compute/resample_coeffs.hpp"
#include "ops/resample_passes.hpp"
#include "support/byte_order.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::DynamicTag;

// The one sample of `image`: every word equal to the first, a finite float
// other than -0.
std::optional<std::uint32_t> one_safe_sample(const DynamicImage& image) {
  const std::span<const std::uint8_t> bytes = image.as_bytes();
  // The length test comes before the first load, so an empty image never reaches it; the product
  // is exact in 64 bits and rules out row padding.
  if (bytes.size() < 4 || bytes.size() != std::uint64_t{image.width()} * image.height() * 4) return std::nullopt;
  const std::uint32_t first = support::load_le32(bytes.data());
  // The sign is tested on the bits because -0 and +0 compare equal as floats.
  if (!std::isfinite(std::bit_cast<float>(first)) || first == 0x8000'0000u) return std::nullopt;
  for (std::size_t i = 4; i < bytes.size(); i += 4) {
    if (support::load_le32(bytes.data() + i) != first) return std::nullopt;
  }
  return first;
}

// The table in the passes' form with every first index 0: on a line of one
// value the taps' positions do not matter, only their weights and order, so
// a line of the longest tap count serves every output. Throws the CPU's
// invariant failure for a table that reaches outside the source.
ops::resample::PassTable at_line_start(const ResizeCoefficients& table, std::uint32_t outputs, std::uint32_t in_size,
                                       std::uint32_t& longest) {
  ops::resample::PassTable t = ops::resample::prepare_table(table, outputs, in_size);
  // The starts are cleared only after prepare_table has received the real ones together with
  // in_size; clearing them earlier would hide a window that leaves the source.
  std::ranges::fill(t.starts, 0);
  longest = 0;
  // Counts of 3, 5 and 4 give 5, and a line of five samples then covers taps 0 to 4 of every
  // output.
  for (std::uint32_t n : t.counts) longest = std::max(longest, n);
  return t;
}

// An empty vector passes, so the callers need at least one output; f_uniform_fit_proof refuses
// zero target sizes first.
bool all_equal(const std::vector<std::uint32_t>& words, std::uint32_t sample) {
  return std::ranges::all_of(words, [sample](std::uint32_t w) { return w == sample; });
}

bool passes_keep_sample(std::uint32_t sample, std::uint32_t W, std::uint32_t H, const ImageOp::Fit& fit) {
  using ops::resample::SampleKind;
  const std::uint32_t w = fit.width;
  const std::uint32_t h = fit.height;
  const auto [x0, y0, x1, y1] = pool_cpu::fit_source_box(W, H, w, h, fit.bleed, fit.centering[0], fit.centering[1]);
  // The CPU's window tables: the box ends in single precision, widened.
  const auto single = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  // Both ends go through single precision, so 0.1 enters as about 0.1000000015; tables built from
  // the unrounded ends could have other weights than the CPU's.
  const ResizeCoefficients across = precompute_coefficients_per_output(w, W, single(x0), single(x1), fit.resample);
  const ResizeCoefficients down = precompute_coefficients_per_output(h, H, single(y0), single(y1), fit.resample);

  std::uint32_t longest = 0;
  const ops::resample::PassTable row_table = at_line_start(across, w, W, longest);
  // At least one sample is kept, so the line has storage even if no output has a tap.
  std::vector<std::uint32_t> line(std::max<std::uint32_t>(longest, 1), sample);
  std::vector<std::uint32_t> row(w);
  const ops::resample::HorizontalJob across_job{SampleKind::F32,
                                                reinterpret_cast<const std::uint8_t*>(line.data()),
                                                line.size() * 4,
                                                longest,
                                                reinterpret_cast<std::uint8_t*>(row.data()),
                                                std::size_t{w} * 4,
                                                w,
                                                &row_table};
  ops::resample::horizontal_rows_scalar(across_job, 0, 1);
  // One output a single bit off, such as 0x3F7FFFFF for a sample of 0x3F800000, ends the proof.
  // The vertical pass below is only meaningful when the intermediate holds the sample everywhere.
  if (!all_equal(row, sample)) return false;

  const ops::resample::PassTable column_table = at_line_start(down, h, H, longest);
  // The line is refilled for the column's own longest count, which at_line_start has just stored.
  // The horizontal job still points at the old contents and must not run again.
  line.assign(std::max<std::uint32_t>(longest, 1), sample);
  std::vector<std::uint32_t> column(h);
  // The line now serves as a column one sample wide, hence the 4-byte stride on both sides.
  const ops::resample::VerticalJob down_job{SampleKind::F32,
                                            reinterpret_cast<const std::uint8_t*>(line.data()),
                                            4,
                                            1,
                                            reinterpret_cast<std::uint8_t*>(column.data()),
                                            4,
                                            &column_table};
  ops::resample::vertical_rows_scalar(down_job, 0, h);
  return all_equal(column, sample);
}

}  // namespace

bool f_uniform_fit_proof(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode) {
  if (!mode || *mode != "F" || ops.size() != 1) return false;
  const auto* fit = ops[0].get_if<ImageOp::Fit>();
  if (fit == nullptr || fit->resample == ResampleFilter::Nearest) return false;
  const std::uint32_t W = image.width();
  const std::uint32_t H = image.height();
  // The products are formed in 64 bits, since 65,536 x 65,536 would wrap to 0 in 32 bits and pass
  // the limit.
  if (image.tag() != DynamicTag::ImageRgba8 || W == 0 || H == 0 || std::uint64_t{W} * H > GPU_BATCH_MAX_PIXELS) {
    return false;
  }
  if (fit->width == 0 || fit->height == 0 || std::uint64_t{fit->width} * fit->height > GPU_BATCH_MAX_PIXELS) {
    return false;
  }
  const auto sample = one_safe_sample(image);
  if (!sample) return false;
  try {
    return passes_keep_sample(*sample, W, H, *fit);
  } catch (const InvariantFailure&) {
    // A proof that cannot be completed counts as not proven, so neither this failure nor a lack of
    // memory leaves the function.
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace mavrel::compute::pool_gpu
