#pragma once
// The single-pass typed resizes: a lone filtered Resize of an "F", "I" or
// 16-bit grey image whose tables fit the resize shaders runs on the general
// path with the binary64 weights (four words a tap), and each output repeats
// the CPU resampler's own binary64 accumulation in integer arithmetic: the
// taps in table order from +0, a rounded product added with a second
// rounding where the CPU rounds its product ("I;16" every tap, "F" the
// complete 16-tap blocks of the horizontal pass) and one rounding of the
// exact product everywhere else (the CPU's fused taps), NaN and infinity
// rules as x86 gives them; then the CPU's store (the float, the integer
// rounded half away from zero and saturated, the 16-bit word clamped).
// So the device gives the CPU's bits for every sample, with no host proof.
#include <cstdint>
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute::pool_gpu {

enum class TypedResizeRoute : std::uint8_t { None, F, I, I16 };

// The most taps of one output: four channels' worth of the device's loop
// budget (see the driver's loop refusal).
inline constexpr std::uint64_t TYPED_RESIZE_MAX_TAPS = 8'192;

// Which typed resize `ops` is on `image`, or None: exactly one Resize with
// a filter other than Nearest, non-zero sides and at most 16,777,216 pixels
// before and after (the general path's working set), on
// - "F": tightly stored ImageRgba8, not all one finite sample other than -0
//   (the CPU copies it), not in the CPU's tall order (vertical pass first);
// - "I": tightly stored ImageRgba8 of another size (an identity is a copy);
// - ImageLuma16 under an "I;16" mode or none, tightly stored, of another size;
// with both axis tables (the CPU's double tables of that mode) passing
// check_f64_resize_table within 128 MiB and at most TYPED_RESIZE_MAX_TAPS
// taps an output.
TypedResizeRoute typed_resize_route(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

}  // namespace mavrel::compute::pool_gpu
