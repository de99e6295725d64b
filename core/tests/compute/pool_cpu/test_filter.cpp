/*
 * Checks the 3 × 3 and 5 × 5 convolution filters against a plain per-pixel formula written out
 * here. Inputs and kernels go through run_filter() to the matching executor, and the result is
 * compared with reference_bytes() or, for 32-bit integer images, reference_i32(). Sizes, modes,
 * kernels and values vary so that shortcuts and general paths must agree bit for bit. The last
 * test goes below the executors and compares the AVX2 row kernels with the scalar ones directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "compute/pool_cpu/ops/filter.hpp"
#include "compute/pool_cpu/ops/filter_rows.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

// Weights row by row, entry N r + c. Row 0 belongs to the lowest of the sampled image rows, so the
// kernel is upside down relative to the image.
template <int N>
using Kernel = std::array<float, N * N>;

// The size of the array picks the record, which is also how a test gets a record of the wrong size
// for an executor.
ImageOp make_op(const Kernel<3>& k, float scale, float offset) { return ImageOp(ImageOp::Filter3x3{k, scale, offset}); }
ImageOp make_op(const Kernel<5>& k, float scale, float offset) { return ImageOp(ImageOp::Filter5x5{k, scale, offset}); }

template <int N>
ExecutorResult run_filter(const DynamicImage& in, const Kernel<N>& k, float scale, float offset, ModeName mode) {
  if constexpr (N == 3) {
    return op_filter_filter_3x3(in, make_op(k, scale, offset), mode);
  } else {
    return op_filter_filter_5x5(in, make_op(k, scale, offset), mode);
  }
}

// Throws on a refused call, which fails the running test with the error's text and lets callers
// nest the result in a comparison.
template <int N>
DynamicImage filter_ok(const DynamicImage& in, const Kernel<N>& k, float scale, float offset, ModeName mode = {}) {
  auto r = run_filter<N>(in, k, scale, offset, mode);
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// The index is flat: 4 is the centre of a 3 × 3 kernel, 0 the weight for the lower left neighbour.
template <int N>
Kernel<N> single_one(std::size_t at) {
  Kernel<N> k{};
  k[at] = 1.0f;
  return k;
}

// Copied out with memcpy because the pixels are stored as bytes, which may not be read through an
// integer pointer.
std::int32_t i32_at(const DynamicImage& img, std::size_t pixel) {
  std::int32_t v;
  std::memcpy(&v, img.as_bytes().data() + pixel * 4, 4);
  return v;
}

// Integer images travel in RGBA storage, one native-order 32-bit value per four-byte pixel.
// Nothing in the image marks it as such, so callers must pass mode "I" or the bytes are filtered
// as four channels.
DynamicImage i32_image(std::uint32_t w, std::uint32_t h, const std::vector<std::int32_t>& v) {
  std::vector<std::uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return bytes_image(4, w, h, std::move(b));
}

// The formula, pixel by pixel, straight from its definition: weight
// k[N r + c] on the sample at column x + c - N/2, row y + N/2 - r.
template <int N>
std::vector<std::uint8_t> reference_bytes(const DynamicImage& in, const Kernel<N>& kern, float scale, float offset) {
  ConvWeights<N> w{};
  // Each weight is divided before the sum. Dividing the finished sum instead could round
  // differently in single precision and break the exact comparisons.
  for (int i = 0; i < N * N; ++i) w.k[i] = kern[static_cast<std::size_t>(i)] / scale;
  // The extra half turns the cut to an integer into rounding: 127.5 becomes 128.0 and gives 128,
  // 127.25 becomes 127.75 and gives 127.
  w.bias = offset + 0.5f;
  const auto src = bytes_of(in);
  // Starting from a copy keeps the frame of N / 2 pixels, and the whole image when it is too small
  // for an interior.
  auto out = src;
  const std::size_t c = in.channels();
  const int W = static_cast<int>(in.width());
  const int H = static_cast<int>(in.height());
  constexpr int h = N / 2;
  for (int y = h; y + h < H; ++y) {
    for (int x = h; x + h < W; ++x) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        float s[N * N];
        for (int r = 0; r < N; ++r) {
          for (int col = 0; col < N; ++col) {
            // For N = 3, r = 0 and col = 0 this reads column x - 1 of row y + 1, the lower left
            // neighbour.
            s[r * N + col] = src[(static_cast<std::size_t>(y + h - r) * W + (x + col - h)) * c + ch];
          }
        }
        // Sum and clamp are the filter's own functions, so additions happen in the same order. The
        // reference therefore checks which samples meet which weights and what the frame does, not
        // the rounding inside the sum.
        out[(static_cast<std::size_t>(y) * W + x) * c + ch] = conv_clamp_u8(conv_total<N>(s, w));
      }
    }
  }
  return out;
}

// The integer form of reference_bytes(): one value per pixel, with a clamp to the 32-bit range
// from 0 up.
template <int N>
std::vector<std::int32_t> reference_i32(const std::vector<std::int32_t>& src, int W, int H, const Kernel<N>& kern,
                                        float scale, float offset) {
  ConvWeights<N> w{};
  for (int i = 0; i < N * N; ++i) w.k[i] = kern[static_cast<std::size_t>(i)] / scale;
  w.bias = offset + 0.5f;
  auto out = src;
  constexpr int h = N / 2;
  for (int y = h; y + h < H; ++y) {
    for (int x = h; x + h < W; ++x) {
      float s[N * N];
      for (int r = 0; r < N; ++r) {
        for (int col = 0; col < N; ++col) {
          // Integers beyond 2^24 may round here, and the filter has to round them the same way.
          s[r * N + col] = static_cast<float>(src[static_cast<std::size_t>(y + h - r) * W + (x + col - h)]);
        }
      }
      out[static_cast<std::size_t>(y) * W + x] = conv_clamp_i32(conv_total<N>(s, w));
    }
  }
  return out;
}

std::vector<std::int32_t> i32_values(const DynamicImage& img) {
  std::vector<std::int32_t> v(img.as_bytes().size() / 4);
  std::memcpy(v.data(), img.as_bytes().data(), v.size() * 4);
  return v;
}

// The generator is taken by reference, so successive calls give different kernels while a fixed
// seed keeps a run repeatable.
template <int N>
Kernel<N> random_kernel(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-3.0f, 5.0f);
  Kernel<N> k;
  for (auto& v : k) v = d(rng);
  return k;
}

// The row 1 4 6 4 1 multiplied with itself. Its weights add up to 256, so with scale 256 a uniform
// image keeps its value.
constexpr Kernel<5> BINOMIAL = {1, 4, 6, 4, 1, 4, 16, 24, 16, 4, 6, 24, 36, 24, 6, 4, 16, 24, 16, 4, 1, 4, 6, 4, 1};

}  // namespace

TEST(PoolCpuFilter, ASingleWeightPicksTheNeighbourItNames) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 9, 7);
  struct Case {
    int size;
    std::size_t at;
    int dx, dy;  // offset of the picked source pixel (dy > 0: below)
  };
  // Opposite corners are enough to catch a kernel that is mirrored or not turned upside down.
  for (const Case& t : {Case{3, 0, -1, 1}, Case{3, 8, 1, -1}, Case{5, 0, -2, 2}, Case{5, 24, 2, -2}}) {
    const DynamicImage out = t.size == 3 ? filter_ok<3>(in, single_one<3>(t.at), 1.0f, 0.0f)
                                         : filter_ok<5>(in, single_one<5>(t.at), 1.0f, 0.0f);
    const std::uint32_t h = static_cast<std::uint32_t>(t.size / 2);
    for (std::uint32_t y = 0; y < 7; ++y) {
      for (std::uint32_t x = 0; x < 9; ++x) {
        const bool interior = x >= h && x + h < 9 && y >= h && y + h < 7;
        // The negative offsets wrap in unsigned arithmetic and come back into range for interior
        // pixels; on the frame that branch is not evaluated.
        const auto expected = interior ? in.get_pixel(x + t.dx, y + t.dy) : in.get_pixel(x, y);
        ASSERT_EQ(out.get_pixel(x, y), expected) << t.size << " " << t.at << " at " << x << "," << y;
      }
    }
  }
}

TEST(PoolCpuFilter, IdentityKernelOnIntegerImagesRoundsInSinglePrecisionAndClampsAtZero) {
  const std::vector<std::int32_t> v = {-5, -7, -9, -11,                 //
                                       -13, 8'388'609, 8'388'607, -17,  //
                                       -19, -3, 0, -23,                 //
                                       -29, -31, -37, -41};
  const DynamicImage out = filter_ok<3>(i32_image(4, 4, v), single_one<3>(4), 1.0f, 0.0f, "I");
  ASSERT_EQ(out.tag(), DynamicTag::ImageRgba8);
  // The interior is 8388609, 8388607, -3 and 0. Adding 0.5 to 8388609 lies midway between two
  // floats, as their spacing is 1 above 2^23, and goes to the even 8388610. 8388607.5 is still
  // exact and is cut to 8388607. -2.5 clamps to 0, while the negative frame values are never
  // computed and stay.
  const std::vector<std::int32_t> expected = {-5, -7, -9, -11, -13, 8'388'610, 8'388'607, -17,
                                              -19, 0, 0, -23, -29, -31, -37, -41};
  EXPECT_EQ(i32_values(out), expected);
  // Totals above the largest float below 2^31 saturate.
  const DynamicImage big = filter_ok<3>(i32_image(3, 3, std::vector<std::int32_t>(9, 2'000'000'000)), single_one<3>(4), 1.0f,
                                 1.0e9f, "I");
  // 2e9 plus the offset 1e9 is 3e9, above the maximum of 2147483647.
  EXPECT_EQ(i32_at(big, 4), std::numeric_limits<std::int32_t>::max());
}

TEST(PoolCpuFilter, ByteTotalsRoundHalfUpAndClamp) {
  // 255 × 0.5 = 127.5 → 128; 509 / 4 is out of range, so 127.25 comes from
  // 255 × 0.499: checked against the formula instead.
  Kernel<3> half{};
  half[4] = 0.5f;
  const DynamicImage in = bytes_image(1, 3, 3, std::vector<std::uint8_t>(9, 255));
  // Index 4 is the one interior sample of a 3 × 3 image, so the tests below read just that byte.
  DynamicImage varied = bytes_image(1, 3, 3, {0, 0, 0, 0, 255, 0, 0, 0, 0});
  EXPECT_EQ(bytes_of(filter_ok<3>(varied, half, 1.0f, 0.0f))[4], 128);
  half[4] = 127.25f / 255.0f;
  EXPECT_EQ(bytes_of(filter_ok<3>(varied, half, 1.0f, 0.0f))[4], 127);
  // Totals beyond the range, and a zero scale (infinite and NaN weights).
  EXPECT_EQ(bytes_of(filter_ok<3>(in, single_one<3>(4), 1.0f, 300.0f))[4], 255);
  // 255 - 300 is negative and clamps to 0.
  EXPECT_EQ(bytes_of(filter_ok<3>(varied, single_one<3>(4), 1.0f, -300.0f))[4], 0);
  EXPECT_EQ(bytes_of(filter_ok<3>(varied, single_one<3>(4), 0.0f, 0.0f))[4], 0);  // NaN total
  const DynamicImage bright = bytes_image(1, 3, 3, {0, 0, 0, 0, 255, 0, 0, 0, 0});
  Kernel<3> ones{};
  ones.fill(1.0f);
  EXPECT_EQ(bytes_of(filter_ok<3>(bright, ones, 0.0f, 0.0f))[4], 0);  // 0 × inf is NaN
}

TEST(PoolCpuFilter, GeneralPathsMatchTheFormulaForEveryChannelCount) {
  std::mt19937 rng(7);
  for (std::size_t c = 1; c <= 4; ++c) {
    // 1 × 1 and 2 × 9 have no interior; 4 × 4 and 300 × 3 have one for the 3 × 3 kernel but none
    // for the 5 × 5; 13 × 5 leaves the 5 × 5 kernel a single row.
    for (auto [w, h] : {std::pair{1u, 1u}, {2u, 9u}, {4u, 4u}, {13u, 5u}, {70u, 61u}, {300u, 3u}}) {
      const DynamicImage in = patterned(BYTE_TAGS[c - 1], w, h, static_cast<std::uint32_t>(c * 31 + w));
      const auto k3 = random_kernel<3>(rng);
      const auto k5 = random_kernel<5>(rng);
      EXPECT_EQ(bytes_of(filter_ok<3>(in, k3, 4.5f, 12.0f)), reference_bytes<3>(in, k3, 4.5f, 12.0f)) << c << " " << w;
      EXPECT_EQ(bytes_of(filter_ok<5>(in, k5, 7.0f, -3.0f)), reference_bytes<5>(in, k5, 7.0f, -3.0f)) << c << " " << w;
    }
  }
}

TEST(PoolCpuFilter, IntegerPathsMatchTheFormula) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max());
  std::uniform_int_distribution<std::int32_t> small(-70'000, 70'000);
  for (auto [w, h] : {std::pair{5u, 5u}, {2u, 7u}, {23u, 17u}, {64u, 9u}}) {
    for (int kind = 0; kind < 2; ++kind) {
      std::vector<std::int32_t> v(std::size_t{w} * h);
      // Full-range values are mostly too large for a float to hold exactly; those within 70000 are
      // exact and lie on both sides of 65536.
      for (auto& x : v) x = kind == 0 ? any(rng) : small(rng);
      const auto k3 = random_kernel<3>(rng);
      const auto k5 = random_kernel<5>(rng);
      EXPECT_EQ(i32_values(filter_ok<3>(i32_image(w, h, v), k3, 3.0f, 1.0f, "I")),
                reference_i32<3>(v, static_cast<int>(w), static_cast<int>(h), k3, 3.0f, 1.0f));
      EXPECT_EQ(i32_values(filter_ok<5>(i32_image(w, h, v), k5, 3.0f, 1.0f, "I")),
                reference_i32<5>(v, static_cast<int>(w), static_cast<int>(h), k5, 3.0f, 1.0f));
    }
  }
}

TEST(PoolCpuFilter, BinomialIntegerPathAgreesWithTheFormulaOnBothSidesOfSixteenBits) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::int32_t> d(-65'535, 65'535);
  std::vector<std::int32_t> v(31 * 19);
  for (auto& x : v) x = d(rng);
  for (int variant = 0; variant < 3; ++variant) {
    // The change stays in v, so variant 2 and the check after the loop also run with this sample.
    if (variant == 1) v[100] = 65'536;  // leaves the integer path
    const float offset = variant == 2 ? 2.0f : 0.0f;
    EXPECT_EQ(i32_values(filter_ok<5>(i32_image(31, 19, v), BINOMIAL, 256.0f, offset, "I")),
              reference_i32<5>(v, 31, 19, BINOMIAL, 256.0f, offset))
        << variant;
  }
  Kernel<5> fractions;
  // Dividing by 256, a power of two, is exact, so these weights with scale 1 equal the
  // whole-number kernel with scale 256 and must give the same values.
  for (std::size_t i = 0; i < 25; ++i) fractions[i] = BINOMIAL[i] / 256.0f;
  EXPECT_EQ(i32_values(filter_ok<5>(i32_image(31, 19, v), fractions, 1.0f, 0.0f, "I")),
            reference_i32<5>(v, 31, 19, BINOMIAL, 256.0f, 0.0f));
}

TEST(PoolCpuFilter, BoxMeanOnGreyEqualsTheGeneralPath) {
  Kernel<5> ones;
  ones.fill(1.0f);
  for (auto [w, h] : {std::pair{40u, 33u}, {5u, 5u}, {4u, 9u}}) {
    const DynamicImage in = patterned(DynamicTag::ImageLuma8, w, h, w);
    const auto box = bytes_of(filter_ok<5>(in, ones, 25.0f, 0.0f, "L"));
    // Both modes use the same grey storage, so the bytes must not depend on which path the mode
    // selects. 1 / 25 has no exact binary form, so a box mean has to reproduce the rounding of the
    // weighted sum.
    EXPECT_EQ(box, bytes_of(filter_ok<5>(in, ones, 25.0f, 0.0f, "1")));
    EXPECT_EQ(box, reference_bytes<5>(in, ones, 25.0f, 0.0f));
  }
}

TEST(PoolCpuFilter, UniformImagesGiveTheFormulasValue) {
  // 8-bit uniform shortcut: the frame kept, the interior the one value.
  const DynamicImage grey = bytes_image(1, 6, 6, std::vector<std::uint8_t>(36, 100));
  Kernel<3> k{};
  k[4] = 1.5f;
  // The interior becomes 150 and the frame stays 100.
  EXPECT_EQ(bytes_of(filter_ok<3>(grey, k, 1.0f, 0.0f)), reference_bytes<3>(grey, k, 1.0f, 0.0f));
  // A uniform "I" image kept by the binomial kernel comes back as it was; one
  // the kernel changes keeps its frame.
  const std::vector<std::int32_t> same(64, 40'000);
  EXPECT_EQ(i32_values(filter_ok<5>(i32_image(8, 8, same), BINOMIAL, 256.0f, 0.0f, "I")), same);
  // Half the scale doubles the gain: 80000 inside, 40000 on the frame.
  EXPECT_EQ(i32_values(filter_ok<5>(i32_image(8, 8, same), BINOMIAL, 128.0f, 0.0f, "I")),
            reference_i32<5>(same, 8, 8, BINOMIAL, 128.0f, 0.0f));
  Kernel<5> b;
  for (std::size_t i = 0; i < 25; ++i) b[i] = BINOMIAL[i] / 256.0f;
  ConvWeights<5> w{};
  std::copy(b.begin(), b.end(), w.k);
  w.bias = 0.5f;
  std::vector<std::uint8_t> bytes(64 * 4);
  std::memcpy(bytes.data(), same.data(), bytes.size());
  // The same 64 values count as 8 × 8 but not as 4 × 16, where four columns leave a 5 × 5 kernel
  // no interior.
  EXPECT_TRUE(filter_5x5_constant_result(bytes, 8, 8, w));
  EXPECT_FALSE(filter_5x5_constant_result(bytes, 4, 16, w));
}

TEST(PoolCpuFilter, SixteenBitAndFloatStoragesKeepTheirStorage) {
  for (DynamicTag tag : ALL_TAGS) {
    const DynamicImage in = patterned(tag, 9, 8);
    const DynamicImage out = filter_ok<3>(in, single_one<3>(0), 1.0f, 0.0f);
    ASSERT_EQ(out.tag(), tag);
    for (std::uint32_t y = 1; y < 7; ++y) {
      // The weight at index 0 again picks the lower left neighbour, and a weight of 1 must bring
      // wide and float samples through unchanged.
      for (std::uint32_t x = 1; x < 8; ++x) EXPECT_EQ(out.get_pixel(x, y), in.get_pixel(x - 1, y + 1));
    }
  }
}

TEST(PoolCpuFilter, SmallAndEmptyImagesAndWrongKinds) {
  const DynamicImage thin = patterned(DynamicTag::ImageRgba8, 2, 9);
  EXPECT_EQ(filter_ok<3>(thin, single_one<3>(0), 1.0f, 0.0f), thin);
  EXPECT_EQ(filter_ok<5>(thin, single_one<5>(0), 1.0f, 0.0f, "I"), thin);
  auto empty = run_filter<3>(zeroed(DynamicTag::ImageRgb8, 0, 4), single_one<3>(0), 1.0f, 0.0f, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), CoreError::Kind::DimensionError);
  // A zero width is an error on the ordinary path but accepted under mode "I".
  EXPECT_TRUE(run_filter<3>(zeroed(DynamicTag::ImageRgba8, 0, 4), single_one<3>(0), 1.0f, 0.0f, "I"));
  auto wrong = op_filter_filter_3x3(thin, make_op(single_one<5>(0), 1.0f, 0.0f), {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "expected Filter3x3 op");
  auto wrong5 = op_filter_filter_5x5(thin, make_op(single_one<3>(0), 1.0f, 0.0f), {});
  ASSERT_FALSE(wrong5);
  EXPECT_EQ(wrong5.error().text(), "expected Filter5x5 op");
}

TEST(PoolCpuFilter, VectorRowKernelsGiveTheScalarBits) {
  // Without the skip, the AVX2 calls below would hit instructions the processor does not have.
  if (!has_avx2_conv_rows()) GTEST_SKIP() << "no AVX2 and FMA on this CPU";
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max());
  // Signed zero, overflow, infinity, NaN and a subnormal (2e-39) are where a vector sum or clamp
  // could part from the scalar one.
  const float specials[] = {0.0f, -0.0f, 1e30f, -1e30f, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), 1.0f / 3.0f, 2e-39f};
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t c = 1 + trial % 4;
    // Widths run from 5, the least that leaves a 5-wide kernel one pixel, to 41, so vector loops
    // end with varying remainders.
    const std::size_t px = 5 + static_cast<std::size_t>(trial) % 37;
    const std::size_t len = px * c;
    std::vector<std::vector<std::uint8_t>> rows(5, std::vector<std::uint8_t>(len));
    std::vector<std::vector<std::uint8_t>> irows(5, std::vector<std::uint8_t>(px * 4));
    for (auto& r : rows) for (auto& v : r) v = static_cast<std::uint8_t>(byte(rng));
    for (auto& r : irows) {
      for (std::size_t i = 0; i < px; ++i) {
        // The remainder keeps its sign, so these values lie between -69999 and 69999.
        const std::int32_t v = trial % 3 == 0 ? any(rng) : any(rng) % 70'000;
        std::memcpy(r.data() + i * 4, &v, 4);
      }
    }
    ConvWeights<3> w3{};
    ConvWeights<5> w5{};
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    for (float& k : w3.k) k = trial % 5 == 4 ? specials[static_cast<std::size_t>(byte(rng)) % 8] : d(rng);
    for (float& k : w5.k) k = trial % 5 == 4 ? specials[static_cast<std::size_t>(byte(rng)) % 8] : d(rng) / 3.0f;
    w3.bias = 0.5f + d(rng);
    w5.bias = 0.5f;
    const std::uint8_t* p[5] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), rows[4].data()};
    const std::uint8_t* q[5] = {irows[0].data(), irows[1].data(), irows[2].data(), irows[3].data(), irows[4].data()};
    // Both outputs start with the same filler, so a write outside the given range by one kernel
    // alone shows up as a difference.
    std::vector<std::uint8_t> a(len, 7), b(len, 7);
    // Byte ranges are counted in samples, so one pixel of frame is c samples; the integer kernels
    // below count in pixels.
    conv_row_u8_3_scalar(p, a.data(), c, len - c, c, w3);
    conv_row_u8_3_avx2(p, b.data(), c, len - c, c, w3);
    ASSERT_EQ(a, b) << trial;
    // No refill is needed: a and b were just found equal, and the pixels outside this narrower
    // range must stay so.
    conv_row_u8_5_scalar(p, a.data(), 2 * c, len - 2 * c, c, w5);
    conv_row_u8_5_avx2(p, b.data(), 2 * c, len - 2 * c, c, w5);
    ASSERT_EQ(a, b) << trial;
    std::vector<std::uint8_t> ia(px * 4, 7), ib(px * 4, 7);
    conv_row_i32_3_scalar(q, ia.data(), 1, px - 1, w3);
    conv_row_i32_3_avx2(q, ib.data(), 1, px - 1, w3);
    ASSERT_EQ(ia, ib) << trial;
    conv_row_i32_5_scalar(q, ia.data(), 2, px - 2, w5);
    conv_row_i32_5_avx2(q, ib.data(), 2, px - 2, w5);
    ASSERT_EQ(ia, ib) << trial;
  }
}
