/*
 * Turns a batch of image operations into the data its GPU passes need: parameter blocks,
 * coefficient words, and the ranges of second images, masks and tables. plan_gpu_batch settles the
 * packed layouts first, then walks the steps in order, handing each step's output size and
 * transport code to the next, while step_block_words builds the parameter words from what the loop
 * has found. Words are gathered in host arenas and written to the working buffers only after the
 * last step, so an error in planning a step returns before these uploads. The planner's auxiliary
 * words are placed behind those the caller's arenas already hold.
 */
#include "compute/pool_gpu/run/planner.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

#include "compute/pool_cpu/ops/resample_float.hpp"
#include "compute/pool_gpu/host/coefficient_tables.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/host/transform_geometry.hpp"
#include "compute/pool_gpu/plan/arenas.hpp"
#include "compute/pool_gpu/plan/dispatch_grids.hpp"
#include "compute/pool_gpu/plan/programs.hpp"
#include "compute/pool_gpu/plan/variants.hpp"
#include "compute/pool_gpu/run/bind_groups.hpp"
#include "compute/pool_gpu/runtime/context.hpp"
#include "compute/pool_gpu/runtime/pipeline_cache.hpp"
#include "compute/pool_gpu/runtime/pools.hpp"
#include "image/image.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

using K = ImageOpKind;
using raster::DynamicImage;
using raster::DynamicTag;

// Equals 16384 times 16384, so the pixel count of an accepted size fits in 32 bits.
constexpr std::uint64_t PLAN_MAX_PIXELS = 268'435'456;

CoreError value_error(std::string text) { return CoreError::ValueError(std::move(text)); }
CoreError internal_error(std::string text) { return CoreError::InternalError(std::move(text)); }

// Gives a filter only for the four operations that carry coefficient tables; the empty result is
// what lets the step loop skip the table work.
std::optional<ResampleFilter> resize_family_filter(const ImageOp& op) {
  if (const auto* p = op.get_if<ImageOp::Resize>()) return p->resample;
  if (const auto* p = op.get_if<ImageOp::ResizeBoxed>()) return p->resample;
  if (const auto* p = op.get_if<ImageOp::Fit>()) return p->resample;
  if (const auto* p = op.get_if<ImageOp::Pad>()) return p->resample;
  return std::nullopt;
}

// The storage an image of the transport has on the host (the Transform
// geometry records read the source through the storage's own route).
DynamicTag storage_of_transport(std::uint32_t code) {
  switch (code) {
    case transport::L: return DynamicTag::ImageLuma8;
    case transport::LA: return DynamicTag::ImageLumaA8;
    case transport::RGB: return DynamicTag::ImageRgb8;
    case transport::I16: return DynamicTag::ImageLuma16;
    default: return DynamicTag::ImageRgba8;
  }
}

// The callers pass 32-bit sides, so the 64-bit product cannot overflow. A size of exactly
// 268435456 pixels passes and one pixel more is refused.
CoreResult<void> check_plan_size(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) {
    return std::unexpected(CoreError::DimensionError("image dimensions cannot be zero: " + std::to_string(w) +
                                                     "\u00d7" + std::to_string(h)));
  }
  const std::uint64_t pixels = w * h;
  if (pixels > PLAN_MAX_PIXELS) {
    return std::unexpected(CoreError::DimensionError(
        "image size " + std::to_string(pixels) + " exceeds MAX_PIXELS (268435456) \u2014 increase limit with "
        "CheckedDims::set_max_pixels()"));
  }
  return {};
}

// Gives at least 4, the bytes of one word, which also keeps a reported alignment of 0 from
// becoming a zero divisor in plan_round_up.
std::uint32_t align_up_u32(std::uint32_t a) { return std::max<std::uint32_t>(a, 4); }

// The unit must not be 0. With a unit of 256, the values 1 and 256 both give 256, and 257 gives
// 512.
std::uint64_t plan_round_up(std::uint64_t v, std::uint64_t unit) { return (v + unit - 1) / unit * unit; }

// The coefficient words of both axes of one resize-family step.
struct AxisWords {
  std::vector<std::uint32_t> x;
  std::vector<std::uint32_t> y;
};

// Both tables are validated before either is turned into words, so a bad vertical table is
// reported without converting the horizontal one. The first error is the one returned.
CoreResult<AxisWords> fixed_words(const FixedResizeCoefficients& x, const FixedResizeCoefficients& y) {
  if (auto v = validate_fixed_coefficient_table(x); !v) return std::unexpected(std::move(v.error()));
  if (auto v = validate_fixed_coefficient_table(y); !v) return std::unexpected(std::move(v.error()));
  auto xw = fixed_coefficient_words(x);
  if (!xw) return std::unexpected(std::move(xw.error()));
  auto yw = fixed_coefficient_words(y);
  if (!yw) return std::unexpected(std::move(yw.error()));
  return AxisWords{std::move(*xw), std::move(*yw)};
}

// The compact form is used only when the caller allows it and this axis qualifies, so the two axes
// of one step may end up in different forms.
CoreResult<std::vector<std::uint32_t>> f64_axis_words(WeightFn weight, double support, std::uint32_t input,
                                                      std::uint32_t outputs, bool compact) {
  if (compact && compact_box_axis(input, outputs)) return compact_box_coefficient_words(input, outputs);
  return f64_coefficient_words(*precompute_coefficients(outputs, input, weight, support));
}

// The tables of a Resize or Pad (Pad through its contained size): the
// fixed-point ones, or the double ones when the double form is admitted on a
// 16-bit, "I" or "F" transport and the filter is not Nearest.
CoreResult<AxisWords> resize_axis_words(const ImageOp& op, ResampleFilter filter, std::uint32_t w, std::uint32_t h,
                                        std::uint32_t ow, std::uint32_t oh, std::uint32_t code, bool double_form) {
  const bool typed = code == transport::I16 || code == transport::I || code == transport::F;
  if (double_form && typed && filter != ResampleFilter::Nearest) {
    const ResampleKernel k = code == transport::I16 ? filter_kernel(filter) : pool_cpu::scalar_resample_kernel(filter);
    // The compact box form is limited to a plain Resize on the F transport; a Pad with the same
    // filter gets the full tables.
    const bool compact = code == transport::F && filter == ResampleFilter::Box && op.kind() == K::Resize;
    auto x = f64_axis_words(k.weight, k.support, w, ow, compact);
    if (!x) return std::unexpected(std::move(x.error()));
    auto y = f64_axis_words(k.weight, k.support, h, oh, compact);
    if (!y) return std::unexpected(std::move(y.error()));
    return AxisWords{std::move(*x), std::move(*y)};
  }
  // The "I" resize picks its nearest sources from each pixel's centre.
  const bool centred = code == transport::I;
  return fixed_words(*gpu_axis_coefficients_fixed(ow, w, filter, centred),
                     *gpu_axis_coefficients_fixed(oh, h, filter, centred));
}

// Narrows the vertical table of a ResizeBoxed to the rows it reads.
ResizeBand narrow_band(FixedResizeCoefficients& y, std::uint32_t input_height) {
  // Starts of 10 and 12 with counts of 3 read rows 10 to 14: first becomes 10 and end 15, the
  // starts are rewritten to 0 and 2, and the band is 5 rows from row 10.
  std::optional<std::uint64_t> first;
  std::uint64_t end = 0;
  bool ok = true;
  for (std::size_t i = 0; i < y.counts.size(); ++i) {
    // An output row that reads nothing must not widen the band, and its start is left as it is.
    if (y.counts[i] == 0) continue;
    std::uint64_t row_end = 0;
    // A range that overflows or runs past the image gives up the narrowing. No start has been
    // changed at this point, so the table still fits the full-height band returned at the end.
    if (__builtin_add_overflow(y.starts[i], y.counts[i], &row_end) || row_end > input_height) {
      ok = false;
      break;
    }
    first = first ? std::min(*first, y.starts[i]) : y.starts[i];
    end = std::max(end, row_end);
  }
  // The starts are rewritten only here, after all rows have passed the test. A table in which no
  // row reads anything leaves first empty and gets the full height too.
  if (ok && first && end > *first && end - *first <= UINT32_MAX) {
    for (std::size_t i = 0; i < y.counts.size(); ++i) {
      if (y.counts[i] != 0) y.starts[i] -= *first;
    }
    return ResizeBand{true, static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(end - *first)};
  }
  return ResizeBand{true, 0, input_height};
}

// The first nonzero-sample count of a mask as 8-bit grey.
std::uint64_t nonzero_mask_samples(const DynamicImage& mask) {
  std::uint64_t n = 0;
  // Grey bytes can be counted where they are; other storage is converted first. Strength does not
  // matter, so the bytes 0, 1 and 255 count as 2.
  if (mask.tag() == DynamicTag::ImageLuma8) {
    for (std::uint8_t v : mask.as_bytes()) n += v != 0;
    return n;
  }
  const DynamicImage grey(mask.to_luma8());
  for (std::uint8_t v : grey.as_bytes()) n += v != 0;
  return n;
}

// Holds what the planner adds itself, kept apart from the caller's arenas. Images and put data are
// found again by address, so they have to stay alive while the plan is built, whereas tables are
// compared by their 256 entries. The stored ranges are already shifted, so a hit can be used as it
// is.
struct PlanState {
  WordArena params;
  WordArena img2;
  WordArena img3;
  WordArena lut;
  std::unordered_map<const DynamicImage*, ArenaRange> own_img2;
  std::unordered_map<const void*, ArenaRange> own_put_data;
  std::unordered_map<const DynamicImage*, ArenaRange> own_img3;
  std::map<std::array<std::uint32_t, 256>, ArenaRange> own_tables;
};

// Offsets count bytes but arena lengths count words, hence the factor 4: a range at byte 0 behind
// a base of 64 words moves to byte 256. This has to match the place where upload_kind writes the
// planner's words.
ArenaRange shifted(ArenaRange r, std::size_t base_words) { return {r.offset + std::uint64_t{base_words} * 4, r.size}; }

AuxRange aux_of(ArenaRange r) { return AuxRange{true, r.offset, r.size}; }

// The step's kind words and head as the block assembly writes them.
struct StepBlockInputs {
  // The pointers are borrowed from the step loop; op, adm and plan must be set, because
  // step_block_words follows them without a null test.
  const ImageOp* op = nullptr;
  const GpuAuxInputs* aux = nullptr;
  std::uint32_t in_w = 0, in_h = 0, out_w = 0, out_h = 0;
  std::uint32_t code = 0;
  ModeName mode;
  const NativeLayoutAdmissions* adm = nullptr;
  const GpuBatchPlan* plan = nullptr;
  bool in_place = false;
  ResizeBand band;
  std::optional<PadContainGeometry> pad;
  std::uint32_t max_workgroups = 0;
};

CoreResult<std::vector<std::uint32_t>> step_block_words(const StepBlockInputs& s) {
  const ImageOp& op = *s.op;
  const NativeLayoutAdmissions& adm = *s.adm;
  const K kind = op.kind();
  const bool packed_rgb = s.plan->packed_rgb_plan.shape != PackedShape::Refused;
  // Operations without a filter give 0, which counts as Nearest in the test below, so default_code
  // is 1 only for a filtered step on straight alpha.
  const std::uint32_t filter_byte = [&] {
    const auto f = resize_family_filter(op);
    if (f) return static_cast<std::uint32_t>(*f);
    if (const auto* t = op.get_if<ImageOp::Transform>()) return static_cast<std::uint32_t>(t->resample);
    return 0u;
  }();
  const std::uint32_t default_code = has_straight_alpha(s.code, s.mode, filter_byte != 0) ? 1 : 0;

  StepLayout layout;
  layout.width = s.in_w;
  layout.height = s.in_h;
  // Only a ResizeBoxed step has a band; its first row is the amount that narrow_band took off the
  // table's starts, or 0 when it left them alone.
  layout.resize_band_first_row = s.band.present ? s.band.start : 0;
  layout.cover_native = kind == K::Resize && s.plan->cover_plan.has_value();
  layout.cover_native_output = layout.cover_native && s.plan->cover_plan->output_bytes > 0;
  if (const auto* p = op.get_if<ImageOp::Paste>(); p && p->mask) {
    if (auto name = image::image_mode_name(*p->mask)) {
      // The thread-local string outlives this block, so the mode name can still be read through
      // the layout further down. The next masked Paste on the same thread overwrites it.
      static thread_local std::string mask_mode;
      mask_mode = *name;
      layout.paste_mask_mode = mask_mode;
    }
  }
  layout.reads_native_bytes = (kind == K::ExtractBand && adm.native_extract_band) || (kind == K::Expand && adm.native_expand);
  layout.expand_compact_output = kind == K::Expand && adm.native_expand;
  layout.reads_native_rgb = (kind == K::Grayscale && adm.native_grayscale_rgb) ||
                            (kind == K::Reduce && adm.native_reduce_rgb) ||
                            ((kind == K::Convert || kind == K::Transform) && packed_rgb);
  layout.reads_packed_luma = (kind == K::Colorize && adm.l_colorize) || (kind == K::Convert && adm.l_to_rgba_convert) ||
                             (kind == K::Transform && adm.luma_packed_transform) ||
                             (kind == K::PutData && adm.luma_packed_put_data) ||
                             (kind == K::Eval && adm.luma_packed_point);
  if (kind == K::Sharpness && adm.native_l_sharpness) {
    // The row tiling depends on the image size and the device's workgroup limit, so the grid has
    // to be computed before the block can be laid out, and its error fails the step.
    auto grid = sharpness_dispatch(s.in_w, s.in_h, s.max_workgroups);
    if (!grid) return std::unexpected(std::move(grid.error()));
    layout.sharpness_row_tiled = grid->row_tiled;
  }
  layout.transform_compact_l_nearest = kind == K::Transform && adm.luma_packed_transform;
  // The row-grid flags come from the packed plans, which plan_gpu_batch therefore fills in before
  // its step loop.
  layout.transform_rgb_row_tiled = kind == K::Transform && s.plan->packed_rgb_plan.shape == PackedShape::RowGrid;
  layout.transform_la_row_tiled = kind == K::Transform && s.plan->packed_la_plan.shape == PackedShape::RowGrid;
  if (packed_rgb) layout.packed_rgb_plan_shape = static_cast<std::uint32_t>(s.plan->packed_rgb_plan.shape);

  // Head.
  std::uint32_t head_w = s.in_w;
  std::uint32_t head_h = s.in_h;
  // A program that writes its first binding gets the output size in the head instead of the input
  // size; so do the Transpose methods 2, 4, 5 and 6 below.
  if (s.in_place) {
    head_w = s.out_w;
    head_h = s.out_h;
  }
  if (const auto* t = op.get_if<ImageOp::Transpose>()) {
    const auto m = static_cast<std::uint32_t>(t->method);
    if (m == 2 || m == 4 || m == 5 || m == 6) {
      head_w = s.out_w;
      head_h = s.out_h;
    }
  }
  std::uint32_t mode_word = step_mode_word(op, s.code, s.mode);
  std::uint32_t fourth = param_block_fourth_word(op, layout, s.mode);
  const std::uint64_t pixels = std::uint64_t{s.in_w} * s.in_h;
  // Packed grey holds four pixels in a word, so the head becomes a single row of words and the
  // fourth word keeps the exact pixel count: 10 pixels give a width of 3 and a count of 10.
  if (kind == K::PutData && adm.luma_packed_put_data) {
    head_w = static_cast<std::uint32_t>((pixels + 3) / 4);
    head_h = 1;
    mode_word = 0;
    fourth = static_cast<std::uint32_t>(pixels);
  } else if (kind == K::Eval && adm.luma_packed_point) {
    // The word count must fit the 32-bit head width. A pixel count can pass 32 bits while its word
    // count still fits, and the fourth word is then 0.
    if ((pixels + 3) / 4 > UINT32_MAX) return std::unexpected(value_error("GPU Point dimensions exceed shader indexing limits"));
    head_w = static_cast<std::uint32_t>((pixels + 3) / 4);
    head_h = 1;
    mode_word = 0;
    fourth = pixels <= UINT32_MAX ? static_cast<std::uint32_t>(pixels) : 0;  // the bytes past it are written 0
  } else if (kind == K::Eval && packed_rgb) {
    mode_word = 0;
  }

  // Kind words.
  std::vector<std::uint32_t> kind_words;
  switch (kind) {
    case K::Resize:
    case K::ResizeBoxed: {
      const ResampleFilter f = *resize_family_filter(op);
      bool compact = false;
      if (const auto* r = op.get_if<ImageOp::Resize>()) {
        // One compact axis is enough to ask for the compact control, while a ResizeBoxed leaves
        // the flag false.
        compact = f == ResampleFilter::Box && (compact_box_axis(s.in_w, r->width) || compact_box_axis(s.in_h, r->height));
      }
      const std::uint32_t control = resize_control_code(f, s.mode, s.code, adm.typed_resize, compact, default_code);
      const auto w = resize_step_words(s.out_w, s.out_h, s.code, control, adm.typed_resize);
      kind_words.assign(w.begin(), w.end());
      break;
    }
    case K::Fit: {
      const ResampleFilter f = *resize_family_filter(op);
      // Nearest in mode F has a control code of its own here; any other Fit takes default_code.
      const std::uint32_t control = f == ResampleFilter::Nearest && mode_is(s.mode, "F") ? 7 : default_code;
      kind_words = {s.out_w, s.out_h, resize_channels_word(s.code), control};
      break;
    }
    case K::Pad: {
      // The loop hands over an empty pad when there is no contained geometry, so this test must
      // come before the dereferences below.
      if (!s.pad) return std::unexpected(value_error("GPU Pad has no safe geometry"));
      ResampleFilter f = *resize_family_filter(op);
      // Mode P picks its control code as if the filter were Nearest, whatever filter the operation
      // names.
      if (mode_is(s.mode, "P")) f = ResampleFilter::Nearest;
      const std::uint32_t control = pad_control_code(f, s.mode, adm.typed_resize, default_code);
      // Control 2 replaces the channel word with the constant sample, so the control has to be
      // chosen first.
      const std::uint32_t channels = control == 2 ? adm.typed_resize.constant_sample : resize_channels_word(s.code);
      kind_words = {s.pad->width, s.pad->height, channels, control, s.out_w, s.out_h,
                    pad_fill_word(op, s.mode, s.code), s.pad->x_offset, s.pad->y_offset};
      break;
    }
    case K::Autocontrast: {
      if (auto ok = check_plan_size(s.in_w, s.in_h); !ok) return std::unexpected(std::move(ok.error()));
      std::uint64_t counted = pixels;
      // A mask replaces the pixel total with its nonzero samples: a 4 by 4 image with 5 marked
      // pixels counts 5, not 16. The mask is compared with the step's input size, which earlier
      // steps may have changed.
      if (op.get_if<ImageOp::Autocontrast>()->mask) {
        const DynamicImage* mask = s.aux->mask.get();
        if (!mask || mask->width() != s.in_w || mask->height() != s.in_h) {
          return std::unexpected(value_error("Autocontrast mask dimensions do not match image"));
        }
        counted = nonzero_mask_samples(*mask);
      }
      const auto w = autocontrast_step_words(op.get_if<ImageOp::Autocontrast>()->cutoff, counted);
      kind_words.assign(w.begin(), w.end());
      break;
    }
    case K::Color3DLut: {
      const auto w = color3dlut_step_words(*op.get_if<ImageOp::Color3DLut>());
      kind_words.assign(w.begin(), w.end());
      break;
    }
    // These steps add no kind words, so their block is built with an empty list.
    case K::Colorize:
    case K::Equalize:
    case K::EqualizeMasked:
      break;
    case K::Contrast:
      // The midpoint comes from the admissions and not from the operation, and it goes after the
      // operation's own scalars.
      if (!adm.contrast_midpoint) return std::unexpected(value_error("GPU Contrast is missing its scalar midpoint"));
      kind_words = collect_op_scalar_params(op);
      kind_words.push_back(*adm.contrast_midpoint);
      break;
    case K::Transform:
      kind_words = transform_step_words(*op.get_if<ImageOp::Transform>(), s.mode, s.code,
                                        has_straight_alpha(s.code, s.mode, filter_byte != 0));
      break;
    default:
      kind_words = collect_op_scalar_params(op);
      break;
  }
  std::uint32_t dst_w = s.out_w;
  std::uint32_t dst_h = s.out_h;
  // A native Expand uses the two destination words for its grid instead of the output size: 16
  // times the horizontal group count, and the total word count. The plan must therefore hold its
  // dispatch before this block is built.
  if (kind == K::Expand && s.plan->expand_dispatch) {
    dst_w = s.plan->expand_dispatch->x_times_16;
    dst_h = s.plan->expand_dispatch->words;
  }
  return assemble_param_block(head_w, head_h, mode_word, fourth, kind_words, dst_w, dst_h);
}

// Writes a batch buffer: grows it when needed (then the batch arena's words
// are written again at offset 0), then the planner's words after them.
void upload_kind(GpuContext& ctx, GpuBuffer& slot, std::string_view label, const WordArena& batch,
                 const WordArena& own, std::uint64_t alignment) {
  namespace usage = device::wgpu::buffer_usage;
  const std::uint64_t words = batch.size() + own.size();
  // Even without words the size is one byte rounded up to a full alignment unit, so the request is
  // never for an empty buffer.
  const std::uint64_t need = plan_round_up(std::max<std::uint64_t>(4 * words, 1), alignment);
  // When the buffer is already large enough, the caller's words are taken to be in it and only the
  // planner's part is written.
  if (slot.size < need) {
    ensure_buffer_capacity(slot, ctx, label, usage::Storage | usage::CopyDst, need, alignment);
    if (!batch.empty()) {
      queue_write(ctx, slot, 0,
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(batch.data()), batch.size() * 4));
    }
  }
  if (!own.empty()) {
    // Starts exactly at the end of the batch arena, the same base that shifted added to the
    // ranges.
    queue_write(ctx, slot, batch.size() * 4,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(own.data()), own.size() * 4));
  }
}

}  // namespace

CoreError aux_count_mismatch_error() {
  return CoreError::InternalError("GPU operation and auxiliary-image counts differ");
}

// The mode name decides before the transport code. A PA image on an LA transport gives false
// although the code alone would give true; the code is consulted only when the mode is unset or
// not in either list. Nearest gives false for any mode.
bool has_straight_alpha(std::uint32_t mode_code, ModeName mode, bool filter_not_nearest) {
  if (!filter_not_nearest) return false;
  if (mode) {
    if (mode_in(mode, {"LA", "RGBA"})) return true;
    if (mode_in(mode, {"1", "F", "I", "L", "P", "PA", "RGB", "HSV", "RGBa", "CMYK", "RGBX", "I;16", "YCbCr", "I;16L",
                       "I;16B", "I;16N"})) {
      return false;
    }
  }
  return mode_code == transport::LA || mode_code == transport::RGBA;
}

// A colour given by the operation wins, even when it is 0. Otherwise I, F and the modes with a
// second or fourth channel listed here get 0, as does an unnamed mode on an LA or RGBA transport,
// and the rest get a word whose highest byte is 255 and whose other bytes are 0.
std::uint32_t pad_fill_word(const ImageOp& op, ModeName mode, std::uint32_t mode_code) {
  const auto* p = op.get_if<ImageOp::Pad>();
  if (!p) return 0;
  if (p->color) return *p->color;
  if (mode_in(mode, {"I", "F"})) return 0;
  if (mode_in(mode, {"LA", "PA", "RGBA", "RGBa", "RGBX", "CMYK"})) return 0;
  if (!mode && (mode_code == transport::LA || mode_code == transport::RGBA)) return 0;
  return 0xff000000u;
}

// Needs one auxiliary entry per operation. Programs may be compiled into the cache during
// planning, but the working buffers are touched only once all steps are planned. The returned plan
// points at `working`, which must outlive it.
CoreResult<GpuBatchPlan> plan_gpu_batch(GpuContext& ctx, std::span<const ImageOp> ops,
                                        std::span<const GpuAuxInputs> aux, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t mode_code, ModeName mode, const NativeLayoutAdmissions& adm,
                                        const std::optional<PackedResizePlan>& cover_plan,
                                        GpuWorkingBuffers& working, const GpuBatchArenas& arenas) {
  if (ops.size() != aux.size()) return std::unexpected(aux_count_mismatch_error());
  const GpuDeviceLimits limits = device_limits(ctx);
  const std::uint32_t a_u = align_up_u32(limits.min_uniform_offset_alignment);
  const std::uint32_t a_s = align_up_u32(limits.min_storage_offset_alignment);
  // Compared below with output pixel counts and with the word counts of put data, so both are held
  // to the same limit.
  const std::uint64_t capacity = working.capacity;
  const std::size_t n = ops.size();

  GpuBatchPlan plan;
  plan.cover_plan = cover_plan;
  plan.step_params.reserve(n);
  plan.step_img2.reserve(n);
  plan.step_resize_coefficients.reserve(n);
  plan.step_img3.reserve(n);
  plan.step_lut.reserve(n);
  plan.step_input_sizes.reserve(n);
  plan.step_input_codes.reserve(n);
  plan.step_output_sizes.reserve(n);
  plan.step_resize_band.reserve(n);
  plan.step_pad_contained_sizes.reserve(n);
  PlanState st;

  // Packed layouts of the whole batch.
  if (adm.packed_rgb) {
    // A single BoxBlur of radius 1, a median, maximum or minimum filter of size 3, an Equalize or
    // an Eval is sized from the image dimensions alone; other packed batches go through
    // plan_native_transform.
    const bool grid_form = [&] {
      if (n != 1) return false;
      const ImageOp& op = ops[0];
      const K k = op.kind();
      if (k == K::BoxBlur) return op.get_if<ImageOp::BoxBlur>()->radius == 1;
      if (k == K::MedianFilter) return op.get_if<ImageOp::MedianFilter>()->size == 3;
      if (k == K::MaxFilter) return op.get_if<ImageOp::MaxFilter>()->size == 3;
      if (k == K::MinFilter) return op.get_if<ImageOp::MinFilter>()->size == 3;
      return k == K::Equalize || k == K::Eval;
    }();
    plan.packed_rgb_plan =
        grid_form ? plan_packed_dispatch_sizes(width, height, limits.max_workgroups_per_dimension,
                                               limits.max_storage_binding_size, limits.max_buffer_size, capacity)
                  : plan_native_transform(ops, 3, limits.max_workgroups_per_dimension,
                                          limits.max_storage_binding_size, limits.max_buffer_size, capacity);
    // Admission has already promised a packed layout, so a refusal at this point is an internal
    // error and not a reason to pick another layout.
    if (plan.packed_rgb_plan.shape == PackedShape::Refused) {
      return std::unexpected(internal_error("GPU packed-RGB operation lost its checked output plan"));
    }
  }
  if (adm.la_packed_transform) {
    plan.packed_la_plan = plan_native_transform(ops, 2, limits.max_workgroups_per_dimension,
                                                limits.max_storage_binding_size, limits.max_buffer_size, capacity);
    if (plan.packed_la_plan.shape == PackedShape::Refused) {
      return std::unexpected(internal_error("GPU packed-LA transform lost its checked output plan"));
    }
  }
  const ProgramPlanFlags program_flags{plan.packed_rgb_plan.shape != PackedShape::Refused,
                                       plan.packed_la_plan.shape != PackedShape::Refused, cover_plan.has_value()};
  const bool double_form = adm.f_resize_host_proof || adm.f_resize_box_proof;

  // These three describe the input of the current step and are moved on at the end of the loop;
  // the mode name stays the same for the whole batch.
  std::uint32_t w = width;
  std::uint32_t h = height;
  std::uint32_t code = mode_code;
  for (std::size_t i = 0; i < n; ++i) {
    const ImageOp& op = ops[i];
    const K kind = op.kind();
    // The step's program and the two layout properties the block needs.
    auto programs = resolve_step_programs(ops, i, w, h, mode, code, program_flags, adm);
    if (!programs) return std::unexpected(std::move(programs.error()));
    bool table_layout = false;
    bool in_place = false;
    std::string_view variant_name;
    if (programs->shape != StepShape::FusedTail) {
      auto entry = pipeline_cache_get_or_compile(ctx, *programs->programs[0]);
      if (!entry) return std::unexpected(std::move(entry.error()));
      // Four bindings with a writable second one mark a layout that can take a 256-entry table. A
      // writable first binding marks a step that works in place, which changes the head of its
      // parameter block.
      table_layout = (*entry)->binding_count == 4 && (*entry)->binding1_writable;
      in_place = (*entry)->binding0_writable;
      variant_name = programs->programs[0]->variant_name;
    } else {
      // The tail of a fused pair is planned on its own program's layout.
      auto v = public_variant(op);
      if (!v) return std::unexpected(std::move(v.error()));
      auto entry = pipeline_cache_get_or_compile(ctx, *v);
      if (!entry) return std::unexpected(std::move(entry.error()));
      table_layout = (*entry)->binding_count == 4 && (*entry)->binding1_writable;
      in_place = (*entry)->binding0_writable;
      variant_name = v->variant_name;
    }

    // Output size.
    std::uint32_t ow = w;
    std::uint32_t oh = h;
    // Without a size from the operation the step keeps its input size.
    if (const auto size = gpu_op_output_size(op, w, h)) {
      ow = size->width;
      oh = size->height;
    }
    // Checked for each step, so a batch whose final image is small still fails when an image in
    // between is too large.
    if (auto ok = check_plan_size(ow, oh); !ok) return std::unexpected(std::move(ok.error()));
    if (std::uint64_t{ow} * oh > capacity) {
      return std::unexpected(value_error("GPU buffer capacity " + std::to_string(capacity) + " < output image size " +
                                         std::to_string(std::uint64_t{ow} * oh)));
    }

    // Native Expand.
    if (n == 1 && adm.native_expand && kind == K::Expand && !mode_is(mode, "CMYK")) {
      auto dims = raster::CheckedDims::create(ow, oh, static_cast<std::uint8_t>(adm.native_expand_channels));
      if (!dims) return std::unexpected(std::move(dims.error()));
      const std::uint64_t bytes = dims->bytes;
      const std::uint32_t limit = limits.max_workgroups_per_dimension;
      // The bounds keep the sum from overflowing and x from being a zero divisor, and x below 2 to
      // the 28th keeps 16 times x within 32 bits. With 3000000 bytes and a limit of 1000 there are
      // 750000 words and 2930 groups, so x is 1000, y is 3 and the stored product is 16000. When a
      // bound fails no dispatch is stored, and the block keeps the plain output size.
      if (bytes >= 1 && bytes <= UINT64_MAX - 3 && limit != 0) {
        const std::uint64_t words = (bytes + 3) / 4;
        const std::uint64_t groups = (words + 255) / 256;
        const std::uint64_t x = std::min<std::uint64_t>(groups, limit);
        const std::uint64_t y = (groups + x - 1) / x;
        if (y <= limit && words <= UINT32_MAX && x < (std::uint64_t{1} << 28)) {
          plan.expand_dispatch = ExpandDispatch{plan_round_up(bytes, 4), static_cast<std::uint32_t>(x),
                                                static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(16 * x),
                                                static_cast<std::uint32_t>(words)};
        }
      }
    }
    // Packed-L Transform.
    if (n == 1 && adm.luma_packed_transform && kind == K::Transform) {
      plan.transform_l_plan = plan_native_transform_l(ops, limits.max_workgroups_per_dimension,
                                                      limits.max_storage_binding_size, limits.max_buffer_size,
                                                      capacity);
      if (!plan.transform_l_plan) {
        return std::unexpected(internal_error("GPU packed-L transform lost its checked output plan"));
      }
    }
    // ResizeBoxed band.
    ResizeBand band;
    std::optional<FixedTablePair> boxed_tables;
    if (const auto* boxed = op.get_if<ImageOp::ResizeBoxed>()) {
      // Narrowing has to come before the parameter block, which carries the band's first row. The
      // changed tables are kept for the coefficient words further down, so that both agree.
      boxed_tables = box_resize_coefficient_pair(w, h, ow, oh, boxed->box, boxed->resample);
      band = narrow_band(boxed_tables->second, h);
    }
    // The step vectors get one entry per step, an empty one where a step has no such data, so that
    // one index addresses them all.
    plan.step_input_sizes.push_back({w, h});
    plan.step_input_codes.push_back(code);
    plan.step_output_sizes.push_back({ow, oh});
    plan.step_resize_band.push_back(band);

    // Parameter block.
    StepBlockInputs in;
    in.op = &op;
    in.aux = &aux[i];
    in.in_w = w;
    in.in_h = h;
    in.out_w = ow;
    in.out_h = oh;
    in.code = code;
    in.mode = mode;
    in.adm = &adm;
    in.plan = &plan;
    in.in_place = in_place;
    in.band = band;
    in.pad = kind == K::Pad ? pad_contain_geometry(op, w, h) : std::nullopt;
    in.max_workgroups = limits.max_workgroups_per_dimension;
    auto block = step_block_words(in);
    if (!block) return std::unexpected(std::move(block.error()));
    // Parameter ranges are not shifted, because their buffer holds only the planner's words from
    // offset 0. They use the uniform alignment, while the other arenas use the storage alignment.
    const ArenaRange prange = arena_append_aligned(st.params, *block, a_u);
    plan.step_params.push_back(prange);

    // Coefficient tables.
    ResizeCoefficientRanges coefficients;
    PadContainedSize pad_size;
    if (const auto filter = resize_family_filter(op)) {
      // The error is a starting value that each branch below replaces.
      CoreResult<AxisWords> words = std::unexpected(internal_error("GPU resize coefficient table shape is invalid"));
      if (kind == K::ResizeBoxed) {
        words = fixed_words(boxed_tables->first, boxed_tables->second);
      } else if (const auto* fit = op.get_if<ImageOp::Fit>()) {
        const auto pair = fit_coefficient_tables(w, h, ow, oh, fit->bleed, fit->centering[0], fit->centering[1],
                                                 fit->resample);
        if (!pair) return std::unexpected(value_error("GPU Fit has no safe crop geometry"));
        words = fixed_words(pair->first, pair->second);
      } else if (kind == K::Pad) {
        if (!in.pad) return std::unexpected(value_error("GPU Pad has no safe geometry"));
        pad_size = PadContainedSize{true, in.pad->width, in.pad->height};
        // The tables scale to the contained size and not to the full padded size; the same
        // contained size is recorded for the step.
        words = resize_axis_words(op, *filter, w, h, in.pad->width, in.pad->height, code, double_form);
      } else {
        words = resize_axis_words(op, *filter, w, h, ow, oh, code, double_form);
      }
      if (!words) return std::unexpected(std::move(words.error()));
      // Coefficients share the arena of the second images, so the append is given the length of
      // the caller's arena as its base.
      auto ranges = append_coefficient_word_pair(st.img2, words->x, words->y, a_s, arenas.second_images.size());
      if (!ranges) return std::unexpected(std::move(ranges.error()));
      coefficients = ResizeCoefficientRanges{true, ranges->x.offset, ranges->x.size, ranges->y.offset, ranges->y.size};
    }
    plan.step_resize_coefficients.push_back(coefficients);
    plan.step_pad_contained_sizes.push_back(pad_size);

    // Second-image data.
    AuxRange img2;
    // Geometry records take the second-image slot. They are built anew for each step, since they
    // depend on its size and transport code.
    if (variant_name == program_name(program_row(GpuProgram::TransformGeometry))) {
      if (kind != K::Transform) return std::unexpected(internal_error("GPU geometry requires a transform"));
      if (!transform_geometry_supported(op, mode, w, h)) {
        return std::unexpected(value_error("GPU transform geometry exceeds bounded storage or sample layout"));
      }
      auto records = transform_geometry_records(op, storage_of_transport(code), mode, w, h);
      if (!records) return std::unexpected(std::move(records.error()));
      img2 = aux_of(shifted(arena_append_aligned(st.img2, *records, a_s), arenas.second_images.size()));
    } else if (const auto* put = op.get_if<ImageOp::PutData>()) {
      // The owner's address identifies the bytes, or the data pointer when there is no owner, so
      // steps that share one buffer share one range. A null identity is not remembered and its
      // data is packed again.
      const void* identity = put->data.owner() ? put->data.owner().get() : static_cast<const void*>(put->data.bytes().data());
      if (const auto it = st.own_put_data.find(identity); it != st.own_put_data.end() && identity != nullptr) {
        img2 = aux_of(it->second);
      } else {
        const auto bytes = put->data.bytes();
        std::vector<std::uint32_t> words;
        if (adm.luma_packed_put_data) {
          const std::uint64_t count = (bytes.size() + 3) / 4;
          if (count > capacity) {
            return std::unexpected(value_error("GPU buffer capacity " + std::to_string(capacity) +
                                               " < packed-luma putdata size " + std::to_string(count)));
          }
          words.assign(count, 0);
          // The first byte goes lowest: 1, 2, 3, 4, 5 become the words 0x04030201 and 0x00000005.
          for (std::size_t b = 0; b < bytes.size(); ++b) words[b / 4] |= std::uint32_t{bytes[b]} << (8 * (b % 4));
        } else {
          const std::uint64_t group = put_data_group_bytes(static_cast<std::uint32_t>(put->data_mode), false);
          const std::uint64_t count = (bytes.size() + group - 1) / group;
          if (count > capacity) {
            return std::unexpected(value_error("GPU buffer capacity " + std::to_string(capacity) +
                                               " < putdata image size " + std::to_string(count)));
          }
          words.assign(count, 0);
          for (std::size_t b = 0; b < bytes.size(); ++b) {
            // Each group fills one word from the lowest byte up. With groups of 3, the bytes 10,
            // 20, 30, 40 give 0x001e140a and 0x00000028; the bytes that a short last group lacks
            // stay 0.
            words[b / group] |= std::uint32_t{bytes[b]} << (8 * ((b % group) % 4));
          }
        }
        const ArenaRange r = shifted(arena_append_aligned(st.img2, words, a_s), arenas.second_images.size());
        if (identity != nullptr) st.own_put_data[identity] = r;
        img2 = aux_of(r);
      }
    } else if (const DynamicImage* second = aux[i].second.get()) {
      // The caller's ranges are tried first and then the planner's own, so an image used by
      // several steps is stored once.
      if (const auto it = arenas.second_ranges.find(second); it != arenas.second_ranges.end()) {
        img2 = aux_of(it->second);
      } else if (const auto own = st.own_img2.find(second); own != st.own_img2.end()) {
        img2 = aux_of(own->second);
      } else {
        ArenaRange r;
        // A ConvertLab step stores lookup words instead of its second image's pixels, and they are
        // remembered under that image's address.
        if (kind == K::ConvertLab) {
          r = arena_append_aligned(st.img2, lab_lookup_words(), a_s);
        } else if (kind == K::Paste && code == transport::I16 && second->tag() == DynamicTag::ImageLuma16) {
          auto words = pack_luma16_words(*second, capacity);
          if (!words) return std::unexpected(std::move(words.error()));
          r = arena_append_aligned(st.img2, *words, a_s);
        } else {
          auto appended = append_aux_image_words(st.img2, *second, capacity, a_s);
          if (!appended) return std::unexpected(std::move(appended.error()));
          r = *appended;
        }
        r = shifted(r, arenas.second_images.size());
        st.own_img2[second] = r;
        img2 = aux_of(r);
      }
    }
    plan.step_img2.push_back(img2);

    // Mask data.
    AuxRange img3;
    if (const DynamicImage* mask = aux[i].mask.get()) {
      if (const auto it = arenas.mask_ranges.find(mask); it != arenas.mask_ranges.end()) {
        img3 = aux_of(it->second);
      } else if (const auto own = st.own_img3.find(mask); own != st.own_img3.end()) {
        img3 = aux_of(own->second);
      } else {
        auto appended = append_aux_image_words(st.img3, *mask, capacity, a_s);
        if (!appended) return std::unexpected(std::move(appended.error()));
        // Masks have an arena of their own, so the base is the length of the caller's mask arena
        // and not that of the second images.
        const ArenaRange r = shifted(*appended, arenas.masks.size());
        st.own_img3[mask] = r;
        img3 = aux_of(r);
      }
    }
    plan.step_img3.push_back(img3);

    // 256-entry table.
    AuxRange lut;
    // A resize pass can have the same binding layout without using a 256-entry table, so it is
    // excluded by its variant name.
    if (table_layout && !is_resize_pass_variant(variant_name)) {
      const auto table = build_op_lut_words(op, code);
      if (!table) {
        return std::unexpected(value_error("GPU LUT length does not match source mode for '" +
                                           std::string(op.name()) + "'"));
      }
      // Tables are matched by content, so two different operations that produce the same 256
      // entries share one range.
      if (const auto it = arenas.table_ranges.find(*table); it != arenas.table_ranges.end()) {
        lut = aux_of(it->second);
      } else if (const auto own = st.own_tables.find(*table); own != st.own_tables.end()) {
        lut = aux_of(own->second);
      } else {
        const ArenaRange r = shifted(arena_append_aligned(st.lut, *table, a_s), arenas.tables.size());
        st.own_tables[*table] = r;
        lut = aux_of(r);
      }
    }
    plan.step_lut.push_back(lut);

    // Moved on only now, because the table and everything before it read the step's input size and
    // code.
    code = op_output_mode_code(code, op);
    w = ow;
    h = oh;
  }

  // Upload: one write per kind (plus the rewrite of a grown arena).
  namespace usage = device::wgpu::buffer_usage;
  {
    const std::uint64_t need = plan_round_up(std::max<std::uint64_t>(4 * st.params.size(), 1), a_u);
    // No caller words live in this buffer, so growing it needs no rewrite; the planner's block is
    // written from offset 0 in either case.
    if (working.batch_params.size < need) {
      ensure_buffer_capacity(working.batch_params, ctx, "gpu_batch_params", usage::Uniform | usage::CopyDst, need, a_u);
    }
    if (!st.params.empty()) {
      queue_write(ctx, working.batch_params, 0,
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(st.params.data()),
                                                st.params.size() * 4));
    }
  }
  // The caller's words alone are enough to set the flag, since a step may name a range in them
  // without the planner adding any.
  if (!arenas.second_images.empty() || !st.img2.empty()) {
    upload_kind(ctx, working.batch_img2, "gpu_batch_img2", arenas.second_images, st.img2, a_s);
    plan.has_batch_img2 = true;
  }
  if (!arenas.masks.empty() || !st.img3.empty()) {
    upload_kind(ctx, working.batch_img3, "gpu_batch_img3", arenas.masks, st.img3, a_s);
    plan.has_batch_img3 = true;
  }
  if (!arenas.tables.empty() || !st.lut.empty()) {
    upload_kind(ctx, working.batch_lut, "gpu_batch_lut", arenas.tables, st.lut, a_s);
    plan.has_batch_lut = true;
  }

  plan.buffers = &working;
  plan.output_width = w;
  plan.output_height = h;
  // Counts in bytes only what the planner added; the words of the caller's arenas are left out.
  plan.generated_aux_bytes = 4 * (std::uint64_t{st.img2.size()} + st.img3.size() + st.lut.size());
  plan.params_bytes = 4 * std::uint64_t{st.params.size()};
  return plan;
}

}  // namespace mavrel::compute::pool_gpu
