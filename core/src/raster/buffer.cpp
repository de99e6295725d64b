/*
 * Turns sizes, raw bytes and existing images into checked pixel buffers, and converts whole images
 * between straight and premultiplied alpha. Bad caller input in CheckedDims::create and
 * raw_bytes_to_image comes back as a CoreError, while broken internal rules throw
 * InvariantFailure. An alpha conversion allocates an uninitialised buffer and lets rewrite_alpha
 * cut the pixels into runs for the row kernels of raster/alpha_rows.hpp. Those conversions do not
 * read the lookup tables built here, which reach other kernels through unpremultiply_table.
 */
#include "raster/buffer.hpp"
#include "raster/alpha_table.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "raster/alpha_rows.hpp"
#include "raster/dynamic.hpp"
#include "support/checked.hpp"
#include "support/pool.hpp"

namespace mavrel::raster {

std::string pixel_limit_message(std::uint64_t pixels) {
  return "image size " + std::to_string(pixels) + " exceeds MAX_PIXELS (" + std::to_string(MAX_PIXELS) +
         ") \u2014 increase limit with CheckedDims::set_max_pixels()";
}

CoreError pixel_limit_error(std::uint64_t pixels) { return CoreError::DimensionError(pixel_limit_message(pixels)); }

CoreResult<CheckedDims> CheckedDims::create(std::uint32_t width, std::uint32_t height, std::uint8_t channels) {
  if (width == 0 || height == 0) {
    return std::unexpected(CoreError::DimensionError("image dimensions cannot be zero: " + std::to_string(width) +
                                                     "\u00d7" + std::to_string(height)));
  }
  if (channels == 0) return std::unexpected(CoreError::DimensionError("channel count cannot be zero"));
  // Two 32-bit factors never overflow 64 bits.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // The limit is inclusive: 16384 by 16384 is exactly 268,435,456 pixels and passes, one more row
  // fails.
  if (pixels > MAX_PIXELS) return std::unexpected(pixel_limit_error(pixels));
  // The byte count cannot overflow either: at most 2^28 pixels times 255 channels stays below
  // 2^36.
  return CheckedDims{width, height, channels, pixels, pixels * channels};
}

namespace detail {

void throw_out_of_bounds(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  throw InvariantFailure("Image index (" + std::to_string(x) + ", " + std::to_string(y) + ") out of bounds (" +
                         std::to_string(width) + ", " + std::to_string(height) + ")");
}

void throw_length_overflow() { throw InvariantFailure("Buffer length in `ImageBuffer::new` overflows usize"); }

void throw_too_few_subpixels() { throw InvariantFailure("Pixel buffer has too few subpixels"); }

// A zero factor gives a length of 0, not nullopt, so empty buffers are valid. Both products need
// the check: with four channels a row stays below 2^34 samples, but times a height near 2^32 it
// can pass 2^64.
std::optional<std::size_t> sample_len(std::uint32_t width, std::uint32_t height, std::size_t channels) {
  const auto row = support::checked_mul<std::uint64_t>(width, channels);
  if (!row) return std::nullopt;
  const auto len = support::checked_mul<std::uint64_t>(*row, height);
  // The second test matters where std::size_t is narrower than 64 bits; the cast below would
  // otherwise drop the high bits.
  if (!len || *len > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(*len);
}

// The byte limit is divided by element_size instead of multiplying the length, since that product
// could itself overflow. With 2-byte samples and a 64-bit ptrdiff_t the bound is 2^62 - 1 samples.
std::size_t checked_sample_len(std::uint32_t width, std::uint32_t height, std::size_t channels,
                               std::size_t element_size) {
  const auto len = sample_len(width, height, channels);
  // The largest allocation std::vector can make is PTRDIFF_MAX bytes.
  if (!len || *len > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / element_size) {
    throw_length_overflow();
  }
  // Reached only with a value present, because throw_length_overflow never returns.
  return *len;
}

void prefault_storage(void* data, std::size_t bytes) { support::prefault_for_writing(data, bytes); }

void zero_storage(void* data, std::size_t bytes) { support::fill_zero(data, bytes); }

void copy_storage(void* to, const void* from, std::size_t bytes) { support::copy_bytes(to, from, bytes); }

}  // namespace detail

L8Buffer from_pixel_l8(std::uint32_t width, std::uint32_t height, std::uint8_t v) {
  // from_pixel checks the length only for overflow, not against MAX_PIXELS, so the pixel limit is
  // up to the caller here and in the four constructors below.
  return L8Buffer::from_pixel(width, height, Luma<std::uint8_t>{{v}});
}

La8Buffer from_pixel_la8(std::uint32_t width, std::uint32_t height, std::uint8_t v, std::uint8_t a) {
  return La8Buffer::from_pixel(width, height, LumaA<std::uint8_t>{{v, a}});
}

Rgb8Buffer from_pixel_rgb8(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                           std::uint8_t b) {
  return Rgb8Buffer::from_pixel(width, height, Rgb<std::uint8_t>{{r, g, b}});
}

Rgba8Buffer from_pixel_rgba8(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                             std::uint8_t b, std::uint8_t a) {
  return Rgba8Buffer::from_pixel(width, height, Rgba<std::uint8_t>{{r, g, b, a}});
}

L16Buffer from_pixel_l16(std::uint32_t width, std::uint32_t height, std::uint16_t v) {
  return L16Buffer::from_pixel(width, height, Luma<std::uint16_t>{{v}});
}

namespace {

template <class Buffer>
CoreResult<DynamicImage> adopt_bytes(std::uint32_t width, std::uint32_t height, Samples<std::uint8_t>&& bytes,
                                     const char* shape_message) {
  // from_raw takes the array only when its length matches exactly, and empties it otherwise, so
  // nothing is left to hand back on the error path.
  auto buffer = Buffer::from_raw(width, height, std::move(bytes));
  if (!buffer) return std::unexpected(CoreError::InternalError(shape_message));
  return DynamicImage(std::move(*buffer));
}

}  // namespace

CoreResult<DynamicImage> raw_bytes_to_image(std::uint32_t width, std::uint32_t height, Samples<std::uint8_t> bytes,
                                            std::size_t channels, bool allow_empty) {
  // This has to come before the cast to 8 bits below, where a count of 257 would turn into 1.
  if (channels < 1 || channels > 4) {
    return std::unexpected(
        CoreError::ValueError("raw_bytes_to_image: unsupported channel count " + std::to_string(channels)));
  }
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (!allow_empty) {
    auto dims = CheckedDims::create(width, height, static_cast<std::uint8_t>(channels));
    if (!dims) return std::unexpected(std::move(dims.error()));
  } else if (pixels > MAX_PIXELS) {
    return std::unexpected(pixel_limit_error(pixels));
  }
  // At most 2^28 pixels of 4 bytes: no overflow.
  const std::uint64_t needed = pixels * channels;
  // Only too few bytes are an error. For 10 by 10 RGB the need is 300: 299 bytes fail, 310 are cut
  // to 300. An empty image needs 0, so any array passes.
  if (bytes.size() < needed) {
    return std::unexpected(CoreError::ValueError(
        "raw_bytes_to_image: expected " + std::to_string(needed) + " bytes for " + std::to_string(width) + "\u00d7" +
        std::to_string(height) + "\u00d7" + std::to_string(channels) + ", got " + std::to_string(bytes.size())));
  }
  // Shrinking keeps the allocation: the samples stay where the caller put them.
  bytes.resize(static_cast<std::size_t>(needed));
  switch (channels) {
    case 1:
      return adopt_bytes<L8Buffer>(width, height, std::move(bytes), "raw_bytes_to_image: L buffer shape mismatch");
    case 2:
      return adopt_bytes<La8Buffer>(width, height, std::move(bytes), "raw_bytes_to_image: LA buffer shape mismatch");
    case 3:
      return adopt_bytes<Rgb8Buffer>(width, height, std::move(bytes), "raw_bytes_to_image: RGB buffer shape mismatch");
    // Only 4 can arrive here, given the range check at the top.
    default:
      return adopt_bytes<Rgba8Buffer>(width, height, std::move(bytes),
                                      "raw_bytes_to_image: RGBA buffer shape mismatch");
  }
}

Samples<std::uint8_t> filled_byte_vec(std::size_t len, bool fill) {
  invariant(len <= static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()),
            "filled_byte_vec: length exceeds the largest allocation");
  if (!fill) return zeroed_samples<std::uint8_t>(len);
  Samples<std::uint8_t> bytes = uninit_samples<std::uint8_t>(len);
  // An empty vector may return a null data pointer, which memset must not be given even for zero
  // bytes.
  if (len != 0) std::memset(bytes.data(), 255, len);
  return bytes;
}

namespace {

// c * a / 255 rounded to nearest; equal to truncating c * (a / 255.0) + 0.5
// in double precision for every pair of 8-bit values.
constexpr std::uint8_t premultiply_sample(std::uint32_t c, std::uint32_t a) {
  // Adding 127 before the division rounds to nearest: c = 201, a = 128 gives 25,728 + 127 =
  // 25,855, and 25,855 / 255 truncates to 101 (the exact quotient is about 100.9).
  return static_cast<std::uint8_t>((c * a + 127u) / 255u);
}

// Both conversions as 256 x 256 tables indexed [alpha][sample], built once:
// a lookup per sample instead of a division. Alpha 0 rows leave unpremultiplied
// samples unchanged.
struct AlphaTables {
  std::array<std::array<std::uint8_t, 256>, 256> premultiply;
  std::array<std::array<std::uint8_t, 256>, 256> unpremultiply;
};

const AlphaTables& alpha_tables() {
  // A function-local static is initialised once, on the first call, and threads arriving meanwhile
  // wait for it, so readers need no lock.
  static const AlphaTables tables = [] {
    AlphaTables t{};
    for (std::uint32_t a = 0; a < 256; ++a) {
      for (std::uint32_t c = 0; c < 256; ++c) {
        t.premultiply[a][c] = premultiply_sample(c, a);
        // With alpha 128, sample 100 becomes 25,500 / 128 = 199, while sample 200 would give 398
        // and is clamped to 255.
        t.unpremultiply[a][c] = unpremultiply_sample(c, a);
      }
    }
    return t;
  }();
  return tables;
}

// Writes the colour samples of every pixel of `src` (interleaved, the alpha
// last of `Channels`) converted into `dst` of the same length, in runs over
// the pool for a large image.
template <std::size_t Channels, bool Premultiply>
void rewrite_alpha(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst) {
  constexpr std::size_t RUN = 16384;  // pixels per pool index
  // The kernels get bare pointers and a count taken from src, so a shorter dst would be written
  // past its end.
  invariant(src.size() == dst.size(), "an alpha conversion between buffers of different sizes");
  const std::size_t n = src.size() / Channels;
  const std::uint8_t* s = src.data();
  std::uint8_t* d = dst.data();
  // Handles runs begin up to but not including end. Different runs touch separate parts of dst, so
  // they can proceed in parallel without locking.
  auto body = [&](std::size_t begin, std::size_t end) {
    const std::size_t first = begin * RUN;
    // The last run may be short: 40,000 pixels make 3 runs, and the third starts at 32,768 and
    // holds 7,232.
    const std::size_t count = std::min(n, end * RUN) - first;
    if (Premultiply) {
      premultiply_pixels(s + first * Channels, count, Channels, d + first * Channels);
    } else {
      unpremultiply_pixels(s + first * Channels, count, Channels, d + first * Channels);
    }
  };
  // Rounds up so a partial run is counted; no pixels give no runs.
  const std::size_t runs = (n + RUN - 1) / RUN;
  const auto done = n < support::PARALLEL_MIN_PIXELS ? support::serial_for(runs, body) : support::parallel_for(runs, body);
  // A failed task throws here, so a partly written buffer is never returned as an image.
  invariant(done.has_value(), "an alpha conversion task failed");
}

// The converted pixels go straight into a fresh buffer (no copy of the
// source first).
template <bool Premultiply>
DynamicImage convert_alpha(const DynamicImage& image) {
  if (const auto* la = image.get_if<La8Buffer>()) {
    // Leaving the samples uninitialised is allowed because the kernels write every byte of each
    // pixel, alpha included.
    La8Buffer out = La8Buffer::uninit(la->width(), la->height());
    rewrite_alpha<2, Premultiply>(la->samples(), out.samples_mut());
    return DynamicImage(std::move(out));
  }
  if (const auto* rgba = image.get_if<Rgba8Buffer>()) {
    Rgba8Buffer out = Rgba8Buffer::uninit(rgba->width(), rgba->height());
    rewrite_alpha<4, Premultiply>(rgba->samples(), out.samples_mut());
    return DynamicImage(std::move(out));
  }
  // Every other kind lands here, including 16-bit and float buffers with alpha, which are copied
  // without conversion.
  return image.clone();
}

}  // namespace

DynamicImage premultiply_alpha(const DynamicImage& image) { return convert_alpha<true>(image); }

DynamicImage unpremultiply_alpha(const DynamicImage& image) { return convert_alpha<false>(image); }

// The pointer refers to static storage, so callers must not free it. Entry 2 * 256 + 1, for
// instance, holds 1 * 255 / 2 = 127.
const std::uint8_t* unpremultiply_table() {
  // Callers step from row to row through one flat pointer, which works only if the nested arrays
  // have no padding between them.
  static_assert(sizeof(AlphaTables::unpremultiply) == 256 * 256, "the rows follow each other");
  return alpha_tables().unpremultiply[0].data();
}

}  // namespace mavrel::raster
