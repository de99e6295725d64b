/*
 * Exercises the step from raw sizes and bytes to pixel buffers: which sizes are accepted, how a
 * byte array becomes an image, and how buffers are filled, indexed, cloned and moved. Expected
 * errors are compared by kind and full text, so the order in which checks run is part of what is
 * pinned down. Recoverable errors come back as a result holding a CoreError, while misuse such as
 * a bad index raises InvariantFailure, whose text a small helper captures. Pointer comparisons
 * tell a hand-over of storage from a copy. The tests share only the helper and a constant message
 * tail, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"
#include "support/invariant.hpp"

namespace mavrel::raster {
namespace {

// The limit is 2^28 pixels, which equals 16384 × 16384. Callers put "image size N" in front, so a
// change of wording or limit in the library shows up in several tests at once.
const std::string kLimitSuffix =
    " exceeds MAX_PIXELS (268435456) \u2014 increase limit with CheckedDims::set_max_pixels()";

// Runs the callable and hands back the failure text, so a test can compare it in one line. Other
// exception types are not caught here: a std::bad_alloc, for instance, would escape and fail the
// test instead of passing as an invariant failure.
template <class F>
std::string invariant_message(F&& f) {
  try {
    f();
  } catch (const InvariantFailure& e) {
    return e.what();
  }
  // A readable marker rather than an empty string, so the mismatch printed by EXPECT_EQ says that
  // nothing was thrown.
  return "<no invariant failure>";
}

TEST(RasterCheckedDims, RejectsInOrder) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t ch;
    std::string message;
  };
  // The order is zero size, then zero channels, then the pixel limit. 16385 × 16384 = 268451840 is
  // one column of 16384 pixels too many. 4294967295 squared still fits in 64 bits, but four times
  // that does not, so the reported pixel count must come from a 64-bit product taken before the
  // channels are multiplied in. The last case is over the limit too, yet reports its channel
  // count.
  const Case cases[] = {
      {0, 5, 3, "image dimensions cannot be zero: 0\u00d75"},
      {5, 0, 0, "image dimensions cannot be zero: 5\u00d70"},  // zero size reported before zero channels
      {0, 0, 0, "image dimensions cannot be zero: 0\u00d70"},
      {5, 5, 0, "channel count cannot be zero"},
      {16385, 16384, 1, "image size 268451840" + kLimitSuffix},
      {4294967295u, 4294967295u, 4, "image size 18446744065119617025" + kLimitSuffix},
      {268435457, 1, 0, "channel count cannot be zero"},
  };
  for (const auto& c : cases) {
    auto r = CheckedDims::create(c.w, c.h, c.ch);
    ASSERT_FALSE(r.has_value()) << c.w << "x" << c.h;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::DimensionError);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(RasterCheckedDims, AcceptsUpToTheLimitInclusive) {
  auto full = CheckedDims::create(16384, 16384, 4);
  ASSERT_TRUE(full.has_value());
  // The last two fields are derived: 16384 × 16384 = 268435456 pixels, and four channels make
  // 1073741824 bytes. The limit therefore applies to pixels, not bytes.
  EXPECT_EQ(*full, (CheckedDims{16384, 16384, 4, 268'435'456, 1'073'741'824}));
  auto line = CheckedDims::create(268'435'456, 1, 1);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->pixels, MAX_PIXELS);
  EXPECT_FALSE(CheckedDims::create(268'435'457, 1, 1).has_value());
  // 255 is the largest channel count the 8-bit parameter can hold. It is accepted here although
  // raw_bytes_to_image takes just one to four channels; 3 × 2 × 255 gives 1530 bytes.
  auto small = CheckedDims::create(3, 2, 255);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->bytes, 6u * 255u);
}

TEST(RasterCheckedDims, PixelLimitErrorIsTheSharedText) {
  EXPECT_EQ(pixel_limit_message(300000000), "image size 300000000" + kLimitSuffix);
  // The helper formats whatever count it is given without judging it, so 7 yields the same error
  // although it is far below the limit.
  EXPECT_EQ(pixel_limit_error(7).kind(), CoreError::Kind::DimensionError);
  EXPECT_EQ(pixel_limit_error(7).message(), "image size 7" + kLimitSuffix);
}

TEST(RasterRawBytes, Errors) {
  struct Case {
    std::uint32_t w, h;
    std::size_t len, channels;
    bool allow_empty;
    CoreError::Kind kind;
    std::string message;
  };
  // Checks run as channel count, then size, then byte length, and several cases break more than
  // one rule to show it. The first has exactly the 2 × 2 × 5 = 20 bytes it would need, so nothing
  // but the channel count can reject it. The 16385 × 16384 cases pass no bytes at all and still
  // report the size.
  const Case cases[] = {
      {2, 2, 20, 5, false, CoreError::Kind::ValueError, "raw_bytes_to_image: unsupported channel count 5"},
      // The channel count is checked before any size.
      {0, 0, 0, 0, false, CoreError::Kind::ValueError, "raw_bytes_to_image: unsupported channel count 0"},
      {2, 2, 11, 3, false, CoreError::Kind::ValueError, "raw_bytes_to_image: expected 12 bytes for 2\u00d72\u00d73, got 11"},
      {0, 7, 0, 4, false, CoreError::Kind::DimensionError, "image dimensions cannot be zero: 0\u00d77"},
      {16385, 16384, 0, 1, false, CoreError::Kind::DimensionError, "image size 268451840" + kLimitSuffix},
      // With allow_empty only the pixel limit is checked, still before the length.
      {16385, 16384, 0, 1, true, CoreError::Kind::DimensionError, "image size 268451840" + kLimitSuffix},
      {3, 0, 0, 9, true, CoreError::Kind::ValueError, "raw_bytes_to_image: unsupported channel count 9"},
      {1, 1, 1, 2, false, CoreError::Kind::ValueError, "raw_bytes_to_image: expected 2 bytes for 1\u00d71\u00d72, got 1"},
  };
  for (const auto& c : cases) {
    auto r = raw_bytes_to_image(c.w, c.h, Samples<std::uint8_t>(c.len, 1), c.channels, c.allow_empty);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(RasterRawBytes, AdoptsTheArrayWithoutCopying) {
  Samples<std::uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  // Taken before the move, because the address is what shows later that the image uses this very
  // allocation.
  const std::uint8_t* data = bytes.data();
  // Thirteen bytes are passed where 2 × 2 × 3 = 12 are needed. The surplus is cut off, and the
  // pointer check below requires that this happens without reallocating.
  auto r = raw_bytes_to_image(2, 2, std::move(bytes), 3, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(r->width(), 2u);
  EXPECT_EQ(r->height(), 2u);
  ASSERT_EQ(r->as_bytes().size(), 12u);
  EXPECT_EQ(r->as_bytes().data(), data);
  EXPECT_EQ(r->as_bytes()[11], 12);
  // Pixel (1, 1) starts at sample (1 * 2 + 1) * 3 = 9, which holds 10. An RGB image has no alpha,
  // so get_pixel supplies 255.
  EXPECT_EQ(r->get_pixel(1, 1), (Rgba<std::uint8_t>{{10, 11, 12, 255}}));
}

TEST(RasterRawBytes, ChannelCountSelectsTheVariant) {
  // Ordered by channel count, so that count ch is found at index ch - 1.
  const DynamicTag tags[] = {DynamicTag::ImageLuma8, DynamicTag::ImageLumaA8, DynamicTag::ImageRgb8,
                             DynamicTag::ImageRgba8};
  for (std::size_t ch = 1; ch <= 4; ++ch) {
    auto r = raw_bytes_to_image(3, 2, Samples<std::uint8_t>(6 * ch, 7), ch, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->tag(), tags[ch - 1]);
    EXPECT_EQ(r->as_bytes().size(), 6 * ch);
    EXPECT_TRUE(validate_buffer(*r));
  }
}

TEST(RasterRawBytes, EmptyImagesWhenAllowed) {
  // With allow_empty a zero side is no error, and the other side is kept: the result is 0 × 7, not
  // collapsed to 0 × 0.
  auto r = raw_bytes_to_image(0, 7, {}, 4, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->tag(), DynamicTag::ImageRgba8);
  EXPECT_EQ(r->width(), 0u);
  EXPECT_EQ(r->height(), 7u);
  EXPECT_TRUE(r->as_bytes().empty());
  // Bytes beyond the (empty) need are ignored.
  auto extra = raw_bytes_to_image(5, 0, Samples<std::uint8_t>(3, 1), 1, true);
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->height(), 0u);
  EXPECT_EQ(extra->sample_count(), 0u);
}

TEST(RasterValidateBuffer, ChecksStorageAgainstSize) {
  auto exact = Rgb16Buffer::from_raw(3, 2, Samples<std::uint16_t>(18, 5));
  ASSERT_TRUE(exact.has_value());
  DynamicImage img(std::move(*exact));
  // 3 × 2 × 3 = 18 samples of two bytes each.
  EXPECT_EQ(img.as_bytes().size(), 36u);
  EXPECT_TRUE(validate_buffer(img));
  // A buffer cannot be made with a sample array of the wrong length, so a
  // raster image can never fail the storage check through its own shape.
  EXPECT_FALSE(Rgb16Buffer::from_raw(3, 2, Samples<std::uint16_t>(17, 5)).has_value());
  // from_raw wants the exact length, so one sample too many is refused as well, whereas
  // raw_bytes_to_image drops surplus bytes.
  EXPECT_FALSE(Rgb16Buffer::from_raw(3, 2, Samples<std::uint16_t>(19, 5)).has_value());
  // Images without pixels need no storage, so an empty sample array is consistent with their size,
  // whichever side is zero.
  EXPECT_TRUE(validate_buffer(DynamicImage()));
  EXPECT_TRUE(validate_buffer(DynamicImage(Rgba32FBuffer::zeroed(0, 9))));
}

TEST(RasterFilledByteVec, ZeroOrFull) {
  EXPECT_TRUE(filled_byte_vec(0, false).empty());
  EXPECT_TRUE(filled_byte_vec(0, true).empty());
  EXPECT_EQ(filled_byte_vec(3, false), (Samples<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(filled_byte_vec(4, true), (Samples<std::uint8_t>{255, 255, 255, 255}));
  // The length must be rejected before the allocation is tried. An exception from the container
  // itself would not be an InvariantFailure and would pass straight through the helper.
  EXPECT_EQ(invariant_message([] { filled_byte_vec(std::numeric_limits<std::size_t>::max(), true); }),
            "filled_byte_vec: length exceeds the largest allocation");
}

TEST(RasterImageBuffer, ZeroedAndFromPixel) {
  auto z = Rgba16Buffer::zeroed(3, 2);
  EXPECT_EQ(z.sample_count(), 24u);
  for (auto s : z.samples()) EXPECT_EQ(s, 0);

  auto l8 = from_pixel_l8(2, 3, 9);
  EXPECT_EQ(l8.samples().size(), 6u);
  for (auto s : l8.samples()) EXPECT_EQ(s, 9);
  auto la8 = from_pixel_la8(2, 1, 3, 200);
  EXPECT_EQ(std::vector<std::uint8_t>(la8.samples().begin(), la8.samples().end()),
            (std::vector<std::uint8_t>{3, 200, 3, 200}));
  auto rgb8 = from_pixel_rgb8(1, 2, 1, 2, 3);
  EXPECT_EQ(std::vector<std::uint8_t>(rgb8.samples().begin(), rgb8.samples().end()),
            (std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3}));
  auto rgba8 = from_pixel_rgba8(2, 1, 1, 2, 3, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(rgba8.samples().begin(), rgba8.samples().end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 1, 2, 3, 4}));
  auto l16 = from_pixel_l16(3, 1, 65535);
  EXPECT_EQ(std::vector<std::uint16_t>(l16.samples().begin(), l16.samples().end()),
            (std::vector<std::uint16_t>{65535, 65535, 65535}));
  EXPECT_TRUE(from_pixel_rgb8(0, 4, 1, 2, 3).samples().empty());
}

// Lengths around the size from which the pages are made resident by the
// pool first: the result must still be exactly `len` zero samples with no
// spare capacity, and the fill helpers built on it must keep their values.
TEST(RasterImageBuffer, LargeFreshArraysAreExactAndFilled) {
  const std::size_t mib = std::size_t{1} << 20;
  // The list steps across 1 MiB from one byte below, and the larger lengths are not multiples of
  // 4096, so a last partial page has to be zeroed and filled too.
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, mib - 1, mib, 3 * mib + 4095, 9 * mib + 17}) {
    const auto bytes = zeroed_samples<std::uint8_t>(len);
    ASSERT_EQ(bytes.size(), len);
    EXPECT_EQ(bytes.capacity(), len);
    EXPECT_EQ(std::ranges::count(bytes, 0), static_cast<std::ptrdiff_t>(len)) << len;
    // Half as many 16-bit samples cover the same bytes; for an odd length the division rounds down
    // and the array is one byte shorter.
    const auto words = zeroed_samples<std::uint16_t>(len / 2);
    EXPECT_EQ(words.capacity(), len / 2);
    EXPECT_EQ(std::ranges::count(words, 0), static_cast<std::ptrdiff_t>(len / 2)) << len;
    const auto full = filled_byte_vec(len, true);
    ASSERT_EQ(full.size(), len);
    EXPECT_EQ(std::ranges::count(full, 255), static_cast<std::ptrdiff_t>(len)) << len;
  }
  // 1500 × 1000 RGBA: 6 MB of 8-bit samples, 24 MB of float samples.
  const auto rgba = from_pixel_rgba8(1500, 1000, 1, 2, 3, 4);
  const auto samples = rgba.samples();
  for (std::size_t i = 0; i < samples.size(); i += 4) {
    // One weighted sum checks four channels at once: 1 + 20 + 300 + 4000 = 4321. The 8-bit samples
    // are promoted to int, so the sum cannot wrap.
    ASSERT_EQ(samples[i] + 10 * samples[i + 1] + 100 * samples[i + 2] + 1000 * samples[i + 3], 4321) << i;
  }
  auto f = Rgba32FBuffer::zeroed(1500, 1000);
  EXPECT_EQ(std::ranges::count(f.samples(), 0.0f), 6'000'000);
  // The values stay below 977 and are whole numbers, which float holds exactly, so the comparison
  // with the clone needs no tolerance.
  for (std::size_t i = 0; i < f.sample_count(); ++i) f.samples_mut()[i] = static_cast<float>(i % 977);
  const auto copy = f.clone();
  EXPECT_EQ(copy, f);
  EXPECT_NE(copy.data(), f.data());
}

TEST(RasterImageBuffer, LengthOverflowIsAnInvariantFailure) {
  const std::string msg = "Buffer length in `ImageBuffer::new` overflows usize";
  // 2^64 overflows outright; the 8-bit grey product fits 64 bits but no
  // allocation can be that large.
  EXPECT_EQ(invariant_message([] { Rgba16Buffer::zeroed(4294967295u, 4294967295u); }), msg);
  EXPECT_EQ(invariant_message([] { L8Buffer::zeroed(4294967295u, 4294967295u); }), msg);
  // The fill constructor has to report the overflow like the zeroed one. A wrapped product would
  // give a small buffer under a huge claimed size.
  EXPECT_EQ(invariant_message([] { from_pixel_rgba8(4294967295u, 4294967295u, 0, 0, 0, 0); }), msg);
}

TEST(RasterImageBuffer, PixelAccessIsBoundsChecked) {
  auto b = Rgb8Buffer::zeroed(3, 2);
  b.put_pixel(2, 1, Rgb<std::uint8_t>{{7, 8, 9}});
  EXPECT_EQ(b.get_pixel(2, 1), (Rgb<std::uint8_t>{{7, 8, 9}}));
  EXPECT_EQ(b.samples()[15], 7);  // (1 * 3 + 2) * 3
  b.pixel_mut(0, 1)[2] = 5;
  EXPECT_EQ(b.pixel(0, 1)[2], 5);
  EXPECT_EQ(b.row(1)[2], 5);
  // x must be checked on its own. In a flat index (3, 0) would give pixel 3, which exists in this
  // six-pixel buffer as (0, 1), so a check of the final offset alone would miss it.
  EXPECT_EQ(invariant_message([&] { (void)b.pixel(3, 0); }), "Image index (3, 0) out of bounds (3, 2)");
  EXPECT_EQ(invariant_message([&] { (void)b.get_pixel(0, 2); }), "Image index (0, 2) out of bounds (3, 2)");
  EXPECT_EQ(invariant_message([&] { b.put_pixel(4294967295u, 7, {}); }),
            "Image index (4294967295, 7) out of bounds (3, 2)");
  // A row has no x of its own, so the message reports 0 for it.
  EXPECT_EQ(invariant_message([&] { (void)b.row(2); }), "Image index (0, 2) out of bounds (3, 2)");
}

TEST(RasterImageBuffer, PixelAndRowIteration) {
  std::vector<std::uint16_t> s{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto b = *La16Buffer::from_raw(3, 2, {s.begin(), s.end()});
  std::vector<std::uint16_t> alphas;
  for (auto p : b.pixels()) alphas.push_back(p[1]);
  EXPECT_EQ(alphas, (std::vector<std::uint16_t>{2, 4, 6, 8, 10, 12}));
  std::vector<std::uint16_t> firsts;
  for (auto r : b.rows()) {
    EXPECT_EQ(r.size(), 6u);
    firsts.push_back(r[0]);
  }
  EXPECT_EQ(firsts, (std::vector<std::uint16_t>{1, 7}));
  // The loop variable is a copy of a view, not of the pixel, so writing through it changes the
  // buffer. Pixel (2, 1) starts at sample (1 * 3 + 2) * 2 = 10; its 11 becomes 0 and its alpha 12
  // stays.
  for (auto p : b.pixels_mut()) p[0] = 0;
  EXPECT_EQ(b.get_pixel(2, 1), (LumaA<std::uint16_t>{{0, 12}}));
  // Zero-width buffers still have their (empty) rows.
  auto empty = L8Buffer::zeroed(0, 3);
  EXPECT_EQ(std::ranges::distance(empty.rows()), 3);
  EXPECT_EQ(std::ranges::distance(empty.pixels()), 0);
}

TEST(RasterImageBuffer, CloneAndHandOver) {
  auto b = from_pixel_rgb8(2, 2, 1, 2, 3);
  auto c = b.clone();
  EXPECT_EQ(b, c);
  EXPECT_NE(b.data(), c.data());
  const std::uint8_t* data = c.data();
  // into_samples consumes the buffer and passes on its allocation, so the address is unchanged and
  // c is left with width 0.
  auto v = std::move(c).into_samples();
  EXPECT_EQ(v.data(), data);
  EXPECT_EQ(v.size(), 12u);
  EXPECT_EQ(c.width(), 0u);
  // Moving leaves an empty 0 × 0 buffer behind, never a size without samples.
  DynamicImage img(std::move(b));
  EXPECT_EQ(b.width(), 0u);
  EXPECT_EQ(b.height(), 0u);
  EXPECT_EQ(b.sample_count(), 0u);
  DynamicImage taken = std::move(img);
  // The same rule holds one level up: the moved-from image reports no pixels, and so still passes
  // the storage check.
  EXPECT_EQ(img.width(), 0u);
  EXPECT_TRUE(validate_buffer(img));
  EXPECT_EQ(taken.width(), 2u);
}

TEST(RasterPixelTypes, SliceViewsCheckTheChannelCount) {
  const std::uint8_t samples[5] = {1, 2, 3, 4, 5};
  // Cut to different lengths below. A view requires exactly its channel count, so both a span that
  // is too long and one that is too short must fail.
  const std::span<const std::uint8_t> all(samples);
  EXPECT_EQ(Luma<std::uint8_t>::view(all.first(1))[0], 1);
  EXPECT_EQ(LumaA<std::uint8_t>::view(all.first(2))[1], 2);
  EXPECT_EQ(Rgb<std::uint8_t>::view(all.first(3))[2], 3);
  EXPECT_EQ(Rgba<std::uint8_t>::view(all.first(4))[3], 4);
  EXPECT_EQ(invariant_message([&] { Luma<std::uint8_t>::view(all.first(2)); }), "Luma expects 1 channel");
  EXPECT_EQ(invariant_message([&] { LumaA<std::uint8_t>::view(all.first(1)); }), "LumaA expects 2 channels");
  EXPECT_EQ(invariant_message([&] { Rgb<std::uint8_t>::view(all.first(4)); }), "Rgb expects 3 channels");
  EXPECT_EQ(invariant_message([&] { Rgba<std::uint8_t>::view(all); }), "Rgba expects 4 channels");
  float f[3] = {0.5f, 0.25f, 0.125f};
  // The view refers to the caller's floats rather than copying them, so the assignment is visible
  // in f.
  Rgb<float>::view_mut(std::span<float>(f))[1] = 1.0f;
  EXPECT_EQ(f[1], 1.0f);
  EXPECT_EQ(invariant_message([&] { Rgba<float>::view_mut(std::span<float>(f)); }), "Rgba expects 4 channels");
}

}  // namespace
}  // namespace mavrel::raster
