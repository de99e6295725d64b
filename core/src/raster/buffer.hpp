#pragma once
// Typed pixel buffers, validated image dimensions and the pixel-count limit.
//
// ImageBuffer<Pixel> is a contiguous, row-major buffer: top row first, left to
// right, the channels of one pixel interleaved in the pixel type's order, no
// padding. Pixel (x, y) starts at sample (y * width + x) * CHANNELS. The
// sample array always holds exactly width * height * CHANNELS samples (a
// buffer of zero width or height holds none); no public operation can change
// its length. Multi-byte samples are in native (little-endian) order.
//
// Buffers are move-only: copying pixels is always explicit (`clone`).
//
// Memory: sample arrays are std::vectors with SampleAllocator (Samples<S>),
// support's large-buffer allocator; an 8-bit array is a support::ByteBuffer;
// the constructors let std::bad_alloc propagate and the image layer above
// turns it into MemoryError. A length that overflows 64 bits or exceeds the
// largest possible allocation is a broken invariant (callers check the pixel
// limit first), not an allocation failure. A kernel that writes every sample
// of its output takes it without a fill (uninit_samples, ImageBuffer::uninit),
// so the workers that write the rows are the ones that fault the pages in;
// the others take zeros (zeroed_samples, ImageBuffer::zeroed), filled on the
// pool when large.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/buffers.hpp"
#include "support/error.hpp"
#include "raster/color/pixel_luma.hpp"
#include "raster/color/pixel_rgb.hpp"
#include "support/invariant.hpp"

namespace mavrel::raster {

// ---------------------------------------------------------------------------
// The pixel-count limit.

// Largest number of pixels of one image (2^28), inclusive. One constant for the
// whole system; nothing changes it at run time.
inline constexpr std::uint64_t MAX_PIXELS = 268'435'456;

// "image size {pixels} exceeds MAX_PIXELS (268435456) — increase limit with
// CheckedDims::set_max_pixels()": the text of every pixel-limit check.
std::string pixel_limit_message(std::uint64_t pixels);
// The DimensionError carrying pixel_limit_message(pixels).
CoreError pixel_limit_error(std::uint64_t pixels);

// Validated size of one image.
struct CheckedDims {
  std::uint32_t width = 0;    // never 0
  std::uint32_t height = 0;   // never 0
  std::uint8_t channels = 0;  // never 0
  std::uint64_t pixels = 0;   // width * height, at most MAX_PIXELS
  std::uint64_t bytes = 0;    // pixels * channels

  // Checks, in order: zero width or height ("image dimensions cannot be zero:
  // {w}×{h}"), zero channels ("channel count cannot be zero"), the pixel limit
  // (pixel_limit_message). Each failure is a DimensionError.
  static CoreResult<CheckedDims> create(std::uint32_t width, std::uint32_t height, std::uint8_t channels);

  friend bool operator==(const CheckedDims&, const CheckedDims&) = default;
};

// ---------------------------------------------------------------------------
// Sample arrays.

// The allocator of every sample array: support's large-buffer allocator
// (huge pages, reuse of released blocks). It differs from std::allocator in
// one more way: a sample made without a value (by resize or the count
// constructor) is left uninitialised instead of being zeroed. Kernels that
// write every sample of their output can then take a fresh array without a
// fill, and its pages are faulted in by the workers that write them, in
// parallel. Arrays that need zeros come from zeroed_samples; never rely on
// resize to zero them.
template <class T>
using SampleAllocator = support::BufferAllocator<T>;

// A sample array: what an ImageBuffer owns and hands over.
template <class S>
using Samples = std::vector<S, SampleAllocator<S>>;

// ---------------------------------------------------------------------------
// Invariant failures shared by every buffer instance (defined in buffer.cpp).

namespace detail {
[[noreturn]] void throw_out_of_bounds(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
[[noreturn]] void throw_length_overflow();
[[noreturn]] void throw_too_few_subpixels();
// width * height * channels as a sample count; overflow (or a count beyond the
// largest allocation of `element_size`-byte samples) is an invariant failure.
std::size_t checked_sample_len(std::uint32_t width, std::uint32_t height, std::size_t channels,
                               std::size_t element_size);
// The same product without the allocation bound; nullopt on overflow.
std::optional<std::size_t> sample_len(std::uint32_t width, std::uint32_t height, std::size_t channels);
// Pages of [data, data + bytes) prepared ahead of a fill
// (support::prefault_for_writing); contents unchanged.
void prefault_storage(void* data, std::size_t bytes);
// [data, data + bytes) set to zero, large ranges on the pool
// (support::fill_zero).
void zero_storage(void* data, std::size_t bytes);
// [from, from + bytes) copied to `to`, large ranges on the pool
// (support::copy_bytes).
void copy_storage(void* to, const void* from, std::size_t bytes);
}  // namespace detail

// `len` samples with no value yet, exactly `len` of capacity: the output array
// of a kernel that writes every sample. Reading a sample before writing it is
// a fault of the caller. Large arrays have their pages prepared
// (support::prefault_for_writing) for the writers that follow.
// In builds with assertions the samples are filled with 0xA5 bytes instead,
// so that a kernel leaving one unwritten shows in the tests.
template <class S>
Samples<S> uninit_samples(std::size_t len) {
  Samples<S> v;
  v.reserve(len);
  detail::prefault_storage(v.data(), len * sizeof(S));
  v.resize(len);
#ifndef NDEBUG
  if (len != 0) std::memset(static_cast<void*>(v.data()), 0xA5, len * sizeof(S));
#endif
  return v;
}

// `len` zero samples, exactly `len` of capacity: the output array of a kernel
// that leaves some samples unwritten. Large arrays are zeroed on the pool.
template <class S>
Samples<S> zeroed_samples(std::size_t len) {
  Samples<S> v = uninit_samples<S>(len);
  detail::zero_storage(v.data(), len * sizeof(S));
  return v;
}

// A fresh array holding a copy of `from`; large arrays are copied on the pool.
template <class S>
Samples<S> copy_samples(std::span<const S> from) {
  Samples<S> v = uninit_samples<S>(from.size());
  detail::copy_storage(v.data(), from.data(), from.size_bytes());
  return v;
}

// ---------------------------------------------------------------------------
// ImageBuffer

template <class P>
class ImageBuffer {
 public:
  using Pixel = P;
  using Sample = typename P::Sample;
  static constexpr std::size_t CHANNELS = P::CHANNELS;

  // 0 × 0, no samples.
  ImageBuffer() = default;
  // A moved-from buffer is left 0 × 0, so it still keeps its invariant.
  ImageBuffer(ImageBuffer&& other) noexcept
      : samples_(std::move(other.samples_)),
        width_(std::exchange(other.width_, 0)),
        height_(std::exchange(other.height_, 0)) {
    other.samples_.clear();
  }
  ImageBuffer& operator=(ImageBuffer&& other) noexcept {
    if (this != &other) {
      samples_ = std::move(other.samples_);
      other.samples_.clear();
      width_ = std::exchange(other.width_, 0);
      height_ = std::exchange(other.height_, 0);
    }
    return *this;
  }
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;

  // A zero-filled buffer ("new" in the image model's vocabulary). The length
  // width * CHANNELS * height is computed in 64 bits; overflow is the invariant
  // failure "Buffer length in `ImageBuffer::new` overflows usize".
  static ImageBuffer zeroed(std::uint32_t width, std::uint32_t height) {
    const std::size_t len = detail::checked_sample_len(width, height, CHANNELS, sizeof(Sample));
    return ImageBuffer(width, height, zeroed_samples<Sample>(len));
  }

  // A buffer whose samples have no value yet, for a kernel that writes every
  // one of them before anything reads it; same length rule as `zeroed`.
  static ImageBuffer uninit(std::uint32_t width, std::uint32_t height) {
    const std::size_t len = detail::checked_sample_len(width, height, CHANNELS, sizeof(Sample));
    return ImageBuffer(width, height, uninit_samples<Sample>(len));
  }

  // Every pixel equal to `pixel`; same length rule as `zeroed`.
  static ImageBuffer from_pixel(std::uint32_t width, std::uint32_t height, const P& pixel) {
    const std::size_t len = detail::checked_sample_len(width, height, CHANNELS, sizeof(Sample));
    Samples<Sample> samples = uninit_samples<Sample>(len);
    Sample* out = samples.data();
    for (std::size_t i = 0; i < len; i += CHANNELS) {
      for (std::size_t c = 0; c < CHANNELS; ++c) out[i + c] = pixel[c];
    }
    return ImageBuffer(width, height, std::move(samples));
  }

  // Adopts `samples` without copying when it holds exactly width * height *
  // CHANNELS samples; nullopt otherwise (the array is then released). Cut a
  // longer array first (resize keeps the storage in place).
  static std::optional<ImageBuffer> from_raw(std::uint32_t width, std::uint32_t height,
                                             Samples<Sample>&& samples) {
    const auto needed = detail::sample_len(width, height, CHANNELS);
    if (!needed || samples.size() != *needed) {
      Samples<Sample>().swap(samples);
      return std::nullopt;
    }
    return ImageBuffer(width, height, std::move(samples));
  }

  // A fresh copy of the samples (capacity equal to length), same size.
  ImageBuffer clone() const {
    return ImageBuffer(width_, height_, copy_samples<Sample>(samples_));
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint64_t pixel_count() const { return std::uint64_t{width_} * height_; }
  // Samples per row (width * CHANNELS).
  std::size_t row_len() const { return std::size_t{width_} * CHANNELS; }

  // The whole sample array (width * height * CHANNELS samples).
  std::span<const Sample> samples() const { return samples_; }
  std::span<Sample> samples_mut() { return samples_; }
  std::size_t sample_count() const { return samples_.size(); }
  const Sample* data() const { return samples_.data(); }
  Sample* data() { return samples_.data(); }
  // The samples as raw bytes (sample count * sizeof(Sample)).
  std::span<const std::uint8_t> as_bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(samples_.data()), samples_.size() * sizeof(Sample)};
  }
  std::span<std::uint8_t> as_bytes_mut() {
    return {reinterpret_cast<std::uint8_t*>(samples_.data()), samples_.size() * sizeof(Sample)};
  }
  // Hands the sample array over (zero-copy); the buffer is left 0 × 0.
  Samples<Sample> into_samples() && {
    width_ = 0;
    height_ = 0;
    return std::move(samples_);
  }

  // Pixel (x, y) viewed in place. Coordinates outside the buffer are the
  // invariant failure "Image index (x, y) out of bounds (w, h)".
  std::span<const Sample, CHANNELS> pixel(std::uint32_t x, std::uint32_t y) const {
    return std::span<const Sample, CHANNELS>(samples_.data() + offset(x, y), CHANNELS);
  }
  std::span<Sample, CHANNELS> pixel_mut(std::uint32_t x, std::uint32_t y) {
    return std::span<Sample, CHANNELS>(samples_.data() + offset(x, y), CHANNELS);
  }
  P get_pixel(std::uint32_t x, std::uint32_t y) const {
    const Sample* s = samples_.data() + offset(x, y);
    P p;
    for (std::size_t c = 0; c < CHANNELS; ++c) p[c] = s[c];
    return p;
  }
  void put_pixel(std::uint32_t x, std::uint32_t y, const P& p) {
    Sample* s = samples_.data() + offset(x, y);
    for (std::size_t c = 0; c < CHANNELS; ++c) s[c] = p[c];
  }

  // Row y (width * CHANNELS samples); y must be below the height (checked as
  // the coordinates (0, y)).
  std::span<const Sample> row(std::uint32_t y) const {
    if (y >= height_) detail::throw_out_of_bounds(0, y, width_, height_);
    return std::span<const Sample>(samples_.data() + std::size_t{y} * row_len(), row_len());
  }
  std::span<Sample> row_mut(std::uint32_t y) {
    if (y >= height_) detail::throw_out_of_bounds(0, y, width_, height_);
    return std::span<Sample>(samples_.data() + std::size_t{y} * row_len(), row_len());
  }

  // Ranges over the first width * height * CHANNELS samples: pixels as
  // fixed-extent spans in row-major order, and rows as spans. A sample array
  // shorter than that is the invariant failure "Pixel buffer has too few
  // subpixels".
  auto pixels() const {
    const std::size_t n = checked_pixel_samples() / CHANNELS;
    const Sample* base = samples_.data();
    return std::views::iota(std::size_t{0}, n) | std::views::transform([base](std::size_t i) {
             return std::span<const Sample, CHANNELS>(base + i * CHANNELS, CHANNELS);
           });
  }
  auto pixels_mut() {
    const std::size_t n = checked_pixel_samples() / CHANNELS;
    Sample* base = samples_.data();
    return std::views::iota(std::size_t{0}, n) | std::views::transform([base](std::size_t i) {
             return std::span<Sample, CHANNELS>(base + i * CHANNELS, CHANNELS);
           });
  }
  auto rows() const {
    checked_pixel_samples();
    const Sample* base = samples_.data();
    const std::size_t len = row_len();
    return std::views::iota(std::uint32_t{0}, height_) | std::views::transform([base, len](std::uint32_t y) {
             return std::span<const Sample>(base + std::size_t{y} * len, len);
           });
  }
  auto rows_mut() {
    checked_pixel_samples();
    Sample* base = samples_.data();
    const std::size_t len = row_len();
    return std::views::iota(std::uint32_t{0}, height_) | std::views::transform([base, len](std::uint32_t y) {
             return std::span<Sample>(base + std::size_t{y} * len, len);
           });
  }

  // Same size and the same samples (bitwise for float samples is not implied:
  // NaN samples compare unequal, as floats do).
  friend bool operator==(const ImageBuffer& a, const ImageBuffer& b) {
    return a.width_ == b.width_ && a.height_ == b.height_ && a.samples_ == b.samples_;
  }

 private:
  ImageBuffer(std::uint32_t width, std::uint32_t height, Samples<Sample>&& samples)
      : samples_(std::move(samples)), width_(width), height_(height) {}

  std::size_t offset(std::uint32_t x, std::uint32_t y) const {
    if (x >= width_ || y >= height_) detail::throw_out_of_bounds(x, y, width_, height_);
    return (std::size_t{y} * width_ + x) * CHANNELS;
  }
  std::size_t checked_pixel_samples() const {
    const auto n = detail::sample_len(width_, height_, CHANNELS);
    if (!n || samples_.size() < *n) detail::throw_too_few_subpixels();
    return *n;
  }

  Samples<Sample> samples_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// The ten buffer kinds of the raster image, in the raster image's tag order.
using L8Buffer = ImageBuffer<Luma<std::uint8_t>>;
using La8Buffer = ImageBuffer<LumaA<std::uint8_t>>;
using Rgb8Buffer = ImageBuffer<Rgb<std::uint8_t>>;
using Rgba8Buffer = ImageBuffer<Rgba<std::uint8_t>>;
using L16Buffer = ImageBuffer<Luma<std::uint16_t>>;
using La16Buffer = ImageBuffer<LumaA<std::uint16_t>>;
using Rgb16Buffer = ImageBuffer<Rgb<std::uint16_t>>;
using Rgba16Buffer = ImageBuffer<Rgba<std::uint16_t>>;
using Rgb32FBuffer = ImageBuffer<Rgb<float>>;
using Rgba32FBuffer = ImageBuffer<Rgba<float>>;

// The five constant-colour constructors the image model uses
// (ImageBuffer::from_pixel of one buffer kind each).
L8Buffer from_pixel_l8(std::uint32_t width, std::uint32_t height, std::uint8_t v);
La8Buffer from_pixel_la8(std::uint32_t width, std::uint32_t height, std::uint8_t v, std::uint8_t a);
Rgb8Buffer from_pixel_rgb8(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                           std::uint8_t b);
Rgba8Buffer from_pixel_rgba8(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                             std::uint8_t b, std::uint8_t a);
L16Buffer from_pixel_l16(std::uint32_t width, std::uint32_t height, std::uint16_t v);

// ---------------------------------------------------------------------------
// Storage helpers over raster images (DynamicImage is defined in
// raster/dynamic.hpp, which this header includes at its end).

class DynamicImage;

// Turns `bytes` (ownership handed over) into an 8-bit raster image of 1 to 4
// interleaved channels (ImageLuma8, ImageLumaA8, ImageRgb8, ImageRgba8)
// without copying: the array is cut to width * height * channels bytes
// (trailing bytes are dropped, the capacity stays) and becomes the samples.
// Errors: ValueError for a channel count outside 1..4 or too few bytes,
// DimensionError from CheckedDims (only the pixel limit when `allow_empty`,
// which lets a zero width or height through), InternalError for a broken
// shape. On error the array is released.
CoreResult<DynamicImage> raw_bytes_to_image(std::uint32_t width, std::uint32_t height, Samples<std::uint8_t> bytes,
                                            std::size_t channels, bool allow_empty);

// `len` bytes, all 0, or all 255 when `fill` is set.
Samples<std::uint8_t> filled_byte_vec(std::size_t len, bool fill);

// Straight to premultiplied alpha for ImageLumaA8 and ImageRgba8: each colour
// or grey sample c of a pixel with alpha a becomes (c * a + 127) / 255 (c * a /
// 255 rounded to nearest); alpha is kept. Other variants come back as copies.
DynamicImage premultiply_alpha(const DynamicImage& image);
// Premultiplied to straight alpha for ImageLumaA8 and ImageRgba8: each colour
// or grey sample c becomes unpremultiply_sample(c, a) (raster/alpha_rows.hpp:
// min(c * 255 / a, 255), truncating, when a != 0); pixels with alpha 0 and
// other variants are copied unchanged.
DynamicImage unpremultiply_alpha(const DynamicImage& image);

}  // namespace mavrel::raster

// Completes the declarations above: whichever of the two headers is included
// first, both are complete afterwards.
#include "raster/dynamic.hpp"
