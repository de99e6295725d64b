#include "compute/pool_gpu/run/driver.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/operands.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/plan/batch_admissions.hpp"
#include "compute/pool_gpu/plan/native_admission.hpp"
#include "compute/pool_gpu/plan/native_plans.hpp"
#include "compute/pool_gpu/plan/rewrite.hpp"
#include "compute/pool_gpu/plan/typed_resize.hpp"
#include "compute/pool_gpu/run/native_routes.hpp"
#include "compute/pool_gpu/run/preflight.hpp"
#include "compute/pool_gpu/run/submit.hpp"
#include "compute/pool_gpu/run/tiled_f_resize.hpp"
#include "compute/pool_gpu/runtime/context.hpp"
#include "compute/pool_gpu/runtime/pools.hpp"
#include "compute/pool_gpu/runtime/transfer.hpp"
#include "compute/telemetry.hpp"
#include "support/checked.hpp"
#include "support/log.hpp"

namespace mavrel::compute::pool_gpu {

namespace driver_impl {
namespace {

using raster::DynamicImage;
using support::saturating_add;

// What a part of a split left pending on the thread.
struct PendingTelemetry {
  std::optional<FallbackReason> reason;
  std::optional<PipelineResourceCounters> resource;
  std::optional<std::uint64_t> dispatches;
};

PendingTelemetry take_pending() {
  PendingTelemetry p;
  p.reason = take_fallback_reason();
  p.resource = take_resource_record();
  p.dispatches = take_dispatch_count();
  return p;
}

// The two parts' telemetry as one: dispatch counts and counters add (the
// high-water marks take the larger), the second part's reason wins.
void store_merged(PendingTelemetry first, PendingTelemetry second) {
  if (!pipeline_telemetry_enabled()) return;
  std::optional<FallbackReason> reason = second.reason ? second.reason : first.reason;
  if (reason) record_fallback_reason(reason->kind, reason->text);
  std::optional<PipelineResourceCounters> resource = first.resource;
  if (second.resource) {
    if (resource) {
      merge_resource_counters(*resource, *second.resource);
    } else {
      resource = second.resource;
    }
  }
  if (resource) store_resource_record(*resource);
  if (first.dispatches || second.dispatches) {
    store_dispatch_count(saturating_add(first.dispatches.value_or(0), second.dispatches.value_or(0)));
  }
}

// A refusal of the one copy pass: the caller keeps the CPU's result.
CoreError copy_pass_refused(std::string_view reason) {
  return CoreError::InternalError("GPU copy pass refused: " + std::string(reason));
}

CoreResult<DynamicImage> copy_with_zero_dispatches(const DynamicImage& image, bool record) {
  if (record) store_dispatch_count(0);
  return copy_image(image);
}

void gpu_debug(const std::string& line) { support::log("compute::gpu", support::LogLevel::Debug, line); }

// The output's layout code (0 L, 1 LA, 2 RGB, 3 RGBA; 13 no operation set
// it) and the recorded PutAlpha source mode code.
struct OutputLayout {
  std::uint32_t code = 13;
  std::optional<std::uint32_t> putalpha_mode;
};

std::uint32_t layout_of_target(image::ImageMode target) {
  static constexpr std::uint32_t CODES[] = {0, 1, 2, 3, 3, 2, 2, 3, 3};
  const auto t = static_cast<std::size_t>(target);
  return t < std::size(CODES) ? CODES[t] : 13;
}

OutputLayout output_layout(std::span<const ImageOp> ops) {
  using K = ImageOpKind;
  OutputLayout out;
  for (const ImageOp& op : ops) {
    std::optional<std::uint32_t> code;
    switch (op.kind()) {
      case K::Convert:
        code = layout_of_target(op.get_if<ImageOp::Convert>()->target);
        break;
      case K::ConvertLab:
      case K::Colorize:
        code = 2;
        break;
      case K::Grayscale:
      case K::Constant:
      case K::EffectNoise:
      case K::ExtractBand:
        code = 0;
        break;
      case K::Merge:
        code = layout_of_target(op.get_if<ImageOp::Merge>()->target);
        break;
      case K::Color3DLut: {
        const auto t = static_cast<std::uint32_t>(op.get_if<ImageOp::Color3DLut>()->target_mode);
        code = t == 2 ? 2u : (t == 3 || t == 6) ? 3u : 13u;
        break;
      }
      case K::PutAlpha:
        out.code = 13;
        out.putalpha_mode = static_cast<std::uint32_t>(op.get_if<ImageOp::PutAlpha>()->source_mode);
        continue;
      case K::PutAlphaData:
        out.code = 13;
        out.putalpha_mode = static_cast<std::uint32_t>(op.get_if<ImageOp::PutAlphaData>()->source_mode);
        continue;
      default:
        continue;
    }
    out.code = *code;
    out.putalpha_mode.reset();
  }
  return out;
}

std::string joined_names(std::span<const ImageOp> ops) {
  std::string out;
  for (std::string_view name : summarize_ops(ops)) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

const char* yes_no(bool v) { return v ? "true" : "false"; }

// The layout the source travels in and the result comes back in.
enum class Layout : std::uint8_t { Words, PackedLuma, NativeLa, NativeRgb, NativeRgba };

std::uint8_t channels_of(Layout layout) {
  return layout == Layout::PackedLuma ? 1 : layout == Layout::NativeLa ? 2 : layout == Layout::NativeRgb ? 3 : 4;
}

// The stored bytes of 1 to 4 channels.
Layout native_layout_of(std::uint32_t channels) {
  static constexpr Layout LAYOUTS[] = {Layout::PackedLuma, Layout::NativeLa, Layout::NativeRgb, Layout::NativeRgba};
  return channels >= 1 && channels <= 4 ? LAYOUTS[channels - 1] : Layout::Words;
}

bool kind_in(ImageOpKind kind, std::initializer_list<ImageOpKind> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The admitted forms the general path carries: those whose programs, plans,
// uploads and readbacks it has. Every other admission is cleared, so that
// the batch takes the one-word-per-pixel transport (or the CPU).
void keep_carried_forms(NativeLayoutAdmissions& a, std::span<const ImageOp> batch, ModeName mode,
                        std::uint32_t width, std::uint32_t height) {
  using K = ImageOpKind;
  const K kind = batch.empty() ? K::Duplicate : batch[0].kind();
  if (a.packed_filters) {
    // The packed programs of grey images: 5 x 5 convolutions and the blurs
    // (the 3 x 3 order statistics are the packed rank form); of LA images
    // every admitted filter.
    a.packed_filters = mode_is(mode, "LA") || kind_in(kind, {K::Filter5x5, K::GaussianBlur, K::BoxBlur});
  }
  if (a.packed_rgb) {
    // A Convert to RGBA writes four bytes a pixel, which the three-byte
    // plan does not carry.
    a.packed_rgb = kind != K::Convert;
  }
  if (a.luma_packed_pad) {
    // The placement alone: the resize passes before it read and write
    // other layouts than packed luma.
    const auto* pad = batch[0].get_if<ImageOp::Pad>();
    const auto g = pad_contain_geometry(batch[0], width, height);
    a.luma_packed_pad = pad != nullptr && g && g->width == width && g->height == height;
  }
  // The packed Cover passes write one word a pixel over a grid sized for
  // packed rows, so a Cover keeps the word transport.
  a.tight_cover = false;
}

// What the general path runs a batch with.
struct GeneralForms {
  NativeLayoutAdmissions adm;
  Layout source = Layout::Words;
  Layout result = Layout::Words;
  bool upload = true;  // false: no program reads the source
  std::optional<NativeTransformLPlan> transform_l_plan;
  PackedDispatchPlan packed_rgb_plan;
  PackedDispatchPlan packed_la_plan;
  bool typed_luma16 = false;  // from the preflight: native_luma16 and its convert and paste forms
  bool typed_luma16_convert = false;
  bool typed_luma16_paste = false;
  std::optional<std::uint32_t> uniform_f_sample;  // from the preflight
};

// The plans of the transforms and packed RGB forms at the working-set
// capacity; a form without a usable plan is removed.
void plan_carried_forms(GeneralForms& f, std::span<const ImageOp> batch, std::uint32_t width, std::uint32_t height,
                        const GpuDeviceLimits& limits, std::uint64_t capacity) {
  using K = ImageOpKind;
  NativeLayoutAdmissions& a = f.adm;
  const std::uint32_t max = limits.max_workgroups_per_dimension;
  if (a.luma_packed_transform) {
    f.transform_l_plan =
        plan_native_transform_l(batch, max, limits.max_storage_binding_size, limits.max_buffer_size, capacity);
    a.luma_packed_transform = f.transform_l_plan.has_value();
  }
  if (a.la_packed_transform) {
    f.packed_la_plan =
        plan_native_transform(batch, 2, max, limits.max_storage_binding_size, limits.max_buffer_size, capacity);
    a.la_packed_transform = f.packed_la_plan.shape != PackedShape::Refused;
  }
  if (a.packed_rgb) {
    const K kind = batch[0].kind();
    f.packed_rgb_plan =
        kind == K::Transform
            ? plan_native_transform(batch, 3, max, limits.max_storage_binding_size, limits.max_buffer_size, capacity)
            : plan_packed_dispatch_sizes(width, height, max, limits.max_storage_binding_size, limits.max_buffer_size,
                                         capacity);
    a.packed_rgb = f.packed_rgb_plan.shape != PackedShape::Refused;
  }
}

// The source and result layouts of the carried forms.
void choose_layouts(GeneralForms& f) {
  const NativeLayoutAdmissions& a = f.adm;
  if (a.output_only_constant) {
    f.upload = false;
    f.result = Layout::PackedLuma;
    return;
  }
  const bool la = f.adm.sample_layout == transport::LA;
  if (a.luma_packed_point || a.luma_packed_rank || (a.packed_filters && !la) || a.luma_packed_transform ||
      a.native_l_sharpness || a.luma_packed_put_data || a.luma_packed_pad) {
    f.source = f.result = Layout::PackedLuma;
    // A PutData of every pixel replaces the whole source.
    f.upload = !a.luma_packed_put_data_full_frame;
  } else if ((a.packed_filters && la) || a.la_packed_transform || a.la_packed_pad) {
    f.source = f.result = Layout::NativeLa;
  } else if (a.packed_rgb) {
    f.source = f.result = Layout::NativeRgb;
  } else if (a.native_expand) {
    f.source = f.result = native_layout_of(a.native_expand_channels);
  } else if (a.l_to_rgba_convert || a.l_colorize) {
    // These read packed luma and write transport words.
    f.source = Layout::PackedLuma;
  } else if (a.native_extract_band) {
    // It writes packed luma, read back as the band's L image.
    f.source = native_layout_of(a.native_extract_band_channels);
  } else if (a.native_la_sharpness || a.native_rgb_sharpness || a.native_grayscale_rgb || a.native_reduce_rgb) {
    // These read the stored bytes and write transport words (Grayscale
    // packed luma).
    f.source = a.native_la_sharpness ? Layout::NativeLa : Layout::NativeRgb;
  }
}

// The source with the PutPixel the rewriting took out of the batch written
// into it (the two bytes of one LA pixel).
CoreResult<DynamicImage> patched_la_source(const DynamicImage& image, std::pair<std::uint64_t, std::uint16_t> patch) {
  auto copy = copy_image(image);
  if (!copy) return copy;
  auto* la = copy->get_if<raster::La8Buffer>();
  const std::span<std::uint8_t> bytes = la ? la->samples_mut() : std::span<std::uint8_t>();
  if (patch.first > bytes.size() || bytes.size() - patch.first < 2) {
    return std::unexpected(CoreError::InternalError("GPU LA patch lies outside the image"));
  }
  bytes[patch.first] = static_cast<std::uint8_t>(patch.second & 0xFF);
  bytes[patch.first + 1] = static_cast<std::uint8_t>(patch.second >> 8);
  return copy;
}

// The typed transports of the general path: "I;16" samples (of any byte
// order) widened to one word of their numeric value each, and "I" and "F"
// samples as the four-byte words they are stored in. Either is taken only
// for a tightly stored source whose batch the typed-layout admissions (the
// 16-bit forms) or the logical-layout rules ("I", "F") accepted.
enum class TypedTransport : std::uint8_t { None, Luma16, Words };

TypedTransport typed_transport(const DynamicImage& image, ModeName mode, const GpuPreflight& preflight) {
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  const std::uint64_t bytes = image.as_bytes().size();
  if (image.tag() == raster::DynamicTag::ImageLuma16) {
    const bool admitted = preflight.native_luma16 || preflight.native_luma16_convert || preflight.native_luma16_paste;
    return admitted && bytes == 2 * pixels && (!mode || is_i16_mode(mode)) ? TypedTransport::Luma16
                                                                             : TypedTransport::None;
  }
  if (image.tag() == raster::DynamicTag::ImageRgba8 && mode_in(mode, {"I", "F"}) && bytes == 4 * pixels) {
    return TypedTransport::Words;
  }
  return TypedTransport::None;
}

// The general path carries the 8-bit storages under their own modes, and
// the typed transports above; the bilevel and palette modes and the logical
// modes whose operations read the bytes otherwise ("YCbCr" Grayscale takes
// Y, "P" works on indices, ...) need transports and admissions it does not
// build, so those batches run on the CPU.
bool general_path_transport_missing(const DynamicImage& image, ModeName mode, TypedTransport typed) {
  static constexpr std::string_view NAMES[] = {"L", "LA", "RGB", "RGBA"};
  if (typed != TypedTransport::None) return false;
  const auto tag = static_cast<std::uint8_t>(image.tag());
  if (tag > 3) return true;
  return mode && *mode != NAMES[tag];
}

// The software device ends an invocation's loops after about 65,535
// iterations in all, so an output whose taps (times four channels) or a
// Reduce block whose samples go beyond this budget would come out wrong:
// those batches run on the CPU.
constexpr std::uint64_t GPU_INVOCATION_LOOP_BUDGET = 32'768;

std::optional<ResampleFilter> resample_filter_of(const ImageOp& op) {
  if (const auto* r = op.get_if<ImageOp::Resize>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::ResizeBoxed>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::Thumbnail>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::Contain>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::Cover>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::Fit>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::Pad>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::Scale>()) return r->resample;
  return std::nullopt;
}

// An upper bound of the taps of one output of an axis of `in` samples onto `out`.
std::uint64_t taps_bound(ResampleFilter filter, std::uint32_t in, std::uint32_t out) {
  if (filter == ResampleFilter::Nearest || out == 0) return 1;
  const double support = filter == ResampleFilter::Lanczos   ? 3.0
                         : filter == ResampleFilter::Bicubic ? 2.0
                         : filter == ResampleFilter::Box     ? 0.5
                                                             : 1.0;
  const double scale = std::max(1.0, static_cast<double>(in) / static_cast<double>(out));
  const auto window = static_cast<std::uint64_t>(2.0 * std::ceil(support * scale)) + 2;
  return std::min<std::uint64_t>(window, std::uint64_t{in} + 1);
}

bool loops_beyond_budget(std::span<const ImageOp> batch, const DynamicImage& image) {
  std::uint32_t w = image.width();
  std::uint32_t h = image.height();
  for (const ImageOp& op : batch) {
    const auto next = gpu_op_output_size(op, w, h);
    const std::uint32_t ow = next ? next->width : w;
    const std::uint32_t oh = next ? next->height : h;
    if (const auto filter = resample_filter_of(op)) {
      const std::uint64_t taps = std::max(taps_bound(*filter, w, ow), taps_bound(*filter, h, oh));
      if (taps * 4 > GPU_INVOCATION_LOOP_BUDGET) return true;
    }
    if (const auto* r = op.get_if<ImageOp::Reduce>()) {
      if (std::uint64_t{r->x_factor} * r->y_factor * 4 > GPU_INVOCATION_LOOP_BUDGET) return true;
    }
    w = ow;
    h = oh;
  }
  return false;
}

// The general batch path: the source into buffer A (one transport word per
// pixel, or the packed or native bytes of an admitted form, or nothing when
// no program reads it), the whole batch in one gpu_batch_submit, the
// readback and the image the CPU would have made. A failed submission or
// readback drops the working set (and the staging buffer) instead of pooling
// it. A typed resize carries its 16-bit samples one to a word and asks for
// the binary64 tables.
CoreResult<DynamicImage> run_general_path(GpuContext& ctx, std::span<const ImageOp> batch,
                                          std::span<GpuAuxInputs> aux, const DynamicImage& image,
                                          ModeName mode, std::optional<std::uint8_t> contrast_midpoint,
                                          std::uint64_t largest_pixels, bool tiled_f, TypedResizeRoute typed,
                                          TypedTransport transport_form, GeneralForms& forms) {
  // Every refusal check has passed: the noise and spread maps are drawn now.
  if (auto drawn = draw_effect_maps(aux); !drawn) return std::unexpected(std::move(drawn.error()));
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint64_t capacity = std::max<std::uint64_t>(largest_pixels, std::uint64_t{w} * h);
  if (capacity > UINT32_MAX) {
    return std::unexpected(CoreError::ValueError("GPU batch requires " + std::to_string(capacity) +
                                                 " pixels; supported capacity is 16777216"));
  }
  plan_carried_forms(forms, batch, w, h, device_limits(ctx), capacity);
  choose_layouts(forms);
  auto set = acquire_working_buffers(ctx, static_cast<std::uint32_t>(capacity));
  if (!set) return std::unexpected(std::move(set.error()));
  const std::uint32_t layout = forms.adm.sample_layout;
  gpu_debug("[GPU] " + std::to_string(batch.size()) + " op(s) " + std::to_string(w) + "x" + std::to_string(h) +
            " mode=" + std::to_string(layout) + ": " + joined_names(batch));
  gpu_debug(std::string("[GPU] step=upload start output_only_constant=") + yes_no(forms.adm.output_only_constant) +
            " native_luma16=" + yes_no(forms.typed_luma16) + " native_luma16_convert=" +
            yes_no(forms.typed_luma16_convert) + " native_luma16_paste=" + yes_no(forms.typed_luma16_paste));
  // 16-bit samples travel one to a word: swapped for "I;16B" and "I;16N" when
  // the programs read numeric values (the resizes and relocations), as
  // stored for a Convert or a Paste, whose programs read the stored word.
  const bool words16 = typed == TypedResizeRoute::I16 || transport_form == TypedTransport::Luma16;
  const bool swapped16 = typed == TypedResizeRoute::I16 || forms.typed_luma16;
  const std::string_view mode16 = mode ? *mode : std::string_view("I;16");
  const Layout source = forms.source;
  CoreResult<void> up{};
  if (!forms.upload) {
    // Nothing reads the source.
  } else if (source == Layout::PackedLuma) {
    up = upload_packed_luma(*set, ctx, *image.get_if<raster::L8Buffer>());
  } else if (source != Layout::Words) {
    std::optional<BytePatch> patch;
    if (forms.adm.la_patch && source == Layout::NativeLa) {
      patch = BytePatch{forms.adm.la_patch->first, forms.adm.la_patch->second};
    }
    up = upload_native_channel_bytes(*set, ctx, w, h, channels_of(source), image.as_bytes(), patch);
  } else if (words16) {
    const auto* l16 = image.get_if<raster::L16Buffer>();
    if (l16 == nullptr) {
      up = std::unexpected(CoreError::InternalError(
          swapped16 ? "GPU typed layout was admitted without an ImageLuma16 source"
                    : "GPU typed operation was admitted without an ImageLuma16 source"));
    } else {
      up = swapped16 ? upload_i16_as_words(*set, ctx, *l16, mode16) : upload_luma16_words(*set, ctx, *l16);
    }
  } else {
    up = upload_rgb_source(*set, ctx, image);
  }
  if (!up) {
    release_working_buffers(ctx, std::move(*set));
    return std::unexpected(std::move(up.error()));
  }
  gpu_debug(std::string("[GPU] step=upload done output_only_constant=") + yes_no(forms.adm.output_only_constant) +
            " native_luma16=" + yes_no(forms.typed_luma16));
  gpu_debug("[GPU] step=execute_batch_impl start");
  NativeLayoutAdmissions& adm = forms.adm;
  adm.contrast_midpoint = contrast_midpoint;
  adm.f_resize_host_proof = tiled_f || typed != TypedResizeRoute::None;
  adm.typed_resize.f_double_tables = typed == TypedResizeRoute::F;
  adm.typed_resize.typed_resize = typed == TypedResizeRoute::I || typed == TypedResizeRoute::I16;
  if (forms.uniform_f_sample) {
    adm.typed_resize.constant_f = true;
    adm.typed_resize.constant_sample = *forms.uniform_f_sample;
  }
  auto submitted = gpu_batch_submit(ctx, batch, aux, w, h, layout, adm, std::nullopt, mode, *set);
  if (!submitted) {
    set->drop();
    return std::unexpected(std::move(submitted.error()));
  }
  GpuSubmissionResult& r = *submitted;
  const std::uint32_t ow = r.output_width;
  const std::uint32_t oh = r.output_height;
  gpu_debug("[GPU] step=execute_batch_impl done final=(" + std::to_string(ow) + "," + std::to_string(oh) +
            ") is_a=" + (r.final_in_a ? "true" : "false"));
  const OutputLayout out = output_layout(batch);
  const ImageOpKind last = batch.back().kind();
  Layout result = forms.result;
  // A Convert of 16-bit samples writes transport words of its target.
  const bool read16 = words16 && out.code == 13 && !out.putalpha_mode;
  if (result == Layout::Words && out.code == 0 && (last == ImageOpKind::ExtractBand || last == ImageOpKind::Grayscale)) {
    result = Layout::PackedLuma;
  }
  const GpuBuffer& from = r.readback_staging ? r.readback_staging->buffer : (r.final_in_a ? set->buf_a : set->buf_b);
  // An RGB source whose storage no operation changed: the words go straight
  // into RGB storage instead of into an RGBA image converted afterwards on
  // the calling thread alone.
  const bool rgb_storage = result == Layout::Words && !words16 && out.code == 13 && !out.putalpha_mode &&
                           image.tag() == raster::DynamicTag::ImageRgb8;
  gpu_debug("[GPU] step=readback start");
  auto read = result == Layout::PackedLuma ? readback_packed_luma(ctx, ow, oh, from)
              : result != Layout::Words    ? readback_native_image(ctx, ow, oh, channels_of(result), from)
              : read16 && swapped16        ? readback_i16_words(ctx, ow, oh, from, mode16)
              : read16                     ? readback_luma16_words(ctx, ow, oh, from)
              : rgb_storage                ? readback_words_into_rgb_storage(ctx, ow, oh, from)
                                           : readback_words_to_rgb(ctx, ow, oh, from, out.code == 2);
  const bool staged = r.readback_staging.has_value();
  if (!read) {
    if (r.readback_staging) drop_gpu_buffer_pair(std::move(*r.readback_staging));
    set->drop();
    return std::unexpected(std::move(read.error()));
  }
  gpu_debug("[GPU] step=readback done");
  if (pipeline_telemetry_enabled()) {
    const auto transfer = [](std::uint64_t pixels, Layout l) { return (pixels * channels_of(l) + 3) / 4 * 4; };
    PipelineResourceCounters c;
    c.upload_bytes = forms.upload ? transfer(std::uint64_t{w} * h, source) : 0;
    c.readback_bytes = transfer(std::uint64_t{ow} * oh, result);
    c.auxiliary_bytes = r.aux_upload_bytes;
    c.parameter_bytes = r.param_upload_bytes;
    c.fused_operation_count = r.fused_op_count;
    c.retained_cache_bytes = set->byte_size();
    c.full_frame_copy_count = (forms.upload ? 1 : 0) + (staged ? 1 : 0);
    c.mode_conversion_count = source != Layout::Words || image.tag() == raster::DynamicTag::ImageRgba8 ||
                                      image.tag() == raster::DynamicTag::ImageLuma16 || !forms.upload
                                  ? 0
                                  : 1;
    if (auto previous = take_resource_record()) {
      c.host_buffer_count = previous->host_buffer_count;
      c.host_buffer_bytes = previous->host_buffer_bytes;
      c.peak_live_host_bytes = previous->peak_live_host_bytes;
    }
    store_resource_record(c);
    store_dispatch_count(r.dispatch_count);
  }
  if (r.readback_staging) release_staging_buffer(ctx, std::move(*r.readback_staging));
  release_working_buffers(ctx, std::move(*set));
  if (result != Layout::Words || read16 || out.code == 2 || rgb_storage) return read;
  if (out.code == 13 && !out.putalpha_mode) return raster::convert_storage(image.tag(), std::move(*read));
  if (out.putalpha_mode) return putalpha_source_bytes(std::move(*read), *out.putalpha_mode);
  return gpu_output_to_image(std::move(*read), out.code);
}

}  // namespace
}  // namespace driver_impl

using namespace driver_impl;

CoreResult<DynamicImage> execute_batch_impl(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode,
                                            bool plain_cpu_fallback, bool copy_pass) {
  // Operands that draw from the effect generator when they are computed are
  // read first, in the order the CPU executor reads them (the rewriting cut
  // the batch before every later operation with such operands): the
  // rewriting, the preflight and the kernels then find them computed.
  if (!ops.empty() && pool_cpu::reads_operand_that_draws(ops.front())) {
    pool_cpu::read_operands_in_cpu_order(ops.front(), image.width(), image.height());
  }

  // 1. Rewriting.
  auto rewritten = rewrite_gpu_batch(ops, image, mode);
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  GpuRewrite& rw = *rewritten;
  switch (rw.outcome) {
    case GpuRewrite::Outcome::CopySource:
      if (rw.native_copy && !ops.empty()) {
        push_route_span(op_kind_name(ops.front().kind()));
        set_operation_path("native-copy");
        pop_route_span();
      }
      return copy_with_zero_dispatches(image, rw.record_zero_dispatches);
    case GpuRewrite::Outcome::Split: {
      auto first = execute_batch_impl(rw.ops, image, mode, plain_cpu_fallback, copy_pass);
      if (!first) return first;
      PendingTelemetry first_telemetry = take_pending();
      const std::optional<std::string> next_mode = split_mode_after(rw.ops.back(), mode, *first);
      const ModeName second_mode = next_mode ? ModeName(*next_mode) : ModeName();
      auto second = execute_batch_impl(rw.rest, *first, second_mode, plain_cpu_fallback, copy_pass);
      if (!second) {
        (void)take_pending();
        return second;
      }
      store_merged(std::move(first_telemetry), take_pending());
      return second;
    }
    case GpuRewrite::Outcome::Batch:
      break;
  }
  const std::span<const ImageOp> batch = rw.ops;
  // A PutPixel the rewriting took out before a Sharpness of an "LA" image is
  // written into a copy of the source, which the GPU then reads.
  std::optional<DynamicImage> patched;
  if (rw.la_patch) {
    auto copy = patched_la_source(image, *rw.la_patch);
    if (!copy) return std::unexpected(std::move(copy.error()));
    patched = std::move(*copy);
  }
  const DynamicImage& source = patched ? *patched : image;

  // 2-3. Preflight. A refused batch runs on the CPU as the caller gave it.
  auto preflight = run_gpu_preflight(batch, source, mode);
  if (!preflight) return std::unexpected(std::move(preflight.error()));
  switch (preflight->outcome) {
    case GpuPreflight::Outcome::CopySource:
      return copy_with_zero_dispatches(image, true);
    case GpuPreflight::Outcome::Refused:
      if (copy_pass) return std::unexpected(copy_pass_refused(preflight->refused.reason));
      return hand_refusal_to_cpu(ops, image, mode, plain_cpu_fallback, preflight->refused);
    case GpuPreflight::Outcome::DeviceFault:
      // The automatic road gives the CPU's result with the fault as the
      // reason; a pipeline locked to the GPU fails with it.
      if (copy_pass || !plain_cpu_fallback) {
        return std::unexpected(CoreError::ValueError(preflight->refused.reason));
      }
      return fallback_to_cpu(ops, image, mode, true, preflight->refused.reason);
    case GpuPreflight::Outcome::Proceed:
      break;
  }
  GpuContext& ctx = *preflight->ctx;
  const std::span<const GpuAuxInputs> aux = preflight->aux;

  // A kernel's result is the batch's, except that a device fault on the
  // automatic road gives the CPU's result with the fault as the reason.
  auto kernel_result = [&](CoreResult<DynamicImage> result) -> CoreResult<DynamicImage> {
    if (result || copy_pass || !plain_cpu_fallback) return result;
    if (!take_gpu_fault(ctx)) return result;
    return fallback_to_cpu(ops, image, mode, true, result.error().message());
  };
  auto refused = [&](const GpuRefusal& r) -> CoreResult<DynamicImage> {
    if (copy_pass) return std::unexpected(copy_pass_refused(r.reason));
    return hand_refusal_to_cpu(ops, image, mode, plain_cpu_fallback, r);
  };

  // The native-layout admissions, of which the forms the general path
  // carries are kept; their packed dispatches must fit the device.
  GeneralForms forms;
  {
    AdmissionInputs inputs;
    inputs.original = ops;
    inputs.host_autocontrast = rw.host_autocontrast;
    inputs.proofs = false;
    forms.adm = compute_native_layout_admissions(batch, source, mode, inputs);
    keep_carried_forms(forms.adm, batch, mode, source.width(), source.height());
    forms.typed_luma16 = preflight->native_luma16;
    forms.typed_luma16_convert = preflight->native_luma16_convert;
    forms.typed_luma16_paste = preflight->native_luma16_paste;
    forms.uniform_f_sample = preflight->uniform_f_sample;
    const std::uint32_t max_workgroups = device_limits(ctx).max_workgroups_per_dimension;
    if (auto limited = apply_packed_device_limits(forms.adm, batch, source, mode, max_workgroups)) {
      gpu_debug(std::string(limited->log_line));
      return refused(refusal(GpuPreflightReason::AdapterWorkgroupLimit));
    }
  }

  // 4. The first native routes.
  NativeRouteOutcome first_routes = try_first_native_routes(ctx, batch, aux, source, mode);
  if (first_routes.result) return kernel_result(std::move(*first_routes.result));
  if (first_routes.refused) return refused(*first_routes.refused);

  // The device limits of the general path (the packed order statistics have
  // a grid of their own, checked above).
  if (auto limited = check_batch_device_limits(batch, source, mode, device_limits(ctx), preflight->largest_pixels,
                                               !forms.adm.luma_packed_rank)) {
    return refused(*limited);
  }

  // The remaining native routes.
  NativeRouteOutcome routes = try_remaining_native_routes(ctx, batch, aux, source, mode);
  if (routes.result) return kernel_result(std::move(*routes.result));
  if (routes.refused) return refused(*routes.refused);

  const bool tiled_f = tiled_f_resize_route(batch, source, mode);
  const TypedResizeRoute typed = tiled_f ? TypedResizeRoute::None : typed_resize_route(batch, source, mode);
  const TypedTransport transport_form = typed_transport(source, mode, *preflight);
  if (!tiled_f && typed == TypedResizeRoute::None && general_path_transport_missing(source, mode, transport_form)) {
    GpuRefusal missing;
    missing.reason = std::string(GPU_BATCH_TRANSPORT_MISSING);
    return refused(missing);
  }
  if (!tiled_f && loops_beyond_budget(batch, source)) {
    GpuRefusal long_loops;
    long_loops.reason = std::string(GPU_BATCH_LOOP_BUDGET);
    return refused(long_loops);
  }
  if (!forms.adm.output_only_constant &&
      std::any_of(batch.begin(), batch.end(), [](const ImageOp& op) { return op.kind() == ImageOpKind::Constant; })) {
    GpuRefusal packed;
    packed.reason = std::string(GPU_BATCH_PACKED_CONSTANT);
    return refused(packed);
  }
  // 5. The general batch path. A device fault on the automatic road gives
  // the CPU's result with the fault as the reason.
  auto general = run_general_path(ctx, batch, preflight->aux, source, mode, preflight->contrast_midpoint,
                                  preflight->largest_pixels, tiled_f, typed, transport_form, forms);
  if (general || copy_pass || !plain_cpu_fallback) return general;
  const std::string& text = general.error().message();
  if (!take_gpu_fault(ctx) && !text.starts_with("GPU device unavailable during")) return general;
  return fallback_to_cpu(ops, image, mode, true, text);
}

}  // namespace mavrel::compute::pool_gpu
