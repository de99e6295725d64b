#pragma once
// How one dispatch of a batch step binds its buffers and sizes its grid:
// the binding of each slot from the program's row (plan/programs.hpp) or by
// binding count (default layouts), the workgroup grid by the row's rule,
// and whether the dispatch produces a new current image (the ping-pong
// flag). Pure rules over the rows, sizes and the plan's precomputed grids;
// the encoder applies them to the working set's buffers. A program is named
// by its variant name, as its pipeline entry knows it.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/plan/programs.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

// The binding of every slot of a program with `binding_count` bindings and
// the derived layout flags.
BindingRoles binding_roles(std::string_view variant_name, std::uint32_t binding_count, bool binding0_writable,
                           bool binding1_writable, bool is_alpha_composite);

// Whether a horizontal resize pass (it binds the horizontal coefficient range).
bool is_horizontal_resize_variant(std::string_view variant_name);

// Whether a separable resize pass, of either axis (it binds a coefficient
// range, and its step reads no lookup table).
bool is_resize_pass_variant(std::string_view variant_name);

// The plan's precomputed grids (absent when the plan has none).
struct PlanGrids {
  std::optional<WorkgroupGrid> expand;
  std::optional<WorkgroupGrid> transform_l;
  std::optional<WorkgroupGrid> cover_output;
  std::optional<WorkgroupGrid> cover_intermediate;
  std::optional<WorkgroupGrid> packed_rgb;
  std::optional<WorkgroupGrid> packed_la;
};

// The grid of one dispatch of `variant_name` reading in_w x in_h and writing
// out_w x out_h. Errors: the limit checks' ValueErrors; InternalError for a
// missing precomputed grid ("packed-RGB point shader has no checked output
// plan", ...).
CoreResult<WorkgroupGrid> dispatch_grid(std::string_view variant_name, std::uint32_t in_w, std::uint32_t in_h,
                                        std::uint32_t out_w, std::uint32_t out_h, const PlanGrids& grids,
                                        std::uint32_t max_workgroups);

// Whether the dispatch leaves the current image where it is (the in-place
// AlphaComposite, the histogram clear and gather, the table programs).
bool dispatch_keeps_current_image(std::string_view variant_name, bool is_alpha_composite);

}  // namespace mavrel::compute::pool_gpu
