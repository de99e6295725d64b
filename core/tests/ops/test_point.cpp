/*
 * Checks the point operations by pixel value, mode name and exact error text: a table of doubles,
 * a scale with an offset, and byte tables. Inputs are one-row images wrapped as native ones. Most
 * results are read back through their pixels, while the table repeated per band is read from the
 * operation still pending in the image's pipeline.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <cstring>
#include <vector>

#include "compute/op.hpp"
#include "image/image.hpp"
#include "ops/convert/convert_fixtures.hpp"
#include "ops/point.hpp"

namespace mavrel::ops {
namespace {

using image::CoreImage;

CoreImage grey(std::vector<std::uint8_t> v, const char* mode = nullptr) {
  // The width has to be taken before v is moved into the image, because a moved-from vector no
  // longer has a dependable size.
  const auto w = static_cast<std::uint32_t>(v.size());
  std::optional<std::string> m;
  if (mode) m = mode;
  return convert_test::native(pool_cpu_test::bytes_image(1, w, 1, std::move(v)), m);
}

// The reference reaches into the pipeline held by the image, so keep the image alive while using
// it.
const compute::ImageOp::Eval& pending_eval(const CoreImage& image) {
  const auto* p = image.get_if<CoreImage::Pipeline>();
  EXPECT_NE(p, nullptr);
  const auto* e = p->ops->op->get_if<compute::ImageOp::Eval>();
  EXPECT_NE(e, nullptr);
  return *e;
}

}  // namespace

TEST(Point, FloatTableGivesAnFImageOfTheChosenEntries) {
  std::vector<double> table(256);
  // Halves are exact in float, and entry 255 becomes 127.5, which an integer result could not
  // hold.
  for (int i = 0; i < 256; ++i) table[i] = i / 2.0;
  auto f = apply_point_lut(grey({0, 255}), table);
  ASSERT_TRUE(f);
  EXPECT_EQ(image::image_mode_name(*f).value(), "F");
  EXPECT_EQ(convert_test::scalars_of<float>(**f->pixels()), (std::vector<float>{0.0f, 127.5f}));
  // The length is checked before the mode.
  const CoreImage rgb = convert_test::native(pool_cpu_test::bytes_image(3, 1, 1, {1, 2, 3}));
  EXPECT_EQ(apply_point_lut(rgb, table).error().message(), "wrong number of lut entries");
  // 768 is 256 entries for each of the three bands, so the length passes and the mode is what gets
  // refused.
  EXPECT_EQ(apply_point_lut(rgb, std::vector<double>(768)).error().message(),
            "point operation not supported for this mode");
}

TEST(Point, AffineMapsOfTheScalarModes) {
  struct Case {
    const char* mode;
    std::int32_t in;
    double scale, offset;
    std::int64_t expected;
  };
  // Fractions are cut toward zero: 3.5 gives 3 and -3.5 gives -3. Results past the range clamp, so
  // 7e12 becomes 2147483647, -100 becomes 0 and 100000 becomes 65535 in I;16. A NaN offset gives
  // 0. The offset is added before the cut: 50 + 0.75 gives 50.
  for (const Case& c : {Case{"I", 7, 0.5, 0, 3}, Case{"I", -7, 0.5, 0, -3}, Case{"I", 7, 1e12, 0, 2147483647},
                        Case{"I", 7, 0.0, std::nan(""), 0}, Case{"I;16", 100, -1, 0, 0},
                        Case{"I;16", 100, 1000, 0, 65535}, Case{"I;16", 100, 0.5, 0.75, 50}}) {
    CoreImage image = std::string(c.mode) == "I"
                          ? convert_test::native(convert_test::scalar_image<std::int32_t>({c.in}), std::string("I"))
                          : [&] {
                              raster::L16Buffer b = raster::L16Buffer::zeroed(1, 1);
                              b.samples_mut()[0] = static_cast<std::uint16_t>(c.in);
                              return convert_test::native(raster::DynamicImage(std::move(b)), std::string("I;16"));
                            }();
    auto out = apply_point_transform(image, c.scale, c.offset);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(image::image_mode_name(*out).value(), c.mode);
    const raster::DynamicImage& px = **out->pixels();
    // Both sample types widen to 64 bits, so one expected column serves signed 32-bit and unsigned
    // 16-bit results.
    const std::int64_t got = std::string(c.mode) == "I" ? convert_test::scalars_of<std::int32_t>(px)[0]
                                                        : px.get_if<raster::L16Buffer>()->samples()[0];
    EXPECT_EQ(got, c.expected) << c.mode << " " << c.in << " × " << c.scale << " + " << c.offset;
  }
  EXPECT_EQ(apply_point_transform(grey({1}), 2, 0).error().message(), "point operation not supported for this mode");
  // "F" over storage that is not four bytes a pixel is a broken record,
  // refused when its pixels are read.
  auto broken = apply_point_transform(grey({1}, "F"), 2, 0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "F image has invalid scalar storage");
}

TEST(Point, ByteTablesAreRepeatedPerBandOrRefused) {
  const CoreImage image = grey({5});
  std::vector<std::uint8_t> t(256);
  // A falling table has no two equal entries, so a shifted or misordered copy would show.
  for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(255 - i);
  auto three = check_lut_length(image, t, 3);
  ASSERT_TRUE(three);
  const auto& lut = *pending_eval(*three).lut;
  ASSERT_EQ(lut.size(), 768u);
  // The third band's copy starts at 2 × 256 = 512.
  EXPECT_TRUE(std::equal(lut.begin() + 512, lut.end(), t.begin()));
  EXPECT_EQ(check_lut_length(image, std::vector<std::uint8_t>(512), 3).error().message(),
            "wrong number of lut entries: expected 256 or 768 got 512");
  EXPECT_EQ(check_lut_length(image, t, 5).error().message(), "invalid band count");
  EXPECT_EQ(check_lut_length(image, t, 0).error().message(), "invalid band count");
  auto one = apply_point_table(image, t);
  ASSERT_TRUE(one);
  // Sample 5 picks entry 5, which is 255 - 5 = 250.
  EXPECT_EQ(pool_cpu_test::bytes_of(**one->pixels()), (std::vector<std::uint8_t>{250}));
}

}  // namespace mavrel::ops
