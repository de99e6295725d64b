/*
 * Decides whether a batch's sizes, resize tables, estimated work and extra inputs stay within the
 * limits of the GPU path. One walk follows the main image through the operations, carrying the
 * running width and height so that each step is judged at the size it receives. A second walk,
 * which first requires the main one to pass, also carries a storage code and matches the second
 * image and mask of each operation against both. The two functions ending in unsafe return true to
 * refuse a batch, whereas the per-operation helpers return true to accept. A separate entry
 * handles images without relying on the size limits.
 */
#include "compute/pool_gpu/plan/dimension_checks.hpp"

#include <cmath>

#include "compute/pool_gpu/host/coefficient_tables.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/plan/admission.hpp"
#include "compute/pool_gpu/plan/arenas.hpp"
#include "compute/pool_gpu/plan/predicates.hpp"
#include "compute/pool_gpu/proofs/resample_proofs.hpp"
#include "image/image.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using K = ImageOpKind;
using raster::DynamicImage;
using raster::DynamicTag;

// This is 2^31. The comparisons use a strict greater-than, so an operation whose work equals the
// limit still passes.
constexpr std::uint64_t WORK_LIMIT = 2'147'483'648;
constexpr std::uint32_t LAB_WORDS = 71'874;

// Relies on storage_code numbering the four 8-bit layouts 0 to 3 without a gap; the unknown code 4
// and the wider layouts from 5 up fall outside.
bool is_8bit_code(std::uint32_t c) { return c <= 3; }

std::uint32_t channels_of_code(std::uint32_t c) {
  switch (c) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    default: return 4;
  }
}

// The storage code a PutData, PutAlpha or PutAlphaData mode code requires.
std::uint32_t required_storage(image::PixelMode code) {
  // Indexed by the numeric value of the mode code, so the entries must stay in step with the
  // enum's order. Values from 12 up fall back to code 0.
  static constexpr std::uint32_t REQUIRED[12] = {0, 1, 2, 3, 0, 1, 3, 0, 2, 2, 3, 3};
  const auto c = static_cast<std::uint32_t>(code);
  return c < 12 ? REQUIRED[c] : 0;
}

// Gives the storage code the next operation sees. The auxiliary walk needs it because a second
// image is compared with the running layout, not with that of the original input.
std::uint32_t storage_after(const ImageOp& op, std::uint32_t t) {
  switch (op.kind()) {
    case K::Convert:
      switch (op.get_if<ImageOp::Convert>()->target) {
        case image::ImageMode::L: return 0;
        case image::ImageMode::LA: return 1;
        case image::ImageMode::RGB:
        case image::ImageMode::YCbCr:
        case image::ImageMode::HSV: return 2;
        case image::ImageMode::RGBA:
        case image::ImageMode::CMYK:
        case image::ImageMode::I:
        case image::ImageMode::F: return 3;
        default: return t;
      }
    case K::ConvertLab:
    case K::Colorize:
      return 2;
    case K::Grayscale:
    case K::Constant:
    case K::ExtractBand:
      return 0;
    case K::Color3DLut:
      switch (op.get_if<ImageOp::Color3DLut>()->target_mode) {
        case image::PixelMode::RGB: return 2;
        case image::PixelMode::RGBA:
        case image::PixelMode::CMYK: return 3;
        default: return t;
      }
    default:
      return t;
  }
}

// A side pair that the batch path handles: non-zero, at most 2^24 pixels.
bool batch_size_ok(std::uint32_t w, std::uint32_t h) {
  return w != 0 && h != 0 && std::uint64_t{w} * h <= GPU_BATCH_MAX_PIXELS;
}

// Refuses just an operand whose mode name is LAB. A null operand or one without a mode name
// passes.
bool operand_not_lab(const SharedImage& image) {
  if (!image) return true;
  auto m = image::image_mode_name(*image);
  return !m || *m != "LAB";
}

bool storage_rules_hold(const ImageOp& op, std::uint32_t c, std::uint32_t W, std::uint32_t H) {
  switch (op.kind()) {
    case K::Autocontrast:
    case K::Equalize:
    case K::EqualizeMasked:
      return c == 0 || c == 2;
    case K::Posterize:
    // Written as exclusions, so the 16-bit code 5 passes here, while Autocontrast and Equalize
    // list the codes they accept.
    case K::Solarize:
      return c != 1 && c != 3;
    case K::Colorize:
      return c == 0;
    case K::AlphaComposite:
      return c == 1 || c == 3;
    case K::BlendModule:
      return c < 4 && operand_not_lab(op.get_if<ImageOp::BlendModule>()->image);
    case K::PutPixel: {
      const auto& p = *op.get_if<ImageOp::PutPixel>();
      // Compared with the running size: after a resize to width 10, x = 9 passes and x = 10 is
      // refused.
      return p.x < W && p.y < H;
    }
    case K::PutData:
      return c == required_storage(op.get_if<ImageOp::PutData>()->data_mode);
    case K::PutAlpha:
      return c == required_storage(op.get_if<ImageOp::PutAlpha>()->source_mode);
    case K::PutAlphaData:
      return c == required_storage(op.get_if<ImageOp::PutAlphaData>()->source_mode);
    case K::ExtractBand:
      return op.get_if<ImageOp::ExtractBand>()->band < channels_of_code(c);
    default:
      return true;
  }
}

// Fit and Pad are left out because their tables depend on more than the running and output sizes;
// the main walk checks them separately.
std::optional<ResampleFilter> resampling_filter(const ImageOp& op) {
  if (const auto* p = op.get_if<ImageOp::Resize>()) return p->resample;
  if (const auto* p = op.get_if<ImageOp::Contain>()) return p->resample;
  if (const auto* p = op.get_if<ImageOp::Cover>()) return p->resample;
  if (const auto* p = op.get_if<ImageOp::Scale>()) return p->resample;
  return std::nullopt;
}

// A double Box table of one axis within the typed resize form's limits.
bool f_box_axis_table_fits(std::uint32_t in, std::uint32_t out) {
  // A whole-number reduction of 2^23 or more is accepted before any table is built. Other ratios
  // must pass the count limit of 2^23 - 1 below. The zero test keeps the remainder from dividing
  // by zero.
  if (out != 0 && in % out == 0 && in / out >= 8'388'608) return true;
  const auto table = precompute_coefficients(out, in, box_filter, 0.5);
  const auto words = check_f64_resize_table(*table);
  // Keeping the word count below 2^62 means the multiplication by 4 on the next line cannot
  // overflow 64 bits.
  if (!words || *words >= (std::uint64_t{1} << 62)) return false;
  const std::uint64_t bytes = std::max<std::uint64_t>(*words * 4, 1);
  // The byte size is rounded up to a multiple of 256 before it meets the 2^27 limit: 100 words are
  // 400 bytes and count as 512. The largest table that passes has 33,554,432 words.
  if ((bytes + 255) / 256 * 256 > 134'217'728) return false;
  for (std::uint64_t c : table->counts) {
    if (c > 8'388'607) return false;
  }
  return true;
}

// A paste into 16-bit grey needs a 16-bit grey source; in every other case the second image must
// use an 8-bit layout.
bool second_storage_ok(const ImageOp& op, std::uint32_t t, const AuxImageInfo& s) {
  if (op.kind() == K::Paste && t == 5) return s.tag == DynamicTag::ImageLuma16;
  return is_8bit_code(storage_code(s.tag));
}

bool same_size(const std::optional<AuxImageInfo>& a, std::uint32_t w, std::uint32_t h) {
  return a && a->width == w && a->height == h;
}

}  // namespace

std::uint32_t storage_code(DynamicTag tag) {
  switch (tag) {
    case DynamicTag::ImageLuma8: return 0;
    case DynamicTag::ImageLumaA8: return 1;
    case DynamicTag::ImageRgb8: return 2;
    case DynamicTag::ImageRgba8: return 3;
    case DynamicTag::ImageLuma16: return 5;
    case DynamicTag::ImageLumaA16: return 6;
    case DynamicTag::ImageRgb16: return 7;
    case DynamicTag::ImageRgba16: return 8;
    case DynamicTag::ImageRgb32F: return 9;
    case DynamicTag::ImageRgba32F: return 10;
  }
  // No listed tag maps to 4, so it marks an unrecognised layout, which the main walk refuses.
  return 4;
}

// Returns true at the first limit that is broken. Cheap checks on layout and size come first, then
// each operation is checked for storage rules, output size, tables and work, in that order.
bool primary_dimensions_unsafe(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode) {
  const std::size_t n = ops.size();
  // These two single-filter cases have their own admission proofs, and in the loop each replaces
  // the general work estimate with its own limit.
  const bool p9 = n == 1 && ops[0].get_if<ImageOp::RankFilter>() != nullptr &&
                  ops[0].get_if<ImageOp::RankFilter>()->size == 9 && packed_l_order_statistic_admissible(ops, image, mode);
  const bool r3 = n == 1 && ops[0].get_if<ImageOp::RankFilter>() != nullptr &&
                  ops[0].get_if<ImageOp::RankFilter>()->size == 3 && ops[0].get_if<ImageOp::RankFilter>()->rank < 9 &&
                  mode_is(mode, "LA") && native_filter_admissible(ops, image, mode);

  std::uint32_t c = storage_code(image.tag());
  // 16-bit grey enters by three routes: an admitted set of operations, a single conversion, or a
  // lone Paste. Other layouts beyond 8 bits are refused outright.
  if (c == 5) {
    const bool admitted = i16_op_set_admissible(ops, image, mode) || i16_single_convert_batch(ops, image, mode) ||
                          (n == 1 && ops[0].kind() == K::Paste);
    if (!admitted) return true;
  } else if (!is_8bit_code(c)) {
    return true;
  }
  for (const ImageOp& op : ops) {
    if (op.kind() == K::Eval && !build_op_lut_words(op, c)) return true;
  }
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  if (w == 0 || h == 0) return true;
  // Widened before multiplying, since 65536 × 65536 would wrap to 0 in 32 bits and slip under both
  // limits.
  const std::uint64_t pixels = std::uint64_t{w} * h;
  if (pixels > raster::MAX_PIXELS) return true;
  if (pixels > GPU_BATCH_MAX_PIXELS) return true;
  if (n == 0) return false;

  std::uint32_t W = w;
  std::uint32_t H = h;
  for (const ImageOp& op : ops) {
    if (!storage_rules_hold(op, c, W, H)) return true;
    const auto next = gpu_op_output_size(op, W, H);
    // An operation that changes geometry but yields no size cannot be followed further. For the
    // others, a missing size means that the running size is kept.
    if (!next && op_changes_geometry(op.kind())) return true;
    const std::uint32_t OW = next ? next->width : W;
    const std::uint32_t OH = next ? next->height : H;
    // The size limits first (the answer is the same), so that no table of a
    // size beyond them is ever built.
    if (OW == 0 || OH == 0) return true;
    const std::uint64_t out_pixels = std::uint64_t{OW} * OH;
    if (out_pixels > raster::MAX_PIXELS || out_pixels > GPU_BATCH_MAX_PIXELS) return true;

    if (const auto filter = resampling_filter(op)) {
      const auto* r = op.get_if<ImageOp::Resize>();
      // A lone Box resize of an F image may use its own table limits instead of the general ones,
      // but only if its proof holds; otherwise the general check still runs.
      const bool f_box_single = n == 1 && mode_is(mode, "F") && r != nullptr && r->resample == ResampleFilter::Box;
      bool general = true;
      if (f_box_single) {
        const auto size = gpu_op_output_size(op, w, h);
        const bool proof = f_box_resize_proof(ops, image, mode);
        // Covers an unchanged width with a whole-number height reduction of at least 2^23, such as
        // 1 × 16,777,216 to 1 × 2. Only the horizontal table is then validated, because the
        // vertical reduction is beyond the count limit used for ordinary tables.
        const bool v = size && size->height != 0 && size->width == w && r->width == size->width &&
                       r->height == size->height && h % size->height == 0 && h / size->height >= 8'388'608 && proof;
        if (v) {
          const auto table = gpu_axis_coefficients_fixed(OW, W, ResampleFilter::Box);
          if (!validate_fixed_coefficient_table(*table)) return true;
          general = false;
        } else if (proof) {
          if (!f_box_axis_table_fits(W, OW) || !f_box_axis_table_fits(H, OH)) return true;
          general = false;
        }
      }
      if (general && !gpu_resize_tables_fit(*filter, W, H, OW, OH)) return true;
    }
    if (const auto* fit = op.get_if<ImageOp::Fit>()) {
      // The tables depend on bleed and centering as well as on the sizes, so they are built from
      // the operation's own values and both axes are validated.
      const auto tables =
          fit_coefficient_tables(W, H, OW, OH, fit->bleed, fit->centering[0], fit->centering[1], fit->resample);
      if (!tables || !validate_fixed_coefficient_table(tables->first) ||
          !validate_fixed_coefficient_table(tables->second)) {
        return true;
      }
    }
    if (const auto* pad = op.get_if<ImageOp::Pad>()) {
      // The tables are checked for the size from the contain geometry, not for the padded output
      // size, which is generally larger.
      const auto g = pad_contain_geometry(op, W, H);
      if (!g || !gpu_resize_tables_fit(pad->resample, W, H, g->width, g->height)) return true;
    }

    const auto* rank = op.get_if<ImageOp::RankFilter>();
    if (p9 && rank != nullptr && rank->size == 9) {
      // The pixel count is rounded up to a multiple of 4 first: 3,314,016 pixels pass, while
      // 3,314,017 become 3,314,020 and are refused.
      if ((out_pixels + 3) / 4 * 4 > 3'314'017) return true;
    } else if (r3) {
      if (rank == nullptr) return true;
      // The cost per pixel depends on the rank: 18 for the minimum and maximum, 46 for rank 1 and
      // 162 for ranks 2 to 7. At 4096 × 4096, rank 1 gives 771,751,936 and passes, whereas rank 4
      // gives 2,717,908,992 and is refused.
      const std::uint64_t k = rank->rank == 0 || rank->rank == 8 ? 18 : rank->rank == 1 ? 46 : 162;
      const unsigned __int128 work = static_cast<unsigned __int128>(out_pixels) * k;
      if (work > WORK_LIMIT) return true;
    } else {
      const WorkEstimate work = op_work_estimate(op, W, H, OW, OH, std::nullopt);
      // An operation whose work cannot be estimated is refused just like one that exceeds the
      // limit.
      if (!work.known || work.estimate > WORK_LIMIT) return true;
    }
    W = OW;
    H = OH;
  }
  return false;
}

bool aux_sizes_fit_op(const ImageOp& op, const std::optional<AuxImageInfo>& second,
                      const std::optional<AuxImageInfo>& mask, std::uint32_t W, std::uint32_t H) {
  const std::uint64_t pixels = std::uint64_t{W} * H;
  const bool dims = W != 0 && H != 0 && pixels <= raster::MAX_PIXELS;
  switch (op.kind()) {
    case K::ConvertLab:
      return same_size(second, LAB_WORDS, 1) && !mask;
    case K::EffectSpread:
      // The second input is a single row with one entry per pixel, so 640 × 480 needs 307200 × 1.
      // The range test comes before the cast, which would otherwise drop high bits.
      if (dims) return pixels <= UINT32_MAX && same_size(second, static_cast<std::uint32_t>(pixels), 1) && !mask;
      return !second && !mask;
    case K::Paste: {
      const auto& p = *op.get_if<ImageOp::Paste>();
      // The sides are signed, so non-positive values must be refused before the casts turn them
      // into large unsigned numbers.
      if (p.width <= 0 || p.height <= 0) return false;
      const auto pw = static_cast<std::uint32_t>(p.width);
      const auto ph = static_cast<std::uint32_t>(p.height);
      if (!same_size(second, pw, ph)) return false;
      return p.mask ? same_size(mask, pw, ph) : !mask;
    }
    case K::AlphaComposite:
      return same_size(second, W, H);
    case K::Merge: {
      if (!dims) return false;
      const auto& bands = op.get_if<ImageOp::Merge>()->bands;
      // The bands after the first are laid end to end in one row: three bands of 100 × 50 need
      // 10000 × 1. With a single band the total is 0 and the second input may be absent.
      const std::uint64_t later = bands && !bands->empty() ? bands->size() - 1 : 0;
      const unsigned __int128 total = static_cast<unsigned __int128>(pixels) * later;
      if (total >= (static_cast<unsigned __int128>(1) << 32) || mask) return false;
      if (second) return same_size(second, static_cast<std::uint32_t>(total), 1);
      return total == 0;
    }
    case K::CompositeModule:
    case K::PutAlphaData:
      return same_size(mask, W, H);
    case K::EffectNoise:
      return same_size(second, W, H) && !mask;
    case K::Color3DLut: {
      if (mask) return false;
      const auto& table = op.get_if<ImageOp::Color3DLut>()->table;
      bool words_ok = true;
      std::uint64_t n = 0;
      if (table) {
        n = table->size();
        for (double v : *table) words_ok = words_ok && std::isfinite(v);
      }
      // A finite table needs a one-row input with one entry per value. If a value is not finite or
      // the length does not fit 32 bits, the second input must be absent instead.
      if (words_ok && n < (std::uint64_t{1} << 32)) return same_size(second, static_cast<std::uint32_t>(n), 1);
      return !second;
    }
    default:
      if (second && !same_size(second, W, H)) return false;
      if (mask && !same_size(mask, W, H)) return false;
      return true;
  }
}

bool aux_layouts_fit_op(const ImageOp& op, std::uint32_t t, const std::optional<AuxImageInfo>& second,
                        const std::optional<AuxImageInfo>& mask, ModeName mode) {
  const auto is = [](const std::optional<AuxImageInfo>& a, DynamicTag tag) { return a && a->tag == tag; };
  const auto kind = op.kind();
  if (kind == K::EqualizeMasked) return is(mask, DynamicTag::ImageLuma8);
  if (kind == K::Autocontrast) return !op.get_if<ImageOp::Autocontrast>()->mask || is(mask, DynamicTag::ImageLuma8);
  const auto* paste = op.get_if<ImageOp::Paste>();
  if (paste != nullptr && t == 5) {
    if (!is(second, DynamicTag::ImageLuma16)) return false;
    if (paste->mask_alpha) return is(mask, DynamicTag::ImageRgba8);
    return !mask || is(mask, DynamicTag::ImageLuma8);
  }
  const auto k = static_cast<std::uint8_t>(kind);
  // These ranges compare enum values, so they depend on the declared order of the kinds; a new
  // kind placed inside either range would be treated as a channel operation.
  const bool channel_op = (k >= static_cast<std::uint8_t>(K::Add) && k <= static_cast<std::uint8_t>(K::Difference)) ||
                          (k >= static_cast<std::uint8_t>(K::AddModulo) && k <= static_cast<std::uint8_t>(K::LogicalXor));
  if (channel_op || paste != nullptr || kind == K::AlphaComposite || kind == K::BlendModule) {
    if (second && storage_code(second->tag) != t) {
      // The one permitted layout mismatch is an unmasked paste of an RGB image into an RGBA one,
      // and the mode name must confirm RGBA because other modes share that storage.
      const bool rgb_into_rgba = paste != nullptr && !paste->mask && t == 3 && mode_is(mode, "RGBA") &&
                                 second->tag == DynamicTag::ImageRgb8;
      if (!rgb_into_rgba) return false;
    }
    if (paste != nullptr && mask && !paste->mask_alpha) {
      return mask->tag == DynamicTag::ImageLuma8 || mask->tag == DynamicTag::ImageLumaA8;
    }
    return true;
  }
  if (kind == K::CompositeModule) {
    if (!second || !mask || storage_code(second->tag) != t) return false;
    if (op.get_if<ImageOp::CompositeModule>()->mask_alpha) {
      return mask->tag == DynamicTag::ImageLumaA8 || mask->tag == DynamicTag::ImageRgba8;
    }
    return mask->tag == DynamicTag::ImageLuma8;
  }
  return true;
}

// Runs the main walk first, so by the second walk every geometry-changing operation is known to
// yield a size. The auxiliary list must run parallel to the operations, one entry each.
bool aux_dimensions_unsafe(std::span<const ImageOp> ops, const DynamicImage& image, std::span<const GpuAuxInputs> aux,
                           ModeName mode) {
  if (aux.size() != ops.size()) return true;
  if (primary_dimensions_unsafe(ops, image, mode)) return true;
  if (ops.empty()) return false;
  std::uint32_t W = image.width();
  std::uint32_t H = image.height();
  std::uint32_t t = storage_code(image.tag());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const ImageOp& op = ops[i];
    const auto second = second_info(aux[i]);
    const auto mask = mask_info(aux[i]);
    if (second && (!batch_size_ok(second->width, second->height) || !second_storage_ok(op, t, *second))) return true;
    if (mask && (!batch_size_ok(mask->width, mask->height) || !is_8bit_code(storage_code(mask->tag)))) return true;
    if (!aux_sizes_fit_op(op, second, mask, W, H) || !aux_layouts_fit_op(op, t, second, mask, mode)) return true;
    if (const auto next = gpu_op_output_size(op, W, H)) {
      W = next->width;
      H = next->height;
    }
    // Updated after the checks, because inputs must match the layout entering the operation. For
    // an L image converted to RGB and then added to another, the second image of the addition must
    // have code 2.
    t = storage_after(op, t);
  }
  return false;
}

// Here true means accepted. Each operation needs an 8-bit second image of the input's own size and
// no mask, and neither size nor storage advances between operations. With a zero side,
// EffectSpread and Merge still fail through the size rules.
bool empty_image_inputs_valid(std::span<const ImageOp> ops, const DynamicImage& image, std::span<const GpuAuxInputs> aux) {
  if (aux.size() != ops.size()) return false;
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint32_t code = storage_code(image.tag());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto second = second_info(aux[i]);
    if (!second || !is_8bit_code(storage_code(second->tag)) || second->width != w || second->height != h) return false;
    if (aux[i].mask) return false;
    if (!aux_sizes_fit_op(ops[i], second, std::nullopt, w, h)) return false;
    if (!aux_layouts_fit_op(ops[i], code, second, std::nullopt, std::nullopt)) return false;
  }
  return true;
}

}  // namespace mavrel::compute::pool_gpu
