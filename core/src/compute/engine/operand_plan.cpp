/*
 * Decides whether a second image fits a channel operation, comparing band counts first and size
 * last, and refuses when either count cannot be determined.
 */
#include "compute/engine/operand_plan.hpp"

namespace mavrel::compute {

bool check_chops_operand(const PlannerState& state, const SharedImage& image) {
  const auto c = layout_set_channels(LayoutSet::Colour, state.storage, state.mode);
  if (!c) return false;
  const auto mode = operand_mode(image);
  if (!mode) return false;
  const auto bands = mode_band_count(*mode);
  if (!bands || *bands != *c) return false;
  return operand_has_size(image, state.width, state.height);
}

}  // namespace mavrel::compute
