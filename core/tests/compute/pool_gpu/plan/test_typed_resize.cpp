// The single-pass typed resizes on the device: filtered Resizes of "F", "I"
// and "I;16" images run on the GPU (no hand-over reason, two dispatches) and
// give the CPU resampler's bits, NaN payloads, infinities, -0, ties and
// saturation included; what they do not cover stays with the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compute/dispatch/backend.hpp"
#include "compute/pool_cpu/ops/resample_float.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"
#include "compute/pool_gpu/gpu_program_harness.hpp"
#include "compute/pool_gpu/gpu_test_support.hpp"
#include "compute/pool_gpu/host/coefficient_tables.hpp"
#include "compute/pool_gpu/plan/params.hpp"
#include "compute/pool_gpu/plan/typed_resize.hpp"
#include "compute/resample_coeffs.hpp"
#include "compute/telemetry.hpp"

namespace mavrel::compute::pool_gpu {
namespace typed_resize_test {

using raster::DynamicImage;
using F = ResampleFilter;

const ComputeBackend& gpu() { return *find_backend(build_backend_table(), BackendKind::Gpu); }

constexpr F FILTERS[] = {F::Bilinear, F::Bicubic, F::Lanczos, F::Box, F::Hamming};

const char* filter_name(F f) {
  switch (f) {
    case F::Bilinear: return "bilinear";
    case F::Bicubic: return "bicubic";
    case F::Lanczos: return "lanczos";
    case F::Box: return "box";
    case F::Hamming: return "hamming";
    default: return "nearest";
  }
}

class GpuTypedResizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mavrel_gpu_test::test_context(), nullptr);
    set_pipeline_telemetry(true);
    clear();
  }
  void TearDown() override {
    clear();
    set_pipeline_telemetry(false);
  }
  static void clear() {
    (void)take_fallback_reason();
    (void)take_resource_record();
    (void)take_dispatch_count();
  }
  static std::optional<std::string> reason() {
    auto r = take_fallback_reason();
    return r ? std::optional<std::string>(r->text) : std::nullopt;
  }
};

// The resize on the GPU (automatic and locked) against the CPU; `on_gpu`:
// the device ran it (in its two passes unless `any_passes`), else a
// hand-over reason is recorded.
void expect_cpu_bits(const DynamicImage& image, ModeName mode, F filter, std::uint32_t w, std::uint32_t h,
                     bool on_gpu, const std::string& what, bool any_passes = false) {
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Resize{filter, w, h})};
  auto want = pool_cpu::run_cpu_pipeline(ops, image, mode);
  ASSERT_TRUE(want) << what;
  for (bool locked : {false, true}) {
    (void)take_fallback_reason();
    (void)take_dispatch_count();
    auto got = locked ? gpu().execute_variant(ops, image, mode) : gpu().execute(ops, image, mode);
    ASSERT_TRUE(got) << what << ": " << got.error().text();
    const auto r = take_fallback_reason();
    const auto dispatches = take_dispatch_count();
    if (on_gpu) {
      EXPECT_FALSE(r.has_value()) << what << ": " << r->text;
      if (any_passes) {
        EXPECT_GE(dispatches.value_or(0), 1u) << what;
      } else {
        EXPECT_EQ(dispatches, std::optional<std::uint64_t>(2)) << what;
      }
    } else {
      EXPECT_TRUE(r.has_value()) << what;
    }
    EXPECT_EQ(got->tag(), want->tag()) << what;
    EXPECT_EQ(got->width(), w) << what;
    EXPECT_EQ(got->height(), h) << what;
    EXPECT_TRUE(*got == *want) << what << (locked ? " (locked)" : " (automatic)");
  }
}

std::vector<std::uint32_t> random_words(std::size_t n, std::uint32_t seed, auto&& make) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> words(n);
  for (auto& v : words) v = make(rng);
  return words;
}

struct Size {
  std::uint32_t w, h;
};
constexpr Size SIZES[] = {{1, 1}, {5, 3}, {64, 64}, {1001, 7}};

// Targets up and down of a source size (never the size itself).
std::vector<Size> targets(Size s) {
  std::vector<Size> out;
  for (const Size t : {Size{s.w * 2 + 1, s.h + 2}, Size{(s.w + 1) / 2, (s.h + 2) / 3}, Size{s.w + 3, s.h},
                       Size{s.w, s.h * 3}}) {
    if (t.w != s.w || t.h != s.h) out.push_back(t);
  }
  return out;
}

TEST_F(GpuTypedResizeTest, FloatResizesGiveTheCpuBits) {
  for (const Size s : SIZES) {
    // Floats of every magnitude, with NaNs, infinities, zeros and subnormals.
    auto words = random_words(std::size_t{s.w} * s.h, s.w * 31 + s.h, [](std::mt19937& rng) {
      const std::uint32_t r = rng();
      switch (r % 23) {
        case 0: return 0x7fc00000u | (r >> 9 & 0x3fffffu);  // quiet NaN with a payload
        case 1: return 0xff800001u + (r >> 9 & 0xffffu);    // negative signalling NaN
        case 2: return 0x7f800000u;
        case 3: return 0xff800000u;
        case 4: return 0x80000000u;
        case 5: return r >> 9;                                // subnormal
        default: return std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(r) >> 8) *
                                                     (r % 7 == 0 ? 1e30f : 1e-3f));
      }
    });
    const DynamicImage f = gpu_host_test::word_image(s.w, s.h, words);
    for (const F filter : FILTERS) {
      for (const Size t : targets(s)) {
        // A lone sample is one value everywhere, which the CPU copies: the
        // GPU fills the output with it in its own pass.
        const std::vector<ImageOp> ops = {ImageOp(ImageOp::Resize{filter, t.w, t.h})};
        const bool typed = typed_resize_route(ops, f, "F") == TypedResizeRoute::F;
        EXPECT_EQ(typed, s.w > 1);
        expect_cpu_bits(f, "F", filter, t.w, t.h, true,
                        std::string("F ") + filter_name(filter) + " " + std::to_string(s.w) + "x" +
                            std::to_string(s.h) + " -> " + std::to_string(t.w) + "x" + std::to_string(t.h),
                        !typed);
      }
    }
  }
}

// One row of specials: the first NaN against a later one, infinities of both
// signs, an infinity under a zero weight, -0 among zeros, and a wide row whose
// outputs have more than 16 taps (the CPU rounds those products apart).
TEST_F(GpuTypedResizeTest, FloatSpecialsFollowTheCpu) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> row;
    std::uint32_t w;
  } cases[] = {
      {"two NaNs", {0x3f800000u, 0x7fc00001u, 0x40000000u, 0xffc00002u, 0x3f800000u, 0x7f800001u}, 2},
      {"both infinities", {0x7f800000u, 0x3f800000u, 0xff800000u, 0x3f800000u, 0x3f800000u, 0x3f800000u}, 1},
      {"one infinity", {0x3f800000u, 0xff800000u, 0x3f800000u, 0x3f800000u, 0x3f800000u, 0x3f800000u}, 3},
      {"negative zeros", {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u}, 4},
      {"zero and -0", {0x00000000u, 0x80000000u, 0x80000000u, 0x00000000u, 0x80000000u, 0x00000000u}, 5},
  };
  for (const auto& c : cases) {
    const std::uint32_t n = static_cast<std::uint32_t>(c.row.size());
    const DynamicImage f = gpu_host_test::word_image(n, 1, c.row);
    for (const F filter : FILTERS) {
      expect_cpu_bits(f, "F", filter, c.w, 1, true, std::string(c.name) + " " + filter_name(filter));
      expect_cpu_bits(f, "F", filter, 2 * n + 1, 1, true, std::string(c.name) + " up " + filter_name(filter));
    }
    // The same samples down a column go through the vertical pass.
    const DynamicImage column = gpu_host_test::word_image(1, n, c.row);
    expect_cpu_bits(column, "F", F::Lanczos, 1, c.w, true, std::string(c.name) + " vertical");
  }
  // An infinity where a weight is exactly zero: a same-size-like bicubic
  // table (scale 1) puts zero weights on the neighbours.
  std::vector<std::uint32_t> row(9, 0x3f800000u);
  row[4] = 0x7f800000u;
  std::vector<std::uint32_t> rows = row;
  rows.insert(rows.end(), 9, 0x40000000u);
  expect_cpu_bits(gpu_host_test::word_image(9, 2, rows), "F", F::Bicubic, 9, 3, true, "infinity at a zero weight");
  // 200 to 3: some 200 taps an output, twelve complete 16-tap blocks.
  auto wide = random_words(200 * 2, 5, [](std::mt19937& rng) {
    return std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(rng())) * 1e-7f);
  });
  wide[3] = 0x7fc0abcdu;
  wide[250] = 0xff800000u;
  expect_cpu_bits(gpu_host_test::word_image(200, 2, wide), "F", F::Lanczos, 3, 2, true, "wide");
  expect_cpu_bits(gpu_host_test::word_image(2, 200, wide), "F", F::Lanczos, 2, 3, true, "tall");
  // Several NaNs of different payloads and signs in rows of outputs with
  // more than 16 taps: inside the rounded-product blocks and in the fused
  // tails, the CPU keeps one of them by its own order.
  std::mt19937 nan_rng(21);
  std::vector<std::uint32_t> nans(200 * 6);
  for (auto& v : nans) v = std::bit_cast<std::uint32_t>(static_cast<float>(nan_rng() % 1000) - 500.0f);
  for (std::uint32_t row = 0; row < 6; ++row) {
    for (int k = 0; k < 2 + static_cast<int>(row); ++k) {
      const std::uint32_t r = nan_rng();
      nans[row * 200 + r % 200] = (r % 2 ? 0xff800000u : 0x7f800000u) | (r >> 9 & 0x7fffffu) | 1u;
    }
  }
  for (const F filter : FILTERS) {
    for (const std::uint32_t outputs : {3u, 7u}) {
      expect_cpu_bits(gpu_host_test::word_image(200, 6, nans), "F", filter, outputs, 6, true,
                      std::string("NaN rows ") + filter_name(filter));
      expect_cpu_bits(gpu_host_test::word_image(6, 200, nans), "F", filter, 6, outputs, true,
                      std::string("NaN columns ") + filter_name(filter));
    }
  }
  // +X and -X in turn: the sums cancel, and what is left is the rounding
  // of the products, which differs between the horizontal pass (products of
  // the 16-tap blocks rounded) and the vertical one (fused).
  std::vector<std::uint32_t> alternating(200);
  for (std::size_t k = 0; k < alternating.size(); ++k) alternating[k] = k % 2 ? 0xf149f2cau : 0x7149f2cau;
  for (const F filter : FILTERS) {
    expect_cpu_bits(gpu_host_test::word_image(200, 1, alternating), "F", filter, 3, 1, true,
                    std::string("cancelling row ") + filter_name(filter));
    expect_cpu_bits(gpu_host_test::word_image(1, 200, alternating), "F", filter, 1, 3, true,
                    std::string("cancelling column ") + filter_name(filter));
  }
}

TEST_F(GpuTypedResizeTest, IntegerResizesGiveTheCpuBits) {
  for (const Size s : SIZES) {
    auto words = random_words(std::size_t{s.w} * s.h, s.w + 7 * s.h, [](std::mt19937& rng) {
      const std::uint32_t r = rng();
      switch (r % 9) {
        case 0: return 0x7fffffffu;
        case 1: return 0x80000000u;
        case 2: return r % 11;
        case 3: return static_cast<std::uint32_t>(-static_cast<std::int32_t>(r % 1000));
        default: return r;
      }
    });
    const DynamicImage i = gpu_host_test::word_image(s.w, s.h, words);
    for (const F filter : FILTERS) {
      for (const Size t : targets(s)) {
        expect_cpu_bits(i, "I", filter, t.w, t.h, true,
                        std::string("I ") + filter_name(filter) + " " + std::to_string(s.w) + "x" +
                            std::to_string(s.h) + " -> " + std::to_string(t.w) + "x" + std::to_string(t.h));
      }
    }
  }
}

// -5 and 0 under bilinear 2 -> 1: -2.5, rounded away from zero to -3; 5 and
// 0 to 3; the extremes saturate.
TEST_F(GpuTypedResizeTest, IntegerTiesRoundAwayFromZero) {
  const std::uint32_t minus5 = static_cast<std::uint32_t>(-5);
  const DynamicImage i = gpu_host_test::word_image(2, 2, {minus5, 0u, 5u, 0u});
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Resize{F::Bilinear, 1, 2})};
  auto got = gpu().execute(ops, i, "I");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(reason(), std::nullopt);
  EXPECT_EQ(gpu_host_test::words_of(*got), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(-3), 3u}));
  expect_cpu_bits(i, "I", F::Bilinear, 1, 2, true, "ties");
  const DynamicImage extremes = gpu_host_test::word_image(3, 1, {0x7fffffffu, 0x7fffffffu, 0x80000000u});
  for (const F filter : FILTERS) expect_cpu_bits(extremes, "I", filter, 7, 2, true, "extremes");
}

TEST_F(GpuTypedResizeTest, SixteenBitResizesGiveTheCpuBits) {
  for (const Size s : SIZES) {
    std::mt19937 rng(s.w * 3 + s.h);
    std::vector<std::uint16_t> samples(std::size_t{s.w} * s.h);
    for (auto& v : samples) {
      const std::uint32_t r = rng();
      v = static_cast<std::uint16_t>(r % 5 == 0 ? (r % 2 ? 65535 : 0) : r >> 16);
    }
    const DynamicImage image = gpu_host_test::luma16_image(s.w, s.h, samples);
    for (const ModeName mode : {ModeName("I;16"), ModeName("I;16B"), ModeName()}) {
      for (const F filter : FILTERS) {
        for (const Size t : targets(s)) {
          expect_cpu_bits(image, mode, filter, t.w, t.h, true,
                          std::string(mode ? *mode : "no mode") + " " + filter_name(filter) + " " +
                              std::to_string(s.w) + "x" + std::to_string(s.h) + " -> " + std::to_string(t.w) +
                              "x" + std::to_string(t.h));
        }
      }
    }
  }
}

// Rows of ten small samples reduced to one by Box, where separately rounded
// products and fused taps (then rounded half away from zero) give different
// integers: the 16-bit resize rounds its products, the "I" resize fuses, and
// the device must do as each does.
TEST_F(GpuTypedResizeTest, IntegerRoundingFollowsTheCpuOrder) {
  for (const bool sixteen : {true, false}) {
    const ResampleKernel k = sixteen ? filter_kernel(F::Box) : pool_cpu::scalar_resample_kernel(F::Box);
    const SharedResizeCoefficients table = precompute_coefficients(1, 10, k.weight, k.support);
    ASSERT_EQ(table->counts[0], 10u);
    std::mt19937 rng(sixteen ? 3 : 4);
    std::vector<std::uint32_t> row;
    for (int attempt = 0; attempt < 100'000 && row.empty(); ++attempt) {
      std::vector<std::uint32_t> candidate(10);
      for (auto& v : candidate) v = rng() % 40;
      double rounded = 0.0;
      double fused = 0.0;
      for (std::size_t t = 0; t < 10; ++t) {
        const double w = table->weights[0][t];
        rounded = rounded + static_cast<double>(candidate[t]) * w;
        fused = std::fma(w, static_cast<double>(candidate[t]), fused);
      }
      if (std::floor(rounded + 0.5) != std::floor(fused + 0.5)) row = candidate;
    }
    ASSERT_FALSE(row.empty());
    if (sixteen) {
      const std::vector<std::uint16_t> samples(row.begin(), row.end());
      expect_cpu_bits(gpu_host_test::luma16_image(10, 1, samples), "I;16", F::Box, 1, 1, true, "I;16 order");
    } else {
      expect_cpu_bits(gpu_host_test::word_image(10, 1, row), "I", F::Box, 1, 1, true, "I order");
      expect_cpu_bits(gpu_host_test::word_image(1, 10, row), "I", F::Box, 1, 1, true, "I order, vertical");
    }
  }
}

// The two passes as programs, with the planner's control code and binary64
// words: the intermediate and the result words.
struct PassWords {
  std::vector<std::uint32_t> mid, out;
};
PassWords typed_passes(const std::vector<std::uint32_t>& in, std::uint32_t W, std::uint32_t H, ModeName mode,
                       std::uint32_t code, F filter, std::uint32_t w, std::uint32_t h) {
  const ResampleKernel k = code == transport::I16 ? filter_kernel(filter) : pool_cpu::scalar_resample_kernel(filter);
  auto hx = f64_coefficient_words(*precompute_coefficients(w, W, k.weight, k.support));
  auto vy = f64_coefficient_words(*precompute_coefficients(h, H, k.weight, k.support));
  if (!hx || !vy) throw std::runtime_error("coefficient table refused");
  TypedResizeAdmissions adm;
  adm.f_double_tables = code == transport::F;
  adm.typed_resize = code != transport::F;
  const std::uint32_t control = resize_control_code(filter, mode, code, adm, false, 0);
  const auto params = assemble_param_block(W, H, code, 0, resize_step_words(w, h, code, control, adm), w, h);
  PassWords r;
  r.mid = gpu_harness::run(gpu_harness::internal("__internal_resize_h"),
                           {{in}, {std::vector<std::uint32_t>(std::size_t{w} * H)}, {params, true}, {*hx}}, 1,
                           gpu_harness::grid16(w, H));
  r.out = gpu_harness::run(gpu_harness::internal("__internal_resize_v"),
                           {{r.mid}, {std::vector<std::uint32_t>(std::size_t{w} * h)}, {params, true}, {*vy}}, 1,
                           gpu_harness::grid16(w, h));
  return r;
}

TEST_F(GpuTypedResizeTest, TypedPassProgramsGiveTheCpuWords) {
  auto f_words = random_words(64 * 64, 11, [](std::mt19937& rng) {
    const std::uint32_t r = rng();
    if (r % 13 == 0) return 0x7fc00000u | (r >> 12);
    if (r % 13 == 1) return r % 2 ? 0x7f800000u : 0x80000000u;
    return std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(r)) * 1e-9f);
  });
  auto i_words = random_words(5 * 3, 12, [](std::mt19937& rng) { return rng(); });
  std::vector<std::uint16_t> samples(1001 * 7);
  std::mt19937 rng(13);
  for (auto& v : samples) v = static_cast<std::uint16_t>(rng());
  const std::vector<std::uint32_t> i16_words(samples.begin(), samples.end());
  const struct {
    const char* name;
    DynamicImage image;
    const std::vector<std::uint32_t>& words;
    ModeName mode;
    std::uint32_t code;
    F filter;
    std::uint32_t w, h;
  } cases[] = {
      {"F", gpu_host_test::word_image(64, 64, f_words), f_words, "F", transport::F, F::Lanczos, 31, 129},
      {"F same width", gpu_host_test::word_image(64, 64, f_words), f_words, "F", transport::F, F::Bicubic, 64, 20},
      {"I", gpu_host_test::word_image(5, 3, i_words), i_words, "I", transport::I, F::Hamming, 11, 2},
      {"I;16", gpu_host_test::luma16_image(1001, 7, samples), i16_words, "I;16", transport::I16, F::Box, 500, 15},
  };
  for (const auto& c : cases) {
    const PassWords got = typed_passes(c.words, c.image.width(), c.image.height(), c.mode, c.code, c.filter, c.w, c.h);
    const std::vector<ImageOp> ops = {ImageOp(ImageOp::Resize{c.filter, c.w, c.h})};
    auto want = pool_cpu::run_cpu_pipeline(ops, c.image, c.mode);
    ASSERT_TRUE(want) << c.name;
    std::vector<std::uint32_t> expected;
    if (c.code == transport::I16) {
      const auto* l16 = want->get_if<raster::L16Buffer>();
      ASSERT_NE(l16, nullptr);
      expected.assign(l16->data(), l16->data() + l16->sample_count());
    } else {
      expected = gpu_host_test::words_of(*want);
    }
    EXPECT_EQ(got.out, expected) << c.name;
    // A pass that keeps its axis copies the words, -0 and NaN payloads too.
    if (c.w == c.image.width()) {
      EXPECT_EQ(got.mid, c.words) << c.name;
    }
  }
}

// A byte resize and a typed resize in one process run two pipelines of
// each resize program: the byte one without the binary64 paths, the typed
// one with them. Both give the CPU's bytes; each compiles once, and a
// second identical pair of batches compiles nothing.
TEST_F(GpuTypedResizeTest, ByteAndTypedResizesCompileTheirOwnPipelines) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  reset_gpu_caches(*ctx);
  const DynamicImage rgb = pool_cpu_test::patterned(raster::DynamicTag::ImageRgb8, 37, 23, 5);
  const DynamicImage f = gpu_host_test::word_image(37, 23, random_words(37 * 23, 21, [](std::mt19937& rng) {
    const std::uint32_t r = rng();
    if (r % 11 == 0) return 0x7fc00000u | (r >> 12);
    return std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(r)) * 1e-7f);
  }));
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Resize{F::Lanczos, 20, 41})};
  for (int round = 0; round < 2; ++round) {
    mavrel_gpu_test::LogCapture log;
    for (const auto& [image, mode] : {std::pair{&rgb, ModeName("RGB")}, std::pair{&f, ModeName("F")}}) {
      auto want = pool_cpu::run_cpu_pipeline(ops, *image, mode);
      ASSERT_TRUE(want);
      auto got = gpu().execute(ops, *image, mode);
      ASSERT_TRUE(got) << *mode << ": " << got.error().text();
      EXPECT_EQ(reason(), std::nullopt) << *mode;
      EXPECT_TRUE(*got == *want) << *mode;
    }
    std::vector<std::string> compiled;
    std::size_t compiling = 0;
    for (std::string& line : log.take()) {
      if (line.starts_with("[GPU] compiling shader on first use: ")) ++compiling;
      if (line.starts_with("[GPU] compil") && !line.starts_with("[GPU] compiling")) compiled.push_back(std::move(line));
    }
    std::ranges::sort(compiled);
    if (round == 0) {
      EXPECT_EQ(compiled, (std::vector<std::string>{
                              "[GPU] compiled shader on first use: __internal_resize_h (4 bindings)",
                              "[GPU] compiled shader on first use: __internal_resize_h[TYPED=0] (4 bindings)",
                              "[GPU] compiled shader on first use: __internal_resize_v (4 bindings)",
                              "[GPU] compiled shader on first use: __internal_resize_v[TYPED=0] (4 bindings)",
                          }));
      EXPECT_EQ(compiling, 4u);
    } else {
      EXPECT_EQ(compiling, 0u);
      EXPECT_TRUE(compiled.empty());
    }
  }
  for (const std::string pass : {"__internal_resize_h", "__internal_resize_v"}) {
    const auto& entries = ctx->pipeline_cache.entries;
    ASSERT_EQ(entries.count(pass), 1u);
    ASSERT_EQ(entries.count(pass + "[TYPED=0]"), 1u);
    EXPECT_NE(entries.at(pass)->pipeline.get(), entries.at(pass + "[TYPED=0]")->pipeline.get());
  }
}

// The CPU's special orders and copies stay with the CPU, with its bits.
TEST_F(GpuTypedResizeTest, WhatTheCpuComputesOtherwiseStaysWithIt) {
  const DynamicImage flat = gpu_host_test::word_image(6, 4, std::vector<std::uint32_t>(24, 0x3fc00000u));
  EXPECT_EQ(typed_resize_route(std::vector<ImageOp>{ImageOp(ImageOp::Resize{F::Bilinear, 3, 3})}, flat, "F"),
            TypedResizeRoute::None);
  // One repeated sample is not a typed resize; the CPU copies it, and so
  // does the GPU.
  expect_cpu_bits(flat, "F", F::Bilinear, 3, 3, true, "one repeated sample", true);
  // Taller than 100 times its width: the CPU filters the height first.
  auto tall_words = random_words(2 * 300, 9, [](std::mt19937& rng) { return rng() & 0x3fffffffu; });
  const DynamicImage tall = gpu_host_test::word_image(2, 300, tall_words);
  EXPECT_EQ(typed_resize_route(std::vector<ImageOp>{ImageOp(ImageOp::Resize{F::Bicubic, 3, 100})}, tall, "F"),
            TypedResizeRoute::None);
  const std::vector<ImageOp> tall_ops = {ImageOp(ImageOp::Resize{F::Bicubic, 3, 100})};
  auto got = gpu().execute(tall_ops, tall, "F");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == *pool_cpu::run_cpu_pipeline(tall_ops, tall, "F"));
  // An output of more taps than an invocation may loop over.
  const DynamicImage wide = gpu_host_test::word_image(20'000, 1, std::vector<std::uint32_t>(20'000, 7u));
  EXPECT_EQ(typed_resize_route(std::vector<ImageOp>{ImageOp(ImageOp::Resize{F::Lanczos, 1, 1})}, wide, "I"),
            TypedResizeRoute::None);
  expect_cpu_bits(wide, "I", F::Lanczos, 1, 1, false, "many taps");
  // Two resizes in one batch are not one typed resize.
  const DynamicImage small = gpu_host_test::word_image(4, 4, std::vector<std::uint32_t>(16, 3u));
  EXPECT_EQ(typed_resize_route(std::vector<ImageOp>{ImageOp(ImageOp::Resize{F::Bilinear, 2, 2}),
                                                    ImageOp(ImageOp::Resize{F::Bilinear, 3, 3})},
                               small, "I"),
            TypedResizeRoute::None);
}

}  // namespace typed_resize_test
}  // namespace mavrel::compute::pool_gpu
