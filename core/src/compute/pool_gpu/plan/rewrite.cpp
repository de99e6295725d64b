#include "compute/pool_gpu/plan/rewrite.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <variant>

#include "compute/engine/output_mode.hpp"
#include "compute/engine/pipeline_fusions.hpp"
#include "compute/pool_cpu/ops/autocontrast.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "compute/pool_cpu/ops/operands.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/plan/admission.hpp"
#include "compute/pool_gpu/plan/contract.hpp"
#include "image/image.hpp"
#include "ops/affine_fixed.hpp"
#include "raster/buffer.hpp"
#include "support/log.hpp"

namespace mavrel::compute::pool_gpu {

namespace rewrite_impl {
namespace {

using raster::DynamicImage;
using raster::DynamicTag;
using K = ImageOpKind;

constexpr std::uint64_t CONSTANT_BLUR_MAX_PIXELS = 1'048'576;
// The CPU blur copies a uniform image of at most this many pixels.
constexpr std::uint64_t CPU_UNIFORM_BLUR_COPY_MAX_PIXELS = 4'096;

bool is_8bit_storage(DynamicTag tag) { return static_cast<std::uint8_t>(tag) <= 3; }

std::string_view standard_name(DynamicTag tag) {
  switch (tag) {
    case DynamicTag::ImageLuma8: return "L";
    case DynamicTag::ImageLumaA8: return "LA";
    case DynamicTag::ImageRgb8: return "RGB";
    default: return "RGBA";
  }
}

// An 8-bit storage whose mode is absent or its standard name.
bool mode_matches_8bit(DynamicTag tag, ModeName mode) {
  return is_8bit_storage(tag) && (!mode || *mode == standard_name(tag));
}

SharedBytes shared_table(std::vector<std::uint8_t> table) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(table));
}

ImageOp duplicate() { return ImageOp(ImageOp::Duplicate{}); }

// Every pixel's bytes equal the first pixel's.
bool all_pixels_equal(const DynamicImage& image) {
  const std::span<const std::uint8_t> bytes = image.as_bytes();
  const std::size_t b = image.bytes_per_pixel();
  if (b == 0 || bytes.size() < b) return false;
  for (std::size_t p = b; p + b <= bytes.size(); p += b) {
    if (std::memcmp(bytes.data(), bytes.data() + p, b) != 0) return false;
  }
  return true;
}

bool is_blur(K kind) { return kind == K::GaussianBlur || kind == K::BoxBlur || kind == K::BoxBlurXY; }

// The CPU Thumbnail's reduction factor of one axis.
std::uint32_t thumbnail_factor(std::uint32_t source, std::uint32_t target) {
  const double q = (static_cast<double>(source) / static_cast<double>(target)) * 0.5;
  if (!(q >= 2.0)) return 1;
  if (q >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(q);
}

// Whether the CPU Thumbnail pre-reduces before it resamples: a filtered
// thumbnail that reduces some axis by 2 or more, on a storage without a
// straight alpha band (or under the modes whose alpha band is not one).
bool thumbnail_pre_reduces(const ImageOp::Thumbnail& t, ResampleFilter filter, DynamicTag tag, ModeName mode,
                           std::uint32_t w, std::uint32_t h) {
  if (filter == ResampleFilter::Nearest || t.width == 0 || t.height == 0) return false;
  const bool alpha = tag == DynamicTag::ImageLumaA8 || tag == DynamicTag::ImageRgba8 ||
                     tag == DynamicTag::ImageLumaA16 || tag == DynamicTag::ImageRgba16 ||
                     tag == DynamicTag::ImageRgba32F;
  if (alpha && !mode_in(mode, {"CMYK", "RGBa", "RGBX", "F", "I"})) return false;
  const std::uint32_t tw = std::min(t.width, w);
  const std::uint32_t th = std::min(t.height, h);
  return !(thumbnail_factor(w, tw) == 1 && thumbnail_factor(h, th) == 1);
}

// The affine Transform a nearest Rotate amounts to: the CPU Rotate walks the
// source in 16.16 fixed point from its six coefficients, and so does the CPU
// Transform of the same six when the map has a rotation or shear and stays
// inside the fixed range; only then is the Transform the same turn. Two-band
// storages fill with the colour's first byte as grey and its last as alpha,
// which the Transform carries in byte 1 (where the CPU reads it) and byte 3
// (where the GPU's grey-alpha word keeps it).
std::optional<ImageOp> rotate_as_transform(const ImageOp::Rotate& r, DynamicTag tag, std::uint32_t w,
                                           std::uint32_t h) {
  if (!r.nearest || w == 0 || h == 0) return std::nullopt;
  const auto g = rotate_output_geometry(r.angle, r.expand, r.center, r.translate, w, h);
  if (!g || g->width == 0 || g->height == 0) return std::nullopt;
  if (std::uint64_t{g->width} * g->height > raster::MAX_PIXELS) return std::nullopt;
  if (!ops::affine_to_fixed_16_16(g->a, g->b, g->c, g->d, g->e, g->f, g->width, g->height)) return std::nullopt;
  std::uint32_t fill = r.fillcolor.value_or(0);
  if (tag == DynamicTag::ImageLumaA8) fill = (fill & 0xFFu) | ((fill >> 24) << 8) | (fill & 0xFF000000u);
  ImageOp::Transform t;
  t.resample = ResampleFilter::Nearest;
  t.method = TransformMethod::Affine;
  t.fillcolor = fill;
  t.width = g->width;
  t.height = g->height;
  t.data = std::make_shared<const std::vector<double>>(std::vector<double>{g->a, g->b, g->c, g->d, g->e, g->f});
  return ImageOp(std::move(t));
}

// Whether the Rotate lowering is tried for the mode.
bool rotate_lowering_tried(const ImageOp& op, DynamicTag tag, ModeName mode, std::uint32_t w, std::uint32_t h) {
  const auto& r = *op.get_if<ImageOp::Rotate>();
  if (mode_matches_8bit(tag, mode)) return true;
  if (mode_in(mode, {"1", "P"})) return true;
  if (!r.nearest && mode_in(mode, {"F", "PA", "HSV", "RGBa", "RGBX", "CMYK", "YCbCr"})) return true;
  if (rotate_is_right_angle(op, mode, w, h)) return true;
  if (r.nearest && mode_in(mode, {"F", "PA", "CMYK"})) {
    const auto t = rotate_as_transform(r, tag, w, h);
    return t && transform_special_mode_exact(*t, tag, mode, w, h);
  }
  return false;
}

// A copy, a quarter turn, or (sampled nearest) the affine Transform of the
// turn. A filtered turn stays a Rotate: its Transform form interpolates
// unlike the Rotate's, and neither has an exact GPU program.
std::optional<ImageOp> lower_rotate(const ImageOp& op, DynamicTag tag, ModeName mode, std::uint32_t w,
                                    std::uint32_t h) {
  const auto& r = *op.get_if<ImageOp::Rotate>();
  if (!std::isfinite(r.angle)) return std::nullopt;
  double a = std::fmod(r.angle, 360.0);
  if (a < 0.0) a += 360.0;
  constexpr double EPS = 0x1p-52;
  if (!r.center && !r.translate && std::fabs(a) <= EPS) return duplicate();
  if (rotate_is_right_angle(op, mode, w, h)) {
    if (std::fabs(a - 90.0) <= EPS) return ImageOp(ImageOp::Transpose{TransposeMethod::Rotate90});
    if (std::fabs(a - 180.0) <= EPS) return ImageOp(ImageOp::Transpose{TransposeMethod::Rotate180});
    if (std::fabs(a - 270.0) <= EPS) return ImageOp(ImageOp::Transpose{TransposeMethod::Rotate270});
  }
  return rotate_as_transform(r, tag, w, h);
}

std::uint32_t band_count(DynamicTag tag) {
  switch (tag) {
    case DynamicTag::ImageLuma8: return 1;
    case DynamicTag::ImageLumaA8: return 2;
    case DynamicTag::ImageRgb8: return 3;
    default: return 4;
  }
}

}  // namespace
}  // namespace rewrite_impl
using namespace rewrite_impl;

bool is_mode_changing_kind(ImageOpKind kind) {
  switch (kind) {
    case K::Convert:
    case K::ConvertLab:
    case K::Grayscale:
    case K::Colorize:
    case K::Constant:
    case K::EffectNoise:
    case K::PutAlpha:
    case K::PutAlphaData:
    case K::ExtractBand:
      return true;
    default:
      return false;
  }
}

namespace rewrite_impl {
namespace {

// Whether the CPU pipeline reads the operations after `op` under another
// mode than `mode`: the kinds that change the mode, a Merge, a 3D table or a
// palette Equalize that gives another mode name, and a composite, which takes
// the mode of its background image (known once that image is read, as the
// CPU reads it).
bool changes_pipeline_mode(const ImageOp& op, ModeName mode) {
  if (is_mode_changing_kind(op.kind()) || op.kind() == K::CompositeModule) return true;
  const std::optional<std::string> next = op_output_mode_with_operands(op, mode);
  if (next.has_value() != mode.has_value()) return true;
  return next && *next != *mode;
}

// An operand whose pixels are not computed yet: reading it runs its pending
// operations, which may draw from the effect generator.
bool pending(const SharedImage& image) {
  if (!image) return false;
  const auto* p = image->get_if<image::CoreImage::Pipeline>();
  return p != nullptr && !(p->cache && p->cache->is_filled());
}

bool has_pending_operand(const ImageOp& op) {
  return std::visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ImageOp::Merge>) {
          if (!p.bands) return false;
          for (const image::CoreImage& band : *p.bands) {
            const auto* q = band.get_if<image::CoreImage::Pipeline>();
            if (q != nullptr && !(q->cache && q->cache->is_filled())) return true;
          }
          return false;
        } else {
          bool any = false;
          if constexpr (requires { p.image; }) any = any || pending(p.image);
          if constexpr (requires { p.mask; }) any = any || pending(p.mask);
          return any;
        }
      },
      op.payload());
}

// A spread that draws from the effect generator (a distance of 0 draws
// nothing).
bool draws_effect_numbers(const ImageOp& op) {
  const auto* s = op.get_if<ImageOp::EffectSpread>();
  return s != nullptr && s->distance != 0;
}

// Where the batch as given is cut in two, if it is: after the first
// operation that changes the mode (unless it is the last), before the first
// operation with a pending operand that follows a spread, so that the spread
// draws before the operand is read, as on the CPU, and before any later
// operation whose operands draw when they are computed, which the driver
// reads as the CPU does when that operation begins a batch.
std::optional<std::size_t> first_cut(std::span<const ImageOp> ops, ModeName mode) {
  bool drawn = false;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (drawn && has_pending_operand(ops[i])) return i;
    if (i > 0 && pool_cpu::reads_operand_that_draws(ops[i])) return i;
    drawn = drawn || draws_effect_numbers(ops[i]);
    if (i + 1 < ops.size() && changes_pipeline_mode(ops[i], mode)) return i + 1;
  }
  return std::nullopt;
}

}  // namespace
}  // namespace rewrite_impl

bool gpu_point_table_admitted(const ImageOp& op, std::uint32_t bands) {
  if (bands < 1 || bands > 4) return false;
  const bool alpha = bands == 2 || bands == 4;
  switch (op.kind()) {
    case K::Invert:
    case K::InvertChops:
    case K::Eval:
      return true;
    case K::Posterize: {
      // The programs write the alpha band through, so a record that makes it
      // opaque on the CPU keeps its own program.
      const std::uint8_t bits = op.get_if<ImageOp::Posterize>()->bits;
      return !alpha && bits >= 1;
    }
    case K::Solarize:
      return !alpha;
    default:
      return false;
  }
}

bool fold_gpu_point_op(const ImageOp& op, std::vector<std::uint8_t>& table, std::uint32_t bands) {
  if (!gpu_point_table_admitted(op, bands)) return false;
  // InvertChops complements every sample as Invert does.
  static const ImageOp INVERT{ImageOp::Invert{}};
  return fold_point_op(op.kind() == K::InvertChops ? INVERT : op, table, bands);
}

std::optional<std::vector<std::uint8_t>> build_op_lut(const ImageOp& op, std::uint32_t bands) {
  if (!gpu_point_table_admitted(op, bands)) return std::nullopt;
  std::vector<std::uint8_t> table = pool_cpu::identity_point_table(bands);
  if (!fold_gpu_point_op(op, table, bands)) return std::nullopt;
  return table;
}

std::uint8_t compose_transposes(std::span<const TransposeMethod> methods) {
  std::uint8_t composite = TRANSPOSE_IDENTITY;
  for (TransposeMethod m : methods) composite = compose_transpose(composite, static_cast<std::uint8_t>(m));
  return composite;
}

CoreResult<GpuRewrite> rewrite_gpu_batch(std::span<const ImageOp> in, const DynamicImage& image, ModeName mode) {
  GpuRewrite out;
  const DynamicTag tag = image.tag();
  const std::uint32_t w0 = image.width();
  const std::uint32_t h0 = image.height();

  // 1. Nothing to do.
  if (in.empty()) {
    out.outcome = GpuRewrite::Outcome::CopySource;
    return out;
  }

  // The cut comes first, on the operations as given: each part is then
  // rewritten against the storage and mode it receives, and a part the GPU
  // refuses runs on the CPU exactly as the caller gave it.
  if (const auto cut = first_cut(in, mode)) {
    out.outcome = GpuRewrite::Outcome::Split;
    out.ops.reserve(*cut);
    for (const ImageOp& op : in.first(*cut)) out.ops.push_back(op.clone());
    out.rest.reserve(in.size() - *cut);
    for (const ImageOp& op : in.subspan(*cut)) out.rest.push_back(op.clone());
    return out;
  }

  std::vector<ImageOp> ops;
  ops.reserve(in.size());

  // 2. An autocontrast whose table the host computes.
  if (in.size() == 1 && in[0].kind() == K::Autocontrast) {
    const auto& ac = *in[0].get_if<ImageOp::Autocontrast>();
    const bool l = tag == DynamicTag::ImageLuma8 && (!mode || *mode == "L");
    const bool rgb = tag == DynamicTag::ImageRgb8 && (!mode || *mode == "RGB");
    if (!ac.mask && std::isfinite(ac.cutoff) && (l || rgb) && w0 != 0 && h0 != 0) {
      auto lut = pool_cpu::autocontrast_lut(image, ac.cutoff, nullptr);
      if (!lut) return std::unexpected(std::move(lut.error()));
      ops.push_back(ImageOp(ImageOp::Eval{shared_table(std::move(*lut))}));
      out.host_autocontrast = true;
    }
  }
  if (ops.empty()) {
    // 3. Identities.
    for (const ImageOp& op : in) {
      if (const auto* s = op.get_if<ImageOp::Sharpness>(); s && s->factor == 1.0) continue;
      if (const auto* r = op.get_if<ImageOp::Reduce>(); r && r->x_factor == 1 && r->y_factor == 1) continue;
      ops.push_back(op.clone());
    }
    if (ops.empty()) {
      out.outcome = GpuRewrite::Outcome::CopySource;
      out.record_zero_dispatches = true;
      return out;
    }
  }

  // 4. Runs of point tables.
  if (mode_matches_8bit(tag, mode)) {
    const std::uint32_t bands = band_count(tag);
    std::vector<ImageOp> folded;
    for (std::size_t i = 0; i < ops.size();) {
      auto table = build_op_lut(ops[i], bands);
      if (!table) {
        folded.push_back(std::move(ops[i]));
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < ops.size() && fold_gpu_point_op(ops[j], *table, bands)) ++j;
      if (j - i >= 2) {
        folded.push_back(ImageOp(ImageOp::Eval{shared_table(std::move(*table))}));
      } else {
        folded.push_back(std::move(ops[i]));
      }
      i = j;
    }
    ops = std::move(folded);
  }

  // 5. Runs of transposes.
  if (is_8bit_storage(tag)) {
    std::vector<ImageOp> folded;
    for (std::size_t i = 0; i < ops.size();) {
      if (ops[i].kind() != K::Transpose) {
        folded.push_back(std::move(ops[i]));
        ++i;
        continue;
      }
      std::vector<TransposeMethod> run;
      std::size_t j = i;
      for (; j < ops.size() && ops[j].kind() == K::Transpose; ++j) run.push_back(ops[j].get_if<ImageOp::Transpose>()->method);
      const std::uint8_t m = compose_transposes(run);
      if (m != 7) folded.push_back(ImageOp(ImageOp::Transpose{static_cast<TransposeMethod>(m)}));
      i = j;
    }
    ops = std::move(folded);
    if (ops.empty()) {
      out.outcome = GpuRewrite::Outcome::CopySource;
      out.record_zero_dispatches = true;
      out.native_copy = true;
      return out;
    }
  }

  // 6. Runs of crop borders.
  {
    std::vector<ImageOp> folded;
    for (ImageOp& op : ops) {
      if (op.kind() == K::CropBorder && !folded.empty() && folded.back().kind() == K::CropBorder) {
        auto& into = folded.back().get_if<ImageOp::CropBorder>()->border;
        const std::uint32_t add = op.get_if<ImageOp::CropBorder>()->border;
        if (into <= std::numeric_limits<std::uint32_t>::max() - add) {
          into += add;
          continue;
        }
      }
      folded.push_back(std::move(op));
    }
    ops = std::move(folded);
  }

  // 7. An identity resize of an "I" image.
  bool identity_i_resize = false;
  if (ops.size() == 1 && ops[0].kind() == K::Resize && mode_is(mode, "I") && tag == DynamicTag::ImageRgba8 &&
      dims_valid(w0, h0) && image.as_bytes().size() == std::uint64_t{w0} * h0 * 4) {
    const auto& r = *ops[0].get_if<ImageOp::Resize>();
    identity_i_resize = r.width == w0 && r.height == h0;
  }

  // 8. Lowering, with the running size.
  {
    const bool all_resize_f = mode_is(mode, "F") && std::ranges::all_of(ops, [](const ImageOp& o) {
                                return o.kind() == K::Resize;
                              });
    std::vector<ImageOp> lowered;
    std::optional<ImageSize> size = ImageSize{w0, h0};
    auto push = [&](ImageOp op) {
      if (size) {
        if (op_changes_geometry(op.kind())) {
          size = gpu_op_output_size(op, size->width, size->height);
        }
      }
      lowered.push_back(std::move(op));
    };
    // The lowerings read the source's storage and the caller's mode; past a
    // mode-changing operation neither holds any more. Only the last
    // operation can change the mode here (the batch was cut at every earlier
    // change before these rewrites).
    bool past_mode_change = false;
    for (ImageOp& op : ops) {
      if (!size || past_mode_change) {
        push(std::move(op));
        continue;
      }
      past_mode_change = is_mode_changing_kind(op.kind());
      const std::uint32_t w = size->width;
      const std::uint32_t h = size->height;
      switch (op.kind()) {
        case K::Resize: {
          const auto r = *op.get_if<ImageOp::Resize>();
          if (identity_i_resize) {
            push(duplicate());
            continue;
          }
          if (all_resize_f && r.width != 0 && r.height != 0 && r.resample != ResampleFilter::Nearest &&
              r.height < h && r.width != w) {
            const std::uint64_t wide = std::min<std::uint64_t>(std::uint64_t{w} * 100, 4294967295u);
            if (h > wide) {
              push(ImageOp(ImageOp::Resize{r.resample, w, r.height}));
              push(std::move(op));
              continue;
            }
          }
          // The CPU returns the source bytes of a same-size resize of an
          // 8-bit image (the premultiplied passes would change translucent
          // colours of "LA" and "RGBA"), except under "1", whose resize
          // turns every sample into 0 or 255.
          if (r.width == w && r.height == h && is_8bit_storage(tag) && !mode_in(mode, {"F", "I", "1"})) {
            push(duplicate());
            continue;
          }
          push(std::move(op));
          continue;
        }
        case K::Fit: {
          const auto& f = *op.get_if<ImageOp::Fit>();
          if (f.width == w && f.height == h && mode_matches_8bit(tag, mode) && f.bleed == 0.0) {
            push(duplicate());
            continue;
          }
          push(std::move(op));
          continue;
        }
        case K::Thumbnail: {
          const auto t = *op.get_if<ImageOp::Thumbnail>();
          const ResampleFilter filter = mode_in(mode, {"1", "P"}) ? ResampleFilter::Nearest : t.resample;
          const auto target = gpu_op_output_size(op, w, h);
          // The CPU's integer pre-reduction stays: only a thumbnail that
          // resamples directly is the Resize it amounts to.
          if (target && !thumbnail_pre_reduces(t, filter, tag, mode, w, h) && !mode_in(mode, {"F", "I"})) {
            ImageOp resize(ImageOp::Resize{filter, target->width, target->height});
            if (target->width == w && target->height == h && is_8bit_storage(tag)) {
              push(duplicate());
            } else {
              push(std::move(resize));
            }
            continue;
          }
          push(std::move(op));
          continue;
        }
        case K::Contain:
        case K::Cover:
        case K::Scale: {
          // The CPU resamples these as the Resize to their target size, on
          // "F", "I" and 16-bit samples through the same resamplers.
          const auto target = gpu_op_output_size(op, w, h);
          if (!target || !(is_8bit_storage(tag) || tag == DynamicTag::ImageLuma16)) {
            push(std::move(op));
            continue;
          }
          ResampleFilter filter = ResampleFilter::Nearest;
          if (const auto* c = op.get_if<ImageOp::Contain>()) filter = c->resample;
          if (const auto* c = op.get_if<ImageOp::Cover>()) filter = c->resample;
          if (const auto* c = op.get_if<ImageOp::Scale>()) filter = c->resample;
          if (target->width == w && target->height == h) {
            push(duplicate());
          } else {
            push(ImageOp(ImageOp::Resize{filter, target->width, target->height}));
          }
          continue;
        }
        case K::Rotate: {
          if (rotate_lowering_tried(op, tag, mode, w, h)) {
            if (auto l = lower_rotate(op, tag, mode, w, h)) {
              push(std::move(*l));
              continue;
            }
          }
          push(std::move(op));
          continue;
        }
        default:
          push(std::move(op));
          continue;
      }
    }
    ops = std::move(lowered);
  }

  // 9. A blur of a uniform image. The CPU blurs the 32-bit samples of "I"
  // with the byte passes' weights, which sum to 2^24 - 1 for some radii and
  // so move large values: there only the images it copies unblurred qualify.
  if (ops.size() == 1 && is_blur(ops[0].kind()) && gpu_op_parameters_valid(ops[0]) && is_8bit_storage(tag)) {
    const std::uint64_t pixels = std::uint64_t{w0} * h0;
    const std::uint64_t limit = mode_is(mode, "I") ? CPU_UNIFORM_BLUR_COPY_MAX_PIXELS : CONSTANT_BLUR_MAX_PIXELS;
    if (pixels >= 1 && pixels <= limit && all_pixels_equal(image)) {
      ops[0] = duplicate();
      support::log("compute::gpu", support::LogLevel::Debug, "[GPU] lowering constant blur to one identity dispatch");
    }
  }

  // 10. A PutPixel before a Sharpness of an "LA" image.
  if (auto patch = la_putpixel_then_sharpness_target(ops, image, mode)) {
    out.la_patch = patch;
    ops.erase(ops.begin());
  }

  // 11. The cut between the resizes of an "F" chain (the cuts at mode
  // changes came first).
  std::size_t cut = ops.size();
  if (ops.size() >= 2 && mode_is(mode, "F") &&
      std::ranges::all_of(ops, [](const ImageOp& o) { return o.kind() == K::Resize; })) {
    cut = 1;
  }
  if (cut < ops.size() && !out.la_patch) {
    out.outcome = GpuRewrite::Outcome::Split;
    out.rest.assign(std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(cut)),
                    std::make_move_iterator(ops.end()));
    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(cut), ops.end());
  }
  out.ops = std::move(ops);
  return out;
}

std::optional<std::string> split_mode_after(const ImageOp& cut, ModeName caller_mode, const DynamicImage& first) {
  // The mode the CPU pipeline carries past the operation, so that the second
  // part sees the mode the CPU would give it.
  if (auto next = op_output_mode_with_operands(cut, caller_mode)) return next;
  if (is_8bit_storage(first.tag())) return std::string(standard_name(first.tag()));
  return std::nullopt;
}

}  // namespace mavrel::compute::pool_gpu
