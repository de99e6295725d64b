// The batch trigonometry kernels, every twin the processor runs (scalar,
// AVX2, AVX-512), against the single calls value for value: random inputs of
// every magnitude and the extremes (zero, the axes, components and lengths
// near ±2^31, angles at ±45, ±90 and ±180 degrees, several turns away and
// past the range the vector reduction covers; radii of every magnitude over
// cosines down to zero, whose offsets and bounds pass 32 bits), in batches
// of every length around the vector widths.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fontengine/fixed/fixed_trig.hpp"
#include "fontengine/fixed/trig_batch.hpp"

namespace mavrel::fontengine {
namespace {

using namespace trig;

struct NamedKernels {
  const char* name;
  const BatchKernels* kernels;
};

std::vector<NamedKernels> available_kernels() {
  std::vector<NamedKernels> out = {{"scalar", &scalar_batch_kernels()}};
  if (const BatchKernels* k = avx2_batch_kernels()) out.push_back({"avx2", k});
  if (const BatchKernels* k = avx512_batch_kernels()) out.push_back({"avx512", k});
  return out;
}

TEST(TrigBatch, TheWidestKernelsAreChosen) {
  const std::vector<NamedKernels> all = available_kernels();
  EXPECT_EQ(batch_kernels().rotations, all.back().kernels->rotations) << all.back().name;
}

struct BatchInputs {
  std::mt19937_64 rng{17};
  std::int32_t component(int i) {
    static constexpr std::int32_t kExtreme[] = {0,           1,           -1,          2,          -2,
                                                0x7FFFFFFF,  -0x7FFFFFFF - 1, -0x7FFFFFFF, 0x7FFFFFFE, 0x40000000,
                                                -0x40000000, 0x3FFFFFFF,  -0x3FFFFFFF, 0x20000000, 0x1FFFFFFF,
                                                -0x20000000, 0x10000,     64,          -64};
    if (i % 4 == 0) return kExtreme[rng() % std::size(kExtreme)];
    const int bits = static_cast<int>(rng() % 33);
    const auto v = static_cast<std::int32_t>(bits == 0 ? 0 : rng() >> (64 - bits));
    return rng() & 1 ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v)) : v;
  }
  std::int32_t angle(int i) {
    static constexpr std::int32_t kExtreme[] = {0,         kAngle90,   -kAngle90,  0x2D0000,   -0x2D0000,
                                                kAngle180, -kAngle180, 0x870000,   -0x870000,  0x1680000,
                                                -0x1680000, 0x2D00000, -0x2D00000, 0x1E0000,   0x168000,
                                                0x7FFFFFFF, -0x7FFFFFFF - 1, 0x40000000, -0x40000000};
    if (i % 3 == 0) return kExtreme[rng() % std::size(kExtreme)] + static_cast<std::int32_t>(rng() % 5) - 2;
    if (i % 7 == 0) return static_cast<std::int32_t>(rng());
    return static_cast<std::int32_t>(rng() % (6 * 0x1680000)) - 3 * 0x1680000;
  }
};

std::int32_t batch_low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// One batch of each kernel of `k` over n fresh inputs, checked value for
// value; the failures (at most a few are reported).
void check_batch(const NamedKernels& k, BatchInputs& in, std::size_t n, int& failures) {
  auto report = [&](bool ok, const std::string& what) {
    if (!ok && failures < 8) {
      ++failures;
      ADD_FAILURE() << k.name << " (batch of " << n << "): " << what;
    }
  };
  std::vector<std::int32_t> x(n), y(n), angle(n), out_x(n), out_y(n);
  std::vector<std::uint32_t> length(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = in.component(static_cast<int>(i));
    y[i] = in.component(static_cast<int>(i) + 1);
    if (i % 9 == 0) y[i] = 0;
    if (i % 11 == 0) x[i] = 0;
    angle[i] = in.angle(static_cast<int>(i));
  }
  k.kernels->directions(x.data(), y.data(), out_x.data(), length.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    report(out_x[i] == vector_angle(x[i], y[i]) && length[i] == vector_length(x[i], y[i]),
           "direction of (" + std::to_string(x[i]) + ", " + std::to_string(y[i]) + ")");
  }
  k.kernels->rotations(x.data(), angle.data(), out_x.data(), out_y.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    const FixedVector want = cordic_rotate(x[i], angle[i]);
    report(out_x[i] == batch_low32(want.x) && out_y[i] == batch_low32(want.y),
           "rotation of " + std::to_string(x[i]) + " by " + std::to_string(angle[i]));
  }
  for (const std::int32_t radius : {in.component(0), in.component(1), std::int32_t{64}, -96, 0x7FFFF, 0}) {
    k.kernels->unit_offsets(angle.data(), radius, out_x.data(), out_y.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const FixedVector v = unit_vector(angle[i]);
      const std::int32_t cos = batch_low32(v.x), sin = batch_low32(v.y);
      const std::int32_t bound = mul_div(radius, sin, cos);
      report(out_x[i] == div_fix(radius, cos) && out_y[i] == (bound < 0 ? batch_low32(-std::int64_t{bound}) : bound),
             "unit offsets of " + std::to_string(angle[i]) + " at radius " + std::to_string(radius));
    }
  }
  k.kernels->arc_factors(angle.data(), out_x.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    const FixedVector v = cordic_rotation_steps(0x1000000, 0, angle[i]);
    const std::int32_t t = div_fix(batch_low32(v.y), batch_low32(v.x));
    report(out_x[i] == batch_low32(std::int64_t{t} + t / 3), "arc factor of " + std::to_string(angle[i]));
  }
}

TEST(TrigBatch, EveryTwinGivesTheSingleCallsValues) {
  for (const NamedKernels& k : available_kernels()) {
    BatchInputs in;
    int failures = 0;
    // Every length to past four vectors of 16 (the tails), then long batches.
    for (std::size_t n = 0; n <= 70; ++n) check_batch(k, in, n, failures);
    for (int round = 0; round < 40; ++round) check_batch(k, in, 4096 + static_cast<std::size_t>(round), failures);
    EXPECT_EQ(failures, 0) << k.name;
  }
}

// Every normalisation shift and both sides of each axis and diagonal: the
// directions of (±2^k, ±2^j) and their neighbours one unit away, the
// rotations of lengths ±2^k ± 1 by every multiple of 45 degrees and its
// neighbours.
TEST(TrigBatch, PowersOfTwoAxesAndDiagonals) {
  std::vector<std::int32_t> x, y, length, angle;
  for (int k = 0; k <= 31; ++k) {
    for (int j = 0; j <= 31; j += 3) {
      for (const std::int64_t dx : {-1, 0, 1}) {
        const std::int64_t a = (std::int64_t{1} << k) + dx, b = std::int64_t{1} << j;
        for (const int signs : {0, 1, 2, 3}) {
          x.push_back(batch_low32(signs & 1 ? -a : a));
          y.push_back(batch_low32(signs & 2 ? -b : b));
          x.push_back(batch_low32(signs & 1 ? -a : a));
          y.push_back(0);
          x.push_back(0);
          y.push_back(batch_low32(signs & 2 ? -a : a));
          x.push_back(batch_low32(signs & 1 ? -a : a));
          y.push_back(batch_low32(signs & 2 ? -a : a));
        }
      }
    }
    for (const std::int64_t dl : {-1, 0, 1}) {
      for (int m = -16; m <= 16; ++m) {
        for (const int da : {-1, 0, 1}) {
          length.push_back(batch_low32((std::int64_t{1} << k) + dl));
          angle.push_back(m * 0x2D0000 + da);
          length.push_back(batch_low32(-(std::int64_t{1} << k) - dl));
          angle.push_back(m * 0x2D0000 + da);
        }
      }
    }
  }
  for (const NamedKernels& k : available_kernels()) {
    std::vector<std::int32_t> out_a(x.size()), out_x(length.size()), out_y(length.size());
    std::vector<std::uint32_t> out_l(x.size());
    k.kernels->directions(x.data(), y.data(), out_a.data(), out_l.data(), x.size());
    int failures = 0;
    for (std::size_t i = 0; i < x.size() && failures < 8; ++i) {
      if (out_a[i] != vector_angle(x[i], y[i]) || out_l[i] != vector_length(x[i], y[i])) {
        ++failures;
        ADD_FAILURE() << k.name << ": direction of (" << x[i] << ", " << y[i] << ")";
      }
    }
    k.kernels->rotations(length.data(), angle.data(), out_x.data(), out_y.data(), length.size());
    for (std::size_t i = 0; i < length.size() && failures < 8; ++i) {
      const FixedVector want = cordic_rotate(length[i], angle[i]);
      if (out_x[i] != batch_low32(want.x) || out_y[i] != batch_low32(want.y)) {
        ++failures;
        ADD_FAILURE() << k.name << ": rotation of " << length[i] << " by " << angle[i];
      }
    }
  }
}

}  // namespace
}  // namespace mavrel::fontengine
