// The SIMD executors that move whole pixels (Transpose, Flip, Mirror, Crop,
// CropBorder, Expand, Offset) against the CPU back end: the layouts the
// support test admits, the same bytes on each at widths 1..70 and over the
// pool, and the block counts and errors of the cases that pin them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compute/pool_simd/simd_geometry_fixtures.hpp"
#include "compute/pool_simd/ops/geometry_moves.hpp"

namespace {

using namespace simd_geometry;
using mavrel::compute::TransposeMethod;

// One parameterised case: a name, a maker of ops for a given raster, and the ordered list of
// layouts expected to run natively.
struct MoveCase {
  std::string name;
  OpsFor ops;
  Labels support;
};

// Rebuilt on every call and read by index, so the order must not vary between calls. Seven
// transposes and eleven further cases make 18.
std::vector<MoveCase> move_cases() {
  const auto op = [](auto payload) { return fixed_ops({ImageOp(payload)}); };
  // Transpose, Flip, Mirror, Crop and Offset also move 16-bit grey; CropBorder and Expand below
  // are expected on geometry_set layouts at most.
  const Labels moves = joined(geometry_set(), i16_set());
  std::vector<MoveCase> out;
  // All methods from 0 to 6 go through the cast, so the numbers in the test names are the enum
  // values.
  for (int m = 0; m <= 6; ++m) {
    out.push_back({"Transpose" + std::to_string(m), op(ImageOp::Transpose{static_cast<TransposeMethod>(m)}), moves});
  }
  out.push_back({"Flip", op(ImageOp::Flip{}), moves});
  out.push_back({"Mirror", op(ImageOp::Mirror{}), moves});
  // A box of the raster's own size less one column and row on the far sides.
  out.push_back({"Crop",
                 [](const Layout&, const DynamicImage& image) {
                   // The right edge is exclusive: width 70 gives 69 columns. A raster one pixel
                   // wide keeps its column, because an edge of 0 would make an empty box, which
                   // the executor refuses.
                   const std::uint32_t r = image.width() > 1 ? image.width() - 1 : 1;
                   const std::uint32_t b = image.height() > 1 ? image.height() - 1 : 1;
                   return std::vector<ImageOp>{ImageOp(ImageOp::Crop{0, image.height() > 1 ? 1u : 0u, r, b})};
                 },
                 moves});
  out.push_back({"CropFullWidth",
                 [](const Layout&, const DynamicImage& image) {
                   // The box is the whole raster, so source and output rows have the same length.
                   return std::vector<ImageOp>{ImageOp(ImageOp::Crop{0, 0, image.width(), image.height()})};
                 },
                 moves});
  out.push_back({"CropBorder0", op(ImageOp::CropBorder{0}), geometry_set()});
  out.push_back({"CropBorder1",
                 [](const Layout&, const DynamicImage& image) {
                   // A border of 1 on a side of 1 would put the right edge at 0, left of 1, and
                   // raise an error. A side of 2 still passes, with an empty result. Smaller
                   // rasters fall back to a border of 0.
                   const bool fits = image.width() >= 2 && image.height() >= 2;
                   return std::vector<ImageOp>{ImageOp(ImageOp::CropBorder{fits ? 1u : 0u})};
                 },
                 geometry_set()});
  // Unlike the crops, Expand has to write a fill colour, and it is not expected on "I" and "F".
  const Labels expand_set = without(geometry_set(), {"RGBA8/I", "RGBA8/F"});
  // With no border there is nothing to fill, so this colour must not appear in the output.
  out.push_back({"Expand0", op(ImageOp::Expand{0, 0x11223344u}), expand_set});
  out.push_back({"Expand3", op(ImageOp::Expand{3, 0x80C83264u}), expand_set});
  // A shift of 5 is more than the narrowest rasters hold, so it has to wrap: at width 3 it acts as
  // 2.
  out.push_back({"Offset", op(ImageOp::Offset{5, -2}), moves});
  // 77 exceeds every swept width up to 70, so the shift must be reduced modulo the width and
  // brought back above zero: -77 acts as 63 at width 70 and as 3 at width 10.
  out.push_back({"OffsetNegative", op(ImageOp::Offset{-77, 40}), moves});
  out.push_back({"Offset0", op(ImageOp::Offset{0, 0}), moves});
  return out;
}

class SimdDifferentialGeometryMoves : public ::testing::TestWithParam<std::size_t> {};

// Since the sweep visits only the layouts in support, its list can miss one but not show an extra
// one; support_admits covers that side.
TEST_P(SimdDifferentialGeometryMoves, SupportTestAndBytesAgreeWithTheCpu) {
  const MoveCase c = move_cases()[GetParam()];
  EXPECT_EQ(support_admits(c.ops), c.support) << c.name;
  std::vector<std::string> admitted;
  EXPECT_TRUE(sweep(c.ops, layouts_named(c.support), {}, &admitted)) << c.name;
  EXPECT_EQ(admitted, c.support) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SimdDifferentialGeometryMoves, ::testing::Range<std::size_t>(0, move_cases().size()),
                         [](const auto& info) { return move_cases()[info.param].name; });

// One row of the count table: an op, the raster it runs on, and the counts its entry must report.
struct MoveCounted {
  const char* name;
  ImageOp op;
  DynamicTag tag;
  const char* mode;
  std::uint32_t w, h;
  // The unit of the tail depends on the op: bytes for row copies, pixels for transposes and
  // mirrors.
  std::uint64_t blocks, tail;
};

// Transposes work in square tiles. For "L", 40 × 20 holds two tiles of 16 × 16, 16 blocks each, so
// 32 blocks and 800 - 512 = 288 pixels over; 10 × 7 holds none, so all 70 are tail. For RGBA,
// tiles of 4 × 4 divide 1024 × 512 evenly: 524288 / 4 = 131072 blocks.
TEST(SimdGeometryMoves, BlockCountsByFormula) {
  // Copied rows count a partial block as a block and as tail: an "I;16" row of 10 is 20 bytes, so
  // 2 and 4. Rows of 9 bytes count nothing. Mirrored RGB takes three blocks for each group of 16
  // pixels, so 20 pixels give 6 and 4. Offset counts full blocks only: 60 bytes give 3 and 12 per
  // row.
  const MoveCounted table[] = {
      {"ROTATE_90 40x20 L", ImageOp(ImageOp::Transpose{TransposeMethod::Rotate90}), DynamicTag::ImageLuma8, "L", 40,
       20, 32, 288},
      {"TRANSPOSE 10x7 L", ImageOp(ImageOp::Transpose{TransposeMethod::Transpose}), DynamicTag::ImageLuma8, "L", 10, 7,
       0, 70},
      {"ROTATE_270 1024x512 RGBA", ImageOp(ImageOp::Transpose{TransposeMethod::Rotate270}), DynamicTag::ImageRgba8,
       "RGBA", 1024, 512, 131072, 0},
      {"FLIP_LEFT_RIGHT 19x1 RGB", ImageOp(ImageOp::Transpose{TransposeMethod::FlipLeftRight}), DynamicTag::ImageRgb8,
       "RGB", 19, 1, 6, 3},
      {"Flip I;16 10x3", ImageOp(ImageOp::Flip{}), DynamicTag::ImageLuma16, "I;16", 10, 3, 6, 12},
      {"Flip RGB 3x2", ImageOp(ImageOp::Flip{}), DynamicTag::ImageRgb8, "RGB", 3, 2, 0, 0},
      {"Mirror L 20x1", ImageOp(ImageOp::Mirror{}), DynamicTag::ImageLuma8, "L", 20, 1, 2, 4},
      {"Mirror RGB 20x1", ImageOp(ImageOp::Mirror{}), DynamicTag::ImageRgb8, "RGB", 20, 1, 6, 4},
      {"Mirror I;16 10x2", ImageOp(ImageOp::Mirror{}), DynamicTag::ImageLuma16, "I;16", 10, 2, 4, 4},
      {"Crop I;16 20 -> 10", ImageOp(ImageOp::Crop{3, 0, 13, 2}), DynamicTag::ImageLuma16, "I;16", 20, 2, 4, 8},
      {"Crop RGB", ImageOp(ImageOp::Crop{1, 1, 4, 3}), DynamicTag::ImageRgb8, "RGB", 5, 4, 0, 0},
      {"Expand 0 RGB 5x3", ImageOp(ImageOp::Expand{0, 0}), DynamicTag::ImageRgb8, "RGB", 5, 3, 3, 13},
      {"Expand 2 RGB", ImageOp(ImageOp::Expand{2, 0}), DynamicTag::ImageRgb8, "RGB", 5, 3, 0, 0},
      {"Expand 2 L 5x3", ImageOp(ImageOp::Expand{2, 0}), DynamicTag::ImageLuma8, "L", 5, 3, 2, 11},
      {"Offset RGB 20x3", ImageOp(ImageOp::Offset{7, 1}), DynamicTag::ImageRgb8, "RGB", 20, 3, 9, 36},
      {"Offset L 4x4", ImageOp(ImageOp::Offset{1, 0}), DynamicTag::ImageLuma8, "L", 4, 4, 1, 0},
  };
  for (const MoveCounted& c : table) {
    const DynamicImage image = random_raster(c.tag, c.w, c.h, 5);
    const GeoRun run = run_geo(c.op, image, Mode(c.mode));
    // The streamed message is evaluated only on failure, so error() is not called on a result that
    // holds an image. ASSERT also ends the test here, so later rows of the table do not run.
    ASSERT_TRUE(run.result) << c.name << ": " << run.result.error().text();
    EXPECT_EQ(run.entry.path, "native-copy") << c.name;
    EXPECT_EQ(run.entry.vector_blocks, c.blocks) << c.name;
    EXPECT_EQ(run.entry.scalar_tail, c.tail) << c.name;
    std::vector<ImageOp> ops;
    ops.push_back(c.op);
    // Right counts do not prove right pixels, so each row is also compared with the CPU.
    EXPECT_TRUE(same_as_cpu(ops, image, Mode(c.mode))) << c.name;
  }
}

TEST(SimdGeometryMoves, OffsetWrapsWholePixels) {
  // Distinct values show where each pixel lands. 4 × 4 is exactly sixteen bytes, one whole block.
  const DynamicImage row = raster_of(DynamicTag::ImageLuma8, 4, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  const GeoRun run = run_geo(ImageOp(ImageOp::Offset{1, 0}), row, Mode("L"));
  ASSERT_TRUE(run.result);
  const auto b = run.result->as_bytes();
  // A positive offset moves pixels to the right, and the last column returns at the front of its
  // own row, not of the next one.
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 4), (std::vector<std::uint8_t>{4, 1, 2, 3}));
  // Twelve bytes with rows under a block: left to the CPU back end.
  const DynamicImage small = random_raster(DynamicTag::ImageLuma8, 4, 3, 2);
  EXPECT_FALSE(mavrel::compute::simd_supports_op(small, ImageOp(ImageOp::Offset{1, 0}), Mode("L")));
  // "I;16" samples keep both their bytes, as on the CPU.
  const DynamicImage grey = random_raster(DynamicTag::ImageLuma16, 4, 1, 3);
  std::vector<ImageOp> ops;
  ops.push_back(ImageOp(ImageOp::Offset{1, 0}));
  EXPECT_TRUE(same_as_cpu(ops, grey, Mode("I;16")));
  EXPECT_TRUE(same_as_cpu(ops, grey, Mode("I;16B")));
}

TEST(SimdGeometryMoves, ErrorsAndRefusals) {
  const DynamicImage five = random_raster(DynamicTag::ImageLuma8, 5, 9, 4);
  // Left is 3 and right is 5 - 3 = 2.
  auto r = run_geo(ImageOp(ImageOp::CropBorder{3}), five, Mode("L")).result;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Coordinate 'right' is less than 'left'");
  // The width passes here (left 5, right 6), so the height is the side reported: upper 5, lower 9
  // - 5 = 4.
  r = run_geo(ImageOp(ImageOp::CropBorder{5}), random_raster(DynamicTag::ImageLuma8, 11, 9, 4), Mode("L")).result;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Coordinate 'lower' is less than 'upper'");
  // A border of half an even side leaves an empty image.
  const GeoRun half = run_geo(ImageOp(ImageOp::CropBorder{2}), random_raster(DynamicTag::ImageRgb8, 4, 9, 4), Mode("RGB"));
  ASSERT_TRUE(half.result);
  EXPECT_EQ(half.result->width(), 0u);
  EXPECT_EQ(half.entry.path, "native-copy");
  // The executors check the record kind.
  const auto wrong = ImageOp(ImageOp::Invert{});
  using namespace mavrel::compute::pool_simd;
  // The list only compiles while all seven executors share one signature. The raster is plain "L",
  // so the record is what is wrong with the call.
  for (auto fn : {simd_transpose, simd_flip, simd_mirror, simd_crop, simd_crop_border, simd_expand, simd_offset}) {
    auto out = fn(five, wrong, Mode("L"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), mavrel::CoreError::Kind::ValueError);
  }
  // Empty and outside boxes are refused (the CPU back end answers them).
  for (const auto& box : {ImageOp::Crop{2, 2, 2, 4}, ImageOp::Crop{0, 0, 6, 4}, ImageOp::Crop{3, 0, 2, 4}}) {
    auto out = simd_crop(five, ImageOp(box), Mode("L"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "SIMD Crop is unsupported for the validated image layout/parameters");
  }
  // 16-bit colour storage is not moved natively.
  const DynamicImage rgb16 = random_raster(DynamicTag::ImageRgb16, 4, 4, 4);
  // Without a mode the layout is judged by the storage tag alone.
  auto out = simd_transpose(rgb16, ImageOp(ImageOp::Transpose{TransposeMethod::Rotate90}), std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "SIMD Transpose is unsupported for the validated image layout/parameters");
  // A sample count that disagrees with the size is refused.
  EXPECT_FALSE(simd_flip(random_raster(DynamicTag::ImageLuma16, 0, 3, 1), ImageOp(ImageOp::Flip{}), Mode("I;16")));
}

}  // namespace

namespace {

// Runs of Transposes, which the batch executor composes into one method (or
// none), give the CPU's bytes.
TEST(SimdDifferentialGeometryMoves2, TransposeRunsAgreeWithTheCpu) {
  using namespace simd_geometry;
  using mavrel::compute::TransposeMethod;
  // Methods in a run apply from left to right, so composing them in the wrong order would change
  // the result of an unsymmetrical run.
  const std::vector<std::vector<int>> runs = {{2, 4}, {0, 5}, {2, 2, 2}, {6, 1, 3}, {5, 5}, {4, 0, 2, 6}};
  for (const auto& run : runs) {
    std::vector<ImageOp> ops;
    for (int m : run) ops.push_back(ImageOp(ImageOp::Transpose{static_cast<TransposeMethod>(m)}));
    // The three layouts have pixels of 3, 2 and 4 bytes.
    for (const auto& [tag, mode] : {std::pair<DynamicTag, const char*>{DynamicTag::ImageRgb8, "RGB"},
                                    {DynamicTag::ImageLuma16, "I;16B"}, {DynamicTag::ImageRgba8, "F"}}) {
      // The sides differ, so a composition that swaps width and height once too often gives a
      // wrong size. Neither 37 nor 21 is a multiple of four, so tiles leave edges to fill.
      EXPECT_TRUE(same_as_cpu(ops, random_raster(tag, 37, 21, 3), Mode(mode))) << run.size() << " " << mode;
    }
  }
}

}  // namespace
