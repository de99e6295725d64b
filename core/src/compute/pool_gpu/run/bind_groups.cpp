/*
 * Turns a program's variant name into its slot roles, its workgroup grid and its place in the
 * ping-pong, looking up the program's row afresh in each call. A name without a row still gets an
 * answer: roles by binding count, 16 x 16 tiles and the Pass family. Nothing is stored between
 * calls, so grids that need planning must already be in PlanGrids when dispatch_grid runs.
 */
#include "compute/pool_gpu/run/bind_groups.hpp"

#include <algorithm>
#include <initializer_list>

#include "compute/pool_gpu/plan/dispatch_grids.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

// The list must fit the roles array, as the copy checks no bound; the lists in this code have at
// most five entries.
BindingRoles roles_in_order(std::initializer_list<BindRole> roles) {
  BindingRoles r;
  r.count = static_cast<std::uint32_t>(roles.size());
  std::copy(roles.begin(), roles.end(), r.roles.begin());
  return r;
}

CoreError missing_grid(std::string_view text) { return CoreError::InternalError(std::string(text)); }

// Rounds up, so 17 pixels take 2 groups and 0 take none. The sum is made in 64 bits so that sizes
// near the 32-bit limit do not wrap. No device maximum is applied here.
WorkgroupGrid grid_of_16(std::uint32_t w, std::uint32_t h) {
  return {static_cast<std::uint32_t>((std::uint64_t{w} + 15) / 16), static_cast<std::uint32_t>((std::uint64_t{h} + 15) / 16)};
}

CoreResult<WorkgroupGrid> planned(const std::optional<WorkgroupGrid>& grid, std::string_view missing) {
  if (!grid) return std::unexpected(missing_grid(missing));
  return *grid;
}

// An unknown name counts as Pass, which makes the resize and histogram tests below false for it.
ProgramFamily family_of(std::string_view name) {
  const GpuProgramRow* row = find_program_row(name);
  return row ? row->family : ProgramFamily::Pass;
}

}  // namespace

BindingRoles binding_roles(std::string_view name, std::uint32_t count, bool binding0_writable, bool binding1_writable,
                           bool is_alpha_composite) {
  using R = BindRole;
  // A row with no bindings listed falls through to the default layouts. There each flag matters
  // for one count only: binding0_writable for 2, is_alpha_composite for 3 and binding1_writable
  // for 4.
  if (const GpuProgramRow* row = find_program_row(name); row && row->binds.count != 0) return row->binds;
  switch (count) {
    case 2:
      // With a writable first slot the program binds no current image, only its target and its
      // parameters.
      return binding0_writable ? roles_in_order({R::Other, R::Params}) : roles_in_order({R::Current, R::Other});
    case 3:
      // The composite has no Other slot, which agrees with dispatch_keeps_current_image leaving
      // the current image in place for it.
      return is_alpha_composite ? roles_in_order({R::Aux1, R::Current, R::Params}) : roles_in_order({R::Current, R::Other, R::Params});
    case 4:
      return binding1_writable ? roles_in_order({R::Current, R::Other, R::Params, R::Aux3})
                               : roles_in_order({R::Current, R::Aux1, R::Other, R::Params});
    case 5:
      return roles_in_order({R::Current, R::Aux1, R::Aux2, R::Other, R::Params});
    default:
      // Counts of 0 and 1 get two roles and counts above 5 get three, so the returned count can
      // differ from the one passed in.
      return count >= 3 ? roles_in_order({R::Current, R::Other, R::Params}) : roles_in_order({R::Current, R::Other});
  }
}

bool is_horizontal_resize_variant(std::string_view name) { return family_of(name) == ProgramFamily::ResizeHorizontal; }

bool is_resize_pass_variant(std::string_view name) {
  const ProgramFamily f = family_of(name);
  return f == ProgramFamily::ResizeHorizontal || f == ProgramFamily::ResizeVertical;
}

CoreResult<WorkgroupGrid> dispatch_grid(std::string_view name, std::uint32_t in_w, std::uint32_t in_h,
                                        std::uint32_t out_w, std::uint32_t out_h, const PlanGrids& grids,
                                        std::uint32_t max) {
  const GpuProgramRow* row = find_program_row(name);
  using G = GridRule;
  switch (row ? row->grid : G::Tiles16) {
    case G::Tiles16:
    case G::Kernel:
      return grid_of_16(out_w, out_h);
    case G::ResizeRows16:
      // The horizontal pass has the new width but still the source's height: 100 x 50 resized to
      // 40 x 20 needs 3 x 4 groups here.
      return grid_of_16(out_w, in_h);
    case G::Limited16:
      return grid16_dispatch(out_w, out_h, max);
    case G::Single:
      return WorkgroupGrid{1, 1};
    case G::HistogramGather: {
      const std::uint64_t pixels = std::uint64_t{in_w} * in_h;
      // Without this an empty image would get a grid of zero groups.
      if (pixels == 0) return WorkgroupGrid{1, 1};
      // One group per 4,096 pixels, rounded up: 640 x 480 gives 75. Above 1,044,480 pixels the
      // count stays at 256.
      return WorkgroupGrid{static_cast<std::uint32_t>(std::min<std::uint64_t>((pixels + 4095) / 4096, 256)), 1};
    }
    case G::PackedLaOutput:
      return packed_la_dispatch(out_w, out_h, max);
    case G::PackedLaInput:
      return packed_la_dispatch(in_w, in_h, max);
    case G::PackedLumaOutput:
      return packed_luma_dispatch(out_w, out_h, max);
    case G::PackedLumaInput:
      return packed_luma_dispatch(in_w, in_h, max);
    case G::SharpnessL: {
      // The sharpness plan holds more than the grid; only its grid is passed on, and its limit
      // error is returned unchanged.
      auto s = sharpness_dispatch(out_w, out_h, max);
      if (!s) return std::unexpected(s.error());
      return s->grid;
    }
    case G::PackedLResizeRows:
      // As in the unpacked rows pass, the height is the source's, because the vertical pass has
      // not run yet.
      return packed_l_resize_dispatch(out_w, in_h, max);
    case G::PackedLResizeOutput:
      return packed_l_resize_dispatch(out_w, out_h, max);
    case G::PackedRgbPlan:
      // These grids were fitted to the device when planned, so an absent one is an internal error
      // and is not replaced by a default tiling.
      return planned(grids.packed_rgb, "packed-RGB point shader has no checked output plan");
    case G::PackedRgbTransformPlan:
      return planned(grids.packed_rgb, "packed-RGB Transform shader has no checked output plan");
    case G::PackedLTransformPlan:
      return planned(grids.transform_l, "packed-L Transform shader has no checked output plan");
    case G::PackedLaTransformPlan:
      return planned(grids.packed_la, "packed-LA Transform shader has no checked output plan");
    case G::CoverIntermediatePlan:
      return planned(grids.cover_intermediate, "packed native-L Cover intermediate has no dispatch plan");
    case G::CoverOutputPlan:
      return planned(grids.cover_output, "packed native-L Cover output has no dispatch plan");
    case G::ExpandPlan:
      // Unlike the other planned grids, an absent expand grid is valid and means plain tiles.
      return grids.expand ? *grids.expand : grid_of_16(out_w, out_h);
    case G::ChannelExtraction:
      return check_channel_extraction_limits(out_w, out_h, max);
  }
  return grid_of_16(out_w, out_h);
}

bool dispatch_keeps_current_image(std::string_view name, bool is_alpha_composite) {
  return is_alpha_composite || family_of(name) == ProgramFamily::Histogram;
}

}  // namespace mavrel::compute::pool_gpu
