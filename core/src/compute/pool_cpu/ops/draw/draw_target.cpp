/*
 * Turns inks into stored bytes for each layout and writes them as single pixels or horizontal
 * runs. A run's ink is expanded once into a 64-pixel block, kept until the ink or flag changes, so
 * a span kernel chosen by pixel size and processor only has to copy. Blended RGB has no kernel,
 * because its result depends on the bytes already there. Row views share the owner's pixel pointer
 * but hold their own row limits and block, so the owner must outlive them.
 */
#include "compute/pool_cpu/ops/draw/draw_target.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "compute/pool_cpu/ops/draw/draw_span.hpp"
#include "support/invariant.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu::draw {

namespace {

using raster::DynamicImage;
using raster::DynamicTag;

DrawLayout layout_of(DynamicTag tag) {
  switch (tag) {
    case DynamicTag::ImageLuma8: return DrawLayout::Luma8;
    case DynamicTag::ImageLumaA8: return DrawLayout::LumaA8;
    case DynamicTag::ImageRgb8: return DrawLayout::Rgb8;
    case DynamicTag::ImageRgba8: return DrawLayout::Rgba8;
    case DynamicTag::ImageLuma16: return DrawLayout::Luma16;
    default: break;
  }
  // make_draw_target converts other variants before constructing, so only a direct construction
  // can get here.
  throw InvariantFailure("draw target over a storage without a draw layout");
}

constexpr std::uint8_t bytes_per_pixel(DrawLayout layout) {
  switch (layout) {
    case DrawLayout::Luma8: return 1;
    case DrawLayout::LumaA8: return 2;
    case DrawLayout::Rgb8: return 3;
    case DrawLayout::Rgba8: return 4;
    case DrawLayout::Luma16: return 2;
  }
  return 1;
}

// i must stay within 0 to 3; a larger one would shift a 32-bit value by its full width or more.
constexpr std::uint8_t byte_of(Ink ink, unsigned i) { return static_cast<std::uint8_t>(ink >> (8 * i)); }

// (ink × a + old × (255 − a) + 127) / 255, truncating.
constexpr std::uint8_t blend_channel(std::uint8_t ink, std::uint8_t old, std::uint32_t a) {
  // Adding 127 makes the truncating division round to nearest: ink 10 over 20 with a = 80 gives
  // 4300 / 255 = 16.86, stored as 17. An alpha of 0 returns old and 255 returns ink exactly.
  return static_cast<std::uint8_t>((std::uint32_t{ink} * a + std::uint32_t{old} * (255u - a) + 127u) / 255u);
}

// Only the low two ink bytes count. With the flag set, 0x1234 becomes 0x3412, which a
// little-endian host stores as 12 34.
std::uint16_t luma16_value(Ink ink, std::uint8_t big_endian) {
  const auto v = static_cast<std::uint16_t>(ink & 0xFFFFu);
  return big_endian ? static_cast<std::uint16_t>((v >> 8) | (v << 8)) : v;
}

constexpr std::size_t BLOCK_PIXELS = SPAN_BLOCK_PIXELS;

// n copies of the pixel that `block` holds 64 times, from `dst` on: the block
// stored again and again in 16-byte pieces (its length is a multiple of both
// BPP and 16, so the pattern runs on across pieces), the last piece ending at
// the span's end. The store loops must stay loops: as library copy calls
// (which the compiler would make of them) each short span would pay a call
// or two.
template <std::size_t BPP>
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void fill_pattern(std::uint8_t* dst,
                                                                                 const std::uint8_t* block,
                                                                                 std::size_t n) {
  const std::size_t total = n * BPP;
  if (total < 16) {
    store_short_span<BPP>(dst, block, total);
    return;
  }
  constexpr std::size_t BLOCK = BLOCK_PIXELS * BPP;
  std::size_t done = 0;
  for (; done + BLOCK <= total; done += BLOCK) {
    for (std::size_t k = 0; k < BLOCK; k += 16) std::memcpy(dst + done + k, block + k, 16);
  }
  std::size_t k = 0;
  for (; done + k + 16 <= total; k += 16) std::memcpy(dst + done + k, block + k, 16);
  // For 3-byte pixels and n = 23, total is 69 and the loop stops at 64. The last piece starts at
  // byte 53, which is 2 bytes into a pixel, and tail_offset<3>(16) is also 2, so the overlap
  // rewrites equal values.
  if (done + k < total) std::memcpy(dst + total - 16, block + tail_offset<BPP>(16), 16);
}

void fill_bytes(std::uint8_t* dst, const std::uint8_t* block, std::size_t n) { std::memset(dst, block[0], n); }

}  // namespace

bool span_stores_use_avx2() { return support::tier_at_least(support::SimdTier::Avx2); }

SpanStore span_store_scalar(std::size_t bpp) {
  switch (bpp) {
    case 1: return &fill_bytes;
    case 2: return &fill_pattern<2>;
    case 3: return &fill_pattern<3>;
    // Any size other than 1 to 3 gets the 4-byte store, so callers must pass a real pixel size.
    default: return &fill_pattern<4>;
  }
}

SpanStore span_store(std::size_t bpp) { return span_stores_use_avx2() ? span_store_avx2(bpp) : span_store_scalar(bpp); }

void fill_span_scalar(std::uint8_t* dst, const std::uint8_t* block, std::size_t n, std::size_t bpp) {
  span_store_scalar(bpp)(dst, block, n);
}

// layout_ is read from image_, so image_ must stay declared before it in the class.
DrawTarget::DrawTarget(DynamicImage image, std::uint8_t flag)
    : image_(std::move(image)), layout_(layout_of(image_.tag())), flag_(flag) {
  width_ = image_.width();
  height_ = image_.height();
  data_ = image_.as_bytes_mut().data();
  row_hi_ = height_;
  bpp_ = bytes_per_pixel(layout_);
}

// Rows keep their absolute numbers, since data_ and height_ are those of the whole target. The
// view's span key starts at 0, so it builds its own block and shares no cache with views painting
// at the same time.
DrawTarget DrawTarget::row_view(std::uint32_t lo, std::uint32_t hi) {
  invariant(lo <= hi && hi <= height_, "draw target view outside the target's rows");
  DrawTarget view;
  view.data_ = data_;
  view.width_ = width_;
  view.height_ = height_;
  view.layout_ = layout_;
  view.bpp_ = bpp_;
  view.flag_ = flag_;
  view.row_lo_ = lo;
  view.row_hi_ = hi;
  return view;
}

void DrawTarget::put_pixel(std::uint32_t x, std::uint32_t y, Ink ink) {
  if (y < row_lo_ || y >= row_hi_) return;
  // Widening y first keeps the product out of 32 bits: row 70000 of a 70000-pixel-wide image
  // starts past 2^32.
  const std::size_t index = std::size_t{y} * width_ + x;
  switch (layout_) {
    case DrawLayout::Luma8:
      data_[index] = byte_of(ink, 0);
      return;
    case DrawLayout::LumaA8: {
      std::uint8_t* p = data_ + index * 2;
      p[0] = byte_of(ink, 0);
      // Alpha comes from the fourth ink byte, although it is the pixel's second byte.
      p[1] = byte_of(ink, 3);
      return;
    }
    case DrawLayout::Rgb8: {
      std::uint8_t* p = data_ + index * 3;
      if (flag_ == 0) {
        p[0] = byte_of(ink, 0);
        p[1] = byte_of(ink, 1);
        p[2] = byte_of(ink, 2);
      } else {
        const std::uint32_t a = byte_of(ink, 3);
        for (unsigned c = 0; c < 3; ++c) p[c] = blend_channel(byte_of(ink, c), p[c], a);
      }
      return;
    }
    case DrawLayout::Rgba8: {
      std::uint8_t* p = data_ + index * 4;
      for (unsigned c = 0; c < 4; ++c) p[c] = byte_of(ink, c);
      return;
    }
    case DrawLayout::Luma16: {
      const std::uint16_t v = luma16_value(ink, flag_);
      std::memcpy(data_ + index * 2, &v, 2);
      return;
    }
  }
}

// put_span calls this when its key differs from the stored one. Bit 40 is set in every such key,
// so even ink 0 with flag 0 differs from the initial 0 and builds the block. The flag is part of
// the key, so set_flag needs no reset here.
void DrawTarget::prepare_span(Ink ink, std::uint64_t key) {
  std::uint8_t px[4] = {};
  switch (layout_) {
    case DrawLayout::Luma8:
      px[0] = byte_of(ink, 0);
      break;
    case DrawLayout::LumaA8:
      px[0] = byte_of(ink, 0);
      px[1] = byte_of(ink, 3);
      break;
    case DrawLayout::Rgb8:
    case DrawLayout::Rgba8:
      for (unsigned c = 0; c < bpp_; ++c) px[c] = byte_of(ink, c);
      break;
    case DrawLayout::Luma16: {
      const std::uint16_t v = luma16_value(ink, flag_);
      std::memcpy(px, &v, 2);
      break;
    }
  }
  for (std::size_t i = 0; i < BLOCK_PIXELS; ++i) std::memcpy(block_ + i * bpp_, px, bpp_);
  // Blended RGB mixes every pixel with what it holds: no block store.
  span_store_ = layout_ == DrawLayout::Rgb8 && flag_ != 0 ? nullptr : span_store(bpp_);
  span_key_ = key;
}

// The ink's alpha only weighs the mix and is never stored, as these pixels have three bytes.
void DrawTarget::blend_span(std::uint8_t* p, std::size_t n, Ink ink) {
  const std::uint32_t a = byte_of(ink, 3);
  const std::uint8_t r = byte_of(ink, 0), g = byte_of(ink, 1), b = byte_of(ink, 2);
  for (std::size_t i = 0; i < n; ++i, p += 3) {
    p[0] = blend_channel(r, p[0], a);
    p[1] = blend_channel(g, p[1], a);
    p[2] = blend_channel(b, p[2], a);
  }
}

void DrawTarget::paint_span(std::int64_t y, std::int64_t x0, std::int64_t x1, Ink ink) {
  if (y < row_lo_ || y >= row_hi_) return;
  // Clipping in 64 bits comes before the casts, so negative or huge ends cannot wrap. With width
  // 10, -5 .. 20 becomes 0 .. 9, and 12 .. 20 becomes 12 .. 9 and paints nothing; width 0 makes b
  // = -1, which is also empty.
  const std::int64_t a = std::max<std::int64_t>(x0, 0);
  const std::int64_t b = std::min<std::int64_t>(x1, std::int64_t{width_} - 1);
  if (a > b) return;
  put_span(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), ink);
}

DynamicImage DrawTarget::into_image() && {
  // A view's own image_ is empty, so its size disagrees with the copied width and height.
  invariant(image_.width() == width_ && image_.height() == height_, "a draw target view turned into an image");
  data_ = nullptr;
  width_ = height_ = 0;
  return std::move(image_);
}

DrawTarget make_draw_target(const DynamicImage& image, std::uint8_t blend, std::optional<std::string_view> mode) {
  switch (image.tag()) {
    case DynamicTag::ImageLuma8:
    case DynamicTag::ImageLumaA8:
    case DynamicTag::ImageRgba8:
      return DrawTarget(image.clone(), 0);
    case DynamicTag::ImageRgb8:
      return DrawTarget(image.clone(), blend);
    case DynamicTag::ImageLuma16:
      return DrawTarget(image.clone(), mode && *mode == "I;16B" ? 1 : 0);
    default:
      // into_image then returns RGBA rather than the input's variant.
      return DrawTarget(DynamicImage(image.to_rgba8()), 0);
  }
}

}  // namespace mavrel::compute::pool_cpu::draw
