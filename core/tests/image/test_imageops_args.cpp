// Argument checks and sizing of the whole-image operations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "image/front/imageops_args.hpp"

using namespace mavrel;
using namespace mavrel::image;

namespace {

// The result is dereferenced unchecked, so a caller must pass a mode and size that create accepts.
// Zero sides are among them, as the 4x0 and 0x4 images below show.
CoreImage blank(const char* mode, std::uint32_t w, std::uint32_t h) { return *CoreImage::create(mode, w, h, 0); }

// Folds success into "ok", so one string comparison covers both outcomes and a mismatch prints the
// message that came back.
std::string message(const CoreResult<void>& r) { return r ? "ok" : r.error().message(); }

}  // namespace

TEST(ImageopsArgs, ModeAndMaskChecks) {
  EXPECT_EQ(message(check_autocontrast_mode(blank("LA", 2, 2))), "not supported for mode LA");
  EXPECT_EQ(check_autocontrast_mode(blank("LA", 2, 2)).error().kind(), CoreError::Kind::OsError);
  EXPECT_EQ(message(check_autocontrast_mode(blank("P", 2, 2))), "mode P support coming soon");
  EXPECT_EQ(message(check_autocontrast_mode(blank("RGB", 2, 2))), "ok");
  // This mask is wrong in both mode and size (3x3 against 2x2). The mode complaint is the one
  // reported, so it takes precedence over the size.
  const CoreImage rgb_mask = blank("RGB", 3, 3);
  EXPECT_EQ(message(check_mask_image(blank("L", 2, 2), {&rgb_mask})), "bad transparency mask");
  const CoreImage l_mask = blank("L", 3, 3);
  EXPECT_EQ(message(check_mask_image(blank("L", 2, 2), {&l_mask})), "images do not match");
  EXPECT_EQ(message(check_mask_image(blank("L", 2, 2), {MaskArgument::Other{"int"}})),
            "'int' object has no attribute 'load'");
}

// An entry takes 12 bytes: tag (2), type (2), count (4) and value (4). These 36 bytes are
// therefore three entries, and the flag passed with them selects little-endian reading.
TEST(ImageopsArgs, ExifEntriesDropOrientationAndWidenTheWidth) {
  // Little-endian entries: Orientation, ImageWidth SHORT 640, Make.
  std::vector<std::uint8_t> ifd = {0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,
                                   0x00, 0x01, 3, 0, 1, 0, 0, 0, 0x80, 0x02, 0, 0,
                                   0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0};
  const auto kept = exif_entries_without_orientation({ifd, true});
  ASSERT_EQ(kept.size(), 2u);
  // Type 3 (SHORT) becomes 4 (LONG). In little-endian order 640 is 80 02 followed by zeros in
  // either type, so the value bytes stay where they are.
  EXPECT_EQ(kept[0], (std::array<std::uint8_t, 12>{0x00, 0x01, 4, 0, 1, 0, 0, 0, 0x80, 0x02, 0, 0}));
  EXPECT_EQ(kept[1][0], 0x0F);
  // Big-endian: the same rewrite in that order.
  std::vector<std::uint8_t> be = {0x01, 0x00, 0, 3, 0, 0, 0, 1, 0x02, 0x80, 0, 0};
  // A big-endian SHORT fills the first two value bytes, 02 80 00 00. Read as a LONG that would be
  // far more than 640, so the rewrite moves it to the end: 00 00 02 80.
  EXPECT_EQ(exif_entries_without_orientation({be, false})[0],
            (std::array<std::uint8_t, 12>{0x01, 0x00, 0, 4, 0, 0, 0, 1, 0, 0, 0x02, 0x80}));
}

TEST(ImageopsArgs, FitChecks) {
  EXPECT_EQ(message(check_fit_ratios(blank("L", 4, 4), 4, 0.25)), "ok");
  // The message tells the two zeros apart: an image height of 0 gives the float wording, a zero
  // second argument the plain one.
  EXPECT_EQ(message(check_fit_ratios(blank("L", 4, 0), 4, 0.0)), "float division by zero");
  EXPECT_EQ(message(check_fit_ratios(blank("L", 4, 4), 0, 0.0)), "division by zero");
  EXPECT_EQ(message(check_fit_size(blank("L", 4, 4), 0, 4, 0.0)), "height and width must be > 0");
  // A zero side passes when the request equals the image's own size, here 0x4. The same image
  // asked for 3x2 is refused.
  EXPECT_EQ(message(check_fit_size(blank("L", 0, 4), 0, 4, 0.0)), "ok");
  EXPECT_EQ(message(check_fit_size(blank("L", 0, 4), 3, 2, 0.0)), "height and width must be > 0");
  const auto fit = fit_image(blank("RGB", 10, 10), 5, 5, 0.7);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->size()->width, 5u);
}

TEST(ImageopsArgs, ContainedCoveredAndScaledSizes) {
  // The side that fills the box fixes the scale and the other follows: 300 * 200 / 400 = 150.
  // Fractions are rounded, so 5x2 in a 3x3 box gives 2 * 3 / 5 = 1.2, hence 1.
  EXPECT_EQ(pad_contain_size(400, 300, 200, 200), (SizeRequest{200, 150}));
  EXPECT_EQ(pad_contain_size(300, 400, 200, 200), (SizeRequest{150, 200}));
  EXPECT_EQ(pad_contain_size(5, 2, 3, 3), (SizeRequest{3, 1}));
  EXPECT_EQ(pad_contain_size(2, 5, 3, 3), (SizeRequest{1, 3}));
  // The first pair is the image's own size, the second the size to scale to. Covering lets the
  // width overshoot: 400 * 200 / 300 = 266.7, rounded to 267.
  EXPECT_EQ(*cover_size(blank("L", 400, 300), 200, 200), (FittedRequest{400, 300, 267, 200}));
  EXPECT_EQ(*contain_size(blank("L", 400, 300), 200, 200), (FittedRequest{400, 300, 200, 150}));
  EXPECT_EQ(cover_size(blank("L", 4, 4), 2, 0).error().message(), "division by zero");
  // Ties go to the even neighbour: 1.5 and 2.5 both become 2.
  EXPECT_EQ(*scale_size(0.5, 3), 2u);
  EXPECT_EQ(*scale_size(0.5, 5), 2u);
  EXPECT_EQ(scale_size(1e300, 10).error().message(), "signed integer is greater than maximum");
  EXPECT_EQ(scale_size(std::nan(""), 10).error().message(), "cannot convert float NaN to integer");
  EXPECT_EQ(scale_size(INFINITY, 10).error().message(), "cannot convert float infinity to integer");
}

TEST(ImageopsArgs, CenteringAndBorderFills) {
  EXPECT_EQ(*parse_centering({CenteringArgument::NotGiven{}}, true, true), (std::array<double, 2>{0.5, 0.5}));
  EXPECT_EQ(parse_centering({CenteringArgument::Float{}}, true, true).error().message(),
            "'float' object is not subscriptable");
  // The two flags say which coordinates are needed. One value is too few when both are, but enough
  // on the next line, where the second keeps its default of 0.5.
  EXPECT_EQ(parse_centering({std::vector<double>{0.2}}, true, true).error().message(), "tuple index out of range");
  EXPECT_EQ(*parse_centering({std::vector<double>{0.2}}, true, false), (std::array<double, 2>{0.2, 0.5}));
  const auto fill = [](BorderFillArgument f, const char* mode) { return parse_border_fill(f, mode); };
  // Red is the lowest byte and alpha the highest. For "LA" the grey 10 (0x0A) is repeated in the
  // three colour bytes and the alpha 20 (0x14) goes on top.
  EXPECT_EQ(**fill({std::vector<std::int64_t>{10, 20}}, "LA"), 0x140A0A0Au);
  // "RGB" drops the fourth value and stores an opaque 0xFF, while "RGBA" below keeps the 4.
  EXPECT_EQ(**fill({std::vector<std::int64_t>{1, 2, 3, 4}}, "RGB"), 0xFF030201u);
  EXPECT_EQ(**fill({std::vector<std::int64_t>{1, 2, 3, 4}}, "RGBA"), 0x04030201u);
  // 300 is clamped to 255. Wrapping would have given 44 (0x2C).
  EXPECT_EQ(**fill({std::int64_t{300}}, "L"), 0xFFFFFFFFu);
  // None is a success holding no colour, which is why the other fills need two dereferences and
  // this one a single.
  EXPECT_FALSE(*fill({BorderFillArgument::None{}}, "L"));
  EXPECT_EQ(fill({BorderFillArgument::Other{}}, "L").error().message(), "color must be int or tuple");
  EXPECT_EQ(fill({std::vector<std::int64_t>{1, 2, 3}}, "L").error().message(),
            "color must be int or single-element tuple");
  EXPECT_EQ(fill({std::vector<std::int64_t>{1, 2, 3, 4}}, "P").error().message(),
            "cannot add non-opaque RGBA color to RGB palette");
  EXPECT_EQ(**fill({std::string("red")}, "L"), 0xFF4C4C4Cu);  // grey 76
  EXPECT_EQ(fill({std::string("red")}, "X").error().kind(), CoreError::Kind::KeyError);
  EXPECT_EQ(**fill({std::string("red")}, "RGB"), 0xFF0000FFu);
}

TEST(ImageopsArgs, PadWithItsOwnSizeIsACopy) {
  const CoreImage im = blank("RGB", 6, 4);
  const auto same = pad_image(im, 6, 4, std::nullopt);
  ASSERT_TRUE(same);
  // Still in native form, so no operation was queued. A different size, as below, yields a
  // pipeline.
  EXPECT_TRUE(same->get_if<CoreImage::Native>());
  const auto padded = pad_image(im, 8, 8, 0x00FF00FFu);
  ASSERT_TRUE(padded);
  EXPECT_TRUE(padded->get_if<CoreImage::Pipeline>());
  EXPECT_EQ(padded->size()->width, 8u);
}

TEST(ImageopsArgs, FitCenteringUnpacksTwoValues) {
  using C = std::array<double, 2>;
  EXPECT_EQ(*fit_centering({CenteringArgument::NotGiven{}}), (C{0.5, 0.5}));
  EXPECT_EQ(*fit_centering({std::vector<double>{0.0, 1.0}}), (C{0.0, 1.0}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A coordinate outside 0 to 1 falls back to 0.5, while the end points 0.0 and 1.0 above are
  // kept. NaN and infinity fall back as well.
  EXPECT_EQ(*fit_centering({std::vector<double>{2.0, -1.0}}), (C{0.5, 0.5}));
  EXPECT_EQ(*fit_centering({std::vector<double>{nan, inf}}), (C{0.5, 0.5}));
  struct Refusal {
    CenteringArgument centering;
    CoreError::Kind kind;
    const char* message;
  };
  const Refusal refusals[] = {
      {{CenteringArgument::Float{}}, CoreError::Kind::TypeError, "cannot unpack non-iterable float object"},
      {{CenteringArgument::None{}}, CoreError::Kind::TypeError, "cannot unpack non-iterable NoneType object"},
      {{std::vector<double>{0.1, 0.2, 0.3}}, CoreError::Kind::ValueError, "too many values to unpack (expected 2)"},
      {{std::vector<double>{0.1}}, CoreError::Kind::ValueError, "not enough values to unpack (expected 2, got 1)"},
      {{std::vector<double>{}}, CoreError::Kind::ValueError, "not enough values to unpack (expected 2, got 0)"},
  };
  for (const Refusal& r : refusals) {
    const auto got = fit_centering(r.centering);
    // Stops here on an unexpected success, since error() may be read only after a failure.
    ASSERT_FALSE(got) << r.message;
    EXPECT_EQ(got.error().kind(), r.kind);
    EXPECT_EQ(got.error().message(), r.message);
  }
}
