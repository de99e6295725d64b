/*
 * Maps the name of a native kernel variant to its WGSL file and embedded source. One constant
 * table holds the pairs, and native_kernel_variant finds a row by binary search, so the order of
 * the table is part of the lookup. Callers can walk the same rows through the returned span, which
 * stays valid because the table is static.
 */
#include "compute/pool_gpu/native/native_variants.hpp"

#include <algorithm>
#include <string>

#include "compute/engine/shader_table.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

// Rows must stay in byte order of the name or the binary search misses them. Capitals sort before
// the underscore, so the __internal_ names come after Transpose. Two names may share a file:
// InvertNativeBytes and Solarize both load solarize.wgsl.
constexpr InternalVariantName NATIVE[] = {
    {"AddModulo", "add_modulo.wgsl"},
    {"AlphaComposite", "alpha_composite.wgsl"},
    {"BlendModule", "blend_module.wgsl"},
    {"BrightnessNativeBytes", "brightness_native.wgsl"},
    {"Darker", "darker.wgsl"},
    {"Difference", "difference.wgsl"},
    {"DuplicateNativeBytes", "duplicate.wgsl"},
    {"HardLight", "hard_light.wgsl"},
    {"InvertNativeBytes", "solarize.wgsl"},
    {"Lighter", "lighter.wgsl"},
    {"LogicalAnd", "logical_and.wgsl"},
    {"LogicalOr", "logical_or.wgsl"},
    {"LogicalXor", "logical_xor.wgsl"},
    {"Multiply", "multiply.wgsl"},
    {"Overlay", "overlay.wgsl"},
    {"PosterizeNativeBytes", "posterize.wgsl"},
    {"PutAlphaDataNativeRGB", "put_alpha_data_native_rgb.wgsl"},
    {"PutAlphaDataNativeRGBA", "put_alpha_data_native_rgba.wgsl"},
    {"PutAlphaNativeLA", "put_alpha_native_la.wgsl"},
    {"PutAlphaNativePA", "put_alpha_native_la.wgsl"},
    {"PutAlphaNativeRGB", "put_alpha_native_rgb.wgsl"},
    {"Screen", "screen.wgsl"},
    {"SoftLight", "soft_light.wgsl"},
    {"Solarize", "solarize.wgsl"},
    {"SubtractModulo", "subtract_modulo.wgsl"},
    {"Transpose", "transpose.wgsl"},
    {"__internal_composite_native", "composite_native.wgsl"},
    {"__internal_crop_native_rgb", "crop_native_rgb.wgsl"},
    {"__internal_flip_native_byte_rows", "flip_native_byte_rows.wgsl"},
    {"__internal_merge_native_rgb_luma", "merge.wgsl"},
    {"__internal_multiply_screen", "multiply_screen.wgsl"},
    {"__internal_pad_hsv_native_rgb", "pad_hsv_native_rgb.wgsl"},
    {"__internal_paste_native_bytes", "paste_native_bytes.wgsl"},
    {"__internal_paste_native_masked_l", "paste_native_masked_l.wgsl"},
    {"__internal_paste_native_masked_la", "paste_native_masked_la.wgsl"},
    {"__internal_paste_native_masked_pa", "paste_native_masked_pa.wgsl"},
    {"__internal_paste_native_masked_rgb", "paste_native_masked_rgb.wgsl"},
    {"__internal_paste_native_masked_rgba", "paste_native_masked_rgba.wgsl"},
    {"__internal_paste_native_rgb_to_rgba", "paste_native_rgb_to_rgba.wgsl"},
    {"__internal_transpose_rgb", "transpose_rgb.wgsl"},
    {"__internal_transpose_rgb_tiled", "transpose_rgb_tiled.wgsl"},
};

}  // namespace

std::span<const InternalVariantName> native_kernel_variant_names() { return NATIVE; }

GpuShaderVariant native_kernel_variant(std::string_view name) {
  // lower_bound gives the first row whose name is not less than the wanted one, which need not be
  // equal: "Blur" would land on BrightnessNativeBytes.
  const auto it = std::lower_bound(std::begin(NATIVE), std::end(NATIVE), name,
                                   [](const InternalVariantName& row, std::string_view n) { return row.name < n; });
  // The end check comes first because a name past the last row leaves nothing to dereference.
  if (it == std::end(NATIVE) || it->name != name) {
    throw InvariantFailure("GPU native kernel variant is not known: " + std::string(name));
  }
  return GpuShaderVariant{it->name, it->file, embedded_wgsl_source(it->file)};
}

}  // namespace mavrel::compute::pool_gpu
