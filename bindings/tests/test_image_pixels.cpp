// The record-level pixel writers on records that Python cannot build
// directly: a full palette whose alpha table is the single byte 0, the dispatch
// of values the binding never hands over, and writes into pixels another
// image shares.
#include <gtest/gtest.h>

#include "compute/materialized.hpp"
#include "lib/image_pixels_core.hpp"

using namespace mavrel;
using namespace mavrel::bindings;
using image::Bytes;
using image::CoreImage;

namespace {

// The handled flag of a putdata call that must not fail.
bool handled(CoreResult<bool> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r.value_or(false);
}

CoreImage indexed(Bytes indices, Bytes palette, Bytes alpha = {}) {
  CoreImage::Indexed ix;
  const auto width = static_cast<std::uint32_t>(indices.size());
  ix.indices = *raster::L8Buffer::from_raw(width, 1, {indices.begin(), indices.end()});
  ix.palette = std::move(palette);
  ix.palette_alpha = std::move(alpha);
  ix.cache = compute::new_materialized_cache();
  return CoreImage(std::move(ix));
}

Bytes full_palette() {
  Bytes p(768);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i % 251);
  return p;
}

TEST(PaletteAllocation, FullPaletteSparesIndexZeroUnderASingleTransparentByte) {
  // Indices 1..255 are all used; only 0 is free.
  Bytes used(255);
  for (std::size_t i = 0; i < used.size(); ++i) used[i] = static_cast<std::uint8_t>(i + 1);
  const std::array<std::uint8_t, 3> colour{3, 2, 1};  // descending: no entry holds it

  auto free_zero = pixels::allocate_palette_color(indexed(used, full_palette()), colour, {});
  ASSERT_TRUE(free_zero.has_value());
  EXPECT_EQ(free_zero->first, 0);
  ASSERT_TRUE(free_zero->second.has_value());
  EXPECT_EQ(Bytes(free_zero->second->begin(), free_zero->second->begin() + 3), (Bytes{3, 2, 1}));

  auto spared = pixels::allocate_palette_color(indexed(used, full_palette(), {0}), colour, {});
  ASSERT_FALSE(spared.has_value());
  EXPECT_EQ(spared.error().message(), "cannot allocate more than 256 colors");
  // An alpha table of another shape spares nothing.
  EXPECT_TRUE(pixels::allocate_palette_color(indexed(used, full_palette(), {0, 0}), colour, {}).has_value());
  // Reserved indices are never chosen for a new colour.
  const std::int32_t reserved[] = {0};
  EXPECT_FALSE(pixels::allocate_palette_color(indexed(used, full_palette()), colour, reserved).has_value());
}

TEST(PixelValueForMode, ValuesTheBindingNeverSends) {
  struct Case {
    const char* mode;
    pixels::PixelArg value;
    const char* message;
  };
  const Case cases[] = {
      {"I;16", {2.5}, "color must be int or tuple"},
      {"L", {std::vector<double>{1.0, 2.0}}, "color must be int or single-element tuple"},
      {"F", {std::vector<double>{1.0, 2.0}}, "color must be int or single-element tuple"},
      {"RGB", {std::vector<double>{1.0, 2.0, 3.0}}, "color must be int, or tuple of one, three or four elements"},
      {"RGB", {pixels::PixelArg::Other{}}, "color must be int, or tuple of one, three or four elements"},
      {"L", {pixels::PixelArg::Other{}}, "color must be int or single-element tuple"},
  };
  for (const Case& c : cases) {
    auto im = CoreImage::create(c.mode, 2, 2, 0);
    ASSERT_TRUE(im.has_value()) << c.mode;
    auto done = pixels::pixel_value_for_mode(*im, 0, 0, c.value);
    ASSERT_FALSE(done.has_value()) << c.mode;
    EXPECT_EQ(done.error().message(), c.message) << c.mode;
  }
  // A one-element float tuple on "F" is the value itself.
  auto f = CoreImage::create("F", 1, 1, 0);
  ASSERT_TRUE(pixels::pixel_value_for_mode(*f, 0, 0, {std::vector<double>{0.5}}).has_value());
  EXPECT_EQ((*f->pixels())->as_bytes()[3], 0x3F);  // 0.5f is 0x3F000000
}

TEST(PixelWrites, SharedPixelsAreCopiedBeforeAWrite) {
  auto im = CoreImage::create("I;16", 2, 1, 7);
  ASSERT_TRUE(im.has_value());
  const CoreImage other = im->clone();
  ASSERT_TRUE(pixels::pixel_value_for_mode(*im, 1, 0, {std::int64_t{9}}).has_value());
  ASSERT_TRUE(pixels::write_pixel_values(*im, 0, {3.0}, 1.0, 0.0).has_value());
  EXPECT_EQ((*im->pixels())->get_if<raster::L16Buffer>()->samples()[0], 3);
  EXPECT_EQ((*im->pixels())->get_if<raster::L16Buffer>()->samples()[1], 9);
  EXPECT_EQ((*other.pixels())->get_if<raster::L16Buffer>()->samples()[0], 7);
  EXPECT_EQ((*other.pixels())->get_if<raster::L16Buffer>()->samples()[1], 7);
  // Past the last pixel.
  auto past = pixels::write_pixel_values(*im, 2, {3.0}, 1.0, 0.0);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "too many data entries");
}

TEST(PutData, SharedBufferOnlyForByteModesWithTheIdentityScale) {
  auto l = CoreImage::create("L", 2, 1, 0);
  const Bytes data{4, 5};
  auto buffer = [&] { return compute::PutDataBuffer::from_vector(data); };
  EXPECT_FALSE(handled(pixels::putdata_shared_bytes(*l, buffer(), 2, 2.0, 0.0)));
  EXPECT_FALSE(handled(pixels::putdata_shared_bytes(*l, buffer(), 1, 1.0, 0.0)));
  auto rgb = CoreImage::create("RGB", 2, 1, 0);
  EXPECT_FALSE(handled(pixels::putdata_shared_bytes(*rgb, buffer(), 2, 1.0, 0.0)));
  EXPECT_FALSE(handled(pixels::putdata_bytes(*rgb, data, 2, 1.0, 0.0)));
  EXPECT_TRUE(handled(pixels::putdata_shared_bytes(*l, buffer(), 2, 1.0, 0.0)));
  EXPECT_NE(l->get_if<CoreImage::Pipeline>(), nullptr);
  EXPECT_EQ(Bytes((*l->pixels())->as_bytes().begin(), (*l->pixels())->as_bytes().end()), data);
}

}  // namespace
