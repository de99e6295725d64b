/*
 * Maps each operation's display name to its shader file, WGSL source and executors, and answers
 * lookups from one shared table. build_op_registry first inserts every row of ENTRIES and then
 * attaches the SIMD executors, an order it needs because attaching works only on a key that
 * exists. registry_outcome keeps the built table, or the error that stopped it, for the whole
 * process. The lookup functions all read through it, so callers get pointers into that one table
 * and not copies.
 */
#include "compute/registry.hpp"

#include <array>
#include <string>
#include <utility>

#include "compute/pool_cpu/ops/blur.hpp"
#include "compute/pool_cpu/ops/chops.hpp"
#include "compute/pool_cpu/ops/convert.hpp"
#include "compute/pool_cpu/ops/crop.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/filter.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/geometry_transpose.hpp"
#include "compute/pool_cpu/ops/grayscale.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/rank.hpp"

namespace mavrel::compute {

namespace {

using namespace pool_cpu;

// One row of the constant table below, made of views on string literals that live as long as the
// program. The array length is fixed by OP_REGISTRY_ENTRY_COUNT, so the constant has to change
// with the rows: one row too many does not compile, while one too few leaves a last entry with an
// empty key.
struct EntryRow {
  std::string_view key;
  std::string_view shader_file;
  // Null for an operation without a CPU executor; op_has_cpu tests for exactly that.
  CpuFn cpu_fn;
};

// Every display name in insertion order, with its shader file and CPU
// executor. Shader files are the key in snake case plus ".wgsl", except
// Resize (the nearest-neighbour shader is the entry's own), ConvertLab,
// Filter3x3, Filter5x5, Color3DLut and the ten drawing operations, which
// share "draw.wgsl": 72 distinct files in all. An executor that is not in
// the program yet is nullptr.
constexpr std::array<EntryRow, OP_REGISTRY_ENTRY_COUNT> ENTRIES = {{
    {"Resize", "resize_nearest.wgsl", op_geometry_resize},
    {"Crop", "crop.wgsl", op_geometry_crop},
    {"Rotate", "rotate.wgsl", nullptr},
    {"Transpose", "transpose.wgsl", op_geometry_transpose},
    {"Thumbnail", "thumbnail.wgsl", op_geometry_thumbnail},
    {"Reduce", "reduce.wgsl", op_geometry_reduce},
    {"Convert", "convert.wgsl", op_color_convert},
    {"ConvertLab", "rgb_to_lab.wgsl", op_color_convert_lab},
    {"RemapPalette", "remap_palette.wgsl", op_color_remap_palette},
    {"Filter3x3", "filter_3x3.wgsl", op_filter_filter_3x3},
    {"Filter5x5", "filter_5x5.wgsl", op_filter_filter_5x5},
    {"GaussianBlur", "gaussian_blur.wgsl", op_filter_gaussian_blur},
    {"BoxBlur", "box_blur.wgsl", op_filter_box_blur},
    {"MedianFilter", "median_filter.wgsl", op_filter_median_filter},
    {"MaxFilter", "max_filter.wgsl", op_filter_max_filter},
    {"MinFilter", "min_filter.wgsl", op_filter_min_filter},
    {"RankFilter", "rank_filter.wgsl", op_filter_rank_filter},
    {"Autocontrast", "autocontrast.wgsl", nullptr},
    {"Equalize", "equalize.wgsl", nullptr},
    {"Invert", "invert.wgsl", op_imageops_invert},
    {"Flip", "flip.wgsl", op_imageops_flip},
    {"Mirror", "mirror.wgsl", op_imageops_mirror},
    {"Posterize", "posterize.wgsl", op_imageops_posterize},
    {"Solarize", "solarize.wgsl", op_imageops_solarize},
    {"Grayscale", "grayscale.wgsl", op_imageops_grayscale},
    {"Colorize", "colorize.wgsl", op_imageops_colorize},
    {"Contain", "contain.wgsl", nullptr},
    {"Cover", "cover.wgsl", nullptr},
    {"Fit", "fit.wgsl", nullptr},
    {"Pad", "pad.wgsl", nullptr},
    {"Scale", "scale.wgsl", nullptr},
    {"Expand", "expand.wgsl", nullptr},
    {"CropBorder", "crop_border.wgsl", nullptr},
    {"Add", "add.wgsl", op_chops_add},
    {"Subtract", "subtract.wgsl", op_chops_subtract},
    {"Multiply", "multiply.wgsl", op_chops_multiply},
    {"Screen", "screen.wgsl", op_chops_screen},
    {"Darker", "darker.wgsl", op_chops_darker},
    {"Lighter", "lighter.wgsl", op_chops_lighter},
    {"Difference", "difference.wgsl", op_chops_difference},
    {"Overlay", "overlay.wgsl", nullptr},
    {"HardLight", "hard_light.wgsl", nullptr},
    {"SoftLight", "soft_light.wgsl", nullptr},
    {"AddModulo", "add_modulo.wgsl", op_chops_add_modulo},
    {"SubtractModulo", "subtract_modulo.wgsl", op_chops_subtract_modulo},
    {"LogicalAnd", "logical_and.wgsl", op_chops_logical_and},
    {"LogicalOr", "logical_or.wgsl", op_chops_logical_or},
    {"LogicalXor", "logical_xor.wgsl", op_chops_logical_xor},
    {"Constant", "constant.wgsl", nullptr},
    {"Offset", "offset.wgsl", nullptr},
    {"Duplicate", "duplicate.wgsl", nullptr},
    {"InvertChops", "invert_chops.wgsl", nullptr},
    {"Brightness", "brightness.wgsl", nullptr},
    {"Contrast", "contrast.wgsl", nullptr},
    {"ColorSaturation", "color_saturation.wgsl", nullptr},
    {"Sharpness", "sharpness.wgsl", nullptr},
    {"EffectSpread", "effect_spread.wgsl", nullptr},
    {"Paste", "paste.wgsl", nullptr},
    {"AlphaComposite", "alpha_composite.wgsl", nullptr},
    {"Merge", "merge.wgsl", nullptr},
    {"BlendModule", "blend_module.wgsl", nullptr},
    {"CompositeModule", "composite_module.wgsl", nullptr},
    {"Eval", "eval.wgsl", op_effects_eval},
    {"EffectNoise", "effect_noise.wgsl", nullptr},
    {"Transform", "transform.wgsl", nullptr},
    {"PutPixel", "put_pixel.wgsl", nullptr},
    {"PutData", "put_data.wgsl", nullptr},
    {"Color3DLut", "color_3dlut.wgsl", op_effects_color_3d_lut},
    {"PutAlpha", "put_alpha.wgsl", nullptr},
    {"PutAlphaData", "put_alpha_data.wgsl", nullptr},
    {"ExtractBand", "extract_band.wgsl", nullptr},
    {"DrawLine", "draw.wgsl", nullptr},
    {"DrawRectangle", "draw.wgsl", nullptr},
    {"DrawRoundedRect", "draw.wgsl", nullptr},
    {"DrawEllipse", "draw.wgsl", nullptr},
    {"DrawCircle", "draw.wgsl", nullptr},
    {"DrawPolygon", "draw.wgsl", nullptr},
    {"DrawArc", "draw.wgsl", nullptr},
    {"DrawChord", "draw.wgsl", nullptr},
    {"DrawPieslice", "draw.wgsl", nullptr},
    {"DrawPoint", "draw.wgsl", nullptr},
}};

// Pairs a SIMD executor with the display name of its entry. The name must be spelled as in
// ENTRIES, or the build of the whole registry fails.
struct SimdRow {
  std::string_view key;
  SimdFn fn;
};

// The SIMD executors, attached after every entry exists, point operations
// first. None is part of the program yet.
constexpr std::array<SimdRow, 0> SIMD_ATTACHMENTS = {};

// The WGSL source embedded for a shader file; empty while none is embedded.
constexpr std::string_view embedded_wgsl_source(std::string_view /*shader_file*/) { return {}; }

// Holds the outcome, not just the map, so a failed build is remembered too: later callers get the
// same error and no second attempt is made.
const CoreResult<OpRegistry>& registry_outcome() {
  // The function-local static is the run-once guard: the first caller
  // builds, concurrent callers wait, later callers read without a lock.
  static const CoreResult<OpRegistry> outcome = build_op_registry();
  return outcome;
}

}  // namespace

// Builds a fresh map at each call and touches no shared state; the process-wide copy is made by
// registry_outcome. Either the complete map or an error comes back, not a partly attached one.
CoreResult<OpRegistry> build_op_registry() {
  OpRegistry map;
  // Makes room for all rows up front, so that the map does not have to grow while it is filled.
  map.reserve(ENTRIES.size());
  for (const EntryRow& row : ENTRIES) {
    // The SIMD slot starts as null and is filled only by the second loop. A row without a CPU
    // executor is inserted all the same, so its name and shader can still be found.
    op_registry_insert(map, row.key,
                       OpRegistryEntry{row.shader_file, embedded_wgsl_source(row.shader_file), row.cpu_fn, nullptr});
  }
  for (const SimdRow& row : SIMD_ATTACHMENTS) {
    if (auto attached = attach_simd_op(map, row.key, row.fn); !attached) {
      // The first key that fails ends the build, and the local map is dropped with it.
      return std::unexpected(std::move(attached.error()));
    }
  }
  return map;
}

// A key that is already there has its whole entry replaced, including a SIMD executor attached
// earlier. Inserting again after attach_simd_op therefore loses the attachment unless the new
// entry brings its own.
void op_registry_insert(OpRegistry& map, std::string_view key, OpRegistryEntry entry) {
  map.insert_or_assign(key, entry);
}

// Changes only the SIMD slot of an existing entry, leaving shader and CPU executor alone. An
// unknown key is an error and does not create an entry; a second call for the same key overwrites
// the first executor.
std::expected<void, CoreError> attach_simd_op(OpRegistry& map, std::string_view key, SimdFn fn) {
  const auto it = map.find(key);
  if (it == map.end()) return std::unexpected(CoreError::InternalError("SIMD key not registered: " + std::string(key)));
  it->second.simd_fn = fn;
  return {};
}

CoreResult<const OpRegistry*> op_registry() {
  const CoreResult<OpRegistry>& outcome = registry_outcome();
  // The error is copied, not moved, because the stored outcome is shared by all later callers.
  if (!outcome) return std::unexpected(outcome.error());
  // Points into the function-local static, so the caller does not own the map and must not delete
  // it.
  return &*outcome;
}

// Has three outcomes to tell apart: an error when the registry could not be built, a null pointer
// when the name is unknown, and otherwise the entry. Names must match exactly, so "Crop" is found
// and "crop" is not.
CoreResult<const OpRegistryEntry*> op_registry_lookup(std::string_view name) {
  auto registry = op_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  const auto it = (*registry)->find(name);
  // An unknown name counts as success with a null value, so callers have to test the pointer as
  // well as the result.
  if (it == (*registry)->end()) return nullptr;
  // Stays valid after return because the shared map is const and no entry is added or removed
  // later.
  return &it->second;
}

// Finding the entry is not enough: "Rotate" has a row but a null executor and gives false, while
// "Crop" gives true. A failed registry build is passed on as an error and is not reported as
// false.
CoreResult<bool> op_has_cpu(const ImageOp& op) {
  auto entry = op_registry_lookup(op_kind_name(op.kind()));
  if (!entry) return std::unexpected(std::move(entry.error()));
  return *entry != nullptr && (*entry)->cpu_fn != nullptr;
}

// The same test on the SIMD slot, which is non-null only if the build attached an executor to that
// name.
CoreResult<bool> op_has_simd(const ImageOp& op) {
  auto entry = op_registry_lookup(op_kind_name(op.kind()));
  if (!entry) return std::unexpected(std::move(entry.error()));
  return *entry != nullptr && (*entry)->simd_fn != nullptr;
}

}  // namespace mavrel::compute
