/*
 * Turns codec output and stored indices into shared, immutable pixel buffers. A decode outcome
 * passes through shared_decoded, which translates a failure or hands the raster to
 * convert_decoded; that function checks size and layout, then builds the matching buffer through
 * adopt. A raster passed as an rvalue can give up its byte buffer, while a const one is copied.
 * fill_encoded_pixels keeps its decoding result in the source's `decoded` cell, whereas
 * fresh_pixels works around that cell and returns a separate buffer.
 */
#include "image/materialize.hpp"

#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "codecs/operations.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::image {

namespace {

using codecs::CodecColorType;
using raster::DynamicImage;

CoreError unsupported_mode(PixelLayout layout) {
  return CoreError::ValueError("unsupported decoded mode " + std::string(codecs::layout_name(layout)));
}

SharedPixels share(DynamicImage image) { return std::make_shared<const DynamicImage>(std::move(image)); }

// `samples` must hold exactly width * height * channels values. Callers check the raster's length
// and trim to that count first, so a mismatch here is a broken invariant and not bad input.
template <class Buffer>
DynamicImage adopt(std::uint32_t width, std::uint32_t height, raster::Samples<typename Buffer::Sample> samples) {
  auto buffer = Buffer::from_raw(width, height, std::move(samples));
  invariant(buffer.has_value(), "decoded raster sample count mismatch");
  return DynamicImage(std::move(*buffer));
}

// The first `count` samples of `bytes`, read as consecutive little-endian
// groups of the sample's width.
template <class Sample>
raster::Samples<Sample> read_le_samples(std::span<const std::uint8_t> bytes, std::size_t count) {
  raster::Samples<Sample> samples = raster::uninit_samples<Sample>(count);  // every sample is written below
  if constexpr (sizeof(Sample) == 1) {
    std::memcpy(samples.data(), bytes.data(), count);
  } else if constexpr (sizeof(Sample) == 2) {
    for (std::size_t i = 0; i < count; ++i) {
      samples[i] = static_cast<Sample>(support::load_le16(bytes.data() + 2 * i));
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      // The loaded word is reinterpreted, not converted: bytes 00 00 80 3F load as 0x3F800000,
      // which is 1.0 as a float.
      samples[i] = std::bit_cast<Sample>(support::load_le32(bytes.data() + 4 * i));
    }
  }
  return samples;
}

// The first `count` bytes of the raster as 8-bit samples: its own buffer when
// it may be taken and holds exactly those bytes, else a copy.
raster::Samples<std::uint8_t> byte_samples(const codecs::DecodedImage& raster, codecs::DecodedImage* movable,
                                           std::size_t count) {
  // The size must match exactly, because a buffer with trailing bytes would fail the sample count
  // check in adopt. Borrowed bytes belong to someone else and are copied.
  if (movable != nullptr && !movable->is_borrowed() && movable->pixels.size() == count) {
    return std::move(movable->pixels).take();
  }
  // first(count) needs at least `count` bytes, which each caller has checked.
  return raster::copy_samples<std::uint8_t>(raster.pixel_bytes().first(count));
}

// A direct-colour layout: the variant of its colour type.
template <class Buffer>
CoreResult<DynamicImage> direct(const codecs::DecodedImage& raster, codecs::DecodedImage* movable,
                                std::uint64_t pixels) {
  using Sample = typename Buffer::Sample;
  const std::uint64_t needed = pixels * Buffer::CHANNELS;
  // Counts whole samples: ten Rgb16 pixels need 30, so 61 bytes pass with the odd byte ignored,
  // while 59 bytes give 29 and are refused.
  if (raster.pixel_bytes().size() / sizeof(Sample) < needed) return std::unexpected(unsupported_mode(raster.layout));
  if constexpr (sizeof(Sample) == 1) {
    return adopt<Buffer>(raster.width, raster.height,
                         byte_samples(raster, movable, static_cast<std::size_t>(needed)));
  } else {
    return adopt<Buffer>(raster.width, raster.height,
                         read_le_samples<Sample>(raster.pixel_bytes(), static_cast<std::size_t>(needed)));
  }
}

// Needs at least h rows of packed bytes; convert_decoded checks this, as nothing is tested here.
DynamicImage unpack_bilevel(const codecs::DecodedImage& raster) {
  const std::uint32_t w = raster.width;
  const std::uint32_t h = raster.height;
  // Rows start on a byte boundary: a width of 10 takes 2 bytes, and the last 6 bits are never
  // read.
  const std::size_t row_bytes = (std::size_t{w} + 7) / 8;
  // Every pixel of every row is written below.
  raster::Samples<std::uint8_t> samples = raster::uninit_samples<std::uint8_t>(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = raster.pixel_bytes().data() + y * row_bytes;
    std::uint8_t* out = samples.data() + std::size_t{y} * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      // The leftmost pixel is the highest bit. For x = 10 this reads byte 1 shifted right by 5,
      // the third bit from the top.
      out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
    }
  }
  return adopt<raster::L8Buffer>(w, h, std::move(samples));
}

// `movable`, when given, is `raster` itself, whose pixel buffer may be taken.
CoreResult<DynamicImage> convert_decoded(const codecs::DecodedImage& raster, codecs::DecodedImage* movable) {
  const std::uint32_t w = raster.width;
  const std::uint32_t h = raster.height;
  const std::span<const std::uint8_t> bytes = raster.pixel_bytes();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  // Runs before any buffer is allocated, so an oversized header is turned away by its dimensions
  // alone. The product of two 32-bit values fits in 64 bits.
  if (pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixels));

  switch (raster.layout) {
    case PixelLayout::L1: {
      // A zero width makes row_bytes zero, which would be the divisor in the check below.
      if (w == 0) return adopt<raster::L8Buffer>(0, h, {});
      const std::size_t row_bytes = (std::size_t{w} + 7) / 8;
      // Dividing counts the complete rows present and avoids a product that could overflow. With w
      // = 10 and h = 3, 5 bytes hold only 2 rows and are refused.
      if (bytes.size() / row_bytes < h) {
        return std::unexpected(CoreError::DimensionError("invalid packed bilevel buffer"));
      }
      return unpack_bilevel(raster);
    }
    case PixelLayout::P8:
      if (bytes.size() < pixels) return std::unexpected(CoreError::DimensionError("invalid indexed buffer"));
      return adopt<raster::L8Buffer>(w, h, byte_samples(raster, movable, static_cast<std::size_t>(pixels)));
    case PixelLayout::Cmyk8:
    case PixelLayout::F32:
    case PixelLayout::I32: {
      // An overflowing size leaves `needed` empty and is reported like a buffer that is too short.
      const auto row = support::checked_mul<std::uint64_t>(w, 4);
      const auto needed = row ? support::checked_mul<std::uint64_t>(*row, h) : std::nullopt;
      if (!needed || bytes.size() < *needed) {
        return std::unexpected(CoreError::DimensionError("invalid four-byte buffer"));
      }
      // The four bytes of each pixel become four channels whatever they encode, so the layout has
      // to be kept elsewhere to read them back.
      return adopt<raster::Rgba8Buffer>(w, h, byte_samples(raster, movable, static_cast<std::size_t>(*needed)));
    }
    default:
      break;
  }

  // Reached only by layouts not handled above, so a P8 raster may carry a palette.
  if (raster.palette) return std::unexpected(unsupported_mode(raster.layout));
  const CodecColorType type = raster.color_type;
  // Layout and colour type must agree. An L8 layout with colour type Rgb8 leaves the switch and
  // ends in the error below.
  switch (raster.layout) {
    case PixelLayout::L8:
      if (type == CodecColorType::L8) return direct<raster::L8Buffer>(raster, movable, pixels);
      break;
    case PixelLayout::La8:
      if (type == CodecColorType::La8) return direct<raster::La8Buffer>(raster, movable, pixels);
      break;
    case PixelLayout::Rgb8:
      if (type == CodecColorType::Rgb8) return direct<raster::Rgb8Buffer>(raster, movable, pixels);
      break;
    case PixelLayout::Rgba8:
      if (type == CodecColorType::Rgba8) return direct<raster::Rgba8Buffer>(raster, movable, pixels);
      break;
    case PixelLayout::L16:
      if (type == CodecColorType::L16) return direct<raster::L16Buffer>(raster, movable, pixels);
      break;
    case PixelLayout::La16:
      if (type == CodecColorType::La16) return direct<raster::La16Buffer>(raster, movable, pixels);
      break;
    case PixelLayout::Rgb16:
      if (type == CodecColorType::Rgb16) return direct<raster::Rgb16Buffer>(raster, movable, pixels);
      break;
    case PixelLayout::Rgba16:
      if (type == CodecColorType::Rgba16) return direct<raster::Rgba16Buffer>(raster, movable, pixels);
      break;
    case PixelLayout::Rgb32F:
      if (type == CodecColorType::Rgb32F) return direct<raster::Rgb32FBuffer>(raster, movable, pixels);
      break;
    case PixelLayout::Rgba32F:
      if (type == CodecColorType::Rgba32F) return direct<raster::Rgba32FBuffer>(raster, movable, pixels);
      break;
    default:
      break;
  }
  return std::unexpected(unsupported_mode(raster.layout));
}

// The decoded raster's pixels; its buffer moves into them where it can.
CoreResult<SharedPixels> shared_decoded(codecs::DecodeOutcome&& outcome) {
  if (!outcome.ok()) return std::unexpected(map_codec_error(outcome.error().clone()));
  // The cast selects the rvalue overload, which lets the raster's buffer be taken over.
  auto image = decoded_to_dynamic_image(std::move(outcome.image()));
  if (!image) return std::unexpected(std::move(image.error()));
  return share(std::move(*image));
}

}  // namespace

// Unlike the two fills below, this has no handler of its own for std::bad_alloc, so one raised
// while cloning reaches the caller.
CoreResult<SharedPixels> fresh_pixels(const CoreImage& parent) {
  if (const auto* n = parent.get_if<CoreImage::Native>()) {
    invariant(n->pixels != nullptr, "native image record without pixels");
    // Cloned because a Native record's pixels may be shared with other holders.
    return share(n->pixels->clone());
  }
  if (const auto* ix = parent.get_if<CoreImage::Indexed>()) return share(DynamicImage(ix->indices.clone()));
  if (const auto* en = parent.get_if<CoreImage::Encoded>()) {
    // Missing bytes are an error here, while fill_encoded_pixels decodes an empty block in their
    // place.
    if (!en->source || !en->source->bytes) return std::unexpected(CoreError::IOError("cannot load this image"));
    return shared_decoded(codecs::decode_detected(*en->source->bytes));
  }
  // A record of none of the three forms above must be a Pipeline, since the pointer is
  // dereferenced unconditionally.
  auto pixels = CoreImage::materialize(*parent.get_if<CoreImage::Pipeline>());
  if (!pixels) return pixels;
  return share((*pixels)->clone());
}

// Taken by value so that the default case can move the whole error into the ImageError.
CoreError map_codec_error(codecs::CodecError error) {
  switch (error.kind()) {
    case codecs::CodecError::Kind::UnknownFormat:
      return CoreError::UnidentifiedImageError("memory");
    case codecs::CodecError::Kind::Malformed:
      return CoreError::IOError("cannot load this image");
    default:
      return CoreError::ImageError(std::move(error));
  }
}

CoreResult<DynamicImage> decoded_to_dynamic_image(const codecs::DecodedImage& raster) {
  try {
    return convert_decoded(raster, nullptr);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<DynamicImage> decoded_to_dynamic_image(codecs::DecodedImage&& raster) {
  try {
    // Passes the same object twice: once to read, once as permission to take its buffer. The
    // raster may be left without its pixels afterwards.
    return convert_decoded(raster, &raster);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<SharedPixels> fill_indexed_pixels(const CoreImage::Indexed& image) {
  try {
    return share(DynamicImage(image.indices.clone()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<SharedPixels> fill_encoded_pixels(const CoreImage::Encoded& image) {
  if (!image.source) return std::unexpected(CoreError::IOError("cannot load this image"));
  const EncodedSource& source = *image.source;
  // A supplied fill takes precedence, and its result is not stored in `decoded` here.
  if (source.fill_pixels) return source.fill_pixels(source);
  try {
    // An absent byte block becomes an empty one, so the decoder reports the failure and no null
    // pointer is followed.
    const auto bytes = source.bytes ? source.bytes : std::make_shared<const Bytes>();
    // The raster moves into the pixels, and the images of this source share
    // them: one buffer, written once by the decoder.
    return source.decoded.get_or_fill([&]() -> CoreResult<SharedPixels> {
      return shared_decoded(codecs::cached_decode_closure(bytes, source.format)());
    });
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace mavrel::image
