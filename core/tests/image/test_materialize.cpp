/*
 * Checks how decoded rasters become in-memory images and how image records give their pixels.
 * decoded_to_dynamic_image unpacks, carries over or refuses a raster according to its layout,
 * colour type and byte count, and map_codec_error turns codec failures into core errors. The later
 * tests set two routes against each other: pixels(), which keeps its result for later calls, and
 * CoreImage::materialize, which computes again each time and leaves the caches empty. Opened
 * images that share one source also share its decoding, so the order of calls matters when a test
 * looks at those cells.
 */
#include "image/materialize.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <vector>

#include "codecs/encode.hpp"
#include "image/image.hpp"
#include "image/front/lazy.hpp"

namespace mavrel::image {
namespace {

using codecs::CodecColorType;
using codecs::CodecError;
using codecs::DecodedImage;
using compute::ImageOp;
using raster::DynamicImage;
using raster::DynamicTag;

// Nothing is checked here, so a case can pair a layout with the wrong colour type or byte count on
// purpose. The palette stays unset.
DecodedImage raster_of(PixelLayout layout, CodecColorType type, std::uint32_t w, std::uint32_t h, Bytes pixels) {
  DecodedImage d;
  d.layout = layout;
  d.color_type = type;
  d.width = w;
  d.height = h;
  d.pixels = std::move(pixels);
  return d;
}

std::vector<std::uint8_t> pixel_bytes(const DynamicImage& image) {
  const auto b = image.as_bytes();
  return {b.begin(), b.end()};
}

TEST(DecodedRasters, PackedBilevelRowsAreUnpacked) {
  // Each packed row starts on a new byte, so 10 pixels take 2 bytes and two rows take 4. 0xFF and
  // 0xC0 hold ten set bits from the high end down; the last six bits of the second byte are
  // padding and must not become pixels.
  auto image = decoded_to_dynamic_image(raster_of(PixelLayout::L1, CodecColorType::L8, 10, 2, {0xFF, 0xC0, 0, 0}));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->tag(), DynamicTag::ImageLuma8);
  std::vector<std::uint8_t> expected(10, 255);
  // The first row is ten 255s; growing the vector to 20 adds ten zeros for the second row.
  expected.resize(20, 0);
  EXPECT_EQ(pixel_bytes(*image), expected);

  // 0xA0 is 1010 0000 in binary, so the first three pixels are on, off, on. Reading from the low
  // bit would give three zeros.
  auto alternate = decoded_to_dynamic_image(raster_of(PixelLayout::L1, CodecColorType::L8, 3, 1, {0xA0}));
  ASSERT_TRUE(alternate);
  EXPECT_EQ(pixel_bytes(*alternate), (std::vector<std::uint8_t>{255, 0, 255}));

  // Two bytes cover only the first of the two rows, and the missing row is an error, not filled
  // with zeros.
  auto short_rows = decoded_to_dynamic_image(raster_of(PixelLayout::L1, CodecColorType::L8, 10, 2, {0xFF, 0xC0}));
  ASSERT_FALSE(short_rows);
  EXPECT_EQ(short_rows.error().kind(), CoreError::Kind::DimensionError);
  EXPECT_EQ(short_rows.error().message(), "invalid packed bilevel buffer");
}

TEST(DecodedRasters, IndexedAndFourByteLayouts) {
  Bytes sixteen(16);
  // The values 0, 3, up to 45 all differ, so a lost or swapped byte shows. The same 16 bytes serve
  // as 4 by 4 indices and, below, as 2 by 2 pixels of four bytes.
  for (std::size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = static_cast<std::uint8_t>(i * 3);
  auto indices = decoded_to_dynamic_image(raster_of(PixelLayout::P8, CodecColorType::L8, 4, 4, sixteen));
  ASSERT_TRUE(indices);
  EXPECT_EQ(indices->tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(pixel_bytes(*indices), sixteen);
  auto short_indices = decoded_to_dynamic_image(
      raster_of(PixelLayout::P8, CodecColorType::L8, 4, 4, Bytes(sixteen.begin(), sixteen.end() - 1)));
  ASSERT_FALSE(short_indices);
  EXPECT_EQ(short_indices.error().message(), "invalid indexed buffer");

  // These layouts travel as raw bytes in an RGBA buffer, so the tag does not tell how to read them
  // and the layout must be kept beside it. The colour type is L32F even for I32 and Cmyk8, which
  // shows that the layout alone picks this path.
  for (PixelLayout layout : {PixelLayout::F32, PixelLayout::I32, PixelLayout::Cmyk8}) {
    auto four = decoded_to_dynamic_image(raster_of(layout, CodecColorType::L32F, 2, 2, sixteen));
    ASSERT_TRUE(four);
    EXPECT_EQ(four->tag(), DynamicTag::ImageRgba8);
    EXPECT_EQ(pixel_bytes(*four), sixteen);
    auto short_four = decoded_to_dynamic_image(raster_of(layout, CodecColorType::L32F, 2, 2, Bytes(15)));
    ASSERT_FALSE(short_four);
    EXPECT_EQ(short_four.error().kind(), CoreError::Kind::DimensionError);
    EXPECT_EQ(short_four.error().message(), "invalid four-byte buffer");
  }
}

TEST(DecodedRasters, DirectColourLayouts) {
  auto l16 = decoded_to_dynamic_image(raster_of(PixelLayout::L16, CodecColorType::L16, 1, 1, {0x01, 0x02}));
  ASSERT_TRUE(l16);
  ASSERT_EQ(l16->tag(), DynamicTag::ImageLuma16);
  // With the low byte first, 0x01 and 0x02 make 0x0201, which is 513; the other order would give
  // 258.
  EXPECT_EQ(l16->get_if<raster::L16Buffer>()->samples()[0], 513);

  // Floats are read little-endian; a trailing partial group is dropped.
  Bytes floats;
  for (float f : {0.25f, 1.0f, -2.0f}) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    // Shifting writes the low byte first whatever the byte order of the host.
    for (int i = 0; i < 4; ++i) floats.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  floats.push_back(0xAB);
  auto rgbf = decoded_to_dynamic_image(raster_of(PixelLayout::Rgb32F, CodecColorType::Rgb32F, 1, 1, floats));
  ASSERT_TRUE(rgbf);
  const auto samples = rgbf->get_if<raster::Rgb32FBuffer>()->samples();
  EXPECT_EQ(std::vector<float>(samples.begin(), samples.end()), (std::vector<float>{0.25f, 1.0f, -2.0f}));

  // One RGB pixel needs three bytes. The fourth is dropped without an error, so the length is a
  // minimum here.
  auto rgb = decoded_to_dynamic_image(raster_of(PixelLayout::Rgb8, CodecColorType::Rgb8, 1, 1, {1, 2, 3, 4}));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(pixel_bytes(*rgb), (std::vector<std::uint8_t>{1, 2, 3}));

  DecodedImage with_palette = raster_of(PixelLayout::L8, CodecColorType::L8, 1, 1, {0});
  // The one byte is enough for an L8 pixel, so the palette alone causes the refusal.
  with_palette.palette = codecs::IndexedPalette{{1, 2, 3}, {}};
  // The rows cover an unexpected palette, a colour type that disagrees with the layout, and too
  // little data: Rgb16 needs 6 bytes and gets 5, La8 at 2 by 1 needs 4 and gets 3. All give a
  // ValueError naming the layout, unlike the DimensionError of the packed and four-byte paths.
  const struct {
    const char* label;
    DecodedImage raster;
    const char* message;
  } refused[] = {
      {"palette on L8", with_palette, "unsupported decoded mode L8"},
      {"other colour type", raster_of(PixelLayout::Rgb8, CodecColorType::Rgba8, 1, 1, {1, 2, 3, 4}),
       "unsupported decoded mode Rgb8"},
      {"CMYK colour type", raster_of(PixelLayout::Rgba8, CodecColorType::Cmyk8, 1, 1, {1, 2, 3, 4}),
       "unsupported decoded mode Rgba8"},
      {"too few 16-bit samples", raster_of(PixelLayout::Rgb16, CodecColorType::Rgb16, 1, 1, {1, 2, 3, 4, 5}),
       "unsupported decoded mode Rgb16"},
      {"too few bytes", raster_of(PixelLayout::La8, CodecColorType::La8, 2, 1, {1, 2, 3}),
       "unsupported decoded mode La8"},
  };
  for (const auto& c : refused) {
    auto out = decoded_to_dynamic_image(c.raster);
    ASSERT_FALSE(out) << c.label;
    EXPECT_EQ(out.error().kind(), CoreError::Kind::ValueError) << c.label;
    EXPECT_EQ(out.error().message(), c.message) << c.label;
  }
}

TEST(DecodedRasters, CodecErrorsBecomeCoreErrors) {
  const CoreError unknown = map_codec_error(CodecError::unknown_format());
  EXPECT_EQ(unknown.kind(), CoreError::Kind::UnidentifiedImageError);
  EXPECT_EQ(unknown.message(), "memory");
  // The codec's own detail, "bad chunk", does not reach the message, which is a fixed text.
  const CoreError malformed = map_codec_error(CodecError::malformed(codecs::ImageFormat::Png, "bad chunk"));
  EXPECT_EQ(malformed.kind(), CoreError::Kind::IOError);
  EXPECT_EQ(malformed.message(), "cannot load this image");
  const CodecError limit = CodecError::need_more_data(codecs::ImageFormat::Gif, 12);
  const CoreError other = map_codec_error(limit);
  EXPECT_EQ(other.kind(), CoreError::Kind::ImageError);
  // This kind carries the whole codec error, so its format and details can still be read from the
  // core error.
  EXPECT_EQ(other.codec_error(), limit);
}

TEST(IndexedPixels, AreTheIndices) {
  CoreImage::Indexed ix;
  ix.indices = *raster::L8Buffer::from_raw(1, 1, {3});
  // Twelve bytes are four entries, so index 3 is the last valid one. The pixel must come out as 3,
  // not as the palette's colour value 7.
  ix.palette = Bytes(12, 7);
  ix.cache = compute::new_materialized_cache();
  const CoreImage p(std::move(ix));
  auto px = p.pixels();
  ASSERT_TRUE(px);
  EXPECT_EQ((*px)->tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(pixel_bytes(**px), (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(p.pixels()->get(), px->get());  // stored once, shared afterwards
}

// A small PNG written by the codec package's own encoder.
Bytes png_file() {
  DecodedImage d = raster_of(PixelLayout::Rgb8, CodecColorType::Rgb8, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  auto encoded = codecs::encode_with_defaults(d, codecs::ImageFormat::Png);
  // ASSERT macros work only in functions returning void, so a failed encoding throws, which fails
  // the calling test.
  if (!encoded) throw std::runtime_error(encoded.error().fmt());
  return Bytes(encoded->begin(), encoded->end());
}

CoreImage opened_image(std::shared_ptr<const EncodedSource> source) {
  CoreImage::Encoded e;
  // Read before the pointer is moved on the next line; after the move `source` is null.
  e.info = source->info;
  e.source = std::move(source);
  e.cache = compute::new_materialized_cache();
  e.format = codecs::ImageFormat::Png;
  return CoreImage(std::move(e));
}

std::shared_ptr<EncodedSource> source_of(Bytes file) {
  auto source = std::make_shared<EncodedSource>();
  source->bytes = std::make_shared<const Bytes>(std::move(file));
  source->format = codecs::ImageFormat::Png;
  // Written by hand, so it has to agree with what png_file() encodes. No fill_pixels hook is set,
  // which leaves the pixels to be decoded from the bytes.
  codecs::CoreImageInfo header;
  header.width = 2;
  header.height = 2;
  header.format = codecs::ImageFormat::Png;
  header.layout = PixelLayout::Rgb8;
  source->info = header;
  return source;
}

TEST(OpenedPixels, DecodeOncePerSourceThroughTheCodecs) {
  const auto source = source_of(png_file());
  // Each image gets its own cache, so the only thing the two can share is the decoding held by the
  // source.
  const CoreImage a = opened_image(source);
  const CoreImage b = opened_image(source);
  auto pa = a.pixels();
  ASSERT_TRUE(pa) << pa.error().text();
  EXPECT_EQ(pixel_bytes(**pa), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_TRUE(source->decoded.is_filled());
  const auto* decoded = source->decoded.peek();
  auto pb = b.pixels();
  ASSERT_TRUE(pb);
  EXPECT_EQ(source->decoded.peek(), decoded);  // the second image reused the decoding
  EXPECT_EQ(**pb, **pa);

  // Bytes that do not decode as the recorded format.
  const CoreImage broken = opened_image(source_of(Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0}));
  // The data is the PNG signature and two more bytes, too short for even one chunk.
  auto failed = broken.pixels();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().kind(), CoreError::Kind::InternalError);
  // Asking again must give the same error; a failed load does not turn into an empty image.
  EXPECT_EQ(broken.pixels().error().text(), failed.error().text());
}

TEST(Materialize, EvaluatesAfreshAndFillsNoCell) {
  const auto source = source_of(png_file());
  const CoreImage file = opened_image(source);
  const CoreImage lazy = file.apply_op(ImageOp::Mirror{}).apply_op(ImageOp::Invert{});
  // Both operations sit in one chain directly over the opened file, which is why p.parent is the
  // Encoded record. The reference is valid only while `lazy` lives.
  const auto& p = *lazy.get_if<CoreImage::Pipeline>();

  auto first = CoreImage::materialize(p);
  ASSERT_TRUE(first) << first.error().text();
  // The same pipeline handed over in parts must give equal pixels in a separate buffer, which
  // shows that neither call reused the other's result.
  auto second = CoreImage::materialize(*p.parent, *flatten_op_chain(p.ops), p.mode, p.requested_backend, p.palette,
                                       p.palette_alpha);
  ASSERT_TRUE(second);
  EXPECT_EQ(**first, **second);
  EXPECT_NE(first->get(), second->get());
  // The first row, 1 2 3 and 4 5 6, is mirrored to 4 5 6 and 1 2 3, then each value is taken from
  // 255: 251 250 249 and 254 253 252.
  EXPECT_EQ(pixel_bytes(**first), (std::vector<std::uint8_t>{251, 250, 249, 254, 253, 252, 245, 244, 243, 248, 247, 246}));

  // These cells have to be checked before pixels() is called below, since that route may fill
  // them.
  EXPECT_FALSE(source->decoded.is_filled());
  EXPECT_FALSE(p.cache->is_filled());
  EXPECT_FALSE(p.parent->get_if<CoreImage::Encoded>()->cache->is_filled());

  // Through a pipeline parent, and the same answer as the cached way.
  const CoreImage nested = lazy.apply_op(ImageOp::Solarize{0});
  // Runs before pixels(), so it cannot be returning a stored result.
  auto fresh = CoreImage::materialize(*nested.get_if<CoreImage::Pipeline>());
  ASSERT_TRUE(fresh);
  auto cached = nested.pixels();
  ASSERT_TRUE(cached);
  EXPECT_EQ(**fresh, **cached);

  // A pipeline whose parent is itself a pipeline (a palette image).
  CoreImage::Indexed ix;
  ix.indices = *raster::L8Buffer::from_raw(2, 1, {0, 1});
  ix.palette = {10, 11, 12, 20, 21, 22};
  ix.cache = compute::new_materialized_cache();
  const CoreImage colour = CoreImage(std::move(ix)).apply_op(ImageOp::Mirror{}).apply_op(ImageOp::Invert{});
  // For a palette image the inversion starts a new pipeline over the mirrored one instead of
  // joining its chain, as it did for the PNG.
  ASSERT_NE(colour.get_if<CoreImage::Pipeline>()->parent->get_if<CoreImage::Pipeline>(), nullptr);
  auto expanded = CoreImage::materialize(*colour.get_if<CoreImage::Pipeline>());
  ASSERT_TRUE(expanded) << expanded.error().text();
  // Mirroring turns the indices 0 1 into 1 0. Entry 1 is 20 21 22, inverted to 235 234 233, and
  // entry 0 is 10 11 12, inverted to 245 244 243.
  EXPECT_EQ(pixel_bytes(**expanded), (std::vector<std::uint8_t>{235, 234, 233, 245, 244, 243}));
  // The parent pipeline is evaluated on the way, yet its result is not stored in its cache.
  EXPECT_FALSE(colour.get_if<CoreImage::Pipeline>()->parent->get_if<CoreImage::Pipeline>()->cache->is_filled());

}

}  // namespace
}  // namespace mavrel::image
