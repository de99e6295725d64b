#pragma once
// How one dispatch of a batch step binds its buffers and sizes its grid:
// the binding of each slot by variant name (named layouts) or by binding
// count (default layouts), the workgroup grid by variant name, and whether
// the dispatch produces a new current image (the ping-pong flag). Pure
// rules over names, sizes and the plan's precomputed grids; the encoder
// applies them to the working set's buffers.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "compute/pool_gpu/host/host_types.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

// What a binding slot is bound to.
enum class BindRole : std::uint8_t {
  Current,       // the image buffer holding the current image
  Other,         // the other image buffer (the dispatch's output)
  Params,        // the step's parameter range
  Aux1,          // step_img2: its range of the batch buffer, or the whole working buffer
  Aux2,          // step_img3
  Aux3,          // step_lut
  Histogram,     // the working set's histogram buffer
  Lut,           // the working set's table buffer
  Coefficients,  // the step's horizontal or vertical coefficient range
};

struct BindingRoles {
  std::uint32_t count = 0;
  std::array<BindRole, 5> roles{};
};

// The binding of every slot of a program with `binding_count` bindings and
// the derived layout flags.
BindingRoles binding_roles(std::string_view variant_name, std::uint32_t binding_count, bool binding0_writable,
                           bool binding1_writable, bool is_alpha_composite);

// Whether a horizontal resize pass (it binds the horizontal coefficient range).
bool is_horizontal_resize_variant(std::string_view variant_name);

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
