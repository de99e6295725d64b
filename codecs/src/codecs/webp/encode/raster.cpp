// Raster normalisation for the WebP encoders.
#include "codecs/webp/encode/raster.hpp"

#include <algorithm>

namespace mavrel::codecs::webp {

namespace {

// A checkpoint once per 1024 steps (nothing without a controller).
struct Poll {
  // May be null; step() then neither counts nor polls.
  LimitsController* controller;
  std::uint64_t steps = 0;
  CodecResult<void> step() {
    // The count runs on through all loops that share the Poll, so a layout with two passes does
    // not start again at zero for the second.
    if (controller != nullptr && ++steps % 1024 == 0) return LimitsController::checkpoint(controller);
    return {};
  }
};

// `pixels` is set from r.owned after the move, not from `bytes`, so that it views the storage the
// raster itself holds.
WebpRaster owning(std::vector<std::uint8_t> bytes, bool alpha) {
  WebpRaster r;
  r.owned = std::move(bytes);
  r.pixels = r.owned;
  r.has_alpha_channel = alpha;
  return r;
}

}  // namespace

CodecResult<WebpRaster> normalize_webp_raster(const DecodedImage& image, LimitsController* controller) {
  // Widened before multiplying, so that two 32-bit sides do not wrap in 32 bits.
  const std::size_t count = std::size_t{image.width} * image.height;
  const std::span<const std::uint8_t> in = image.pixels;
  Poll poll{controller};
  switch (image.layout) {
    case PixelLayout::Rgb8:
      // No copy is made: the raster views the image's pixels and must not outlive them. Extra
      // input is cut off; a short input gives a shorter raster. The converting cases below index
      // by `count` and so need a full pixel buffer.
      return WebpRaster{in.first(std::min(in.size(), count * 3)), {}, false};
    case PixelLayout::Rgba8:
      // The channel is reported without looking at its values; any_pixel_not_opaque settles that
      // later.
      return WebpRaster{in.first(std::min(in.size(), count * 4)), {}, true};
    case PixelLayout::L1: {
      std::vector<std::uint8_t> out;
      if (image.width == 0) return owning(std::move(out), false);
      // Rows start on whole bytes with the leftmost pixel in the top bit. At width 10 a row takes
      // 2 bytes, and pixel x = 9, y = 1 is bit 6 of in[3].
      const std::size_t row = (std::size_t{image.width} + 7) / 8;
      out.resize(count * 3);
      for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
          MAVREL_CODEC_TRY(poll.step());
          const bool set = (in[y * row + x / 8] >> (7 - x % 8)) & 1;
          std::fill_n(out.data() + 3 * (std::size_t{y} * image.width + x), 3, set ? 255 : 0);
        }
      return owning(std::move(out), false);
    }
    case PixelLayout::L8: {
      std::vector<std::uint8_t> out(count * 3);
      for (std::size_t i = 0; i < count; ++i) {
        MAVREL_CODEC_TRY(poll.step());
        std::fill_n(out.data() + 3 * i, 3, in[i]);
      }
      return owning(std::move(out), false);
    }
    case PixelLayout::L16: {
      std::vector<std::uint8_t> out(count * 3);
      for (std::size_t i = 0; i < count; ++i) {
        MAVREL_CODEC_TRY(poll.step());
        // Little-endian samples are clamped, not scaled: 200 stays 200, while 300 and all larger
        // values become 255.
        const unsigned v = in[2 * i] | (unsigned{in[2 * i + 1]} << 8);
        std::fill_n(out.data() + 3 * i, 3, static_cast<std::uint8_t>(std::min(v, 255u)));
      }
      return owning(std::move(out), false);
    }
    case PixelLayout::La8: {
      // The first pass stops at the first alpha below 255. An image without one becomes plain RGB,
      // which spares the later alpha scans and the fourth byte.
      bool translucent = false;
      for (std::size_t i = 0; i < count && !translucent; ++i) {
        MAVREL_CODEC_TRY(poll.step());
        translucent = in[2 * i + 1] != 255;
      }
      const std::size_t bpp = translucent ? 4 : 3;
      std::vector<std::uint8_t> out(count * bpp);
      for (std::size_t i = 0; i < count; ++i) {
        MAVREL_CODEC_TRY(poll.step());
        std::fill_n(out.data() + bpp * i, 3, in[2 * i]);
        if (translucent) out[bpp * i + 3] = in[2 * i + 1];
      }
      return owning(std::move(out), translucent);
    }
    case PixelLayout::P8: {
      const std::vector<std::uint8_t>* rgb = image.palette ? &image.palette->rgb : nullptr;
      const std::vector<std::uint8_t>* alpha = image.palette ? &image.palette->alpha : nullptr;
      // An index past the end of the alpha table, or a missing palette, counts as opaque.
      auto alpha_of = [&](std::uint8_t i) -> std::uint8_t { return alpha && i < alpha->size() ? (*alpha)[i] : 255; };
      bool translucent = false;
      for (std::size_t i = 0; i < count && !translucent; ++i) {
        MAVREL_CODEC_TRY(poll.step());
        translucent = alpha_of(in[i]) != 255;
      }
      const std::size_t bpp = translucent ? 4 : 3;
      std::vector<std::uint8_t> out(count * bpp);
      for (std::size_t i = 0; i < count; ++i) {
        MAVREL_CODEC_TRY(poll.step());
        const std::size_t e = in[i];
        std::uint8_t* px = out.data() + bpp * i;
        // Entry 5 needs at least 18 palette bytes. An index beyond the table leaves the
        // zero-filled pixel black.
        if (rgb && rgb->size() >= 3 * e + 3) std::copy_n(rgb->data() + 3 * e, 3, px);
        if (translucent) px[3] = alpha_of(in[i]);
      }
      return owning(std::move(out), translucent);
    }
    case PixelLayout::Cmyk8: {
      std::vector<std::uint8_t> out(count * 3);
      for (std::size_t i = 0; i < count; ++i) {
        MAVREL_CODEC_TRY(poll.step());
        // Ink values are inverted to light, then multiplied; adding 127 rounds to the nearest. K =
        // 155 and C = 105 give 100 * 150 = 15000, plus 127, over 255 = 59.
        const unsigned k = 255u - in[4 * i + 3];
        for (int c = 0; c < 3; ++c)
          out[3 * i + c] = static_cast<std::uint8_t>((k * (255u - in[4 * i + c]) + 127) / 255);
      }
      return owning(std::move(out), false);
    }
    // encode_webp_main refuses such layouts before it gets here; this covers direct callers.
    default:
      return std::unexpected(CodecFault::unsupported("WebP encoder does not support this image mode"));
  }
}

CodecResult<bool> any_pixel_not_opaque(const WebpRaster& raster, LimitsController* controller) {
  // Without a channel the pixels have three bytes, and the stride of four below would misread
  // them.
  if (!raster.has_alpha_channel) return false;
  const std::size_t count = raster.pixels.size() / 4;
  for (std::size_t i = 0; i < count; ++i) {
    if (controller != nullptr && i % 1024 == 1023) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    if (raster.pixels[4 * i + 3] != 255) return true;
  }
  return false;
}

std::vector<std::uint32_t> webp_argb_pixels(const WebpRaster& raster) {
  const std::size_t bpp = raster.has_alpha_channel ? 4 : 3;
  const std::size_t count = raster.pixels.size() / bpp;
  std::vector<std::uint32_t> argb(count);
  const std::uint8_t* p = raster.pixels.data();
  for (std::size_t i = 0; i < count; ++i, p += bpp) {
    const std::uint32_t a = bpp == 4 ? p[3] : 255;
    // Fully transparent pixels all become 0, so their hidden colour is lost: (10, 20, 30, 0) gives
    // 0, while alpha 128 gives 0x800A141E. Three-byte pixels use alpha 255 and keep their colour.
    argb[i] = a == 0 ? 0 : (a << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  }
  return argb;
}

}  // namespace mavrel::codecs::webp
