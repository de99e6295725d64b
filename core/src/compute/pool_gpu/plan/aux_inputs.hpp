#pragma once
// Per-operation auxiliary inputs: what a GPU step reads besides its image (a
// second image, a mask, a table or random map packaged as an image, the
// control canvas drawn on the host), the Contrast midpoint the host computes
// before a batch with a Contrast runs, and the process-wide LAB table image.
//
// Data that the shaders read as words (random maps, converted tables) is an
// ImageRgba8 of n × 1 pixels whose pixel i holds word i (bytes R, G, B, A
// from least to most significant), so that all auxiliary data uploads
// through one path. Operand images and masks are shared, never copied.
//
// The noise and spread maps draw from the process-wide effect generator.
// They are described when the driver walks the batch (an entry with a
// pending map of known size) and drawn only by draw_effect_maps, which the
// driver calls after its last refusal check: a batch handed to the CPU then
// draws the generator once, on the CPU, and never twice.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/materialized.hpp"
#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

// A random map an entry will hold once drawn.
struct PendingEffectMap {
  enum class Kind : std::uint8_t { Noise, Spread };
  Kind kind = Kind::Noise;
  std::uint32_t width = 0;  // the image the operation receives
  std::uint32_t height = 0;
  double sigma = 0.0;         // Noise
  std::uint32_t distance = 0;  // Spread
};

struct GpuAuxInputs {
  SharedPixels second;  // the second image, or a table or map packaged as an image
  SharedPixels mask;    // the mask (PutAlphaData: the alpha image the operation holds)
  std::optional<PendingEffectMap> pending;  // a noise or spread map still to be drawn into `second`
};

// Storage and size of an auxiliary image, drawn or still pending.
struct AuxImageInfo {
  raster::DynamicTag tag = raster::DynamicTag::ImageLuma8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The second image's storage and size: the image's own, or for a pending map
// the word image it will be (a spread map (width × height) × 1, saturating
// at 4,294,967,295, a noise map width × height, both ImageRgba8).
std::optional<AuxImageInfo> second_info(const GpuAuxInputs& aux);
std::optional<AuxImageInfo> mask_info(const GpuAuxInputs& aux);

// The entry of one operation, given the size of the image it receives in the
// batch and the control canvas (the running image with this drawing
// operation and every one before it drawn on the host; present only while
// every operation so far is a drawing operation). Errors: the image model's
// errors of reading an operand or its size or mode, the Merge and Color3DLut
// errors ("GPU Merge requires at least one band", "GPU Merge band dimensions
// do not match", "GPU Color3DLut table contains a non-finite value", ...),
// InternalError "GPU draw operation is missing its control canvas".
CoreResult<GpuAuxInputs> prepare_op_aux_inputs(const ImageOp& op, std::uint32_t width, std::uint32_t height,
                                               const raster::DynamicImage* control_canvas);

// Draws every pending map of `entries`, in order, from the effect generator
// (two draws per pixel for a spread of distance 2 or more, a jump of 2 ×
// width × height draws for distance 1, none for 0; noise as the CPU draws
// it). Errors: those of the generator ("effect RNG lock poisoned", the
// spread's size errors), InternalError "GPU EffectSpread map shape mismatch"
// and "GPU EffectNoise buffer shape mismatch"; the entries drawn before an
// error keep their maps.
std::expected<void, CoreError> draw_effect_maps(std::span<GpuAuxInputs> entries);

// The mean grey a Contrast of the batch blends towards, when the host can
// compute it before the batch: the Contrast must be the batch's only one and
// come first, or second after a PutPixel of a plain colour (written into a
// copy of the input first).
std::optional<std::uint8_t> contrast_midpoint(const raster::DynamicImage& input, std::span<const ImageOp> ops,
                                              ModeName mode);

// The mean grey of one image (the CPU Contrast's degenerate pixel), absent
// for layouts and modes without one and for an image without samples.
std::optional<std::uint8_t> contrast_midpoint_of(const raster::DynamicImage& image, ModeName mode);

// One word per table value: the value in single precision × 16320, rounded
// half away from zero in single precision and saturated to 16 bits, its
// two's-complement pattern in the low half. ValueError "GPU Color3DLut table
// contains a non-finite value" before any word.
CoreResult<std::vector<std::uint32_t>> color3dlut_table_words(std::span<const double> values);

// The LAB table as a word image of 71,874 × 1, built once per process.
SharedPixels lab_table_image();

}  // namespace mavrel::compute::pool_gpu
