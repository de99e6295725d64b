#pragma once
// Autocontrast: each band stretched so that a chosen range of its histogram
// (the counted pixels, optionally only those under a mask) fills 0 to 255.
//
// The table builder is shared by every back end, so that they all stretch
// with the same table.
#include <cstdint>
#include <span>
#include <vector>

#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::image {
class CoreImage;
}

namespace mavrel::compute::pool_cpu {

// The stretch table, bands × 256 entries (bands 1, 2, 3, 4 by the variant's
// channel count, alpha included). 16-bit and float images are measured
// through their 8-bit form of the same channel count. `cutoff` is a
// percentage cut from both ends of each band's histogram. With a mask,
// pixel (x, y) is counted when mask sample (x, y) of its 8-bit grey form is
// non-zero (a pixel outside a smaller mask is not counted).
// Errors: DimensionError for a zero side or more than MAX_PIXELS pixels; the
// mask's pixel errors.
CoreResult<std::vector<std::uint8_t>> autocontrast_lut(const DynamicImage& image, double cutoff,
                                                       const image::CoreImage* mask);

// The executor. Mode "LA" or "RGBA": OsError "not supported for mode <mode>"
// (before the record check). A zero side gives a copy. The result has the
// input's 8-bit variant; a 16-bit or float input is stretched in its 8-bit
// form of the same channel count and comes back in that form.
ExecutorResult op_imageops_autocontrast(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
