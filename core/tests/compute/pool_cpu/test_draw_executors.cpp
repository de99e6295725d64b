// The drawing executors, the draw batch and drawing runs in CPU pipelines.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/draw/executors.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/telemetry.hpp"
#include "draw_test_support.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;
using raster::DynamicImage;
using raster::DynamicTag;

namespace {

// Point records hold a shared list of constant points, so the vector is moved into one here.
SharedPointList points(std::vector<PointI32> p) { return std::make_shared<const std::vector<PointI32>>(std::move(p)); }

// The helpers take an unsigned width and cast it, because the records store a signed one. Their
// argument order also differs from the field order of the records.
ImageOp line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, PackedColor ink,
             std::uint32_t width = 1, bool blend = false) {
  return ImageOp(ImageOp::DrawLine{blend, x0, y0, x1, y1, ink, static_cast<std::int32_t>(width)});
}
ImageOp rect(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, OptionalColor fill,
             OptionalColor outline, std::uint32_t width = 1, bool blend = false) {
  return ImageOp(ImageOp::DrawRectangle{fill, outline, blend, x0, y0, x1, y1, static_cast<std::int32_t>(width)});
}
// Fill, outline and width are fixed, which leaves the corners and the radius as the things to
// vary.
ImageOp rounded_op(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double r) {
  return ImageOp(ImageOp::DrawRoundedRect{0xFFu, std::nullopt, false, x0, y0, x1, y1, 1, r});
}
ImageOp ellipse(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, OptionalColor fill,
                OptionalColor outline, std::uint32_t width = 1, bool blend = false) {
  return ImageOp(ImageOp::DrawEllipse{fill, outline, blend, x0, y0, x1, y1, static_cast<std::int32_t>(width)});
}
ImageOp circle(std::int32_t cx, std::int32_t cy, std::int32_t r, OptionalColor fill) {
  return ImageOp(ImageOp::DrawCircle{fill, std::nullopt, false, cx, cy, r, 1});
}
ImageOp polygon(std::vector<PointI32> p, OptionalColor fill, OptionalColor outline, std::uint32_t width = 1) {
  return ImageOp(ImageOp::DrawPolygon{fill, outline, false, static_cast<std::int32_t>(width), points(std::move(p))});
}
// The box and the width of 2 are fixed; a missing ink gives a record that draws nothing.
ImageOp arc(OptionalColor ink, double s, double e) {
  return ImageOp(ImageOp::DrawArc{ink, false, 1, 1, 12, 10, 2, s, e});
}
ImageOp chord(OptionalColor fill, OptionalColor outline) {
  return ImageOp(ImageOp::DrawChord{fill, outline, false, 0, 0, 12, 11, 1, 30, 200});
}
ImageOp pieslice(OptionalColor fill, OptionalColor outline, bool blend = false) {
  return ImageOp(ImageOp::DrawPieslice{fill, outline, blend, 0, 0, 12, 11, 1, 30, 200});
}
ImageOp point(std::vector<PointI32> p, PackedColor ink) {
  return ImageOp(ImageOp::DrawPoint{false, ink, points(std::move(p))});
}

std::uint16_t sample16(const DynamicImage& image, std::uint32_t x, std::uint32_t y) {
  // The image must have 16-bit grey storage: the pointer from get_if is used without a check.
  // Samples lie row after row.
  return image.get_if<raster::L16Buffer>()->samples()[std::size_t{y} * image.width() + x];
}

TEST(DrawExecutors, KindMismatchesNameTheKindWithoutTrailingWord) {
  const DynamicImage in(raster::L8Buffer::zeroed(4, 4));
  struct Case {
    CpuExecutor fn;
    const char* message;
  };
  const Case cases[] = {{cpu_draw_line, "expected DrawLine"},         {cpu_draw_rectangle, "expected DrawRectangle"},
                        {cpu_draw_rounded_rect, "expected DrawRoundedRect"}, {cpu_draw_ellipse, "expected DrawEllipse"},
                        {cpu_draw_circle, "expected DrawCircle"},     {cpu_draw_polygon, "expected DrawPolygon"},
                        {cpu_draw_arc, "expected DrawArc"},           {cpu_draw_chord, "expected DrawChord"},
                        {cpu_draw_pieslice, "expected DrawPieslice"}, {cpu_draw_point, "expected DrawPoint"}};
  for (const Case& c : cases) {
    // Invert is no drawing operation at all, so each of the ten executors has to refuse it before
    // touching the image.
    auto r = c.fn(in, ImageOp(ImageOp::Invert{}), "L");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Another drawing record is refused in the same way: an executor accepts its own kind, not
  // drawing records in general.
  auto wrong = cpu_draw_line(in, point({{0, 0}}, 1), "L");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected DrawLine");
}

TEST(DrawExecutors, StoragesWithoutADrawLayoutComeBackAsRgba) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb16, 6, 5);
  // One shape from a line, a filled area and single points, as the conversion has to happen
  // whatever is drawn.
  for (const ImageOp& op : {line(0, 0, 5, 4, 0xFFu), rect(1, 1, 3, 3, 0xFFu, std::nullopt), point({{1, 1}}, 7)}) {
    auto r = run_cpu_op(op, in, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->tag(), DynamicTag::ImageRgba8) << op.name();
  }
  // An arc without ink returns the image unchanged in its own storage.
  auto unchanged = cpu_draw_arc(in, arc(std::nullopt, 0, 90), std::nullopt);
  // With nothing to draw the conversion is skipped as well, so the 16-bit samples survive.
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, in);
}

TEST(DrawExecutors, OnlyLinesAndPointsSwapTheirInkInBigEndianImages) {
  const DynamicImage in(raster::L16Buffer::zeroed(6, 6));
  // The mode name tells the two byte orders apart, as the storage is the same. In the big-endian
  // mode 0x1234 from a line or a point is stored as the sample 0x3412, while a rectangle stores
  // 0x1234 as given.
  auto l = cpu_draw_line(in, line(0, 0, 5, 0, 0x1234u), "I;16B");
  auto p = cpu_draw_point(in, point({{2, 2}}, 0x1234u), "I;16B");
  auto r = cpu_draw_rectangle(in, rect(0, 0, 5, 5, 0x1234u, std::nullopt), "I;16B");
  auto little = cpu_draw_line(in, line(0, 0, 5, 0, 0x1234u), "I;16");
  ASSERT_TRUE(l && p && r && little);
  EXPECT_EQ(sample16(*l, 3, 0), 0x3412u);
  EXPECT_EQ(sample16(*p, 2, 2), 0x3412u);
  EXPECT_EQ(sample16(*r, 3, 3), 0x1234u);
  EXPECT_EQ(sample16(*little, 3, 0), 0x1234u);
  // The batch sets the flag per operation.
  const std::vector<ImageOp> ops = {rect(0, 0, 5, 5, 0x1234u, std::nullopt), point({{2, 2}}, 0x1234u),
                                    ellipse(0, 0, 5, 5, 0x1234u, std::nullopt)};
  auto b = draw_batch(in, ops, "I;16B");
  ASSERT_TRUE(b);
  EXPECT_EQ(sample16(*b, 0, 0), 0x1234u);
  EXPECT_EQ(sample16(*b, 2, 2), 0x1234u);  // the ellipse painted over the point
  // Without the ellipse the point stays on top, and its swapped ink becomes visible in the batch
  // result too.
  auto b2 = draw_batch(in, std::vector<ImageOp>{ops[0], ops[1]}, "I;16B");
  ASSERT_TRUE(b2);
  EXPECT_EQ(sample16(*b2, 2, 2), 0x3412u);
}

TEST(DrawExecutors, PolygonsOnFloatImagesDrawTheirFillOnly) {
  const DynamicImage in(raster::Rgba8Buffer::zeroed(8, 8));
  // The four bytes of each ink are equal, so a single byte is enough to tell which ink a pixel
  // holds, whatever the byte order.
  const ImageOp op = polygon({{1, 1}, {6, 1}, {6, 6}, {1, 6}}, 0x01010101u, 0x02020202u, 1);
  auto f = cpu_draw_polygon(in, op, "F");
  auto i = cpu_draw_polygon(in, op, "I");
  ASSERT_TRUE(f && i);
  // Pixel (1, 1) of an image 8 pixels wide starts at byte (1 · 8 + 1) · 4 = 36. Both runs use the
  // same four-byte storage, so the mode name alone makes the difference.
  EXPECT_EQ(f->as_bytes()[(1 * 8 + 1) * 4], 1);  // the corner keeps the fill
  EXPECT_EQ(i->as_bytes()[(1 * 8 + 1) * 4], 2);  // elsewhere the outline covers it
}

TEST(DrawExecutors, RoundedRectanglesCheckTheirCornerOrder) {
  const DynamicImage in(raster::L8Buffer::zeroed(8, 8));
  struct Case {
    ImageOp op;
    const char* message;
  };
  // The first box has both corners reversed and reports x1: the horizontal check comes before the
  // vertical one.
  const Case cases[] = {{rounded_op(5, 5, 1, 1, 2), "x1 must be greater than or equal to x0"},
                        {rounded_op(5, 1, 1, 5, 2), "x1 must be greater than or equal to x0"},
                        {rounded_op(1, 5, 5, 1, 2), "y1 must be greater than or equal to y0"}};
  for (const Case& c : cases) {
    auto r = cpu_draw_rounded_rect(in, c.op, "L");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(r.error().message(), c.message);
    // The line ahead of the bad record is valid, yet the batch returns the error in place of a
    // partly drawn image.
    auto b = draw_batch(in, std::vector<ImageOp>{line(0, 0, 7, 7, 9), c.op}, "L");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), c.message);
  }
  // Equal corners are allowed and describe a box of one pixel, even with a radius larger than it.
  EXPECT_TRUE(cpu_draw_rounded_rect(in, rounded_op(1, 1, 1, 1, 2), "L"));
}

TEST(DrawExecutors, CirclesWithOverflowingOrNegativeRadiiDrawNothing) {
  const DynamicImage in(raster::L8Buffer::zeroed(8, 8));
  // Twice 2^30 is 2^31, one more than a signed 32-bit integer can hold, so the circle's diameter
  // overflows. A negative radius would give a reversed box. Both succeed and leave the image as it
  // was.
  for (std::int32_t r : {1 << 30, -1, -5}) {
    auto out = cpu_draw_circle(in, circle(4, 4, r, 0xFFu), "L");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, in) << r;
  }
  auto drawn = cpu_draw_circle(in, circle(4, 4, 2, 0xFFu), "L");
  // A circle of radius 2 around (4, 4) is the ellipse in the box from 4 - 2 = 2 to 4 + 2 = 6.
  auto same = cpu_draw_ellipse(in, ellipse(2, 2, 6, 6, 0xFFu, std::nullopt), "L");
  ASSERT_TRUE(drawn && same);
  EXPECT_EQ(*drawn, *same);
  // Guards the comparison above, which two undrawn images would also pass.
  EXPECT_NE(*drawn, in);
}

TEST(DrawExecutors, EllipsesWithEqualInksAreDrawnOnce) {
  const DynamicImage in(raster::Rgb8Buffer::zeroed(12, 12));
  auto both = cpu_draw_ellipse(in, ellipse(1, 1, 10, 9, draw_test::HALF_RED, draw_test::HALF_RED, 2, true), "RGB");
  auto fill = cpu_draw_ellipse(in, ellipse(1, 1, 10, 9, draw_test::HALF_RED, std::nullopt, 2, true), "RGB");
  ASSERT_TRUE(both && fill);
  EXPECT_EQ(*both, *fill);
  // Bytes other than 0 and the value of a single blend would mean that some pixel was painted
  // twice, within the fill or by an outline over it.
  for (std::uint8_t v : fill->as_bytes()) EXPECT_TRUE(v == 0 || v == draw_test::ONCE);
}

// Every executor run on its own, each on the previous result.
DynamicImage draw_one_by_one(const DynamicImage& in, const std::vector<ImageOp>& ops, ModeName mode) {
  // The input stays untouched; the first operation works on a clone and later ones on the result
  // before them. The mode is the same throughout, even after a change of storage.
  DynamicImage current = in.clone();
  for (const ImageOp& op : ops) {
    auto r = run_cpu_op(op, current, mode);
    EXPECT_TRUE(r) << r.error().text();
    current = std::move(*r);
  }
  return current;
}

// Has the ten drawing kinds, blended and not, made for a 16 × 12 image. It includes an arc without
// ink, which must leave no trace, and the points (-1, 3) and (16, 2), which lie just outside the
// left and right edges.
std::vector<ImageOp> mixed_ops() {
  return {line(0, 0, 15, 11, 0x80FF00FFu, 1, true),
          rect(2, 2, 12, 9, 0x4000FF00u, 0xFF0000FFu, 2, false),
          rounded_op(1, 1, 14, 10, 3.5),
          ellipse(0, 0, 15, 11, std::nullopt, 0x80FFFFFFu, 1, true),
          circle(8, 6, 4, 0xC0102030u),
          polygon({{0, 11}, {8, 0}, {15, 11}}, std::nullopt, 0xFF00FF00u, 2),
          arc(0x80808080u, 10, 250),
          arc(std::nullopt, 0, 90),
          chord(0x20304050u, 0xFF00FFFFu),
          pieslice(0x90A0B0C0u, std::nullopt, true),
          point({{0, 0}, {15, 11}, {-1, 3}, {16, 2}}, 0x11223344u)};
}

TEST(DrawBatch, DrawsExactlyWhatTheExecutorsDrawOneByOne) {
  const std::pair<DynamicTag, const char*> cases[] = {
      {DynamicTag::ImageLuma8, "L"},    {DynamicTag::ImageLumaA8, "LA"},   {DynamicTag::ImageRgb8, "RGB"},
      {DynamicTag::ImageRgba8, "RGBA"}, {DynamicTag::ImageLuma16, "I;16B"}, {DynamicTag::ImageRgba8, "F"}};
  // The records overlap, so the order of painting shows in the result. The big-endian mode adds
  // the swapped inks and \"F\" the rule for polygons, which the batch must apply as the executors
  // do.
  const std::vector<ImageOp> ops = mixed_ops();
  for (const auto& [tag, mode] : cases) {
    const DynamicImage in = patterned(tag, 16, 12);
    auto batch = draw_batch(in, ops, mode);
    ASSERT_TRUE(batch) << batch.error().text();
    EXPECT_EQ(*batch, draw_one_by_one(in, ops, mode)) << mode;
  }
}

// Random records of every kind over a W x H image, coordinates reaching past
// every side; one-pixel lines and polygon outlines only when asked.
std::vector<ImageOp> random_ops(draw_test::Lcg& rng, int w, int h, int count, bool one_pixel_lines) {
  std::vector<ImageOp> ops;
  // Coordinates go a quarter of the size past each side: for a width of 640 from -160 to 800.
  auto x = [&] { return rng.in(-w / 4, w + w / 4); };
  auto y = [&] { return rng.in(-h / 4, h + h / 4); };
  // About one ink in five is missing, so shapes with a fill alone, an outline alone or neither all
  // come up.
  auto ink = [&]() -> OptionalColor { return rng.in(0, 4) == 0 ? std::nullopt : OptionalColor(rng.next()); };
  for (int i = 0; i < count; ++i) {
    const bool blend = rng.in(0, 1) == 1;
    const int x0 = x(), y0 = y();
    // The second corner is not left of or above the first. A reversed rounded rectangle would be
    // an error and fail the whole batch, not just draw nothing.
    const int x1 = x0 + rng.in(0, w / 2), y1 = y0 + rng.in(0, h / 2);
    switch (rng.in(0, 10)) {
      // Widths 0 and 1 both belong to the one-pixel lines; otherwise lines are at least 2 wide.
      case 0: ops.push_back(line(x0, y0, x(), y(), rng.next(), one_pixel_lines ? rng.in(0, 1) : rng.in(2, 9), blend)); break;
      case 1: ops.push_back(rect(x0, y0, x1, y1, ink(), ink(), rng.in(1, 6), blend)); break;
      case 2: ops.push_back(rounded_op(x0, y0, x1, y1, rng.in(0, 40))); break;
      case 3: ops.push_back(ellipse(x0, y0, x1, y1, ink(), ink(), rng.in(1, 5), blend)); break;
      case 4: ops.push_back(circle(x0, y0, rng.in(0, h / 3), ink())); break;
      case 5: {
        std::vector<PointI32> pts;
        for (int k = rng.in(3, 9); k > 0; --k) pts.push_back({x(), y()});
        // An outline of width 1 can occur only when one-pixel lines are asked for, in keeping with
        // the line records.
        ops.push_back(polygon(std::move(pts), ink(), ink(), one_pixel_lines ? rng.in(1, 4) : rng.in(2, 4)));
        break;
      }
      case 6: ops.push_back(ImageOp(ImageOp::DrawArc{rng.next(), blend, x0, y0, x1, y1, rng.in(1, 4),
                                                     double(rng.in(-400, 400)), double(rng.in(-400, 400))}));
        break;
      case 7: ops.push_back(ImageOp(ImageOp::DrawChord{ink(), ink(), blend, x0, y0, x1, y1, rng.in(1, 4),
                                                       double(rng.in(0, 360)), double(rng.in(0, 360))}));
        break;
      case 8: ops.push_back(ImageOp(ImageOp::DrawPieslice{ink(), ink(), blend, x0, y0, x1, y1, rng.in(1, 4),
                                                          double(rng.in(0, 360)), double(rng.in(0, 360))}));
        break;
      case 9: {
        std::vector<PointI32> pts;
        for (int k = 0; k < 20; ++k) pts.push_back({x(), y()});
        ops.push_back(point(std::move(pts), rng.next()));
        break;
      }
      // The remaining kind is a filled triangle without an outline, so it fits both settings.
      default: ops.push_back(polygon({{x0, y0}, {x1, y0 + 3}, {x0 + 5, y1}}, ink(), std::nullopt)); break;
    }
  }
  return ops;
}

TEST(DrawBatch, LargeTargetsDrawnInRowBandsMatchTheExecutors) {
  // Targets of at least 262,144 pixels are drawn by row bands on the pool,
  // with and without one-pixel lines: every pixel ends as the executors one
  // by one leave it.
  const std::pair<DynamicTag, const char*> cases[] = {{DynamicTag::ImageRgb8, "RGB"},
                                                       {DynamicTag::ImageLuma8, "L"},
                                                       {DynamicTag::ImageRgba8, "RGBA"},
                                                       {DynamicTag::ImageLuma16, "I;16B"}};
  // One generator serves all modes and both settings, so each pass gets other records, and the
  // fixed seed repeats them on the next run.
  draw_test::Lcg rng(23);
  for (const auto& [tag, mode] : cases) {
    // 640 × 420 is 268,800 pixels, a little over the limit for drawing by bands.
    const DynamicImage in = patterned(tag, 640, 420);
    for (bool lines : {false, true}) {
      const std::vector<ImageOp> ops = random_ops(rng, 640, 420, 120, lines);
      auto batch = draw_batch(in, ops, mode);
      ASSERT_TRUE(batch) << batch.error().text();
      // The images are compared inside EXPECT_TRUE, which keeps their contents out of a failure
      // message.
      EXPECT_TRUE(*batch == draw_one_by_one(in, ops, mode)) << mode << (lines ? " with one-pixel lines" : "");
    }
  }
}

TEST(DrawBatch, WideOutlinesOfThinRectanglesReachBandsPastTheBox) {
  // A two-row box with an outline of 60 paints its side columns from 58
  // rows above the box to 60 below: the bands holding those rows draw it too.
  const DynamicImage in = patterned(DynamicTag::ImageLuma8, 640, 420);
  // The second box has a single row, 10, and an outline of 45, so its upper part runs to row 10 -
  // 44 = -34, above the image, and must be clipped there.
  const std::vector<ImageOp> ops = {rect(10, 200, 300, 201, 7u, 200u, 60), rect(400, 10, 420, 10, std::nullopt, 90u, 45)};
  auto batch = draw_batch(in, ops, "L");
  ASSERT_TRUE(batch) << batch.error().text();
  const DynamicImage expected = draw_one_by_one(in, ops, "L");
  EXPECT_TRUE(*batch == expected);
  // Row 145 is 55 rows above the box's first row, 200. Picking bands by rows 200 and 201 alone
  // would lose it. The check on the expected image proves that the executors paint there, so the
  // equality above covers this case.
  EXPECT_EQ(expected.as_bytes()[std::size_t{145} * 640 + 10], 200);  // a column row far above the box
}

TEST(DrawBatch, ANonDrawingOperationFailsTheWholeBatch) {
  const DynamicImage in(raster::L8Buffer::zeroed(8, 8));
  // Valid records stand on both sides of the Invert, so neither the start nor the rest of the
  // batch may come back as a result.
  const std::vector<ImageOp> ops = {line(0, 0, 7, 7, 9), rect(1, 1, 5, 5, 3u, std::nullopt),
                                    ImageOp(ImageOp::Invert{}), line(0, 7, 7, 0, 9)};
  auto r = draw_batch(in, ops, "L");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
  EXPECT_EQ(r.error().message(), "non-draw operation in draw batch");
}

class DrawPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // Telemetry is state shared by the whole process. Switching it off before on makes each test
    // begin with a fresh switch-on, even if it was already running.
    set_pipeline_telemetry(false);
    set_pipeline_telemetry(true);
  }
  // Runs after a failed assertion too, so telemetry does not stay on for later tests.
  void TearDown() override { set_pipeline_telemetry(false); }
};

TEST_F(DrawPipeline, ARunOfDrawingOperationsMakesOneCopy) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 64, 48);
  std::vector<ImageOp> ops;
  draw_test::Lcg rng(4);
  for (int i = 0; i < 2000; ++i) {
    // The lines reach up to ten pixels and more past the image, and every third one blends, so
    // runs mixing both kinds still have to share one copy.
    ops.push_back(line(rng.in(-10, 70), rng.in(-10, 60), rng.in(-10, 70), rng.in(-10, 60), rng.next(), 1, i % 3 == 0));
  }
  auto r = run_cpu_pipeline(ops, in, std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  // The record is taken before draw_one_by_one below, whose 2000 separate executor runs should not
  // have a chance to add to the counts.
  const auto counters = take_resource_record();
  ASSERT_TRUE(counters.has_value());
  // The input and the one drawn copy (each record on its own would add one raster per record).
  EXPECT_EQ(counters->host_buffer_count, 2u);
  // Each of the two rasters has 64 · 48 · 3 = 9,216 bytes, which makes 18,432 together.
  EXPECT_EQ(counters->host_buffer_bytes, 2u * 64u * 48u * 3u);
  EXPECT_EQ(*r, draw_one_by_one(in, ops, std::nullopt));
}

TEST_F(DrawPipeline, DrawingRunsBetweenOtherOperationsMatchTheOperationsOneByOne) {
  const DynamicImage in = patterned(DynamicTag::ImageLuma8, 16, 12);
  // The Invert splits the drawing into a run of one record and a run of two, with the Flip after
  // them. A run must end at such an operation, since moving a drawing across it would change the
  // picture.
  std::vector<ImageOp> ops = {line(0, 0, 15, 11, 200), ImageOp(ImageOp::Invert{}), rect(2, 2, 9, 9, 7u, 250u),
                              ellipse(1, 1, 12, 10, std::nullopt, 3u), ImageOp(ImageOp::Flip{})};
  auto r = run_cpu_pipeline(ops, in, "L");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, draw_one_by_one(in, ops, "L"));
  // The bad record is second in its run. Its own message has to come out of the pipeline
  // unchanged, as it does from the executor.
  auto bad = run_cpu_pipeline(std::vector<ImageOp>{line(0, 0, 5, 5, 1), rounded_op(5, 1, 1, 5, 1)}, in, "L");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "x1 must be greater than or equal to x0");
}

}  // namespace
