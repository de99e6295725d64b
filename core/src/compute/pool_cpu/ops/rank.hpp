#pragma once
// CPU executors of the rank filters (MedianFilter, MaxFilter, MinFilter,
// RankFilter) and the filter they share.
//
// For every pixel and channel the output is the value of 0-based rank `rank`
// among the size × size samples of the window centred on the pixel, each
// window coordinate clamped to the image (edge samples count as often as
// their clamped positions occur). 8-bit storages are filtered channel by
// channel, alpha included; mode "F" images as single-precision floats.
//
// Strategies (identical results, chosen for speed): separable minimum and
// maximum; for the median of 3 x 3 windows, the twins of rank_median3.hpp;
// for the median of 5 x 5 windows, the sorted five samples of each row
// under the window shared by the rows that hold it and merged in pairs;
// sorting networks over 32 byte lanes for other windows of up to 49 values;
// a sliding histogram with weighted edge rows for larger windows.
// Float windows of up to 20 values are insertion-sorted (a NaN keeps its
// gathered position); larger ones take the value of the rank in the IEEE
// total order (-0 before +0, NaNs by sign and payload at the ends). "F"
// windows of up to 63 a side run on the float rank twins (rank_float.hpp)
// in bands of rows over the pool; larger ones are selected directly when
// the image holds no NaN and not both zeros, and otherwise sorted by the
// total order.
//
// Images held in 16-bit or float storage, and "I" images (one signed 32-bit
// sample per four-byte pixel), are filtered in their own sample type with
// the float path's selection, channel by channel.
#include <cstdint>
#include <optional>

#include "compute/pool_cpu/ops/frame.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

ExecutorResult op_filter_median_filter(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_filter_max_filter(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_filter_min_filter(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_filter_rank_filter(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The shared filter. A rank beyond the window selects its maximum. When
// `tier` is given, a window that ran on a family of twins (the float rank
// twins of rank_float.hpp, the 8-bit 3 x 3 median of rank_median3.hpp)
// writes the tier of the twin there; other strategies leave it as it was.
CoreResult<DynamicImage> rank_filter_impl(const DynamicImage& image, std::uint32_t size, std::uint32_t rank,
                                          ModeName mode, std::optional<support::SimdTier>* tier = nullptr);

}  // namespace mavrel::compute::pool_cpu
