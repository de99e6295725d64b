// Palette tables, quantization to a given palette, 3D lookup-table checks and
// transpose names at the record level.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "compute/materialized.hpp"
#include "compute/op.hpp"
#include "image/front/color_ops.hpp"
#include "image/front/transform_args.hpp"
#include "ops/array.hpp"

using namespace mavrel;
namespace cops = mavrel::image::color_ops;
using image::Bytes;
using image::CoreImage;

namespace {

// The single zero index only completes the record: the quantize tests take the palette and its
// alpha from this image, while size and pixels come from the other argument.
CoreImage palette_image(Bytes palette, Bytes alpha = {}) {
  CoreImage::Indexed ix;
  ix.indices = raster::L8Buffer::zeroed(1, 1);
  ix.palette = std::move(palette);
  ix.palette_alpha = std::move(alpha);
  ix.cache = compute::new_materialized_cache();
  return CoreImage(std::move(ix));
}

CoreImage grey_row(Bytes values) {
  const auto w = static_cast<std::uint32_t>(values.size());
  return *ops::array::from_raw_bytes("L", w, 1, std::span<const std::uint8_t>(values));
}

// For a quantized image pixels() gives the index raster, one byte per pixel, and not the colours
// behind it.
Bytes index_bytes(const CoreImage& im) {
  const auto px = im.pixels();
  return Bytes((*px)->as_bytes().begin(), (*px)->as_bytes().end());
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(PaletteText, HeaderAndLines) {
  const std::string rgb = text_of(cops::palette_text({}, "RGB"));
  EXPECT_EQ(rgb.substr(0, 24), "# Palette\n# Mode: RGB\n0 ");
  EXPECT_NE(rgb.find("\n255 0 0 0\n"), std::string::npos);
  // Two header lines and 256 entries make 258 line ends, so even an empty palette is padded with
  // zeros to the full table.
  EXPECT_EQ(std::count(rgb.begin(), rgb.end(), '\n'), 258);
  const std::string p = text_of(cops::palette_text(Bytes{7, 8}, "P"));
  EXPECT_NE(p.find("\n0 7\n1 8\n2 0\n"), std::string::npos);
  const std::string rgba = text_of(cops::palette_text(Bytes{1, 2, 3, 4, 5}, "RGBA"));
  // RGBA takes four bytes per entry: the fifth byte starts entry 1, whose other three channels are
  // filled with 0.
  EXPECT_NE(rgba.find("\n0 1 2 3 4\n1 5 0 0 0\n"), std::string::npos);
}

TEST(PaletteAddColor, FindAppendAndRefusals) {
  using R = std::variant<std::uint64_t, std::string>;
  Bytes pal;
  // The result holds either the index of the colour or the text of the refusal. The palette is
  // changed in place, so later calls see what earlier ones appended.
  EXPECT_EQ(cops::palette_add_color(pal, Bytes{1, 2, 3}, "RGB"), R(std::uint64_t{0}));
  EXPECT_EQ(pal, (Bytes{1, 2, 3}));
  EXPECT_EQ(cops::palette_add_color(pal, Bytes{1, 2, 3}, "RGB"), R(std::uint64_t{0}));
  // An alpha of 255 adds nothing to an RGB palette, so the colour still matches entry 0. An alpha
  // of 128 could not be stored and is refused, with the palette left at 3 bytes.
  EXPECT_EQ(cops::palette_add_color(pal, Bytes{1, 2, 3, 255}, "RGB"), R(std::uint64_t{0}));
  EXPECT_EQ(cops::palette_add_color(pal, Bytes{1, 2, 3, 128}, "RGB"),
            R(std::string("cannot add non-opaque RGBA color to RGB palette")));
  EXPECT_EQ(pal.size(), 3u);
  EXPECT_EQ(cops::palette_add_color(pal, Bytes{}, "RGB"), R(std::uint64_t{1}));

  Bytes rgba;
  EXPECT_EQ(cops::palette_find_or_append(rgba, 4, 5, 6, 9, "RGBA"), R(std::uint64_t{0}));
  // A three-byte colour gets alpha 255 in an RGBA palette, as the bytes checked next show.
  EXPECT_EQ(cops::palette_add_color(rgba, Bytes{7, 8, 9}, "RGBA"), R(std::uint64_t{1}));
  EXPECT_EQ(rgba, (Bytes{4, 5, 6, 9, 7, 8, 9, 255}));

  Bytes full;
  // The 255 entries (i, 0, 0) leave one free slot, and neither colour tried below is among them.
  // The first takes index 255, the second finds the table full and must not grow it past 256 * 3 =
  // 768 bytes.
  for (int i = 0; i < 255; ++i) full.insert(full.end(), {static_cast<std::uint8_t>(i), 0, 0});
  EXPECT_EQ(cops::palette_find_or_append(full, 1, 1, 1, 255, "RGB"), R(std::uint64_t{255}));
  EXPECT_EQ(cops::palette_find_or_append(full, 2, 2, 2, 255, "RGB"),
            R(std::string("cannot allocate more than 256 colors")));
  EXPECT_EQ(full.size(), 768u);
}

TEST(RemapPalette, AlphaTableAndGreyImages) {
  // The map lists old indices in their new order: new entry 0 takes the alpha of old index 2,
  // which is 30. Old index 9 has no alpha byte and becomes opaque.
  EXPECT_EQ(cops::remap_alpha_table(Bytes{2, 9}, Bytes{10, 20, 30}), (Bytes{30, 255}));
  EXPECT_EQ(cops::remap_alpha_table(Bytes{2, 9}, Bytes{}), std::nullopt);
  // A grey image has no palette of its own, so the map picks from a grey ramp: 255 gives white as
  // entry 0, then 0 gives black as entry 1.
  auto r = cops::remap_palette(grey_row({0, 255}), Bytes{255, 0}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->palette_bytes(), (Bytes{255, 255, 255, 0, 0, 0}));
  EXPECT_EQ(image::image_mode_name(*r).value(), "P");
  const CoreImage rgb = *ops::array::from_raw_bytes("RGB", 1, 1, Bytes{1, 2, 3});
  EXPECT_EQ(cops::remap_palette(rgb, Bytes{0}, std::nullopt).error().message(), "illegal image mode");
  // A map of 257 entries would need the new index 256, which no longer fits in a byte.
  EXPECT_EQ(cops::remap_palette(grey_row({0}), Bytes(257), std::nullopt).error().message(),
            "byte must be in range(0, 256)");
}

TEST(QuantizeToPalette, NearestTiesAndDither) {
  const CoreImage bw = palette_image({0, 0, 0, 255, 255, 255}, {9, 8});
  // 128 is 127 away from white and 128 from black, so it takes index 1; 127 is the mirror case and
  // takes index 0.
  auto q = cops::quantize_to_palette(grey_row({128, 127}), bw, false);
  ASSERT_TRUE(q);
  EXPECT_EQ(index_bytes(*q), (Bytes{1, 0}));
  EXPECT_EQ(q->palette_alpha(), (Bytes{9, 8}));
  // Two identical entries: the lower index.
  EXPECT_EQ(index_bytes(*cops::quantize_to_palette(grey_row({5}), palette_image({5, 5, 5, 5, 5, 5}), false)), Bytes{0});
  // Dither on flat grey 128: values 128, 73, 159 give 1, 0, 1.
  auto d = cops::quantize_to_palette(grey_row({128, 128, 128, 128}), bw, true);
  // The fourth pixel: 159 went to white with an error of -96, so 128 - 7 * 96 / 16 = 86, which is
  // nearer black.
  EXPECT_EQ(index_bytes(*d), (Bytes{1, 0, 1, 0}));
  // 800 palette bytes: 256 colours are used, the whole palette is kept.
  Bytes big(800, 0);
  // Entry 255 is 1 away from grey 199, while entry 260 would match it exactly. Getting index 255
  // therefore shows that the search stops after 256 entries.
  big[3 * 255] = big[3 * 255 + 1] = big[3 * 255 + 2] = 200;
  big[3 * 260] = big[3 * 260 + 1] = big[3 * 260 + 2] = 199;  // past the 256 used
  auto kept = cops::quantize_to_palette(grey_row({199}), palette_image(big), false);
  EXPECT_EQ(index_bytes(*kept), Bytes{255});
  EXPECT_EQ(kept->palette_bytes()->size(), 800u);
  // No colour at all: every index 0.
  EXPECT_EQ(index_bytes(*cops::quantize_to_palette(grey_row({7, 9}), palette_image({}), true)), (Bytes{0, 0}));
  EXPECT_EQ(cops::quantize_to_palette(*ops::array::from_raw_bytes("L", 0, 0, Bytes{}), bw, false).error().kind(),
            CoreError::Kind::DimensionError);
}

TEST(QuantizeToPalette, DitherCarriesErrorsDownTheRows) {
  // Two rows of grey 100 against black and white: the second row starts with
  // the errors the first left below it.
  const CoreImage bw = palette_image({0, 0, 0, 255, 255, 255});
  // The rest of row 1: x = 1 gets 7 * 110 from its left and 3 * 51 - 5 * 112 + 100 = -307 from
  // above, so 100 + 463 / 16 is about 128 -> 1. At x = 2 the large negative error from the left
  // pulls the value down to about 54 -> 0.
  auto d = cops::quantize_to_palette(*ops::array::from_raw_bytes("L", 3, 2, Bytes(6, 100)), bw, true);
  // Row 0: 100 -> 0 (err 100); 100 + 700/16 = 143 -> 1 (err -112);
  // 100 - 784/16 = 51 -> 0 (err 51). Row 1, x = 0: 100 + (0 + E[1]) / 16 with
  // E[1] = 3 * (-112) + 5 * 100 = 164: 110 -> 0.
  EXPECT_EQ(index_bytes(*d), (Bytes{0, 1, 0, 0, 1, 0}));
}

TEST(Color3DLut, RowsAndFlatTables) {
  const std::array<std::uint32_t, 3> two = {2, 2, 2};
  EXPECT_EQ(cops::validate_color3dlut(std::vector<double>(24, 0.5), two, 3)->size(), 24u);
  EXPECT_EQ(cops::validate_color3dlut(std::vector<double>(23, 0.5), two, 3).error().message(),
            "The table should have either channels * size**3 float items or size**3 items of channels-sized tuples "
            "with floats. Table should be: 3x2x2x2. Actual length: 23");
  // This table has the wrong length for its size as well, but the size message comes back, so the
  // range is checked before the length. The channel count below takes precedence in the same way.
  EXPECT_EQ(cops::validate_color3dlut(std::vector<double>(24), {1, 2, 2}, 3).error().message(),
            "Size should be in [2, 65] range.");
  EXPECT_EQ(cops::validate_color3dlut(std::vector<double>(24), two, 5).error().message(),
            "Only 3 or 4 output channels are supported");
  std::vector<std::vector<double>> rows(8, std::vector<double>{0.1, 0.2, 0.3});
  const auto flat = cops::validate_color3dlut(rows, two, 3).value();
  EXPECT_EQ(flat.size(), 24u);
  // Rows are laid end to end: item 4 is row 1, channel 1.
  EXPECT_EQ(flat[4], 0.2);
  // Twelve pairs hold the 24 numbers that are needed, but the length of each row counts and not
  // the total.
  std::vector<std::vector<double>> pairs(12, std::vector<double>{0.1, 0.2});
  EXPECT_EQ(cops::validate_color3dlut(pairs, two, 3).error().message(),
            "The elements of the table should have a length of 3.");
}

TEST(TransposeMethod, NamesNumbersAndTypes) {
  using A = image::TransposeArgument;
  EXPECT_EQ(image::parse_transpose_method(A{std::int64_t{2}}).value(), "ROTATE_90");
  EXPECT_EQ(image::parse_transpose_method(A{std::int64_t{6}}).value(), "TRANSVERSE");
  // A string is passed through as it is, even when it names no method; numbers are turned into
  // names and checked here.
  EXPECT_EQ(image::parse_transpose_method(A{std::string("anything")}).value(), "anything");
  // The valid numbers run from 0 to 6, so these two lie just outside either end.
  for (const std::int64_t bad : {std::int64_t{7}, std::int64_t{-1}}) {
    EXPECT_EQ(image::parse_transpose_method(A{bad}).error().message(), "No such transpose operation");
    EXPECT_EQ(image::apply_transpose(grey_row({1}), A{bad}).error().message(), "No such transpose operation");
  }
  // Other carries the name of the argument's type, which goes into the message.
  EXPECT_EQ(image::parse_transpose_method(A{A::Other{"float"}}).error().message(),
            "'float' object cannot be interpreted as an integer");
  // The result is a pipeline that records the operation, so the test reads the method from the
  // record and needs no pixels.
  const auto t = image::apply_transpose(grey_row({1}), A{std::int64_t{3}}).value();
  const auto* p = t.get_if<CoreImage::Pipeline>();
  ASSERT_NE(p, nullptr);
  const auto* op = p->ops->op->get_if<compute::ImageOp::Transpose>();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->method, compute::TransposeMethod::Rotate180);
}
