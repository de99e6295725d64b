/*
 * Checks the two-image sample operations of the CPU pool against formulas written out per sample.
 * A shared table ties each executor to a function that wraps the second image in an op record and
 * to the reference formula for one pair of samples. The tests either pick a row by name for
 * hand-worked values or loop over the whole table, so an added row is also covered by the
 * all-pairs, threshold and broken-operand tests. Other tests pin the cropping to the common area,
 * the alpha channel, the buffer count and the error for an unloadable operand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "compute/materialized.hpp"
#include "compute/pool_cpu/ops/chops.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

using Sample = std::function<int(int, int)>;

// One row of the table. The first operand goes to the executor directly, while the second travels
// inside the op, so `record` is a function that builds a new op around whichever second image a
// test supplies.
struct Op {
  const char* name;
  CpuExecutor executor;
  std::function<ImageOp(SharedImage)> record;
  Sample reference;  // exact integer arithmetic
};

template <class P>
std::function<ImageOp(SharedImage)> plain() {
  // Only `image` is set and the rest of P keeps its defaults, so this suits records that need no
  // parameters; Add and Subtract have builders of their own below.
  return [](SharedImage image) {
    P p;
    p.image = std::move(image);
    return ImageOp(std::move(p));
  };
}

std::function<ImageOp(SharedImage)> add(double scale, double offset) {
  // Scale and offset are captured by value because the returned function is kept in the table long
  // after this call has ended.
  return [=](SharedImage image) { return ImageOp(ImageOp::Add{scale, offset, std::move(image)}); };
}
std::function<ImageOp(SharedImage)> subtract(double scale, double offset) {
  return [=](SharedImage image) { return ImageOp(ImageOp::Subtract{scale, offset, std::move(image)}); };
}

// Add and Subtract away from scale 1 and offset 0, written out per sample.
Sample scaled(bool sub, double scale, double offset) {
  // Works in single precision, in the order sum, division, offset. For "Subtract 1/128" the pair
  // (10, 20) gives -10 / 1 + 128 = 118.
  return [=](int a, int b) {
    const float v = (sub ? static_cast<float>(a) - static_cast<float>(b) : static_cast<float>(a) + static_cast<float>(b)) /
                        static_cast<float>(scale) +
                    static_cast<float>(offset);
    // NaN and out-of-range values must be handled before the cast, as converting them to int is
    // undefined. With scale 0, the pair (0, 0) gives 0 / 0, a NaN, and ends here as 0, while (1,
    // 0) gives infinity and becomes 255 on the next line.
    if (std::isnan(v) || v < 0) return 0;
    if (v > 255) return 255;
    // The cast truncates: (1 + 2) / 2 = 1.5 becomes 1.
    return static_cast<int>(v);
  };
}

const std::vector<Op>& all_ops() {
  // Built once and kept for the whole run, so the references that `find` hands out stay valid.
  // Names must be unique, since `find` returns the first match; the numbers in a name are scale
  // and offset.
  static const std::vector<Op> ops = {
      {"Add", op_chops_add, add(1, 0), [](int a, int b) { return std::min(a + b, 255); }},
      {"Subtract", op_chops_subtract, subtract(1, 0), [](int a, int b) { return std::max(a - b, 0); }},
      {"Multiply", op_chops_multiply, plain<ImageOp::Multiply>(), [](int a, int b) { return a * b / 255; }},
      {"Screen", op_chops_screen, plain<ImageOp::Screen>(),
       [](int a, int b) { return 255 - (255 - a) * (255 - b) / 255; }},
      {"Darker", op_chops_darker, plain<ImageOp::Darker>(), [](int a, int b) { return std::min(a, b); }},
      {"Lighter", op_chops_lighter, plain<ImageOp::Lighter>(), [](int a, int b) { return std::max(a, b); }},
      {"Difference", op_chops_difference, plain<ImageOp::Difference>(), [](int a, int b) { return std::abs(a - b); }},
      {"AddModulo", op_chops_add_modulo, plain<ImageOp::AddModulo>(), [](int a, int b) { return (a + b) % 256; }},
      {"SubtractModulo", op_chops_subtract_modulo, plain<ImageOp::SubtractModulo>(),
       [](int a, int b) { return (a - b + 256) % 256; }},
      {"LogicalAnd", op_chops_logical_and, plain<ImageOp::LogicalAnd>(),
       [](int a, int b) { return a != 0 && b != 0 ? 255 : 0; }},
      {"LogicalOr", op_chops_logical_or, plain<ImageOp::LogicalOr>(),
       [](int a, int b) { return a != 0 || b != 0 ? 255 : 0; }},
      {"LogicalXor", op_chops_logical_xor, plain<ImageOp::LogicalXor>(),
       [](int a, int b) { return (a != 0) != (b != 0) ? 255 : 0; }},
      {"Add 2/0", op_chops_add, add(2, 0), scaled(false, 2, 0)},
      {"Add 0.7/-3", op_chops_add, add(0.7, -3), scaled(false, 0.7, -3)},
      {"Add 0/0", op_chops_add, add(0, 0), scaled(false, 0, 0)},
      {"Subtract 1/128", op_chops_subtract, subtract(1, 128), scaled(true, 1, 128)},
      {"Subtract -1.5/10", op_chops_subtract, subtract(-1.5, 10), scaled(true, -1.5, 10)},
      {"Subtract NaN", op_chops_subtract, subtract(std::numeric_limits<double>::quiet_NaN(), 0),
       scaled(true, std::numeric_limits<double>::quiet_NaN(), 0)},
  };
  return ops;
}

const Op& find(std::string_view name) {
  for (const auto& op : all_ops()) {
    // Comparing with a string_view compares the text, not the pointers.
    if (op.name == name) return op;
  }
  // A mistyped name has no row to refer to, so it throws and the calling test fails.
  throw std::runtime_error("no such op");
}

// Takes `b` by value and gives it up to the record, so a caller that still needs its second image
// passes a clone.
DynamicImage run_chop(const Op& op, const DynamicImage& a, DynamicImage b) {
  auto r = op.executor(a, op.record(shared_native(std::move(b))), "L");
  // The helper returns an image and so cannot use the ASSERT macros; an error is turned into an
  // exception carrying its text.
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

int one(std::string_view name, int a, int b) {
  const DynamicImage out = run_chop(find(name), bytes_image(1, 1, 1, {static_cast<std::uint8_t>(a)}),
                               bytes_image(1, 1, 1, {static_cast<std::uint8_t>(b)}));
  return out.as_bytes()[0];
}

// 256 × 256 grey images holding every (a, b) pair: a = x, b = y.
std::pair<DynamicImage, DynamicImage> all_pairs() {
  std::vector<std::uint8_t> a(65536), b(65536);
  for (int i = 0; i < 65536; ++i) {
    a[i] = static_cast<std::uint8_t>(i % 256);
    b[i] = static_cast<std::uint8_t>(i / 256);
  }
  return {bytes_image(1, 256, 256, std::move(a)), bytes_image(1, 256, 256, std::move(b))};
}

}  // namespace

TEST(PoolCpuChops, SampleValuesOfEveryOperation) {
  struct Case {
    const char* op;
    int a, b, want;
  };
  // Worked values: Multiply(128, 128) is 16384 / 255 = 64, Screen(128, 128) is 255 - 16129 / 255 =
  // 255 - 63 = 192, and AddModulo(200, 100) is 300 - 256 = 44. The logical rows tell truth values
  // from bits: 1 and 2 share no bit, yet LogicalAnd gives 255 and LogicalXor gives 0.
  const Case cases[] = {
      {"Multiply", 128, 128, 64},   {"Multiply", 255, 255, 255},   {"Multiply", 1, 254, 0},
      {"Screen", 128, 128, 192},    {"Screen", 255, 17, 255},      {"Screen", 0, 0, 0},
      {"Difference", 10, 200, 190}, {"Difference", 200, 10, 190},  {"AddModulo", 200, 100, 44},
      {"SubtractModulo", 10, 20, 246}, {"Add", 200, 100, 255},     {"Subtract", 10, 20, 0},
      {"Add 2/0", 1, 2, 1},         {"Subtract 1/128", 10, 20, 118}, {"Add 0/0", 0, 0, 0},
      {"Add 0/0", 1, 0, 255},       {"LogicalAnd", 1, 2, 255},     {"LogicalXor", 1, 2, 0},
      {"LogicalOr", 0, 7, 255},     {"LogicalAnd", 0, 9, 0},       {"Darker", 3, 9, 3},
      {"Lighter", 3, 9, 9},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.op, c.a, c.b), c.want) << c.op << "(" << c.a << ", " << c.b << ")";
}

TEST(PoolCpuChops, EveryPairOfSamplesMatchesTheExactFormula) {
  auto [a, b] = all_pairs();
  for (const auto& op : all_ops()) {
    const DynamicImage out = run_chop(op, a, b.clone());
    ASSERT_EQ(out.tag(), DynamicTag::ImageLuma8);
    const auto o = out.as_bytes();
    for (int i = 0; i < 65536; ++i) {
      // The index encodes the pair: i = 515 is a = 3, b = 2. ASSERT stops at the first mismatch
      // instead of printing thousands.
      ASSERT_EQ(o[i], op.reference(i % 256, i / 256)) << op.name << " (" << i % 256 << ", " << i / 256 << ")";
    }
  }
}

TEST(PoolCpuChops, SerialAndParallelRunsAroundEachThresholdMatchTheFormula) {
  // RowBlocks goes parallel from 4,194,304 output bytes (1183 × 1183 RGB is
  // just above, 1182 × 1182 just below); PerRow from 262,144 pixels
  // (512 × 512 at it, 512 × 511 below).
  struct Size {
    std::uint32_t w, h;
  };
  // The first two sizes give 4,191,372 and 4,198,467 output bytes, the last two 261,632 and
  // 262,144 pixels, so each threshold is met from both sides.
  for (const Size s : {Size{1182, 1182}, Size{1183, 1183}, Size{512, 511}, Size{512, 512}}) {
    const DynamicImage a = patterned(DynamicTag::ImageRgb8, s.w, s.h, 11);
    const DynamicImage b = patterned(DynamicTag::ImageRgb8, s.w, s.h, 12);
    for (const auto& op : all_ops()) {
      const DynamicImage out = run_chop(op, a, b.clone());
      const auto o = out.as_bytes();
      const auto pa = a.as_bytes();
      const auto pb = b.as_bytes();
      // The loop below is bounded by the output, so a short result would pass unnoticed without
      // this check.
      ASSERT_EQ(o.size(), pa.size());
      for (std::size_t i = 0; i < o.size(); ++i) {
        ASSERT_EQ(o[i], op.reference(pa[i], pb[i])) << op.name << " at " << i << " of " << s.w << "x" << s.h;
      }
    }
  }
}

TEST(PoolCpuChops, CommonTopLeftAreaOfImagesOfDifferentSizes) {
  const DynamicImage a = patterned(DynamicTag::ImageRgb8, 4, 3, 1);
  const DynamicImage b = patterned(DynamicTag::ImageRgb8, 2, 5, 2);
  const DynamicImage out = run_chop(find("AddModulo"), a, b.clone());
  ASSERT_EQ(out.width(), 2u);
  ASSERT_EQ(out.height(), 3u);
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 2; ++x) {
      const auto pa = a.get_pixel(x, y);
      const auto pb = b.get_pixel(x, y);
      const auto po = out.get_pixel(x, y);
      // The cast wraps the int sum modulo 256, which is the AddModulo rule.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(po[c], static_cast<std::uint8_t>(pa[c] + pb[c]));
    }
  }
  // No common area: an empty result, no error.
  const DynamicImage empty = run_chop(find("Multiply"), zeroed(DynamicTag::ImageLuma8, 0, 3),
                                 patterned(DynamicTag::ImageLuma8, 3, 3));
  EXPECT_EQ(empty.width(), 0u);
  EXPECT_EQ(empty.height(), 3u);
  EXPECT_EQ(empty.sample_count(), 0u);
}

TEST(PoolCpuChops, RgbaOperandsCombineAlphaLikeAnyChannel) {
  const DynamicImage a = bytes_image(4, 1, 1, {128, 255, 0, 128});
  const DynamicImage b = bytes_image(4, 1, 1, {128, 255, 9, 100});
  const DynamicImage out = run_chop(find("Multiply"), a, b.clone());
  EXPECT_EQ(out.tag(), DynamicTag::ImageRgba8);
  // Alpha goes through the same formula as colour: 128 * 100 / 255 = 50.
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{64, 255, 0, 50}));
}

TEST(PoolCpuChops, OneHostBufferPerCallEvenWhenEmpty) {
  const DynamicImage a = patterned(DynamicTag::ImageLumaA8, 5, 4);
  // 5 × 4 pixels of two bytes make the 40 expected below. The clone is made inside the counted
  // call, so the count of one covers clone and operation together.
  auto c = counted([&] { run_chop(find("Screen"), a, a.clone()); });
  EXPECT_EQ(c.count, 1u);
  EXPECT_EQ(c.bytes, 40u);
  auto e = counted([&] { run_chop(find("Screen"), zeroed(DynamicTag::ImageLuma8, 3, 0), a.clone()); });
  EXPECT_EQ(e.count, 1u);
  EXPECT_EQ(e.bytes, 0u);
}

TEST(PoolCpuChops, AnOperandThatCannotProduceItsPixelsFailsTheCall) {
  // An opened file without a decoder.
  image::CoreImage::Encoded encoded;
  encoded.cache = std::make_shared<MaterializedCache>();
  const auto broken = std::make_shared<const image::CoreImage>(std::move(encoded));
  for (const auto& op : all_ops()) {
    // Calls the executor directly, because `run_chop` would turn the error into an exception and
    // lose its kind.
    auto r = op.executor(patterned(DynamicTag::ImageLuma8, 2, 2), op.record(broken), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::IOError);
    EXPECT_EQ(r.error().message(), "cannot load this image");
  }
}
