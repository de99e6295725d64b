// Text drawing: a text mask from the TrueType text layer (kept in the font's
// rendered-mask cache for a redraw) composited into a working copy of the
// context's pixels by drawing mode, and multiline text drawn line below
// line.
//
// The RGB fast path draws in place when the context is the only holder of
// pixels it made itself (the pixels of an earlier text call), so a run of
// text calls copies the image once.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "compute/materialized.hpp"
#include "draw/image_draw.hpp"
#include "draw/text_rows.hpp"
#include "font/mod.hpp"
#include "font/ttfont.hpp"
#include "image/modes/mode.hpp"
#include "ops/convert/dispatch.hpp"
#include "ops/convert/helpers.hpp"
#include "raster/dynamic.hpp"
#include "support/checked.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::draw {

namespace text_composite {
namespace {

using image::CoreImage;
using raster::DynamicImage;
using raster::DynamicTag;

// Byte 0 is the lowest byte of the ink, so 0x80402010 gives 0x10, 0x40 >> 1 as 0x20, 0x40 and 0x80
// for i = 0 to 3. An index above 3 would shift by the full width of a 32-bit value, so callers
// stay within 0 to 3.
constexpr std::uint8_t ink_byte(Ink ink, unsigned i) { return static_cast<std::uint8_t>(ink >> (8 * i)); }

// (k × a + d × (255 − a) + 127) / 255.
constexpr std::uint8_t blend(std::uint32_t d, std::uint32_t k, std::uint32_t a) {
  // The largest sum is 255 × 255 + 127 = 65152, so 32 bits hold it and the quotient fits a byte.
  // For d = 100, k = 200, a = 128 it is (25600 + 12700 + 127) / 255 = 150. Coverage 0 gives back d
  // and 255 gives k.
  return static_cast<std::uint8_t>((k * a + d * (255u - a) + 127u) / 255u);
}

// The mask pixels that land inside a w × h image from (X, Y), row by row:
// `visit(image_x, image_y, mask_index)`.
template <class Visit>
void for_each_covered(std::int32_t X, std::int32_t Y, std::uint32_t mw, std::uint32_t mh, std::uint32_t w,
                      std::uint32_t h, Visit&& visit) {
  // The bounds are kept in 64 bits because negating the lowest 32-bit X, or subtracting a negative
  // X from a large w, would overflow. With X = -3, mw = 10 and w = 5 the mask columns run from 3
  // to 7 and land on image columns 0 to 4. A mask wholly outside gives an empty range and no
  // visit.
  const std::int64_t i0 = std::max<std::int64_t>(0, -std::int64_t{X});
  const std::int64_t i1 = std::min<std::int64_t>(mw, std::int64_t{w} - X);
  const std::int64_t j0 = std::max<std::int64_t>(0, -std::int64_t{Y});
  const std::int64_t j1 = std::min<std::int64_t>(mh, std::int64_t{h} - Y);
  for (std::int64_t j = j0; j < j1; ++j) {
    for (std::int64_t i = i0; i < i1; ++i) {
      // The mask index steps by the full mask width, not the clipped one, and counts pixels.
      // Visitors multiply it by the bytes per mask pixel.
      visit(static_cast<std::size_t>(X + i), static_cast<std::size_t>(Y + j),
            static_cast<std::size_t>(j) * mw + static_cast<std::size_t>(i));
    }
  }
}

// The coverage mask as an RGBA mask in the ink's colour.
std::vector<std::uint8_t> rgba_of_coverage(const std::vector<std::uint8_t>& coverage, Ink ink) {
  // Pixels without coverage stay four zero bytes, which is enough because the compositing loops
  // skip alpha 0. The ink's own alpha, byte 3, is not stored here. The alpha byte carries
  // coverage, and a caller that needs the ink's alpha takes it from the ink.
  std::vector<std::uint8_t> out(coverage.size() * 4, 0);
  for (std::size_t i = 0; i < coverage.size(); ++i) {
    if (coverage[i] == 0) continue;
    out[i * 4] = ink_byte(ink, 0);
    out[i * 4 + 1] = ink_byte(ink, 1);
    out[i * 4 + 2] = ink_byte(ink, 2);
    out[i * 4 + 3] = coverage[i];
  }
  return out;
}

// Modes whose RGBA working copy comes from the mode conversion (their
// storage bytes are no RGBA colours).
bool converts_to_rgba(std::string_view m) { return m == "PA" || m == "RGBX" || m == "RGBa" || m == "LAB"; }

CoreResult<raster::Rgba8Buffer> rgba_working_copy(const ImageDraw& ctx, std::string_view m) {
  // The conversion branch yields real RGBA colours. The other branch expands the stored pixels
  // directly, so for modes such as HSV the working copy still holds the mode's own channel values
  // and must be stored back the same way.
  if (converts_to_rgba(m)) {
    auto converted = ops::convert::convert_image(ctx.image, "RGBA", std::nullopt, std::nullopt);
    if (!converted) return std::unexpected(std::move(converted.error()));
    auto pixels = converted->pixels();
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    return (*pixels)->to_rgba8();
  }
  auto pixels = image::validate_scalar_storage(ctx.image);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  return (*pixels)->to_rgba8();
}

// The RGB fast path over `rgb` (changed in place), row by row.
void composite_rgb(raster::Rgb8Buffer& rgb, std::int32_t X, std::int32_t Y, const font::ttfont::RenderedText& mask,
                   bool colour, Ink ink) {
  std::uint8_t* data = rgb.data();
  const std::uint32_t w = rgb.width();
  const std::uint8_t* mb = mask.bytes.data();
  const std::uint8_t k[3] = {ink_byte(ink, 0), ink_byte(ink, 1), ink_byte(ink, 2)};
  // The kernel is picked once per call, outside the row loop. It serves coverage masks of one byte
  // a pixel, while colour masks have four bytes a pixel and take the loop below.
  const CoverageRgbRow row = coverage_rgb_row();
  const std::int64_t i0 = std::max<std::int64_t>(0, -std::int64_t{X});
  const std::int64_t i1 = std::min<std::int64_t>(mask.width, std::int64_t{w} - X);
  const std::int64_t j0 = std::max<std::int64_t>(0, -std::int64_t{Y});
  const std::int64_t j1 = std::min<std::int64_t>(mask.height, std::int64_t{rgb.height()} - Y);
  // The row kernel takes an unsigned pixel count, so an empty or reversed column range has to
  // leave here. Otherwise i1 - i0 below zero would turn into a huge length.
  if (i0 >= i1) return;
  for (std::int64_t j = j0; j < j1; ++j) {
    const std::size_t mrow = static_cast<std::size_t>(j) * mask.width;
    std::uint8_t* out = data + static_cast<std::size_t>(Y + j) * w * 3;
    if (colour) {
      for (std::int64_t i = i0; i < i1; ++i) {
        const std::uint8_t* s = mb + (mrow + static_cast<std::size_t>(i)) * 4;
        const std::uint32_t a = s[3];
        if (a == 0) continue;
        std::uint8_t* p = out + static_cast<std::size_t>(X + i) * 3;
        // A colour mask brings its own RGB for each pixel, so the ink is ignored and only the
        // mask's alpha weighs the blend.
        for (int c = 0; c < 3; ++c) p[c] = blend(p[c], s[c], a);
      }
      continue;
    }
    // Both pointers start at the first visible column: i0 bytes into the mask row and X + i0
    // pixels into the image row. X alone may be negative, but X + i0 never is.
    row(out + static_cast<std::size_t>(X + i0) * 3, mb + mrow + i0, static_cast<std::size_t>(i1 - i0), k);
  }
}

// The pixels an earlier text call made (of storage `tag`, stored under the
// mode name `name`), when the context's record is their only other holder:
// the next call draws into them in place.
DynamicImage* owned_text_pixels(ImageDraw& ctx, DynamicTag tag, const std::optional<std::string>& name) {
  auto* native = ctx.image.get_if<CoreImage::Native>();
  if (!native || !native->pixels || native->pixels->tag() != tag) return nullptr;
  // Pixels that carry a palette, exif or info are not reused, and the stored mode name must match
  // exactly. The tag alone is not enough, since \"1\" and \"L\" both use 8-bit grey storage and
  // differ only by name.
  if (native->mode != name || native->palette || native->exif || native->info) return nullptr;
  // The two counted holders are ctx.text_pixels and the image record itself. A third one, such as
  // an image that shares these pixels, raises the count and makes the caller copy, so drawing
  // never changes pixels seen elsewhere.
  if (ctx.text_pixels && ctx.text_pixels.get() == native->pixels.get() && native->pixels.use_count() == 2) {
    return ctx.text_pixels.get();
  }
  return nullptr;
}

raster::Rgb8Buffer* owned_rgb_pixels(ImageDraw& ctx) {
  // RGB pixels are stored without a mode name, hence nullopt. A record with an explicit name fails
  // the match and is copied.
  DynamicImage* own = owned_text_pixels(ctx, DynamicTag::ImageRgb8, std::nullopt);
  return own ? own->get_if<raster::Rgb8Buffer>() : nullptr;
}

// The context's record becomes `pixels` under `name`, kept as pixels the
// context owns.
void keep_text_pixels(ImageDraw& ctx, DynamicImage pixels, std::optional<std::string> name) {
  auto owned = std::make_shared<DynamicImage>(std::move(pixels));
  CoreImage::Native native;
  native.mode = std::move(name);
  native.layout = image::layout_of(owned->tag());
  // This copy and the move on the next line leave exactly two holders, the count that
  // owned_text_pixels tests for. An extra reference kept here would turn off drawing in place for
  // later calls. The layout is read first, while `owned` still points to the pixels.
  native.pixels = owned;
  ctx.text_pixels = std::move(owned);
  ctx.image = CoreImage(std::move(native));
}

// Writes 16-bit grey samples blended with the ink's 16 bits.
void composite_luma16(ImageDraw& ctx, const raster::L16Buffer& src, std::string_view m, std::int32_t X, std::int32_t Y,
                      const std::vector<std::uint8_t>& rgba, std::uint32_t mw, std::uint32_t mh, Ink ink) {
  // The source belongs to the context's current image and may be shared, so the samples are
  // changed in a clone that replaces the image at the end. This path copies on each call.
  raster::L16Buffer out = src.clone();
  auto s = out.samples_mut();
  // Only the ink's low 16 bits count, as one grey sample. The largest sum, 65535 × 255 + 127 =
  // 16711552, fits 32 bits. Ink 65535 at coverage 128 over black gives 32896.
  const std::uint32_t k = ink & 0xFFFF;
  for_each_covered(X, Y, mw, mh, out.width(), out.height(), [&](std::size_t px, std::size_t py, std::size_t mi) {
    const std::uint32_t a = rgba[mi * 4 + 3];
    if (a == 0) return;
    std::uint16_t& d = s[py * out.width() + px];
    d = static_cast<std::uint16_t>((k * a + std::uint32_t{d} * (255u - a) + 127u) / 255u);
  });
  ctx.image = ops::convert::image_from_buffer(DynamicImage(std::move(out)), std::string(m));
}

}  // namespace
}  // namespace text_composite

void coverage_rgb_row_scalar(std::uint8_t* rgb, const std::uint8_t* cov, std::size_t pixels, const std::uint8_t ink[3]) {
  std::size_t i = 0;
  while (i < pixels) {
    // Eight coverage bytes are tested at once, as blank stretches are common in text rows. The
    // bound keeps the load inside the row, and memcpy allows any alignment. When one of the eight
    // is nonzero, just one pixel is handled and the window is tested again from the next, so no
    // pixel is missed.
    if (i + 8 <= pixels) {
      std::uint64_t eight;
      std::memcpy(&eight, cov + i, 8);
      if (eight == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint32_t a = cov[i];
    if (a != 0) {
      std::uint8_t* p = rgb + i * 3;
      for (int c = 0; c < 3; ++c) p[c] = text_composite::blend(p[c], ink[c], a);
    }
    ++i;
  }
}

CoverageRgbRow coverage_rgb_row() {
  // Both kernels give the same bytes, so the choice affects speed alone. The AVX2 one may run only
  // where the processor has those instructions, which the tier check settles.
  return support::tier_at_least(support::SimdTier::Avx2) ? coverage_rgb_row_avx2 : coverage_rgb_row_scalar;
}

using text_composite::blend;
using text_composite::ink_byte;

std::optional<CoreError> composite_rgba_mask(ImageDraw& ctx, std::int32_t x, std::int32_t y, std::uint32_t w,
                                             std::uint32_t h, const std::vector<std::uint8_t>& mask, Ink ink,
                                             bool blend_flag, bool colour) {
  const std::string m = ctx.draw_mode();
  // An "RGBA" image draws into the pixels of the context's earlier text call
  // when it owns them.
  const bool keep = m == "RGBA" && ctx.image_mode == "RGBA";
  raster::Rgba8Buffer* own = nullptr;
  if (keep) {
    if (raster::DynamicImage* d = text_composite::owned_text_pixels(ctx, raster::DynamicTag::ImageRgba8, std::nullopt)) {
      own = d->get_if<raster::Rgba8Buffer>();
    }
  }
  // With owned pixels the buffer made here is an empty placeholder and `target` refers to the
  // owned ones. Otherwise `target` refers to the copy, which must outlive the loop and is moved
  // from only after it.
  CoreResult<raster::Rgba8Buffer> copy = own ? raster::Rgba8Buffer() : text_composite::rgba_working_copy(ctx, m);
  if (!copy) return std::move(copy.error());
  raster::Rgba8Buffer& target = own ? *own : *copy;
  // An image without pixels keeps its record as it was, since nothing could be drawn.
  if (target.width() == 0 || target.height() == 0) return std::nullopt;
  std::uint8_t* data = target.data();
  const std::uint32_t iw = target.width();
  // Only an \"RGBA\" image drawn without the blend flag keeps a meaningful alpha. In every other
  // case a touched pixel ends with alpha 255.
  const bool rgba_plain = m == "RGBA" && !blend_flag;
  text_composite::for_each_covered(x, y, w, h, iw, target.height(), [&](std::size_t px, std::size_t py, std::size_t mi) {
    const std::uint32_t a = mask[mi * 4 + 3];
    if (a == 0) return;
    std::uint8_t* p = data + (py * iw + px) * 4;
    p[3] = rgba_plain ? blend(p[3], ink_byte(ink, 3), a) : 255;
    if (rgba_plain && !colour) {
      for (int c = 0; c < 3; ++c) p[c] = ink_byte(ink, c);
    } else {
      for (int c = 0; c < 3; ++c) p[c] = blend(p[c], colour ? mask[mi * 4 + c] : ink_byte(ink, c), a);
    }
  });
  // Owned pixels are already part of the context's record, so there is nothing to store.
  if (own) return std::nullopt;
  if (m == "HSV" || m == "YCbCr") {
    // The working copy held the stored three channels as they were, not converted colours.
    // Dropping alpha and naming the mode again puts them back without a conversion that would
    // change their values.
    ctx.image = ops::convert::image_from_buffer(raster::DynamicImage(raster::DynamicImage(std::move(*copy)).to_rgb8()), m);
    return std::nullopt;
  }
  if (keep) {
    text_composite::keep_text_pixels(ctx, raster::DynamicImage(std::move(*copy)), std::nullopt);
    return std::nullopt;
  }
  store_rgba_draw_image(ctx, std::move(*copy));
  return std::nullopt;
}

// Returns the mask's width and height even when clipping hides all of it, because the multiline
// caller uses the height to move down. The mode then picks the compositing path, from the fast RGB
// one to the general RGBA one at the end.
CoreResult<std::pair<std::uint32_t, std::uint32_t>> draw_text(ImageDraw& ctx, std::int32_t x, std::int32_t y,
                                                              std::string_view text, const font::ttfont::TrueTypeFont& font,
                                                              Ink ink, const font::ttfont::TextOptions& options) {
  using raster::DynamicImage;
  const std::string m = ctx.draw_mode();
  if (auto e = check_embedded_color_mode(ctx, options.embedded_color)) return std::unexpected(std::move(*e));
  font::ttfont::TextOptions o = options.clone();
  // These modes hold no partly covered grey, so the mask is requested in mode \"1\" unless the
  // caller chose a mode. The change goes into a clone, leaving the caller's options alone.
  if ((m == "1" || m == "F" || m == "I" || m == "P") && !o.mode) o.mode = "1";
  if (o.stroke_width != 0.0f) o.stroke_filled = true;
  const bool colour = o.wants_color();
  // The colour layer gets the ink's low 24 bits when the options name no ink. This has to be set
  // before the mask is requested, as the mask is rendered from these options.
  if (colour && !o.ink) o.ink = static_cast<std::int64_t>(ink & 0xFFFFFFu);
  auto kept = font.getmask2_cached(text, o);
  if (!kept) return std::unexpected(std::move(kept.error()));
  // `mask` points into the object held by `kept`, so `kept` must live until compositing is done.
  // The mask may be shared with the font's cache and is only read.
  const font::ttfont::RenderedText* mask = kept->get();
  const std::pair<std::uint32_t, std::uint32_t> size{mask->width, mask->height};
  // Text that renders to nothing leaves before the image is touched, so no copy is made and the
  // stored pixels stay as they are.
  if (mask->width == 0 || mask->height == 0) return size;
  // The sum is formed in 64 bits and then clamped. With x = 2147483647 and an offset of 5 the
  // position stays at the maximum, outside the image, where a 32-bit sum would overflow.
  const std::int32_t X = support::saturate_cast<std::int32_t>(std::int64_t{x} + mask->offset_x);
  const std::int32_t Y = support::saturate_cast<std::int32_t>(std::int64_t{y} + mask->offset_y);

  // A blending context in mode \"RGBA\" can also stand on RGB pixels, so it tries this path too.
  // If the pixels turn out not to be 8-bit RGB, control goes on to the general path below.
  if (m == "RGB" || (m == "RGBA" && ctx.blend())) {
    if (raster::Rgb8Buffer* own = text_composite::owned_rgb_pixels(ctx)) {
      text_composite::composite_rgb(*own, X, Y, *mask, colour, ink);
      return size;
    }
    auto pixels = ctx.image.pixels();
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    if (const auto* rgb = (*pixels)->get_if<raster::Rgb8Buffer>()) {
      if (rgb->width() == 0 || rgb->height() == 0) return size;
      // The first call clones the pixels because others may hold them. Storing the clone in both
      // ctx.image and ctx.text_pixels makes it the context's own, so the next call finds it
      // through owned_rgb_pixels and skips the copy.
      auto owned = std::make_shared<DynamicImage>(DynamicImage(rgb->clone()));
      text_composite::composite_rgb(*owned->get_if<raster::Rgb8Buffer>(), X, Y, *mask, colour, ink);
      image::CoreImage::Native native;
      native.layout = image::layout_of(DynamicTag::ImageRgb8);
      native.pixels = owned;
      ctx.text_pixels = std::move(owned);
      ctx.image = image::CoreImage(std::move(native));
      return size;
    }
  }

  const std::vector<std::uint8_t> converted =
      colour ? std::vector<std::uint8_t>() : text_composite::rgba_of_coverage(mask->bytes, ink);
  // A colour mask is already RGBA and is used by reference. A coverage mask is expanded first, so
  // that the loops below read coverage from byte 3 in both cases.
  const std::vector<std::uint8_t>& rgba = colour ? mask->bytes : converted;
  const std::uint32_t mw = mask->width, mh = mask->height;
  if (m == "RGB" || m == "RGBA") {
    if (auto e = composite_rgba_mask(ctx, X, Y, mw, mh, rgba, ink, ctx.blend(), colour)) return std::unexpected(std::move(*e));
    return size;
  }
  if (image::is_i16_mode(m)) {
    auto pixels = image::validate_scalar_storage(ctx.image);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    // A 16-bit mode whose pixels are not in a 16-bit grey buffer matches none of the later mode
    // tests and ends in the general RGBA call at the bottom.
    if (const auto* l16 = (*pixels)->get_if<raster::L16Buffer>()) {
      text_composite::composite_luma16(ctx, *l16, m, X, Y, rgba, mw, mh, ink);
      return size;
    }
  }
  const bool grey = m == "1" || m == "L" || m == "P";
  if (grey || m == "LA") {
    // "L", "1" and "LA" draw into the pixels of the context's earlier text
    // call when it owns them; the first call (and every "P" call) copies.
    std::optional<std::string> name;
    // \"L\" is stored without a name, \"1\" and \"LA\" with theirs. The same name serves both the
    // lookup of owned pixels and the later store, so the two agree and reuse works.
    if (m != "L") name = m;
    DynamicImage* own =
        m == "P" ? nullptr
                 : text_composite::owned_text_pixels(ctx, grey ? DynamicTag::ImageLuma8 : DynamicTag::ImageLumaA8, name);
    DynamicImage fresh;
    if (!own) {
      auto pixels = image::validate_scalar_storage(ctx.image);
      if (!pixels) return std::unexpected(std::move(pixels.error()));
      fresh = grey ? DynamicImage((*pixels)->to_luma8()) : DynamicImage((*pixels)->to_luma_alpha8());
    }
    DynamicImage& copy = own ? *own : fresh;
    if (copy.width() == 0 || copy.height() == 0) return size;
    const std::size_t bpp = copy.bytes_per_pixel();
    std::uint8_t* data = copy.as_bytes_mut().data();
    const std::uint32_t iw = copy.width();
    text_composite::for_each_covered(X, Y, mw, mh, iw, copy.height(), [&](std::size_t px, std::size_t py, std::size_t mi) {
      const std::uint32_t a = rgba[mi * 4 + 3];
      if (a == 0) return;
      std::uint8_t* p = data + (py * iw + px) * bpp;
      if (m == "1") {
        // A bilevel pixel is set outright to 0 or 255 at any nonzero coverage, since a blend would
        // leave values in between.
        p[0] = ink_byte(ink, 0) != 0 ? 255 : 0;
      } else if (m == "L") {
        p[0] = blend(p[0], ink_byte(ink, 0), a);
      } else if (m == "P") {
        // The ink is a palette index here. Mixing two indices would pick an unrelated colour, so
        // the index is written whole.
        p[0] = ink_byte(ink, 0);
      } else {
        // A fully transparent pixel takes the ink's grey outright, so its hidden grey does not
        // show through. With ink grey 50, coverage 100 and a stored grey of 200, alpha 0 gives 50,
        // while alpha 255 gives 36127 / 255 = 141. The old alpha must be read before p[1] is
        // changed.
        const std::uint32_t k = p[1] == 0 ? 255 : a;
        p[0] = blend(p[0], ink_byte(ink, 0), k);
        p[1] = blend(p[1], ink_byte(ink, 3), a);
      }
    });
    if (m == "P") {
      auto palette = ops::convert::image_palette_bytes(ctx.image);
      if (palette && !palette->empty()) {
        // The image is rebuilt as an indexed record around the new indices. Palette, palette
        // alpha, exif, info and format are all read from the old record, so ctx.image can be
        // replaced only after that. The cache starts anew because the pixels have changed. Without
        // a palette the indices are stored as plain pixels below.
        image::CoreImage::Indexed indexed;
        indexed.indices = std::move(*copy.get_if<raster::L8Buffer>());
        indexed.palette = std::move(*palette);
        indexed.palette_alpha = ctx.image.palette_alpha().value_or(image::Bytes{});
        indexed.exif = ctx.image.exif_nonempty();
        indexed.info = ctx.image.info();
        indexed.cache = compute::new_materialized_cache();
        indexed.format = image::source_format(ctx.image);
        ctx.image = image::CoreImage(std::move(indexed));
        return size;
      }
    }
    // Pixels drawn in place need no store. A fresh copy becomes the context's own, so a following
    // \"L\", \"1\" or \"LA\" call can draw into it.
    if (!own) text_composite::keep_text_pixels(ctx, std::move(fresh), std::move(name));
    return size;
  }
  if (m == "CMYK" || m == "F" || m == "I") {
    auto copy = text_composite::rgba_working_copy(ctx, m);
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (copy->width() == 0 || copy->height() == 0) return size;
    std::uint8_t k[4] = {ink_byte(ink, 0), ink_byte(ink, 1), ink_byte(ink, 2), ink_byte(ink, 3)};
    if (m == "CMYK" && k[0] == k[1] && k[1] == k[2] && k[3] == 255) k[1] = k[2] = k[3] = 0;
    std::uint8_t* data = copy->data();
    const std::uint32_t iw = copy->width();
    text_composite::for_each_covered(X, Y, mw, mh, iw, copy->height(), [&](std::size_t px, std::size_t py, std::size_t mi) {
      const std::uint32_t a = rgba[mi * 4 + 3];
      if (a == 0) return;
      std::uint8_t* p = data + (py * iw + px) * 4;
      // \"F\" and \"I\" take the ink's four bytes whole at any nonzero coverage. Only CMYK blends,
      // and just below full coverage.
      for (int c = 0; c < 4; ++c) p[c] = (m != "CMYK" || a == 255) ? k[c] : blend(p[c], k[c], a);
    });
    store_rgba_draw_image(ctx, std::move(*copy));
    return size;
  }
  // The modes left over, such as PA, LAB, HSV and YCbCr, draw in the ink's colour even when the
  // mask has colours of its own. Passing false for `colour` means only the mask's alpha is read.
  if (auto e = composite_rgba_mask(ctx, X, Y, mw, mh, rgba, ink, false, false)) return std::unexpected(std::move(*e));
  return size;
}

std::optional<CoreError> draw_multiline_text(ImageDraw& ctx, double x, double y, std::string_view text,
                                             const font::ttfont::TrueTypeFont& font, Ink ink, double spacing,
                                             const font::ttfont::TextOptions& o) {
  const std::string m = ctx.draw_mode();
  // Without special options, and outside the four modes with bilevel masks, the drawn mask's
  // height serves as the line height. Otherwise the line is measured separately.
  const bool plain = (!o.mode || o.mode->empty()) && !o.direction && !o.features && !o.language && !o.anchor &&
                     !o.start && !o.features_invalid && !o.embedded_color && !o.start_invalid &&
                     o.stroke_width == 0.0f && (!o.ink || *o.ink == 0) && m != "1" && m != "F" && m != "I" && m != "P";
  // Each line starts at the same clamped x. y stays a double, so fractions of the spacing add up
  // over the lines and are turned into a whole position only when a line is drawn.
  const std::int32_t xi = support::saturate_cast<std::int32_t>(x);
  for (std::string_view piece : font::split_lines(text, '\n')) {
    if (piece.empty()) {
      y += 10.0 + spacing;
      continue;
    }
    auto drawn = draw_text(ctx, xi, support::saturate_cast<std::int32_t>(y), piece, font, ink, o);
    // An error ends the loop at once. Lines drawn before it stay in the context's image.
    if (!drawn) return std::move(drawn.error());
    double h = 0.0;
    if (plain) {
      h = drawn->second;
    } else {
      if (auto e = font::ttfont::check_text_length(piece)) return std::move(*e);
      auto box = font::ttfont::text_bbox(font, piece, 0);
      if (!box) return std::move(box.error());
      h = std::max<std::int64_t>(0, std::int64_t{box->y1} - box->y0);
    }
    y += h + spacing;
  }
  return std::nullopt;
}

}  // namespace mavrel::draw
