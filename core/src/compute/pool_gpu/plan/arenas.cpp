/*
 * Sizes and fills the word arenas that carry a batch's auxiliary data to the GPU, and estimates
 * the work of a step. One path packs images and 256-entry tables into 32-bit words, counts how
 * often each is used across the batch, and appends those used at least twice to shared arenas with
 * their byte ranges. A second path adds up the bytes one operation needs, rounding each part to
 * the buffer alignment it will be bound with. Both depend on the transport code in force at the
 * step, since it selects the table layout and the coefficient form. Sizes are checked for overflow
 * and reported as errors, while work estimates saturate instead.
 */
#include "compute/pool_gpu/plan/arenas.hpp"

#include <string>

#include "compute/pool_cpu/ops/convert.hpp"
#include "compute/pool_cpu/ops/resample_float.hpp"
#include "compute/pool_gpu/host/coefficient_tables.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/plan/admission.hpp"
#include "compute/pool_gpu/plan/params.hpp"
#include "compute/pool_gpu/proofs/transform_proof.hpp"
#include "ops/tables/colorize_lut.hpp"
#include "ops/tables/lab.hpp"
#include "raster/buffer.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using K = ImageOpKind;
using raster::DynamicImage;
using raster::DynamicTag;

// Applies to the second images, masks and tables together, not to each arena separately.
constexpr std::uint64_t SHARED_ARENA_LIMIT = 67'108'864;  // 64 MiB
// This is the arena limit less 1024 bytes, the size of one table of 256 words at 4 bytes each.
constexpr std::uint64_t SHARED_TABLE_LIMIT = 67'107'840;  // a table still fits after this

// Converts a byte alignment to whole words, rounding up: 256 gives 64 and 6 gives 2. Alignments of
// 0 to 4 give 1, so callers can divide by the result.
std::uint64_t unit_words(std::uint32_t alignment) { return alignment <= 4 ? 1 : (alignment + 3) / 4; }

// The image model's dimension checks and the buffer capacity.
std::expected<void, CoreError> check_aux_dims(std::uint32_t w, std::uint32_t h, std::uint64_t capacity) {
  // The order decides which error is reported: zero sides first, then the pixel limit, then the
  // capacity, which counts one word per pixel.
  if (w == 0 || h == 0) {
    return std::unexpected(CoreError::DimensionError("image dimensions cannot be zero: " + std::to_string(w) + "×" +
                                                     std::to_string(h)));
  }
  const std::uint64_t pixels = std::uint64_t{w} * h;
  if (pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixels));
  if (capacity < pixels) {
    return std::unexpected(CoreError::ValueError("GPU buffer capacity " + std::to_string(capacity) + " < image size " +
                                                 std::to_string(pixels)));
  }
  return {};
}

// `bytes` rounded up to a multiple of `unit` (every part at least one byte).
std::optional<std::uint64_t> rounded_part(std::uint64_t bytes, std::uint64_t unit) {
  // Counting an empty part as one byte gives it a whole unit, so its range is not empty: with a
  // unit of 256, 0 bytes become 256 and 1025 become 1280. The unit must not be zero.
  const std::uint64_t b = bytes == 0 ? 1 : bytes;
  const auto sum = support::checked_add(b, unit - 1);
  if (!sum) return std::nullopt;
  return *sum / unit * unit;
}

// Bytes per pixel of a PutData's layout code (0 to 11).
std::uint64_t put_data_pixel_bytes(std::uint32_t code) {
  static constexpr std::uint64_t BYTES[12] = {1, 2, 3, 4, 1, 2, 4, 1, 3, 3, 4, 4};
  return code < 12 ? BYTES[code] : 4;
}

CoreError arena_overflow() { return CoreError::ValueError("GPU auxiliary arena size overflow"); }

// The resampling filter of the resize-family kinds.
std::optional<ResampleFilter> resize_filter(const ImageOp& op) {
  if (const auto* p = op.get_if<ImageOp::Resize>()) return p->resample;
  if (const auto* p = op.get_if<ImageOp::Pad>()) return p->resample;
  return std::nullopt;
}

// The bytes of the coefficient tables of a resize-family step.
CoreResult<std::uint64_t> coefficient_bytes(const ImageOp& op, std::uint32_t w, std::uint32_t h,
                                            std::uint32_t code, ModeName mode, bool double_form,
                                            std::uint64_t storage_unit) {
  // The axes are rounded separately because each table is appended at its own aligned offset.
  // Rounding the sum would come out too small: with a unit of 256, two tables of 100 bytes need
  // 512, not 256.
  const auto two_parts = [&](std::uint64_t x_words, std::uint64_t y_words) -> CoreResult<std::uint64_t> {
    const auto x = support::checked_mul<std::uint64_t>(x_words, 4);
    const auto y = support::checked_mul<std::uint64_t>(y_words, 4);
    if (!x || !y) return std::unexpected(arena_overflow());
    const auto rx = rounded_part(*x, storage_unit);
    const auto ry = rounded_part(*y, storage_unit);
    if (!rx || !ry) return std::unexpected(arena_overflow());
    const auto sum = support::checked_add(*rx, *ry);
    if (!sum) return std::unexpected(arena_overflow());
    return *sum;
  };
  // A table that fails validation passes its own error on, x before y, so a bad x table hides a
  // bad y table.
  const auto fixed_pair = [&](const FixedResizeCoefficients& x, const FixedResizeCoefficients& y) -> CoreResult<std::uint64_t> {
    auto xw = validate_fixed_coefficient_table(x);
    if (!xw) return std::unexpected(std::move(xw.error()));
    auto yw = validate_fixed_coefficient_table(y);
    if (!yw) return std::unexpected(std::move(yw.error()));
    return two_parts(*xw, *yw);
  };

  // Tests the source and the output pixel counts before a coefficient table is computed, so an
  // oversized step is refused without that cost.
  const auto within_batch = [](std::uint64_t a, std::uint64_t b) -> std::expected<void, CoreError> {
    for (std::uint64_t pixels : {a, b}) {
      if (pixels > GPU_BATCH_MAX_PIXELS) {
        return std::unexpected(CoreError::ValueError("GPU batch requires " + std::to_string(pixels) +
                                                     " pixels; supported capacity is 16777216"));
      }
    }
    return {};
  };
  if (const auto* boxed = op.get_if<ImageOp::ResizeBoxed>()) {
    if (auto ok = within_batch(std::uint64_t{w} * h, std::uint64_t{boxed->width} * boxed->height); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    const auto pair = box_resize_coefficient_pair(w, h, boxed->width, boxed->height, boxed->box, boxed->resample);
    return fixed_pair(pair.first, pair.second);
  }
  if (const auto* fit = op.get_if<ImageOp::Fit>()) {
    if (auto ok = within_batch(std::uint64_t{w} * h, std::uint64_t{fit->width} * fit->height); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    const auto pair = fit_coefficient_tables(w, h, fit->width, fit->height, fit->bleed, fit->centering[0],
                                             fit->centering[1], fit->resample);
    if (!pair) return std::unexpected(CoreError::ValueError("GPU Fit has no safe crop geometry"));
    auto r = fixed_pair(pair->first, pair->second);
    // This compares with the exact text that arena_overflow produces. If that text changes without
    // this line, Fit falls back to reporting the general message.
    if (!r && r.error().message() == "GPU auxiliary arena size overflow") {
      return std::unexpected(CoreError::ValueError("GPU Fit coefficient arena size overflow"));
    }
    return r;
  }
  const auto filter = resize_filter(op);
  // A kind without a resampling filter here needs no coefficient tables and adds nothing to the
  // total.
  if (!filter) return std::uint64_t{0};
  std::uint32_t ow = 0;
  std::uint32_t oh = 0;
  // Pad resamples to the contained size inside its frame, so the tables follow that geometry and
  // not the pad's own width and height.
  if (op.kind() == K::Pad) {
    const auto g = pad_contain_geometry(op, w, h);
    if (!g) return std::unexpected(CoreError::ValueError("GPU Pad has no safe geometry"));
    ow = g->width;
    oh = g->height;
  } else {
    const auto& r = *op.get_if<ImageOp::Resize>();
    ow = r.width;
    oh = r.height;
  }
  if (auto ok = within_batch(std::uint64_t{w} * h, std::uint64_t{ow} * oh); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const bool typed = code == transport::I16 || code == transport::I || code == transport::F;
  if (double_form && typed && *filter != ResampleFilter::Nearest) {
    const ResampleKernel k =
        code == transport::I16 ? filter_kernel(*filter) : pool_cpu::scalar_resample_kernel(*filter);
    // One compact axis is enough to switch both axes to the counted size, which is obtained
    // without building the coefficients. Mind the argument order: the count takes input then
    // output size, while precompute_coefficients takes output then input.
    const bool compact = code == transport::F && *filter == ResampleFilter::Box && op.kind() == K::Resize &&
                         (compact_box_axis(w, ow) || compact_box_axis(h, oh));
    if (compact) {
      auto xw = f64_table_word_count(k.weight, k.support, w, ow);
      if (!xw) return std::unexpected(std::move(xw.error()));
      auto yw = f64_table_word_count(k.weight, k.support, h, oh);
      if (!yw) return std::unexpected(std::move(yw.error()));
      return two_parts(*xw, *yw);
    }
    auto xw = check_f64_resize_table(*precompute_coefficients(ow, w, k.weight, k.support));
    if (!xw) return std::unexpected(std::move(xw.error()));
    auto yw = check_f64_resize_table(*precompute_coefficients(oh, h, k.weight, k.support));
    if (!yw) return std::unexpected(std::move(yw.error()));
    return two_parts(*xw, *yw);
  }
  const auto x = gpu_axis_coefficients_fixed(ow, w, *filter);
  const auto y = gpu_axis_coefficients_fixed(oh, h, *filter);
  return fixed_pair(*x, *y);
}

}  // namespace

// Tells how many source bytes share one 32-bit word. Except for code 0 with packed input, the
// values equal the pixel sizes in put_data_pixel_bytes, so a new layout code has to be added to
// both. Ten bytes of code 0 fill three words when packed and ten when not.
std::uint64_t put_data_group_bytes(std::uint32_t code, bool packed_input) {
  switch (code) {
    case 0: return packed_input ? 4 : 1;
    case 4:
    case 7: return 1;
    case 1:
    case 5: return 2;
    case 2:
    case 8:
    case 9: return 3;
    default: return 4;
  }
}

// Pads the start and the length to whole units with zero words and returns both in bytes. With 5
// words present, an alignment of 16 and 3 new words, the start moves to word 8, the length becomes
// 4 and the result is offset 32, length 16. Empty input still takes one zero word. The words must
// not point into the arena itself, because the resize may move its storage.
ArenaRange arena_append_aligned(WordArena& arena, std::span<const std::uint32_t> words, std::uint32_t alignment) {
  const std::uint64_t unit = unit_words(alignment);
  std::uint64_t start = arena.size();
  if (unit > 1) start = (start + unit - 1) / unit * unit;
  std::uint64_t length = words.empty() ? 1 : words.size();
  if (unit > 1) length = (length + unit - 1) / unit * unit;
  arena.resize(static_cast<std::size_t>(start), 0);
  arena.insert(arena.end(), words.begin(), words.end());
  arena.resize(static_cast<std::size_t>(start + length), 0);
  return {start * 4, length * 4};
}

CoreResult<CoefficientRanges> append_coefficient_word_pair(WordArena& arena, std::span<const std::uint32_t> x_words,
                                                           std::span<const std::uint32_t> y_words,
                                                           std::uint32_t alignment, std::uint64_t base_words) {
  CoefficientRanges r;
  r.x = arena_append_aligned(arena, x_words, alignment);
  r.y = arena_append_aligned(arena, y_words, alignment);
  // The base shifts the offsets for an arena that will sit behind other words in a larger buffer;
  // the lengths stay as they are. The final offsets are aligned only if the base is itself a
  // multiple of the alignment.
  const std::uint64_t base = base_words * 4;
  r.x.offset += base;
  r.y.offset += base;
  return r;
}

// Turns each pixel into one word with its first byte in the lowest eight bits, whatever the host
// byte order. The image must already be RGBA8: another tag is an internal error here, so callers
// convert first.
CoreResult<std::vector<std::uint32_t>> pack_rgba_aux_words(const DynamicImage& rgba8, std::uint64_t capacity_words) {
  if (auto ok = check_aux_dims(rgba8.width(), rgba8.height(), capacity_words); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const auto bytes = rgba8.as_bytes();
  const std::uint64_t pixels = std::uint64_t{rgba8.width()} * rgba8.height();
  if (rgba8.tag() != DynamicTag::ImageRgba8 || bytes.size() != pixels * 4) {
    return std::unexpected(CoreError::InternalError("GPU RGBA auxiliary byte length does not match image dimensions"));
  }
  std::vector<std::uint32_t> words(static_cast<std::size_t>(pixels));
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = support::load_le32(bytes.data() + i * 4);
  return words;
}

CoreResult<ArenaRange> append_rgba_aux_words(WordArena& arena, const DynamicImage& rgba8, std::uint64_t capacity_words,
                                             std::uint32_t alignment) {
  if (auto ok = check_aux_dims(rgba8.width(), rgba8.height(), capacity_words); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const std::uint64_t pixels = std::uint64_t{rgba8.width()} * rgba8.height();
  // Leaves room for the start padding and the tail padding, one unit each, so that the byte
  // offsets, four times the word counts, do not wrap.
  if (arena.size() > SIZE_MAX / 4 - pixels - unit_words(alignment) * 2) {
    return std::unexpected(CoreError::ValueError("GPU RGBA auxiliary size is too large"));
  }
  auto words = pack_rgba_aux_words(rgba8, capacity_words);
  if (!words) return std::unexpected(std::move(words.error()));
  return arena_append_aligned(arena, *words, alignment);
}

CoreResult<ArenaRange> append_aux_image_words(WordArena& arena, const DynamicImage& image, std::uint64_t capacity_words,
                                              std::uint32_t alignment) {
  if (image.tag() == DynamicTag::ImageRgba8) return append_rgba_aux_words(arena, image, capacity_words, alignment);
  // The dimensions are tested before the conversion, so an image over the limits is refused before
  // an RGBA copy of it is allocated.
  if (auto ok = check_aux_dims(image.width(), image.height(), capacity_words); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return append_rgba_aux_words(arena, DynamicImage(image.to_rgba8()), capacity_words, alignment);
}

// Each 16-bit sample is widened to its own word with the upper half zero; two samples are not
// packed together.
CoreResult<std::vector<std::uint32_t>> pack_luma16_words(const DynamicImage& luma16, std::uint64_t capacity_words) {
  if (auto ok = check_aux_dims(luma16.width(), luma16.height(), capacity_words); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const auto* buffer = luma16.get_if<raster::L16Buffer>();
  const std::uint64_t pixels = std::uint64_t{luma16.width()} * luma16.height();
  if (buffer == nullptr || buffer->sample_count() != pixels) {
    return std::unexpected(CoreError::InternalError("GPU 16-bit auxiliary length does not match image dimensions"));
  }
  const auto samples = buffer->samples();
  return std::vector<std::uint32_t>(samples.begin(), samples.end());
}

// Builds the 256-word table of an operation that maps each sample through a lookup, or returns
// none when it has no such form. The result depends on the operation and the code alone, which
// lets equal tables be shared by content.
std::optional<std::array<std::uint32_t, 256>> build_op_lut_words(const ImageOp& op, std::uint32_t code) {
  if (code > transport::CMYK) return std::nullopt;
  std::array<std::uint32_t, 256> w{};
  if (const auto* eval = op.get_if<ImageOp::Eval>()) {
    if (!eval->lut) return std::nullopt;
    const std::vector<std::uint8_t>& t = *eval->lut;
    // The table is planar, 256 entries per channel one after the other, and a size that does not
    // match the code's channel count yields no table. Codes other than L, LA and RGB need four
    // planes.
    const std::size_t need = code == transport::L ? 256 : code == transport::LA ? 512 : code == transport::RGB ? 768 : 1024;
    if (t.size() != need) return std::nullopt;
    for (std::size_t k = 0; k < 256; ++k) {
      switch (code) {
        // Luma is repeated in the three colour bytes and alpha fills the top byte. A value of 0x12
        // becomes 0xFF121212 for L, and with an alpha of 0x80 it becomes 0x80121212 for LA.
        case transport::L: w[k] = t[k] * 0x010101u | 0xFF000000u; break;
        case transport::LA: w[k] = t[k] * 0x010101u | std::uint32_t{t[256 + k]} << 24; break;
        case transport::RGB: w[k] = color_word(t[k], t[256 + k], t[512 + k], 255); break;
        default: w[k] = color_word(t[k], t[256 + k], t[512 + k], t[768 + k]); break;
      }
    }
    return w;
  }
  if (const auto* c = op.get_if<ImageOp::Colorize>()) {
    std::optional<ops::tables::Rgb8Triple> mid;
    if (c->mid) mid = *c->mid;
    const ops::tables::ColorizeLut ramp =
        ops::tables::build_colorize_lut(c->black, c->white, mid, c->blackpoint, c->midpoint, c->whitepoint);
    for (std::size_t k = 0; k < 256; ++k) w[k] = color_word(ramp[k], ramp[256 + k], ramp[512 + k], 255);
    return w;
  }
  if (const auto* remap = op.get_if<ImageOp::RemapPalette>()) {
    const std::array<std::uint8_t, 256> map = pool_cpu::remap_palette_map(remap->dest_map);
    // The mapped index is repeated in all four bytes, so 5 becomes 0x05050505.
    for (std::size_t k = 0; k < 256; ++k) w[k] = map[k] * 0x01010101u;
    return w;
  }
  return std::nullopt;
}

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. Each grid triple becomes two words: 1, 2, 3 gives 0x00020001 and 3.
const std::vector<std::uint32_t>& lab_lookup_words() {
  static const std::vector<std::uint32_t> words = [] {
    const auto grid = ops::tables::srgb_to_lab_grid();
    std::vector<std::uint32_t> out;
    out.reserve(grid.size() / 3 * 2);
    for (std::size_t i = 0; i + 2 < grid.size(); i += 3) {
      out.push_back(std::uint32_t{grid[i]} | std::uint32_t{grid[i + 1]} << 16);
      out.push_back(grid[i + 2]);
    }
    return out;
  }();
  return words;
}

// Works in two passes: the first counts uses, the second appends what is used at least twice.
// Images are matched by address, so equal copies count as different, while tables are matched by
// content. The range maps keep raw image pointers, so the images must outlive the arenas' use.
CoreResult<GpuBatchArenas> build_batch_arenas(std::span<const ImageOp> ops, std::span<const GpuAuxInputs> aux,
                                              std::size_t count, std::uint32_t transport_code,
                                              std::uint64_t capacity_words, std::uint32_t storage_alignment) {
  count = std::min({count, ops.size(), aux.size()});
  std::vector<std::uint32_t> codes(count);
  std::uint32_t code = transport_code;
  for (std::size_t i = 0; i < count; ++i) {
    // Records the code entering step i before advancing it, because a step's table must match the
    // mode left by the steps before it.
    codes[i] = code;
    code = op_output_mode_code(code, ops[i]);
  }
  const auto shareable_second = [&](std::size_t i) {
    if (ops[i].kind() == K::PutData || !aux[i].second) return false;
    // Sharing packs through 8-bit RGBA, which would drop the low bits of a 16-bit paste source, so
    // such a source is excluded. The same test guards both passes and keeps the counts in line
    // with the placements.
    return !(ops[i].kind() == K::Paste && codes[i] == transport::I16 && aux[i].second->tag() == DynamicTag::ImageLuma16);
  };
  std::unordered_map<const DynamicImage*, int> second_uses;
  std::unordered_map<const DynamicImage*, int> mask_uses;
  std::map<std::array<std::uint32_t, 256>, int> table_uses;
  std::vector<std::optional<std::array<std::uint32_t, 256>>> tables(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (shareable_second(i)) ++second_uses[aux[i].second.get()];
    if (aux[i].mask) ++mask_uses[aux[i].mask.get()];
    tables[i] = build_op_lut_words(ops[i], codes[i]);
    if (tables[i]) ++table_uses[*tables[i]];
  }

  GpuBatchArenas arenas;
  const auto total_bytes = [&] {
    return (std::uint64_t{arenas.second_images.size()} + arenas.masks.size() + arenas.tables.size()) * 4;
  };
  const std::uint64_t unit_bytes = unit_words(storage_alignment) * 4;
  const auto place_image = [&](WordArena& arena, auto& ranges, const DynamicImage& image,
                               std::span<const std::uint32_t> words) {
    // Besides the rounded length, one extra unit is reserved for alignment: 100 words with
    // 256-byte units count as 512 + 256 = 768 bytes. An image that would pass the limit is skipped
    // without an error and simply gets no range.
    const std::uint64_t need = (words.size() * 4 + unit_bytes - 1) / unit_bytes * unit_bytes + unit_bytes;
    if (total_bytes() + need > SHARED_ARENA_LIMIT) return;
    ranges[&image] = arena_append_aligned(arena, words, storage_alignment);
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (shareable_second(i)) {
      const DynamicImage* image = aux[i].second.get();
      if (second_uses[image] >= 2 && !arenas.second_ranges.contains(image)) {
        // The Lab step stores the conversion lookup under its second image's address, in place of
        // that image's pixels.
        if (ops[i].kind() == K::ConvertLab) {
          place_image(arenas.second_images, arenas.second_ranges, *image, lab_lookup_words());
        } else {
          auto words = image->tag() == DynamicTag::ImageRgba8 ? pack_rgba_aux_words(*image, capacity_words)
                                                              : pack_rgba_aux_words(DynamicImage(image->to_rgba8()),
                                                                                    capacity_words);
          if (!words) return std::unexpected(std::move(words.error()));
          place_image(arenas.second_images, arenas.second_ranges, *image, *words);
        }
      }
    }
    if (aux[i].mask) {
      const DynamicImage* mask = aux[i].mask.get();
      if (mask_uses[mask] >= 2 && !arenas.mask_ranges.contains(mask)) {
        auto words = mask->tag() == DynamicTag::ImageRgba8 ? pack_rgba_aux_words(*mask, capacity_words)
                                                           : pack_rgba_aux_words(DynamicImage(mask->to_rgba8()),
                                                                                 capacity_words);
        if (!words) return std::unexpected(std::move(words.error()));
        place_image(arenas.masks, arenas.mask_ranges, *mask, *words);
      }
    }
    if (tables[i] && table_uses[*tables[i]] >= 2 && !arenas.table_ranges.contains(*tables[i])) {
      // A table beyond the limit is left without a range, as with images, and the batch still
      // succeeds.
      if (total_bytes() <= SHARED_TABLE_LIMIT) {
        arenas.table_ranges[*tables[i]] = arena_append_aligned(arenas.tables, *tables[i], storage_alignment);
      }
    }
  }
  return arenas;
}

// Replacing the whole object clears the words and the range maps together, so no range is left
// pointing at dropped words.
void drop_batch_arenas(GpuBatchArenas& arenas) { arenas = GpuBatchArenas{}; }

CoreResult<std::uint64_t> op_arena_bytes(const ImageOp& op, const DynamicImage* second, const DynamicImage* mask,
                                         std::uint64_t capacity_words, std::uint32_t uniform_alignment,
                                         std::uint32_t storage_alignment, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t transport_code, bool packed_input, ModeName mode,
                                         bool double_resize_a, bool double_resize_b) {
  // An alignment below 4 is raised to one word, which also keeps the unit passed to rounded_part
  // from being zero.
  const std::uint64_t u = std::max<std::uint32_t>(uniform_alignment, 4);
  const std::uint64_t s = std::max<std::uint32_t>(storage_alignment, 4);
  std::uint64_t total = 0;
  // An absent part means that its rounding overflowed and is reported with the caller's text; an
  // overflow of the running total gets the general message.
  const auto add = [&](std::optional<std::uint64_t> part, const char* overflow_text) -> std::expected<void, CoreError> {
    if (!part) return std::unexpected(CoreError::ValueError(overflow_text));
    if (__builtin_add_overflow(total, *part, &total)) return std::unexpected(arena_overflow());
    return {};
  };
  const std::uint64_t block_words = param_block_head_and_kind_words(op) + 2;
  if (auto r = add(rounded_part(block_words * 4, u), "GPU auxiliary arena size overflow"); !r) {
    return std::unexpected(std::move(r.error()));
  }

  if (const auto* put = op.get_if<ImageOp::PutData>()) {
    const std::uint64_t group = put_data_group_bytes(static_cast<std::uint32_t>(put->data_mode), packed_input);
    // Rounds up so that a partial last group still gets its word: 10 bytes in groups of 3 take 4
    // words.
    const std::uint64_t words = (put->data.size() + group - 1) / group;
    if (words > capacity_words) {
      return std::unexpected(CoreError::ValueError("GPU buffer capacity " + std::to_string(capacity_words) +
                                                   " < putdata auxiliary size " + std::to_string(words)));
    }
    if (auto r = add(rounded_part(words * 4, s), "GPU auxiliary arena size overflow"); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  for (const DynamicImage* image : {second, mask}) {
    if (image == nullptr) continue;
    // The maximum capacity switches off the capacity test, leaving the zero-side and pixel-limit
    // tests. Passing those bounds the byte product below.
    if (auto ok = check_aux_dims(image->width(), image->height(), UINT64_MAX); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto r = add(rounded_part(std::uint64_t{image->width()} * image->height() * 4, s),
                     "GPU auxiliary arena size overflow");
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (op.kind() == K::Autocontrast || op.kind() == K::Equalize || op.kind() == K::EqualizeMasked) {
    if (auto r = add(rounded_part(4096, s), "GPU histogram arena size overflow"); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  {
    auto coefficients =
        coefficient_bytes(op, width, height, transport_code, mode, double_resize_a || double_resize_b, s);
    if (!coefficients) return std::unexpected(std::move(coefficients.error()));
    if (__builtin_add_overflow(total, *coefficients, &total)) return std::unexpected(arena_overflow());
  }
  if (const auto* t = op.get_if<ImageOp::Transform>()) {
    // Affine transforms and those proven exact in single precision need no geometry data. For the
    // others the size follows the transform's output dimensions, not the source image.
    if (t->method != TransformMethod::Affine && !transform_single_precision_exact(op, mode, width, height)) {
      if (t->width == 0 || t->height == 0) {
        return std::unexpected(CoreError::ValueError("GPU transform dimensions missing"));
      }
      auto dims = raster::CheckedDims::create(t->width, t->height, 52);
      if (!dims) return std::unexpected(std::move(dims.error()));
      if (auto r = add(rounded_part(dims->bytes, s), "GPU transform geometry arena size overflow"); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }
  // Building the table just to see whether it exists keeps this decision identical to the one in
  // build_batch_arenas. Its 256 words take 1024 bytes.
  if (build_op_lut_words(op, transport_code)) {
    if (auto r = add(rounded_part(1024, s), "GPU LUT arena size overflow"); !r) return std::unexpected(std::move(r.error()));
  }
  return total;
}

// Returns a flag and a cost relative to the output pixel count; a false flag with 0 means that no
// estimate can be given. Products and sums that could overflow saturate, so an enormous operation
// looks expensive instead of wrapping to a small cost.
WorkEstimate op_work_estimate(const ImageOp& op, std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                              std::uint32_t out_h, ModeName mode) {
  const std::uint64_t p = std::uint64_t{out_w} * out_h;
  const auto times = [&](std::uint64_t factor) { return WorkEstimate{true, support::saturating_mul(p, factor)}; };
  // Adds the intermediate image of a two-pass resize, input rows by output width. From 400 × 300
  // to 200 × 100 this is 20,000 + 300 × 200 = 80,000.
  const auto fit_like = [&] {
    return WorkEstimate{true, support::saturating_add(p, support::saturating_mul<std::uint64_t>(in_h, out_w))};
  };
  // A mode not named here counts as four channels, the highest cost.
  const auto channels = [&]() -> std::uint64_t {
    if (mode_in(mode, {"F", "I", "L"})) return 1;
    if (mode_is(mode, "LA")) return 2;
    if (mode_in(mode, {"RGB", "HSV", "YCbCr"})) return 3;
    return 4;
  };
  const auto& payload = op.payload();
  switch (op.kind()) {
    case K::Resize:
    case K::Scale: {
      const auto filter = op.kind() == K::Resize ? std::get<ImageOp::Resize>(payload).resample
                                                 : std::get<ImageOp::Scale>(payload).resample;
      if (filter == ResampleFilter::Nearest && mode_in(mode, {"I;16L", "I;16B", "I;16N", "I;16", "1"})) return times(1);
      return fit_like();
    }
    case K::Fit:
      return fit_like();
    case K::Reduce: {
      const auto& r = std::get<ImageOp::Reduce>(payload);
      // The factor is held between 1 and the input side, since a block cannot cover more pixels
      // than exist: a factor of 100 on a width of 30 counts as 30, and 0 counts as 1.
      const std::uint64_t fx = std::min<std::uint64_t>(std::max<std::uint32_t>(in_w, 1), std::max<std::uint32_t>(r.x_factor, 1));
      const std::uint64_t fy = std::min<std::uint64_t>(std::max<std::uint32_t>(in_h, 1), std::max<std::uint32_t>(r.y_factor, 1));
      return times(fx * fy);
    }
    case K::Filter3x3:
      return times(9);
    case K::Filter5x5:
      return times(25);
    case K::GaussianBlur: {
      const float radius = std::get<ImageOp::GaussianBlur>(payload).radius;
      if (!std::isfinite(radius)) return {false, 0};
      std::uint64_t r = 0;
      if (radius != 0.0f) {
        const auto e = gaussian_effective_box_radius(radius);
        if (!e) return {false, 0};
        r = *e;
      }
      // The cost grows linearly with the box radius: 3 gives 48 × 3 + 72 = 216 per output pixel.
      return times(48 * r + 72);
    }
    case K::BoxBlur:
      return times(support::saturating_add<std::uint64_t>(
          support::saturating_mul<std::uint64_t>(16, std::get<ImageOp::BoxBlur>(payload).radius), 24));
    case K::BoxBlurXY: {
      const auto& b = std::get<ImageOp::BoxBlurXY>(payload);
      // This test must come before the casts below, because converting a NaN, negative or too
      // large float to an unsigned integer is undefined.
      for (float r : {b.radius_x, b.radius_y}) {
        if (!std::isfinite(r) || r < 0.0f || r > 64.0f) return {false, 0};
      }
      // Fractions are cut off: radii of 2.7 and 1.2 give (1 + 2) × 8 + 24 = 48 per pass, so three
      // passes cost 144. Zero passes count as one.
      const std::uint64_t per_pass =
          (static_cast<std::uint64_t>(b.radius_y) + static_cast<std::uint64_t>(b.radius_x)) * 8 + 24;
      return times(per_pass * std::max<std::uint32_t>(b.passes, 1));
    }
    case K::MedianFilter:
    case K::RankFilter: {
      const std::uint64_t size = op.kind() == K::MedianFilter ? std::get<ImageOp::MedianFilter>(payload).size
                                                              : std::get<ImageOp::RankFilter>(payload).size;
      // The cost rises with the fourth power of the window size, times the channels: size 3 on RGB
      // gives 81 × 3 = 243 per pixel, against 4 × 9 = 36 for the maximum and minimum filters.
      std::uint64_t f = support::saturating_mul(support::saturating_mul(size, size), support::saturating_mul(size, size));
      return times(support::saturating_mul(f, channels()));
    }
    case K::MaxFilter:
    case K::MinFilter: {
      const std::uint64_t size = op.kind() == K::MaxFilter ? std::get<ImageOp::MaxFilter>(payload).size
                                                           : std::get<ImageOp::MinFilter>(payload).size;
      return times(support::saturating_mul<std::uint64_t>(4, support::saturating_mul(size, size)));
    }
    case K::Pad: {
      const auto& pad = std::get<ImageOp::Pad>(payload);
      const auto g = pad_contain_geometry(op, in_w, in_h);
      if (!g) return {false, 0};
      const std::uint64_t resized_rows = support::saturating_mul<std::uint64_t>(in_h, g->width);
      // When the resized image spans the full pad width and fits vertically, an RGBX pad is not
      // charged for the contained pixels. For 400 × 300 in a 200 × 200 frame with a contained size
      // of 200 × 150, that is 40,000 + 60,000 = 100,000 instead of 130,000.
      if (mode_is(mode, "RGBX") && pad.resample != ResampleFilter::Nearest && (g->width != in_w || g->height != in_h) &&
          g->x_offset == 0 && g->width == pad.width && std::uint64_t{g->y_offset} + g->height <= pad.height) {
        return {true, support::saturating_add(p, resized_rows)};
      }
      const std::uint64_t contained = std::uint64_t{g->width} * g->height;
      return {true, support::saturating_add(support::saturating_add(p, contained), resized_rows)};
    }
    case K::PutData:
      return times(put_data_pixel_bytes(static_cast<std::uint32_t>(std::get<ImageOp::PutData>(payload).data_mode)));
    // Kinds not listed cost one unit per output pixel, ResizeBoxed and Transform among them.
    default:
      return times(1);
  }
}

}  // namespace mavrel::compute::pool_gpu
