/*
 * Pins down the in-memory form of a decoded raster: the facts tied to each pixel layout, the
 * length, colour type and palette checks, and the outcome object that wraps either an image or an
 * error. Most cases build an image with decoded_raster, which stores whatever it is given, and
 * pass it to the local validate helper, which turns the result into a string so that one table can
 * hold successes and refusals. Refusals are compared as whole texts, so their wording is part of
 * what is fixed. The tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "codecs/decoded.hpp"
#include "support/invariant.hpp"

using namespace mavrel::codecs;

namespace {

// The byte count is separate from the dimensions and layout so that a case can ask for a buffer
// that disagrees with them; nothing is checked here. `fill` sets every byte, which is how a P8
// raster full of index 255 is made.
DecodedImage decoded_raster(PixelLayout layout, CodecColorType type, std::uint32_t width, std::uint32_t height,
                    std::size_t bytes, std::uint8_t fill = 0) {
  DecodedImage image;
  image.layout = layout;
  image.color_type = type;
  image.width = width;
  image.height = height;
  image.pixels.assign(bytes, fill);
  return image;
}

// "" for success, else the error's display text.
std::string validate(const DecodedImage& image) {
  auto r = validate_decoded_raster(image);
  if (r) return "";
  // Validation knows neither the file format nor the operation, so its refusals carry none of that
  // context and say "image" where a format name could stand. These are EXPECTs, so the text is
  // still returned and compared if one of them fails.
  EXPECT_EQ(r.error().format(), std::nullopt);
  EXPECT_EQ(r.error().stage(), std::nullopt);
  EXPECT_EQ(r.error().offset(), std::nullopt);
  EXPECT_EQ(r.error().identity(), nullptr);
  return r.error().fmt();
}

constexpr const char* DISAGREE = "invalid image dimensions: decoded dimensions and pixel byte length do not agree";
constexpr const char* MISMATCH = "invalid image parameter: decoded color type does not match its byte mode";
// The shape test below expects this same text from check_palette_shape, so the validator and the
// shape rule have to report a malformed palette alike.
constexpr const char* BAD_PALETTE = "invalid image parameter: invalid indexed palette";

}  // namespace

TEST(PixelLayoutFacts, TableOfLayouts) {
  // A `bpp` of 0 marks L1, whose pixels are smaller than a byte; the loop below picks a different
  // size and length for it.
  struct Row {
    PixelLayout layout;
    const char* name;
    std::size_t bpp;
    CodecColorType type;
  };
  const Row rows[] = {
      {PixelLayout::L1, "L1", 0, CodecColorType::L8},
      {PixelLayout::P8, "P8", 1, CodecColorType::L8},
      {PixelLayout::L8, "L8", 1, CodecColorType::L8},
      {PixelLayout::La8, "La8", 2, CodecColorType::La8},
      {PixelLayout::Rgb8, "Rgb8", 3, CodecColorType::Rgb8},
      {PixelLayout::Rgba8, "Rgba8", 4, CodecColorType::Rgba8},
      {PixelLayout::Cmyk8, "Cmyk8", 4, CodecColorType::Cmyk8},
      {PixelLayout::L16, "L16", 2, CodecColorType::L16},
      {PixelLayout::La16, "La16", 4, CodecColorType::La16},
      {PixelLayout::Rgb16, "Rgb16", 6, CodecColorType::Rgb16},
      {PixelLayout::Rgba16, "Rgba16", 8, CodecColorType::Rgba16},
      {PixelLayout::Rgb32F, "Rgb32F", 12, CodecColorType::Rgb32F},
      {PixelLayout::Rgba32F, "Rgba32F", 16, CodecColorType::Rgba32F},
      {PixelLayout::F32, "F32", 4, CodecColorType::L32F},
      {PixelLayout::I32, "I32", 4, CodecColorType::L32I},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    // The rows must stay in enumerator order, because each layout's numeric value is compared with
    // its index. Inserting or reordering a layout therefore fails here.
    EXPECT_EQ(static_cast<std::size_t>(r.layout), i);
    EXPECT_EQ(layout_name(r.layout), r.name);
    EXPECT_EQ(layout_bytes_per_pixel(r.layout), r.bpp) << r.name;
    EXPECT_EQ(layout_color_type(r.layout), r.type) << r.name;
    // Each layout validates with its own colour type and exact length.
    const std::size_t len = r.bpp == 0 ? 2 * 2 : 3 * 2 * r.bpp;
    // L1 is tried at 9x2: nine one-bit pixels need 2 bytes a row, so 2 * 2 = 4 bytes. The others
    // use 3x2, so Rgb16 for example needs 3 * 2 * 6 = 36 bytes.
    EXPECT_EQ(validate(decoded_raster(r.layout, r.type, r.bpp == 0 ? 9 : 3, 2, len)), "") << r.name;
  }
}

TEST(CodecColorTypeNames, DebugNames) {
  // The position in this list is the enumerator's value. It is shorter than the layout table
  // because L1, P8 and L8 share the colour type L8.
  const char* names[] = {"L8",    "La8",    "Rgb8",    "Rgba8", "Cmyk8", "L16", "La16",
                         "Rgb16", "Rgba16", "Rgb32F", "Rgba32F", "L32F", "L32I"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(color_type_name(static_cast<CodecColorType>(i)), names[i]);
  }
}

TEST(RasterByteLength, PackedRowsAndOverflow) {
  // Rows are rounded up to whole bytes one at a time: (9 + 7) / 8 = 2 bytes, times 2 rows, is 4,
  // whereas packing all 18 bits together would give 3. A width of 8 fills its byte exactly, so 3
  // rows take 3 bytes.
  EXPECT_EQ(raster_byte_length(PixelLayout::L1, 9, 2), std::optional<std::uint64_t>(4));
  EXPECT_EQ(raster_byte_length(PixelLayout::L1, 8, 3), std::optional<std::uint64_t>(3));
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  // (2^32 - 1 + 7) / 8 = 2^29 bytes per row, without wrapping in 32 bits.
  EXPECT_EQ(raster_byte_length(PixelLayout::L1, big, 1), std::optional<std::uint64_t>(std::uint64_t{1} << 29));
  // Sixteen bytes for each of nearly 2^64 pixels does not fit in 64 bits, so there is no value. At
  // one byte per pixel the product is 2^64 - 2^33 + 1, which just fits and must be returned
  // exactly.
  EXPECT_EQ(raster_byte_length(PixelLayout::Rgba32F, big, big), std::nullopt);
  EXPECT_EQ(raster_byte_length(PixelLayout::L8, big, big), std::optional<std::uint64_t>(std::uint64_t{big} * big));
}

TEST(ValidateDecodedRaster, LengthsAndDimensions) {
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    DecodedImage image;
    std::string expected;
  };
  // The length must match exactly, so 13 bytes are refused for a 2x2 Rgb8 raster just as 11 are.
  // The 18-byte L1 case holds one byte per pixel, which does not pass for packed rows. A zero side
  // is refused although the empty buffer equals the computed length of 0.
  const Case cases[] = {
      {decoded_raster(PixelLayout::L1, CodecColorType::L8, 9, 2, 4), ""},
      {decoded_raster(PixelLayout::L1, CodecColorType::L8, 9, 2, 3), DISAGREE},
      {decoded_raster(PixelLayout::L1, CodecColorType::L8, 9, 2, 18), DISAGREE},
      {decoded_raster(PixelLayout::Rgb8, CodecColorType::Rgb8, 2, 2, 12), ""},
      {decoded_raster(PixelLayout::Rgb8, CodecColorType::Rgb8, 2, 2, 11), DISAGREE},
      {decoded_raster(PixelLayout::Rgb8, CodecColorType::Rgb8, 2, 2, 13), DISAGREE},
      {decoded_raster(PixelLayout::L8, CodecColorType::L8, 0, 5, 0), DISAGREE},
      {decoded_raster(PixelLayout::L8, CodecColorType::L8, 5, 0, 0), DISAGREE},
      {decoded_raster(PixelLayout::Rgba32F, CodecColorType::Rgba32F, big, big, 0),
       "invalid image dimensions: decoded pixel byte length overflows"},
      // Length is checked before the colour type.
      {decoded_raster(PixelLayout::Rgb8, CodecColorType::L8, 2, 2, 11), DISAGREE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate(c.image), c.expected) << layout_name(c.image.layout) << " " << c.image.width << "x"
                                             << c.image.height << " " << c.image.pixels.size();
  }
}

TEST(ValidateDecodedRaster, ColorTypeMustMatchLayout) {
  // The rasters in this test have the right length for their layout, so a mismatch can only come
  // from the colour type. Length alone could not catch some of them: La16 and Rgba8 both take 4
  // bytes per pixel.
  EXPECT_EQ(validate(decoded_raster(PixelLayout::F32, CodecColorType::L32F, 1, 1, 4)), "");
  EXPECT_EQ(validate(decoded_raster(PixelLayout::F32, CodecColorType::L8, 1, 1, 4)), MISMATCH);
  EXPECT_EQ(validate(decoded_raster(PixelLayout::I32, CodecColorType::L32F, 1, 1, 4)), MISMATCH);
  EXPECT_EQ(validate(decoded_raster(PixelLayout::P8, CodecColorType::L8, 1, 1, 1)), "");
  EXPECT_EQ(validate(decoded_raster(PixelLayout::P8, CodecColorType::Rgb8, 1, 1, 1)), MISMATCH);
  EXPECT_EQ(validate(decoded_raster(PixelLayout::L1, CodecColorType::L8, 1, 1, 1)), "");
  EXPECT_EQ(validate(decoded_raster(PixelLayout::L1, CodecColorType::La8, 1, 1, 1)), MISMATCH);
  EXPECT_EQ(validate(decoded_raster(PixelLayout::La16, CodecColorType::Rgba8, 1, 1, 4)), MISMATCH);
}

TEST(ValidateDecodedRaster, Palettes) {
  auto with_palette = [](PixelLayout layout, std::vector<std::uint8_t> pixels, std::size_t rgb,
                         std::size_t alpha) {
    // The width is read from `pixels` here, before the next statement moves the vector away. The
    // image is one row high, so its length always agrees and only the palette rules are left to
    // decide.
    DecodedImage image = decoded_raster(layout, CodecColorType::L8, static_cast<std::uint32_t>(pixels.size()), 1, 0);
    image.pixels = std::move(pixels);
    // Filling the struct directly bypasses IndexedPalette::create, which would refuse the
    // malformed shapes before they could reach the validator.
    image.palette = IndexedPalette{std::vector<std::uint8_t>(rgb, 7), std::vector<std::uint8_t>(alpha, 9)};
    return image;
  };
  EXPECT_EQ(validate(with_palette(PixelLayout::L8, {0}, 6, 0)),
            "invalid image parameter: only indexed images may carry a palette");
  // Six RGB bytes make two entries, so indices 0 and 1 pass while the 2 in the next case is out of
  // range.
  EXPECT_EQ(validate(with_palette(PixelLayout::P8, {0, 1}, 6, 0)), "");
  EXPECT_EQ(validate(with_palette(PixelLayout::P8, {0, 1, 2, 0}, 6, 0)),
            "invalid image parameter: palette index is outside the retained palette");
  EXPECT_EQ(validate(with_palette(PixelLayout::P8, {255}, 768, 256)), "");
  // A shape error of the palette is reported before any index is examined.
  EXPECT_EQ(validate(with_palette(PixelLayout::P8, {200}, 3, 2)), BAD_PALETTE);
  // A palette that is present but empty is a shape error, unlike having no palette at all, which
  // the last case accepts.
  EXPECT_EQ(validate(with_palette(PixelLayout::P8, {0}, 0, 0)), BAD_PALETTE);
  // Without a palette, indices are not examined.
  EXPECT_EQ(validate(decoded_raster(PixelLayout::P8, CodecColorType::L8, 2, 1, 2, 255)), "");
}

TEST(IndexedPalette, ShapeRule) {
  struct Case {
    std::size_t rgb;
    std::size_t alpha;
    bool ok;
  };
  // The RGB length must be a non-zero multiple of 3 and at most 768, with no more alpha bytes than
  // entries. 769 and 770 fail the multiple; 771 passes it but would make 257 entries. With 30 RGB
  // bytes there are 10 entries, so 10 alpha bytes pass and 11 do not.
  const Case cases[] = {{0, 0, false},   {769, 0, false}, {771, 0, false}, {770, 0, false}, {3, 2, false},
                        {4, 0, false},   {3, 0, true},    {3, 1, true},    {768, 256, true}, {768, 257, false},
                        {771, 257, false}, {30, 10, true}, {30, 11, false}};
  for (const auto& c : cases) {
    auto shape = check_palette_shape(c.rgb, c.alpha);
    auto made = IndexedPalette::create(std::vector<std::uint8_t>(c.rgb, 1), std::vector<std::uint8_t>(c.alpha, 2));
    EXPECT_EQ(shape.has_value(), c.ok) << c.rgb << "/" << c.alpha;
    EXPECT_EQ(made.has_value(), c.ok) << c.rgb << "/" << c.alpha;
    if (c.ok) {
      // On success the shape check yields the number of entries, not the byte length: 768 gives
      // 256.
      EXPECT_EQ(*shape, c.rgb / 3);
      EXPECT_EQ(made->entry_count(), c.rgb / 3);
      EXPECT_EQ(made->rgb.size(), c.rgb);
      EXPECT_EQ(made->alpha.size(), c.alpha);
    } else {
      EXPECT_EQ(shape.error().fmt(), BAD_PALETTE);
      EXPECT_EQ(made.error().debug(),
                "Parameter { format: None, message: \"invalid indexed palette\", stage: None, offset: None, "
                "identity: None }");
    }
  }
}

TEST(DecodedImage, DefaultsAreEmpty) {
  const DecodedImage image;
  EXPECT_TRUE(image.pixels.empty());
  EXPECT_TRUE(image.unrecognised_segments.empty());
  EXPECT_TRUE(image.kept_segments.empty());
  EXPECT_FALSE(image.palette.has_value());
  EXPECT_EQ(image.metadata, ImageMetadata{});
  EXPECT_FALSE(image.metadata.frame_delays.has_value());
  EXPECT_FALSE(image.metadata.color.icc_profile.has_value());
  EXPECT_FALSE(image.metadata.loop_count.has_value());
  EXPECT_FALSE(image.byte_order.has_value());
  EXPECT_FALSE(image.transparency.has_value());
  EXPECT_FALSE(image.hotspot.has_value());
}

TEST(DecodedImage, CollectionsAreReplacedAndCopiesAreDeep) {
  DecodedImage image = decoded_raster(PixelLayout::Rgba8, CodecColorType::Rgba8, 1, 1, 4);
  // This entry must be gone at the end: with_metadata_chunks replaces the list instead of
  // appending, so only the tEXt segment is left.
  image.kept_segments.push_back({{'o', 'l', 'd', '!'}, {1}});
  ColorMetadata color;
  color.icc_profile = IccProfile{{'s', 'R', 'G', 'B'}, {0, 0x78, 0x9C}};
  color.gamma = 45455;
  color.chromaticities = std::array<std::uint32_t, 8>{31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
  color.srgb_intent = 0;
  DecodedImage done = std::move(image)
                          .with_unknown_chunks({{{'p', 'r', 'V', 't'}, {1, 2}, 1}})
                          .with_metadata_chunks({{{'t', 'E', 'X', 't'}, {'k', 0, 'v'}}})
                          .with_color_metadata(color);
  ASSERT_EQ(done.unrecognised_segments.size(), 1u);
  EXPECT_EQ(done.unrecognised_segments[0].safe_to_copy, 1);
  ASSERT_EQ(done.kept_segments.size(), 1u);
  EXPECT_EQ(done.kept_segments[0].tag, (std::vector<std::uint8_t>{'t', 'E', 'X', 't'}));
  EXPECT_EQ(done.metadata.color, color);
  // Segments and colour metadata have no say in raster validation; the 1x1 Rgba8 image still
  // passes with its 4 bytes.
  EXPECT_EQ(validate(done), "");

  done.metadata.texts = std::vector<TextEntry>{{{'k'}, {'v'}, 0}};
  done.metadata.data_blocks = std::vector<DataBlock>{{{'E', 'x', 'i', 'f'}, 40, 0}};
  done.metadata.suggested_palettes = std::vector<SuggestedPalette>{{{{1, 2, 3, 4, 5}}, 0, 8}};
  done.palette = std::nullopt;
  DecodedImage copy = done;
  EXPECT_EQ(copy, done);
  // Equality alone would also hold if both images shared a buffer, so the addresses are compared
  // to show that the copy owns its own.
  EXPECT_NE(copy.metadata.texts->front().keyword.data(), done.metadata.texts->front().keyword.data());
  EXPECT_NE(copy.metadata.color.icc_profile->payload.data(), done.metadata.color.icc_profile->payload.data());
  // A one-byte change deep inside the copy must make the two differ, which also shows that
  // comparison reaches into the nested blocks.
  copy.metadata.data_blocks->front().payload[0] = 'e';
  EXPECT_NE(copy, done);
}

TEST(DecodeOutcome, Kinds) {
  const DecodedImage image = decoded_raster(PixelLayout::L8, CodecColorType::L8, 2, 1, 2);
  const CodecDiagnostic trailing{120, "trailing_input", DIAGNOSTIC_CATEGORY_TRAILING_INPUT, CodecStage::StillDecode,
                                 ImageFormat::Png};

  const DecodeOutcome untracked = DecodeOutcome::decoded(image, ImageFormat::Bmp);
  EXPECT_EQ(untracked.kind(), DecodeOutcome::Kind::Decoded);
  // The numeric values of the kinds are fixed as 0, 1 and 2, so reordering the enumerators fails
  // here.
  EXPECT_EQ(static_cast<int>(untracked.kind()), 0);
  EXPECT_TRUE(untracked.ok());
  EXPECT_EQ(untracked.format(), ImageFormat::Bmp);
  EXPECT_EQ(untracked.image(), image);
  EXPECT_TRUE(untracked.diagnostics().empty());
  // Asking an outcome for the part it does not hold throws instead of returning a default, so
  // callers check ok() or kind() first.
  EXPECT_THROW((void)untracked.error(), mavrel::InvariantFailure);

  // This kind also records how many input bytes were used, and it can carry diagnostics while
  // still counting as a success.
  const DecodeOutcome tracked = DecodeOutcome::decoded_consumed(image, 120, ImageFormat::Png, {trailing});
  EXPECT_EQ(static_cast<int>(tracked.kind()), 1);
  EXPECT_EQ(tracked.consumed(), 120u);
  ASSERT_EQ(tracked.diagnostics().size(), 1u);
  EXPECT_EQ(tracked.diagnostics()[0], trailing);
  EXPECT_STREQ(tracked.diagnostics()[0].identity, "trailing_input");

  const DecodeOutcome failed = DecodeOutcome::failed(CodecError::malformed(ImageFormat::Gif, "m"));
  EXPECT_EQ(static_cast<int>(failed.kind()), 2);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().fmt(), "malformed Gif image data: m");
  EXPECT_THROW((void)failed.image(), mavrel::InvariantFailure);
  EXPECT_THROW((void)failed.consumed(), mavrel::InvariantFailure);
}
