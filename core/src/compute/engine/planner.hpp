#pragma once
// The SIMD pipeline planner and the planned size of a lazy image: two
// predictions about pending operations made without touching pixels.
//
// plan_pipeline walks an operation list the way the SIMD back end would run
// it, carrying the size, storage class and mode the image will have at each
// operation, and names the first operation that the SIMD kernels cannot run
// there. The pipeline runner asks it before a pipeline requested on the SIMD
// back end runs, so that a refusal fails the run before any pixel work.
//
// compute_planned_size tells the size a lazy image will have once its
// operations have run, from its parent's size alone; operations whose result
// size depends on other images leave it unknown.
#include <optional>
#include <span>
#include <string_view>

#include "compute/op.hpp"
#include "compute/engine/operand_plan.hpp"
#include "support/error.hpp"
#include "image/image.hpp"
#include "raster/dynamic.hpp"
#include "support/function_ref.hpp"

namespace mavrel::compute {

// The first operation of `ops` that the SIMD back end cannot run natively on
// `raster` (read for its variant and size only) of mode `mode`, or nullptr
// when it can run them all. Never fails: a registry error counts as a
// refusal of the operation looked at. Planning stops with nullptr (the rest
// counts as supported) where the size after an accepted operation cannot be
// computed.
const ImageOp* plan_pipeline(const raster::DynamicImage& raster, std::span<const ImageOp> ops,
                             std::optional<std::string_view> mode);

// The same with the question "does the SIMD back end hold a kernel for this
// operation at all" answered by `has_simd` instead of the registry.
const ImageOp* plan_pipeline_with(support::FunctionRef<CoreResult<bool>(const ImageOp&)> has_simd,
                                  const raster::DynamicImage& raster, std::span<const ImageOp> ops,
                                  std::optional<std::string_view> mode);

// The state after an accepted operation, or none when planning stops there.
std::optional<PlannerState> planner_state_after(const PlannerState& state, const ImageOp& op);

// The size of a lazy image over `parent` after `ops` (its flattened chain):
// the parent's size error unchanged, none when the plan cannot tell, or the
// size.
CoreResult<std::optional<image::ImageSize>> compute_planned_size(const image::CoreImage& parent,
                                                                 std::span<const ImageOp> ops);

// The size after `ops` of an image of size `size`, or none when the plan
// cannot tell: the fold of compute_planned_size from a known size.
std::optional<image::ImageSize> planned_size_after(image::ImageSize size, std::span<const ImageOp> ops);

}  // namespace mavrel::compute
