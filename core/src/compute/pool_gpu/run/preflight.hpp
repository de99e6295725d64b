#pragma once
// The dispatch preflight of a GPU batch and the CPU fallback: an ordered
// series of checks that decides whether the rewritten batch can run on the
// GPU with exactly the CPU's result. A check that refuses names its reason
// (one table, below) and the batch runs on the CPU instead; the caller sees
// the CPU's result and, with telemetry on, the reason and one handoff.
//
// Reasons come from one table: the fixed reasons of the checks, a bounded
// parameter's text, a contract proof's reason, a native route's reason, and
// what this device is known not to compute to the CPU's bytes
// (device_exactness_refusal).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

struct GpuContext;

enum class GpuPreflightReason : std::uint8_t {
  LogicalLayout,           // "GPU logical-mode operation contract is not proven"
  PaletteIndex,            // "palette index requires P logical mode"
  UnsupportedNativeLayout, // "unsupported native pixel layout"
  NoShaderContract,        // "no valid single-dispatch shader contract"
  PrimaryDimensions,       // "unsafe primary image dimensions"
  IncompleteDimensions,    // "unsafe or incomplete image dimensions"
  EmptyImageInputs,        // "unsafe or incomplete empty-image inputs"
  ContrastUnavailable,     // "Contrast midpoint is unavailable for this image layout"
  ContrastHostImage,       // "Contrast midpoint requires the current host image"
  AdapterWorkgroupLimit,   // "adapter workgroup limit"
  ImageBufferLimits,       // "image buffer exceeds adapter limits"
  PaletteOperandColours,   // "palette operand is read as colours"
};

// The reason text and the debug line logged with it (empty: none).
std::string_view preflight_reason_text(GpuPreflightReason reason);
std::string_view preflight_reason_log_line(GpuPreflightReason reason);

// A refusal: the reason text, and whether it takes the exact-host form
// whatever the entry point (the contract proofs).
struct GpuRefusal {
  std::string reason;
  bool host_control = false;
  bool logical_layout = false;  // the logical-layout rule's own form
};

GpuRefusal refusal(GpuPreflightReason reason);

// What this device cannot compute to the CPU's bytes, as found by the
// differential runs: the first operation of the batch that one of these
// rows names gives that row's reason.
std::optional<std::string_view> device_exactness_refusal(std::span<const ImageOp> ops,
                                                         const raster::DynamicImage& image, ModeName mode);

// The logical-layout rule: whether the batch's operations are proven on the
// storage under the mode (always for no mode, "L", "LA", "RGB", "RGBA").
bool logical_layout_admits(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

// What the preflight decided.
struct GpuPreflight {
  enum class Outcome : std::uint8_t {
    Proceed,     // the GPU runs the batch
    CopySource,  // the result is a copy of the source (dispatch count 0)
    Refused,     // the CPU runs it, for `refused`
    DeviceFault, // the device is unavailable: `refused.reason` is the error text
  };
  Outcome outcome = Outcome::Proceed;
  GpuRefusal refused;
  // Proceed: the auxiliary inputs of every operation (effect maps still
  // pending), the Contrast midpoint, the device.
  std::vector<GpuAuxInputs> aux;
  std::optional<std::uint8_t> contrast_midpoint;
  GpuContext* ctx = nullptr;
  std::uint64_t largest_pixels = 0;
  // The typed layouts of a 16-bit grey source that admitted it.
  bool native_luma16 = false;
  bool native_luma16_convert = false;
  bool native_luma16_paste = false;
  // An "F" batch of filtered Resizes, or one filtered Pad, over one finite
  // sample (not -0): its resize steps write that sample (uniform_f).
  std::optional<std::uint32_t> uniform_f_sample;
};

// Runs the checks on the rewritten batch, in order. Errors: the shader
// registry's, the effect generator's, a drawing or auxiliary-input error,
// A context that could not be made, and a recorded device fault ("GPU
// device unavailable during GPU batch start: ..."), are the outcome
// DeviceFault with the error's text.
CoreResult<GpuPreflight> run_gpu_preflight(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                           ModeName mode);

// The limit checks that follow the first native routes: the per-step
// workgroup grid (unless `step_grid` is false: a packed form with a grid of
// its own) and the largest image's buffer.
std::optional<GpuRefusal> check_batch_device_limits(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                                    ModeName mode, const GpuDeviceLimits& limits,
                                                    std::uint64_t largest_pixels, bool step_grid = true);

// The CPU runs the batch: with `plain_cpu_fallback` the reason is recorded
// as it is; otherwise it takes the exact-host form (the reason prefixed
// "exact host semantic control: ", the CPU's 8-bit result copied once
// through the GPU).
CoreResult<raster::DynamicImage> fallback_to_cpu(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                                 ModeName mode, bool plain_cpu_fallback, std::string_view reason);
CoreResult<raster::DynamicImage> fallback_to_host_control(std::span<const ImageOp> ops,
                                                          const raster::DynamicImage& image, ModeName mode,
                                                          std::string_view reason);
// Hands a refusal over in its form.
CoreResult<raster::DynamicImage> hand_refusal_to_cpu(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                                     ModeName mode, bool plain_cpu_fallback,
                                                     const GpuRefusal& refusal);

// Records the logical-layout reason and one handoff (telemetry on).
void note_logical_mode_fallback();

// A copy of the image (MemoryError when it cannot be made).
CoreResult<raster::DynamicImage> copy_image(const raster::DynamicImage& image);

}  // namespace mavrel::compute::pool_gpu
