/*
 * Holds the host-side predictions of GPU resampling to the CPU pipeline, bit for bit. Some tests
 * feed worked numbers to the exact sum, the single-sample rules and the coefficient-table
 * predicates; the others build an image, ask a host run for its predicted words and compare them
 * with run_cpu_pipeline on the same image and mode. An empty prediction is a permitted answer, so
 * the random tests compare just where there is one and then require that more than half of the
 * attempts gave one. Each random test draws its shapes and its samples from one seeded engine, so
 * a change to the shape list changes the samples too.
 */
#include "compute/pool_gpu/proofs/resample_proofs.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"
#include "compute/pool_gpu/proofs/exact_sum.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using F = ResampleFilter;
using gpu_host_test::float_image;
using gpu_host_test::words_of;

constexpr F ALL_FILTERS[] = {F::Nearest, F::Bilinear, F::Bicubic, F::Lanczos, F::Box, F::Hamming};

// Comparing words instead of floats keeps NaN payloads and the sign of zero visible: as floats a
// NaN differs from itself and -0 equals +0.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

ImageOp resize(F f, std::uint32_t w, std::uint32_t h) { return ImageOp(ImageOp::Resize{f, w, h}); }

// The CPU back end's resize of `image` under `mode`.
raster::DynamicImage cpu_resize(const raster::DynamicImage& image, ModeName mode, F f, std::uint32_t w,
                                std::uint32_t h) {
  // The span passed to the pipeline points at this local, so it has to live until the call
  // returns.
  const ImageOp op = resize(f, w, h);
  auto out = pool_cpu::run_cpu_pipeline(std::span<const ImageOp>(&op, 1), image, mode);
  if (!out) throw std::runtime_error(out.error().message());
  return std::move(*out);
}

// Each expected value follows from one rounding of the exact sum. The tie cases would come out
// differently if the sum were rounded to double on the way.
TEST(GpuExactSum, RoundsOnceToSingle) {
  // The lambda returns a value, so it can use EXPECT but not ASSERT: a failed add is reported and
  // the sum is still handed back.
  const auto sum_of = [](std::initializer_list<double> terms) {
    ExactSum s;
    for (double t : terms) EXPECT_TRUE(s.add(exact_term(t)));
    return s;
  };
  // 2^-24 is half the gap between 1.0f and the next float, which makes 1 + 2^-24 an exact tie.
  const double e24 = std::ldexp(1.0, -24);
  EXPECT_EQ(sum_of({1.0, e24}).to_float(), 1.0f);                    // a tie: to even
  EXPECT_EQ(sum_of({1.0, 3 * e24}).to_float(), 1.0f + 4 * static_cast<float>(e24));  // a tie: to even, up
  // A double cannot hold 1 + 2^-24 + 2^-80: it would drop the last term, leave the tie and give
  // 1.0f. Only a sum that keeps all three terms goes up.
  EXPECT_EQ(sum_of({1.0, e24, std::ldexp(1.0, -80)}).to_float(), std::nextafter(1.0f, 2.0f));  // just above the tie
  EXPECT_EQ(sum_of({std::ldexp(1.0, -149)}).to_float(), std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(sum_of({std::ldexp(1.0, -150)}).to_float(), 0.0f);  // half the smallest subnormal: to even, 0
  // 1.5 * 2^-150 is three quarters of the smallest subnormal, so it rounds up where the exact half
  // above went to 0.
  EXPECT_EQ(sum_of({std::ldexp(1.5, -150)}).to_float(), std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(sum_of({1e300}).to_float(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(sum_of({-3.0, 1.0}).to_float(), -2.0f);
  EXPECT_EQ(sum_of({1.0, -1.0}).to_float(), 0.0f);
  // The comparison above also holds for -0, so the sign of a cancelled sum needs its own check.
  EXPECT_FALSE(std::signbit(sum_of({1.0, -1.0}).to_float()));
  // Halves leave zero in both directions here, unlike the ties to even of to_float: 2.5 gives 3
  // and -2.5 gives -3.
  EXPECT_EQ(sum_of({2.5}).round_half_away(), 3);
  EXPECT_EQ(sum_of({-2.5}).round_half_away(), -3);
  // This is the nearest double below 2.5, so it must stay on the lower side of the half.
  EXPECT_EQ(sum_of({2.4999999999999996}).round_half_away(), 2);
  // A value beyond the integer result comes back as an empty optional, not as a wrapped number.
  EXPECT_EQ(sum_of({1e30}).round_half_away(), std::nullopt);
  // Terms too far apart for 128 bits make the sum unusable.
  ExactSum apart;
  EXPECT_TRUE(apart.add(exact_term(1e300)));
  // The terms lie near 2^996 and 2^-997, almost 2,000 binary places apart. The refused add also
  // leaves a lasting mark, which usable() reports.
  EXPECT_FALSE(apart.add(exact_term(1e-300)));
  EXPECT_FALSE(apart.usable());
}

// Walks one output sample through its special cases. An empty result means that the prediction is
// withheld, which differs from predicting a NaN.
TEST(GpuResampleProofs, FloatSampleRules) {
  const std::vector<double> halves{0.5, 0.5};
  // Both weights are 0.5, so 1 and 2 give 1.5. Quieting a NaN sets bit 22 and keeps the rest of
  // the word: 0x7f800001 becomes 0x7fc00001.
  const auto one = [&](std::vector<std::uint32_t> s) { return f_resample_sample(halves, s, false, 32); };
  EXPECT_EQ(one({bits(1.0f), bits(2.0f)}), bits(1.5f));
  // A signalling NaN comes back quiet, as the CPU gives it.
  EXPECT_EQ(one({0x7f800001u, bits(2.0f)}), 0x7fc00001u);
  EXPECT_EQ(one({bits(INFINITY), bits(2.0f)}), bits(INFINITY));
  // Opposite infinities: the shaders' default NaN, the CPU's sign-set one.
  EXPECT_EQ(one({bits(INFINITY), bits(-INFINITY)}), std::nullopt);
  // The subnormal weight would not change the rounded sum, yet its mere presence withholds the
  // result.
  const std::vector<double> subnormal{std::numeric_limits<double>::denorm_min(), 1.0};
  EXPECT_EQ(f_resample_sample(subnormal, std::vector<std::uint32_t>{bits(1.0f), bits(1.0f)}, false, 32), std::nullopt);
  // 33 taps: beyond the exact form, within the checked one.
  const std::vector<double> w33(33, 1.0 / 33.0);
  std::vector<std::uint32_t> s33(33);
  // The samples 0 to 32 add up to 528, and 528 / 33 is 16, the value expected at the end of the
  // test.
  for (std::size_t i = 0; i < 33; ++i) s33[i] = bits(static_cast<float>(i));
  EXPECT_EQ(f_resample_sample(w33, s33, true, 32), std::nullopt);
  // Weights and samples are the same as in the refused call; the last argument alone, 0 in place
  // of 32, turns the refusal into a value.
  const auto checked = f_resample_sample(w33, s33, true, 0);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, bits(16.0f));
}

// Each output is the mean of a 2 x 2 block. The first one takes samples 0, 1, 4 and 5, which are
// 0, 3, 5 and 1, and gives 9 / 4 = 2.25.
TEST(GpuResampleProofs, FBoxFourByFourIsProvenAndTheCpusBits) {
  std::vector<float> samples(16);
  for (std::size_t i = 0; i < 16; ++i) samples[i] = static_cast<float>(i * 3 % 7);
  for (bool with_nan : {false, true}) {
    // Sample 5 is at column 1, row 1, inside the block of output 0. The other three outputs stay
    // ordinary numbers.
    if (with_nan) samples[5] = std::bit_cast<float>(0x7fa00005u);  // a signalling NaN with a payload
    const auto image = float_image(4, 4, samples);
    const std::vector<ImageOp> ops{resize(F::Box, 2, 2)};
    const auto run = f_pipeline_host_run(ops, image, "F");
    ASSERT_TRUE(run) << with_nan;
    EXPECT_TRUE(run->resampled);
    EXPECT_EQ(gpu_host_test::plain(run->samples.values), words_of(cpu_resize(image, "F", F::Box, 2, 2))) << with_nan;
    if (with_nan) {
      // The payload must survive both passes: 0x7fa00005 with the quiet bit 0x00400000 set is
      // 0x7fe00005. The fixed word would also catch a change that the host and the CPU made
      // together.
      EXPECT_EQ(gpu_host_test::plain(run->samples.values)[0], 0x7fe00005u);
    }
  }
}

// Separates having a prediction from having resampled: steps that just move samples give a run
// with values, while the proof stays false because no sample was computed.
TEST(GpuResampleProofs, NearestOnlyBatchIsRunButNotResampled) {
  const auto image = float_image(4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const std::vector<ImageOp> ops{resize(F::Nearest, 7, 5), ImageOp(ImageOp::Crop{1, 1, 6, 4}),
                                 ImageOp(ImageOp::Transpose{TransposeMethod::Rotate90}), ImageOp(ImageOp::Offset{-2, 1})};
  const auto run = f_pipeline_host_run(ops, image, "F");
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->resampled);
  EXPECT_FALSE(f_pipeline_host_proof(ops, image, "F"));
  auto cpu = pool_cpu::run_cpu_pipeline(ops, image, "F");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(gpu_host_test::plain(run->samples.values), words_of(*cpu));
  // The same batch gets no run under mode "L", so the mode string counts as well as the float
  // storage.
  EXPECT_FALSE(f_pipeline_host_run(ops, image, "L"));
  const std::vector<ImageOp> rotate{ImageOp(ImageOp::Rotate{})};
  // Rotate is not among the steps the host run can follow, even alone and with default arguments.
  EXPECT_FALSE(f_pipeline_host_run(rotate, image, "F"));
}

// The second resize reads the rounded output of the first, so an error in one bit of an early step
// can spread through the rest of the batch.
TEST(GpuResampleProofs, MixedFBatchGivesTheCpusBits) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-100.0f, 100.0f);
  std::vector<float> samples(30 * 20);
  for (float& v : samples) v = value(rng);
  const auto image = float_image(30, 20, samples);
  // The first resize narrows and heightens the image and the second widens and flattens it, so
  // both directions meet both axes, with two different filters.
  const std::vector<ImageOp> ops{ImageOp(ImageOp::Crop{2, 1, 28, 19}), resize(F::Bicubic, 11, 23),
                                 ImageOp(ImageOp::Mirror{}), resize(F::Lanczos, 40, 9), ImageOp(ImageOp::CropBorder{1})};
  const auto run = f_pipeline_host_run(ops, image, "F");
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->resampled);
  auto cpu = pool_cpu::run_cpu_pipeline(ops, image, "F");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(gpu_host_test::plain(run->samples.values), words_of(*cpu));
}

// Random sizes of one resize: both axes, only one, strong reductions (the
// 16-tap block of the horizontal pass) and enlargements.
struct ResizeCase {
  // Source width and height, then target width and height.
  std::uint32_t w, h, tw, th;
};
std::vector<ResizeCase> resize_cases(std::mt19937& rng) {
  std::uniform_int_distribution<std::uint32_t> side(1, 24);
  // The fixed shapes guarantee the cases that random sides may miss: 40 to 3 and 64 to 7 columns
  // with the rows unchanged, 40 to 2 and 9 to 20 rows with the columns unchanged, and one where
  // both axes change.
  std::vector<ResizeCase> cases{{40, 3, 3, 3}, {3, 40, 3, 2}, {64, 5, 7, 5}, {5, 9, 5, 20}, {2, 2, 17, 1}};
  for (int i = 0; i < 6; ++i) {
    // Separate declarators, like the elements of a braced list, are evaluated from left to right,
    // so a seed gives one fixed sequence of draws.
    const std::uint32_t w = side(rng), h = side(rng);
    // Each round adds three cases for one source: both axes free, width kept, height kept. With
    // the five fixed shapes that makes 23 cases.
    cases.push_back({w, h, side(rng), side(rng)});
    cases.push_back({w, h, w, side(rng)});
    cases.push_back({w, h, side(rng), h});
  }
  return cases;
}

// The claim runs one way: a refusal is no failure, but a prediction that differs from the CPU is.
// Nearest is included here.
TEST(GpuResampleProofs, WheneverFIsProvenTheCpuGivesThePredictedBits) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  // Three of the 61 values pick a special sample, so about one sample in twenty is a NaN, an
  // infinity or a subnormal.
  std::uniform_int_distribution<int> special(0, 60);
  int proven = 0;
  int total = 0;
  for (const ResizeCase& c : resize_cases(rng)) {
    std::vector<std::uint32_t> words(std::size_t{c.w} * c.h);
    for (auto& v : words) {
      const int s = special(rng);
      // The NaN has a payload to follow through the sum, and 2^-140 lies below 2^-126, the
      // smallest normal float.
      v = s == 0 ? 0x7fc12345u : s == 1 ? bits(INFINITY) : s == 2 ? bits(std::ldexp(1.0f, -140)) : bits(value(rng));
    }
    // The copied first word may itself be special, so an image made of one NaN or one infinity can
    // occur.
    if (special(rng) < 5) std::fill(words.begin(), words.end(), words[0]);  // a constant image
    const auto image = gpu_host_test::word_image(c.w, c.h, words);
    for (F f : ALL_FILTERS) {
      const std::vector<ImageOp> ops{resize(f, c.tw, c.th)};
      const auto run = f_pipeline_host_run(ops, image, "F");
      // Counted before the refusal is looked at, so that proven / total is the real share of
      // predictions.
      ++total;
      if (!run) continue;
      ++proven;
      EXPECT_EQ(gpu_host_test::plain(run->samples.values), words_of(cpu_resize(image, "F", f, c.tw, c.th)))
          << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th << " filter " << static_cast<int>(f);
    }
  }
  // Without this bound the test would pass if every case were refused. The 23 shapes and six
  // filters make 138 attempts, so at least 70 must be proven.
  EXPECT_GT(proven, total / 2);
}

TEST(GpuResampleProofs, WheneverIIsProvenTheCpuGivesThePredictedBits) {
  std::mt19937 rng(12);
  std::uniform_int_distribution<std::int32_t> value(-2'000'000'000, 2'000'000'000);
  int proven = 0;
  int total = 0;
  for (const ResizeCase& c : resize_cases(rng)) {
    std::vector<std::uint32_t> words(std::size_t{c.w} * c.h);
    // The shift of 0 to 23 places spreads the magnitudes: 2,000,000,000 stays as it is or falls as
    // low as 238. It is arithmetic, so negative samples stay negative.
    for (auto& v : words) v = static_cast<std::uint32_t>(value(rng) >> (rng() % 24));
    const auto image = gpu_host_test::word_image(c.w, c.h, words);
    for (F f : ALL_FILTERS) {
      if (f == F::Nearest) continue;
      const std::vector<ImageOp> ops{resize(f, c.tw, c.th)};
      const auto run = i_resize_result(ops, image, "I");
      ++total;
      if (!run) continue;
      ++proven;
      std::vector<std::uint32_t> predicted(run->values.size());
      // The conversion keeps the bits of negative results, so they can be compared with the CPU's
      // words.
      for (std::size_t i = 0; i < predicted.size(); ++i) predicted[i] = static_cast<std::uint32_t>(run->values[i]);
      EXPECT_EQ(predicted, words_of(cpu_resize(image, "I", f, c.tw, c.th)))
          << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th << " filter " << static_cast<int>(f);
    }
  }
  EXPECT_GT(proven, total / 2);
}

TEST(GpuResampleProofs, WheneverI16IsProvenTheCpuGivesThePredictedBits) {
  std::mt19937 rng(13);
  std::uniform_int_distribution<std::uint32_t> value(0, 65535);
  int proven = 0;
  int total = 0;
  for (const ResizeCase& c : resize_cases(rng)) {
    std::vector<std::uint16_t> samples(std::size_t{c.w} * c.h);
    for (auto& v : samples) v = static_cast<std::uint16_t>(value(rng));
    const auto image = gpu_host_test::luma16_image(c.w, c.h, samples);
    // The same stored words are run under four modes, one of them absent, so any difference comes
    // from how the mode reads them.
    for (ModeName mode : {ModeName("I;16"), ModeName("I;16B"), ModeName("I;16N"), ModeName(std::nullopt)}) {
      for (F f : ALL_FILTERS) {
        if (f == F::Nearest) continue;
        const std::vector<ImageOp> ops{resize(f, c.tw, c.th)};
        const auto run = i16_resize_result(ops, image, mode);
        ++total;
        if (!run) continue;
        ++proven;
        const auto cpu = cpu_resize(image, mode, f, c.tw, c.th);
        const auto b = cpu.as_bytes();
        // The CPU's bytes are taken as stored words with no swap, and the prediction must be in
        // stored order too, also for "I;16B".
        const std::vector<std::uint16_t> cpu_words(reinterpret_cast<const std::uint16_t*>(b.data()),
                                                   reinterpret_cast<const std::uint16_t*>(b.data()) + b.size() / 2);
        EXPECT_EQ(gpu_host_test::plain(run->values), cpu_words) << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th << " filter "
                                          << static_cast<int>(f) << " " << mode.value_or("-");
      }
    }
  }
  // 23 shapes, four modes and five filters make 460 attempts, so at least 231 must be proven.
  EXPECT_GT(proven, total / 2);
  // Nearest is refused outright, which is why the loop above leaves it out.
  EXPECT_FALSE(i16_resize_proof(std::vector<ImageOp>{resize(F::Nearest, 3, 3)},
                                gpu_host_test::luma16_image(2, 2, {1, 2, 3, 4}), "I;16"));
}

TEST(GpuResampleProofs, BigEndianSamplesAreReadSwapped) {
  // 0x00FF and 0x0101 average to 256 read as stored ("I;16"), and to 32769
  // read swapped ("I;16B", stored swapped back as 0x0180).
  const auto image = gpu_host_test::luma16_image(2, 1, {0x00FF, 0x0101});
  // Halving two columns gives both samples the weight one half.
  const std::vector<ImageOp> ops{resize(F::Bilinear, 1, 1)};
  const auto little = i16_resize_result(ops, image, "I;16");
  const auto big = i16_resize_result(ops, image, "I;16B");
  ASSERT_TRUE(little && big);
  EXPECT_EQ(gpu_host_test::plain(little->values), (std::vector<std::uint16_t>{0x0100}));
  // Swapped, the samples are 65280 and 257, whose mean of 32768.5 rounds up to 32769, or 0x8001.
  // Swapping that back for storage gives 0x0180.
  EXPECT_EQ(gpu_host_test::plain(big->values), (std::vector<std::uint16_t>{0x0180}));
  const auto cpu = cpu_resize(image, "I;16B", F::Bilinear, 1, 1);
  // Puts the first byte in the low half whatever the host's byte order: the bytes 0x80 and 0x01
  // give 0x0180, which is 0x8001 read big-endian.
  EXPECT_EQ(cpu.as_bytes()[0] | (cpu.as_bytes()[1] << 8), 0x0180);
}

TEST(GpuResampleProofs, FBoxCompactShapes) {
  // A compact width with an unchanged height: one output of 8,388,608 taps.
  std::vector<float> samples(8'388'608);
  // The samples 0 to 4 repeat and the last group stops after 2, so the sum is 16,777,213. Divided
  // by 2^23 that is just below 2 and still exact in a float.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 5);
  const auto wide = float_image(8'388'608, 1, samples);
  const std::vector<ImageOp> ops{resize(F::Box, 1, 1)};
  const auto result = f_box_resize_result(ops, wide, "F");
  ASSERT_TRUE(result);
  EXPECT_EQ(gpu_host_test::plain(result->values), words_of(cpu_resize(wide, "F", F::Box, 1, 1)));
  // Small factors on both sides are no compact shape.
  const auto small = float_image(4, 4, std::vector<float>(16, 1.0f));
  EXPECT_FALSE(f_box_resize_proof(std::vector<ImageOp>{resize(F::Box, 2, 2)}, small, "F"));
  // The shape is the one accepted above, so the filter alone causes this refusal.
  EXPECT_FALSE(f_box_resize_proof(std::vector<ImageOp>{resize(F::Bilinear, 1, 1)}, wide, "F"));
}

// The initialisers hold, for each output, its first source index, its tap count and the place of
// its first weight, followed by all weights. A full weight is 2^22 = 4,194,304.
TEST(GpuResampleProofs, TablePredicates) {
  // Four equal weights of 2^20 add up to 2^22, and the answer 2 is the exponent of the four taps.
  FixedResizeCoefficients four{{0}, {4}, {0}, {1048576, 1048576, 1048576, 1048576}};
  EXPECT_EQ(fixed_table_box_power_of_two(four), 2u);
  // The weights add up to 2^22 here too, but three taps are no power of two.
  FixedResizeCoefficients three{{0}, {3}, {0}, {1398101, 1398101, 1398102}};
  EXPECT_EQ(fixed_table_box_power_of_two(three), std::nullopt);
  // An empty table answers 0, which is a value and not a refusal.
  EXPECT_EQ(fixed_table_box_power_of_two(FixedResizeCoefficients{}), 0u);
  EXPECT_TRUE(fixed_table_two_tap(FixedResizeCoefficients{{0, 1}, {2, 1}, {0, 2}, {2097152, 2097152, 4194304}}));
  // The pair sums to 2^22, yet its negative weight rules it out.
  EXPECT_FALSE(fixed_table_two_tap(FixedResizeCoefficients{{0}, {2}, {0}, {-1, 4194305}}));
  ResizeCoefficients f64{{0}, {2}, {{0.5, 0.5}}};
  EXPECT_TRUE(float_table_equals_fixed(f64, FixedResizeCoefficients{{0}, {2}, {0}, {2097152, 2097152}}));
  // One unit in 2^22 is enough to make the tables differ: 0.5 must be exactly 2,097,152.
  EXPECT_FALSE(float_table_equals_fixed(f64, FixedResizeCoefficients{{0}, {2}, {0}, {2097152, 2097153}}));
  EXPECT_FALSE(coefficients_not_finite_normal(f64));
  EXPECT_TRUE(coefficients_not_finite_normal(ResizeCoefficients{{0}, {1}, {{std::nan("")}}}));
  // The first table lists two tap counts beside a single start and a single weight row. One such
  // table is enough, although f64 is consistent.
  EXPECT_TRUE(coefficient_tables_oversized(ResizeCoefficients{{0}, {1, 2}, {{1.0}}}, f64));
}

TEST(GpuResampleProofs, ExactFixedWeights) {
  const std::vector<std::int64_t> halves{2097152, 2097152};
  EXPECT_EQ(exact_fixed_weight_sample(halves, std::vector<std::uint32_t>{bits(1.0f), bits(2.0f)}), bits(1.5f));
  // Negative zero and, in the next check, a subnormal withhold the result, although the other
  // sample would decide the rounded sum.
  EXPECT_EQ(exact_fixed_weight_sample(halves, std::vector<std::uint32_t>{bits(-0.0f), bits(2.0f)}), std::nullopt);
  EXPECT_EQ(exact_fixed_weight_sample(halves, std::vector<std::uint32_t>{bits(std::ldexp(1.0f, -130)), bits(2.0f)}),
            std::nullopt);
  // A zero weight takes its sample out of the sum, so even a NaN leaves +0.
  EXPECT_EQ(exact_fixed_weight_sample(std::vector<std::int64_t>{0}, std::vector<std::uint32_t>{bits(NAN)}), 0u);
  const SampleGrid<std::uint32_t> grid{{bits(1.0f), bits(3.0f), bits(5.0f), bits(7.0f)}, 4, 1};
  // The first output averages samples 0 and 1, (1 + 3) / 2 = 2, and the second samples 2 and 3, (5
  // + 7) / 2 = 6.
  const FixedResizeCoefficients table{{0, 2}, {2, 2}, {0, 2}, {2097152, 2097152, 2097152, 2097152}};
  const auto pass = exact_fixed_weight_pass(grid, table, PassAxis::Horizontal);
  ASSERT_TRUE(pass);
  EXPECT_EQ(gpu_host_test::plain(pass->values), (std::vector<std::uint32_t>{bits(2.0f), bits(6.0f)}));
  EXPECT_FALSE(exact_fixed_weight_columns(grid, table));  // the table reaches past the one row
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
