/*
 * Checks the gradient and Mandelbrot generators and the helpers behind the colour lookup table.
 * The generator tests choose a set of back ends, call the generator, and compare pixel bytes or
 * the recorded telemetry. The active set and the telemetry switch are shared state outside the
 * fixture, so a test must set them before the call it examines and read the telemetry after it.
 * The colour table tests use neither and run without the fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compute/dispatch/backend.hpp"
#include "compute/telemetry.hpp"
#include "compute/telemetry_entries.hpp"
#include "image/image.hpp"
#include "ops/generate.hpp"
#include "ops/module_fns.hpp"
#include "raster/buffer.hpp"

namespace mavrel::ops::module_fns {
namespace {

using compute::BackendKind;
using compute_test::Entry;
using image::CoreImage;

// Every test starts and ends with the active set {Cpu} and telemetry off.
class Generators : public ::testing::Test {
 protected:
  void SetUp() override { set_active({BackendKind::Cpu}); }
  void TearDown() override {
    set_active({BackendKind::Cpu});
    compute::set_pipeline_telemetry(false);
  }
  // The guard is a local, so the lock is released on return, before the test calls a generator. An
  // ASSERT in here leaves this helper but not the test that called it.
  static void set_active(compute::ActiveBackendSet set) {
    auto guard = compute::lock_backend_state();
    ASSERT_TRUE(guard);
    guard->active() = std::move(set);
  }
};

// Copies the bytes out, so the result may come from a temporary image and still be compared later.
// Modes "I" and "F" give four bytes per pixel.
std::vector<std::uint8_t> image_bytes(const CoreImage& im) {
  auto px = im.pixels();
  EXPECT_TRUE(px);
  const auto b = (*px)->as_bytes();
  return {b.begin(), b.end()};
}

std::string mode_name_of(const CoreImage& im) { return image::image_mode_name(im).value(); }

// The index y * width + x counts bytes, so this fits modes with one byte per pixel ("1", "L",
// "P"). The "F" and "I" checks below compute a offset times four instead.
std::uint8_t pixel_at(const CoreImage& im, std::uint32_t x, std::uint32_t y) {
  auto px = im.pixels();
  return (*px)->as_bytes()[std::size_t{y} * (*px)->width() + x];
}

const compute::ActiveBackendSet CPU_ONLY = {BackendKind::Cpu};
// An active Simd entry does not force vector code: TelemetryOfThePaths shows a fractal 4 pixels
// wide still running on the CPU path with this set.
const compute::ActiveBackendSet WITH_SIMD = {BackendKind::Cpu, BackendKind::Simd};

TEST(RadialGradientTable, IsTheDoublePrecisionFormula) {
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      // The distance from (128, 128) is scaled by the square root of 2, floored, then capped at
      // 255. For x = 0, y = 128 that is sqrt(2 * 16384) = 181.02, so 181; the corner (0, 0) gives
      // exactly 256 and needs the cap.
      const double d = std::floor(std::sqrt(2.0 * ((x - 128) * (x - 128) + (y - 128) * (y - 128))));
      ASSERT_EQ(generate::RADIAL_GRADIENT_TABLE[std::size_t(y) * 256 + x], std::min(255.0, d)) << x << "," << y;
    }
  }
}

TEST_F(Generators, ScalarAndVectorPathsGiveTheSameImages) {
  for (const char* mode : {"1", "F", "I", "L", "P"}) {
    for (auto generator : {&linear_gradient, &radial_gradient}) {
      // The set has to change before each call, as the generator takes no back end argument. The
      // scalar image is the reference for the other two.
      set_active(CPU_ONLY);
      const CoreImage scalar = generator(mode).value();
      set_active(WITH_SIMD);
      const CoreImage vector = generator(mode).value();
      set_active({});  // no back end at all: the scalar code still runs
      const CoreImage none = generator(mode).value();
      EXPECT_EQ(mode_name_of(scalar), mode);
      EXPECT_EQ(mode_name_of(vector), mode);
      EXPECT_EQ(scalar.size().value(), (image::ImageSize{256, 256}));
      EXPECT_EQ(image_bytes(scalar), image_bytes(vector)) << mode;
      EXPECT_EQ(image_bytes(scalar), image_bytes(none)) << mode;
      EXPECT_EQ(scalar.palette_bytes(), vector.palette_bytes()) << mode;
    }
  }
}

TEST_F(Generators, GradientValuesByMode) {
  const CoreImage l = linear_gradient("L").value();
  EXPECT_EQ(pixel_at(l, 0, 0), 0);
  EXPECT_EQ(pixel_at(l, 255, 255), 255);
  // The linear gradient's value is the row number, whatever the column: y = 93 gives 93.
  EXPECT_EQ(pixel_at(l, 17, 93), 93);
  const CoreImage bilevel = linear_gradient("1").value();
  EXPECT_EQ(pixel_at(bilevel, 40, 0), 0);
  // In the two-level mode any row but the first is nonzero and becomes 255, so the step falls
  // between rows 0 and 1.
  EXPECT_EQ(pixel_at(bilevel, 40, 1), 255);
  const CoreImage f = linear_gradient("F").value();
  float v = 0;
  // Pixel (7, 200) starts at byte 4 * 51207 = 204828. memcpy reads the float without casting a
  // byte pointer, and the temporary vector lives until the statement ends.
  std::memcpy(&v, image_bytes(f).data() + 4 * (200 * 256 + 7), 4);
  EXPECT_EQ(v, 200.0f);
  const CoreImage i = radial_gradient("I").value();
  std::int32_t iv = 0;
  std::memcpy(&iv, image_bytes(i).data() + 4 * (128 * 256 + 0), 4);
  EXPECT_EQ(iv, 181);
  const CoreImage p = radial_gradient("P").value();
  ASSERT_NE(p.get_if<CoreImage::Indexed>(), nullptr);
  // The non-empty fallback keeps a missing palette from passing as an empty one.
  EXPECT_EQ(p.palette_bytes().value_or(image::Bytes{1}), image::Bytes{});
  const CoreImage r = radial_gradient("L").value();
  struct Sample {
    std::uint32_t x, y;
    std::uint8_t value;
  };
  // The samples show that the centre is off the middle of the grid: 128 steps to the left give
  // 181, but 127 to the right give sqrt(32258) = 179.6, so 179. For the same reason (255, 255)
  // gives 254 without reaching the cap.
  for (const Sample s : {Sample{128, 128, 0}, {127, 128, 1}, {124, 128, 5}, {0, 128, 181}, {128, 0, 181},
                         {255, 128, 179}, {0, 0, 255}, {0, 255, 255}, {255, 255, 254}}) {
    EXPECT_EQ(pixel_at(r, s.x, s.y), s.value) << s.x << "," << s.y;
  }
  const auto one = image_bytes(radial_gradient("1").value());
  std::size_t black = 0;
  // The nearest neighbours of the centre already have the value 1, so the centre alone stays
  // black.
  for (const std::uint8_t b : one) black += b == 0;
  EXPECT_EQ(black, 1u);
  EXPECT_EQ(one[128 * 256 + 128], 0);
  // "LA" and "LL" begin with the accepted "L", so a match on the first letter would let them
  // through.
  for (const char* bad : {"RGB", "LA", "", "LL"}) {
    EXPECT_EQ(linear_gradient(bad).error().message(), "image has wrong mode") << bad;
    EXPECT_EQ(radial_gradient(bad).error().kind(), CoreError::Kind::ValueError) << bad;
  }
}

TEST_F(Generators, MandelbrotFirstRowAndShortcuts) {
  const CoreImage m = effect_mandelbrot(7, 7, {-2, -1.5, 1, 1.5}, 100).value();
  EXPECT_EQ(mode_name_of(m), "L");
  const std::vector<std::uint8_t> b = image_bytes(m);
  // A pixel is 255 * k / quality, rounded down, for an escape at step k: k = 3 gives 765 / 100 = 7
  // and k = 4 gives 1020 / 100 = 10. At c = -2 - 1.5i the squared size runs 6.25, then about 20.3,
  // and passes 100 at the third step.
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 7), (std::vector<std::uint8_t>{7, 7, 10, 10, 10, 10, 7}));
  EXPECT_EQ(pixel_at(m, 3, 3), 0);  // c = -0.5 lies in the main cardioid
  // |c|^2 > 100 escapes at once: 255 / quality.
  EXPECT_EQ(pixel_at(effect_mandelbrot(2, 2, {20, 20, 30, 30}, 100).value(), 0, 0), 2);
  // Escaping at k = quality + 1 keeps the low 8 bits of 255 (q + 1) / q.
  EXPECT_EQ(pixel_at(effect_mandelbrot(9, 9, {-2, -1.5, 1, 1.5}, 2).value(), 0, 0), 382 - 256);
}

TEST_F(Generators, MandelbrotScalarAndVectorPathsAgree) {
  const std::array<double, 4> extent = {-2.1, -1.3, 0.7, 1.3};
  // The widths lie on both sides of 8 and include odd ones, so rows with leftover pixels are
  // compared too. A quality of 300 is above 255, where neighbouring step counts can share a byte
  // value.
  for (const std::uint32_t w : {1u, 2u, 7u, 8u, 9u, 23u}) {
    for (const std::int32_t quality : {2, 50, 300}) {
      set_active(CPU_ONLY);
      const auto scalar = image_bytes(effect_mandelbrot(w, 13, extent, quality).value());
      set_active(WITH_SIMD);
      const auto vector = image_bytes(effect_mandelbrot(w, 13, extent, quality).value());
      EXPECT_EQ(scalar, vector) << "w=" << w << " q=" << quality;
    }
  }
}

TEST_F(Generators, MandelbrotOfOneColumnOrRowEndsAtOnce) {
  // A width or height of 1 makes every coordinate of that axis not a number;
  // with a limit of 2^31 - 1 iterations the call still returns at once.
  const auto start = std::chrono::steady_clock::now();
  // A comparison with NaN is false, so an escape test never succeeds and a plain loop would run up
  // to the limit. Both shapes hold 300 pixels, hence one expected vector of zeros.
  for (const auto& [w, h] : {std::pair{1u, 300u}, std::pair{300u, 1u}}) {
    for (const auto& active : {CPU_ONLY, WITH_SIMD}) {
      set_active(active);
      const auto b = image_bytes(effect_mandelbrot(w, h, {-2, -1.5, 1, 1.5}, 2147483647).value());
      EXPECT_EQ(b, std::vector<std::uint8_t>(300, 0));
    }
  }
  // The bound covers the four calls together, two shapes under two back end sets.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Generators, MandelbrotArgumentChecks) {
  // An empty size wins over every other argument.
  const CoreImage empty = effect_mandelbrot(0, 10, {1, 1, 0, 0}, 0).value();
  EXPECT_EQ(empty.size().value(), (image::ImageSize{0, 10}));
  EXPECT_EQ(mode_name_of(empty), "L");
  // One argument is wrong per case: a quality of 1, where 2 is accepted above, then x running from
  // 1 down to 0, then y doing the same.
  for (const auto& [extent, quality] : {std::pair{std::array<double, 4>{-2, -1.5, 1, 1.5}, 1},
                                       std::pair{std::array<double, 4>{1, 0, 0, 1}, 100},
                                       std::pair{std::array<double, 4>{0, 1, 1, 0}, 100}}) {
    const auto r = effect_mandelbrot(5, 5, extent, quality);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(r.error().message(), "unrecognized argument value");
  }
  EXPECT_TRUE(effect_mandelbrot(5, 5, {std::nan(""), 0, 1, 1}, 100));  // a NaN difference passes
  for (const auto& active : {CPU_ONLY, WITH_SIMD}) {
    set_active(active);
    // 20000 * 20000 is 400000000 pixels, the count the message must carry. The refusal has to be
    // the same under both sets.
    const auto big = effect_mandelbrot(20000, 20000, {-2, -1.5, 1, 1.5}, 100);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), CoreError::Kind::DimensionError);
    EXPECT_EQ(big.error().message(), raster::pixel_limit_message(400000000));
  }
}

TEST_F(Generators, TelemetryOfThePaths) {
  // Recording has to be on before the generator runs; TearDown switches it off again.
  compute::set_pipeline_telemetry(true);
  set_active(WITH_SIMD);
  ASSERT_TRUE(effect_mandelbrot(4, 4, {-2, -1.5, 1, 1.5}, 10));  // narrow: scalar
  compute::TelemetryValue v = compute::take_pipeline_telemetry();
  ASSERT_FALSE(v.is_none());
  EXPECT_EQ(compute_test::str_field(v, "actual_backend"), "cpu");
  EXPECT_EQ(compute_test::str_field(v, "fallback_reason"),
            "eager EffectMandelbrot has no active non-CPU implementation");
  // Returns a pointer into v, so resource must not be used after v is assigned again further down.
  const auto* resource = [&]() -> const compute::TelemetryValue* {
    for (const auto& item : *v.as_dict()) {
      if (item.key == "resource") return &item.value;
    }
    return nullptr;
  }();
  ASSERT_NE(resource, nullptr);
  EXPECT_EQ(compute_test::int_field(*resource, "host_buffer_count"), 1u);
  // 4 x 4 pixels of one byte each.
  EXPECT_EQ(compute_test::int_field(*resource, "host_buffer_bytes"), 16u);

  ASSERT_TRUE(effect_mandelbrot(16, 4, {-2, -1.5, 1, 1.5}, 10));  // wide: vector
  EXPECT_EQ(compute_test::take_entries(), (std::vector<Entry>{{"EffectMandelbrot", "vector", 0, 0}}));
  ASSERT_TRUE(radial_gradient("L"));
  v = compute::take_pipeline_telemetry();
  EXPECT_EQ(compute_test::str_field(v, "actual_backend"), "simd");

  set_active(CPU_ONLY);
  // The size is the one that took the vector path above, so the active set alone makes the
  // difference. The CPU is now what was requested, and no fallback is reported.
  ASSERT_TRUE(effect_mandelbrot(16, 4, {-2, -1.5, 1, 1.5}, 10));
  v = compute::take_pipeline_telemetry();
  EXPECT_EQ(compute_test::str_field(v, "requested_backend"), "cpu");
  EXPECT_EQ(compute_test::str_field(v, "fallback_reason"), "<missing>");  // None
  ASSERT_TRUE(linear_gradient("L"));  // the scalar gradients record nothing
  // None here also shows that the earlier take emptied the record.
  EXPECT_TRUE(compute::take_pipeline_telemetry().is_none());
}

TEST(Color3DLut, WritesFollowSliceAssignment) {
  struct Case {
    std::vector<double> table;
    std::size_t position, width;
    std::vector<double> values, expected;
  };
  // The values replace table[position : position + width], whatever their number. In the second
  // case the two elements from index 1 go and one 5 comes in, so four elements become three; the
  // last case replaces the whole list with nothing.
  const Case cases[] = {
      {{0, 0, 0, 0}, 0, 2, {1, 2}, {1, 2, 0, 0}},        // in place
      {{0, 0, 0, 0}, 1, 2, {5}, {0, 5, 0}},              // shorter: the list shrinks
      {{0, 0, 0, 0}, 2, 2, {5, 6, 7}, {0, 0, 5, 6, 7}},  // longer: it grows
      {{0, 0, 0}, 2, 2, {5, 6}, {0, 0, 5, 6}},           // the slice's end is clamped
      {{0, 0}, 7, 3, {5, 6}, {0, 0, 5, 6}},              // past the end: appended
      {{0, 0, 0}, 0, 3, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<double> table = c.table;
    write_color3dlut_values(table, c.position, c.width, c.values);
    EXPECT_EQ(table, c.expected) << "position " << c.position << " width " << c.width;
  }
}

TEST(Color3DLut, SizesAreTruncatedAndChecked) {
  // Truncation comes before the range check, which is why 65.5 passes as 65 while 1.99 becomes 1
  // and is refused.
  EXPECT_EQ(color3dlut_size({2.9, 65.5, 33}).value(), (std::array<std::int32_t, 3>{2, 65, 33}));
  // NaN and 1e300 have no int32 value, and converting them would be undefined behaviour in C++, so
  // they must be refused before the conversion.
  for (const double bad : {1.99, 66.0, -3.0, std::nan(""), 1e300}) {
    const auto r = color3dlut_size({bad, 2, 2});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Size should be in [2, 65] range.");
  }
  EXPECT_EQ(color3dlut_repr("list", {2, 3, 4}, 3, std::nullopt), "<Color3DLUT from list size=2x3x4 channels=3>");
  EXPECT_EQ(check_color3dlut_shape({2, 2, 2}, 5).error().message(), "Only 3 or 4 output channels are supported");
  // Both the size and the channel count are wrong here; the size is reported first.
  EXPECT_EQ(check_color3dlut_shape({2, 66, 2}, 5).error().message(), "Size should be in [2, 65] range.");
}

}  // namespace
}  // namespace mavrel::ops::module_fns
