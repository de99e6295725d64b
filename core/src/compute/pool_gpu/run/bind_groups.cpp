#include "compute/pool_gpu/run/bind_groups.hpp"

#include <algorithm>
#include <initializer_list>

#include "compute/pool_gpu/plan/dispatch_grids.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

BindingRoles roles_in_order(std::initializer_list<BindRole> roles) {
  BindingRoles r;
  r.count = static_cast<std::uint32_t>(roles.size());
  std::copy(roles.begin(), roles.end(), r.roles.begin());
  return r;
}

bool is_resize_pass(std::string_view name) {
  return name_in(name, {"__internal_resize_h", "__internal_resize_v", "__internal_resize_v_pad_rgbx",
    "__internal_resize_h_pad_luma_packed", "__internal_resize_v_pad_luma_packed",
    "__internal_resize_h_cover_native_packed", "__internal_resize_v_cover_native_packed"});
}

CoreError missing_grid(std::string_view text) { return CoreError::InternalError(std::string(text)); }

WorkgroupGrid grid_of_16(std::uint32_t w, std::uint32_t h) {
  return {static_cast<std::uint32_t>((std::uint64_t{w} + 15) / 16), static_cast<std::uint32_t>((std::uint64_t{h} + 15) / 16)};
}

}  // namespace

BindingRoles binding_roles(std::string_view name, std::uint32_t count, bool binding0_writable, bool binding1_writable,
                           bool is_alpha_composite) {
  using R = BindRole;
  if (is_resize_pass(name)) return roles_in_order({R::Current, R::Other, R::Params, R::Coefficients});
  if (name_in(name, {"__internal_equalize_lut", "__internal_autocontrast_lut"})) {
    return roles_in_order({R::Histogram, R::Lut, R::Params});
  }
  if (name_in(name, {"__internal_histogram_clear", "__internal_equalize_histogram_l_packed"})) {
    return roles_in_order({R::Current, R::Histogram, R::Params});
  }
  if (name_in(name, {"__internal_histogram_remap", "__internal_histogram_remap_rgb_packed"})) {
    return roles_in_order({R::Current, R::Other, R::Params, R::Lut});
  }
  if (name_in(name, {"__internal_equalize_histogram", "__internal_equalize_histogram_rgb_packed"})) {
    return roles_in_order({R::Current, R::Aux2, R::Histogram, R::Params});
  }
  switch (count) {
    case 2:
      return binding0_writable ? roles_in_order({R::Other, R::Params}) : roles_in_order({R::Current, R::Other});
    case 3:
      return is_alpha_composite ? roles_in_order({R::Aux1, R::Current, R::Params}) : roles_in_order({R::Current, R::Other, R::Params});
    case 4:
      return binding1_writable ? roles_in_order({R::Current, R::Other, R::Params, R::Aux3})
                               : roles_in_order({R::Current, R::Aux1, R::Other, R::Params});
    case 5:
      return roles_in_order({R::Current, R::Aux1, R::Aux2, R::Other, R::Params});
    default:
      return count >= 3 ? roles_in_order({R::Current, R::Other, R::Params}) : roles_in_order({R::Current, R::Other});
  }
}

bool is_horizontal_resize_variant(std::string_view name) {
  return name_in(name, {"__internal_resize_h", "__internal_resize_h_pad_luma_packed",
                      "__internal_resize_h_cover_native_packed"});
}

CoreResult<WorkgroupGrid> dispatch_grid(std::string_view name, std::uint32_t in_w, std::uint32_t in_h,
                                        std::uint32_t out_w, std::uint32_t out_h, const PlanGrids& grids,
                                        std::uint32_t max) {
  if (name == "Expand" && grids.expand) return *grids.expand;
  if (name_in(name, {"Constant", "Grayscale", "ExtractBand"})) return check_channel_extraction_limits(out_w, out_h, max);
  if (name_in(name, {"__internal_blur_h", "__internal_blur_v"})) return grid16_dispatch(out_w, out_h, max);
  if (name == "__internal_resize_h") return grid_of_16(out_w, in_h);
  if (name_in(name, {"__internal_resize_v", "__internal_resize_v_pad_rgbx"})) return grid_of_16(out_w, out_h);
  if (name_in(name, {"__internal_equalize_lut", "__internal_autocontrast_lut", "__internal_histogram_clear"})) {
    return WorkgroupGrid{1, 1};
  }
  if (name_in(name, {"__internal_equalize_histogram", "__internal_equalize_histogram_l_packed",
                   "__internal_equalize_histogram_rgb_packed"})) {
    const std::uint64_t pixels = std::uint64_t{in_w} * in_h;
    if (pixels == 0) return WorkgroupGrid{1, 1};
    return WorkgroupGrid{static_cast<std::uint32_t>(std::min<std::uint64_t>((pixels + 4095) / 4096, 256)), 1};
  }
  if (name_in(name, {"__internal_pad_la_packed", "__internal_blur_h_la_packed", "__internal_blur_v_la_packed",
                   "__internal_filter_5x5_la_packed", "__internal_max_filter_3x3_la_packed",
                   "__internal_min_filter_3x3_la_packed", "__internal_rank_filter_3x3_la_packed"})) {
    return packed_la_dispatch(out_w, out_h, max);
  }
  if (name_in(name, {"__internal_median_filter_3x3_la_packed", "__internal_filter_3x3_la_binomial_packed"})) {
    return packed_la_dispatch(in_w, in_h, max);
  }
  if (name_in(name, {"__internal_pad_luma_packed", "__internal_blur_h_luma_packed", "__internal_blur_v_luma_packed"})) {
    return packed_luma_dispatch(out_w, out_h, max);
  }
  if (name_in(name, {"__internal_point_luma_packed", "__internal_put_data_luma_packed", "__internal_filter_5x5_luma_packed",
                   "__internal_equalize_remap_l_packed", "__internal_max_filter_3x3_luma_packed",
                   "__internal_min_filter_3x3_luma_packed", "__internal_median_filter_3x3_luma_packed",
                   "__internal_rank_filter_3x3_luma_packed", "__internal_rank_filter_9x9_luma_packed",
                   "__internal_rank_filter_9x9_luma_row_packed"})) {
    return packed_luma_dispatch(in_w, in_h, max);
  }
  if (name == "__internal_sharpness_l_native") {
    auto s = sharpness_dispatch(out_w, out_h, max);
    if (!s) return std::unexpected(s.error());
    return s->grid;
  }
  if (name == "__internal_resize_h_pad_luma_packed") return packed_l_resize_dispatch(out_w, in_h, max);
  if (name == "__internal_resize_v_pad_luma_packed") return packed_l_resize_dispatch(out_w, out_h, max);
  if (name_in(name, {"__internal_point_rgb_packed", "__internal_blur_h_rgb_packed", "__internal_blur_v_rgb_packed",
                   "__internal_min_filter_3x3_rgb_packed", "__internal_max_filter_3x3_rgb_packed",
                   "__internal_median_filter_3x3_rgb_packed", "__internal_histogram_remap_rgb_packed"})) {
    if (!grids.packed_rgb) return std::unexpected(missing_grid("packed-RGB point shader has no checked output plan"));
    return *grids.packed_rgb;
  }
  if (name == "__internal_transform_rgb_nearest_packed") {
    if (!grids.packed_rgb) return std::unexpected(missing_grid("packed-RGB Transform shader has no checked output plan"));
    return *grids.packed_rgb;
  }
  if (name == "__internal_transform_l_nearest_packed") {
    if (!grids.transform_l) return std::unexpected(missing_grid("packed-L Transform shader has no checked output plan"));
    return *grids.transform_l;
  }
  if (name == "__internal_transform_la_nearest_packed") {
    if (!grids.packed_la) return std::unexpected(missing_grid("packed-LA Transform shader has no checked output plan"));
    return *grids.packed_la;
  }
  if (name == "__internal_resize_h_cover_native_packed") {
    if (!grids.cover_intermediate) {
      return std::unexpected(missing_grid("packed native-L Cover intermediate has no dispatch plan"));
    }
    return *grids.cover_intermediate;
  }
  if (name == "__internal_resize_v_cover_native_packed") {
    if (!grids.cover_output) return std::unexpected(missing_grid("packed native-L Cover output has no dispatch plan"));
    return *grids.cover_output;
  }
  return grid_of_16(out_w, out_h);
}

bool dispatch_keeps_current_image(std::string_view name, bool is_alpha_composite) {
  return is_alpha_composite ||
         name_in(name, {"__internal_histogram_clear", "__internal_equalize_histogram",
                      "__internal_equalize_histogram_l_packed", "__internal_equalize_histogram_rgb_packed",
                      "__internal_equalize_lut", "__internal_autocontrast_lut"});
}

}  // namespace mavrel::compute::pool_gpu
