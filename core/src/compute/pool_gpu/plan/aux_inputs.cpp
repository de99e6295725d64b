/*
 * Gathers what a GPU step reads besides its running image and hands it on as shared images.
 * prepare_op_aux_inputs chooses the source by operation kind: operands are passed by shared
 * pointer, Merge bands and colour tables are repacked into one-row images, and drawing operations
 * get an RGBA copy of the canvas. Effect maps take two stages: the entry first holds a pending
 * description from which second_info reports a size, and draw_effect_maps later fills `second` and
 * clears the description. Sizes can therefore be checked before the random generator is touched.
 * The Contrast midpoint functions stand apart and work from the batch's input image.
 */
#include "compute/pool_gpu/plan/aux_inputs.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "compute/pool_cpu/ops/effects_random.hpp"
#include "compute/pool_cpu/ops/operands.hpp"
#include "compute/pool_cpu/ops/pixel_writes.hpp"
#include "compute/pool_cpu/ops/region_rows.hpp"
#include "compute/pool_gpu/plan/arenas.hpp"
#include "image/image.hpp"
#include "ops/enhance.hpp"
#include "raster/buffer.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using K = ImageOpKind;
using raster::DynamicImage;
using raster::DynamicTag;

// An ImageRgba8 of words.size() × 1 whose pixel i holds word i.
CoreResult<SharedPixels> word_image(const std::vector<std::uint32_t>& words, const char* mismatch) {
  // The word count becomes the image width, which is 32 bits wide, so a longer run has no one-row
  // form and is refused before the cast below could truncate it.
  if (words.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(CoreError::InternalError(mismatch));
  }
  // The buffer may start uninitialised because the loop writes all four bytes of each word.
  raster::Samples<std::uint8_t> bytes = raster::uninit_samples<std::uint8_t>(words.size() * 4);
  // Storing little-endian puts the lowest byte in R whatever the host's byte order: the word
  // 0xFF000011 becomes R 0x11, G 0, B 0, A 0xFF.
  for (std::size_t i = 0; i < words.size(); ++i) support::store_le32(bytes.data() + i * 4, words[i]);
  auto buffer = raster::Rgba8Buffer::from_raw(static_cast<std::uint32_t>(words.size()), 1, std::move(bytes));
  if (!buffer) return std::unexpected(CoreError::InternalError(mismatch));
  return std::make_shared<const DynamicImage>(std::move(*buffer));
}

// Whether reading the image's pixels computes nothing: it holds them, or it
// is a lazy image computed already.
bool has_pixels(const image::CoreImage& image) {
  if (image.get_if<image::CoreImage::Native>() != nullptr || image.get_if<image::CoreImage::Indexed>() != nullptr) {
    return true;
  }
  // A lazy image counts only when it has a cache and that cache is filled; otherwise reading it
  // would run its operations.
  const auto* p = image.get_if<image::CoreImage::Pipeline>();
  return p != nullptr && p->cache && p->cache->is_filled();
}

// A null handle gives a null result and no error, so an operand that was not supplied simply
// leaves its slot empty. Reading a lazy image may compute it, and that error is passed on.
CoreResult<SharedPixels> pixels_of(const SharedImage& image) {
  if (!image) return SharedPixels{};
  return image->pixels();
}

// Packs bands 1 onwards, converted to 8-bit grey, one after another into a single luma row; band 0
// supplies just the reference size. Three 10 × 4 bands give an 80 × 1 image with band 1 in samples
// 0 to 39 and band 2 in 40 to 79.
CoreResult<SharedPixels> merge_bands(const ImageOp::Merge& merge) {
  if (!merge.bands || merge.bands->empty()) {
    return std::unexpected(CoreError::ValueError("GPU Merge requires at least one band"));
  }
  const auto& bands = *merge.bands;
  auto first = bands[0].size();
  if (!first) return std::unexpected(std::move(first.error()));
  // The reference size is validated before the other bands are read, so a bad size is reported
  // without computing their pixels.
  if (auto dims = raster::CheckedDims::create(first->width, first->height, 1); !dims) {
    return std::unexpected(std::move(dims.error()));
  }
  // One band leaves nothing to add, so the result is a null image and counts as success.
  if (bands.size() == 1) return SharedPixels{};
  // The product of two 32-bit sizes fits in 64 bits, but multiplying it by the number of further
  // bands may not, hence the checked step.
  const auto per_band = std::uint64_t{first->width} * first->height;
  const auto total = support::checked_mul<std::uint64_t>(per_band, bands.size() - 1);
  if (!total) return std::unexpected(CoreError::ValueError("GPU Merge auxiliary band dimensions overflow"));
  // The total is the width of the one-row image, so 4,294,967,295 samples is the largest that can
  // be expressed.
  if (*total >= (std::uint64_t{1} << 32)) {
    return std::unexpected(CoreError::ValueError("GPU Merge auxiliary band dimensions exceed u32"));
  }
  raster::Samples<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(*total));
  for (std::size_t b = 1; b < bands.size(); ++b) {
    auto pixels = pool_cpu::materialize_pixel_buffer(bands[b]);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    // Band offsets in the row are multiples of the reference area, so one band of another size
    // would shift those after it.
    if (pixels->width() != first->width || pixels->height() != first->height) {
      return std::unexpected(CoreError::ValueError("GPU Merge band dimensions do not match"));
    }
    const raster::L8Buffer grey = pixels->to_luma8();
    const auto samples = grey.samples();
    bytes.insert(bytes.end(), samples.begin(), samples.end());
  }
  if (bytes.size() < *total) return std::unexpected(CoreError::InternalError("GPU Merge auxiliary shape mismatch"));
  bytes.resize(static_cast<std::size_t>(*total));
  auto buffer = raster::L8Buffer::from_raw(static_cast<std::uint32_t>(*total), 1, std::move(bytes));
  if (!buffer) return std::unexpected(CoreError::InternalError("GPU Merge auxiliary shape mismatch"));
  return std::make_shared<const DynamicImage>(std::move(*buffer));
}

// Draws the spread map from the effect generator and cuts it to the pixel count. The count is
// clamped exactly as in second_info, so the size announced while the map was pending is the size
// the finished image has.
CoreResult<SharedPixels> draw_spread(const PendingEffectMap& p) {
  auto map = pool_cpu::effect_spread(p.width, p.height, p.distance);
  if (!map) return std::unexpected(std::move(map.error()));
  const std::uint64_t product = std::uint64_t{p.width} * p.height;
  const std::uint64_t n = product > UINT32_MAX ? UINT32_MAX : product;
  if (map->size() < n) return std::unexpected(CoreError::InternalError("GPU EffectSpread map shape mismatch"));
  map->resize(static_cast<std::size_t>(n));
  return word_image(*map, "GPU EffectSpread map shape mismatch");
}

// Draws the noise and widens each grey sample to an RGBA pixel, keeping the width × height shape
// that second_info announced.
CoreResult<SharedPixels> draw_noise(const PendingEffectMap& p) {
  auto noise = pool_cpu::effect_noise(p.width, p.height, p.sigma);
  if (!noise) return std::unexpected(std::move(noise.error()));
  const std::uint64_t pixels = std::uint64_t{p.width} * p.height;
  // The pixel count can come close to 2^64, so the factor of 4 is checked. The noise buffer must
  // also cover each pixel, since the loop below indexes it without a test of its own.
  const auto bytes_needed = support::checked_mul<std::uint64_t>(pixels, 4);
  if (!bytes_needed || noise->size() < pixels) {
    return std::unexpected(CoreError::InternalError("GPU EffectNoise buffer shape mismatch"));
  }
  raster::Samples<std::uint8_t> bytes = raster::uninit_samples<std::uint8_t>(static_cast<std::size_t>(*bytes_needed));
  // The sample goes to the low byte and alpha to the high one, so a noise value of 128 reads as
  // the word 0xFF000080.
  for (std::size_t i = 0; i < pixels; ++i) {
    bytes[i * 4] = (*noise)[i];
    bytes[i * 4 + 1] = 0;
    bytes[i * 4 + 2] = 0;
    bytes[i * 4 + 3] = 255;
  }
  auto buffer = raster::Rgba8Buffer::from_raw(p.width, p.height, std::move(bytes));
  if (!buffer) return std::unexpected(CoreError::InternalError("GPU EffectNoise buffer shape mismatch"));
  return std::make_shared<const DynamicImage>(std::move(*buffer));
}

std::optional<AuxImageInfo> info_of(const SharedPixels& image) {
  if (!image) return std::nullopt;
  return AuxImageInfo{image->tag(), image->width(), image->height()};
}

}  // namespace

// A pending map takes precedence over `second`, which stays empty until the map is drawn.
std::optional<AuxImageInfo> second_info(const GpuAuxInputs& aux) {
  if (aux.pending) {
    const PendingEffectMap& p = *aux.pending;
    if (p.kind == PendingEffectMap::Kind::Noise) return AuxImageInfo{DynamicTag::ImageRgba8, p.width, p.height};
    // A spread map is one long row while noise keeps its two dimensions: a 100 × 50 image reports
    // 5000 × 1 for a spread and 100 × 50 for noise.
    const std::uint64_t n = std::uint64_t{p.width} * p.height;
    return AuxImageInfo{DynamicTag::ImageRgba8, static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)), 1};
  }
  return info_of(aux.second);
}

std::optional<AuxImageInfo> mask_info(const GpuAuxInputs& aux) { return info_of(aux.mask); }

// Fills one entry by operation kind. Cases that can fail after the switch leave their outcome in
// `done`, which is tested once at the end; kinds without auxiliary data return an empty entry.
CoreResult<GpuAuxInputs> prepare_op_aux_inputs(const ImageOp& op, std::uint32_t width, std::uint32_t height,
                                               const raster::DynamicImage* control_canvas) {
  GpuAuxInputs out;
  const auto set_second = [&](CoreResult<SharedPixels> r) -> std::expected<void, CoreError> {
    if (!r) return std::unexpected(std::move(r.error()));
    out.second = std::move(*r);
    return {};
  };
  const auto set_mask = [&](const SharedImage& mask) -> std::expected<void, CoreError> {
    auto r = pixels_of(mask);
    if (!r) {
      out.second.reset();
      return std::unexpected(std::move(r.error()));
    }
    out.mask = std::move(*r);
    return {};
  };
  // A default-constructed expected holds success, so a case that never assigns it passes the test
  // after the switch.
  std::expected<void, CoreError> done;
  const auto& payload = op.payload();
  switch (op.kind()) {
    case K::ConvertLab:
      out.second = lab_table_image();
      break;
    case K::EffectSpread:
      // Nothing is drawn here. The entry records just the size and distance, because drawing would
      // advance the shared generator even if the batch later runs on the CPU.
      out.pending = PendingEffectMap{PendingEffectMap::Kind::Spread, width, height, 0.0,
                                     static_cast<std::uint32_t>(std::get<ImageOp::EffectSpread>(payload).distance)};
      break;
    case K::EffectNoise:
      out.pending = PendingEffectMap{PendingEffectMap::Kind::Noise, width, height,
                                     std::get<ImageOp::EffectNoise>(payload).sigma, 0};
      break;
    case K::Color3DLut: {
      const auto& table = std::get<ImageOp::Color3DLut>(payload).table;
      // A missing table is passed on as an empty span, so the null pointer is not dereferenced.
      auto words = color3dlut_table_words(table ? std::span<const double>(*table) : std::span<const double>());
      if (!words) return std::unexpected(std::move(words.error()));
      // Tested ahead of word_image, which would report the same excess as an InternalError.
      if (words->size() >= (std::uint64_t{1} << 32)) {
        return std::unexpected(CoreError::ValueError("GPU Color3DLut table exceeds u32 dimensions"));
      }
      done = set_second(word_image(*words, "GPU Color3DLut auxiliary table shape mismatch"));
      break;
    }
    case K::Merge:
      done = set_second(merge_bands(std::get<ImageOp::Merge>(payload)));
      break;
    // The two-image operations from here to BlendModule differ just in payload type. Each shares
    // its operand through pixels_of, so a lazy operand is computed at this point and its error
    // becomes this function's error.
    case K::Add: done = set_second(pixels_of(std::get<ImageOp::Add>(payload).image)); break;
    case K::Subtract: done = set_second(pixels_of(std::get<ImageOp::Subtract>(payload).image)); break;
    case K::Multiply: done = set_second(pixels_of(std::get<ImageOp::Multiply>(payload).image)); break;
    case K::Screen: done = set_second(pixels_of(std::get<ImageOp::Screen>(payload).image)); break;
    case K::Darker: done = set_second(pixels_of(std::get<ImageOp::Darker>(payload).image)); break;
    case K::Lighter: done = set_second(pixels_of(std::get<ImageOp::Lighter>(payload).image)); break;
    case K::Difference: done = set_second(pixels_of(std::get<ImageOp::Difference>(payload).image)); break;
    case K::Overlay: done = set_second(pixels_of(std::get<ImageOp::Overlay>(payload).image)); break;
    case K::HardLight: done = set_second(pixels_of(std::get<ImageOp::HardLight>(payload).image)); break;
    case K::SoftLight: done = set_second(pixels_of(std::get<ImageOp::SoftLight>(payload).image)); break;
    case K::AddModulo: done = set_second(pixels_of(std::get<ImageOp::AddModulo>(payload).image)); break;
    case K::SubtractModulo: done = set_second(pixels_of(std::get<ImageOp::SubtractModulo>(payload).image)); break;
    case K::LogicalAnd: done = set_second(pixels_of(std::get<ImageOp::LogicalAnd>(payload).image)); break;
    case K::LogicalOr: done = set_second(pixels_of(std::get<ImageOp::LogicalOr>(payload).image)); break;
    case K::LogicalXor: done = set_second(pixels_of(std::get<ImageOp::LogicalXor>(payload).image)); break;
    case K::AlphaComposite: done = set_second(pixels_of(std::get<ImageOp::AlphaComposite>(payload).image)); break;
    case K::BlendModule: done = set_second(pixels_of(std::get<ImageOp::BlendModule>(payload).image)); break;
    case K::Paste: {
      const auto& p = std::get<ImageOp::Paste>(payload);
      done = set_second(pixels_of(p.image));
      // A source that lands nowhere leaves a mask still to be computed
      // unread, as the CPU does (computing it could draw from the effect
      // generator, or fail); the batch then lacks the mask's size and goes
      // to the CPU.
      const bool lands = out.second && !pool_cpu::paste_region(p.x, p.y, out.second->width(), out.second->height(),
                                                               width, height)
                                             .empty();
      // `done` is tested first so that a failed source read keeps its error. A mask that already
      // has its pixels is attached even when the source misses the canvas, since reading it costs
      // nothing and draws nothing.
      if (done && p.mask && (lands || has_pixels(*p.mask))) done = set_mask(p.mask);
      break;
    }
    case K::CompositeModule: {
      const auto& p = std::get<ImageOp::CompositeModule>(payload);
      if (p.image) {
        // The mode name itself is discarded. It is asked for so that an error in the image's mode
        // is reported ahead of one from reading its pixels.
        if (auto mode = image::image_mode_name(*p.image); !mode) return std::unexpected(std::move(mode.error()));
      }
      done = set_second(pixels_of(p.image));
      // The mask is read after the image has succeeded, so the image's error wins when both would
      // fail. A null mask passes through as an empty slot.
      if (done) done = set_mask(p.mask);
      break;
    }
    case K::Autocontrast: {
      const auto& mask = std::get<ImageOp::Autocontrast>(payload).mask;
      if (mask) done = set_mask(mask);
      break;
    }
    case K::EqualizeMasked:
      done = set_mask(std::get<ImageOp::EqualizeMasked>(payload).mask);
      break;
    case K::PutAlphaData:
      // The operation already holds materialised pixels, so the pointer is shared and there is no
      // read that could fail.
      out.mask = std::get<ImageOp::PutAlphaData>(payload).alpha_band;
      break;
    case K::DrawLine:
    case K::DrawRectangle:
    case K::DrawRoundedRect:
    case K::DrawEllipse:
    case K::DrawCircle:
    case K::DrawPolygon:
    case K::DrawArc:
    case K::DrawChord:
    case K::DrawPieslice:
    case K::DrawPoint: {
      if (control_canvas == nullptr) {
        return std::unexpected(CoreError::InternalError("GPU draw operation is missing its control canvas"));
      }
      // The conversion makes a new image owned by the entry, so the caller may go on drawing on
      // its canvas afterwards.
      out.second = std::make_shared<const DynamicImage>(control_canvas->to_rgba8());
      break;
    }
    default:
      break;
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The generator's state carries over from one map to the next, so entries must be drawn in batch
// order. `pending` is cleared after the map is stored: a second call skips finished entries and an
// entry that failed still has its description.
std::expected<void, CoreError> draw_effect_maps(std::span<GpuAuxInputs> entries) {
  for (GpuAuxInputs& e : entries) {
    if (!e.pending) continue;
    auto map = e.pending->kind == PendingEffectMap::Kind::Spread ? draw_spread(*e.pending) : draw_noise(*e.pending);
    if (!map) return std::unexpected(std::move(map.error()));
    e.second = std::move(*map);
    e.pending.reset();
  }
  return {};
}

std::optional<std::uint8_t> contrast_midpoint_of(const raster::DynamicImage& image, ModeName mode) {
  const auto degenerate = ops::contrast_degenerate_pixel(image, mode);
  if (!degenerate || image.sample_count() == 0) return std::nullopt;
  return degenerate->mean;
}

std::optional<std::uint8_t> contrast_midpoint(const raster::DynamicImage& input, std::span<const ImageOp> ops,
                                              ModeName mode) {
  std::optional<std::size_t> first;
  // The scan covers the whole batch before any pixel is read, so a second Contrast anywhere gives
  // no midpoint, even when the first one leads the batch.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind() != K::Contrast) continue;
    if (first) return std::nullopt;  // a second Contrast
    first = i;
  }
  if (!first) return std::nullopt;
  if (*first == 0) return contrast_midpoint_of(input, mode);
  if (*first == 1) {
    const auto* put = ops[0].get_if<ImageOp::PutPixel>();
    // A write whose value is flagged as a level is not reproduced here and gives no midpoint.
    if (put == nullptr || put->value_is_level != 0) return std::nullopt;
    // The write yields a separate image and leaves the input as it was. A failed write means no
    // midpoint rather than an error.
    auto written = pool_cpu::put_pixel(input, put->x, put->y, put->value);
    if (!written) return std::nullopt;
    return contrast_midpoint_of(*written, mode);
  }
  // From the third position on, or behind anything but a PutPixel, the Contrast sees pixels the
  // host has not computed.
  return std::nullopt;
}

CoreResult<std::vector<std::uint32_t>> color3dlut_table_words(std::span<const double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return std::unexpected(CoreError::ValueError("GPU Color3DLut table contains a non-finite value"));
  }
  std::vector<std::uint32_t> words;
  words.reserve(values.size());
  for (double v : values) {
    // Narrowing comes before scaling, because multiplying in double precision could round some
    // values differently.
    const auto single = static_cast<float>(v);
    const float c = single * 16320.0f;
    std::int32_t r = 0;
    if (c >= 32766.5f) {
      r = 32767;
    } else if (c <= -32767.5f) {
      r = -32768;
    } else {
      // The cast below truncates towards zero, so adding a half in the direction of the sign
      // rounds halves away from zero.
      const float t = single < 0.0f ? c - 0.5f : c + 0.5f;
      r = static_cast<std::int32_t>(std::min(std::max(t, -32768.0f), 32767.0f));
    }
    // The step through 16 bits keeps the upper half of the word zero; widening a negative number
    // directly would fill it with ones.
    words.push_back(static_cast<std::uint16_t>(static_cast<std::int16_t>(r)));
  }
  return words;
}

SharedPixels lab_table_image() {
  // A function-local static is initialised once even when several threads arrive together, and
  // later calls just copy the shared pointer. The table's size is fixed, so a failure to build it
  // is treated as a broken invariant and not as an error to return.
  static const SharedPixels image = [] {
    auto made = word_image(lab_lookup_words(), "GPU LAB table image shape mismatch");
    invariant(made.has_value(), "GPU LAB table image could not be built");
    return *made;
  }();
  return image;
}

}  // namespace mavrel::compute::pool_gpu
