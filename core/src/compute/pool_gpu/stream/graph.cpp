/*
 * Turns a lazy image and its pending operations into a stream graph that can be costed before
 * anything runs. Resolving walks the parents back to a native, encoded or already cached base and
 * flattens their operations, oldest first; compiling then walks that list, carrying mode, width
 * and height from step to step. A step is admitted to a kernel class only for mode and parameter
 * combinations known to match the CPU's bytes, and a refusal comes back as an error instead of
 * falling back. Second images of blends and pastes are compiled recursively with the same work
 * counter, so the limits cover the whole tree. The finished graph carries device and host byte
 * estimates that include its nested graphs.
 */
#include "compute/pool_gpu/stream/graph.hpp"

#include <algorithm>

#include "compute/engine/output_mode.hpp"
#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/plan/admission.hpp"
#include "compute/pool_gpu/plan/arenas.hpp"
#include "compute/pool_gpu/plan/native_plans.hpp"
#include "compute/pool_gpu/run/preflight.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_gpu::stream {
namespace {

using image::CoreImage;
using K = ImageOpKind;

// Limits two separate depths: parents followed while resolving a source, and operands nested
// inside operands while compiling. The tests use "greater than", so level 64 itself still passes.
constexpr std::uint32_t MAX_LEVELS = 64;
// Applied to one pipeline's chain, to the flattened chain of a source with its parents, and to the
// running total that includes nested operands.
constexpr std::uint64_t MAX_PENDING_OPS = 256;
// Ceiling on the auxiliary table bytes summed over a graph and its nested operands.
constexpr std::uint64_t MAX_WORK_UNITS = 2'147'483'648ULL;
// Equal to 4096 x 4096. The bound lets a pixel count fit in 32 bits and keeps the per-pixel terms
// of the estimates small.
constexpr std::uint64_t MAX_STEP_PIXELS = 16'777'216;

// Sample depth is lost here: 8-bit, 16-bit and float RGB all become "RGB". Names without an entry
// in native_output_mode_channels ("1", "P", "I;16", "F", "I") resolve but are refused when the
// graph is compiled.
std::string layout_mode_name(codecs::PixelLayout layout) {
  using codecs::PixelLayout;
  switch (layout) {
    case PixelLayout::L1: return "1";
    case PixelLayout::P8: return "P";
    case PixelLayout::L8: return "L";
    case PixelLayout::La8: return "LA";
    case PixelLayout::Rgb8: return "RGB";
    case PixelLayout::Rgba8: return "RGBA";
    case PixelLayout::Cmyk8: return "CMYK";
    case PixelLayout::L16: return "I;16";
    case PixelLayout::La16: return "LA";
    case PixelLayout::Rgb16: return "RGB";
    case PixelLayout::Rgba16: return "RGBA";
    case PixelLayout::Rgb32F: return "RGB";
    case PixelLayout::Rgba32F: return "RGBA";
    case PixelLayout::F32: return "F";
    case PixelLayout::I32: return "I";
  }
  return "L";
}

// Last resort for a cached pipeline result that has neither an explicit nor a planned mode; a
// four-band buffer is then called "RGBA", since the tag cannot tell "CMYK" apart.
std::string buffer_mode_name(raster::DynamicTag tag) {
  using T = raster::DynamicTag;
  switch (tag) {
    case T::ImageLuma8: return "L";
    case T::ImageLumaA8: return "LA";
    case T::ImageRgb8: return "RGB";
    case T::ImageRgba8: return "RGBA";
    case T::ImageLuma16: return "I;16";
    case T::ImageLumaA16: return "LA";
    case T::ImageRgb16: return "RGB";
    case T::ImageRgba16: return "RGBA";
    case T::ImageRgb32F: return "RGB";
    case T::ImageRgba32F: return "RGBA";
  }
  return "L";
}

CoreError refuse(std::string text) { return CoreError::ValueError(std::move(text)); }

// The operations of a chain, oldest first (at most MAX_PENDING_OPS + 1 are
// collected: more fail anyway).
std::vector<ImageOp> chain_ops(const std::shared_ptr<const image::OpChainNode>& node) {
  std::vector<ImageOp> out;
  for (const image::OpChainNode* n = node.get(); n != nullptr && out.size() <= MAX_PENDING_OPS; n = n->prev.get()) {
    // Nodes without an operation are skipped and do not count towards the limit.
    if (n->op) out.push_back(*n->op);
  }
  // The links run from newest to oldest, while the steps must run in the order the operations were
  // applied.
  std::reverse(out.begin(), out.end());
  return out;
}

// Returns a borrowed pointer that is valid only while the operation holds its image. Null means
// that the operation takes no second image or that its image is unset. A paste mask is not
// reported, because admit accepts only pastes without one.
const CoreImage* operand_of(const ImageOp& op) {
  const SharedImage* img = nullptr;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // The discarded branch is not instantiated for the other payload types, so they need no
        // `image` member. A new two-image operation must be added here, or its operand is never
        // compiled or compared with the current image.
        if constexpr (std::is_same_v<P, ImageOp::Multiply> || std::is_same_v<P, ImageOp::Screen> ||
                      std::is_same_v<P, ImageOp::Darker> || std::is_same_v<P, ImageOp::Lighter> ||
                      std::is_same_v<P, ImageOp::Difference> || std::is_same_v<P, ImageOp::Overlay> ||
                      std::is_same_v<P, ImageOp::HardLight> || std::is_same_v<P, ImageOp::SoftLight> ||
                      std::is_same_v<P, ImageOp::AddModulo> || std::is_same_v<P, ImageOp::SubtractModulo> ||
                      std::is_same_v<P, ImageOp::BlendModule> || std::is_same_v<P, ImageOp::Paste>) {
          img = &p.image;
        }
      },
      op.payload());
  return img ? img->get() : nullptr;
}

// Whether the blend program gives the CPU's bytes for this factor on any
// device: the fused and the unfused evaluation must both match the CPU's
// fused one for every pair of bytes (this device does not fuse fma).
bool blend_factor_exact(float f) {
  // Tries up to 65,536 byte pairs and stops at the first mismatch, so an accepted factor pays for
  // the full scan.
  for (int a = 0; a < 256; ++a) {
    const float fa = static_cast<float>(a);
    for (int b = 0; b < 256; ++b) {
      const std::uint8_t want = pool_cpu::blend_factor_byte(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), f);
      // The volatile store forces the product to be rounded to float on its own; without it the
      // compiler could fuse the multiply and the add, and the unfused case would go untested.
      volatile float product = f * (static_cast<float>(b) - fa);
      const float x = product + fa;
      // Clamps before the truncating cast. With f = 2, a = 200 and b = 250 the sum is 300 and
      // becomes 255. A NaN fails the first comparison and becomes 0, so the cast never sees it.
      const float lo = x > 0.0f ? x : 0.0f;
      const float v = lo < 255.0f ? lo : 255.0f;
      if (static_cast<std::uint8_t>(v) != want) return false;
    }
  }
  return true;
}

// The outcome of a successful admission; both fields are copied into the graph step. The hints are
// zero except for at most one slot, which generic sets.
struct Admitted {
  StepClass kernel = StepClass::ByteStage;
  std::array<std::uint8_t, 9> hints{};
};

// A negative hint leaves the slots at zero; otherwise the value is an index from 0 to 8 into the
// hints and is not range checked.
Admitted generic(int hint = -1) {
  Admitted a{StepClass::Generic, {}};
  if (hint >= 0) a.hints[static_cast<std::size_t>(hint)] = 1;
  return a;
}

// Gives 0 for other operations, which can never pass the size-3 test in admit.
std::uint32_t order_filter_size(const ImageOp& op) {
  if (const auto* p = op.get_if<ImageOp::MedianFilter>()) return p->size;
  if (const auto* p = op.get_if<ImageOp::MaxFilter>()) return p->size;
  if (const auto* p = op.get_if<ImageOp::MinFilter>()) return p->size;
  return 0;
}

// The kernel class of an operation on a mode, or none when the stream
// kernels and the generic step cannot run it exactly. `order_layout` is set
// for a size-3 order filter on a four-band mode other than "RGBA".
std::optional<Admitted> admit(const ImageOp& op, std::string_view mode, bool& order_layout) {
  // Judges the operation and its input mode only. Whether an operand agrees in mode and size is
  // checked later in compile_stream_graph, after the operand has its own graph.
  const bool l_or_rgb = mode == "L" || mode == "RGB";
  const bool l_or_la = mode == "L" || mode == "LA";
  const bool rgba = mode == "RGBA";
  const Admitted byte_stage{StepClass::ByteStage, {}};
  switch (op.kind()) {
    case K::Crop: case K::Transpose: case K::Flip: case K::Mirror: case K::Expand: case K::CropBorder:
      return Admitted{StepClass::Relocation, {}};
    case K::Invert: case K::Duplicate: case K::InvertChops:
      return byte_stage;
    case K::Posterize: {
      const auto bits = op.get_if<ImageOp::Posterize>()->bits;
      if (l_or_rgb && bits >= 1 && bits <= 8) return byte_stage;
      return std::nullopt;
    }
    case K::Solarize:
      if (l_or_rgb) return byte_stage;
      return std::nullopt;
    // No mode test is needed here: the step works on bytes, and the compiler refuses operands
    // whose mode or dimensions differ.
    case K::Multiply: case K::Screen: case K::Darker: case K::Lighter: case K::Difference: case K::Overlay:
    case K::HardLight: case K::SoftLight: case K::AddModulo: case K::SubtractModulo:
      return byte_stage;
    case K::BlendModule:
      if (blend_factor_exact(static_cast<float>(op.get_if<ImageOp::BlendModule>()->alpha))) return byte_stage;
      return std::nullopt;
    case K::Paste:
      if (op.get_if<ImageOp::Paste>()->mask == nullptr) return Admitted{StepClass::Paste, {}};
      return std::nullopt;
    case K::Constant:
      return generic();
    case K::Resize: {
      const auto& r = *op.get_if<ImageOp::Resize>();
      // Widened to 64 bits so that the sum of two large sides cannot wrap to a small value. A
      // target of 1024 x 1024 gives 2048 and passes; 1025 x 1024 is refused.
      if (rgba && r.resample == ResampleFilter::Nearest && std::uint64_t{r.width} + r.height <= 2048) return generic();
      return std::nullopt;
    }
    case K::Convert: {
      const auto& c = *op.get_if<ImageOp::Convert>();
      // Every conversion to a mode other than "1" and "P" carries the dither
      // code "not applicable".
      if (c.target != image::ImageMode::RGBA || c.conversion_table || c.dither != DitherCode::NotApplicable) {
        return std::nullopt;
      }
      if (mode == "L") return generic(7);
      if (mode == "RGB") return generic(4);
      return std::nullopt;
    }
    case K::Grayscale:
      if (l_or_la) return generic(0);
      if (mode == "RGB") return generic(6);
      // Grayscale of "CMYK" through the batch programs differs from the
      // CPU's, so that row is left out.
      if (rgba || mode == "RGBX") return generic();
      return std::nullopt;
    case K::ExtractBand:
      // The dereference relies on the caller having checked that the mode has a channel count.
      // Bands count from zero, so band 3 passes for "RGBA" but not for "RGB".
      if (op.get_if<ImageOp::ExtractBand>()->band < *native_output_mode_channels(mode)) return generic(0);
      return std::nullopt;
    case K::Eval: {
      const auto& lut = op.get_if<ImageOp::Eval>()->lut;
      // The table must hold 256 entries for each band of the mode, hence 256, 768 or 1024. A
      // missing table counts as size 0 and matches none.
      const std::size_t n = lut ? lut->size() : 0;
      if (mode == "L" && n == 256) return generic(1);
      if (mode == "RGB" && n == 768) return generic(4);
      if (rgba && n == 1024) return generic();
      return std::nullopt;
    }
    case K::GaussianBlur:
      if (l_or_la) return generic(3);
      if (mode == "RGB") return Admitted{StepClass::RgbBlur, {}};
      if (rgba) return generic();
      return std::nullopt;
    case K::BoxBlur:
      if (mode == "RGB") return Admitted{StepClass::RgbBlur, {}};
      if (rgba) return generic();
      if (l_or_la && op.get_if<ImageOp::BoxBlur>()->radius == 1) return generic(3);
      return std::nullopt;
    case K::BoxBlurXY:
      if (mode == "RGB") return Admitted{StepClass::RgbBlur, {}};
      if (rgba) return generic();
      return std::nullopt;
    case K::MedianFilter: case K::MaxFilter: case K::MinFilter: {
      const std::uint32_t size = order_filter_size(op);
      if (rgba) return generic();
      // "RGBA" has already returned, so other modes are held to size 3. A four-band mode such as
      // "CMYK" that gets past the named modes sets the flag, which selects a more specific refusal
      // text; with size 5 it gets the general one.
      if (size != 3) return std::nullopt;
      if (mode == "L") return generic(2);
      if (mode == "LA") return generic(3);
      if (mode == "RGB") return generic(4);
      order_layout = true;
      return std::nullopt;
    }
    case K::RankFilter: {
      const auto& r = *op.get_if<ImageOp::RankFilter>();
      if (rgba) return generic();
      // Ranks count from zero: a 3 x 3 window has ranks 0 to 8 and a 9 x 9 window 0 to 80. For "L"
      // at size 3 only rank 1 is accepted.
      if (r.size == 3 && mode == "L" && r.rank == 1) return generic(2);
      if (r.size == 3 && mode == "LA" && r.rank <= 8) return generic(3);
      if (r.size == 9 && mode == "L" && r.rank <= 80) return generic(2);
      return std::nullopt;
    }
    case K::Filter3x3: case K::Filter5x5: case K::Brightness: case K::ColorSaturation:
      if (rgba) return generic();
      return std::nullopt;
    case K::PutPixel:
      if (rgba && op.get_if<ImageOp::PutPixel>()->value_is_level == 0) return generic();
      return std::nullopt;
    // Operations not named above are refused, so a new kind stays off the stream until a case is
    // added for it.
    default:
      return std::nullopt;
  }
}

// A one-pixel image of the storage the transport of `mode` stands for (the
// device rows look at the storage only).
raster::DynamicImage storage_probe(std::string_view mode) {
  if (mode == "L") return raster::DynamicImage(raster::L8Buffer::zeroed(1, 1));
  if (mode == "LA") return raster::DynamicImage(raster::La8Buffer::zeroed(1, 1));
  if (mode == "RGB") return raster::DynamicImage(raster::Rgb8Buffer::zeroed(1, 1));
  // "CMYK" and "RGBX" also land here, since they share four-byte storage with "RGBA"; the mode
  // name passed beside the probe keeps them apart.
  return raster::DynamicImage(raster::Rgba8Buffer::zeroed(1, 1));
}

// Judges one operation alone, in the mode it receives at its step. A returned text is the reason
// for refusing; an empty optional lets the step go on.
std::optional<std::string_view> generic_exactness_refusal(const ImageOp& op, std::string_view mode) {
  return device_exactness_refusal(std::span<const ImageOp>(&op, 1), storage_probe(mode), ModeName(mode));
}

// The coefficient and lookup-table bytes of a generic step.
std::optional<std::uint64_t> generic_auxiliary_bytes(const ImageOp& op, std::uint32_t w, std::uint32_t h,
                                                     std::string_view mode) {
  // The four-channel modes share code 3.
  const std::uint32_t code = mode == "L" ? 0 : mode == "LA" ? 1 : mode == "RGB" ? 2 : 3;
  auto bytes = op_arena_bytes(op, nullptr, nullptr, std::uint64_t{w} * h, 4, 4, w, h, code, false,
                              ModeName(mode), false, false);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// Kinds whose output may differ in size from their input. If no output size can be computed for
// one of them, keeping the input size would be a guess, so the compiler refuses it. The list is
// wider than what admit accepts.
bool resize_like_shape(K kind) {
  switch (kind) {
    case K::Resize: case K::ResizeBoxed: case K::Crop: case K::Rotate: case K::Transpose: case K::Thumbnail:
    case K::Reduce: case K::Contain: case K::Cover: case K::Fit: case K::Pad: case K::Scale: case K::Expand:
    case K::CropBorder: case K::CompositeModule: case K::Transform:
      return true;
    default:
      return false;
  }
}

// Besides checking, it raises `largest` to the biggest pixel count seen, which later sizes the
// working storage. The narrowing cast is sound only after the limit test.
CoreResult<void> check_step_pixels(std::uint32_t w, std::uint32_t h, std::uint32_t& largest) {
  auto dims = raster::CheckedDims::create(w, h, 1);
  if (!dims) return std::unexpected(dims.error());
  if (dims->pixels > MAX_STEP_PIXELS) return std::unexpected(refuse("GPU graph dimensions exceed native bounds"));
  largest = std::max(largest, static_cast<std::uint32_t>(dims->pixels));
  return {};
}

}  // namespace

// Rounds up to a multiple of 8, with a minimum of 8: 0 gives 8, 8 stays 8 and 9 gives 16.
std::uint64_t arena_bytes(std::uint64_t n) {
  if (n == 0) n = 1;
  return (n + 7) / 8 * 8;
}

// Rounds up to a multiple of 4, with a minimum of 4: 0 gives 4 and 5 gives 8.
std::uint64_t copy_bytes(std::uint64_t n) {
  if (n == 0) n = 1;
  return (n + 3) / 4 * 4;
}

// Doubles as the list of modes the stream can carry. The compiler multiplies this count by the
// pixels to get bytes, one byte per channel.
std::optional<std::uint32_t> native_output_mode_channels(std::string_view mode) {
  if (mode == "L") return 1;
  if (mode == "LA") return 2;
  if (mode == "RGB") return 3;
  if (mode == "RGBA" || mode == "CMYK" || mode == "RGBX") return 4;
  return std::nullopt;
}

// An estimate and not a measurement: a flat 4096 plus a fixed rate for each metadata item. Ten
// resolutions and nothing else give 4096 + 120 = 4216. No info costs nothing.
std::uint64_t info_host_bytes(const std::optional<codecs::CoreImageInfo>& info) {
  if (!info) return 0;
  using support::saturating_add;
  std::uint64_t n = 4096;
  if (info->palette) n = saturating_add<std::uint64_t>(n, info->palette->rgb.size() + info->palette->alpha.size());
  const codecs::ImageMetadata& m = info->metadata;
  // An absent list adds nothing; the sums stop at the largest value instead of wrapping.
  auto list = [&](const auto& items, std::uint64_t each) {
    if (items) n = saturating_add<std::uint64_t>(n, support::saturating_mul<std::uint64_t>(items->size(), each));
  };
  if (m.color.icc_profile) n = saturating_add<std::uint64_t>(n, 2 * sizeof(*m.color.icc_profile) + 1024);
  list(m.frame_delays, 8);
  list(m.resolutions, 12);
  list(m.background_colors, 12);
  list(m.transparent_colors, 12);
  list(m.texts, 40);
  list(m.data_blocks, 40);
  list(m.frame_regions, 24);
  list(m.tagged_values, 32);
  list(m.suggested_palettes, 32);
  list(m.histogram, 4);
  list(m.frame_background_colors, 4);
  return n;
}

// Follows the parents to the root, even past pipelines that already hold a cached result.
std::uint64_t source_host_bytes(const CoreImage& image) {
  const CoreImage* at = &image;
  while (const auto* p = at->get_if<CoreImage::Pipeline>()) {
    if (!p->parent) break;
    at = p->parent.get();
  }
  using support::saturating_add;
  if (const auto* e = at->get_if<CoreImage::Encoded>()) {
    const std::uint64_t len = e->source ? e->source->length() : 0;
    // An encoded root is charged 16 times its compressed length: 1,000,000 bytes count as
    // 16,000,000, plus the info.
    return saturating_add<std::uint64_t>(support::saturating_mul<std::uint64_t>(len, 16), info_host_bytes(e->info));
  }
  return saturating_add<std::uint64_t>(saturating_add<std::uint64_t>(4096, at->exif().size()), info_host_bytes(at->info()));
}

// Returns the base image with its mode and size, plus the operations still to run on it. Pixels
// stay null for an encoded image that has not been decoded, and the size then comes from its
// parsed info.
CoreResult<StreamSource> resolve_stream_source(const CoreImage& image, std::uint32_t level) {
  if (level > MAX_LEVELS) return std::unexpected(refuse("GPU graph exceeds 64 source levels"));
  if (const auto* n = image.get_if<CoreImage::Native>()) {
    // A mode recorded on the image wins over the name derived from its layout, which could not
    // express modes such as "RGBX".
    StreamSource s{n->mode ? *n->mode : layout_mode_name(n->layout), image, n->pixels, 0,
                   n->pixels->width(), n->pixels->height(), {}};
    return s;
  }
  if (image.get_if<CoreImage::Indexed>()) {
    return std::unexpected(refuse("GPU source has no proven native byte header/layout"));
  }
  if (const auto* e = image.get_if<CoreImage::Encoded>()) {
    // Without parsed info neither mode nor size is known, and nothing is decoded here to find out.
    if (!e->info) return std::unexpected(refuse("GPU source has no proven native byte header/layout"));
    StreamSource s{layout_mode_name(e->info->layout), image, nullptr, e->source ? e->source->length() : 0,
                   e->info->width, e->info->height, {}};
    if (e->cache) {
      if (const auto* cached = e->cache->peek()) {
        // A decode that already failed is reported now, before any bytes are reserved for the job.
        if (!*cached) return std::unexpected(cached->error());
        s.pixels = **cached;
      }
    }
    return s;
  }
  // The dereference relies on a pipeline being the only kind left after the returns above.
  const auto& p = *image.get_if<CoreImage::Pipeline>();
  // Tested at each pipeline visited by the recursion, so a parent locked to another backend
  // refuses the whole chain. An unset backend passes.
  if (p.requested_backend && *p.requested_backend != BackendKind::Gpu) {
    return std::unexpected(refuse("GPU batch graph is locked to another backend"));
  }
  // Comes before the cache lookup, so a palette pipeline is refused even when its pixels are
  // ready.
  if (p.palette || (p.mode && (*p.mode == "P" || *p.mode == "PA"))) {
    return std::unexpected(refuse("GPU graph palette boundary is not yet represented by a native plan"));
  }
  // A cached result becomes the base itself: its own operations and its parents are dropped from
  // the graph, as they are already applied.
  if (p.cache) {
    if (const auto* cached = p.cache->peek()) {
      if (!*cached) return std::unexpected(cached->error());
      const SharedPixels& px = **cached;
      std::string mode;
      if (p.mode) {
        // Uses the planned mode only if it was computed, succeeded and holds a name; the
        // dereferences below depend on these tests in this order.
        mode = *p.mode;
      } else if (p.planned_mode && p.planned_mode->peek() && *p.planned_mode->peek() && **p.planned_mode->peek()) {
        mode = ***p.planned_mode->peek();
      } else {
        mode = buffer_mode_name(px->tag());
      }
      return StreamSource{std::move(mode), image, px, 0, px->width(), px->height(), {}};
    }
  }
  if (p.ops && p.ops->count > MAX_PENDING_OPS) {
    return std::unexpected(refuse("GPU batch graph exceeds 256 pending operations"));
  }
  if (!p.parent) return std::unexpected(refuse("GPU source has no proven native byte header/layout"));
  auto parent = resolve_stream_source(*p.parent, level + 1);
  if (!parent) return std::unexpected(parent.error());
  std::vector<ImageOp> own = chain_ops(p.ops);
  // Both parts can pass alone and still be too long together: 200 inherited and 57 own operations
  // make 257.
  if (parent->ops.size() + own.size() > MAX_PENDING_OPS) {
    return std::unexpected(refuse("GPU batch graph exceeds 256 pending operations"));
  }
  // Inherited operations come first because this pipeline's operations were applied to the
  // parent's result.
  for (ImageOp& op : own) parent->ops.push_back(std::move(op));
  return parent;
}

// Compiles an image and, by recursion, its operands. `level` counts operand nesting, while
// `counter` is shared by the whole tree and keeps what it has added even if compilation fails, so
// a failed counter should not be reused for another job.
CoreResult<std::unique_ptr<GpuStreamGraph>> compile_stream_graph(const CoreImage& image, const GpuDeviceLimits& limits,
                                                                  std::uint32_t level, StreamWorkCounter& counter) {
  if (level > MAX_LEVELS) return std::unexpected(refuse("GPU auxiliary graph exceeds 64 levels"));
  auto src = resolve_stream_source(image, 0);
  if (!src) return std::unexpected(src.error());
  const auto src_channels = native_output_mode_channels(src->mode);
  if (!src_channels) return std::unexpected(refuse("no native GPU graph layout for " + src->mode));
  auto src_dims = raster::CheckedDims::create(src->width, src->height, static_cast<std::uint8_t>(*src_channels));
  if (!src_dims) return std::unexpected(src_dims.error());
  const std::uint64_t source_bytes = src_dims->bytes;

  auto graph = std::make_unique<GpuStreamGraph>(src->image);
  graph->source_mode = src->mode;
  graph->pixels = src->pixels;
  graph->extra_source_host_bytes = src->extra_host_bytes;
  graph->source_width = src->width;
  graph->source_height = src->height;
  graph->source_host_bytes = source_host_bytes(image);
  // Remembered so that the graph can report its own share, nested operands included, from the
  // shared running totals.
  const std::uint64_t work_before = counter.work_units;
  const std::uint64_t ops_before = counter.op_count;

  std::vector<ImageOp> ops = std::move(src->ops);
  // An image with nothing pending still needs one step to produce an output; the copy counts as an
  // operation.
  if (ops.empty()) ops.emplace_back(ImageOp::Duplicate{});

  std::string mode = src->mode;
  std::uint32_t w = src->width;
  std::uint32_t h = src->height;
  std::uint32_t largest = 1;
  std::uint64_t nested_gpu = 0;
  std::uint64_t nested_host = 0;
  // At the top of each pass, mode, w and h describe the input of the current step, not the source.
  for (ImageOp& op : ops) {
    const std::string name(op.name());
    auto has_shader = gpu_op_has_registered_shader(op);
    if (!has_shader) return std::unexpected(has_shader.error());
    if (!gpu_op_parameters_valid(op) || !*has_shader) {
      return std::unexpected(refuse("operation " + name + " has no bounded exact GPU descriptor"));
    }
    // Ranks count from zero, so a 3 x 3 kernel ends at 8. The product is formed in 64 bits to keep
    // a large size from wrapping.
    if (const auto* r = op.get_if<ImageOp::RankFilter>(); r && std::uint64_t{r->rank} >= std::uint64_t{r->size} * r->size) {
      return std::unexpected(refuse("GPU rank lies outside its kernel"));
    }
    // Compared with the size at this step, so a pixel inside the source can be refused after an
    // earlier crop.
    if (const auto* px = op.get_if<ImageOp::PutPixel>(); px && (px->x >= w || px->y >= h)) {
      return std::unexpected(refuse("GPU pixel coordinate lies outside the current image"));
    }
    // Must come before admit, which dereferences the channel count of the mode.
    if (!native_output_mode_channels(mode)) return std::unexpected(refuse("unproven mode transition"));
    bool order_layout = false;
    const auto admitted = admit(op, mode, order_layout);
    if (!admitted) {
      if (order_layout) return std::unexpected(refuse("order filter layout unsupported"));
      return std::unexpected(refuse("operation " + name + " has no composed native " + mode + " layout"));
    }
    if (admitted->kernel == StepClass::Generic) {
      // What this device does not compute to the CPU's bytes is refused
      // here, never run.
      if (auto row = generic_exactness_refusal(op, mode)) return std::unexpected(refuse(std::string(*row)));
    }

    GraphStep step{mode, op, nullptr, w, h, 0, 0, admitted->hints, admitted->kernel};
    if (const CoreImage* operand = operand_of(op)) {
      auto nested = compile_stream_graph(*operand, limits, level + 1, counter);
      if (!nested) return std::unexpected(nested.error());
      const GpuStreamGraph& g = **nested;
      if (op.kind() == K::Paste) {
        const auto& paste = *op.get_if<ImageOp::Paste>();
        // The signs are tested before the casts, since -1 would turn into 4294967295. A paste
        // operand must match the pasted region, not the current image.
        if (g.output_mode != mode || paste.width < 0 || paste.height < 0 ||
            g.output_width != static_cast<std::uint32_t>(paste.width) ||
            g.output_height != static_cast<std::uint32_t>(paste.height)) {
          return std::unexpected(refuse("GPU paste requires matching native modes and source region"));
        }
      } else if (g.output_mode != mode || g.output_width != w || g.output_height != h) {
        return std::unexpected(refuse("GPU byte composition requires identical native modes and dimensions"));
      }
      // The operand's estimates already contain those of its own operands, so one addition per
      // operand covers the subtree.
      const auto add_gpu = support::checked_add(nested_gpu, g.gpu_estimate);
      const auto add_host = support::checked_add(nested_host, g.host_estimate);
      if (!add_gpu || !add_host) return std::unexpected(refuse("GPU graph byte count overflow"));
      nested_gpu = *add_gpu;
      nested_host = *add_host;
      step.operand = std::move(*nested);
    }

    std::uint32_t out_w = w;
    std::uint32_t out_h = h;
    // When no size is reported, the operation is taken to keep its input size, except for the
    // kinds that can reshape.
    if (auto size = gpu_op_output_size(op, w, h)) {
      out_w = size->width;
      out_h = size->height;
    } else if (resize_like_shape(op.kind())) {
      return std::unexpected(refuse("GPU graph has an unresolved output shape"));
    }
    if (auto ok = check_step_pixels(w, h, largest); !ok) return std::unexpected(ok.error());
    if (auto ok = check_step_pixels(out_w, out_h, largest); !ok) return std::unexpected(ok.error());
    // The pass between can be larger than both ends: 100 x 20000 resized to 1000 x 1000 goes
    // through 1000 x 20000, which is 20,000,000 pixels and is refused.
    if (op.kind() == K::Resize) {
      // The horizontal pass's result: output width x input height.
      if (auto ok = check_step_pixels(out_w, h, largest); !ok) return std::unexpected(ok.error());
    }

    const ImageOp one[] = {op};
    // A truthy result here means a violated limit, unlike the checks above.
    if (check_op_chain_workgroup_limits(one, w, h, limits.max_workgroups_per_dimension, ModeName(mode), false)) {
      return std::unexpected(refuse("GPU dispatch dimensions exceed device limits"));
    }
    // A step's work units are the auxiliary bytes it reads (coefficient
    // and lookup tables); the four stream kernels read none.
    std::uint64_t step_units = 0;
    if (step.kernel == StepClass::Generic) {
      auto units = generic_auxiliary_bytes(op, w, h, mode);
      if (!units) return std::unexpected(refuse("GPU work arithmetic overflow"));
      step_units = *units;
    }
    const auto work = support::checked_add(counter.work_units, step_units);
    if (!work) return std::unexpected(refuse("GPU work arithmetic overflow"));
    // The count is tested before it is raised, so the 256th operation passes and the 257th is
    // refused. Operands were counted during their own compilation, ahead of the step that uses
    // them.
    if (*work > MAX_WORK_UNITS || counter.op_count >= MAX_PENDING_OPS) {
      return std::unexpected(refuse("GPU graph exceeds cumulative submission work/operation bounds"));
    }
    counter.work_units = *work;
    counter.op_count += 1;

    std::string next_mode = mode;
    // A step with an operand keeps its mode, because the operand was required to have the same
    // one.
    if (!step.operand) {
      auto after = compute::op_output_mode(op, mode);
      if (!after) return std::unexpected(refuse("GPU mode transition cannot be determined without host execution"));
      next_mode = std::move(*after);
    }

    step.output_width = out_w;
    step.output_height = out_h;
    graph->steps.push_back(std::move(step));
    w = out_w;
    h = out_h;
    mode = std::move(next_mode);
  }

  // Four bytes for each pixel of the largest step, whatever the mode. At the pixel limit this is
  // 67,108,864 bytes, which must fit in a single binding.
  const std::uint64_t p4 = std::uint64_t{largest} * 4;
  if (p4 > limits.max_storage_binding_size || p4 > limits.max_buffer_size) {
    return std::unexpected(refuse("GPU graph storage exceeds device binding limit"));
  }
  const auto out_channels = native_output_mode_channels(mode);
  // An internal error and not a refusal: the last transition produced a mode that the stream
  // cannot lay out.
  if (!out_channels) return std::unexpected(CoreError::InternalError("GPU plan has no native channel layout for " + mode));
  auto out_dims = raster::CheckedDims::create(w, h, static_cast<std::uint8_t>(*out_channels));
  if (!out_dims) return std::unexpected(out_dims.error());
  const std::uint64_t output_bytes = out_dims->bytes;
  // Worked example for one invert of a 100 x 50 "RGB" image: output 15,000, working storage 8 x
  // 5,000 = 40,000, source 15,000, one step 131,072 and the fixed 5,128 give 206,200 device bytes.
  const std::uint64_t n_steps = graph->steps.size();
  // Every term is bounded by the pixel limit of a step, so only the nested
  // additions can overflow.
  const std::uint64_t gpu_own =
      arena_bytes(output_bytes) + 8 * std::uint64_t{largest} + source_bytes + n_steps * 131'072 + 5'128;
  // The same example needs 65,600 + 45,000 + 30,000 = 140,600 host bytes on top of the source's
  // own share.
  const std::uint64_t host_own = support::saturating_add<std::uint64_t>(graph->source_host_bytes, graph->extra_source_host_bytes) +
                                 n_steps * 65'600 + 3 * source_bytes + 2 * arena_bytes(output_bytes);
  const auto gpu_total = support::checked_add(gpu_own, nested_gpu);
  const auto host_total = support::checked_add(host_own, nested_host);
  if (!gpu_total || !host_total) return std::unexpected(refuse("GPU graph byte count overflow"));
  graph->gpu_estimate = *gpu_total;
  graph->host_estimate = *host_total;
  // Covers this graph and its operands, but not work the shared counter already held on entry.
  graph->work_units = counter.work_units - work_before;
  graph->op_count = counter.op_count - ops_before;
  graph->output_mode = mode;
  graph->output_width = w;
  graph->output_height = h;
  graph->largest_pixels = largest;
  return graph;
}

}  // namespace mavrel::compute::pool_gpu::stream
