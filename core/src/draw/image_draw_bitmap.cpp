// Bitmap drawing: the ink painted through a mask image into a working copy
// of the context's pixels, and the write-back of that copy by drawing mode.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "compute/materialized.hpp"
#include "draw/image_draw.hpp"
#include "image/modes/mode.hpp"
#include "ops/convert/helpers.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::draw {

namespace {

using image::CoreImage;
using raster::DynamicImage;
using raster::DynamicTag;

// Byte 0 is the lowest: byte_of(0x80402010, 1) is 0x20.
constexpr std::uint8_t byte_of(Ink ink, unsigned i) { return static_cast<std::uint8_t>(ink >> (8 * i)); }

// (d × (255 − m) + k × m + 127) / 255, truncating.
constexpr std::uint8_t mix(std::uint8_t d, std::uint8_t k, std::uint32_t m) {
  // Adding 127 rounds to nearest. The sum is at most 255 × 255 + 127, so 32 bits are ample. With d
  // = 100, k = 200 and m = 128 it is 38427 / 255, giving 150; m = 0 returns d and m = 255 returns
  // k.
  return static_cast<std::uint8_t>((std::uint32_t{d} * (255u - m) + std::uint32_t{k} * m + 127u) / 255u);
}

using image::is_i16_mode;

// The mask value of bitmap pixel (i, j).
std::uint8_t bitmap_mask_value(std::uint32_t bw, std::string_view mode, std::size_t bpp, std::uint32_t i,
                               std::uint32_t j, std::span<const std::uint8_t> bytes) {
  // The row is widened before the multiplication so that large bitmaps do not wrap at 32 bits.
  // Rows are taken to follow each other without padding.
  const std::size_t at = (std::size_t{j} * bw + i) * bpp;
  if (mode == "1") return bytes[at] != 0 ? 255 : 0;
  if (mode == "L") return bytes[at];
  // Only the alpha of an "RGBA" bitmap matters; its colours are ignored and the ink is painted
  // instead.
  if (mode == "RGBA") return bytes[at + 3];
  // No byte is read for this mode, so the bitmap's whole rectangle is painted at full strength.
  return 255;  // "RGBa"
}

// The overlap of a bw × bh bitmap at (x, y) with a w × h image, as bitmap
// rows [j0, j1) and columns [i0, i1).
struct Overlap {
  std::int64_t i0, i1, j0, j1;
  bool empty() const { return i0 >= i1 || j0 >= j1; }
};
Overlap overlap_of(std::int32_t x, std::int32_t y, std::uint32_t bw, std::uint32_t bh, std::uint32_t w,
                   std::uint32_t h) {
  // Coordinates are widened before they are negated or subtracted, since negating the smallest i32
  // would overflow. With x = -3, bw = 10 and w = 5, the columns are [3, 8), which land on image
  // columns 0 to 4. A bitmap fully outside gives a range whose start is not below its end, which
  // empty() reports.
  return {std::max<std::int64_t>(0, -std::int64_t{x}), std::min<std::int64_t>(bw, std::int64_t{w} - x),
          std::max<std::int64_t>(0, -std::int64_t{y}), std::min<std::int64_t>(bh, std::int64_t{h} - y)};
}

enum class Working : std::uint8_t { Grey, GreyAlpha, Rgba };

// The layout fixes how many bytes a working pixel has: 1, 2 or 4. write_back relies on this same
// mapping when it takes the buffer out again, so the two must change together.
Working working_layout(std::string_view m) {
  if (m == "1" || m == "L" || m == "P") return Working::Grey;
  if (m == "LA") return Working::GreyAlpha;
  return Working::Rgba;
}

// The four bytes of an RGBA working copy of a 16-bit grey image: the stored
// value's two bytes, then 0 and 255, so that untouched pixels come back as
// they were.
raster::Rgba8Buffer rgba_of_luma16(const raster::L16Buffer& src) {
  raster::Rgba8Buffer out = raster::Rgba8Buffer::uninit(src.width(), src.height());
  const auto in = src.samples();
  auto o = out.samples_mut();
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The low byte goes first, as in the 16-bit inks of resolve_ink, so ink and pixel bytes line
    // up: 0x1234 is held as 0x34, 0x12.
    o[i * 4] = static_cast<std::uint8_t>(in[i]);
    o[i * 4 + 1] = static_cast<std::uint8_t>(in[i] >> 8);
    o[i * 4 + 2] = 0;
    o[i * 4 + 3] = 255;
  }
  return out;
}

raster::L16Buffer luma16_of_rgba(const raster::Rgba8Buffer& src) {
  raster::L16Buffer out = raster::L16Buffer::uninit(src.width(), src.height());
  const auto in = src.samples();
  auto o = out.samples_mut();
  for (std::size_t i = 0; i < o.size(); ++i) {
    // Reverses rgba_of_luma16 by joining the first two bytes; the third and fourth are discarded.
    o[i] = static_cast<std::uint16_t>(in[i * 4] | (std::uint16_t{in[i * 4 + 1]} << 8));
  }
  return out;
}

raster::La8Buffer grey_alpha_of_rgba(const raster::Rgba8Buffer& src) {
  raster::La8Buffer out = raster::La8Buffer::uninit(src.width(), src.height());
  const auto in = src.samples();
  auto o = out.samples_mut();
  // The output has two samples per pixel, so half its size is the pixel count. Grey is taken from
  // the first RGBA byte and alpha from the fourth.
  for (std::size_t i = 0; i < o.size() / 2; ++i) {
    o[i * 2] = in[i * 4];
    o[i * 2 + 1] = in[i * 4 + 3];
  }
  return out;
}

// The RGB fast path: the image's 8-bit RGB pixels with the bitmap's 8-bit
// grey or RGBA pixels over them.
DynamicImage draw_rgb_fast(const raster::Rgb8Buffer& base, const DynamicImage& mask, std::string_view bmode,
                           std::int32_t x, std::int32_t y, Ink ink) {
  // Painting goes into a copy, so other holders of the base pixels do not see the change.
  raster::Rgb8Buffer out = clone_bitmap_mask(base);
  const std::uint32_t bw = mask.width();
  const Overlap o = overlap_of(x, y, bw, mask.height(), out.width(), out.height());
  if (o.empty()) return DynamicImage(std::move(out));
  // The ink's fourth byte is not used here: the target has no alpha, and only the mask decides the
  // strength.
  const std::uint8_t k[3] = {byte_of(ink, 0), byte_of(ink, 1), byte_of(ink, 2)};
  const auto mb = mask.as_bytes();
  const std::size_t bpp = mask.bytes_per_pixel();
  std::uint8_t* data = out.data();
  for (std::int64_t j = o.j0; j < o.j1; ++j) {
    for (std::int64_t i = o.i0; i < o.i1; ++i) {
      // i and j come from the overlap, so i + x and j + y are never negative and stay inside the
      // image. The casts to an unsigned type depend on that.
      std::uint8_t* p = data + ((static_cast<std::size_t>(j + y) * out.width()) + static_cast<std::size_t>(i + x)) * 3;
      const std::size_t at = (static_cast<std::size_t>(j) * bw + static_cast<std::size_t>(i)) * bpp;
      std::uint32_t m = 255;
      if (bmode == "1") {
        m = mb[at] != 0 ? 255 : 0;
      } else if (bmode == "L") {
        m = mb[at];
      } else if (bmode == "RGBA") {
        m = mb[at + 3];
      }
      if (m == 0) continue;
      for (int c = 0; c < 3; ++c) p[c] = m == 255 ? k[c] : mix(p[c], k[c], m);
    }
  }
  return DynamicImage(std::move(out));
}

// The general path's compositing of one pixel by drawing mode.
void composite_pixel(std::uint8_t* p, Working layout, std::string_view m_mode, std::uint32_t m, Ink ink) {
  const std::uint8_t k[4] = {byte_of(ink, 0), byte_of(ink, 1), byte_of(ink, 2), byte_of(ink, 3)};
  switch (layout) {
    case Working::Grey:
      p[0] = m == 255 ? k[0] : mix(p[0], k[0], m);
      return;
    case Working::GreyAlpha:
      // A fully transparent pixel has no visible grey, so the ink's grey replaces it instead of
      // being mixed with it. For p = {0, 0}, ink grey 200, ink alpha 255 and m = 128, the result
      // is {200, 128}.
      if (m == 255 || p[1] == 0) {
        p[0] = k[0];
        p[1] = m == 255 ? k[3] : mix(p[1], k[3], m);
      } else {
        p[0] = mix(p[0], k[0], m);
        p[1] = mix(p[1], k[3], m);
      }
      return;
    case Working::Rgba:
      // The same rule for colour: under zero alpha the ink's colour is taken whole, so hidden
      // colour does not tint the edges. Other modes in this layout use the plain mix below.
      if (m_mode == "RGBA" || m_mode == "RGB") {
        if (p[3] == 0) {
          p[0] = k[0];
          p[1] = k[1];
          p[2] = k[2];
          // This is mix with d = 0: m = 128 and an ink alpha of 200 give 25727 / 255, or 100.
          p[3] = m == 255 ? k[3] : static_cast<std::uint8_t>((m * k[3] + 127u) / 255u);
          return;
        }
      }
      // The fourth byte moves towards the ink's like the others, so an ink with alpha 0 under a
      // full mask makes the pixel transparent instead of leaving it alone.
      for (int c = 0; c < 4; ++c) p[c] = m == 255 ? k[c] : mix(p[c], k[c], m);
      return;
  }
}

// The context's pixels copied into the working layout of the drawing mode.
DynamicImage working_copy(const DynamicImage& pixels, Working layout, std::string_view mode) {
  switch (layout) {
    case Working::Grey:
      return DynamicImage(pixels.to_luma8());
    case Working::GreyAlpha:
      return DynamicImage(pixels.to_luma_alpha8());
    case Working::Rgba:
      // Both the mode and the stored pixel type must be 16-bit for the byte-preserving copy;
      // otherwise the general RGBA conversion is used.
      if (is_i16_mode(mode) && pixels.tag() == DynamicTag::ImageLuma16) {
        return DynamicImage(rgba_of_luma16(*pixels.get_if<raster::L16Buffer>()));
      }
      return DynamicImage(pixels.to_rgba8());
  }
  return {};
}

// Replaces the context's image with the working copy, by drawing mode.
void write_back(ImageDraw& ctx, std::string_view m, DynamicImage copy) {
  auto native = [&](DynamicImage pixels, std::optional<std::string> name) {
    ctx.image = ops::convert::image_from_buffer(std::move(pixels), std::move(name));
  };
  if (m == "1") return native(std::move(copy), "1");
  if (m == "L") return native(std::move(copy), std::nullopt);
  if (m == "P") {
    // The working copy holds palette indices, so the palette has to be carried over from the old
    // image. Without a palette the copy is stored as a plain buffer named "P".
    auto palette = ops::convert::image_palette_bytes(ctx.image);
    if (palette && !palette->empty()) {
      CoreImage::Indexed indexed;
      // The dereference holds because working_layout gives "P" the grey layout, which is an 8-bit
      // single-channel buffer.
      indexed.indices = std::move(*copy.get_if<raster::L8Buffer>());
      indexed.palette = std::move(*palette);
      indexed.palette_alpha = ctx.image.palette_alpha().value_or(image::Bytes{});
      indexed.exif = ctx.image.exif_nonempty();
      indexed.info = ctx.image.info();
      // The pixels have changed, so the new record gets its own cache and does not share the old
      // image's.
      indexed.cache = compute::new_materialized_cache();
      indexed.format = image::source_format(ctx.image);
      // Assigned last, because the palette alpha, exif, info and format above are all read from
      // the old image.
      ctx.image = CoreImage(std::move(indexed));
      return;
    }
    return native(std::move(copy), "P");
  }
  if (m == "LA") return native(std::move(copy), "LA");
  // The modes with a grey or grey-alpha layout have returned by now, so the copy must be an RGBA
  // buffer.
  auto& rgba = *copy.get_if<raster::Rgba8Buffer>();
  if (m == "CMYK" || m == "F" || m == "I") return native(std::move(copy), std::string(m));
  if (m == "RGBA" || m == "RGB") return store_rgba_draw_image(ctx, std::move(rgba));
  // These modes have three channels, so the working copy's fourth byte is dropped.
  if (m == "HSV" || m == "YCbCr" || m == "LAB") return native(DynamicImage(copy.to_rgb8()), std::string(m));
  if (m == "PA") return native(DynamicImage(grey_alpha_of_rgba(rgba)), "PA");
  if (is_i16_mode(m)) return native(DynamicImage(luma16_of_rgba(rgba)), std::string(m));
  native(std::move(copy), std::string(m));
}

}  // namespace

void store_rgba_draw_image(ImageDraw& ctx, raster::Rgba8Buffer buffer) {
  std::optional<std::string> name;
  // The name follows the mode of the image when the context was made, not the drawing mode, so
  // drawing in "RGBA" on a "CMYK" image keeps the name "CMYK".
  if (ctx.image_mode && (*ctx.image_mode == "CMYK" || *ctx.image_mode == "F" || *ctx.image_mode == "I")) {
    name = *ctx.image_mode;
  }
  ctx.image = ops::convert::image_from_buffer(DynamicImage(std::move(buffer)), std::move(name));
}

std::optional<CoreError> draw_bitmap(ImageDraw& ctx, std::int32_t x, std::int32_t y, const CoreImage& bitmap,
                                     OptionalInk ink_arg) {
  auto bmode = image::image_mode_name(bitmap);
  if (!bmode) return std::move(bmode.error());
  if (*bmode != "1" && *bmode != "L" && *bmode != "RGBA" && *bmode != "RGBa") {
    return CoreError::ValueError("bad transparency mask");
  }
  auto bsize = bitmap.size();
  if (!bsize) return std::move(bsize.error());
  const Ink ink = ink_arg.value_or(0xFFFFFFFFu);
  const std::string m = ctx.draw_mode();
  const bool grey_mask = *bmode == "1" || *bmode == "L";

  if ((m == "RGB" && ctx.image_mode == "RGB") || (m == "RGBA" && ctx.blend())) {
    auto pixels = ctx.image.pixels();
    if (!pixels) return std::move(pixels.error());
    // If the stored pixels are not 8-bit RGB, or the mask's pixels are not of the expected type,
    // control falls through to the general path instead of failing.
    if (const auto* rgb = (*pixels)->get_if<raster::Rgb8Buffer>()) {
      auto mask = bitmap.pixels();
      if (!mask) return std::move(mask.error());
      const DynamicTag want = grey_mask ? DynamicTag::ImageLuma8 : DynamicTag::ImageRgba8;
      if ((*mask)->tag() == want) {
        ctx.image = ops::convert::image_from_buffer(draw_rgb_fast(*rgb, **mask, *bmode, x, y, ink), std::nullopt);
        return std::nullopt;
      }
    }
  }

  auto mask = bitmap.pixels();
  if (!mask) return std::move(mask.error());
  const DynamicImage& mask_pixels = **mask;
  const std::size_t bpp = grey_mask ? 1 : 4;
  // bitmap_mask_value computes offsets from the reported size and this pixel width, so the buffer
  // has to match both or the reads would miss their pixels.
  if (mask_pixels.bytes_per_pixel() != bpp || mask_pixels.width() != bsize->width ||
      mask_pixels.height() != bsize->height) {
    return CoreError::ValueError("bad transparency mask");
  }
  auto pixels = image::validate_scalar_storage(ctx.image);
  if (!pixels) return std::move(pixels.error());
  const Working layout = working_layout(m);
  // The context keeps its old image until write_back, so the error returns above leave it as it
  // was.
  DynamicImage copy = working_copy(**pixels, layout, m);
  const std::uint32_t w = copy.width();
  const Overlap o = overlap_of(x, y, bsize->width, bsize->height, w, copy.height());
  if (!o.empty()) {
    const auto mb = mask_pixels.as_bytes();
    const std::size_t cbpp = copy.bytes_per_pixel();
    std::uint8_t* data = copy.as_bytes_mut().data();
    for (std::int64_t j = o.j0; j < o.j1; ++j) {
      for (std::int64_t i = o.i0; i < o.i1; ++i) {
        const std::uint32_t mv = bitmap_mask_value(bsize->width, *bmode, bpp, static_cast<std::uint32_t>(i),
                                                   static_cast<std::uint32_t>(j), mb);
        // An unmasked pixel must be skipped, not mixed: composite_pixel would replace the hidden
        // colour of a transparent pixel even at strength 0.
        if (mv == 0) continue;
        std::uint8_t* p = data + (static_cast<std::size_t>(j + y) * w + static_cast<std::size_t>(i + x)) * cbpp;
        composite_pixel(p, layout, m, mv, ink);
      }
    }
  }
  // This runs even when the bitmap misses the image entirely, so the context's record is replaced
  // although no pixel was painted.
  write_back(ctx, m, std::move(copy));
  return std::nullopt;
}

}  // namespace mavrel::draw
