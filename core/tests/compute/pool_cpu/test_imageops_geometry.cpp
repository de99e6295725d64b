// Expand, CropBorder, Offset, Contain, Cover, Scale, Fit and Pad.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "compute/pool_cpu/ops/imageops_border.hpp"
#include "compute/pool_cpu/ops/imageops_fit.hpp"
#include "compute/pool_cpu/ops/offset.hpp"
#include "pool_cpu_fixtures.hpp"
#include "raster/buffer.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

DynamicImage geometry_ok(ExecutorResult r) {
  // The wrappers below return the raw ExecutorResult, so refusal tests can read the error. Only
  // calls that expect an image go through this function, which throws the error's text.
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

ExecutorResult expand(const DynamicImage& in, std::int32_t border, std::uint32_t fill, ModeName mode) {
  return op_imageops_expand(in, ImageOp(ImageOp::Expand{border, fill}), mode);
}
ExecutorResult crop_border(const DynamicImage& in, std::uint32_t border) {
  return op_imageops_crop_border(in, ImageOp(ImageOp::CropBorder{border}), std::nullopt);
}
ExecutorResult offset(const DynamicImage& in, std::int32_t dx, std::int32_t dy) {
  return op_chops_offset(in, ImageOp(ImageOp::Offset{dx, dy}), std::nullopt);
}
ExecutorResult contain(const DynamicImage& in, std::uint32_t w, std::uint32_t h) {
  return op_imageops_contain(in, ImageOp(ImageOp::Contain{ResampleFilter::Bilinear, w, h}), std::nullopt);
}
ExecutorResult cover(const DynamicImage& in, std::uint32_t w, std::uint32_t h) {
  return op_imageops_cover(in, ImageOp(ImageOp::Cover{ResampleFilter::Bilinear, w, h}), std::nullopt);
}
// The defaults suit most tests: centred placement, no mode name and bilinear sampling. A test that
// sets only the mode must still spell out the centering before it.
ExecutorResult pad(const DynamicImage& in, std::uint32_t w, std::uint32_t h, OptionalColor color,
                   std::array<double, 2> centering = {0.5, 0.5}, ModeName mode = std::nullopt,
                   ResampleFilter f = ResampleFilter::Bilinear) {
  return op_imageops_pad(in, ImageOp(ImageOp::Pad{f, color, w, h, centering}), mode);
}

std::vector<std::uint8_t> row_of(const DynamicImage& im, std::size_t y) {
  // Counting in bytes per pixel makes this work for any storage. Rows are taken to follow each
  // other without padding, so row y starts at y × n, and y must be below the height.
  const std::size_t n = std::size_t{im.width()} * im.bytes_per_pixel();
  const auto b = im.as_bytes();
  return {b.begin() + static_cast<std::ptrdiff_t>(y * n), b.begin() + static_cast<std::ptrdiff_t>((y + 1) * n)};
}

}  // namespace

TEST(PoolCpuExpand, BordersTakeTheFillPixelOfTheChannelCount) {
  const DynamicImage rgb = bytes_image(3, 2, 1, {1, 2, 3, 4, 5, 6});
  // The fill is read from its lowest byte upwards: 0x0A, 0x14, 0x1E and 0x28 give c0 = 10, c1 =
  // 20, c2 = 30 and c3 = 40. RGB uses the first three. One border pixel on each side turns 2 × 1
  // into 4 × 3.
  const DynamicImage out = geometry_ok(expand(rgb, 1, 0x281E140Au, std::string_view("RGB")));
  ASSERT_EQ(out.width(), 4u);
  ASSERT_EQ(out.height(), 3u);
  EXPECT_EQ(row_of(out, 0), (std::vector<std::uint8_t>{10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30}));
  EXPECT_EQ(row_of(out, 1), (std::vector<std::uint8_t>{10, 20, 30, 1, 2, 3, 4, 5, 6, 10, 20, 30}));
  // Grey with alpha takes (c0, c3).
  const DynamicImage la = geometry_ok(expand(bytes_image(2, 1, 1, {7, 8}), 2, 0x281E140Au, std::string_view("LA")));
  EXPECT_EQ(row_of(la, 0)[0], 10);
  EXPECT_EQ(row_of(la, 0)[1], 40);
  // Mode "1" goes through RGBA and comes back grey with c0 in the border.
  const DynamicImage bilevel = geometry_ok(expand(bytes_image(1, 1, 1, {255}), 1, 0x0000007Bu, std::string_view("1")));
  EXPECT_EQ(bilevel.tag(), DynamicTag::ImageLuma8);
  // The fill 0x7B is 123. The result is 3 × 3, so index 4 is the centre, where the source pixel
  // must survive unchanged.
  EXPECT_EQ(bytes_of(bilevel), (std::vector<std::uint8_t>{123, 123, 123, 123, 255, 123, 123, 123, 123}));
  // Palette images: the border holds index c0 (and alpha c3 for "PA").
  const DynamicImage p = geometry_ok(expand(bytes_image(1, 1, 1, {3}), 1, 0x09000005u, std::string_view("P")));
  // Only the lowest fill byte, 5, is used as the index, and the 0x09 in the top byte plays no part
  // in mode "P". The centre keeps source index 3.
  EXPECT_EQ(bytes_of(p)[0], 5);
  EXPECT_EQ(bytes_of(p)[4], 3);
  const DynamicImage pa = geometry_ok(expand(bytes_image(2, 1, 1, {3, 4}), 1, 0x09000005u, std::string_view("PA")));
  EXPECT_EQ(pa.tag(), DynamicTag::ImageLumaA8);
  EXPECT_EQ(row_of(pa, 0)[1], 9);
}

TEST(PoolCpuExpand, SixteenBitGreyKeepsItsSamples) {
  raster::L16Buffer b = raster::L16Buffer::zeroed(1, 1);
  // 1000 does not fit in a byte, so any detour through 8-bit storage would change it. The single
  // source pixel ends up at index 4 of the 3 × 3 result.
  b.samples_mut()[0] = 1000;
  const DynamicImage out = geometry_ok(expand(DynamicImage(std::move(b)), 1, 7, std::nullopt));
  ASSERT_EQ(out.tag(), DynamicTag::ImageLuma16);
  EXPECT_EQ(out.get_if<raster::L16Buffer>()->samples()[4], 1000);  // neither clamped nor scaled
  EXPECT_EQ(out.get_if<raster::L16Buffer>()->samples()[0], 7);
}

TEST(PoolCpuExpand, ZeroBorderCopiesAndOverflowsAreRefused) {
  const DynamicImage in = patterned(DynamicTag::ImageRgba8, 3, 2);
  EXPECT_TRUE(geometry_ok(expand(in, 0, 0, std::string_view("RGBA"))) == in);
  // A zero border is no shortcut past the size check: an image without columns is refused even
  // though nothing would be added.
  auto empty = expand(zeroed(DynamicTag::ImageLuma8, 0, 4), 0, 0, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "image dimensions cannot be zero: 0×4");
  const auto msg = [](ExecutorResult r) { return r ? std::string("ok") : r.error().message(); };
  // Three messages tell apart a border that cannot be used at all, a width that overflows and a
  // height that overflows.
  EXPECT_EQ(msg(expand(in, std::numeric_limits<std::int32_t>::min(), 0, std::nullopt)),
            "expand border overflows dimensions");
  // 2 + 2 × 2147483647 is 2^32, one more than 32 bits can hold, while a side of 1 gives 4294967295
  // and still fits. That is why 2 × 1 fails on its width and 1 × 2 on its height.
  EXPECT_EQ(msg(expand(patterned(DynamicTag::ImageLuma8, 2, 1), 2147483647, 0, std::nullopt)),
            "expanded image width overflows");
  EXPECT_EQ(msg(expand(patterned(DynamicTag::ImageLuma8, 1, 2), 2147483647, 0, std::nullopt)),
            "expanded image height overflows");
  // A canvas beyond the pixel limit is refused before it is allocated, on
  // the palette routes too.
  for (const char* mode : {"L", "P", "1"}) {
    // The canvas would be 20001 × 20001, about 400 million pixels. Both sides fit in 32 bits, so
    // this reaches the pixel limit and not the overflow checks.
    auto big = expand(patterned(DynamicTag::ImageLuma8, 1, 1), 10000, 0, std::string_view(mode));
    ASSERT_FALSE(big) << mode;
    EXPECT_EQ(big.error().kind(), CoreError::Kind::DimensionError);
  }
}

TEST(PoolCpuCropBorder, RemovesTheBorderOrRefusesInOrder) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 5, 4);
  // Taking 2 from each side of 5 × 4 leaves 1 × 0. A side may shrink to nothing without an error;
  // only crossed edges are refused.
  const DynamicImage thin = geometry_ok(crop_border(in, 2));
  EXPECT_EQ(thin.width(), 1u);
  EXPECT_EQ(thin.height(), 0u);
  // The right edge is 5 - 3 = 2 and the left is 3. The vertical edges cross as well, at 1 and 3,
  // so this also fixes that the horizontal check comes first.
  EXPECT_EQ(crop_border(in, 3).error().message(), "Coordinate 'right' is less than 'left'");
  // Horizontally there is room, with edges 2 and 8, but the lower edge is 3 - 2 = 1 and the upper
  // is 2, so the vertical message appears.
  EXPECT_EQ(crop_border(patterned(DynamicTag::ImageLuma8, 10, 3), 2).error().message(),
            "Coordinate 'lower' is less than 'upper'");
  EXPECT_TRUE(geometry_ok(crop_border(in, 0)) == in);
  const DynamicImage inner = geometry_ok(crop_border(in, 1));
  EXPECT_TRUE(inner == in.crop(1, 1, 3, 2));
  const DynamicImage wide = patterned(DynamicTag::ImageRgb16, 5, 4);
  EXPECT_TRUE(geometry_ok(crop_border(wide, 1)) == wide.crop(1, 1, 3, 2));
}

TEST(PoolCpuOffset, WrapsWholePixelsOfEveryStorage) {
  const DynamicImage row = bytes_image(1, 3, 1, {1, 2, 3});
  // A positive offset moves content to the right, and what leaves at one end enters at the other:
  // the last pixel, 3, becomes the first.
  EXPECT_EQ(bytes_of(geometry_ok(offset(row, 1, 0))), (std::vector<std::uint8_t>{3, 1, 2}));
  EXPECT_EQ(bytes_of(geometry_ok(offset(row, -1, 0))), (std::vector<std::uint8_t>{2, 3, 1}));
  EXPECT_EQ(bytes_of(geometry_ok(offset(row, std::numeric_limits<std::int32_t>::min(), 0))),
            (std::vector<std::uint8_t>{3, 1, 2}));  // -2^31 mod 3 = 1
  for (DynamicTag tag : ALL_TAGS) {
    const DynamicImage in = patterned(tag, 5, 4);
    // 5 and -8 are whole multiples of the width 5 and the height 4, so the image must come back
    // unchanged.
    EXPECT_TRUE(geometry_ok(offset(in, 5, -8)) == in) << int(tag);
    const DynamicImage moved = geometry_ok(offset(in, 2, 1));
    const std::size_t b = in.bytes_per_pixel();
    // Output (x, y) is source ((x - 2) mod 5, (y - 1) mod 4).
    EXPECT_EQ(std::memcmp(moved.as_bytes().data() + (1 * 5 + 2) * b, in.as_bytes().data(), b), 0) << int(tag);
    // Output (0, 0) is source (-2 mod 5, -1 mod 4) = (3, 3), at pixel index 3 × 5 + 3. Together
    // with the line above, this covers a pixel that wraps and one that does not.
    EXPECT_EQ(std::memcmp(moved.as_bytes().data(), in.as_bytes().data() + (3 * 5 + 3) * b, b), 0) << int(tag);
  }
  // 16-bit grey keeps its samples (a byte view would lose the high halves).
  raster::L16Buffer g = raster::L16Buffer::zeroed(2, 1);
  // 258 is 0x0102 and 772 is 0x0304, so all four bytes differ and a lost or swapped byte shows up.
  g.samples_mut()[0] = 258;
  g.samples_mut()[1] = 772;
  const DynamicImage out = geometry_ok(offset(DynamicImage(std::move(g)), 1, 0));
  const auto& s = out.get_if<raster::L16Buffer>()->samples();
  EXPECT_EQ(s[0], 772);
  EXPECT_EQ(s[1], 258);
}

TEST(PoolCpuFitFamily, SizesFollowTheAspectRules) {
  struct Case {
    std::uint32_t w, h, tw, th, cw, ch;  // contain result
  };
  // The first case is exact: 40 × 50 / 100 = 20. The next two are ties that go to the even side,
  // 2.5 to 2 and 3.5 to 4, and the last rounds 3.33 to 3.
  const Case cases[] = {{100, 50, 40, 40, 40, 20}, {4, 2, 5, 5, 5, 2}, {4, 2, 7, 7, 7, 4}, {3, 2, 5, 5, 5, 3}};
  for (const Case& c : cases) {
    const DynamicImage out = geometry_ok(contain(patterned(DynamicTag::ImageRgb8, c.w, c.h), c.tw, c.th));
    EXPECT_EQ(out.width(), c.cw) << c.w << "x" << c.h;
    EXPECT_EQ(out.height(), c.ch) << c.w << "x" << c.h;
  }
  const DynamicImage covered = geometry_ok(cover(patterned(DynamicTag::ImageRgb8, 100, 50), 40, 40));
  // Cover lets the larger side run past the target: the height reaches 40 and the width follows at
  // 80.
  EXPECT_EQ(covered.width(), 80u);
  EXPECT_EQ(covered.height(), 40u);
  // The contained height would be 10 / 1000 = 0.01, which rounds to 0 and is refused instead of
  // being raised to 1 as scale does.
  EXPECT_EQ(contain(patterned(DynamicTag::ImageLuma8, 1000, 1), 10, 10).error().message(),
            "height and width must be > 0");
  EXPECT_EQ(contain(patterned(DynamicTag::ImageLuma8, 4, 4), 4, 0).error().message(), "division by zero");
  // The same 0 × 3 source fails differently in the two operations: cover reports a division by
  // zero, while contain arrives at a zero width and refuses the size.
  EXPECT_EQ(cover(zeroed(DynamicTag::ImageLuma8, 0, 3), 4, 4).error().message(), "division by zero");
  EXPECT_EQ(contain(zeroed(DynamicTag::ImageLuma8, 0, 3), 4, 4).error().message(), "height and width must be > 0");
  // Here the empty source already has the requested size, so it is accepted, unlike the line
  // above.
  EXPECT_EQ(geometry_ok(contain(zeroed(DynamicTag::ImageLuma8, 0, 3), 0, 3)).height(), 3u);
  // Scale: halves to even, a zero side becomes 1.
  const auto scaled = [](std::uint32_t w, std::uint32_t h, double f) {
    return geometry_ok(op_imageops_scale(patterned(DynamicTag::ImageRgb8, w, h),
                                ImageOp(ImageOp::Scale{ResampleFilter::Bilinear, f}), std::nullopt));
  };
  // The width is 2.5 and goes down to 2; the height is 1.5 and goes up to 2. Both are ties that
  // end on the even number.
  EXPECT_EQ(scaled(5, 3, 0.5).width(), 2u);
  EXPECT_EQ(scaled(5, 3, 0.5).height(), 2u);
  EXPECT_EQ(scaled(100, 100, 0.0001).width(), 1u);
  // A 16-bit RGB source comes back in 8-bit RGB; 16-bit grey keeps its storage.
  EXPECT_EQ(geometry_ok(contain(patterned(DynamicTag::ImageRgb16, 8, 4), 4, 4)).tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(geometry_ok(contain(patterned(DynamicTag::ImageLuma16, 8, 4), 4, 4)).tag(), DynamicTag::ImageLuma16);
  EXPECT_EQ(round_half_even(2.5), 2.0);
  EXPECT_EQ(round_half_even(3.5), 4.0);
}

TEST(PoolCpuFitFamily, FitCutsTheCentredWindow) {
  // 200 × 100 to 50 × 50: the window is (50, 0, 150, 100), so a nearest fit
  // shows source columns 50 + 2x + 1 of row 2y + 1.
  const DynamicImage in = patterned(DynamicTag::ImageLuma8, 200, 100);
  const auto fit = [&](std::uint32_t tw, std::uint32_t th, ResampleFilter f, ModeName mode = std::nullopt) {
    return op_imageops_fit(in, ImageOp(ImageOp::Fit{f, tw, th, 0.0, {0.5, 0.5}}), mode);
  };
  const DynamicImage out = geometry_ok(fit(50, 50, ResampleFilter::Nearest));
  const auto src = bytes_of(in);
  // Row 0 of the output comes from source row 1, hence the leading 200. For x = 0 the sampled
  // column is 50 + 1, at index 251.
  for (std::size_t x = 0; x < 50; ++x) EXPECT_EQ(bytes_of(out)[x], src[200 + 50 + 2 * x + 1]) << x;
  // Mode "P" is sampled nearest whatever the filter.
  EXPECT_TRUE(geometry_ok(fit(50, 50, ResampleFilter::Bicubic, std::string_view("P"))) == out);
  // A zero width and a zero height are reported differently: the width reaches the size check,
  // while the height already fails as a divisor.
  EXPECT_EQ(fit(0, 50, ResampleFilter::Nearest).error().message(), "height and width must be > 0");
  EXPECT_EQ(fit(5, 0, ResampleFilter::Nearest).error().message(), "division by zero");
  const DynamicImage none = zeroed(DynamicTag::ImageLuma8, 0, 4);
  // An empty image that already has the target size comes back as it is, although a zero target
  // width is refused for other sources.
  EXPECT_TRUE(geometry_ok(op_imageops_fit(none, ImageOp(ImageOp::Fit{ResampleFilter::Nearest, 0, 4, 0.0, {0.5, 0.5}}),
                                 std::nullopt)) == none);
  EXPECT_EQ(op_imageops_fit(zeroed(DynamicTag::ImageLuma8, 4, 0),
                            ImageOp(ImageOp::Fit{ResampleFilter::Nearest, 4, 4, 0.0, {0.5, 0.5}}), std::nullopt)
                .error()
                .message(),
            "float division by zero");
}

TEST(PoolCpuPad, PlacesTheContainedImageAlongTheAxisWithRoom) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 100, 50);
  // Finds where the content starts by looking for the first row equal to the source's top row,
  // with -1 if there is none. This works only when the content is not resampled, which holds here
  // because both widths are 100.
  const auto first_row_of_content = [](const DynamicImage& out, const DynamicImage& src) {
    for (std::size_t y = 0; y < out.height(); ++y) {
      if (row_of(out, y) == row_of(src, 0)) return static_cast<int>(y);
    }
    return -1;
  };
  EXPECT_EQ(first_row_of_content(geometry_ok(pad(in, 100, 100, 0x00FFFFFFu)), in), 25);
  // 101 - 50 leaves 51 free rows and half of that is 25.5, while 103 leaves 53 and 26.5. Both ties
  // end at 26, the even number, so the two canvases share an offset.
  EXPECT_EQ(first_row_of_content(geometry_ok(pad(in, 100, 101, 0x00FFFFFFu)), in), 26);  // R(25.5)
  EXPECT_EQ(first_row_of_content(geometry_ok(pad(in, 100, 103, 0x00FFFFFFu)), in), 26);  // R(26.5)
  const DynamicImage bands = geometry_ok(pad(in, 100, 100, 0x00030201u));
  EXPECT_EQ(row_of(bands, 0)[0], 1);
  // The content fills rows 25 to 74, so row 99 lies in the lower band. Checking both bands shows
  // that the fill reaches past the content.
  EXPECT_EQ(row_of(bands, 99)[2], 3);
  // Without a colour: black for RGB, transparent black for RGBA.
  EXPECT_EQ(row_of(geometry_ok(pad(in, 100, 100, std::nullopt)), 0)[0], 0);
  const DynamicImage rgba = geometry_ok(pad(patterned(DynamicTag::ImageRgba8, 100, 50), 100, 100, std::nullopt));
  EXPECT_EQ(row_of(rgba, 0)[3], 0);
  // A 16-bit RGBA image in mode RGBA gets opaque black through RGBA.
  const DynamicImage wide = geometry_ok(pad(patterned(DynamicTag::ImageRgba16, 10, 5), 10, 10, std::nullopt, {0.5, 0.5},
                                   std::string_view("RGBA")));
  EXPECT_EQ(wide.tag(), DynamicTag::ImageRgba8);
  EXPECT_EQ(row_of(wide, 0)[3], 255);
}

TEST(PoolCpuPad, ResampledPlacementsAndCentering) {
  // 200 × 100 into 50 × 50: contained 50 × 25, offset only vertically.
  const DynamicImage in = patterned(DynamicTag::ImageLuma8, 200, 100);
  const DynamicImage resized = geometry_ok(contain(in, 50, 50));
  const auto offset_of = [&](double cy) {
    // The horizontal centering of 0.9 must have no effect, because the contained image already
    // fills the whole width of 50.
    const DynamicImage out = geometry_ok(pad(in, 50, 50, 0xFFu, {0.9, cy}));
    for (std::size_t y = 0; y < 50; ++y) {
      if (row_of(out, y) == row_of(resized, 0)) return static_cast<int>(y);
    }
    return -1;
  };
  // There are 25 free rows. Half of them is 12.5, which rounds to the even 12, and 1.0 uses all
  // 25. A centering of 7.0 acts like 1.0, so the content stays on the canvas.
  EXPECT_EQ(offset_of(0.5), 12);
  EXPECT_EQ(offset_of(1.0), 25);
  EXPECT_EQ(offset_of(7.0), 25);
  // "P": nearest, index c0 in the bands, grey storage.
  const DynamicImage p = geometry_ok(pad(in, 50, 50, 0x07u, {0.5, 0.5}, std::string_view("P")));
  EXPECT_EQ(p.tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(row_of(p, 0)[0], 7);
  // RGBX letterboxed with bilinear is resampled straight into the canvas and
  // gives the bytes of resampling and placing.
  const DynamicImage x = patterned(DynamicTag::ImageRgba8, 40, 20);
  const DynamicImage direct = geometry_ok(pad(x, 20, 20, 0x04030201u, {0.5, 0.5}, std::string_view("RGBX")));
  const DynamicImage small = geometry_ok(op_imageops_contain(x, ImageOp(ImageOp::Contain{ResampleFilter::Bilinear, 20, 20}),
                                                    std::string_view("RGBX")));
  // 40 × 20 fits into 20 × 20 as 20 × 10, leaving 10 free rows, so the content begins at row 5.
  EXPECT_EQ(row_of(direct, 5), row_of(small, 0));
  // The fourth fill byte is written as it stands: in RGBX it is a plain channel and is not forced
  // to 255.
  EXPECT_EQ(row_of(direct, 0)[3], 4);
  // Errors.
  EXPECT_EQ(pad(in, 0, 10, std::nullopt).error().message(), "height and width must be > 0");
  // The canvas would hold 400 million pixels, and the refusal has the same kind as the one for an
  // oversized expand.
  auto huge = pad(bytes_image(1, 1, 1, {1}), 20000, 20000, std::nullopt, {0.5, 0.5}, std::string_view("L"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), CoreError::Kind::DimensionError);
  // A zero-height input gives the filled canvas.
  const DynamicImage filled = geometry_ok(pad(zeroed(DynamicTag::ImageRgb8, 5, 0), 4, 4, 0x00090909u));
  // 4 × 4 pixels of 3 bytes make 48 bytes, each equal to the fill value 9.
  EXPECT_EQ(bytes_of(filled), std::vector<std::uint8_t>(48, 9));
}
