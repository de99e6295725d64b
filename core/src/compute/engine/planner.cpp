/*
 * Predicts what pending operations will do by folding them over a small description of the image
 * instead of its pixels. The SIMD plan checks each operation against the state left by those
 * before it, then advances that state. The size plan is a lighter fold that carries only width and
 * height and uses a separate rule from the kind table.
 */
#include "compute/engine/planner.hpp"

#include "compute/engine/op_kinds.hpp"
#include "compute/engine/output_mode.hpp"
#include "compute/engine/registry.hpp"
#include "compute/engine/simd_accept.hpp"

namespace mavrel::compute {

using image::ImageSize;

std::optional<PlannerState> planner_state_after(const PlannerState& state, const ImageOp& op) {
  const OpKindDescriptor& row = op_kind(op.kind());
  // The rules work on copies, so the caller's state stays unchanged when one of them gives up. A
  // row without a size or storage rule leaves that part as it was.
  PlannerState next = state;
  ImageSize size{state.width, state.height};
  if (row.pipeline_size && !row.pipeline_size(size, op)) return std::nullopt;
  if (row.pipeline_storage && !row.pipeline_storage(next.storage, op)) return std::nullopt;
  next.width = size.width;
  next.height = size.height;
  next.mode = op_output_mode_with_operands(
      op, state.mode ? std::optional<std::string_view>(*state.mode) : std::optional<std::string_view>());
  return next;
}

const ImageOp* plan_pipeline_with(support::FunctionRef<CoreResult<bool>(const ImageOp&)> has_simd,
                                  const raster::DynamicImage& raster, std::span<const ImageOp> ops,
                                  std::optional<std::string_view> mode) {
  PlannerState state;
  state.width = raster.width();
  state.height = raster.height();
  state.storage = storage_class_of(raster.tag());
  // The mode as the back end will take it: as given.
  if (mode) state.mode = std::string(*mode);

  for (const ImageOp& op : ops) {
    const auto has = has_simd(op);
    if (!has || !*has) return &op;
    // Acceptance is judged on the state before the operation, so the state may advance only
    // afterwards. The returned pointer refers into the caller's list and lives no longer than it.
    if (!simd_accepts(state, op)) return &op;
    auto next = planner_state_after(state, op);
    if (!next) return nullptr;
    state = std::move(*next);
  }
  return nullptr;
}

const ImageOp* plan_pipeline(const raster::DynamicImage& raster, std::span<const ImageOp> ops,
                             std::optional<std::string_view> mode) {
  return plan_pipeline_with([](const ImageOp& op) { return op_has_simd(op); }, raster, ops, mode);
}

CoreResult<std::optional<ImageSize>> compute_planned_size(const image::CoreImage& parent,
                                                          std::span<const ImageOp> ops) {
  auto parent_size = parent.size();
  if (!parent_size) return std::unexpected(std::move(parent_size.error()));
  // A failed parent size is an error, whereas an operation of unpredictable size gives a
  // successful result holding none.
  return planned_size_after(*parent_size, ops);
}

std::optional<ImageSize> planned_size_after(ImageSize size, std::span<const ImageOp> ops) {
  for (const ImageOp& op : ops) {
    const auto rule = op_kind(op.kind()).planned_size;
    // Each rule receives the size left by the previous operations; a missing rule means the size
    // does not change.
    if (rule && !rule(size, op)) return std::nullopt;
  }
  return size;
}

}  // namespace mavrel::compute
