// The SIMD drawing executors (PutPixel, DrawLine ... DrawPoint) against the
// CPU back end: the layouts the support test admits, the same bytes for
// random shapes with and without blending at widths 1..70 and over the pool,
// shapes far off the image, and the pixels, counts, labels and refusals of
// the cases that pin them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/draw/executors.hpp"
#include "compute/pool_simd/ops/draw.hpp"
#include "compute/pool_simd/simd_geometry_fixtures.hpp"

namespace {

using namespace simd_geometry;
using mavrel::compute::OptionalColor;
using mavrel::compute::PointI32;
using mavrel::compute::SharedPointList;

// The 32-bit limits serve as coordinates, widths and radii in ShapesFarOffTheImage, where a plain
// difference such as BIG - SMALL is 4294967295 and no longer fits the type of the coordinates.
constexpr std::int32_t BIG = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t SMALL = std::numeric_limits<std::int32_t>::min();

// Storage and mode pairs that the drawing kinds are expected to admit, with "-" for no mode. The
// parameterised test compares this set for equality with what the support test reports, so
// admitting or dropping a layout fails until this table follows. PutPixel extends a copy of it by
// one entry.
const Labels& draw_set() {
  static const Labels l = {"L8/-",     "L8/1",     "L8/L",       "L8/P",    "LA8/-",      "LA8/LA",
                           "LA8/PA",   "RGB8/-",   "RGB8/RGB",   "RGB8/HSV", "RGB8/YCbCr", "RGBA8/-",
                           "RGBA8/RGBA", "RGBA8/RGBa", "RGBA8/RGBX", "RGBA8/CMYK", "RGBA8/I", "RGBA8/F"};
  return l;
}

// Moves the list into a shared, immutable vector, the form in which the polygon and point records
// hold their coordinates.
SharedPointList points(std::vector<PointI32> p) { return std::make_shared<const std::vector<PointI32>>(std::move(p)); }

// The builders take geometry first and put colour, width and blend last with defaults, while the
// records are aggregates filled by position in another order. A change to a record's field order
// has to be matched here, since neighbouring integers would swap without a compile error.
ImageOp line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::uint32_t ink,
             std::int32_t width = 1, bool blend = false) {
  return ImageOp(ImageOp::DrawLine{blend, x0, y0, x1, y1, ink, width});
}
ImageOp rectangle(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, OptionalColor fill,
                  OptionalColor outline, std::int32_t width = 1, bool blend = false) {
  return ImageOp(ImageOp::DrawRectangle{fill, outline, blend, x0, y0, x1, y1, width});
}
ImageOp ellipse(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, OptionalColor fill,
                OptionalColor outline, std::int32_t width = 1, bool blend = false) {
  return ImageOp(ImageOp::DrawEllipse{fill, outline, blend, x0, y0, x1, y1, width});
}
ImageOp rounded(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double radius, OptionalColor fill,
                OptionalColor outline, std::int32_t width = 1, bool blend = false) {
  return ImageOp(ImageOp::DrawRoundedRect{fill, outline, blend, x0, y0, x1, y1, width, radius});
}
// Takes the points by value so that a test can pass a braced list or reuse a named one, as the
// square in PolygonOutlinesStayInsideTheFill is used several times.
ImageOp polygon(std::vector<PointI32> p, OptionalColor fill, OptionalColor outline, std::int32_t width = 1,
                bool blend = false) {
  return ImageOp(ImageOp::DrawPolygon{fill, outline, blend, width, points(std::move(p))});
}
ImageOp arc(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double start, double end,
            OptionalColor ink, std::int32_t width = 1, bool blend = false) {
  return ImageOp(ImageOp::DrawArc{ink, blend, x0, y0, x1, y1, width, start, end});
}
ImageOp dots(std::vector<PointI32> p, std::uint32_t ink, bool blend = false) {
  return ImageOp(ImageOp::DrawPoint{blend, ink, points(std::move(p))});
}

// Random records of one drawing kind for a w × h raster: coordinates
// reaching a little past every side, widths 0 to 6, random inks and blend.
std::vector<ImageOp> random_shapes(std::size_t kind, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  // The generator depends on the arguments alone, so the same seed and size reproduce the same
  // records. Mixing in the size keeps neighbouring widths from getting the same shapes.
  std::mt19937 g(seed * 7919u + w * 131u + h);
  auto coord = [&](std::uint32_t n) {
    // For n = 20 the range is -13 to 33, and for n = 1 it is -3 to 4, so even the smallest raster
    // gets points on both sides of it.
    return std::uniform_int_distribution<std::int32_t>(-static_cast<std::int32_t>(n) / 2 - 3,
                                                       static_cast<std::int32_t>(n) * 3 / 2 + 3)(g);
  };
  auto ink = [&] { return static_cast<std::uint32_t>(g()); };
  // One colour in four is absent, which yields fill alone, outline alone and neither.
  auto maybe = [&]() -> OptionalColor {
    if (g() % 4 == 0) return std::nullopt;
    return ink();
  };
  auto width = [&] { return static_cast<std::int32_t>(g() % 7); };
  auto blend = [&] { return g() % 2 == 0; };
  // Angles run from -210 to 489.3 degrees in steps of 0.7, so negative ones, ones past a full turn
  // and ends before their start occur. The cast to int comes before the subtraction because the
  // generator's result is unsigned and would wrap below zero.
  auto angle = [&] { return static_cast<double>(static_cast<int>(g() % 1000) - 300) * 0.7; };
  std::vector<ImageOp> out;
  for (int n = 0; n < 3; ++n) {
    std::int32_t x0 = coord(w), y0 = coord(h), x1 = coord(w), y1 = coord(h);
    // Lines, polygons and point lists keep their random direction. The boxed kinds get ordered
    // corners, because a reversed box is refused and would be skipped by the support check instead
    // of being drawn.
    if (kind != 0 && kind != 5 && kind != 9) {
      if (x1 < x0) std::swap(x0, x1);
      if (y1 < y0) std::swap(y0, y1);
    }
    const OptionalColor fill = maybe();
    OptionalColor outline = maybe();
    // One time in five the outline takes the fill's value, so equal colours are covered, which two
    // independent 32-bit draws would practically never give. If the fill is absent, both become
    // absent.
    if (g() % 5 == 0) outline = fill;
    switch (kind) {
      case 0: out.push_back(line(x0, y0, x1, y1, ink(), width(), blend())); break;
      case 1: out.push_back(rectangle(x0, y0, x1, y1, fill, outline, width(), blend())); break;
      case 2:
        // Radii go from 0 to 8.25 in steps of 0.75. Zero matters because such a record must behave
        // as a plain rectangle.
        out.push_back(rounded(x0, y0, x1, y1, static_cast<double>(g() % 12) * 0.75, fill, outline, width(), blend()));
        break;
      case 3: out.push_back(ellipse(x0, y0, x1, y1, fill, outline, width(), blend())); break;
      case 4:
        // Here the first corner is the centre and the radius runs from 0 to w + 2, so a circle can
        // be a single spot or reach past the raster on both sides.
        out.push_back(ImageOp(ImageOp::DrawCircle{fill, outline, blend(), x0, y0,
                                                  static_cast<std::int32_t>(g() % (w + 3)), width()}));
        break;
      case 5: {
        std::vector<PointI32> p;
        // One to seven corners: the short lists give the degenerate polygons, a single point and a
        // lone segment, and the longer ones usually cross themselves.
        const std::size_t count = 1 + g() % 7;
        for (std::size_t i = 0; i < count; ++i) p.push_back({coord(w), coord(h)});
        out.push_back(polygon(std::move(p), fill, outline, width(), blend()));
        break;
      }
      // The ink of an arc may be absent too, in which case the record is still valid but has
      // nothing to draw.
      case 6: out.push_back(arc(x0, y0, x1, y1, angle(), angle(), maybe(), width(), blend())); break;
      case 7:
        out.push_back(
            ImageOp(ImageOp::DrawChord{fill, outline, blend(), x0, y0, x1, y1, width(), angle(), angle()}));
        break;
      case 8:
        out.push_back(
            ImageOp(ImageOp::DrawPieslice{fill, outline, blend(), x0, y0, x1, y1, width(), angle(), angle()}));
        break;
      case 9: {
        std::vector<PointI32> p;
        std::int32_t x = coord(w), y = coord(h);
        // A walk of twelve points instead of independent ones, since scattered points would rarely
        // be neighbours and the merging of points into runs would go untested.
        for (std::size_t i = 0; i < 12; ++i) {
          p.push_back({x, y});
          // Mostly horizontal neighbours, with repeats and jumps.
          const auto r = g() % 6;
          // Of six outcomes three step right, one steps left, one stays for a repeated point, and
          // one jumps. The jump adds a random offset to x and the next line then picks a new row,
          // so later points may lie well outside.
          x += r < 3 ? 1 : r == 3 ? -1 : r == 4 ? 0 : coord(w);
          if (r == 5) y = coord(h);
        }
        out.push_back(dots(std::move(p), ink(), blend()));
        break;
      }
      default: {
        // Both coordinates are reduced by the size and always lie inside, because PutPixel refuses
        // a pixel outside the image instead of clipping it.
        const auto x = static_cast<std::uint32_t>(g() % w), y = static_cast<std::uint32_t>(g() % h);
        out.push_back(ImageOp(ImageOp::PutPixel{0, x, y, ink()}));
        break;
      }
    }
  }
  return out;
}

// Indexed by the same number that selects the case in random_shapes, so the order here must match
// that switch. The entries also become test name suffixes and must stay plain identifiers.
const char* const KIND_NAMES[] = {"DrawLine",   "DrawRectangle", "DrawRoundedRect", "DrawEllipse",
                                  "DrawCircle", "DrawPolygon",   "DrawArc",         "DrawChord",
                                  "DrawPieslice", "DrawPoint",   "PutPixel"};

// The record alone on the SIMD back end gives the CPU's bytes; its entry
// says "vector" with blocks, or "scalar-control" with none and the input's
// bytes.
::testing::AssertionResult one_record(const ImageOp& op, const DynamicImage& image, Mode mode) {
  std::vector<ImageOp> ops;
  ops.push_back(op);
  // The bytes are compared first, so a failure further down concerns what the run reported and not
  // what it drew. The record then runs a second time to obtain its telemetry entry.
  if (auto r = same_as_cpu(ops, image, mode); !r) return r;
  const GeoRun run = run_geo(op, image, mode);
  if (!run.result) return ::testing::AssertionFailure() << run.result.error().text();
  if (run.entry.path == "scalar-control") {
    // Zero blocks are accepted only together with an unchanged image; otherwise pixels were
    // written without being counted.
    if (run.entry.vector_blocks != 0 || !(*run.result == image)) {
      return ::testing::AssertionFailure() << describe_run(ops, image, mode) << ": drawn without blocks";
    }
  } else if (run.entry.path != "vector" || run.entry.vector_blocks == 0) {
    return ::testing::AssertionFailure() << describe_run(ops, image, mode) << ": path " << run.entry.path << ", "
                                         << run.entry.vector_blocks << " blocks";
  }
  return ::testing::AssertionSuccess();
}

// The parameter is the kind number understood by random_shapes and KIND_NAMES.
class SimdDifferentialDraw : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SimdDifferentialDraw, RandomShapesGiveTheCpuBytesOnEveryAdmittedLayout) {
  const std::size_t kind = GetParam();
  Labels expected = draw_set();
  // Kind 10 is PutPixel, which admits one layout more than the drawing kinds do.
  if (kind == 10) expected = joined(draw_set(), {"RGB8/LAB"});
  // Rows of 20 pixels hold 16 bytes in every layout.
  const OpsFor shapes = [kind](const Layout&, const DynamicImage& image) {
    return random_shapes(kind, image.width(), image.height(), 5);
  };
  EXPECT_EQ(support_admits(shapes, layouts(), 20, 3), expected) << KIND_NAMES[kind];

  std::uint32_t seed = 11;
  std::size_t ran = 0;
  for (const Layout& layout : layouts_named(expected)) {
    const Mode mode = layout.mode ? Mode(*layout.mode) : Mode();
    // Each call advances the seed, so every size gets its own pixels and its own shapes. The fatal
    // assertion in here leaves only this lambda, which is why the loop below looks for a fatal
    // failure itself.
    auto check = [&](std::uint32_t w, std::uint32_t h) {
      const DynamicImage image = random_raster(layout.tag, w, h, ++seed);
      for (const ImageOp& op : random_shapes(kind, w, h, seed)) {
        // Records that the support test refuses, such as those on rows that are too short or boxes
        // off the image, are passed over. The count taken next shows that enough of them were
        // really compared.
        if (!mavrel::compute::simd_supports_op(image, op, mode)) continue;
        ++ran;
        ASSERT_TRUE(one_record(op, image, mode)) << KIND_NAMES[kind];
      }
    };
    for (std::uint32_t w = 1; w <= 70; ++w) {
      for (std::uint32_t h : {1u, 3u, 17u}) check(w, h);
      // Without this check the loop would go on after a failed comparison and repeat the same
      // message for the remaining sizes.
      if (::testing::Test::HasFatalFailure()) return;
    }
    check(723, 365);
  }
  // Guards against an empty success: if the support test refused nearly everything, no comparison
  // would fail. One layout offers at most 70 × 3 × 3 + 3 = 633 records.
  EXPECT_GT(ran, 100u);
}

// The range excludes its end, so the kinds are 0 to 10, one for each entry of KIND_NAMES.
INSTANTIATE_TEST_SUITE_P(Kinds, SimdDifferentialDraw, ::testing::Range<std::size_t>(0, 11),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return KIND_NAMES[info.param]; });

TEST(SimdDifferentialDrawRuns, ARunOfShapesGivesTheCpuBytes) {
  for (const Layout& layout : layouts_named({"L8/-", "LA8/PA", "RGB8/RGB", "RGBA8/F"})) {
    const Mode mode = layout.mode ? Mode(*layout.mode) : Mode();
    for (std::uint32_t w : {20u, 57u, 723u}) {
      const DynamicImage image = random_raster(layout.tag, w, 365, w);
      std::vector<ImageOp> ops;
      // Up to 33 records of all kinds go into one list, so later shapes blend over and cover
      // earlier ones. An error in the order of painting would show up in the final bytes.
      for (std::size_t kind = 0; kind < 11; ++kind) {
        for (ImageOp& op : random_shapes(kind, w, 365, 3)) {
          // Support is judged against the starting image for every record. The element is moved
          // out of the temporary vector, which lives until the inner loop ends.
          if (mavrel::compute::simd_supports_op(image, op, mode)) ops.push_back(std::move(op));
        }
      }
      EXPECT_TRUE(same_as_cpu(ops, image, mode));
      EXPECT_TRUE(routed_same_as_cpu(ops, image, mode));
      // The run is painted in one pass; every record reports the counts it
      // reports alone.
      using namespace mavrel::compute;
      TelemetryOn on;
      // Clears what earlier runs recorded, so that the entries taken below belong to this run
      // alone and line up with the records by index.
      reset_operation_telemetry();
      ASSERT_TRUE(pool_simd::run_simd_pipeline(ops, image, mode));
      const std::vector<EntryView> entries = entries_of(take_pipeline_telemetry());
      (void)take_resource_record();
      ASSERT_EQ(entries.size(), ops.size());
      for (std::size_t j = 0; j < ops.size(); ++j) {
        // The record runs alone on the untouched image, not on what the earlier shapes left. Equal
        // counts therefore require that blocks and tails follow from geometry and layout, not from
        // pixel values.
        const GeoRun alone = run_geo(ops[j], image, mode);
        EXPECT_EQ(entries[j].operation, alone.entry.operation);
        EXPECT_EQ(entries[j].path, alone.entry.path) << entries[j].operation;
        EXPECT_EQ(entries[j].vector_blocks, alone.entry.vector_blocks) << entries[j].operation;
        EXPECT_EQ(entries[j].scalar_tail, alone.entry.scalar_tail) << entries[j].operation;
      }
    }
  }
}

// With telemetry off a run is painted without counting its spans: the same
// bytes as with telemetry on, through the pipeline and the run painter, and
// no counts.
TEST(SimdDifferentialDrawRuns, TelemetryOffPaintsTheSameBytesWithoutCounting) {
  using namespace mavrel::compute;
  for (const Layout& layout : layouts_named({"L8/-", "RGB8/RGB", "RGBA8/-"})) {
    const Mode mode = layout.mode ? Mode(*layout.mode) : Mode();
    const DynamicImage image = random_raster(layout.tag, 613, 450, 77);
    std::vector<ImageOp> ops;
    for (std::size_t kind = 0; kind < 11; ++kind) {
      for (ImageOp& op : random_shapes(kind, 613, 450, 2)) {
        // simd_draw_records is called directly below and is given drawing records only. The
        // comparison relies on the order of the enumerators between DrawLine and DrawPoint, so a
        // kind inserted in that range would be let through.
        const bool drawing = op.kind() >= ImageOpKind::DrawLine && op.kind() <= ImageOpKind::DrawPoint;
        if (drawing && simd_supports_op(image, op, mode)) ops.push_back(std::move(op));
      }
    }
    // An empty list would make all the comparisons below pass without painting anything.
    ASSERT_FALSE(ops.empty());
    const bool previous = set_pipeline_telemetry(false);
    std::vector<pool_simd::DrawCounts> off_counts;
    auto off = pool_simd::simd_draw_records(image, ops, mode, off_counts);
    auto off_pipeline = pool_simd::run_simd_pipeline(ops, image, mode);
    // The former setting is put back before the first assertion on the results, because a fatal
    // assertion returns at once and would leave telemetry off for the tests that follow.
    set_pipeline_telemetry(previous);
    ASSERT_TRUE(off) << off.error().message();
    ASSERT_TRUE(off_pipeline);
    ASSERT_EQ(off_counts.size(), ops.size());
    // One element per record is still delivered, but each keeps its default value.
    for (const pool_simd::DrawCounts& c : off_counts) EXPECT_EQ(c, pool_simd::DrawCounts{});

    std::vector<pool_simd::DrawCounts> on_counts;
    // Declared empty outside the block so that the result outlives the telemetry guard, whose
    // scope covers just the one call. Reading the image therefore takes two dereferences, one for
    // the optional and one for the result.
    std::optional<pool_cpu::ExecutorResult> on;
    {
      TelemetryOn telemetry;
      on = pool_simd::simd_draw_records(image, ops, mode, on_counts);
      (void)take_pipeline_telemetry();
    }
    ASSERT_TRUE(*on);
    EXPECT_EQ(**on, *off) << layout.label();
    // Shows that the same records do produce counts when telemetry is on, so the default values
    // checked above come from the switch and not from shapes that draw nothing.
    EXPECT_TRUE(std::ranges::any_of(on_counts, [](const pool_simd::DrawCounts& c) { return c.blocks > 0; }));
    // The CPU batch is the reference. Comparing only the SIMD runs with each other would miss an
    // error that they share.
    auto cpu = pool_cpu::draw_batch(image, ops, mode);
    ASSERT_TRUE(cpu);
    EXPECT_EQ(*cpu, *off) << layout.label();
    EXPECT_EQ(*off_pipeline, *off) << layout.label();
  }
}

// Shapes whose coordinates, extents and widths reach the 32-bit limits give
// the CPU's bytes (or a refusal) at once, never a crash or a long walk.
TEST(SimdDifferentialDrawRuns, ShapesFarOffTheImage) {
  // The cases aim at sums, differences and loops that grow with the coordinates: a line from SMALL
  // to BIG spans 4294967295 steps, a circle centred at BIG with radius BIG ends at 4294967294, and
  // a radius of 1e300 fits no integer. Negative widths and radii and angles of 1e30 are mixed in.
  const std::vector<ImageOp> cases = {
      line(SMALL, SMALL, BIG, BIG, 0x11223344u),
      line(SMALL, 5, BIG, 6, 0x11223344u),
      line(3, SMALL, 4, BIG, 0x11223344u),
      line(SMALL, 2, BIG, 2, 0x11223344u),
      line(SMALL, SMALL, BIG, BIG, 0x11223344u, BIG),
      line(10, 10, 10, 10, 0x11223344u, -1),
      line(BIG, BIG, BIG - 1, BIG, 0x11223344u),
      rectangle(SMALL, SMALL, BIG, BIG, 0x55u, 0x66u, BIG),
      rectangle(SMALL, SMALL, -1, -1, std::nullopt, 0x66u, -1),
      rectangle(-40, -40, -2, -2, 0x55u, 0x66u, 50, true),
      rectangle(BIG - 2, 0, BIG, 4, 0x55u, std::nullopt),
      ellipse(SMALL, SMALL, BIG, BIG, 0x77u, 0x88u, 3),
      ellipse(-1000000000, -5, 1000000000, 12, std::nullopt, 0x88u, 1),
      ellipse(SMALL, 0, BIG, 10, 0x77u, 0x88u, BIG),
      rounded(SMALL, SMALL, BIG, BIG, 1e300, 0x77u, 0x88u, 2),
      rounded(-1000000, -1000000, 1000000, 1000000, 400000.0, 0x77u, 0x88u, 9),
      rounded(0, 0, 30, 10, 1e9, 0x77u, 0x88u, BIG),
      polygon({{SMALL, SMALL}, {BIG, SMALL}, {BIG, BIG}, {SMALL, BIG}}, 0x12u, 0x34u, 3),
      polygon({{SMALL, 0}, {BIG, 5}, {0, BIG}}, 0x12u, 0x34u, 1),
      polygon({{-5, -5}, {BIG, 7}, {7, BIG}}, std::nullopt, 0x34u, BIG),
      arc(SMALL, SMALL, BIG, BIG, 10.0, 300.0, 0x99u, 4),
      arc(-2000000000, 0, 2000000000, 20, -1e30, 1e30, 0x99u, 2),
      ImageOp(ImageOp::DrawChord{0x1u, 0x2u, true, SMALL, SMALL, BIG, BIG, BIG, 20.0, 200.0}),
      ImageOp(ImageOp::DrawChord{0x1u, 0x2u, true, -100000, -3, 100000, 40, 3, 95.0, 85.0}),
      ImageOp(ImageOp::DrawPieslice{0x1u, 0x2u, true, SMALL, SMALL, BIG, BIG, BIG, 20.0, 200.0}),
      ImageOp(ImageOp::DrawPieslice{0x1u, 0x2u, false, -100000, -3, 100000, 40, 1 << 30, 45.0, 100.0}),
      ImageOp(ImageOp::DrawCircle{0x1u, 0x2u, true, BIG, BIG, BIG, 5}),
      ImageOp(ImageOp::DrawCircle{0x1u, 0x2u, true, 10, 10, -5, 5}),
      dots({{SMALL, SMALL}, {BIG, BIG}, {-1, 0}, {0, -1}, {20, 0}, {0, 3}}, 0x42u),
  };
  for (const Layout& layout : layouts_named({"L8/-", "RGB8/RGB", "RGBA8/I"})) {
    const Mode mode = layout.mode ? Mode(*layout.mode) : Mode();
    // Rows of 20 pixels are long enough for blocks in all three layouts, so a refusal here stems
    // from the shape. With just three rows, nearly all of each huge shape has to be clipped away.
    const DynamicImage image = random_raster(layout.tag, 20, 3, 4);
    for (const ImageOp& op : cases) {
      const auto started = std::chrono::steady_clock::now();
      // Both outcomes are allowed, but they must agree: a record that the support test admits has
      // to run and match the CPU, and one that it refuses has to fail with the back end's own
      // message.
      if (mavrel::compute::simd_supports_op(image, op, mode)) {
        EXPECT_TRUE(one_record(op, image, mode));
      } else {
        const auto r = run_geo(op, image, mode);
        ASSERT_FALSE(r.result);
        EXPECT_TRUE(r.result.error().message().starts_with("SIMD ")) << r.result.error().text();
      }
      // The limit covers the support test and all runs of the record. A loop over the unclipped
      // extent would need about four billion steps and miss it, while work bounded by the 20 × 3
      // image takes a tiny fraction.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
          << mavrel::compute::op_kind_name(op.kind());
    }
  }
}

// --- Values -------------------------------------------------------------------------------------------------

DynamicImage zero_image(DynamicTag tag, std::uint32_t w, std::uint32_t h) { return pool_cpu_test::zeroed(tag, w, h); }

// Lists the pixels with at least one nonzero byte, row by row from the left, so the expected lists
// must be in that order. It suits images that start out zeroed, and an ink of zero would go
// unseen.
std::vector<std::pair<std::uint32_t, std::uint32_t>> set_pixels(const DynamicImage& image) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  const auto b = image.as_bytes();
  // Bytes per pixel follow from the buffer size, for example 160 / (20 × 8) = 1 for the grey image
  // below. The division requires an image that is not empty.
  const std::size_t c = b.size() / (std::size_t{image.width()} * image.height());
  for (std::uint32_t y = 0; y < image.height(); ++y) {
    for (std::uint32_t x = 0; x < image.width(); ++x) {
      const std::size_t at = (std::size_t{y} * image.width() + x) * c;
      if (std::any_of(b.begin() + at, b.begin() + at + c, [](std::uint8_t v) { return v != 0; })) out.emplace_back(x, y);
    }
  }
  return out;
}

using Pixels = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(SimdDraw, ThinLinesVisitTheBresenhamPixelsOneRowRunAtATime) {
  const DynamicImage image = zero_image(DynamicTag::ImageLuma8, 20, 8);
  {
    const GeoRun r = run_geo(line(0, 0, 2, 5, 9), image, std::nullopt);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(set_pixels(*r.result), (Pixels{{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}));
    EXPECT_EQ(r.entry.path, "vector");
    // The line is steep and has one pixel in each of its six rows, so there are six runs. A run of
    // a single pixel still counts as a block and leaves no tail.
    EXPECT_EQ(r.entry.vector_blocks, 6u);
    EXPECT_EQ(r.entry.scalar_tail, 0u);
  }
  {
    const GeoRun r = run_geo(line(0, 0, 5, 2, 9), image, std::nullopt);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(set_pixels(*r.result), (Pixels{{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}}));
    EXPECT_EQ(r.entry.vector_blocks, 3u);  // one per row run
  }
  {
    // A wide zero-length line is its one pixel; width 0 draws what width 1 draws.
    const GeoRun wide = run_geo(line(3, 3, 3, 3, 9, 5), image, std::nullopt);
    ASSERT_TRUE(wide.result);
    EXPECT_EQ(set_pixels(*wide.result), (Pixels{{3, 3}}));
    EXPECT_EQ(wide.entry.vector_blocks, 1u);
    const GeoRun zero = run_geo(line(1, 1, 17, 6, 9, 0), image, std::nullopt);
    const GeoRun one = run_geo(line(1, 1, 17, 6, 9, 1), image, std::nullopt);
    ASSERT_TRUE(zero.result && one.result);
    EXPECT_EQ(*zero.result, *one.result);
  }
  {
    // A sloped line off the image draws nothing; a horizontal one is refused.
    const GeoRun off = run_geo(line(-9, -9, -1, -3, 9), image, std::nullopt);
    ASSERT_TRUE(off.result);
    // The record succeeds although nothing is visible, and reports the path for runs without
    // blocks.
    EXPECT_EQ(off.entry.path, "scalar-control");
    EXPECT_EQ(*off.result, image);
    // The executor is called directly to read its own error text. Horizontal and sloped lines
    // differ here: the row at -1 is refused, whereas the sloped line above yields a copy.
    const auto refused = mavrel::compute::pool_simd::simd_draw_line(image, line(0, -1, 10, -1, 9), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "SIMD DrawLine is unsupported for the validated image layout/parameters");
  }
}

TEST(SimdDraw, BlendedLinesMixOncePerPixel) {
  DynamicImage image = zero_image(DynamicTag::ImageRgb8, 8, 4);
  for (auto& b : image.as_bytes_mut()) b = 200;
  // The lowest byte of the ink is the first channel: red 100, green 0, blue 255, and the top byte
  // 128 is the blend weight.
  const GeoRun r = run_geo(line(0, 1, 7, 2, 0x80FF0000u | 0x00000064u, 1, true), image, Mode("RGB"));
  ASSERT_TRUE(r.result);
  // (200 × 127 + 100 × 128 + 127) / 255 for red, 200 × 127 + 127 ... for the zero inks.
  const auto b = r.result->as_bytes();
  // Byte 24 starts row 1, at 8 pixels of 3 bytes. Red becomes 38327 / 255 = 150 and green 25527 /
  // 255 = 100 after truncation. A pixel blended twice would give other values.
  EXPECT_EQ(b[3 * 8 + 0], (200 * 127 + 100 * 128 + 127) / 255);
  EXPECT_EQ(b[3 * 8 + 1], (200 * 127 + 127) / 255);
  // Row 0 lies above the line and must keep its old value.
  EXPECT_EQ(b[0], 200);
}

TEST(SimdDraw, ARoundedSquareOfHalfItsSideIsTheEllipse) {
  for (const Layout& layout : layouts_named({"L8/-", "RGB8/RGB", "RGBA8/RGBA"})) {
    const Mode mode = layout.mode ? Mode(*layout.mode) : Mode();
    const DynamicImage image = random_raster(layout.tag, 24, 14, 3);
    // Covers both colours with a wider outline, the outline alone and the fill alone.
    for (auto [fill, outline, width] : {std::tuple<OptionalColor, OptionalColor, int>{0x102030u, 0x405060u, 2},
                                        {std::nullopt, 0x405060u, 1},
                                        {0x102030u, std::nullopt, 1}}) {
      // The box is 10 from corner to corner, so a radius of 5 leaves no straight part. Blending is
      // on because a pixel painted twice by either shape would then differ from one painted once,
      // which opaque ink would hide.
      const GeoRun r = run_geo(rounded(0, 0, 10, 10, 5.0, fill, outline, width, true), image, mode);
      const GeoRun e = run_geo(ellipse(0, 0, 10, 10, fill, outline, width, true), image, mode);
      ASSERT_TRUE(r.result && e.result);
      EXPECT_EQ(*r.result, *e.result);
      EXPECT_EQ(r.entry.vector_blocks, e.entry.vector_blocks);
      EXPECT_EQ(r.entry.path, "vector");
    }
  }
}

TEST(SimdDraw, PutPixelWritesOneBlock) {
  {
    const DynamicImage image = zero_image(DynamicTag::ImageRgba8, 4, 4);
    const GeoRun r = run_geo(ImageOp(ImageOp::PutPixel{0, 3, 3, 0x04030201u}), image, Mode("RGBA"));
    ASSERT_TRUE(r.result);
    std::vector<std::uint8_t> want(64, 0);
    // Pixel (3, 3) starts at byte (3 × 4 + 3) × 4 = 60, the last four bytes of the buffer, and the
    // ink is stored lowest byte first. Nothing may be written past that end.
    want[60] = 1, want[61] = 2, want[62] = 3, want[63] = 4;
    EXPECT_EQ(std::vector<std::uint8_t>(r.result->as_bytes().begin(), r.result->as_bytes().end()), want);
    EXPECT_EQ(r.entry.path, "vector");
    EXPECT_EQ(r.entry.vector_blocks, 1u);
  }
  {
    const DynamicImage image = raster_of(DynamicTag::ImageLuma8, 3, 1, {7, 8, 9});
    const GeoRun r = run_geo(ImageOp(ImageOp::PutPixel{0, 1, 0, 0x55u}), image, Mode("L"));
    ASSERT_TRUE(r.result);
    EXPECT_EQ(std::vector<std::uint8_t>(r.result->as_bytes().begin(), r.result->as_bytes().end()),
              (std::vector<std::uint8_t>{7, 0x55, 9}));
    // The whole image is three bytes long and still counts as one block, so PutPixel does not
    // share the minimum row length of the drawing kinds. The neighbours 7 and 9 must survive.
    EXPECT_EQ(r.entry.vector_blocks, 1u);
    EXPECT_EQ(r.entry.scalar_tail, 0u);
  }
  {
    const DynamicImage image = zero_image(DynamicTag::ImageRgb8, 2, 2);
    const GeoRun r = run_geo(ImageOp(ImageOp::PutPixel{0, 1, 0, 0x44332211u}), image, Mode("LAB"));
    ASSERT_TRUE(r.result);
    const auto b = r.result->as_bytes();
    // Pixel (1, 0) starts at byte 3. Three channels take the three low bytes of the ink and its
    // top byte 0x44 is dropped.
    EXPECT_EQ(b[3], 0x11);
    EXPECT_EQ(b[4], 0x22);
    EXPECT_EQ(b[5], 0x33);
  }
  const DynamicImage image = zero_image(DynamicTag::ImageLuma8, 4, 4);
  // The first column and the first row past the image, to pin the bound as exclusive on both axes.
  for (auto [x, y] : {std::pair<std::uint32_t, std::uint32_t>{4, 0}, {0, 4}}) {
    const auto out = mavrel::compute::pool_simd::simd_put_pixel(image, ImageOp(ImageOp::PutPixel{0, x, y, 1}), Mode("L"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "SIMD PutPixel is unsupported for the validated image layout/parameters");
  }
  EXPECT_FALSE(mavrel::compute::pool_simd::simd_put_pixel(zero_image(DynamicTag::ImageLuma16, 4, 4),
                                                          ImageOp(ImageOp::PutPixel{0, 1, 1, 1}), Mode("I;16")));
}

TEST(SimdDraw, PointsMergeIntoRunsAndRepeatedPointsBlendAsOftenAsListed) {
  const DynamicImage grey = zero_image(DynamicTag::ImageLuma8, 20, 2);
  {
    const GeoRun r = run_geo(dots({{5, 0}, {6, 0}, {7, 0}}, 9), grey, std::nullopt);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(set_pixels(*r.result), (Pixels{{5, 0}, {6, 0}, {7, 0}}));
    // Three neighbouring points form one run and so one block, while the gap at 6 in the next
    // check splits the list into two.
    EXPECT_EQ(r.entry.vector_blocks, 1u);
    EXPECT_EQ(run_geo(dots({{5, 0}, {7, 0}}, 9), grey, std::nullopt).entry.vector_blocks, 2u);
  }
  DynamicImage rgb = zero_image(DynamicTag::ImageRgb8, 8, 1);
  const std::uint32_t ink = 0x80FFFFFFu;
  {
    // One run [5, 6], but pixel 5 is listed twice and blended twice.
    const GeoRun r = run_geo(dots({{5, 0}, {6, 0}, {5, 0}}, ink, true), rgb, Mode("RGB"));
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.entry.vector_blocks, 1u);
    const auto b = r.result->as_bytes();
    const int once = (255 * 128 + 127) / 255;
    EXPECT_EQ(b[18], once);
    // A single blend over zero gives 32767 / 255 = 128 and the second gives 49023 / 255 = 192.
    // Pixel 5 starts at byte 15 and pixel 6 at byte 18, so merging points must not lose how often
    // each was listed.
    EXPECT_EQ(b[15], (once * 127 + 255 * 128 + 127) / 255);
  }
  {
    const GeoRun r = run_geo(dots({{2, 0}, {2, 0}}, ink, true), rgb, Mode("RGB"));
    ASSERT_TRUE(r.result);
    // The same point twice in a row counts two blocks, unlike the list above, where the return to
    // pixel 5 stays within the one run.
    EXPECT_EQ(r.entry.vector_blocks, 2u);
    const int once = (255 * 128 + 127) / 255;
    EXPECT_EQ(r.result->as_bytes()[6], (once * 127 + 255 * 128 + 127) / 255);
  }
  // Nothing inside, also on a narrow image: a copy; a point inside a narrow image: refused.
  const DynamicImage narrow = zero_image(DynamicTag::ImageLuma8, 3, 3);
  for (const DynamicImage* image : {&grey, &narrow}) {
    for (const ImageOp& op : {dots({}, 9), dots({{-1, 0}, {0, 9}}, 9)}) {
      const GeoRun r = run_geo(op, *image, std::nullopt);
      ASSERT_TRUE(r.result);
      EXPECT_EQ(r.entry.path, "scalar-control");
      EXPECT_EQ(*r.result, *image);
    }
  }
  // With rows of three bytes the refusal depends on whether a point falls inside, since the lists
  // above that miss this same image succeed.
  EXPECT_FALSE(mavrel::compute::pool_simd::simd_draw_point(narrow, dots({{1, 1}}, 9), std::nullopt));
}

TEST(SimdDraw, RectangleSpansAndRefusals) {
  const DynamicImage image = zero_image(DynamicTag::ImageLuma8, 16, 8);
  {
    const GeoRun r = run_geo(rectangle(2, 3, 5, 4, 9, std::nullopt), image, Mode("L"));
    ASSERT_TRUE(r.result);
    // Both corners belong to the rectangle: columns 2 to 5 in rows 3 and 4 make eight pixels, with
    // one block for each row.
    EXPECT_EQ(set_pixels(*r.result), (Pixels{{2, 3}, {3, 3}, {4, 3}, {5, 3}, {2, 4}, {3, 4}, {4, 4}, {5, 4}}));
    EXPECT_EQ(r.entry.vector_blocks, 2u);
  }
  {
    // A 40-byte span: blocks at 0 and 16, then 8 tail bytes; a 3-pixel span
    // at the right edge: one block.
    const GeoRun r = run_geo(rectangle(0, 0, 39, 0, 9, std::nullopt), zero_image(DynamicTag::ImageLuma8, 40, 1), Mode("L"));
    EXPECT_EQ(r.entry.vector_blocks, 2u);
    EXPECT_EQ(r.entry.scalar_tail, 8u);
    const GeoRun edge = run_geo(rectangle(17, 0, 19, 0, 9, std::nullopt), zero_image(DynamicTag::ImageLuma8, 20, 1), Mode("L"));
    // The span starts at byte 17 of a 20-byte row, so a 16-byte block beginning there would run
    // past the row and the image.
    EXPECT_EQ(edge.entry.vector_blocks, 1u);
    EXPECT_EQ(edge.entry.scalar_tail, 0u);
  }
  {
    // Outline width 1 of (0, 0)-(9, 9): two rows of 10, the sides of rows 1 .. 8.
    const GeoRun r = run_geo(rectangle(0, 0, 9, 9, std::nullopt, 9), zero_image(DynamicTag::ImageLuma8, 20, 20), Mode("L"));
    ASSERT_TRUE(r.result);
    EXPECT_EQ(set_pixels(*r.result).size(), 36u);
    // Top and bottom take one block each. The eight rows between them have two separate side
    // pixels each, which gives 16 more, and the pixels add up to 10 + 10 + 16 = 36.
    EXPECT_EQ(r.entry.vector_blocks, 2u + 16u);
  }
  // Three ways to draw nothing and still succeed: a box right of the image, a box left of it with
  // a fill alone, and an outline of width 0 without a fill.
  for (const ImageOp& op : {rectangle(16, 0, 20, 4, 9, 9), rectangle(-5, 0, -1, 4, 9, std::nullopt),
                            rectangle(0, 0, 5, 5, std::nullopt, 9, 0)}) {
    const GeoRun r = run_geo(op, image, Mode("L"));
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.entry.path, "scalar-control");
    EXPECT_EQ(*r.result, image);
  }
  // Reversed, enclosing the image with an outline alone, rows under 16 bytes: refused.
  const DynamicImage narrow = zero_image(DynamicTag::ImageLuma8, 3, 3);
  const std::vector<std::pair<ImageOp, const DynamicImage*>> refused = {
      {rectangle(5, 0, 4, 4, 9, 9), &image}, {rectangle(-3, -3, 30, 30, std::nullopt, 9, 2), &image},
      {rectangle(0, 0, 1, 1, 9, 9), &narrow}};
  for (const auto& [op, img] : refused) {
    // Called directly so that the refusal can be matched word for word.
    const auto out = mavrel::compute::pool_simd::simd_draw_rectangle(*img, op, Mode("L"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "SIMD DrawRectangle is unsupported for the validated image layout/parameters");
  }
  // A wide outline of a box left of the image reaches into it: drawn as the CPU draws it.
  EXPECT_TRUE(one_record(rectangle(-20, 0, -2, 5, 9, 7, 6), image, Mode("L")));
}

TEST(SimdDraw, RoundedRectanglesRefuseBadRadiiAndBoxes) {
  const DynamicImage image = zero_image(DynamicTag::ImageLuma8, 40, 40);
  // NaN needs its own case because it compares false with everything, so a check for a negative
  // radius alone would let it through.
  for (double radius : {-1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_FALSE(mavrel::compute::pool_simd::simd_draw_rounded_rect(image, rounded(0, 0, 20, 10, radius, 9, 9), Mode("L")));
  }
  EXPECT_FALSE(mavrel::compute::pool_simd::simd_draw_rounded_rect(image, rounded(5, 0, 4, 10, 2.0, 9, 9), Mode("L")));
  // Radius 0 is the rectangle body, which refuses a box off the image.
  EXPECT_FALSE(mavrel::compute::pool_simd::simd_draw_rounded_rect(image, rounded(50, 0, 60, 10, 0.0, 9, 9), Mode("L")));
  // Negative zero equals zero in comparisons, so it must take the rectangle path and not be
  // refused as a negative radius. Equal block counts show that the same spans are drawn, not just
  // the same pixels.
  const GeoRun zero = run_geo(rounded(2, 3, 20, 10, -0.0, 9, 7), image, Mode("L"));
  const GeoRun rect = run_geo(rectangle(2, 3, 20, 10, 9, 7), image, Mode("L"));
  ASSERT_TRUE(zero.result && rect.result);
  EXPECT_EQ(*zero.result, *rect.result);
  EXPECT_EQ(zero.entry.vector_blocks, rect.entry.vector_blocks);
  // A wide and a tall box, with blending on so that overlapping corners and sides would show. In
  // the second one twice the radius is 12, more than the box's extent of 10.
  for (const ImageOp& op : {rounded(0, 0, 20, 10, 4.0, 9, 7, 2, true), rounded(0, 0, 10, 30, 6.0, 9, 7, 3, true)}) {
    EXPECT_TRUE(one_record(op, image, Mode("L")));
  }
}

TEST(SimdDraw, PolygonOutlinesStayInsideTheFill) {
  const DynamicImage image = zero_image(DynamicTag::ImageLuma8, 20, 20);
  const std::vector<PointI32> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  {
    const GeoRun r = run_geo(polygon(square, std::nullopt, 9, 3), image, Mode("L"));
    ASSERT_TRUE(r.result);
    Pixels want;
    for (std::uint32_t y = 0; y <= 10; ++y) {
      for (std::uint32_t x = 0; x <= 10; ++x) {
        // The stroke of width 3 covers 0 to 2 and 8 to 10 on both axes and leaves the 5 × 5 middle
        // empty. Nothing may appear at 11, where a stroke centred on the edge would reach.
        if (x < 3 || x > 7 || y < 3 || y > 7) want.emplace_back(x, y);
      }
    }
    EXPECT_EQ(set_pixels(*r.result), want);
  }
  {
    const GeoRun r = run_geo(polygon(square, std::nullopt, 9, 1), image, Mode("L"));
    ASSERT_TRUE(r.result);
    EXPECT_EQ(set_pixels(*r.result).size(), 40u);
    // Four sides of 11 pixels make 44, at one block per pixel even on the horizontal sides, while
    // the distinct pixels number 4 × 11 - 4 = 40.
    EXPECT_EQ(r.entry.vector_blocks, 44u);  // each corner drawn by both its sides
  }
  // Mode "F" drops the outline: an outline alone draws nothing, a fill is drawn.
  DynamicImage f = zero_image(DynamicTag::ImageRgba8, 20, 20);
  const GeoRun outline_only = run_geo(polygon(square, std::nullopt, 0x3F800000u, 2), f, Mode("F"));
  ASSERT_TRUE(outline_only.result);
  EXPECT_EQ(outline_only.entry.path, "scalar-control");
  EXPECT_EQ(*outline_only.result, f);
  const GeoRun filled = run_geo(polygon(square, 0x3F800000u, 0x40000000u, 2), f, Mode("F"));
  ASSERT_TRUE(filled.result);
  EXPECT_EQ(set_pixels(*filled.result).size(), 121u);
  EXPECT_EQ(filled.result->as_bytes()[0], 0x00);
  // The first pixel is a corner of the square, where an outline would lie. Its top byte 0x3F comes
  // from the fill, while the outline ink would have left 0x40.
  EXPECT_EQ(filled.result->as_bytes()[3], 0x3F);
  // One point: width 1 draws it once, wider widths nothing; no points: nothing.
  EXPECT_EQ(run_geo(polygon({{4, 4}}, std::nullopt, 9, 1), image, Mode("L")).entry.vector_blocks, 1u);
  EXPECT_EQ(run_geo(polygon({{4, 4}}, std::nullopt, 9, 2), image, Mode("L")).entry.path, "scalar-control");
  EXPECT_EQ(run_geo(polygon({}, 9, 9, 2), image, Mode("L")).entry.path, "scalar-control");
}

TEST(SimdDraw, ArcsOfWidthZeroOrWithoutInkDrawNothing) {
  const DynamicImage image = zero_image(DynamicTag::ImageRgb8, 20, 20);
  // The last case starts and ends at 30 degrees, so its sweep is empty and must not be taken for a
  // whole turn.
  for (const ImageOp& op : {arc(0, 0, 15, 15, 0.0, 360.0, 0x123456u, 0), arc(0, 0, 15, 15, 10.0, 200.0, 0x123456u, 0),
                            arc(0, 0, 15, 15, 0.0, 360.0, std::nullopt, 3), arc(0, 0, 15, 15, 30.0, 30.0, 0x123456u, 3)}) {
    EXPECT_TRUE(one_record(op, image, Mode("RGB")));
    const GeoRun r = run_geo(op, image, Mode("RGB"));
    EXPECT_EQ(r.entry.path, "scalar-control");
  }
  // 90 to −270 and 0 to 360 are whole turns: the ring.
  const GeoRun a = run_geo(arc(0, 0, 15, 15, 90.0, -270.0, 0x123456u, 2), image, Mode("RGB"));
  const GeoRun b = run_geo(arc(0, 0, 15, 15, 0.0, 360.0, 0x123456u, 2), image, Mode("RGB"));
  const GeoRun e = run_geo(ellipse(0, 0, 15, 15, std::nullopt, 0x123456u, 2), image, Mode("RGB"));
  ASSERT_TRUE(a.result && b.result && e.result);
  EXPECT_EQ(*a.result, *e.result);
  EXPECT_EQ(*b.result, *e.result);
  // The whole turns must match the ellipse outline in block count as well as in bytes, so they are
  // drawn as the same spans.
  EXPECT_EQ(a.entry.vector_blocks, e.entry.vector_blocks);
}

TEST(SimdDraw, RefusalsAndKindChecks) {
  // Three RGB pixels make rows of 9 bytes, too short for a 16-byte block, so otherwise ordinary
  // shapes are refused here.
  const DynamicImage narrow = zero_image(DynamicTag::ImageRgb8, 3, 5);
  using namespace mavrel::compute::pool_simd;
  const std::vector<std::pair<ImageOp, std::string>> refused = {
      {arc(0, 0, 2, 2, 0.0, 90.0, 1u), "DrawArc"},
      {ellipse(0, 0, 2, 2, 1u, 1u), "DrawEllipse"},
      {line(0, 0, 2, 4, 1u), "DrawLine"},
      {polygon({{0, 0}, {2, 0}, {2, 2}}, 1u, 1u), "DrawPolygon"},
  };
  for (const auto& [op, name] : refused) {
    // The executors share one signature, which lets the conditional yield a plain function
    // pointer. A new name in the table needs its own branch, because anything unknown falls
    // through to the polygon executor.
    const auto fn = name == "DrawArc" ? simd_draw_arc : name == "DrawEllipse" ? simd_draw_ellipse
                    : name == "DrawLine" ? simd_draw_line : simd_draw_polygon;
    const auto out = fn(narrow, op, Mode("RGB"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "SIMD " + name + " is unsupported for the validated image layout/parameters");
    // The support test has to agree with the executor, as callers use it to decide whether a
    // record may be sent here.
    EXPECT_FALSE(mavrel::compute::simd_supports_op(narrow, op, Mode("RGB")));
  }
  // 16-bit and float storages are no draw layouts.
  EXPECT_FALSE(simd_draw_line(zero_image(DynamicTag::ImageLuma16, 40, 2), line(0, 0, 5, 1, 1u), Mode("I;16")));
  EXPECT_FALSE(simd_draw_line(zero_image(DynamicTag::ImageRgb32F, 40, 2), line(0, 0, 5, 1, 1u), std::nullopt));
  // The image would be accepted, so the mismatch of record kind is what fails, and it gets a
  // message of its own instead of the text about unsupported parameters.
  const auto wrong = simd_draw_line(zero_image(DynamicTag::ImageLuma8, 40, 2), ellipse(0, 0, 2, 2, 1u, 1u), Mode("L"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected DrawLine op");
}

}  // namespace
