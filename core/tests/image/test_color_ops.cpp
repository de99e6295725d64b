// The record-level work of the colour and palette methods on records that
// Python cannot build directly (palette images with a transparency value in
// their header record), and `convert` against the mode dispatcher.
#include <gtest/gtest.h>

#include "compute/materialized.hpp"
#include "image/modes/mode.hpp"
#include "image/front/color_ops.hpp"
#include "ops/array.hpp"
#include "ops/convert/dispatch.hpp"
#include "ops/convert/helpers.hpp"

using namespace mavrel;
namespace color = mavrel::image::color_ops;
using image::Bytes;
using image::CoreImage;

namespace {

// An Indexed "P" image of the given indices (one row) and palette whose
// header record declares `transparency` as the file's alpha bytes.
CoreImage indexed_with_transparency(Bytes indices, Bytes palette, Bytes transparency, Bytes alpha_table = {}) {
  CoreImage::Indexed ix;
  const auto width = static_cast<std::uint32_t>(indices.size());
  // Width is taken from the index count and the height is 1, so the buffer gets exactly width * 1
  // samples and the result can be dereferenced without a check.
  ix.indices = *raster::L8Buffer::from_raw(width, 1, {indices.begin(), indices.end()});
  codecs::CoreImageInfo info;
  info.width = width;
  info.height = 1;
  info.format = codecs::ImageFormat::Png;
  info.layout = codecs::PixelLayout::P8;
  // The palette is copied here because the next line moves it away; in the other order the header
  // record would be built from a moved-from vector. The transparency bytes go only into the header
  // record, while the alpha table is stored separately on the image, so a test can set either one
  // alone.
  info.palette = codecs::IndexedPalette{palette, std::move(transparency)};
  ix.palette = std::move(palette);
  ix.palette_alpha = std::move(alpha_table);
  ix.info = std::move(info);
  // Marker bytes with no EXIF meaning, read back later to show that applying transparency keeps
  // the block.
  ix.exif = Bytes{1, 2, 3};
  ix.cache = compute::new_materialized_cache();
  ix.format = codecs::ImageFormat::Png;
  return CoreImage(std::move(ix));
}

// Three RGB entries, so the palette size that alpha tables are fitted to is 3 and the highest
// valid index is 2.
const Bytes THREE = {10, 11, 12, 20, 21, 22, 30, 31, 32};

// The lookup returns a variant whose monostate alternative means that the header record holds no
// transparency value.
bool has_transparency_value(const CoreImage& record) {
  return !std::holds_alternative<std::monostate>(ops::convert::single_transparent_index(record));
}

TEST(ImageColorTransparency, SingleIndexIsFoldedIntoTheAlphaTable) {
  // Only index 1 has alpha 0 and the others are 255, so the header bytes amount to one transparent
  // index. The alpha table starts empty, which is why the palette mode is still RGB.
  CoreImage im = indexed_with_transparency({0, 1, 2}, THREE, {255, 0, 255});
  EXPECT_EQ(color::palette_mode(im), std::optional<std::string>("RGB"));
  EXPECT_TRUE(color::has_transparency(im));
  // With a transparency value every entry reads as opaque.
  auto rgba = color::palette_for_rawmode(im, "RGBA");
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(**rgba, (Bytes{10, 11, 12, 255, 20, 21, 22, 255, 30, 31, 32, 255}));
  EXPECT_TRUE(color::palette_for_rawmode(im, "RGBX").has_value());

  // Applying moves the value: the alpha table receives 255, 0, 255, the header value disappears,
  // and the palette mode changes from RGB to RGBA.
  ASSERT_TRUE(color::apply_transparency(im).has_value());
  ASSERT_NE(im.get_if<CoreImage::Indexed>(), nullptr);
  EXPECT_EQ(im.get_if<CoreImage::Indexed>()->palette_alpha, (Bytes{255, 0, 255}));
  EXPECT_FALSE(has_transparency_value(im));
  EXPECT_EQ(color::palette_mode(im), std::optional<std::string>("RGBA"));
  EXPECT_TRUE(color::has_transparency(im));
  rgba = color::palette_for_rawmode(im, std::nullopt);  // the palette mode, now "RGBA"
  EXPECT_EQ(**rgba, (Bytes{10, 11, 12, 255, 20, 21, 22, 0, 30, 31, 32, 255}));
  // The same request succeeded while the palette mode was RGB; once the palette carries alpha,
  // RGBX is refused.
  auto rgbx = color::palette_for_rawmode(im, "RGBX");
  ASSERT_FALSE(rgbx.has_value());
  EXPECT_EQ(rgbx.error().message(), "unrecognized raw mode");
  // Applying again finds no value and changes nothing.
  ASSERT_TRUE(color::apply_transparency(im).has_value());
  EXPECT_EQ(im.get_if<CoreImage::Indexed>()->palette_alpha, (Bytes{255, 0, 255}));
}

TEST(ImageColorTransparency, TableIsCopiedOverThePaddedAlphaTable) {
  // The old alpha table is cut or padded to the palette size first.
  CoreImage im = indexed_with_transparency({0}, THREE, {7, 8}, {1, 2, 3, 4, 5});
  ASSERT_TRUE(color::apply_transparency(im).has_value());
  // The five old bytes are cut to 1, 2, 3, then 7, 8 overwrite the front, which leaves 3 from the
  // old table.
  EXPECT_EQ(im.get_if<CoreImage::Indexed>()->palette_alpha, (Bytes{7, 8, 3}));
  CoreImage short_table = indexed_with_transparency({0}, THREE, {7, 8});
  ASSERT_TRUE(color::apply_transparency(short_table).has_value());
  // With no old table the padding gives 255, 255, 255, so the entry that the two header bytes do
  // not reach stays opaque.
  EXPECT_EQ(short_table.get_if<CoreImage::Indexed>()->palette_alpha, (Bytes{7, 8, 255}));
  // Metadata, EXIF block and format stay.
  EXPECT_EQ(short_table.exif(), (Bytes{1, 2, 3}));
  EXPECT_EQ(source_format(short_table), codecs::ImageFormat::Png);
}

TEST(ImageColorTransparency, BeyondThePaletteIsAnIndexErrorAndChangesNothing) {
  // The only zero is at position 5, past the three palette entries. The second case in the loop is
  // a plain table of four bytes, one more than the palette holds, so both forms of the value are
  // checked.
  const Bytes index5 = {255, 255, 255, 255, 255, 0};
  for (const Bytes& transparency : {index5, Bytes{1, 2, 3, 4}}) {
    CoreImage im = indexed_with_transparency({0}, THREE, transparency, {9});
    auto r = color::apply_transparency(im);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::IndexError);
    EXPECT_EQ(r.error().message(), "list assignment index out of range");
    // The one-byte table is not even padded to three, so a failed call leaves no partial work
    // behind, and the header value is still there.
    EXPECT_EQ(im.get_if<CoreImage::Indexed>()->palette_alpha, (Bytes{9}));
    EXPECT_TRUE(has_transparency_value(im));
  }
}

TEST(ImageColorTransparency, OtherFormsBecomeIndexed) {
  // A Native "P" record over grey indices, with the transparency value in its
  // header record.
  CoreImage::Native n;
  n.mode = "P";
  n.palette = THREE;
  n.pixels = std::make_shared<const raster::DynamicImage>(
      *raster::L8Buffer::from_raw(2, 1, raster::Samples<std::uint8_t>{2, 1}));
  n.layout = image::PixelLayout::L8;
  codecs::CoreImageInfo info;
  info.layout = codecs::PixelLayout::P8;
  // A single zero byte marks index 0 as transparent, which becomes the table 0, 255, 255 once
  // padded to the palette.
  info.palette = codecs::IndexedPalette{THREE, {0}};
  n.info = info;
  n.format = codecs::ImageFormat::Gif;
  CoreImage im(std::move(n));
  ASSERT_TRUE(color::apply_transparency(im).has_value());
  const auto* ix = im.get_if<CoreImage::Indexed>();
  ASSERT_NE(ix, nullptr);
  // The grey samples are taken over as palette indices with their values unchanged.
  EXPECT_EQ(Bytes(ix->indices.samples().begin(), ix->indices.samples().end()), (Bytes{2, 1}));
  EXPECT_EQ(ix->palette, THREE);
  EXPECT_EQ(ix->palette_alpha, (Bytes{0, 255, 255}));
  EXPECT_EQ(ix->format, codecs::ImageFormat::Gif);
  EXPECT_FALSE(has_transparency_value(im));
}

TEST(ImageColorConvert, PaletteImageWithTransparencyConvertsToRgba) {
  const CoreImage im = indexed_with_transparency({0, 1}, THREE, {255, 0});
  // Default arguments name no target mode, so the conversion picks it from the palette: RGBA when
  // the header declares transparency, RGB when its transparency bytes are empty.
  auto out = color::convert_core(im, color::ConvertArgs{});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(image::image_mode_name(*out).value(), "RGBA");
  const CoreImage plain = indexed_with_transparency({0, 1}, THREE, {});
  out = color::convert_core(plain, color::ConvertArgs{});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(image::image_mode_name(*out).value(), "RGB");
}

// The binding hands the conversion to the dispatcher unchanged: the same form
// (lazy or computed), the same mode and the same pixels.
struct Pair {
  const char* source;
  const char* target;
};

// Empty fixture that only carries the mode pair into the parameterized test.
class ImageColorConvertPairs : public ::testing::TestWithParam<Pair> {};

TEST_P(ImageColorConvertPairs, FollowsTheDispatcher) {
  const auto [source, target] = GetParam();
  // A 2 by 2 image needs at most 16 bytes at four bytes a pixel, so 64 bytes cover each source
  // mode in the list.
  Bytes data(64);
  // The step 37 is odd, so the values stay distinct after wrapping at 256; i = 7 gives 264, stored
  // as 8.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 5);
  auto made = ops::array::from_raw_bytes(source, 2, 2, data);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const CoreImage im = std::move(*made);

  color::ConvertArgs args;
  args.mode = target;
  auto ours = color::convert_core(im, args);
  auto theirs = ops::convert::convert_image(im, target, std::nullopt, std::nullopt);
  // A pair may fail, provided that both sides fail with the same message; there are then no pixels
  // to compare and the test ends early.
  ASSERT_EQ(ours.has_value(), theirs.has_value());
  if (!ours) {
    EXPECT_EQ(ours.error().message(), theirs.error().message());
    return;
  }
  // The form is compared before pixels are requested, so it is the form that the conversion itself
  // returned.
  EXPECT_EQ(ours->form().index(), theirs->form().index());
  EXPECT_EQ(image::image_mode_name(*ours).value(), image::image_mode_name(*theirs).value());
  auto a = ours->pixels();
  auto b = theirs->pixels();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(**a == **b);
}

// The parameterized test runs once for each pair listed here; a new conversion is covered by
// adding its pair.
INSTANTIATE_TEST_SUITE_P(Pairs, ImageColorConvertPairs,
                         ::testing::Values(Pair{"RGB", "L"}, Pair{"RGB", "RGBA"}, Pair{"RGB", "P"},
                                           Pair{"RGB", "1"}, Pair{"RGB", "CMYK"}, Pair{"RGB", "LAB"},
                                           Pair{"RGB", "HSV"}, Pair{"RGB", "I"}, Pair{"RGB", "F"},
                                           Pair{"RGBA", "P"}, Pair{"RGBA", "RGB"}, Pair{"RGBA", "RGBa"},
                                           Pair{"L", "RGB"}, Pair{"L", "1"}, Pair{"L", "P"}, Pair{"L", "I;16"},
                                           Pair{"LA", "La"}, Pair{"La", "L"}, Pair{"CMYK", "RGB"},
                                           Pair{"YCbCr", "RGB"}, Pair{"I", "L"}, Pair{"F", "L"},
                                           Pair{"I;16", "L"}, Pair{"P", "RGB"}, Pair{"P", "L"},
                                           Pair{"1", "L"}, Pair{"RGB", "XYZ"}));

}  // namespace
