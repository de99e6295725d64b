#pragma once
// CPU executors of the band operations:
// - Merge: one image from one 8-bit grey plane per band of the target mode
//   (the first band is the image the operation runs on); "I" and "F"
//   targets return the first band unchanged;
// - ExtractBand: one band of an image as 8-bit grey (bands past the layout
//   give the alpha band or 255, see the function);
// - PutAlpha / PutAlphaData: the image with every alpha sample set to a
//   constant or taken from an 8-bit grey mask, adding an alpha band where
//   the image has none.
// Rows of images of PARALLEL_MIN_PIXELS pixels or more run on the pool.
#include <optional>

#include "compute/pool_cpu/ops/frame.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

ExecutorResult op_effects_merge(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_effects_extract_band(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_effects_put_alpha(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_effects_put_alpha_data(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The pixels of PutAlpha or PutAlphaData (the record's kind) and, when the
// alpha rows (ops/convert/layout_rows.hpp) made them, the tier of the twin
// that ran: the 8-bit layouts that hold exactly their pixels (and "CMYK" in
// 4-byte storage) take the rows; other storages go through their 8-bit
// forms first.
struct AlphaImage {
  DynamicImage image;
  std::optional<support::SimdTier> tier;
};
CoreResult<AlphaImage> put_alpha_image(const DynamicImage& image, const ImageOp& op);

}  // namespace mavrel::compute::pool_cpu
