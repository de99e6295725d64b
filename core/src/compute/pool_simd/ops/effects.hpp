#pragma once
// SIMD executors of the two random effects (EffectNoise, EffectSpread) and
// of the 3D colour lookup table. The effects draw from the process's one
// effect generator through the CPU back end's kernels, so that the pixels
// and the generator state left behind are the same on either back end.
#include <array>
#include <cstdint>

#include "compute/pool_simd/ops/frame.hpp"
#include "image/modes/mode.hpp"

namespace mavrel::compute::pool_simd {

// EffectNoise: any layout with pixels and a finite sigma.
ExecutorResult simd_effect_noise(const DynamicImage& image, const ImageOp& op, ModeName mode);
// EffectSpread: the Geometry layout set with exactly width × height ×
// channels bytes. Distance 0 is a copy ("native-copy"), distance 1 a copy
// after the generator's jump ("native-identity").
ExecutorResult simd_effect_spread(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Whether SIMD applies the 3D table natively: the mode (when given) names
// the table's input mode; input "RGB" on RGB storage or "RGBA"/"CMYK" on RGBA
// storage; target "RGB", "RGBA" or "CMYK" with at least as many channels as
// the table; every side 2 to 65; 3 or 4 channels; the table holding exactly
// channels × the three sides values; width × height × input bytes per pixel
// equal to the sample count; at least 8 pixels.
bool color3dlut_simd_supported(DynamicTag tag, std::uint32_t width, std::uint32_t height, std::uint64_t samples,
                               const std::array<std::uint32_t, 3>& size, std::uint64_t table_length,
                               std::uint32_t channels, image::PixelMode input, image::PixelMode target,
                               ModeName mode);

ExecutorResult simd_color_3d_lut(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_simd
