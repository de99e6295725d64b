/*
 * Turns the samples of one pixel storage into another, a pixel at a time, into a newly allocated
 * buffer. Converters that read an image's 4-byte pixels wrap it in QuadPixels, so they need not
 * care whether the samples are borrowed or copied. The float and integer ones then pass a small
 * lambda to map_quads, which bounds the loop by both buffers. The CMYK converters that can fail
 * check the source length and then index it directly, while HSV goes through a table shared by all
 * calls.
 */
#include "ops/convert/color_space.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "compute/telemetry.hpp"
#include "ops/convert/layout_rows.hpp"
#include "support/checked.hpp"
#include "support/error.hpp"
#include "support/pool.hpp"
#include "support/invariant.hpp"

namespace mavrel::ops::convert {
namespace {

using raster::DynamicImage;
using raster::L16Buffer;
using raster::L8Buffer;
using raster::Rgb8Buffer;
using raster::Rgba8Buffer;

// The 4-byte pixels of an image: its own ImageRgba8 samples, or a temporary
// to_rgba8 copy that lives as long as this object.
class QuadPixels {
 public:
  // An image that already holds ImageRgba8 is borrowed, not copied, so the image must outlive this
  // object. Pass the object by reference: a copy of it would still point into the first object's
  // copy_.
  explicit QuadPixels(const DynamicImage& image) {
    buffer_ = image.get_if<Rgba8Buffer>();
    if (buffer_ == nullptr) buffer_ = &copy_.emplace(image.to_rgba8());
  }
  std::span<const std::uint8_t> bytes() const { return buffer_->samples(); }
  // Complete 4-byte pixels held.
  std::size_t pixel_count() const { return buffer_->sample_count() / 4; }

 private:
  std::optional<Rgba8Buffer> copy_;
  const Rgba8Buffer* buffer_ = nullptr;
};

// memcpy is used because p is a plain byte pointer with no promised 4-byte alignment; reading
// through a cast int pointer would be undefined behaviour.
std::int32_t load_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
float load_f32(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// Clamped to [0, 255] and truncated; NaN gives 0.
std::uint8_t float_byte(float v) { return support::saturate_cast<std::uint8_t>(v); }
// Clamping comes before the narrowing cast, which would otherwise wrap: 300 gives 255 here, not
// 44, and -5 gives 0.
constexpr std::uint8_t int_byte(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// (299 R + 587 G + 114 B) / 1000 of a CMYK pixel.
constexpr std::uint8_t cmyk_grey(const std::uint8_t* px) {
  const std::uint32_t r = cmyk_ink_to_rgb(px[0], px[3]);
  const std::uint32_t g = cmyk_ink_to_rgb(px[1], px[3]);
  const std::uint32_t b = cmyk_ink_to_rgb(px[2], px[3]);
  // The weights add up to 1000, so the result stays within 0..255. With no ink and K = 127 the
  // three channels are 128 and so is the grey; K = 128 gives 127, just below the bilevel
  // threshold.
  return static_cast<std::uint8_t>((299u * r + 587u * g + 114u * b) / 1000u);
}

// The checks shared by the two CMYK converters that can fail.
CoreResult<std::uint64_t> check_cmyk_source(const DynamicImage& image, const QuadPixels& src) {
  auto dims = raster::CheckedDims::create(image.width(), image.height(), 4);
  if (!dims) return std::unexpected(std::move(dims.error()));
  // Both callers index 4 bytes for each counted pixel without further bounds checks, so the length
  // must match exactly.
  if (src.bytes().size() != dims->bytes) {
    return std::unexpected(CoreError::InternalError("CMYK binary conversion source buffer mismatch"));
  }
  return dims->pixels;
}

// One output value per 4-byte source pixel, for floor(length / 4) pixels
// limited to the result's size.
template <class Out, class Map>
void map_quads(const QuadPixels& src, Out* out, std::size_t out_pixels, std::size_t out_step, Map map) {
  // out_pixels counts pixels, while out_step is the number of Out samples per pixel. If the source
  // is shorter than the result, the remaining output keeps the zeros it was allocated with.
  const std::size_t n = std::min(src.pixel_count(), out_pixels);
  const std::uint8_t* s = src.bytes().data();
  for (std::size_t i = 0; i < n; ++i) map(s + 4 * i, out + out_step * i);
}

// The table takes 65536 × 12 bytes, 768 KiB, so it is built on the heap rather than the stack.
std::unique_ptr<const std::array<HsvFactors, HSV_TABLE_ENTRIES>> build_hsv_table() {
  auto table = std::make_unique<std::array<HsvFactors, HSV_TABLE_ENTRIES>>();
  for (std::uint32_t h = 0; h < 256; ++h) {
    // Hue 0..255 is scaled to 0..6: the whole part picks a sector and f is the position inside it.
    // Hue 43 gives 258 / 255, about 1.012, so sector 1 with f about 0.012.
    const float c = static_cast<float>(h * 6) / 255.0f;
    const float d = std::floor(c);
    const float f = c - d;
    const int sector = static_cast<int>(d) % 6;  // h = 255 gives c = 6: sector 0
    for (std::uint32_t s = 0; s < 256; ++s) {
      const float sat = static_cast<float>(s) / 255.0f;
      const float p = 1.0f - sat;
      const float q = 1.0f - f * sat;
      const float t = 1.0f - sat * (1.0f - f);
      HsvFactors rgb{};
      // In a sector one channel is at full value, one at the floor p, and the third ramps through
      // q (falling) or t (rising). Hue 85 with s = 255 gives c = 2, f = 0, p = 0 and t = 0, hence
      // the factors (0, 1, 0), pure green.
      switch (sector) {
        case 0: rgb = {1.0f, t, p}; break;
        case 1: rgb = {q, 1.0f, p}; break;
        case 2: rgb = {p, 1.0f, t}; break;
        case 3: rgb = {p, q, 1.0f}; break;
        case 4: rgb = {t, p, 1.0f}; break;
        default: rgb = {1.0f, p, q}; break;
      }
      (*table)[h * 256 + s] = rgb;
    }
  }
  return table;
}

std::uint8_t hsv_channel(float factor, float v) {
  const float x = std::round(factor * v);  // halves away from zero
  return static_cast<std::uint8_t>(std::clamp(x, 0.0f, 255.0f));
}

}  // namespace

DynamicImage cmyk_to_rgb(const DynamicImage& image) {
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  Rgb8Buffer out = Rgb8Buffer::zeroed(w, h);
  // Without this return src_row could be 0 and the division below would divide by zero.
  if (w == 0 || h == 0) return out;
  const QuadPixels src(image);
  const std::size_t src_row = std::size_t{w} * 4;
  // Whole source rows are counted, and the converter is given just those; with w = 2 and 20 source
  // bytes, 20 / 8 gives 2 rows. Rows past them stay black.
  const std::size_t rows = std::min<std::size_t>(h, src.bytes().size() / src_row);
  auto out_bytes = out.as_bytes_mut().first(rows * std::size_t{w} * 3);
  auto done = convert_layout_rows(src.bytes().data(), out_bytes, w, static_cast<std::uint32_t>(rows),
                                  {.source = PixelSource::Cmyk, .target = PixelTarget::Rgb});
  if (!done) throw InvariantFailure(done.error().message());
  return out;
}

CoreResult<L8Buffer> cmyk_to_luma(const DynamicImage& image) {
  const QuadPixels src(image);
  auto n = check_cmyk_source(image, src);
  if (!n) return std::unexpected(std::move(n.error()));
  compute::record_host_buffer(*n);
  L8Buffer out = L8Buffer::zeroed(image.width(), image.height());
  const std::uint8_t* s = src.bytes().data();
  std::uint8_t* o = out.data();
  for (std::uint64_t i = 0; i < *n; ++i) o[i] = cmyk_grey(s + 4 * i);
  return out;
}

CoreResult<L8Buffer> cmyk_to_bilevel(const DynamicImage& image) {
  const QuadPixels src(image);
  auto n = check_cmyk_source(image, src);
  if (!n) return std::unexpected(std::move(n.error()));
  compute::record_host_buffer(*n);
  const std::uint32_t w = image.width();
  L8Buffer out = L8Buffer::zeroed(w, image.height());
  const std::uint8_t* s = src.bytes().data();
  // A row callback reads the shared source and writes its own row alone, which is what lets rows
  // run in parallel in any order.
  auto done = from_pool(support::for_each_row(
      out.as_bytes_mut(), w, image.height(), 1, [&](std::size_t y, std::span<std::uint8_t> row) {
        const std::uint8_t* in = s + y * std::size_t{w} * 4;
        for (std::uint32_t x = 0; x < w; ++x) row[x] = cmyk_grey(in + 4 * std::size_t{x}) >= 128 ? 255 : 0;
      }));
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

L8Buffer float_to_l(const DynamicImage& image) {
  const QuadPixels src(image);
  L8Buffer out = L8Buffer::zeroed(image.width(), image.height());
  invariant(out.sample_count() == out.pixel_count(), "F to L output matches the source dimensions");
  map_quads(src, out.data(), out.sample_count(), 1,
            [](const std::uint8_t* p, std::uint8_t* o) { *o = float_byte(load_f32(p)); });
  return out;
}

DynamicImage float_to_rgb(const DynamicImage& image) {
  const QuadPixels src(image);
  Rgb8Buffer out = Rgb8Buffer::zeroed(image.width(), image.height());
  map_quads(src, out.data(), out.sample_count() / 3, 3, [](const std::uint8_t* p, std::uint8_t* o) {
    const std::uint8_t v = float_byte(load_f32(p));
    o[0] = o[1] = o[2] = v;
  });
  return out;
}

L8Buffer int_to_l(const DynamicImage& image) {
  const QuadPixels src(image);
  L8Buffer out = L8Buffer::zeroed(image.width(), image.height());
  invariant(out.sample_count() == out.pixel_count(), "I to L output matches the source dimensions");
  map_quads(src, out.data(), out.sample_count(), 1,
            [](const std::uint8_t* p, std::uint8_t* o) { *o = int_byte(load_i32(p)); });
  return out;
}

DynamicImage int_to_rgb(const DynamicImage& image) {
  const QuadPixels src(image);
  Rgb8Buffer out = Rgb8Buffer::zeroed(image.width(), image.height());
  map_quads(src, out.data(), out.sample_count() / 3, 3, [](const std::uint8_t* p, std::uint8_t* o) {
    const std::uint8_t v = int_byte(load_i32(p));
    o[0] = o[1] = o[2] = v;
  });
  return out;
}

DynamicImage float_to_int(const DynamicImage& image) {
  const QuadPixels src(image);
  Rgba8Buffer out = Rgba8Buffer::zeroed(image.width(), image.height());
  map_quads(src, out.data(), out.sample_count() / 4, 4, [](const std::uint8_t* p, std::uint8_t* o) {
    // 2.9 becomes 2, -2.9 becomes -2 and 1e10 becomes 2147483647; a bare static_cast would be
    // undefined for the last.
    const std::int32_t v = support::saturate_cast<std::int32_t>(load_f32(p));
    std::memcpy(o, &v, 4);
  });
  return out;
}

DynamicImage int_to_float(const DynamicImage& image) {
  const QuadPixels src(image);
  Rgba8Buffer out = Rgba8Buffer::zeroed(image.width(), image.height());
  map_quads(src, out.data(), out.sample_count() / 4, 4, [](const std::uint8_t* p, std::uint8_t* o) {
    // Integers beyond 2^24 may lose their low bits: 16777217 becomes 16777216.
    const float v = static_cast<float>(load_i32(p));
    std::memcpy(o, &v, 4);
  });
  return out;
}

L16Buffer luma8_to_luma16(std::uint32_t width, std::uint32_t height, const L8Buffer& source) {
  L16Buffer out = L16Buffer::zeroed(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint16_t* o = out.row_mut(y).data();
    // pixel() checks (x, y) against the source and fails outside it.
    for (std::uint32_t x = 0; x < width; ++x) o[x] = source.pixel(x, y)[0];
  }
  return out;
}

raster::Samples<std::uint16_t> int_to_u16_samples(std::span<const std::uint8_t> pixels, std::size_t pixel_width) {
  // load_i32 reads four bytes at the start of a chunk, so a narrower chunk could read past the end
  // of the span, and a width of 0 would divide by zero.
  invariant(pixel_width >= 4, "int_to_u16_samples needs pixels of at least 4 bytes");
  const std::size_t n = pixels.size() / pixel_width;
  raster::Samples<std::uint16_t> out = raster::uninit_samples<std::uint16_t>(n);  // every sample is written
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint16_t>(std::clamp<std::int32_t>(load_i32(pixels.data() + i * pixel_width), 0, 65535));
  }
  return out;
}

std::span<const HsvFactors, HSV_TABLE_ENTRIES> hsv_table() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers get the
  // same table, and the returned span stays valid as long as the static lives.
  static const std::unique_ptr<const std::array<HsvFactors, HSV_TABLE_ENTRIES>> table = build_hsv_table();
  return std::span<const HsvFactors, HSV_TABLE_ENTRIES>(*table);
}

Rgb8Buffer hsv_to_rgb_image(const DynamicImage& image) {
  const auto table = hsv_table();
  std::optional<Rgb8Buffer> copy;
  const Rgb8Buffer* src = image.get_if<Rgb8Buffer>();
  if (src == nullptr) src = &copy.emplace(image.to_rgb8());
  Rgb8Buffer out = Rgb8Buffer::zeroed(image.width(), image.height());
  invariant(src->sample_count() >= out.sample_count(), "HSV-to-RGB output preserves the source's RGB dimensions");
  const std::uint8_t* s = src->data();
  std::uint8_t* o = out.data();
  const std::size_t n = out.sample_count() / 3;
  for (std::size_t i = 0; i < n; ++i, s += 3, o += 3) {
    // The largest index is 255 × 256 + 255 = 65535, the last entry. V is not part of the key
    // because it scales the factors linearly.
    const std::size_t index = std::size_t{s[0]} * 256 + s[1];
    const HsvFactors& f = table[index];
    const float v = static_cast<float>(s[2]);
    o[0] = hsv_channel(f[0], v);
    o[1] = hsv_channel(f[1], v);
    o[2] = hsv_channel(f[2], v);
  }
  return out;
}

}  // namespace mavrel::ops::convert
