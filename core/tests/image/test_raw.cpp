/*
 * Checks the bytes an image gives out under its own mode or a requested one, the packing of
 * bilevel rows into bits, and transposes chosen by name. Small images are built directly as
 * records, so mode and storage can be made to disagree on purpose. Packing is held against a plain
 * bit-by-bit version. Transposes are followed from the recorded operation to the computed pixels,
 * with the cache checked in between to show that the work waits until the pixels are asked for.
 */
#include "image/raw.hpp"

#include <gtest/gtest.h>

#include <random>

#include "compute/materialized.hpp"

namespace mavrel::image {
namespace {

using raster::DynamicImage;

CoreImage raw_native(DynamicImage pixels, std::optional<std::string> mode = std::nullopt) {
  CoreImage::Native n;
  n.mode = std::move(mode);
  // The tag has to be read before the next line moves the pixels away.
  n.layout = layout_of(pixels.tag());
  n.pixels = std::make_shared<const DynamicImage>(std::move(pixels));
  return n;
}

CoreImage l16(std::vector<std::uint16_t> samples, std::uint32_t w, std::uint32_t h, const char* mode) {
  return raw_native(DynamicImage(*raster::L16Buffer::from_raw(w, h, {samples.begin(), samples.end()})),
                   std::string(mode));
}

CoreImage l8(std::vector<std::uint8_t> samples, std::uint32_t w, std::uint32_t h,
             std::optional<std::string> mode = std::nullopt) {
  return raw_native(DynamicImage(*raster::L8Buffer::from_raw(w, h, {samples.begin(), samples.end()})), std::move(mode));
}

// The bit-by-bit form of the bilevel packing.
Bytes pack_slowly(const Bytes& samples, std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return {};
  // Rounds up to whole bytes, since each row starts on a new byte: a width of 10 takes 2 bytes.
  const std::size_t r = (std::size_t{w} + 7) / 8;
  Bytes out(r * h, 0);
  // A row is packed only if all its samples are there. With 3 samples and a width of 2, row 1
  // would need 4, so it stays zero.
  for (std::size_t y = 0; y < h && (y + 1) * w <= samples.size(); ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // The leftmost pixel takes the highest bit: x = 0 sets 0x80 of byte 0, x = 9 sets 0x40 of
      // byte 1.
      if (samples[y * w + x] != 0) out[y * r + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
  return out;
}

TEST(RawBytes, SixteenBitByteOrders) {
  // 258 is 0x0102, so its two bytes differ and show the order: 02 01 with the low byte first, 01
  // 02 with the high byte first.
  const CoreImage img = l16({1, 258}, 2, 1, "I;16");
  EXPECT_EQ(*image_raw_bytes_for_mode(img, "I;16"), (Bytes{0x01, 0x00, 0x02, 0x01}));
  EXPECT_EQ(*image_raw_bytes_for_mode(img, "I;16L"), (Bytes{0x01, 0x00, 0x02, 0x01}));
  EXPECT_EQ(*image_raw_bytes_for_mode(img, "I;16B"), (Bytes{0x00, 0x01, 0x01, 0x02}));
  EXPECT_EQ(*image_raw_bytes(img), (Bytes{0x01, 0x00, 0x02, 0x01}));
  const CoreImage big = l16({258}, 1, 1, "I;16B");
  // Without a requested mode, the image's own mode decides the byte order.
  EXPECT_EQ(*image_raw_bytes(big), (Bytes{0x01, 0x02}));
  EXPECT_EQ(*tobytes_raw(big), (Bytes{0x01, 0x02}));
}

TEST(RawBytes, BilevelPackedOnlyForTheRawModeOne) {
  const CoreImage one = l8(Bytes(20, 255), 10, 2, "1");
  // Ten set pixels fill one byte and the top two bits of the next (0xC0); the six bits left over
  // are padding and stay zero.
  EXPECT_EQ(*image_raw_bytes_for_mode(one, "1"), (Bytes{0xFF, 0xC0, 0xFF, 0xC0}));
  EXPECT_EQ(*image_raw_bytes(one), Bytes(20, 255));  // unpacked
  EXPECT_EQ(*tobytes_raw(one), (Bytes{0xFF, 0xC0, 0xFF, 0xC0}));

  // "1" over storage other than 8-bit grey gives the plain bytes.
  const CoreImage rgb = raw_native(DynamicImage(raster::from_pixel_rgb8(1, 1, 1, 2, 3)));
  EXPECT_EQ(*image_raw_bytes_for_mode(rgb, "1"), (Bytes{1, 2, 3}));
  // A mode "1" record over RGB storage is unpacked through grey.
  const CoreImage odd = raw_native(DynamicImage(raster::from_pixel_rgb8(2, 1, 255, 255, 255)), std::string("1"));
  EXPECT_EQ(*image_raw_bytes(odd), (Bytes{255, 255}));
}

TEST(RawBytes, IndexedGivesIndicesWhateverTheMode) {
  CoreImage::Indexed ix;
  ix.indices = *raster::L8Buffer::from_raw(2, 1, {7, 9});
  ix.palette = {1, 2, 3};
  ix.cache = compute::new_materialized_cache();
  const CoreImage p(std::move(ix));
  // The requested mode neither looks up the palette nor packs bits, not even for "1", although the
  // indices are 8-bit samples like those of a grey image.
  EXPECT_EQ(*image_raw_bytes_for_mode(p, "RGB"), (Bytes{7, 9}));
  EXPECT_EQ(*image_raw_bytes_for_mode(p, "1"), (Bytes{7, 9}));
  EXPECT_EQ(*image_raw_bytes(p), (Bytes{7, 9}));
}

TEST(RawBytes, OtherModesGiveTheStoredSamples) {
  // The mode "I" does not fit this RGBA storage, and the storage wins: the four samples come out
  // untouched, and asking for "RGB" does not drop the alpha either.
  const CoreImage rgba = raw_native(DynamicImage(raster::from_pixel_rgba8(1, 1, 1, 2, 3, 4)), std::string("I"));
  EXPECT_EQ(*image_raw_bytes(rgba), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(*image_raw_bytes_for_mode(rgba, "RGB"), (Bytes{1, 2, 3, 4}));
  // I;16B on odd-length plain bytes leaves the last byte out.
  const CoreImage rgb = raw_native(DynamicImage(raster::from_pixel_rgb8(1, 1, 1, 2, 3)));
  EXPECT_EQ(*image_raw_bytes_for_mode(rgb, "I;16B"), (Bytes{2, 1}));
}

TEST(RawBytes, ComputationErrorsArePassedOn) {
  auto source = std::make_shared<EncodedSource>();
  // Takes the place of a decoder that fails. An encoded image gets its pixels through this
  // function, so the error first shows when bytes are asked for, and both calls must hand it on
  // with its message unchanged.
  source->fill_pixels = [](const EncodedSource&) -> CoreResult<SharedPixels> {
    return std::unexpected(CoreError::IOError("broken data stream"));
  };
  CoreImage::Encoded e;
  e.source = std::move(source);
  e.cache = compute::new_materialized_cache();
  const CoreImage img(std::move(e));
  EXPECT_EQ(image_raw_bytes(img).error().message(), "broken data stream");
  EXPECT_EQ(image_raw_bytes_for_mode(img, "L").error().message(), "broken data stream");
}

TEST(PackBilevelRows, EdgeCases) {
  // Without width or height there are no rows to pack, so the samples given are ignored.
  EXPECT_TRUE(pack_bilevel_rows(Bytes(4, 1), 0, 4).empty());
  EXPECT_TRUE(pack_bilevel_rows(Bytes(4, 1), 4, 0).empty());
  // Any non-zero sample sets its bit.
  EXPECT_EQ(pack_bilevel_rows(Bytes{1, 0, 2, 0, 0, 0, 0, 0, 128}, 9, 1), (Bytes{0xA0, 0x80}));
  // Rows the samples do not reach stay zero.
  EXPECT_EQ(pack_bilevel_rows(Bytes{255, 255, 255}, 2, 3), (Bytes{0xC0, 0x00, 0x00}));
}

TEST(PackBilevelRows, WordStepsMatchBitByBit) {
  // The fixed seed gives the same samples on every run, so a mismatch can be repeated.
  std::mt19937 rng(7);
  // The widths lie on and next to multiples of 8, up to 64, where steps over several samples at
  // once have to hand over to the leftover ones. Three rows also show that each row starts on its
  // own byte.
  for (std::uint32_t w : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u}) {
    for (std::uint32_t h : {1u, 3u}) {
      Bytes samples(std::size_t{w} * h);
      // About a third of the samples are forced to zero, as random bytes alone would almost never
      // be. The others take arbitrary values, so a test for 255 or for a single bit would not
      // pass.
      for (auto& s : samples) s = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng());
      EXPECT_EQ(pack_bilevel_rows(samples, w, h), pack_slowly(samples, w, h)) << w << "x" << h;
    }
  }
}

TEST(TransposeMethodByName, NamesAndRefusal) {
  using M = compute::TransposeMethod;
  EXPECT_EQ(*transpose_method_by_name("FLIP_LEFT_RIGHT"), M::FlipLeftRight);
  EXPECT_EQ(*transpose_method_by_name("ROTATE_270"), M::Rotate270);
  EXPECT_EQ(*transpose_method_by_name("TRANSVERSE"), M::Transverse);
  // Names are matched with their case: ROTATE_90 is known, this one is not.
  const auto bad = transpose_method_by_name("rotate_90");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::ValueError);
  EXPECT_EQ(bad.error().message(),
            "Unknown transpose method: rotate_90. Use FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM, ROTATE_90, ROTATE_180, "
            "ROTATE_270, TRANSPOSE, or TRANSVERSE.");
}

TEST(TransposeByMethodName, AppendsTheNamedTransposeWithoutComputing) {
  using M = compute::TransposeMethod;
  // 3 × 2 grey: 1 2 3 / 4 5 6.
  const CoreImage source = l8({1, 2, 3, 4, 5, 6}, 3, 2, std::string("L"));
  struct Case {
    const char* name;
    M method;
    std::uint32_t w, h;
    Bytes bytes;
  };
  // Six different samples in a shape that is not square tell all seven methods apart. ROTATE_90
  // turns counter-clockwise: the right column 3 6 becomes the top row. The quarter turns and both
  // diagonal flips change 3 x 2 into 2 x 3.
  const Case cases[] = {
      {"FLIP_LEFT_RIGHT", M::FlipLeftRight, 3, 2, {3, 2, 1, 6, 5, 4}},
      {"FLIP_TOP_BOTTOM", M::FlipTopBottom, 3, 2, {4, 5, 6, 1, 2, 3}},
      {"ROTATE_90", M::Rotate90, 2, 3, {3, 6, 2, 5, 1, 4}},
      {"ROTATE_180", M::Rotate180, 3, 2, {6, 5, 4, 3, 2, 1}},
      {"ROTATE_270", M::Rotate270, 2, 3, {4, 1, 5, 2, 6, 3}},
      {"TRANSPOSE", M::Transpose, 2, 3, {1, 4, 2, 5, 3, 6}},
      {"TRANSVERSE", M::Transverse, 2, 3, {6, 3, 5, 2, 4, 1}},
  };
  for (const Case& c : cases) {
    auto out = transpose_by_method_name(source, c.name);
    ASSERT_TRUE(out.has_value()) << c.name;
    const auto* pipeline = out->get_if<CoreImage::Pipeline>();
    ASSERT_NE(pipeline, nullptr) << c.name;
    ASSERT_NE(pipeline->ops, nullptr);
    EXPECT_EQ(pipeline->ops->count, 1u);
    ASSERT_TRUE(pipeline->ops->op.has_value());
    const auto* t = pipeline->ops->op->get_if<compute::ImageOp::Transpose>();
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->method, c.method) << c.name;
    ASSERT_NE(pipeline->cache, nullptr);
    // This has to come before the call to pixels() below, which computes the result.
    EXPECT_FALSE(pipeline->cache->is_filled()) << c.name << " computed its pixels early";

    auto px = out->pixels();
    ASSERT_TRUE(px.has_value()) << px.error().text();
    EXPECT_EQ((*px)->width(), c.w) << c.name;
    EXPECT_EQ((*px)->height(), c.h) << c.name;
    const auto b = (*px)->as_bytes();
    EXPECT_EQ(Bytes(b.begin(), b.end()), c.bytes) << c.name;
  }
}

TEST(TransposeByMethodName, UnknownNameLeavesNoOperation) {
  const CoreImage source = l8({1, 2}, 2, 1);
  // A trailing space is enough for a refusal, as names are not trimmed, and the message repeats
  // the name just as it was given.
  for (const char* name : {"rotate_90", "ROTATE_90 ", "", "ROTATE_45"}) {
    auto out = transpose_by_method_name(source, name);
    ASSERT_FALSE(out.has_value()) << name;
    EXPECT_EQ(out.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(out.error().message(), std::string("Unknown transpose method: ") + name +
                                         ". Use FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM, ROTATE_90, ROTATE_180, "
                                         "ROTATE_270, TRANSPOSE, or TRANSVERSE.");
  }
}

}  // namespace
}  // namespace mavrel::image
