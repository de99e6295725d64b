// Fixed-point trigonometry: bit for bit against the Python model of its
// integer steps (fonts/trig_model.py, run by the test-font fixture) over
// random inputs, and the telling cases by name.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../font_files.hpp"
#include "fontengine/fixed/fixed_trig.hpp"

namespace mavrel::fontengine {
namespace {

using namespace trig;

TEST(FixedTrig, MatchesTheIntegerModelOverRandomInputs) {
  std::istringstream in(testing::reference_dump("trig_model.txt"));
  std::string line;
  int checked = 0, failures = 0;
  while (std::getline(in, line) && failures < 10) {
    std::istringstream f(line);
    std::string op;
    f >> op;
    std::vector<long long> v;
    for (long long x; f >> x;) v.push_back(x);
    std::vector<long long> got, want;
    if (op == "cordic_rotate") {
      const FixedVector r = cordic_rotate(v[0], v[1]);
      got = {r.x, r.y};
      want = {v[2], v[3]};
    } else if (op == "vector_angle") {
      got = {vector_angle(static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]))};
      want = {v[2]};
    } else if (op == "unit_vector") {
      const FixedVector r = unit_vector(v[0]);
      got = {r.x, r.y};
      want = {v[1], v[2]};
    } else if (op == "angle_diff") {
      got = {angle_diff(v[0], v[1])};
      want = {v[2]};
    } else if (op == "mul_fix") {
      got = {mul_fix(static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]))};
      want = {v[2]};
    } else if (op == "div_fix") {
      got = {div_fix(static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]))};
      want = {v[2]};
    } else if (op == "mul_div") {
      got = {mul_div(static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]),
                     static_cast<std::int32_t>(v[2]))};
      want = {v[3]};
    } else if (op == "vector_length") {
      got = {vector_length(v[0], v[1])};
      want = {v[2]};
    } else {
      ADD_FAILURE() << "unknown line: " << line;
      continue;
    }
    ++checked;
    if (got != want) {
      ++failures;
      ADD_FAILURE() << line;
    }
  }
  EXPECT_GE(checked, 15000);
}

// The perpendiculars of a direction, computed side by side, are the two
// rotations one by one: over lengths of every magnitude (to 2^32 and past
// it), angles of several turns, and the angles whose perpendiculars reduce
// to residuals of +45 and -45 degrees or rotate by nothing.
TEST(FixedTrig, PerpendicularsAreTheTwoRotations) {
  std::mt19937_64 rng(7);
  auto length = [&](int i) -> std::int64_t {
    const int bits = static_cast<int>(rng() % 34);
    std::int64_t v = bits == 0 ? 0 : static_cast<std::int64_t>(rng() >> (64 - bits));
    if (i % 17 == 0) v = std::int64_t{1} << (rng() % 33);
    return rng() & 1 ? -v : v;
  };
  const std::int64_t special[] = {0, kAngle90, -kAngle90, 0x2D0000, -0x2D0000, 0x870000, -0x870000, 0x870001,
                                  kAngle180, -kAngle180, 3 * kAngle360 + 0x2D0000, -3 * kAngle360 - 0x870000};
  int failures = 0;
  for (int i = 0; i < 200000 && failures < 10; ++i) {
    const std::int64_t l = length(i);
    std::int64_t a = static_cast<std::int64_t>(rng() % (8 * kAngle360)) - 4 * kAngle360;
    if (i % 5 == 0) a = special[rng() % std::size(special)] + static_cast<std::int64_t>(rng() % 3) - 1;
    if (i % 23 == 0) a = static_cast<std::int32_t>(rng());
    const std::array<FixedVector, 2> got = cordic_rotate_perpendiculars(l, a);
    if (got[0] != cordic_rotate(l, a + kAngle90) || got[1] != cordic_rotate(l, a - kAngle90)) {
      ++failures;
      ADD_FAILURE() << "length " << l << " angle " << a;
    }
  }
}

// Random inputs of every magnitude with the extremes mixed in: lengths and
// components at 0, ±1 and near ±2^31, angles at ±45, ±90 and ±180 degrees
// and several turns away.
struct TrigInputs {
  std::mt19937_64 rng{11};
  std::int32_t component(int i) {
    static constexpr std::int32_t kExtreme[] = {0, 1, -1, 2, 0x7FFFFFFF, -0x7FFFFFFF - 1, -0x7FFFFFFF, 0x7FFFFFFE,
                                                0x40000000, -0x40000000, 0x3FFFFFFF, 0x20000000, 0x1FFFFFFF};
    if (i % 7 == 0) return kExtreme[rng() % std::size(kExtreme)];
    const int bits = static_cast<int>(rng() % 33);
    const auto v = static_cast<std::int32_t>(bits == 0 ? 0 : rng() >> (64 - bits));
    return rng() & 1 ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v)) : v;
  }
  std::int64_t angle(int i) {
    static constexpr std::int64_t kExtreme[] = {0,        kAngle90,  -kAngle90, 0x2D0000,  -0x2D0000,
                                                kAngle180, -kAngle180, 0x870000, -0x870000, kAngle360,
                                                -kAngle360, 3 * kAngle360 + 0x2D0000};
    if (i % 5 == 0) return kExtreme[rng() % std::size(kExtreme)] + static_cast<std::int64_t>(rng() % 3) - 1;
    if (i % 11 == 0) return static_cast<std::int32_t>(rng());
    return static_cast<std::int64_t>(rng() % (8 * kAngle360)) - 4 * kAngle360;
  }
};

// Values computed together (their steps interleaved) are the single calls,
// value for value: the directions of two and three vectors and the
// rotations of two to four lengths.
TEST(FixedTrig, SideBySideValuesAreTheSingleCalls) {
  TrigInputs in;
  int failures = 0;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok && failures < 10) {
      ++failures;
      ADD_FAILURE() << what;
    }
  };
  for (int i = 0; i < 200000; ++i) {
    const std::int32_t x0 = in.component(i), y0 = in.component(i + 3), x1 = in.component(i + 1),
                       y1 = in.component(i + 5), x2 = in.component(i + 2), y2 = in.component(i + 6);
    const std::array<Angle, 2> two = vector_angles(x0, y0, x1, y1);
    const std::array<Angle, 3> three = vector_angles(x0, y0, x1, y1, x2, y2);
    const Angle a0 = vector_angle(x0, y0), a1 = vector_angle(x1, y1), a2 = vector_angle(x2, y2);
    check(two[0] == a0 && two[1] == a1 && three[0] == a0 && three[1] == a1 && three[2] == a2,
          "vector_angles of (" + std::to_string(x0) + ", " + std::to_string(y0) + "), (" + std::to_string(x1) +
              ", " + std::to_string(y1) + "), (" + std::to_string(x2) + ", " + std::to_string(y2) + ")");
    // Lengths of 32 bits and past them.
    std::array<std::int64_t, 4> lengths{}, angles{};
    for (std::size_t k = 0; k < 4; ++k) {
      lengths[k] = in.component(i + static_cast<int>(k));
      if (i % 13 == 0) lengths[k] *= std::int64_t{1} << (in.rng() % 4);
      angles[k] = in.angle(i + static_cast<int>(k));
    }
    const auto r2 = cordic_rotate_n<2>({lengths[0], lengths[1]}, {angles[0], angles[1]});
    const auto r4 = cordic_rotate_n<4>(lengths, angles);
    for (std::size_t k = 0; k < 4; ++k) {
      const FixedVector want = cordic_rotate(lengths[k], angles[k]);
      check(r4[k] == want && (k >= 2 || r2[k] == want),
            "cordic_rotate(" + std::to_string(lengths[k]) + ", " + std::to_string(angles[k]) + ")");
    }
  }
}

TEST(FixedTrig, TellingCases) {
  // No step runs for a zero angle or length.
  EXPECT_EQ(cordic_rotate(96, 0), (FixedVector{96, 0}));
  EXPECT_EQ(cordic_rotate(0, 0x123456), (FixedVector{0, 0}));
  // One quarter turn.
  const FixedVector q = cordic_rotate(6400, kAngle90);
  EXPECT_LE(std::llabs(q.x), 1);
  EXPECT_LE(std::llabs(q.y - 6400), 1);
  // -180 degrees, not +180, for (-1, 0); every angle a multiple of 16.
  EXPECT_EQ(static_cast<std::uint32_t>(vector_angle(-1, 0)), 0xFF4C0000u);
  EXPECT_EQ(vector_angle(0, 0), 0);
  EXPECT_EQ(vector_angle(5, 5) % 16, 0);
  EXPECT_EQ(vector_angle(1000, 0), 0);
  EXPECT_EQ(vector_angle(0, 1000), kAngle90);
  EXPECT_EQ(angle_diff(0, kAngle180), kAngle180);
  EXPECT_EQ(angle_diff(kAngle180, 0), kAngle180);
  EXPECT_EQ(angle_diff(0, -kAngle90 * 3), kAngle90);
  EXPECT_EQ(div_fix(5, 0), 0x7FFFFFFF);
  EXPECT_EQ(div_fix(-5, 0), -0x7FFFFFFF);
  EXPECT_EQ(mul_div(-3, 4, 0), -0x7FFFFFFF);
  EXPECT_EQ(mul_div(3, 4, 0), 0x7FFFFFFF);
  EXPECT_EQ(mul_fix(-0x18000, 0x10000), -0x18000);
  EXPECT_EQ(mul_fix(3, 0x8000), 2);    // 1.5 rounds away from zero
  EXPECT_EQ(mul_fix(-3, 0x8000), -2);
  EXPECT_EQ(vector_length(3, 4), 5u);
  EXPECT_EQ(vector_length(0, -7), 7u);
  EXPECT_EQ(vector_length(-640, 0), 640u);
  const FixedVector u = unit_vector(0);
  EXPECT_EQ(u, (FixedVector{0x10000, 0}));
  // Lengths of 2^29 and more come back by a plain left shift.
  const FixedVector big = cordic_rotate(0x40000000, 0x10000);
  EXPECT_EQ(big.x % 4, 0);
  EXPECT_EQ(big.y % 4, 0);
}

}  // namespace
}  // namespace mavrel::fontengine
