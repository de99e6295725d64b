#pragma once
// The tiled "F" resize: a lone Resize of an "F" image whose coefficient
// tables are too large for the single-pass resize shaders (an output of more
// than 16,384 taps, or an axis table beyond 128 MiB). The binary64 weights
// stream through one fixed coefficient buffer in tiles of at most 8 outputs
// by 16,384 taps; every (output, line) keeps its exact binary64 sum in a
// state buffer between dispatches, in the CPU's tap order and rounding, and
// is rounded to the float sample only by the block's final dispatch, so the
// tiling adds no rounding of its own. Device memory is fixed (three buffers
// of 2,884,096 bytes together) whatever the table size.
#include <cstdint>
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/run/planner.hpp"
#include "compute/pool_gpu/run/submit.hpp"
#include "compute/pool_gpu/runtime/buffers.hpp"
#include "compute/pool_gpu/runtime/pipeline_cache.hpp"
#include "compute/resample_coeffs.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

struct GpuContext;

inline constexpr std::uint32_t GPU_F_TILE_TAPS = 16'384;
inline constexpr std::uint32_t GPU_F_TILE_OUTPUTS = 8;
inline constexpr std::uint32_t GPU_F_TILE_STATES = 32'768;
inline constexpr std::uint64_t GPU_F_TILE_STATE_BYTES = 786'432;
inline constexpr std::uint64_t GPU_F_TILE_COEFFICIENT_BYTES = 2'097'408;
inline constexpr std::uint64_t GPU_F_TILE_PARAMETER_BYTES = 256;

// Whether one axis table is beyond the single-pass shaders: an output of
// more than 16,384 taps, a table that fails check_f64_resize_table, or one
// whose words (4 bytes each, rounded up to 256) exceed 128 MiB.
bool f64_table_exceeds_single_pass(const ResizeCoefficients& table);

// Whether gpu_batch_submit runs this path: mode "F", one Resize with a
// filter other than Nearest, an F-mode resize admission set, and a table of
// either axis beyond the single-pass shaders (a Box reduction by an exact
// factor of at least 2^23 on either axis stays on the general path).
bool tiled_f_resize_selected(std::span<const ImageOp> ops, ModeName mode, const NativeLayoutAdmissions& admissions,
                             std::uint32_t width, std::uint32_t height);

// Whether the back end runs a batch on this path: tiled_f_resize_selected
// with an F-mode resize admission, on a tightly stored "F" image whose
// samples are not all one finite value other than -0 (the CPU copies such a
// sample everywhere instead of filtering it).
bool tiled_f_resize_route(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

// One dispatch of `pipeline` in its own command buffer over (1, ceil(lines /
// 16)) workgroups: binding 0 `input`, 1 `output`, 2 the parameter block, 3
// the coefficient tile; then a device poll ("GPU tiled F resize submission").
CoreResult<void> submit_f_resize_tile(GpuContext& ctx, const GpuPipelineEntry& pipeline, const GpuBuffer& input,
                                      const GpuBuffer& output, const GpuBuffer& parameters,
                                      const GpuBuffer& coefficients, std::uint32_t outputs, std::uint32_t lines);

// Runs the resize of the width × height "F" image in buffer A of `working`
// to resize.width × resize.height. Passes in the CPU's order (horizontally
// then vertically; vertically first for a source more than 100 times as
// high as wide that shrinks in height and changes width); each pass reads
// the buffer holding the image and writes the other. `tile_taps` (at most
// 16,384) is the number of taps a tile carries. Errors: the pipeline
// cache's; ValueError "GPU buffer capacity {} < output image size {}";
// InternalError "GPU tiled F coefficient is invalid" (a subnormal, infinite
// or NaN weight); a fault found after the wait that follows every eighth
// dispatch ("GPU device unavailable during GPU tiled F resize bounded queue:
// ..."); the DimensionErrors of a zero or oversized target; the staging
// buffer's and the device waits'. The three buffers live for the call.
CoreResult<GpuSubmissionResult> run_tiled_f_resize(GpuContext& ctx, const ImageOp::Resize& resize,
                                                   std::uint32_t width, std::uint32_t height,
                                                   GpuWorkingBuffers& working,
                                                   std::uint32_t tile_taps = GPU_F_TILE_TAPS);

}  // namespace mavrel::compute::pool_gpu
