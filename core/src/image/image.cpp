/*
 * Builds blank images and answers questions about an image record: its pixels, size, mode name,
 * palette, header record and EXIF block. Each accessor branches on the form held in the record's
 * variant and tries the cheapest source first, such as stored fields, the inspected header or a
 * pipeline's plan. Size and mode fall back on computing the pixels when those sources cannot tell.
 * Computed pixels go through the record's shared run-once cache, and pipelines reach their
 * evaluation through process-wide function slots that can be replaced. Header and EXIF queries on
 * a pipeline walk its parents to the first image that is not a pipeline.
 */
#include "image/image.hpp"

#include <algorithm>
#include <atomic>
#include <new>

#include "compute/telemetry.hpp"
#include "image/exif.hpp"
#include "image/materialize.hpp"
#include "support/buffers.hpp"
#include "support/invariant.hpp"

namespace mavrel::image {

namespace {

using raster::DynamicImage;
using raster::DynamicTag;

// The installed pipeline evaluation, read without a lock on every access;
// the real one from the start.
struct EvaluatorSlots {
  std::atomic<decltype(PipelineEvaluator::pixels)> pixels{&fill_pipeline_pixels};
  std::atomic<decltype(PipelineEvaluator::planned_mode)> planned_mode{&fill_planned_mode};
  std::atomic<decltype(PipelineEvaluator::planned_size)> planned_size{&fill_planned_size};
};

// A function-local static is built on first use, so the slots already hold the real evaluation
// even when another static initialiser asks for them.
EvaluatorSlots& evaluator_slots() {
  static EvaluatorSlots slots;
  return slots;
}

// A default-made record has a null cache, so whoever builds an Indexed, Encoded or Pipeline form
// must attach one before its pixels are read.
MaterializedCache& checked_cache(const std::shared_ptr<MaterializedCache>& cache) {
  invariant(cache != nullptr, "image record without its pixel cache");
  return *cache;
}

const CoreImage& checked_parent(const CoreImage::Pipeline& p) {
  invariant(p.parent != nullptr, "pipeline image without a parent");
  return *p.parent;
}

// The first image down a pipeline's parent chain that is not a pipeline.
const CoreImage& concrete_root(const CoreImage& image) {
  // A loop rather than recursion, so a long chain of pipelines costs no stack.
  const CoreImage* cur = &image;
  while (const auto* p = cur->get_if<CoreImage::Pipeline>()) cur = &checked_parent(*p);
  return *cur;
}

MaterializedCache::Result fill_pipeline(const CoreImage::Pipeline& p) {
  const auto run = evaluator_slots().pixels.load(std::memory_order_acquire);
  // Thrown rather than returned as a CoreError, because a returned error would be stored in the
  // cache as the image's result.
  if (run == nullptr) throw InvariantFailure("lazy pipeline evaluation is not installed");
  return run(p);
}

ImageSize size_of(const DynamicImage& px) { return {px.width(), px.height()}; }

}  // namespace

// The slots are exchanged one by one, so a thread evaluating at the same moment can meet a mix of
// old and new functions. Installing the returned value puts the former evaluation back. Cells that
// are already filled keep their results.
PipelineEvaluator install_pipeline_evaluator(const PipelineEvaluator& evaluator) {
  auto& slots = evaluator_slots();
  PipelineEvaluator previous;
  previous.pixels = slots.pixels.exchange(evaluator.pixels, std::memory_order_acq_rel);
  previous.planned_mode = slots.planned_mode.exchange(evaluator.planned_mode, std::memory_order_acq_rel);
  previous.planned_size = slots.planned_size.exchange(evaluator.planned_size, std::memory_order_acq_rel);
  return previous;
}

// Both copies keep one cache, so code that changes the indices of a copy must also give it a new
// cache; otherwise it could read pixels computed from the other copy's indices.
CoreImage::Indexed::Indexed(const Indexed& other)
    : indices(other.indices.clone()),
      palette(other.palette),
      palette_alpha(other.palette_alpha),
      exif(other.exif),
      info(other.info),
      cache(other.cache),
      format(other.format) {}

CoreImage::Indexed& CoreImage::Indexed::operator=(const Indexed& other) {
  // The full copy is made before anything is assigned, so a failed allocation leaves this image as
  // it was. The temporary is then taken over by the move assignment.
  if (this != &other) *this = Indexed(other);
  return *this;
}

CoreResult<CoreImage> CoreImage::create(std::string_view mode, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t colour) {
  const auto storage = mode_storage(mode);
  if (!storage) return std::unexpected(CoreError::ValueError("unrecognized image mode"));
  // Widened before multiplying: 65536 × 65536 would wrap to 0 in 32 bits and pass the limit. The
  // check comes before any buffer is allocated.
  const std::uint64_t pixel_count = std::uint64_t{width} * height;
  if (pixel_count > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixel_count));

  // Byte 0 is the lowest: colour 0x04030201 gives b0 = 1, b1 = 2, b2 = 3 and b3 = 4.
  const auto b0 = compute::color_byte(colour, 0);
  const auto b1 = compute::color_byte(colour, 1);
  const auto b2 = compute::color_byte(colour, 2);
  const auto b3 = compute::color_byte(colour, 3);
  try {
    if (storage->indexed) {
      Indexed ix;
      // Zeroed indices all point at entry 0, the single palette entry set below. The fourth colour
      // byte is not used here.
      ix.indices = raster::L8Buffer::zeroed(width, height);
      ix.palette = {b0, b1, b2};
      ix.cache = compute::new_materialized_cache();
      return CoreImage(std::move(ix));
    }

    DynamicImage pixels;
    switch (storage->tag) {
      case DynamicTag::ImageLuma8:
        pixels = raster::from_pixel_l8(width, height, b0);
        break;
      case DynamicTag::ImageLumaA8:
        // Alpha comes from the highest byte, not the second: 0x80000040 gives luma 0x40 and alpha
        // 0x80.
        pixels = raster::from_pixel_la8(width, height, b0, b3);
        break;
      case DynamicTag::ImageRgb8:
        // LAB keeps a and b with their top bit inverted (offset by 128).
        pixels = mode == "LAB" ? raster::from_pixel_rgb8(width, height, b0, b1 ^ 0x80, b2 ^ 0x80)
                               : raster::from_pixel_rgb8(width, height, b0, b1, b2);
        break;
      case DynamicTag::ImageRgba8:
        pixels = raster::from_pixel_rgba8(width, height, b0, b1, b2, b3);
        break;
      case DynamicTag::ImageLuma16:
        // The low two bytes form one sample, so b0 = 0x34 and b1 = 0x12 give 0x1234; the upper two
        // bytes are dropped.
        pixels = raster::from_pixel_l16(width, height, static_cast<std::uint16_t>(colour & 0xFFFF));
        break;
      default:
        throw InvariantFailure("mode storage table names an unsupported variant");
    }
    // Must run before the pixels are moved into the shared pointer below, while their size can
    // still be read.
    compute::record_host_buffer(pixels.as_bytes().size());

    Native native;
    if (storage->keeps_name) native.mode = std::string(mode);
    native.layout = layout_of(storage->tag);
    native.pixels = std::make_shared<const DynamicImage>(std::move(pixels));
    return CoreImage(std::move(native));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

// A pipeline without a fixed mode is named after `variant` alone; its planned mode is not
// consulted, unlike in image_mode_name.
std::string CoreImage::storage_mode_name(raster::DynamicTag variant) const {
  return std::visit(
      [&](const auto& f) -> std::string {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Indexed>) {
          return "P";
        } else if constexpr (std::is_same_v<F, Native>) {
          return f.mode ? *f.mode : std::string(implied_mode_name(f.layout));
        } else if constexpr (std::is_same_v<F, Encoded>) {
          return f.info ? std::string(implied_mode_name(f.info->layout)) : std::string(tag_mode_name(variant));
        } else {
          return f.mode ? *f.mode : std::string(tag_mode_name(variant));
        }
      },
      form_);
}

// The fill callbacks refer to the form inside this record and run only when the shared cell is
// still empty. Native needs no cell and just adds a reference to its pixels.
CoreResult<SharedPixels> CoreImage::pixels() const {
  return std::visit(
      [](const auto& f) -> CoreResult<SharedPixels> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Native>) {
          invariant(f.pixels != nullptr, "native image record without pixels");
          return f.pixels;
        } else if constexpr (std::is_same_v<F, Indexed>) {
          return checked_cache(f.cache).read([&] { return fill_indexed_pixels(f); });
        } else if constexpr (std::is_same_v<F, Encoded>) {
          return checked_cache(f.cache).read([&] { return fill_encoded_pixels(f); });
        } else {
          return checked_cache(f.cache).read([&] { return fill_pipeline(f); });
        }
      },
      form_);
}

CoreResult<ImageSize> CoreImage::size() const {
  if (const auto* n = get_if<Native>()) {
    invariant(n->pixels != nullptr, "native image record without pixels");
    return size_of(*n->pixels);
  }
  // The index buffer knows its own dimensions, so the cache is not filled just to learn the size.
  if (const auto* ix = get_if<Indexed>()) return ImageSize{ix->indices.width(), ix->indices.height()};
  if (const auto* en = get_if<Encoded>()) {
    if (en->info) return ImageSize{en->info->width, en->info->height};
  } else if (const auto* p = get_if<Pipeline>()) {
    // Without an installed plan or a cell, nothing is stored and control falls through to
    // computing the pixels.
    if (const auto plan = evaluator_slots().planned_size.load(std::memory_order_acquire); plan && p->planned_size) {
      const auto& planned = p->planned_size->get_or_fill([&] { return plan(*p); });
      // The error is copied, not moved, because it stays in a cell that other copies of the image
      // read. A failed plan ends the call without trying the pixels.
      if (!planned) return std::unexpected(planned.error());
      // The outer layer is the error result and the inner one the optional answer; an empty inner
      // value means the plan cannot tell.
      if (*planned) return **planned;
    }
  }
  auto px = pixels();
  if (!px) return std::unexpected(std::move(px.error()));
  return size_of(**px);
}

std::optional<codecs::ImageFormat> source_format(const CoreImage& record) {
  return std::visit([](const auto& form) { return form.format; }, record.form());
}

// Changes the record's own field only. An opened file's shared source keeps its format, which
// exif() relies on.
void set_source_format(CoreImage& record, std::optional<codecs::ImageFormat> format) {
  std::visit([&](auto& form) { form.format = format; }, record.form());
}

CoreResult<std::optional<std::string>> planned_mode_name(const CoreImage::Pipeline& pipeline) {
  if (pipeline.mode) return pipeline.mode;
  if (const auto plan = evaluator_slots().planned_mode.load(std::memory_order_acquire);
      plan && pipeline.planned_mode) {
    const auto& planned = pipeline.planned_mode->get_or_fill([&] { return plan(pipeline); });
    if (!planned) return std::unexpected(planned.error());
    return *planned;
  }
  // An empty value is not an error: it tells the caller that the mode is unknown until the pixels
  // are computed.
  return std::optional<std::string>{};
}

// A header or a known plan settles the name without pixels. An opened file without a header, or a
// pipeline whose plan cannot tell, is computed and named after its pixel variant.
CoreResult<std::string> image_mode_name(const CoreImage& image) {
  if (const auto* n = image.get_if<CoreImage::Native>()) {
    return n->mode ? *n->mode : std::string(implied_mode_name(n->layout));
  }
  if (image.get_if<CoreImage::Indexed>()) return std::string("P");
  if (const auto* en = image.get_if<CoreImage::Encoded>()) {
    if (en->info) return std::string(implied_mode_name(en->info->layout));
  } else if (const auto* p = image.get_if<CoreImage::Pipeline>()) {
    auto planned = planned_mode_name(*p);
    if (!planned) return std::unexpected(std::move(planned.error()));
    if (*planned) return std::move(**planned);
  }
  auto px = image.pixels();
  if (!px) return std::unexpected(std::move(px.error()));
  return std::string(tag_mode_name((*px)->tag()));
}

std::optional<Bytes> CoreImage::palette_bytes() const {
  if (const auto* n = get_if<Native>()) return n->palette;
  if (const auto* p = get_if<Pipeline>()) return p->palette;
  if (const auto* en = get_if<Encoded>()) {
    if (en->info && en->info->palette) return en->info->palette->rgb;
    return std::nullopt;
  }
  const auto& ix = std::get<Indexed>(form_);
  if (ix.info && ix.info->palette) {
    // A decoded palette is stored padded to 256 entries; report the file's
    // own table when the padding is all that differs.
    const Bytes& recorded = ix.info->palette->rgb;
    // The size test must come first, since it keeps the comparison and the offset within the
    // stored palette. For a two-entry file table padded to 768 bytes, the first 6 must match and
    // the other 762 be zero; then the 6 bytes are returned. If any byte was changed, the whole
    // stored palette is returned.
    if (ix.palette.size() >= recorded.size() && std::equal(recorded.begin(), recorded.end(), ix.palette.begin()) &&
        std::all_of(ix.palette.begin() + static_cast<std::ptrdiff_t>(recorded.size()), ix.palette.end(),
                    [](std::uint8_t b) { return b == 0; })) {
      return recorded;
    }
  }
  return ix.palette;
}

std::optional<Bytes> CoreImage::palette_alpha() const {
  if (const auto* n = get_if<Native>()) return n->palette_alpha;
  if (const auto* p = get_if<Pipeline>()) return p->palette_alpha;
  // An Indexed image always answers with a value, possibly an empty table, whereas the other forms
  // can answer with none.
  if (const auto* ix = get_if<Indexed>()) return ix->palette_alpha;
  const auto& en = std::get<Encoded>(form_);
  if (en.info && en.info->palette) return en.info->palette->alpha;
  return std::nullopt;
}

std::optional<CoreImageInfo> CoreImage::info() const {
  return std::visit(
      [](const auto& f) -> std::optional<CoreImageInfo> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Pipeline>) {
          // The root is never a pipeline, so this calls info() again only once, however long the
          // chain is.
          return concrete_root(checked_parent(f)).info();
        } else {
          return f.info;
        }
      },
      form_);
}

namespace {

// A copy of an EXIF block, which for an image from a TIFF file is the whole
// file: the fresh pages of a large copy are prepared first (one fault per
// page would cost more than the copy).
Bytes copy_of_block(const Bytes& block) {
  Bytes copy;
  // Reserving first fixes the address: the assignment below fits the capacity, so it writes into
  // the very pages just prepared. The vector stays empty until then.
  copy.reserve(block.size());
  support::prefault_for_writing(copy.data(), block.size());
  copy.assign(block.begin(), block.end());
  return copy;
}

}  // namespace

Bytes CoreImage::exif() const {
  const CoreImage& root = concrete_root(*this);
  if (const auto* n = root.get_if<Native>()) return n->exif ? copy_of_block(*n->exif) : Bytes{};
  if (const auto* ix = root.get_if<Indexed>()) return ix->exif ? copy_of_block(*ix->exif) : Bytes{};
  // The two returns above and the walk to the root leave Encoded as the only possible form.
  const auto& en = std::get<Encoded>(root.form_);
  if (!en.source || !en.source->bytes) return {};
  // The file's own format, which copies keep when their record's format is
  // cleared (Image.copy).
  const Bytes& file = *en.source->bytes;
  if (en.source->format == codecs::ImageFormat::Tiff) return copy_of_block(file);  // the EXIF structure is the TIFF file itself
  if (en.source->format == codecs::ImageFormat::Jpeg) return jpeg_exif_block(file);
  return {};
}

std::optional<Bytes> CoreImage::exif_nonempty() const {
  Bytes block = exif();
  if (block.empty()) return std::nullopt;
  return block;
}

// The check applies only when the storage mode name is "I" or "F"; pixels of other modes, and
// errors from computing them, are passed on unchanged.
CoreResult<SharedPixels> validate_scalar_storage(const CoreImage& image) {
  auto px = image.pixels();
  if (!px) return px;
  const DynamicImage& pixels = **px;
  const std::string mode = image.storage_mode_name(pixels.tag());
  if (mode != "I" && mode != "F") return px;

  std::uint64_t expected = 0;
  if (pixels.width() != 0 && pixels.height() != 0) {
    const std::uint64_t count = std::uint64_t{pixels.width()} * pixels.height();
    if (count > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(count));
    // For example, 640 × 480 gives 307200 pixels and 1228800 expected bytes. With a zero side, the
    // expected size stays 0.
    expected = count * 4;
  }
  if (pixels.as_bytes().size() != expected) {
    return std::unexpected(CoreError::InternalError(mode + " image has invalid scalar storage"));
  }
  return px;
}

CoreResult<raster::DynamicImage> CoreImage::to_owned_pixels() const {
  auto shared = validate_scalar_storage(*this);
  if (!shared) return std::unexpected(std::move(shared.error()));
  try {
    // The clone is separate from the shared pixels, so the caller may write to it without
    // affecting other images. The storage check has already passed, so a buffer of the wrong size
    // is not copied.
    return (*shared)->clone();
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace mavrel::image
