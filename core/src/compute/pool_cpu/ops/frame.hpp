#pragma once
// What every CPU executor shares: the call, the record-kind check, the row
// loop with its serial and parallel forms, and the mapping of a pool failure
// to an error value.
//
// An executor takes the input raster (read only), the operation record (read
// only) and the image's optional mode name, and returns a new raster that owns
// its samples, or a CoreError. It never writes into its input; where an
// operation changes nothing the result is still a fresh copy.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "compute/op.hpp"
#include "support/error.hpp"
#include "raster/dynamic.hpp"
#include "support/function_ref.hpp"
#include "support/pool.hpp"

namespace mavrel::compute::pool_cpu {

using raster::DynamicImage;
using raster::DynamicTag;

// The mode name as the executor receives it; compared byte for byte.
using ModeName = std::optional<std::string_view>;
using ExecutorResult = CoreResult<DynamicImage>;
// The CPU function of an operation-registry entry.
using CpuExecutor = ExecutorResult (*)(const DynamicImage& image, const ImageOp& op, ModeName mode);

// From this many pixels (width × height) a row loop hands its rows to the pool.
inline constexpr std::uint64_t PARALLEL_MIN_PIXELS = support::PARALLEL_MIN_PIXELS;

// ValueError "expected <display name> op".
CoreError kind_mismatch(ImageOpKind served);

// Nothing when `op` is of kind `served`, else kind_mismatch(served).
std::optional<CoreError> check_kind(const ImageOp& op, ImageOpKind served);
// For an executor of two kinds that share one display name (the name of
// `first` is reported).
std::optional<CoreError> check_kind(const ImageOp& op, ImageOpKind first, ImageOpKind second);

// The generic row loop (support::for_each_row) with a pool failure mapped to
// InternalError. Nothing runs when the width, height or length is 0.
std::expected<void, CoreError> for_each_row(std::span<std::uint8_t> buffer, std::uint32_t width,
                                            std::uint32_t height, std::size_t bytes_per_pixel,
                                            support::FunctionRef<void(std::size_t, std::span<std::uint8_t>)> row,
                                            support::RowSchedule schedule = support::RowSchedule::Threshold);

// body(begin, end) over [0, n): split on demand over the pool when `parallel`,
// else one call on the calling thread. A failure becomes InternalError.
std::expected<void, CoreError> run_range(std::size_t n, bool parallel,
                                         support::FunctionRef<void(std::size_t, std::size_t)> body);

// width × height in 64 bits.
constexpr std::uint64_t pixel_count(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * std::uint64_t{height};
}
inline std::uint64_t pixel_count(const DynamicImage& image) { return pixel_count(image.width(), image.height()); }

// True for the four variants with 8-bit samples.
constexpr bool is_8bit(DynamicTag tag) { return raster::sample_width(tag) == 1; }

}  // namespace mavrel::compute::pool_cpu
