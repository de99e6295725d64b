/*
 * Supplies the record queries, option parsing and buffer wrappers that the mode conversions build
 * on. Record questions are answered by testing which form a record holds; a pipeline's mode and
 * palette are read from the pipeline itself, while its palette alpha comes from the image at the
 * root of its parent chain. Pixel results go the other way, moved into shared immutable storage
 * under a new native record. Nothing here changes a source record, and the functions share no
 * state.
 */
#include "ops/convert/helpers.hpp"

#include <algorithm>

#include "image/modes/mode.hpp"
#include "image/modes/mode_family.hpp"

namespace mavrel::ops::convert {

namespace {

bool is_one_of(std::string_view mode, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), mode) != names.end();
}

// Whether the record is a palette image in the sense of its palette
// transparency.
bool is_palette_record(const CoreImage& image) {
  // Indexed and Encoded are settled first because the override lookup at the end reports a fixed
  // "P" for one and nothing for the other. A lazy record with no override of its own counts as
  // non-palette, whatever its parent is.
  if (image.get_if<CoreImage::Indexed>()) return true;
  if (const auto* en = image.get_if<CoreImage::Encoded>()) {
    return en->info && en->info->layout == image::PixelLayout::P8;
  }
  const auto mode = image_mode_override(image);
  return mode && image::is_palette_mode(*mode);
}

}  // namespace

// The view points into the record's own string for Native and Pipeline, so it must not outlive the
// record.
std::optional<std::string_view> image_mode_override(const CoreImage& image) {
  if (image.get_if<CoreImage::Indexed>()) return "P";
  if (const auto* n = image.get_if<CoreImage::Native>()) {
    if (n->mode) return std::string_view(*n->mode);
  } else if (const auto* p = image.get_if<CoreImage::Pipeline>()) {
    if (p->mode) return std::string_view(*p->mode);
  }
  return std::nullopt;
}

std::optional<Bytes> image_palette_bytes(const CoreImage& image) {
  if (const auto* n = image.get_if<CoreImage::Native>()) return n->palette;
  if (const auto* p = image.get_if<CoreImage::Pipeline>()) return p->palette;
  if (const auto* ix = image.get_if<CoreImage::Indexed>()) return ix->palette;
  // Encoded is the only form left here; std::get would throw on any other.
  const auto& en = std::get<CoreImage::Encoded>(image.form());
  if (en.info && en.info->palette) return en.info->palette->rgb;
  return std::nullopt;
}

CoreImage image_from_buffer(raster::DynamicImage pixels, std::optional<std::string> mode) {
  CoreImage::Native native;
  native.mode = std::move(mode);
  // The layout has to be read before the next line moves the pixels away.
  native.layout = image::layout_of(pixels.tag());
  native.pixels = std::make_shared<const raster::DynamicImage>(std::move(pixels));
  return CoreImage(std::move(native));
}

std::optional<std::string> mode_override_for(std::string_view mode) {
  if (is_one_of(mode, {"1", "F", "I", "P", "HSV", "LAB", "CMYK", "YCbCr"})) return std::string(mode);
  return std::nullopt;
}

bool needs_rgb_expansion(std::string_view mode) { return is_one_of(mode, {"F", "I", "P", "PA", "HSV", "CMYK", "YCbCr"}); }

// Matching is exact, so another casing such as "None" takes the error path.
CoreResult<bool> parse_dither(std::optional<std::string_view> dither) {
  if (!dither) return true;
  if (*dither == "NONE" || *dither == "none") return false;
  if (*dither == "FLOYDSTEINBERG" || *dither == "floydsteinberg") return true;
  return std::unexpected(CoreError::TypeError("'str' object cannot be interpreted as an integer"));
}

raster::Rgb8Buffer into_rgb8(raster::DynamicImage image) {
  // The parameter is held by value, so its storage can be stolen; a caller avoids a pixel copy
  // only by moving its image in.
  if (auto* rgb = image.get_if<raster::Rgb8Buffer>()) return std::move(*rgb);
  return image.to_rgb8();
}

raster::Rgba8Buffer into_rgba8(raster::DynamicImage image) {
  if (auto* rgba = image.get_if<raster::Rgba8Buffer>()) return std::move(*rgba);
  return image.to_rgba8();
}

raster::L8Buffer new_luma8_buffer(std::uint32_t width, std::uint32_t height) {
  return raster::L8Buffer::zeroed(width, height);
}

raster::La8Buffer new_luma_alpha8_buffer(std::uint32_t width, std::uint32_t height) {
  return raster::La8Buffer::zeroed(width, height);
}

raster::Rgba8Buffer new_rgba8_buffer(std::uint32_t width, std::uint32_t height) {
  return raster::Rgba8Buffer::zeroed(width, height);
}

std::vector<std::uint32_t> zeroed_u32_vec(std::size_t n) { return std::vector<std::uint32_t>(n, 0); }

std::span<const std::uint16_t> luma16_pixels(const raster::L16Buffer& buffer) {
  const std::uint64_t count = buffer.pixel_count();
  // Taking first() of more samples than the span holds is undefined, so the length is checked
  // beforehand. The returned span borrows from the buffer.
  invariant(buffer.sample_count() >= count, "Pixel buffer has too few subpixels");
  return buffer.samples().first(static_cast<std::size_t>(count));
}

std::uint8_t& luma8_pixel_mut(raster::L8Buffer& buffer, std::uint32_t x, std::uint32_t y) {
  return buffer.pixel_mut(x, y)[0];
}

std::optional<std::pair<std::size_t, std::uint8_t&>> luma_pixel_enumerate_next(LumaEnumerator& e) {
  auto px = e.cursor_.next<raster::Luma>();
  if (!px) return std::nullopt;
  // The index advances only when a pixel was produced, so it stays level with the cursor. The
  // reference writes straight into the buffer.
  return std::pair<std::size_t, std::uint8_t&>(e.index_++, (*px)[0]);
}

// The cursor is taken by value, so the caller's own position does not move.
std::vector<std::uint32_t> luma8_to_u32_vec(PixelCursor<const std::uint8_t> pixels) {
  std::vector<std::uint32_t> out;
  while (auto px = pixels.next<raster::Luma>()) out.push_back((*px)[0]);
  return out;
}

compute::SharedBytes shared_bytes_from_vec(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

Bytes grey_ramp_palette(std::uint8_t lo, std::uint8_t hi) {
  Bytes out;
  if (lo > hi) return out;
  out.reserve((std::size_t{hi} - lo + 1) * 3);
  // The counter is wider than a byte so that the loop ends when hi is 255; a byte would wrap to 0.
  // For 254 to 255 this gives six bytes: 254 three times, then 255 three times.
  for (unsigned v = lo; v <= hi; ++v) out.insert(out.end(), 3, static_cast<std::uint8_t>(v));
  return out;
}

std::shared_ptr<const image::OpChainNode> new_pipeline_op_cell() { return std::make_shared<const image::OpChainNode>(); }

// Whether the record counts as a palette image is decided on the record itself, but the alpha
// table is taken from its root. A table {255, 0, 255} yields index 1; {0, 0}, {255, 128, 0} and
// {255, 255} each yield the whole table.
SingleTransparency single_transparent_index(const CoreImage& image) {
  if (!is_palette_record(image)) return std::monostate{};

  const CoreImage* root = &image;
  while (const auto* p = root->get_if<CoreImage::Pipeline>()) {
    invariant(p->parent != nullptr, "pipeline image without a parent");
    root = p->parent.get();
  }
  const std::optional<image::CoreImageInfo>* info = nullptr;
  if (const auto* n = root->get_if<CoreImage::Native>()) {
    info = &n->info;
  } else if (const auto* ix = root->get_if<CoreImage::Indexed>()) {
    info = &ix->info;
  } else {
    info = &std::get<CoreImage::Encoded>(root->form()).info;
  }
  if (!*info || !(*info)->palette || (*info)->palette->alpha.empty()) return std::monostate{};

  const Bytes& alpha = (*info)->palette->alpha;
  std::size_t zeros = 0;
  std::size_t zero_at = 0;
  bool only_0_and_255 = true;
  for (std::size_t i = 0; i < alpha.size(); ++i) {
    if (alpha[i] == 0) {
      ++zeros;
      zero_at = i;
    } else if (alpha[i] != 255) {
      only_0_and_255 = false;
    }
  }
  // The bound on the position keeps the narrowing to one byte lossless.
  if (only_0_and_255 && zeros == 1 && zero_at < 256) return static_cast<std::uint8_t>(zero_at);
  return alpha;
}

}  // namespace mavrel::ops::convert
