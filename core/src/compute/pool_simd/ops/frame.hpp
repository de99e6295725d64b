#pragma once
// What every SIMD executor shares: the call (the CPU executors' signature:
// input raster, record, optional mode name → a new raster or an error), the
// refusal that hands an operation to the CPU back end, the byte-count guard,
// the block counts its telemetry reports, and the native copy.
//
// An executor checks the record's kind, tests its native layout and
// parameters, and either refuses with NotImplementedError "SIMD <name> is
// unsupported for the validated image layout/parameters" (the compute core
// then runs the operation on the CPU back end) or computes exactly the bytes
// of the CPU executor, mostly through the CPU's own kernels. It reports to
// the innermost open telemetry entry of the calling thread: a path label,
// vector blocks and scalar tail elements, each counted by its kind's formula.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/frame.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_simd {

using pool_cpu::ExecutorResult;
using pool_cpu::ModeName;
using raster::DynamicImage;
using raster::DynamicTag;

// NotImplementedError "SIMD <display name> is unsupported for the validated
// image layout/parameters" for the kind.
CoreError unsupported(ImageOpKind kind);
inline std::unexpected<CoreError> refuse(ImageOpKind kind) { return std::unexpected(unsupported(kind)); }

// NotImplementedError "SIMD Chops requires matching native byte layouts":
// the refusal of the two-image channel operations.
CoreError chops_mismatch();
inline std::unexpected<CoreError> refuse_chops() { return std::unexpected(chops_mismatch()); }

// The byte length of a raster: sample count × sample width.
inline std::uint64_t byte_length(const DynamicImage& image) { return image.as_bytes().size(); }

// width × height × channels in 64 bits; none when it overflows.
std::optional<std::uint64_t> frame_bytes(std::uint32_t width, std::uint32_t height, std::uint64_t channels);

// The byte-count guard: both sides non-zero, width × height and width ×
// height × channels computed in 32 bits without overflow.
bool byte_count_guard(std::uint32_t width, std::uint32_t height, std::uint32_t channels);

// ceil(n / d) for d > 0.
constexpr std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// a × b, saturating.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b);

// Telemetry of a pass that walked `n` bytes in 16-byte blocks, the last
// partial block counted as a block: ceil(n / 16) vector blocks, path
// "vector" (nothing counted for n = 0).
void count_byte_blocks(std::uint64_t n);

// A CPU kernel's result with the telemetry of a 16-byte block pass over
// the `n` bytes it mapped: count_byte_blocks(n) and path "vector" when it
// succeeded.
ExecutorResult counted_byte_pass(ExecutorResult out, std::uint64_t n);

// The record of a per-band table kernel (pool_cpu/ops/lut_rows.hpp) of
// `tier` over width × height pixels of `bands` bytes: a vector twin's blocks,
// height × bands × ceil(width / 16) for 1 or 3 bands and height × ceil(width
// × bands / 16) for 2 or 4, with path "vector"; the scalar twin's bytes
// with path "scalar".
void report_band_tables(support::SimdTier tier, std::uint32_t width, std::uint32_t height, std::uint32_t bands);

// A copy of `image` labelled "native-copy" (no blocks counted).
DynamicImage labelled_copy(const DynamicImage& image);

// The native copy of the geometry and filter kernels' identity cases: none
// when the geometry layout refuses the storage and mode, width × height ×
// channels overflows or differs from the byte length; otherwise a copy
// counted as ceil(n / 16) blocks and n mod 16 tail bytes with path
// "native-copy", built with the dimension check (a zero side is the
// DimensionError of a raster without pixels).
std::optional<ExecutorResult> simd_native_copy(const DynamicImage& image, ModeName mode);

}  // namespace mavrel::compute::pool_simd
