/*
 * Checks when a geometric Transform may be computed in single precision, and that the host's
 * position arithmetic picks the source pixels the CPU picks. Tables of worked cases pin down the
 * admission rule and its predicates. A random test then recovers the CPU's choice from an image
 * whose pixels hold their own index, and compares it with cpu_transform_map, cpu_transform_point
 * and reference_sample_index. The geometry records are held to those same functions, so they rest
 * on the comparison with the CPU.
 */
#include "compute/pool_gpu/proofs/transform_proof.hpp"

#include <gtest/gtest.h>

#include <random>

#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"
#include "compute/pool_gpu/host/transform_geometry.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using F = ResampleFilter;
using M = TransformMethod;
using gpu_host_test::transform_op;

TEST(GpuTransformProof, Cases) {
  // Many rows come in pairs that differ in one respect, which shows what decides: the same quad on
  // L and on I, the same mesh with and without a fill. The refused 1024 x 1025 output has one row
  // more than 1024 x 1024.
  const struct {
    const char* name;
    ImageOp op;
    ModeName mode;
    // The source size, which is independent of the output size in the operation: the constant rows
    // read a 20 x 20 source for a 30 x 30 output.
    std::uint32_t sw, sh;
    // The exact answer is expected, so a rule that became too generous fails as surely as one that
    // became too strict.
    bool proven;
  } cases[] = {
      {"affine never", transform_op(M::Affine, F::Nearest, 8, 8, {1, 0, 0, 0, 1, 0}), "L", 8, 8, false},
      {"no mode", transform_op(M::Perspective, F::Nearest, 8, 8, {1, 0, 0, 0, 1, 0, 0, 0}), std::nullopt, 8, 8, false},
      {"constant 10.5 bilinear", transform_op(M::Perspective, F::Bilinear, 30, 30, {0, 0, 10.5, 0, 0, 10.5, 0, 0}),
       "RGB", 20, 20, true},
      {"constant 0.5: the lattice and the loop", transform_op(M::Perspective, F::Bilinear, 30, 30,
                                                                {0, 0, 0.5, 0, 0, 0.5, 0, 0}),
       "RGB", 20, 20, true},
      {"quad moved by (3, 7) bicubic on L",
       transform_op(M::Quad, F::Bicubic, 10, 6, {3, 7, 3, 13, 13, 13, 13, 7}), "L", 20, 20, true},
      {"the same on I", transform_op(M::Quad, F::Bicubic, 10, 6, {3, 7, 3, 13, 13, 13, 13, 7}), "I", 20, 20, false},
      {"1024 x 1025 output", transform_op(M::Perspective, F::Nearest, 1024, 1025, {1, 0, 0, 0, 1, 0, 0, 0}), "L", 8, 8,
       false},
      {"coefficient 0.1", transform_op(M::Perspective, F::Nearest, 8, 8, {1, 0, 0.1, 0, 1, 0, 0, 0}), "L", 8, 8, false},
      {"nearest identity", transform_op(M::Perspective, F::Nearest, 16, 16, {1, 0, 0, 0, 1, 0, 0, 0}), "L", 16, 16, true},
      {"nearest swap", transform_op(M::Perspective, F::Nearest, 16, 16, {0, 1, 2, 1, 0, 0, 0, 0}), "RGBA", 16, 16,
       true},
      {"a true perspective", transform_op(M::Perspective, F::Nearest, 16, 16,
                                          {1, 0, 0, 0, 1, 0, 0.25, 0}),
       "L", 64, 64, false},
      {"PA without relocation", transform_op(M::Perspective, F::Nearest, 8, 8, {0.5, 0, 0, 0, 1, 0, 0, 0}), "PA", 8, 8,
       false},
      {"PA relocation", transform_op(M::Perspective, F::Nearest, 8, 8, {-1, 0, 7, 0, 1, 0, 0, 0}), "PA", 8, 8, true},
      {"mesh not covering with fill",
       transform_op(M::Mesh, F::Nearest, 8, 8, {0, 0, 4, 4, 1, 1, 1, 5, 5, 5, 5, 1}, 1), "L", 8, 8, false},
      {"mesh not covering, no fill",
       transform_op(M::Mesh, F::Nearest, 8, 8, {0, 0, 4, 4, 1, 1, 1, 5, 5, 5, 5, 1}), "L", 8, 8, true},
      {"LAB", transform_op(M::Perspective, F::Nearest, 8, 8, {1, 0, 0, 0, 1, 0, 0, 0}), "LAB", 8, 8, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transform_single_precision_exact(c.op, c.mode, c.sw, c.sh), c.proven) << c.name;
  }
}

TEST(GpuTransformProof, Predicates) {
  EXPECT_TRUE(half_integer_exact(10.5));
  // 10.25 is exact in a float but no multiple of one half, so this predicate is stricter than
  // exact_in_single.
  EXPECT_FALSE(half_integer_exact(10.25));
  EXPECT_TRUE(exact_in_single(0.5));
  EXPECT_FALSE(exact_in_single(0.1));
  // Too large rather than too fine: the largest float is about 3.4e38.
  EXPECT_FALSE(exact_in_single(1e39));
  EXPECT_TRUE(transform_constant_point_interior(10.5, 20, F::Bilinear));
  // The Cases table still expects a proof for the constant 0.5, so being interior is one way to a
  // proof and not a condition for all.
  EXPECT_FALSE(transform_constant_point_interior(0.5, 20, F::Bilinear));
  EXPECT_FALSE(transform_constant_point_interior(19.5, 20, F::Bicubic));  // within the bicubic margin
  // The corners run top left, bottom left, bottom right, top right. Ten output columns move y from
  // 7 to 17 and six output rows move x from 3 to 9, so each step is one whole source pixel on the
  // other axis.
  const auto q = transform_op(M::Quad, F::Nearest, 10, 6, {3, 7, 9, 7, 9, 17, 3, 17});  // axes swapped
  EXPECT_TRUE(quad_integer_relocation(*q.get_if<ImageOp::Transform>()));
  // The rectangle covers the whole 8 x 8 output and all four corners are (2, 2), so every output
  // pixel reads one point.
  const auto m = transform_op(M::Mesh, F::Nearest, 8, 8, {0, 0, 8, 8, 2, 2, 2, 2, 2, 2, 2, 2});
  EXPECT_TRUE(mesh_constant_point_cover(*m.get_if<ImageOp::Transform>()));
  EXPECT_TRUE(shader_position_convertible(1.0f, 2.0f));
  // 5e9 does not fit a 32-bit integer, and neither does the infinity below.
  EXPECT_FALSE(shader_position_convertible(5e9f, 2.0f));
  EXPECT_FALSE(shader_position_convertible(INFINITY, 2.0f));
}

// An "L"-like RGB image whose pixel (x, y) holds its own index + 1, so that a
// nearest Transform's output tells which source pixel the CPU chose (0: the
// fill).
raster::DynamicImage index_image(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    // Adding 1 keeps 0 free for the fill, so pixel 0 can be told from no pixel at all.
    const std::uint32_t v = i + 1;
    // The low byte goes into the first band: the value 300 would be stored as 44, 1, 0.
    bytes[i * 3] = static_cast<std::uint8_t>(v);
    bytes[i * 3 + 1] = static_cast<std::uint8_t>(v >> 8);
    bytes[i * 3 + 2] = static_cast<std::uint8_t>(v >> 16);
  }
  return pool_cpu_test::bytes_image(3, w, h, std::move(bytes));
}

TEST(GpuTransformProof, ReferencePositionIsTheCpusChoice) {
  std::mt19937 rng(172);
  std::uniform_real_distribution<double> coef(-2.0, 2.0);
  // Offsets from -8 to 24 reach past a 17 x 13 source on both sides, so the rounds give both
  // picked and filled pixels.
  std::uniform_real_distribution<double> off(-8.0, 24.0);
  const std::uint32_t sw = 17;
  const std::uint32_t sh = 13;
  const auto source = index_image(sw, sh);
  for (int round = 0; round < 60; ++round) {
    // Each method gets 20 of the 60 rounds.
    const M method = round % 3 == 0 ? M::Perspective : round % 3 == 1 ? M::Quad : M::Mesh;
    std::vector<double> data;
    if (method == M::Perspective) {
      // The last two coefficients stay within 0.02, so over 19 x 11 pixels they change the
      // divisor, which starts from 1, by at most 0.6 and cannot bring it to zero.
      data = {coef(rng), coef(rng), off(rng), coef(rng), coef(rng), off(rng), coef(rng) * 0.01, coef(rng) * 0.01};
    } else if (method == M::Quad) {
      for (int k = 0; k < 8; ++k) data.push_back(off(rng));
    } else {
      // The mesh rectangle leaves a border of the 19 x 11 output uncovered, and those pixels must
      // come back as 0.
      data = {2, 1, 15, 9};
      for (int k = 0; k < 8; ++k) data.push_back(off(rng));
    }
    ImageOp op = transform_op(method, F::Nearest, 19, 11, data);
    // The fill has to be 0, the one value index_image gives to no pixel.
    op.get_if<ImageOp::Transform>()->fillcolor = 0;
    auto out = pool_cpu::run_cpu_pipeline(std::span<const ImageOp>(&op, 1), source, "RGB");
    ASSERT_TRUE(out);
    const auto map = cpu_transform_map(*op.get_if<ImageOp::Transform>(), false);
    ASSERT_TRUE(map);
    const auto bytes = out->as_bytes();
    for (std::uint32_t j = 0; j < 11; ++j) {
      for (std::uint32_t i = 0; i < 19; ++i) {
        const std::size_t p = (std::size_t{j} * 19 + i) * 3;
        // Puts the three bands together again in the order index_image split them; the shifts bind
        // tighter than the ors.
        const std::uint32_t got = bytes[p] | bytes[p + 1] << 8 | bytes[p + 2] << 16;
        const auto pick = reference_sample_index(cpu_transform_point(*map, i, j), sw, sh);
        const std::uint32_t expected = pick ? static_cast<std::uint32_t>(pick->row * sw + pick->column + 1) : 0;
        // ASSERT stops at the first wrong pixel, since one bad map could otherwise report all 209
        // pixels of a round.
        ASSERT_EQ(got, expected) << "round " << round << " pixel " << i << "," << j;
      }
    }
  }
}

TEST(GpuTransformProof, GeometryRecords) {
  const std::uint32_t sw = 9;
  const std::uint32_t sh = 7;
  // Nearest: word 1 is the CPU's source index; outside positions take the fill.
  const auto nearest = transform_op(M::Perspective, F::Nearest, 12, 5, {1, 0, -2, 0, 1, 1, 0.01, 0});
  const auto records = transform_geometry_records(nearest, raster::DynamicTag::ImageRgb8, "RGB", sw, sh);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 12u * 5u * TRANSFORM_GEOMETRY_RECORD_WORDS);
  const auto map = cpu_transform_map(*nearest.get_if<ImageOp::Transform>(), false);
  for (std::uint32_t j = 0; j < 5; ++j) {
    for (std::uint32_t i = 0; i < 12; ++i) {
      const std::uint32_t* r = records->data() + (j * 12 + i) * TRANSFORM_GEOMETRY_RECORD_WORDS;
      const auto pick = reference_sample_index(cpu_transform_point(*map, i, j), sw, sh);
      // Word 0 tells whether there is a source pixel; word 1 is looked at only when there is one.
      EXPECT_EQ(r[0], pick ? 1u : 0u);
      if (pick) {
        EXPECT_EQ(r[1], static_cast<std::uint32_t>(pick->row * sw + pick->column));
      }
    }
  }
  // Bilinear: tap columns and rows around floor(x − ½), clamped.
  const auto filtered = transform_op(M::Perspective, F::Bilinear, 2, 1, {1, 0, 0, 0, 1, 0, 0, 0});
  const auto f = transform_geometry_records(filtered, raster::DynamicTag::ImageRgb8, "RGB", sw, sh);
  ASSERT_TRUE(f);
  // After the state word come four columns, 0 to 3, and four row offsets, 0, 9, 18 and 27. The
  // rows are already multiplied by the source width of 9.
  EXPECT_EQ(std::vector<std::uint32_t>(f->begin(), f->begin() + 9), (std::vector<std::uint32_t>{1, 0, 1, 2, 3, 0, 9, 18, 27}));
  // A mesh with the fill flag: covered points outside the source are 2,
  // uncovered pixels stay 0.
  const auto mesh = transform_op(M::Mesh, F::Nearest, 4, 2, {0, 0, 2, 2, -5, -5, -5, -3, -3, -3, -3, -5}, 1);
  const auto m = transform_geometry_records(mesh, raster::DynamicTag::ImageLuma8, "L", sw, sh);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0], 2u);
  EXPECT_EQ((*m)[3 * TRANSFORM_GEOMETRY_RECORD_WORDS], 0u);
  // Beyond the arena bound: refused.
  EXPECT_FALSE(transform_geometry_records(transform_op(M::Perspective, F::Nearest, 2000, 2000, std::vector<double>(8, 0)),
                                          raster::DynamicTag::ImageLuma8, "L", sw, sh));
  // The output is small here, so mode "I" with a filtering method is what gets refused.
  EXPECT_FALSE(transform_geometry_supported(transform_op(M::Perspective, F::Bilinear, 4, 4, std::vector<double>(8, 0)),
                                            "I", sw, sh));
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
