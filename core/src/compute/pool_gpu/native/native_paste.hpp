/*
 * Declares three families of Paste entry points built on one pattern: a plan struct with checked
 * sizes and dispatch counts, a planning function that may come back empty, a run function that
 * takes the plan and a working set, and a try function over the op list. The two unmasked families
 * put an admit step first, which yields the paste position, and then plan from bare dimensions.
 * The masked planner reads the ops and aux inputs itself and returns the position inside the plan.
 * A plan describes the images it was computed from, so the run function must be given those same
 * images.
 */
#pragma once
// The native Paste kernels: a masked Paste of an image of the pasted size
// ("L", "LA", "PA", "RGB", "HSV", "RGBA"), an RGB source pasted into an
// RGBA destination, and an unmasked Paste of the same mode ("L", "LA",
// "RGB"), each in the stored byte layout with one dispatch. Pixels outside
// the pasted rectangle keep their destination bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "compute/op.hpp"
#include "compute/pool_gpu/native/native_kernel_run.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"

namespace mavrel::compute::pool_gpu {

// The coordinates are signed, so an offset left of or above the destination can be expressed.
struct PastePosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The plan borrows both images and the mode text and owns none of them, so they must outlive it.
// The plans of the other two families hold plain numbers and have no such tie.
struct NativeMaskedPastePlan {
  const raster::DynamicImage* source = nullptr;
  const raster::DynamicImage* mask = nullptr;
  std::string_view mode;  // "L", "LA", "PA", "RGB", "HSV" or "RGBA"
  PastePosition position;
  std::uint64_t destination_bytes = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t mask_bytes = 0;
  // Transfer sizes are kept apart from byte sizes because WebGPU buffer writes work in multiples
  // of four bytes: the 45 bytes of a 5 x 3 RGB image would need a write of 48.
  std::uint64_t destination_transfer = 0;
  std::uint64_t source_transfer = 0;
  std::uint64_t mask_transfer = 0;
  std::uint64_t source_mask_transfer = 0;
  std::uint64_t destination_pixels = 0;
  std::uint64_t source_pixels = 0;
  std::uint64_t destination_words = 0;  // the capacity asked of the working set
  std::uint64_t workgroups = 0;
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
  std::uint32_t channels = 0;
};

// Device limits arrive as plain numbers, so planning needs no GpuContext. The binding and buffer
// limits come before the workgroup limit here, unlike in the other two planners.
std::optional<NativeMaskedPastePlan> plan_native_paste_masked(std::span<const ImageOp> ops,
                                                              std::span<const GpuAuxInputs> aux,
                                                              const raster::DynamicImage& destination, ModeName mode,
                                                              std::uint64_t max_storage_binding,
                                                              std::uint64_t max_buffer, std::uint32_t max_workgroups);

// Source, mask, mode and position are passed next to a plan that also carries them, so a caller
// must keep the two in agreement.
CoreResult<raster::DynamicImage> gpu_native_paste_masked(GpuContext& ctx, const raster::DynamicImage& destination,
                                                         const raster::DynamicImage& source,
                                                         const raster::DynamicImage& mask, std::string_view mode,
                                                         PastePosition position, const NativeMaskedPastePlan& plan,
                                                         GpuWorkingBuffers& set);

// Holds no position: that comes from the admit step and travels to the run function as its own
// argument.
struct NativeRgbToRgbaPastePlan {
  std::uint64_t destination_bytes = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t destination_transfer = 0;
  std::uint64_t source_transfer = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t destination_pixels = 0;
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
};

std::optional<PastePosition> admit_native_paste_rgb_to_rgba(const ImageOp& op, const raster::DynamicImage& destination,
                                                            const raster::DynamicImage& source, ModeName mode);
// The buffer limit comes before the storage binding limit, the reverse of
// plan_native_paste_buffers. Both are 64-bit integers, so swapped arguments still compile.
std::optional<NativeRgbToRgbaPastePlan> plan_native_paste_rgb_to_rgba(std::uint32_t width, std::uint32_t height,
                                                                      std::uint32_t source_width,
                                                                      std::uint32_t source_height,
                                                                      std::uint32_t max_workgroups,
                                                                      std::uint64_t max_buffer,
                                                                      std::uint64_t max_storage_binding);
CoreResult<raster::DynamicImage> gpu_native_paste_rgb_to_rgba(GpuContext& ctx, const raster::DynamicImage& destination,
                                                              const raster::DynamicImage& source,
                                                              PastePosition position,
                                                              const NativeRgbToRgbaPastePlan& plan,
                                                              GpuWorkingBuffers& set);

// One struct serves the three unmasked modes, so it records the channel count, and it has a single
// workgroup count where the other plans have one for x and one for y.
struct NativeBytePastePlan {
  std::uint64_t destination_bytes = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t destination_transfer = 0;
  std::uint64_t source_transfer = 0;
  std::uint64_t destination_pixels = 0;
  std::uint64_t destination_words = 0;
  std::uint32_t workgroups = 0;
  std::uint32_t channels = 0;
};

// The position and the channel count.
std::optional<std::pair<PastePosition, std::uint32_t>> admit_native_paste_bytes(const ImageOp& op,
                                                                                const raster::DynamicImage& destination,
                                                                                const raster::DynamicImage& source,
                                                                                ModeName mode);
// The channel count is the second half of the admit step's result, so admission has to run first.
std::optional<NativeBytePastePlan> plan_native_paste_buffers(std::uint32_t width, std::uint32_t height,
                                                             std::uint32_t source_width, std::uint32_t source_height,
                                                             std::uint32_t channels, std::uint32_t max_workgroups,
                                                             std::uint64_t max_storage_binding,
                                                             std::uint64_t max_buffer);
CoreResult<raster::DynamicImage> gpu_native_paste(GpuContext& ctx, const raster::DynamicImage& destination,
                                                  const raster::DynamicImage& source, PastePosition position,
                                                  const NativeBytePastePlan& plan, GpuWorkingBuffers& set);

// `mode` must be the destination's mode name (the masked and byte Pastes
// refuse without one). `aux[0]`: second = the source's pixels, mask = the
// mask's.
NativeAttempt try_native_paste_masked(GpuContext& ctx, std::span<const ImageOp> ops, std::span<const GpuAuxInputs> aux,
                                      const raster::DynamicImage& image, ModeName mode);
// NativeAttempt can be empty, hold an image or hold an error, so a caller must tell an empty
// attempt from a failed one.
NativeAttempt try_native_paste_rgb_to_rgba(GpuContext& ctx, std::span<const ImageOp> ops,
                                           std::span<const GpuAuxInputs> aux, const raster::DynamicImage& image,
                                           ModeName mode);
NativeAttempt try_native_paste_bytes(GpuContext& ctx, std::span<const ImageOp> ops, std::span<const GpuAuxInputs> aux,
                                     const raster::DynamicImage& image, ModeName mode);

}  // namespace mavrel::compute::pool_gpu
