#pragma once
// Operand, mask and paste plans as the planner reads them: the planner's view
// of an image at one point of a pipeline, and whether a channel operation's
// second image fits it. The plans themselves (modes, masks, paste regions,
// merge bands) live in ops/operand_plan.hpp, where the SIMD executors read
// them too; they are named here in the compute namespace as well.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compute/native_layout.hpp"
#include "compute/op.hpp"
#include "ops/operand_plan.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute {

using ops::check_second_image;
using ops::clip_paste_rect;
using ops::ClipRect;
using ops::MaskKind;
using ops::MaskLayout;
using ops::mask_matches;
using ops::merge_bands_are_luma;
using ops::mode_band_count;
using ops::ModeDescriptor;
using ops::operand_has_size;
using ops::operand_mode;
using ops::operand_size;
using ops::PasteKind;
using ops::PastePlan;
using ops::resolve_mode;
using ops::simd_layout_for_mode;

// The image as the planner expects it at one point of a pipeline.
struct PlannerState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  StorageClass storage = StorageClass::L8;
  // The mode name; none: the plain mode of the storage class.
  std::optional<std::string> mode;
};

// Whether a channel operation's second image fits the state: the state in
// the colour layout set, an operand with as many bands as the state's bytes
// per pixel, and the same size.
bool check_chops_operand(const PlannerState& state, const SharedImage& image);

}  // namespace mavrel::compute
