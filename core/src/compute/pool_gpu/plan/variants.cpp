#include "compute/pool_gpu/plan/variants.hpp"

#include <algorithm>
#include <string>

#include "compute/engine/pipeline_fusions.hpp"
#include "compute/engine/registry.hpp"
#include "compute/engine/shader_table.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/proofs/transform_proof.hpp"
#include "compute/pool_gpu/runtime/pipeline_cache.hpp"
#include "image/image.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

using K = ImageOpKind;

// Name and file of every internal variant; a file serves several names
// where one program runs in more than one role.
constexpr InternalVariantName INTERNAL[] = {
    {"__internal_alpha_composite_mirror", "alpha_composite_mirror.wgsl"},
    {"__internal_autocontrast_lut", "autocontrast_cutoff.wgsl"},
    {"__internal_blur_h", "box_blur_h.wgsl"},
    {"__internal_blur_h_la_packed", "box_blur_h_la_packed.wgsl"},
    {"__internal_blur_h_luma_packed", "box_blur_h_luma_packed.wgsl"},
    {"__internal_blur_h_rgb_packed", "box_blur_h_rgb_packed.wgsl"},
    {"__internal_blur_v", "box_blur_v.wgsl"},
    {"__internal_blur_v_la_packed", "box_blur_v_la_packed.wgsl"},
    {"__internal_blur_v_luma_packed", "box_blur_v_luma_packed.wgsl"},
    {"__internal_blur_v_rgb_packed", "box_blur_v_rgb_packed.wgsl"},
    {"__internal_duplicate_native_bytes", "duplicate.wgsl"},
    {"__internal_equalize_histogram", "equalize_histogram.wgsl"},
    {"__internal_equalize_histogram_l_packed", "equalize_histogram_l_packed.wgsl"},
    {"__internal_equalize_histogram_rgb_packed", "equalize_histogram_rgb_packed.wgsl"},
    {"__internal_equalize_lut", "equalize_cdf.wgsl"},
    {"__internal_equalize_remap_l_packed", "equalize_remap_l_packed.wgsl"},
    {"__internal_filter_3x3_la_binomial_packed", "filter_3x3_la_binomial_packed.wgsl"},
    {"__internal_filter_5x5_la_packed", "filter_5x5_la_packed.wgsl"},
    {"__internal_filter_5x5_luma_packed", "filter_5x5_luma_packed.wgsl"},
    {"__internal_histogram_clear", "histogram_clear.wgsl"},
    {"__internal_histogram_remap", "point_op.wgsl"},
    {"__internal_histogram_remap_rgb_packed", "point_rgb_packed.wgsl"},
    {"__internal_max_filter_3x3_la_packed", "max_filter_3x3_la_packed.wgsl"},
    {"__internal_max_filter_3x3_luma_packed", "max_filter_3x3_luma_packed.wgsl"},
    {"__internal_max_filter_3x3_rgb_packed", "max_filter_3x3_rgb_packed.wgsl"},
    {"__internal_median_filter_3x3", "median_filter_3x3.wgsl"},
    {"__internal_median_filter_3x3_la_packed", "median_filter_3x3_la_packed.wgsl"},
    {"__internal_median_filter_3x3_luma_packed", "median_filter_3x3_luma_packed.wgsl"},
    {"__internal_median_filter_3x3_rgb_packed", "median_filter_3x3_rgb_packed.wgsl"},
    {"__internal_min_filter_3x3_la_packed", "min_filter_3x3_la_packed.wgsl"},
    {"__internal_min_filter_3x3_luma_packed", "min_filter_3x3_luma_packed.wgsl"},
    {"__internal_min_filter_3x3_rgb_packed", "min_filter_3x3_rgb_packed.wgsl"},
    {"__internal_multiply_screen", "multiply_screen.wgsl"},
    {"__internal_pad_la_packed", "pad_la_packed.wgsl"},
    {"__internal_pad_luma_packed", "pad_luma_packed.wgsl"},
    {"__internal_pad_place", "pad.wgsl"},
    {"__internal_point_luma_packed", "point_luma_packed.wgsl"},
    {"__internal_point_rgb_packed", "point_rgb_packed.wgsl"},
    {"__internal_posterize_native_bytes", "posterize.wgsl"},
    {"__internal_put_data_luma_packed", "put_data_luma_packed.wgsl"},
    {"__internal_rank_filter_3x3_la_packed", "rank_filter_3x3_la_packed.wgsl"},
    {"__internal_rank_filter_3x3_luma_packed", "rank_filter_3x3_luma_packed.wgsl"},
    {"__internal_rank_filter_9x9_luma_packed", "rank_filter_9x9_luma_packed.wgsl"},
    {"__internal_rank_filter_9x9_luma_row_packed", "rank_filter_9x9_luma_row_packed.wgsl"},
    {"__internal_relocate_native_bytes", "relocate_native_bytes.wgsl"},
    {"__internal_resize_h", "resize_convolution_h.wgsl"},
    {"__internal_resize_h_cover_native_packed", "resize_convolution_h.wgsl"},
    {"__internal_resize_h_pad_luma_packed", "resize_convolution_h.wgsl"},
    {"__internal_resize_v", "resize_convolution_v.wgsl"},
    {"__internal_resize_v_cover_native_packed", "resize_convolution_v.wgsl"},
    {"__internal_resize_v_pad_luma_packed", "resize_convolution_v.wgsl"},
    {"__internal_resize_v_pad_rgbx", "resize_convolution_v_pad_rgbx.wgsl"},
    {"__internal_sharpness_l_native", "sharpness_l_native.wgsl"},
    {"__internal_sharpness_la_native", "sharpness_la_native.wgsl"},
    {"__internal_sharpness_rgb_native", "sharpness_rgb_native.wgsl"},
    {"__internal_solarize_native_bytes", "solarize.wgsl"},
    {"__internal_stream_native_paste", "paste_native_bytes.wgsl"},
    {"__internal_stream_native_transport", "native_transport_bytes.wgsl"},
    {"__internal_transform_geometry", "transform_geometry.wgsl"},
    {"__internal_transform_l_nearest_packed", "transform_l_nearest_packed.wgsl"},
    {"__internal_transform_la_nearest_packed", "transform_la_nearest_packed.wgsl"},
    {"__internal_transform_rgb_nearest_packed", "transform_rgb_nearest_packed.wgsl"},
};

std::uint32_t rank_window_size(const ImageOp& op) {
  if (const auto* p = op.get_if<ImageOp::MedianFilter>()) return p->size;
  if (const auto* p = op.get_if<ImageOp::MaxFilter>()) return p->size;
  if (const auto* p = op.get_if<ImageOp::MinFilter>()) return p->size;
  if (const auto* p = op.get_if<ImageOp::RankFilter>()) return p->size;
  return 0;
}

bool is_box_blur_radius_one(const ImageOp& op) {
  const auto* p = op.get_if<ImageOp::BoxBlur>();
  return p && p->radius == 1;
}

GpuShaderVariant embedded_internal(std::string_view name) {
  if (auto v = internal_variant(name)) return *v;
  throw InvariantFailure("GPU internal variant is not embedded: " + std::string(name));
}

StepPrograms single_program(GpuShaderVariant v) {
  StepPrograms s;
  s.shape = StepShape::Single;
  s.programs[0] = v;
  return s;
}

StepPrograms single_program(std::string_view name) { return single_program(embedded_internal(name)); }

// The separable resize passes of a step (programs 0 and 1) with the
// override values of transport `code`.
StepPrograms resize_passes_for(StepPrograms s, std::uint32_t code) {
  for (std::size_t k = 0; k < 2; ++k) {
    if (s.programs[k]) s.programs[k]->constants = resize_byte_overrides(code);
  }
  return s;
}

StepPrograms program_pair(StepShape shape, std::string_view h, std::string_view v) {
  StepPrograms s;
  s.shape = shape;
  s.programs[0] = embedded_internal(h);
  s.programs[1] = embedded_internal(v);
  return s;
}

}  // namespace

std::optional<GpuShaderVariant> internal_variant(std::string_view name) {
  const auto it = std::lower_bound(std::begin(INTERNAL), std::end(INTERNAL), name,
                                   [](const InternalVariantName& row, std::string_view n) { return row.name < n; });
  if (it == std::end(INTERNAL) || it->name != name) return std::nullopt;
  return GpuShaderVariant{it->name, it->file, embedded_wgsl_source(it->file)};
}

std::span<const InternalVariantName> internal_variant_names() { return INTERNAL; }

std::span<const GpuShaderConstant> resize_byte_overrides(std::uint32_t code) {
  static constexpr GpuShaderConstant BYTES[] = {{"TYPED", 0.0}};
  if (code == transport::I16 || code == transport::I || code == transport::F) return {};
  return BYTES;
}

bool is_composite_mirror_pair(std::span<const ImageOp> ops, std::size_t j, ModeName mode, std::uint32_t width,
                              std::uint32_t height) {
  if (!mode_is(mode, "RGBA") || j + 1 >= ops.size()) return false;
  const auto* ac = ops[j].get_if<ImageOp::AlphaComposite>();
  if (!ac || ops[j + 1].kind() != K::Mirror) return false;
  if (ac->dest != std::array<std::uint32_t, 2>{0, 0} || ac->source != std::array<std::uint32_t, 2>{0, 0}) return false;
  if (!ac->image) return false;
  const auto size = ac->image->size();
  return size && size->width == width && size->height == height;
}

bool is_multiply_screen_pair(std::span<const ImageOp> ops, std::size_t j) {
  if (j + 1 >= ops.size()) return false;
  const auto* m = ops[j].get_if<ImageOp::Multiply>();
  const auto* s = ops[j + 1].get_if<ImageOp::Screen>();
  return m && s && m->image && s->image && same_operand_image(m->image, s->image);
}

CoreResult<GpuShaderVariant> public_variant(const ImageOp& op) {
  const std::string_view name = op.name();
  auto entry = op_registry_lookup(name);
  if (!entry) return std::unexpected(entry.error());
  if (*entry == nullptr) {
    return std::unexpected(CoreError::ValueError("GPU operation '" + std::string(name) + "' has no registered shader entry"));
  }
  if ((*entry)->wgsl_source.empty()) {
    return std::unexpected(CoreError::ValueError("GPU operation '" + std::string(name) + "' has no registered shader source"));
  }
  if ((*entry)->shader_file.empty()) {
    return std::unexpected(CoreError::ValueError("GPU operation '" + std::string(name) + "' has no registered shader name"));
  }
  return GpuShaderVariant{name, (*entry)->shader_file, (*entry)->wgsl_source};
}

CoreResult<StepPrograms> resolve_step_programs(std::span<const ImageOp> ops, std::size_t i, std::uint32_t width,
                                               std::uint32_t height, ModeName mode, std::uint32_t code,
                                               const ProgramPlanFlags& plan, const EncodeLayoutFlags& flags) {
  const ImageOp& op = ops[i];
  const K kind = op.kind();
  // The second operation of a fused pair is dispatched with the first.
  if (i > 0 && (is_multiply_screen_pair(ops, i - 1) || is_composite_mirror_pair(ops, i - 1, mode, width, height))) {
    StepPrograms tail;
    tail.shape = StepShape::FusedTail;
    return tail;
  }
  if (is_multiply_screen_pair(ops, i)) return single_program("__internal_multiply_screen");
  if (is_composite_mirror_pair(ops, i, mode, width, height)) return single_program("__internal_alpha_composite_mirror");
  if (kind == K::PutData && flags.luma_packed_put_data) return single_program("__internal_put_data_luma_packed");
  if (kind == K::Eval && flags.luma_packed_point) return single_program("__internal_point_luma_packed");
  const std::uint32_t size = rank_window_size(op);
  if (plan.packed_rgb_plan) {
    if (kind == K::MinFilter && size == 3) return single_program("__internal_min_filter_3x3_rgb_packed");
    if (kind == K::Eval) return single_program("__internal_point_rgb_packed");
    if (kind == K::MedianFilter && size == 3) return single_program("__internal_median_filter_3x3_rgb_packed");
    if (kind == K::MaxFilter && size == 3) return single_program("__internal_max_filter_3x3_rgb_packed");
  }
  if (flags.luma_packed_rank && size == 3) {
    if (kind == K::MedianFilter) return single_program("__internal_median_filter_3x3_luma_packed");
    if (kind == K::MaxFilter) return single_program("__internal_max_filter_3x3_luma_packed");
    if (kind == K::MinFilter) return single_program("__internal_min_filter_3x3_luma_packed");
    if (kind == K::RankFilter && op.get_if<ImageOp::RankFilter>()->rank == 1) {
      return single_program("__internal_rank_filter_3x3_luma_packed");
    }
  }
  if (flags.packed_filters) {
    if ((!mode || mode_is(mode, "L")) && kind == K::Filter5x5) return single_program("__internal_filter_5x5_luma_packed");
    if (mode_is(mode, "LA")) {
      if (kind == K::Filter3x3) return single_program("__internal_filter_3x3_la_binomial_packed");
      if (kind == K::Filter5x5) return single_program("__internal_filter_5x5_la_packed");
      if (size == 3) {
        if (kind == K::MedianFilter) return single_program("__internal_median_filter_3x3_la_packed");
        if (kind == K::MaxFilter) return single_program("__internal_max_filter_3x3_la_packed");
        if (kind == K::MinFilter) return single_program("__internal_min_filter_3x3_la_packed");
        if (kind == K::RankFilter && op.get_if<ImageOp::RankFilter>()->rank < 9) {
          return single_program("__internal_rank_filter_3x3_la_packed");
        }
      }
    }
  }
  if (flags.luma_packed_rank && kind == K::RankFilter && size == 9) {
    return single_program(width % 4 == 0 ? "__internal_rank_filter_9x9_luma_row_packed" : "__internal_rank_filter_9x9_luma_packed");
  }
  if (kind == K::Sharpness) {
    if (flags.native_l_sharpness) return single_program("__internal_sharpness_l_native");
    if (flags.native_la_sharpness) return single_program("__internal_sharpness_la_native");
    if (flags.native_rgb_sharpness) return single_program("__internal_sharpness_rgb_native");
  }
  if (kind == K::Autocontrast || kind == K::Equalize || kind == K::EqualizeMasked) {
    StepPrograms chain;
    chain.shape = StepShape::HistogramChain;
    chain.programs[0] = embedded_internal("__internal_histogram_clear");
    const bool equalize = kind != K::Autocontrast;
    std::string_view gather = "__internal_equalize_histogram";
    std::string_view remap = "__internal_histogram_remap";
    if (kind == K::Equalize && plan.packed_rgb_plan) {
      gather = "__internal_equalize_histogram_rgb_packed";
      remap = "__internal_histogram_remap_rgb_packed";
    } else if (kind == K::Equalize && flags.luma_packed_point) {
      gather = "__internal_equalize_histogram_l_packed";
      remap = "__internal_equalize_remap_l_packed";
    }
    chain.programs[1] = embedded_internal(gather);
    chain.programs[2] = embedded_internal(equalize ? "__internal_equalize_lut" : "__internal_autocontrast_lut");
    chain.programs[3] = embedded_internal(remap);
    return chain;
  }
  switch (kind) {
    case K::Resize: {
      const auto& p = *op.get_if<ImageOp::Resize>();
      if (p.resample == ResampleFilter::Nearest && (mode_is(mode, "1") || is_i16_mode(mode))) {
        auto v = public_variant(op);
        if (!v) return std::unexpected(v.error());
        return single_program(*v);
      }
      if (plan.cover_native_plan) {
        return resize_passes_for(program_pair(StepShape::ResizePair, "__internal_resize_h_cover_native_packed",
                                              "__internal_resize_v_cover_native_packed"),
                                 code);
      }
      return resize_passes_for(program_pair(StepShape::ResizePair, "__internal_resize_h", "__internal_resize_v"), code);
    }
    case K::ResizeBoxed:
    case K::Fit:
      return resize_passes_for(program_pair(StepShape::ResizePair, "__internal_resize_h", "__internal_resize_v"), code);
    case K::GaussianBlur:
    case K::BoxBlur:
    case K::BoxBlurXY: {
      StepPrograms chain;
      if (plan.packed_rgb_plan && (!mode || mode_is(mode, "RGB")) && is_box_blur_radius_one(op)) {
        chain = program_pair(StepShape::BlurChain, "__internal_blur_h_rgb_packed", "__internal_blur_v_rgb_packed");
      } else if (flags.packed_filters && (kind == K::GaussianBlur || is_box_blur_radius_one(op))) {
        chain = mode_is(mode, "LA") ? program_pair(StepShape::BlurChain, "__internal_blur_h_la_packed", "__internal_blur_v_la_packed")
                                    : program_pair(StepShape::BlurChain, "__internal_blur_h_luma_packed",
                                           "__internal_blur_v_luma_packed");
      } else {
        chain = program_pair(StepShape::BlurChain, "__internal_blur_h", "__internal_blur_v");
      }
      chain.passes = kind == K::GaussianBlur ? 3 : kind == K::BoxBlur ? 1
                                                 : std::max<std::uint64_t>(op.get_if<ImageOp::BoxBlurXY>()->passes, 1);
      return chain;
    }
    case K::Pad: {
      StepPrograms chain;
      chain.shape = StepShape::PadChain;
      if (flags.luma_packed_pad) {
        chain.programs[0] = embedded_internal("__internal_resize_h_pad_luma_packed");
        chain.programs[1] = embedded_internal("__internal_resize_v_pad_luma_packed");
        chain.programs[2] = embedded_internal("__internal_pad_luma_packed");
      } else {
        chain.programs[0] = embedded_internal("__internal_resize_h");
        chain.programs[1] = embedded_internal("__internal_resize_v");
        chain.programs[2] = embedded_internal(flags.la_packed_pad ? "__internal_pad_la_packed" : "__internal_pad_place");
      }
      if (resize_v_pad_rgbx_placement(op, width, height, mode)) chain.programs[3] = embedded_internal("__internal_resize_v_pad_rgbx");
      return resize_passes_for(std::move(chain), code);
    }
    case K::Transform: {
      const auto& p = *op.get_if<ImageOp::Transform>();
      if (plan.packed_rgb_plan) return single_program("__internal_transform_rgb_nearest_packed");
      if (plan.packed_la_plan) return single_program("__internal_transform_la_nearest_packed");
      if (flags.luma_packed_transform) return single_program("__internal_transform_l_nearest_packed");
      // A projective map the single-precision program is not proven to
      // sample alike takes the host's sample records, whatever the filter.
      if ((p.resample != ResampleFilter::Nearest || p.method != TransformMethod::Affine) &&
          !transform_single_precision_exact(op, mode, width, height)) {
        return single_program("__internal_transform_geometry");
      }
      break;
    }
    case K::MedianFilter:
      if (size == 3 && !mode_is(mode, "F") && !mode_is(mode, "I")) return single_program("__internal_median_filter_3x3");
      break;
    default:
      break;
  }
  auto v = public_variant(op);
  if (!v) return std::unexpected(v.error());
  return single_program(*v);
}

}  // namespace mavrel::compute::pool_gpu
