/*
 * Decides whether a batch of image operations may run on the GPU and, when it may not, routes it
 * to the CPU. The preflight moves from cheap checks on modes and sizes to preparing auxiliary
 * inputs and then to the device, so a batch can be turned away before a context is asked for. Its
 * result carries what the later stages need, or a refusal whose flags choose the CPU route in
 * hand_refusal_to_cpu. The mode rules and the device table state where GPU results are accepted as
 * equal to the CPU's. The fallbacks record their reason in the telemetry before the CPU pipeline
 * runs, and the host-control route also passes the CPU result through a GPU copy.
 */
#include "compute/pool_gpu/run/preflight.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "compute/effect_rng.hpp"
#include "compute/pool_cpu/ops/draw/executors.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/plan/admission.hpp"
#include "compute/pool_gpu/plan/contract.hpp"
#include "compute/pool_gpu/plan/dimension_checks.hpp"
#include "compute/pool_gpu/plan/native_plans.hpp"
#include "compute/pool_gpu/plan/predicates.hpp"
#include "compute/pool_gpu/plan/typed_resize.hpp"
#include "compute/pool_gpu/run/driver.hpp"
#include "compute/pool_gpu/run/tiled_f_resize.hpp"
#include "compute/pool_gpu/runtime/context.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "image/modes/mode_family.hpp"
#include "support/log.hpp"

namespace mavrel::compute::pool_gpu {

namespace preflight_impl {
namespace {

using raster::DynamicImage;
using raster::DynamicTag;
using K = ImageOpKind;

constexpr std::string_view LOG_TARGET = "compute::gpu";
// Goes in front of the reason in fallback_to_host_control, so the telemetry tells that route apart
// from a plain CPU fallback, which records the bare reason.
constexpr std::string_view HOST_CONTROL_PREFIX = "exact host semantic control: ";

// An empty line logs nothing. The reason table relies on this: reasons with "" as log line are
// refused without a debug entry.
void debug(std::string_view line) {
  if (!line.empty()) support::log(LOG_TARGET, support::LogLevel::Debug, line);
}

// The text ends up in the refusal and from there in the fallback telemetry, while log_line goes to
// the debug log alone and may be empty.
struct ReasonRow {
  GpuPreflightReason reason;
  std::string_view text;
  std::string_view log_line;
};

// The fixed reasons of the checks and their debug lines.
constexpr ReasonRow REASONS[] = {
    {GpuPreflightReason::LogicalLayout, "GPU logical-mode operation contract is not proven",
     "[GPU] dispatch preflight routed batch to exact host semantic control: logical layout"},
    {GpuPreflightReason::PaletteIndex, "palette index requires P logical mode", ""},
    {GpuPreflightReason::UnsupportedNativeLayout, "unsupported native pixel layout",
     "[GPU] dispatch preflight routed batch to CPU: unsupported native pixel layout"},
    {GpuPreflightReason::NoShaderContract, "no valid single-dispatch shader contract", ""},
    {GpuPreflightReason::PrimaryDimensions, "unsafe primary image dimensions",
     "[GPU] dispatch preflight routed batch to CPU: unsafe primary image dimensions"},
    {GpuPreflightReason::IncompleteDimensions, "unsafe or incomplete image dimensions",
     "[GPU] dispatch preflight routed batch to CPU: unsafe or incomplete image dimensions"},
    {GpuPreflightReason::EmptyImageInputs, "unsafe or incomplete empty-image inputs",
     "[GPU] dispatch preflight routed batch to CPU: unsafe or incomplete empty-image inputs"},
    {GpuPreflightReason::ContrastUnavailable, "Contrast midpoint is unavailable for this image layout", ""},
    {GpuPreflightReason::ContrastHostImage, "Contrast midpoint requires the current host image", ""},
    {GpuPreflightReason::AdapterWorkgroupLimit, "adapter workgroup limit",
     "[GPU] dispatch preflight routed batch to CPU: adapter workgroup limit"},
    {GpuPreflightReason::ImageBufferLimits, "image buffer exceeds adapter limits",
     "[GPU] dispatch preflight routed batch to CPU: image buffer exceeds adapter limits"},
    {GpuPreflightReason::PaletteOperandColours, "palette operand is read as colours",
     "[GPU] dispatch preflight routed batch to CPU: palette operand is read as colours"},
};

// A linear search. A reason without a row gets the first row, the logical layout one, so a new
// enum value needs a row of its own to be reported under its own text.
const ReasonRow& row_of(GpuPreflightReason reason) {
  for (const ReasonRow& row : REASONS) {
    if (row.reason == reason) return row;
  }
  return REASONS[0];
}

bool in_kinds(K kind, std::initializer_list<K> kinds) { return std::ranges::find(kinds, kind) != kinds.end(); }

// Both ends are included and the test uses the numeric enum values, so the order of ImageOpKind is
// part of the rules here: a kind inserted between Add and SubtractModulo is admitted wherever that
// range is listed.
bool kind_between(K kind, K first, K last) {
  const auto k = static_cast<std::uint8_t>(kind);
  return k >= static_cast<std::uint8_t>(first) && k <= static_cast<std::uint8_t>(last);
}

bool is_draw(K kind) { return kind_between(kind, K::DrawLine, K::DrawPoint); }

// True for an empty batch, as all_of is. Callers for which an empty batch must not count have to
// test for it first, as uniform_f does.
bool all_ops(std::span<const ImageOp> ops, auto&& pred) { return std::ranges::all_of(ops, pred); }

bool single(std::span<const ImageOp> ops, K kind) { return ops.size() == 1 && ops[0].kind() == kind; }

bool paste_without_mask(const ImageOp& op) {
  const auto* p = op.get_if<ImageOp::Paste>();
  return p != nullptr && !p->mask;
}

// Gives no value for an operation without a filter. Comparing that with == Nearest is false, but
// with != Nearest it is true, so callers using != must restrict the kinds first. For Rotate the
// separate nearest flag is not looked at here.
std::optional<ResampleFilter> resample_of(const ImageOp& op) {
  if (const auto* r = op.get_if<ImageOp::Resize>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::ResizeBoxed>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::Contain>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::Cover>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::Fit>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::Pad>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::Scale>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::Thumbnail>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::Transform>()) return r->resample;
  if (const auto* r = op.get_if<ImageOp::Rotate>()) return r->resample;
  return std::nullopt;
}

// A conversion with neither its own table nor a dither setting, so the target mode alone describes
// it.
bool plain_convert(const ImageOp& op) {
  const auto* c = op.get_if<ImageOp::Convert>();
  return c != nullptr && !c->conversion_table && c->dither == DitherCode::NotApplicable;
}

// Every sample of an "F" image is bit-for-bit the first, which is finite
// and not -0.
bool uniform_f_samples(const DynamicImage& image) {
  const std::span<const std::uint8_t> bytes = image.as_bytes();
  // An "F" sample takes the four bytes of one RGBA8 pixel. The size is multiplied in 64 bits, and
  // the minimum of four bytes turns away an empty image before the first sample is read.
  if (image.tag() != DynamicTag::ImageRgba8 || bytes.size() < 4 ||
      bytes.size() != std::uint64_t{image.width()} * image.height() * 4) {
    return false;
  }
  float first = 0.0f;
  std::memcpy(&first, bytes.data(), 4);
  // The loop below compares bytes, so an image full of one NaN pattern would pass it; such values
  // must be sorted out here. Since -0 equals 0.0f, the sign bit is what tells them apart.
  if (!std::isfinite(first) || (first == 0.0f && std::signbit(first))) return false;
  for (std::size_t p = 4; p < bytes.size(); p += 4) {
    // Bytes rather than floats are compared, so a 0.0 followed by a -0.0 counts as different
    // although the two are equal as numbers.
    if (std::memcmp(bytes.data(), bytes.data() + p, 4) != 0) return false;
  }
  return true;
}

// Accepts one or more filtered resizes, or a single filtered Pad; a Resize and a Pad together do
// not qualify. The cheap tests on the operations come first, so the samples are scanned only when
// the batch has the right shape.
bool uniform_f(std::span<const ImageOp> ops, const DynamicImage& image) {
  if (ops.empty()) return false;
  const bool resizes = all_ops(ops, [](const ImageOp& o) {
    const auto* r = o.get_if<ImageOp::Resize>();
    return r != nullptr && r->resample != ResampleFilter::Nearest;
  });
  const bool pad = ops.size() == 1 && ops[0].get_if<ImageOp::Pad>() != nullptr &&
                   ops[0].get_if<ImageOp::Pad>()->resample != ResampleFilter::Nearest;
  return (resizes || pad) && uniform_f_samples(image);
}

// Each block can only admit. A block that does not match falls through to the later ones, and the
// batch is refused when none has returned true. A mode may appear in several blocks, so removing
// an operation from one list does not prove that it is refused.
bool logical_rule(std::span<const ImageOp> ops, const DynamicImage& image, std::string_view m) {
  const DynamicTag tag = image.tag();
  const ModeName mode = m;
  const bool every_draw = all_ops(ops, [](const ImageOp& o) { return is_draw(o.kind()); });
  if (every_draw && (m == "1" || m == "I" || m == "P" || m == "PA" || m == "HSV" || m == "RGBX" || m == "RGBa" ||
                     m == "CMYK" || m == "YCbCr" || m == "F")) {
    return true;
  }
  if (m == "P" || m == "PA") {
    const bool listed = all_ops(ops, [](const ImageOp& o) {
      const K k = o.kind();
      // Fit is decided by its filter before the list is consulted. One filtered Fit makes this
      // test fail for the whole batch.
      if (k == K::Fit) return o.get_if<ImageOp::Fit>()->resample == ResampleFilter::Nearest;
      return in_kinds(k, {K::Resize, K::Crop, K::Transpose, K::Reduce, K::RemapPalette, K::Filter3x3,
                          K::Filter5x5, K::Equalize, K::EqualizeMasked, K::Flip, K::Mirror, K::Contain, K::Cover,
                          K::Pad, K::Scale, K::Expand, K::CropBorder, K::Offset, K::Duplicate, K::InvertChops,
                          K::EffectSpread, K::Paste, K::CompositeModule, K::Eval, K::Transform, K::PutPixel,
                          K::PutData, K::PutAlpha, K::PutAlphaData, K::ExtractBand}) ||
             kind_between(k, K::Add, K::SubtractModulo);
    });
    if (listed) return true;
  }
  if (m == "P" && palette_merge_admissible(ops, image, mode)) return true;
  if (m == "1") {
    if (single(ops, K::Flip) && tag == DynamicTag::ImageLuma8) return true;
    const bool listed = all_ops(ops, [](const ImageOp& o) {
      const K k = o.kind();
      // The resizing kinds pass only with nearest sampling, which picks existing pixels; a filter
      // that blends neighbours could give levels between the two a "1" image has.
      if (in_kinds(k, {K::Resize, K::Contain, K::Cover, K::Pad})) return resample_of(o) == ResampleFilter::Nearest;
      return in_kinds(k, {K::Transpose, K::Filter3x3, K::Filter5x5, K::LogicalAnd, K::LogicalOr, K::LogicalXor,
                          K::Offset, K::Duplicate, K::EffectSpread, K::Paste, K::CompositeModule, K::Eval,
                          K::Transform, K::PutPixel, K::PutData});
    });
    if (listed) return true;
  }
  if (m == "RGBX") {
    const bool listed = all_ops(ops, [](const ImageOp& o) {
      const K k = o.kind();
      if (k == K::Paste) return paste_without_mask(o);
      if (k == K::Convert) {
        // The target test uses the numeric value of ImageMode, so it depends on the order of that
        // enum.
        return plain_convert(o) && static_cast<std::uint8_t>(o.get_if<ImageOp::Convert>()->target) < 9;
      }
      return in_kinds(k, {K::Resize, K::Transpose, K::Contain, K::Cover, K::Pad, K::Scale, K::Sharpness,
                          K::EffectSpread, K::Transform, K::PutPixel});
    });
    if (listed) return true;
  }
  if (m == "RGBa") {
    const bool listed = all_ops(ops, [](const ImageOp& o) {
      const K k = o.kind();
      if (k == K::Paste) return paste_without_mask(o);
      return in_kinds(k, {K::Resize, K::Contain, K::Cover, K::Fit, K::Pad, K::Scale, K::InvertChops,
                          K::EffectSpread, K::Transform, K::PutPixel}) ||
             kind_between(k, K::Add, K::SubtractModulo);
    });
    if (listed) return true;
  }
  if (m == "HSV" || m == "YCbCr") {
    const bool listed = all_ops(ops, [](const ImageOp& o) {
      const K k = o.kind();
      return in_kinds(k, {K::Resize, K::Crop, K::Reduce, K::Filter3x3, K::Filter5x5, K::Contain, K::Cover, K::Pad,
                          K::Scale, K::Brightness, K::EffectSpread, K::Paste, K::Eval, K::Transform, K::PutPixel,
                          K::PutData}) ||
             kind_between(k, K::Add, K::SubtractModulo);
    });
    if (listed) return true;
  }
  // These two are admitted only as the sole operation of a batch. A lone Transpose on RGB8 storage
  // passes here, while Crop followed by Transpose on "HSV" does not: Transpose is missing from the
  // list above and the batch has two operations.
  if (m == "HSV") {
    if (single(ops, K::Transpose) && tag == DynamicTag::ImageRgb8) return true;
    if (single(ops, K::Expand) && expand_byte_count_fits(ops, image, mode)) return true;
  }
  if (m == "YCbCr" && single(ops, K::Grayscale) && native_grayscale_admissible(ops, image, mode)) return true;
  // Each rule must cover the whole batch by itself. PutPixel with EffectSpread passes the first
  // and Color3DLut alone the second, but PutPixel with Color3DLut matches neither and depends on
  // cmyk_safe_batch.
  if (m == "CMYK") {
    if (all_ops(ops, [](const ImageOp& o) {
          return in_kinds(o.kind(), {K::EffectSpread, K::PutPixel, K::ExtractBand});
        })) {
      return true;
    }
    if (all_ops(ops, [](const ImageOp& o) { return o.kind() == K::Color3DLut; })) return true;
    if (ops.size() == 1 && plain_convert(ops[0]) &&
        ops[0].get_if<ImageOp::Convert>()->target == image::ImageMode::RGB && tag == DynamicTag::ImageRgba8) {
      return true;
    }
    if (ops.size() == 1 && ops[0].kind() == K::PutAlpha &&
        ops[0].get_if<ImageOp::PutAlpha>()->source_mode == image::PixelMode::CMYK) {
      return true;
    }
    if (ops.size() == 1 && ops[0].kind() == K::PutAlphaData &&
        ops[0].get_if<ImageOp::PutAlphaData>()->source_mode == image::PixelMode::CMYK) {
      return true;
    }
    if (cmyk_safe_batch(ops)) return true;
  }
  // For an operation other than Transform the pointer is null and the test fails, so one foreign
  // operation rules out the whole batch.
  if (m == "La" && all_ops(ops, [](const ImageOp& o) {
        const auto* t = o.get_if<ImageOp::Transform>();
        return t != nullptr && t->method != TransformMethod::Affine;
      })) {
    return true;
  }
  if (m == "LAB" && all_ops(ops, [](const ImageOp& o) {
        const auto* p = o.get_if<ImageOp::PutPixel>();
        return p != nullptr && p->value_is_level == 0;
      })) {
    return true;
  }
  // A lone Multiply depends only on the pixel storage being the native one for the mode, whatever
  // the lists above say about it.
  if ((m == "1" || m == "P" || m == "PA" || m == "La" || m == "HSV" || m == "RGBX" || m == "RGBa" || m == "CMYK" ||
       m == "YCbCr") &&
      single(ops, K::Multiply) && native_layout_for_mode(tag, mode)) {
    return true;
  }
  // Any one of these suffices. The routes are compared by value here and under "F", so a batch
  // routed as an "F" resize does not admit an "I" image, nor the reverse.
  if (m == "I") {
    if (all_ops(ops, [](const ImageOp& o) {
          return in_kinds(o.kind(), {K::Resize, K::Pad}) && resample_of(o) == ResampleFilter::Nearest;
        })) {
      return true;
    }
    if (i_convolution_bound_batch(ops, image, mode) || filter3x3_then_nearest_resize(ops, image, mode)) return true;
    if (relocation_only_batch(ops)) return true;
    if (typed_resize_route(ops, image, mode) == TypedResizeRoute::I) return true;
  }
  if (m == "F") {
    if (tiled_f_resize_route(ops, image, mode)) return true;
    if (typed_resize_route(ops, image, mode) == TypedResizeRoute::F) return true;
    if (f_order_statistic_batch(ops, image, mode)) return true;
    if (single(ops, K::Pad) && uniform_f(ops, image)) return true;
    if (single(ops, K::Fit) && ops[0].get_if<ImageOp::Fit>()->resample == ResampleFilter::Nearest) return true;
    if (relocation_only_batch(ops)) return true;
  }
  if (is_i16_mode(mode) && i16_batch_admissible(ops, image, mode)) return true;
  return false;
}

// An operand the CPU reads through its palette (as colours): an indexed
// image, or a lazy one of mode "P". The GPU programs read operand images as
// stored, which for these are the indices.
bool expanded_by_cpu(const SharedImage& image) {
  // A missing operand is not read as colours, so callers can pass an optional mask without testing
  // it. A lazy image whose mode name cannot be obtained also gives false.
  if (!image) return false;
  if (image->get_if<image::CoreImage::Indexed>() != nullptr) return true;
  if (image->get_if<image::CoreImage::Pipeline>() == nullptr) return false;
  auto name = image::image_mode_name(*image);
  return name && *name == "P";
}

// Whether the CPU executor reads an operand of `op` as colours: the
// background and mask of a composite (the background as indices under "P"),
// the piece of a paste outside the palette modes, an autocontrast mask.
bool palette_operand_read_as_colours(const ImageOp& op, ModeName mode) {
  if (const auto* c = op.get_if<ImageOp::CompositeModule>()) {
    return (!mode_is(mode, "P") && expanded_by_cpu(c->image)) || expanded_by_cpu(c->mask);
  }
  if (const auto* p = op.get_if<ImageOp::Paste>()) {
    // Without a mode name the batch counts as outside the palette modes, so an indexed piece is
    // then reported as read through its palette.
    return !(mode && image::is_palette_mode(*mode)) && expanded_by_cpu(p->image);
  }
  if (const auto* a = op.get_if<ImageOp::Autocontrast>()) return expanded_by_cpu(a->mask);
  return false;
}

// --- What this device does not compute to the CPU's bytes ---

// The pixel count of the first output of the batch beyond the pixel limit
// (the walk stops at an output size that cannot be derived).
std::optional<std::uint64_t> output_beyond_pixel_limit(std::span<const ImageOp> ops, std::uint32_t w,
                                                       std::uint32_t h) {
  for (const ImageOp& op : ops) {
    if (!op_changes_geometry(op.kind())) continue;
    const auto next = gpu_op_output_size(op, w, h);
    // No value means that no excess was found, not that the remaining sizes are fine; the batch
    // goes on to the other checks.
    if (!next) return std::nullopt;
    // Widened before multiplying: 65536 × 65536 is 4294967296, which would wrap to 0 in 32 bits
    // and slip under the limit.
    const std::uint64_t pixels = std::uint64_t{next->width} * next->height;
    if (pixels > raster::MAX_PIXELS) return pixels;
    w = next->width;
    h = next->height;
  }
  return std::nullopt;
}

// One known difference between this device and the CPU. The predicates capture nothing, so they
// convert to plain function pointers and the table can be constexpr.
struct DeviceRow {
  std::string_view reason;
  bool (*applies)(const ImageOp& op, const DynamicImage& image, ModeName mode);
};

// Storage tags above 3 are the ones the native layout check of run_gpu_preflight also treats
// apart. They count as typed whatever the mode name says, even when it is absent.
bool typed_mode(const DynamicImage& image, ModeName mode) {
  return mode_in(mode, {"F", "I"}) || is_i16_mode(mode) || static_cast<std::uint8_t>(image.tag()) > 3;
}

// The rows of the table, as the differential runs on this device found them.
constexpr DeviceRow DEVICE_ROWS[] = {
    {"GPU typed resampling is not exact on this device",
     [](const ImageOp& op, const DynamicImage& image, ModeName mode) {
       const auto filter = resample_of(op);
       if (!filter || *filter == ResampleFilter::Nearest) return false;
       // Rotate and Transform have rows of their own below. Leaving them out here lets them be
       // refused under their own reason in the typed modes too.
       if (op.kind() == K::Rotate || op.kind() == K::Transform) return false;
       // The tiled "F" resize gives the CPU's bits.
       if (tiled_f_resize_route(std::span<const ImageOp>(&op, 1), image, mode)) return false;
       return typed_mode(image, mode);
     }},
    {"GPU filtered Transform interpolation is not exact on this device",
     [](const ImageOp& op, const DynamicImage&, ModeName) {
       const auto* t = op.get_if<ImageOp::Transform>();
       return t != nullptr && t->resample != ResampleFilter::Nearest;
     }},
    {"GPU filtered Rotate interpolation is not exact on this device",
     [](const ImageOp& op, const DynamicImage&, ModeName) {
       const auto* r = op.get_if<ImageOp::Rotate>();
       return r != nullptr && !r->nearest && r->resample != ResampleFilter::Nearest;
     }},
    // A nearest turn that has an exact form reaches here as a Transform; the
    // Rotate program samples in single precision about the centre.
    {"GPU nearest Rotate sampling is not exact on this device",
     [](const ImageOp& op, const DynamicImage&, ModeName) {
       const auto* r = op.get_if<ImageOp::Rotate>();
       return r != nullptr && (r->nearest || r->resample == ResampleFilter::Nearest);
     }},
    {"GPU Thumbnail, Contain, Cover and Fit sampling differs from the CPU resize",
     [](const ImageOp& op, const DynamicImage&, ModeName) {
       // The kind test has to stay in front. resample_of gives no value for a kind such as Crop,
       // and no value differs from Nearest, so without the test this row would match operations
       // that do not sample at all.
       return in_kinds(op.kind(), {K::Thumbnail, K::Contain, K::Cover, K::Fit, K::Scale}) &&
              resample_of(op) != ResampleFilter::Nearest;
     }},
    {"GPU Convert to LA of an LA image keeps alpha unlike the CPU",
     [](const ImageOp& op, const DynamicImage& image, ModeName) {
       const auto* c = op.get_if<ImageOp::Convert>();
       return c != nullptr && c->target == image::ImageMode::LA && image.tag() == DynamicTag::ImageLumaA8;
     }},
};

}  // namespace
}  // namespace preflight_impl

using namespace preflight_impl;

std::string_view preflight_reason_text(GpuPreflightReason reason) { return row_of(reason).text; }
std::string_view preflight_reason_log_line(GpuPreflightReason reason) { return row_of(reason).log_line; }

// The logical layout flag is set here because hand_refusal_to_cpu picks its route by the flags,
// not by comparing the text.
GpuRefusal refusal(GpuPreflightReason reason) {
  GpuRefusal r;
  r.reason = std::string(preflight_reason_text(reason));
  r.logical_layout = reason == GpuPreflightReason::LogicalLayout;
  return r;
}

// The reason comes from the first matching operation, and for that operation from the first
// matching row. For a filtered Rotate followed by a filtered Transform, the Rotate text is
// returned although the Transform row stands earlier in the table. The image passed to the rows is
// the source of the batch for each operation.
std::optional<std::string_view> device_exactness_refusal(std::span<const ImageOp> ops, const DynamicImage& image,
                                                         ModeName mode) {
  for (const ImageOp& op : ops) {
    for (const DeviceRow& row : DEVICE_ROWS) {
      if (row.applies(op, image, mode)) return row.reason;
    }
  }
  return std::nullopt;
}

// An absent mode name and the four plain modes hold their pixels as the GPU programs read them, so
// no rule is asked. Any other name must be admitted by logical_rule.
bool logical_layout_admits(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode) {
  if (!mode || *mode == "L" || *mode == "LA" || *mode == "RGB" || *mode == "RGBA") return true;
  return logical_rule(ops, image, *mode);
}

// Turns a failed allocation into an error value, so callers that work with CoreResult need not
// catch it.
CoreResult<DynamicImage> copy_image(const DynamicImage& image) {
  try {
    return image.clone();
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

void note_logical_mode_fallback() { note_fallback(std::string(preflight_reason_text(GpuPreflightReason::LogicalLayout))); }

CoreResult<DynamicImage> fallback_to_cpu(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode,
                                         bool plain_cpu_fallback, std::string_view reason) {
  // The host-control route records the reason itself, with its prefix. Noting it here as well
  // would record the same fallback twice.
  if (!plain_cpu_fallback) return fallback_to_host_control(ops, image, mode, reason);
  note_fallback(std::string(reason));
  return pool_cpu::run_cpu_pipeline(ops, image, mode);
}

CoreResult<DynamicImage> fallback_to_host_control(std::span<const ImageOp> ops, const DynamicImage& image,
                                                  ModeName mode, std::string_view reason) {
  std::string text(HOST_CONTROL_PREFIX);
  text += reason;
  note_fallback(std::move(text));
  auto cpu = pool_cpu::run_cpu_pipeline(ops, image, mode);
  if (!cpu) return cpu;
  const auto tag = static_cast<std::uint8_t>(cpu->tag());
  // A result with a storage tag above 3, or with no pixels, is returned as the CPU made it and
  // does not take the trip through the GPU.
  if (tag > 3 || cpu->width() == 0 || cpu->height() == 0) return cpu;
  // The CPU's result travels once through the GPU; what the copy gives is
  // taken, and when it fails or is refused the CPU's own result stands.
  // The copy's telemetry never replaces the reason above.
  const std::optional<FallbackReason> kept = take_fallback_reason();
  const std::optional<PipelineResourceCounters> kept_resource = take_resource_record();
  const std::optional<std::uint64_t> kept_dispatches = take_dispatch_count();
  // Marks where the list of finished operations stands before the copy, so that the entries the
  // copy adds can be dropped and the caller sees only its own.
  const std::size_t entries = finished_operation_count();
  const ImageOp copy_op(ImageOp::Duplicate{});
  // The copy carries no mode name, since it only has to move stored pixels; logical_layout_admits
  // accepts a batch without a name, so a mode such as "HSV" needs no rule for it.
  auto copied = execute_batch_impl(std::span<const ImageOp>(&copy_op, 1), *cpu, std::nullopt, false, true);
  discard_operations_after(entries);
  (void)take_fallback_reason();
  (void)take_resource_record();
  (void)take_dispatch_count();
  // The takes just above empty the slots the copy may have filled. Only then are the saved values
  // put back: if nothing had been saved, a value left by the copy would otherwise remain and be
  // read as belonging to this batch.
  if (kept) record_fallback_reason(kept->kind, kept->text);
  if (kept_resource) store_resource_record(*kept_resource);
  if (kept_dispatches) store_dispatch_count(*kept_dispatches);
  if (!copied) return cpu;
  // Brings the copied pixels back to the storage tag of the CPU result, so the caller gets the
  // same kind of image whether or not the copy succeeded.
  return raster::convert_storage(cpu->tag(), std::move(*copied));
}

// The order of the tests matters. A logical layout refusal follows the caller's
// plain_cpu_fallback, a host_control refusal goes to the host-control route even when that flag is
// set, and the remaining refusals are left to fallback_to_cpu, which looks at the flag again.
CoreResult<DynamicImage> hand_refusal_to_cpu(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode,
                                             bool plain_cpu_fallback, const GpuRefusal& r) {
  if (r.logical_layout) {
    debug(preflight_reason_log_line(GpuPreflightReason::LogicalLayout));
    if (plain_cpu_fallback) {
      note_logical_mode_fallback();
      return pool_cpu::run_cpu_pipeline(ops, image, mode);
    }
    return fallback_to_host_control(ops, image, mode, r.reason);
  }
  if (r.host_control) return fallback_to_host_control(ops, image, mode, r.reason);
  return fallback_to_cpu(ops, image, mode, plain_cpu_fallback, r.reason);
}

// There are several ways out. An error value fails the call, Refused sends the batch to the CPU,
// CopySource means the source already is the result, and DeviceFault reports an unusable device. A
// batch that passes leaves the outcome at its initial value. Later steps rely on earlier ones, so
// moving a check changes which reason is reported.
CoreResult<GpuPreflight> run_gpu_preflight(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode) {
  GpuPreflight out;
  // Moves the result out, so it may only be used in a return statement; the result must not be
  // touched afterwards.
  auto refuse = [&](GpuPreflightReason reason) -> CoreResult<GpuPreflight> {
    debug(preflight_reason_log_line(reason));
    out.outcome = GpuPreflight::Outcome::Refused;
    out.refused = refusal(reason);
    if (reason == GpuPreflightReason::LogicalLayout) out.refused.logical_layout = true;
    return std::move(out);
  };
  // Unlike refuse it logs nothing. Setting host_control forces the host-control route, which in
  // this function is done for contract violations alone.
  auto refuse_text = [&](std::string text, bool host_control) -> CoreResult<GpuPreflight> {
    out.outcome = GpuPreflight::Outcome::Refused;
    out.refused.reason = std::move(text);
    out.refused.host_control = host_control;
    return std::move(out);
  };
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const bool empty = w == 0 || h == 0;

  // 1. Histogram operations on an empty image change nothing.
  if (empty && all_ops(ops, [](const ImageOp& o) {
        return in_kinds(o.kind(), {K::Autocontrast, K::Equalize, K::EqualizeMasked});
      })) {
    out.outcome = GpuPreflight::Outcome::CopySource;
    return out;
  }

  // An output beyond the pixel limit is the CPU's to refuse, with its own
  // checks and texts; nothing of the GPU's sizing (coefficient tables, proofs)
  // is built for it.
  if (const auto pixels = output_beyond_pixel_limit(ops, w, h)) {
    return refuse_text("GPU batch requires " + std::to_string(*pixels) + " pixels; supported capacity is " +
                           std::to_string(GPU_BATCH_MAX_PIXELS),
                       false);
  }

  // 2. Exactness contracts. Of the typed admissions only the resizes that
  // give the CPU's bits are granted: the "F" resize on the tiled path and
  // the single-pass "F" and "I" resizes; the other typed resampling of this
  // device is refused below in any case.
  TypedAdmissions typed{};
  const TypedResizeRoute typed_route = typed_resize_route(ops, image, mode);
  // The mode is tested first, so the samples are scanned only for an "F" image. The answer is used
  // again for the uniform sample and for skipping the device table.
  const bool f_uniform = mode_is(mode, "F") && uniform_f(ops, image);
  // Slot 0 is the grant for "F" and slot 5 the one for "I"; the other slots keep their initial
  // value. The uniform test was already made, so when it holds the two route checks are not
  // evaluated.
  typed[0] = f_uniform || tiled_f_resize_route(ops, image, mode) || typed_route == TypedResizeRoute::F;
  typed[5] = typed_route == TypedResizeRoute::I;
  if (auto violation = gpu_batch_contract_violation(ops, image, mode, typed)) {
    return refuse_text(std::string(*violation), true);
  }

  // 3. Logical layout. Its line is logged where the hand-over happens.
  if (!logical_layout_admits(ops, image, mode)) {
    out.outcome = GpuPreflight::Outcome::Refused;
    out.refused = refusal(GpuPreflightReason::LogicalLayout);
    return out;
  }

  // 4. Palette indices.
  for (const ImageOp& op : ops) {
    const auto* p = op.get_if<ImageOp::PutPixel>();
    // A nonzero value_is_level marks the value as a palette index, which has a meaning only under
    // "P". One such operation anywhere in the batch is enough to refuse it.
    if (p != nullptr && p->value_is_level != 0 && !mode_is(mode, "P")) {
      return refuse(GpuPreflightReason::PaletteIndex);
    }
  }

  if (f_uniform) {
    std::uint32_t sample = 0;
    // Copies the raw bits, not a converted number, so the sample can be written back unchanged.
    // uniform_f has already made sure that at least four bytes exist.
    std::memcpy(&sample, image.as_bytes().data(), 4);
    out.uniform_f_sample = sample;
  }

  // 5. Native pixel layout.
  if (static_cast<std::uint8_t>(image.tag()) > 3) {
    if (image.tag() == DynamicTag::ImageLuma16) {
      out.native_luma16 = i16_op_set_admissible(ops, image, mode);
      out.native_luma16_convert = i16_single_convert_batch(ops, image, mode);
      out.native_luma16_paste = single(ops, K::Paste);
    }
    // For storage tags above 3, one of the three 16-bit flags must be set. Any tag other than
    // Luma16 leaves all three as they were and is refused here.
    if (!out.native_luma16 && !out.native_luma16_convert && !out.native_luma16_paste) {
      return refuse(GpuPreflightReason::UnsupportedNativeLayout);
    }
  }

  // 6. Shaders.
  const bool i_filters = mode_is(mode, "I") &&
                         (i_convolution_bound_batch(ops, image, mode) || filter3x3_then_nearest_resize(ops, image, mode));
  for (const ImageOp& op : ops) {
    auto has = gpu_op_has_registered_shader(op);
    // A failed lookup is an error of the call, while a lookup that finds no program is only a
    // refusal.
    if (!has) return std::unexpected(std::move(has.error()));
    if (*has) continue;
    // The two "I" batches recognised above are allowed their filter steps although the lookup for
    // the single operation finds no program. Any other operation in them still needs one.
    if (i_filters && (op.kind() == K::Filter3x3 || op.kind() == K::Filter5x5)) continue;
    return refuse(GpuPreflightReason::NoShaderContract);
  }

  // 7. Parameters.
  if (auto bad = gpu_batch_parameter_error(ops, image, mode); !bad) {
    // The parameter error becomes the reason of a refusal and does not fail the call, so the batch
    // still goes to the CPU.
    return refuse_text(bad.error().message(), false);
  }

  // 8. Primary dimensions.
  const bool two_image_only = all_ops(ops, [](const ImageOp& o) {
    return kind_between(o.kind(), K::Add, K::LogicalXor) || in_kinds(o.kind(), {K::AlphaComposite, K::BlendModule});
  });
  // False only for an empty source whose operations all take two images. Add on a 0 × 5 image
  // gives false, while Add followed by Crop gives true. It decides both whether the primary size
  // is checked and which branch of the dimension step runs.
  const bool primary = !(empty && two_image_only);
  if (primary && primary_dimensions_unsafe(ops, image, mode)) return refuse(GpuPreflightReason::PrimaryDimensions);

  // 9. A spread by one moves no pixel; the generator still advances.
  if (single(ops, K::EffectSpread) && ops[0].get_if<ImageOp::EffectSpread>()->distance == 1 && !empty) {
    // The numbers are reserved before the shortcut returns, so later random operations do not
    // depend on whether this one was skipped. A failed reservation fails the call.
    if (auto r = reserve_effect_rng(w, h); !r) return std::unexpected(std::move(r.error()));
    // The path is set while the span is open, so it is recorded under the spread operation; the
    // span must be closed before returning.
    push_route_span(op_kind_name(K::EffectSpread));
    set_operation_path("native-identity");
    pop_route_span();
    out.outcome = GpuPreflight::Outcome::CopySource;
    return out;
  }

  // 10. The walk: auxiliary inputs at the running size, drawing canvases.
  std::optional<DynamicImage> canvas;
  // Stays true only through the leading run of drawing operations. After the first other operation
  // the canvas no longer shows the running image, so later drawings get a null control image.
  bool drawing = true;
  std::uint32_t rw = w;
  std::uint32_t rh = h;
  out.aux.reserve(ops.size());
  for (const ImageOp& op : ops) {
    if (palette_operand_read_as_colours(op, mode)) return refuse(GpuPreflightReason::PaletteOperandColours);
    drawing = drawing && is_draw(op.kind());
    const DynamicImage* control = nullptr;
    if (drawing) {
      // Each drawing starts from the canvas of the one before, and the first from the source.
      // Drawing one operation at a time gives the auxiliary step the image as it stands right
      // after that operation.
      auto drawn = pool_cpu::draw_batch(canvas ? *canvas : image, std::span<const ImageOp>(&op, 1), mode);
      if (!drawn) return std::unexpected(std::move(drawn.error()));
      canvas = std::move(*drawn);
      control = &*canvas;
    }
    auto aux = prepare_op_aux_inputs(op, rw, rh, control);
    if (!aux) return std::unexpected(std::move(aux.error()));
    // One entry is added per operation, also for those without auxiliary data, so entry i belongs
    // to operation i. The planner expects this pairing.
    out.aux.push_back(std::move(*aux));
    // Updated after the inputs are prepared, because an operation's inputs must fit the size it
    // reads. On a 100 × 80 source, Resize to 50 × 40 followed by Paste prepares the paste at 50 ×
    // 40. If no size can be derived, the running size stays.
    if (auto next = gpu_op_output_size(op, rw, rh)) {
      rw = next->width;
      rh = next->height;
    }
  }

  // 11. Dimensions.
  if (primary) {
    if (aux_dimensions_unsafe(ops, image, out.aux, mode)) return refuse(GpuPreflightReason::IncompleteDimensions);
  } else {
    // With an empty source and valid operands the two-image operations have no pixel to compute,
    // so a copy of the source is the result and no device is needed.
    if (empty_image_inputs_valid(ops, image, out.aux)) {
      out.outcome = GpuPreflight::Outcome::CopySource;
      return out;
    }
    return refuse(GpuPreflightReason::EmptyImageInputs);
  }

  // 12. Contrast.
  const auto first_contrast = std::ranges::find_if(ops, [](const ImageOp& o) { return o.kind() == K::Contrast; });
  if (first_contrast != ops.end()) {
    // The midpoint is worked out here from the host image, before anything is dispatched, and is
    // passed on in the result.
    out.contrast_midpoint = contrast_midpoint(image, ops, mode);
    if (!out.contrast_midpoint) {
      // If Contrast comes first, its input is the source, so a missing midpoint is put down to the
      // layout. If it comes later, its input would be an intermediate image that the host does not
      // hold at this point.
      return refuse(first_contrast == ops.begin() ? GpuPreflightReason::ContrastUnavailable
                                                  : GpuPreflightReason::ContrastHostImage);
    }
  }

  // What the device is known to compute otherwise than the CPU; a batch that
  // is one typed resize of the general path gives the CPU's bits, and so do
  // the resizes of one uniform "F" sample, which write that sample.
  if (typed_route == TypedResizeRoute::None && !f_uniform) {
    if (auto device_row = device_exactness_refusal(ops, image, mode)) {
      return refuse_text(std::string(*device_row), false);
    }
  }

  // 13. The device.
  auto ctx = gpu_context();
  // The context is asked for only after the checks above, so a batch they refuse never needs a
  // device. The fault is kept apart from Refused so that the caller can treat the two differently.
  if (!ctx) {
    out.outcome = GpuPreflight::Outcome::DeviceFault;
    out.refused.reason = ctx.error().message();
    return out;
  }
  if (auto ok = ensure_no_gpu_fault(**ctx, "GPU batch start"); !ok) {
    out.outcome = GpuPreflight::Outcome::DeviceFault;
    out.refused.reason = ok.error().message();
    return out;
  }
  out.ctx = *ctx;

  // The largest image of the batch.
  // A batch whose working set cannot be sized is left to the CPU (its
  // message is the reason) rather than failed.
  auto largest = batch_working_capacity(ops, w, h, out.aux, mode);
  if (!largest) return refuse_text(largest.error().message(), false);
  out.largest_pixels = *largest;
  return out;
}

// Takes the pixel count found by the preflight. With step_grid false the workgroup check is
// skipped and only the buffer size is tested.
std::optional<GpuRefusal> check_batch_device_limits(std::span<const ImageOp> ops, const DynamicImage& image,
                                                    ModeName mode, const GpuDeviceLimits& limits,
                                                    std::uint64_t largest_pixels, bool step_grid) {
  if (step_grid && check_op_chain_workgroup_limits(ops, image.width(), image.height(),
                                                   limits.max_workgroups_per_dimension, mode, false)) {
    debug(preflight_reason_log_line(GpuPreflightReason::AdapterWorkgroupLimit));
    return refusal(GpuPreflightReason::AdapterWorkgroupLimit);
  }
  // Four bytes per pixel, capped at the largest 64-bit value. 2^62 pixels would need 2^64 bytes,
  // which wraps to 0 and would pass both limits; the cap makes such a size exceed any smaller
  // limit.
  const std::uint64_t bytes = largest_pixels > UINT64_MAX / 4 ? UINT64_MAX : largest_pixels * 4;
  // The buffer has to be both created and bound, so the size must respect both limits. A size
  // exactly equal to a limit is accepted.
  if (bytes > limits.max_storage_binding_size || bytes > limits.max_buffer_size) {
    debug(preflight_reason_log_line(GpuPreflightReason::ImageBufferLimits));
    return refusal(GpuPreflightReason::ImageBufferLimits);
  }
  return std::nullopt;
}

}  // namespace mavrel::compute::pool_gpu
