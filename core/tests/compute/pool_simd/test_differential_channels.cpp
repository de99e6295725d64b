// The channel operations of the SIMD back end against the CPU back end: the
// layouts the support test admits, the same bytes on every one of them, the
// values and counts of single cases, and the refusals of pairs that do not
// share one byte layout.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "compute/engine/op_kinds.hpp"
#include "compute/pool_simd/ops/chops.hpp"
#include "compute/pool_simd/simd_harness.hpp"

namespace {

using namespace simd_harness;
using mavrel::CoreError;
using mavrel::compute::ImageOp;
using mavrel::compute::SharedImage;
using ChannelLabels = std::vector<std::string>;

using MakeTwo = ImageOp (*)(SharedImage);

// This fits the operations whose record holds nothing but the operand. Add and Subtract put a
// scale and an offset before it and are built by scaled_pair.
template <class P>
ImageOp plain_pair(SharedImage operand) {
  return ImageOp(P{std::move(operand)});
}

// The name does more than label a failure. It becomes part of the test's name, so it must be
// unique and made of letters and digits, and the tests below compare it to choose the expected
// layouts and the cases with row twins.
struct ChannelCase {
  std::string name;
  OpsFor ops;
};

// The operand is made inside the closure, once for each swept image, because the pair has to share
// one layout and size.
OpsFor with_operand(MakeTwo make) {
  return [make](const Layout& layout, const DynamicImage& image) {
    return std::vector<ImageOp>{make(operand_like(layout, image))};
  };
}

// A scale of 1 with an offset of 0 is the plain saturating sum. Other values take the scaled form,
// which works in steps of 8 bytes along a row.
OpsFor scaled_pair(bool subtract, double scale, double offset) {
  return [=](const Layout& layout, const DynamicImage& image) {
    SharedImage operand = operand_like(layout, image);
    if (subtract) return std::vector<ImageOp>{ImageOp(ImageOp::Subtract{scale, offset, operand})};
    return std::vector<ImageOp>{ImageOp(ImageOp::Add{scale, offset, operand})};
  };
}

// The order matters, since the parameterised tests address a case by its index. The fractional
// scale and offset produce results that are not whole, and the scale of 0 is a division by zero,
// for which the CPU's bytes are the reference. Constant and Duplicate take no operand and so need
// no matching pair.
std::vector<ChannelCase> channel_cases() {
  return {
      {"Multiply", with_operand(plain_pair<ImageOp::Multiply>)},
      {"Screen", with_operand(plain_pair<ImageOp::Screen>)},
      {"Darker", with_operand(plain_pair<ImageOp::Darker>)},
      {"Lighter", with_operand(plain_pair<ImageOp::Lighter>)},
      {"Difference", with_operand(plain_pair<ImageOp::Difference>)},
      {"Overlay", with_operand(plain_pair<ImageOp::Overlay>)},
      {"HardLight", with_operand(plain_pair<ImageOp::HardLight>)},
      {"SoftLight", with_operand(plain_pair<ImageOp::SoftLight>)},
      {"AddModulo", with_operand(plain_pair<ImageOp::AddModulo>)},
      {"SubtractModulo", with_operand(plain_pair<ImageOp::SubtractModulo>)},
      {"LogicalAnd", with_operand(plain_pair<ImageOp::LogicalAnd>)},
      {"LogicalOr", with_operand(plain_pair<ImageOp::LogicalOr>)},
      {"LogicalXor", with_operand(plain_pair<ImageOp::LogicalXor>)},
      {"AddSaturating", scaled_pair(false, 1.0, 0.0)},
      {"SubtractSaturating", scaled_pair(true, 1.0, 0.0)},
      {"AddScaled", scaled_pair(false, 2.0, 10.0)},
      {"SubtractScaled", scaled_pair(true, 0.7, -3.25)},
      {"AddScaleZero", scaled_pair(false, 0.0, 0.0)},
      {"Constant", fixed_ops({ImageOp(ImageOp::Constant{77})})},
      {"Duplicate", fixed_ops({ImageOp(ImageOp::Duplicate{})})},
  };
}

// The parameter is an index into channel_cases(), which builds its list anew on each call.
class SimdDifferentialChannels : public ::testing::TestWithParam<std::size_t> {};

// Every layout the support test admits gives the CPU's bytes, at widths
// 1..70 and once over the pool. The scaled forms need rows of 8 bytes, so
// their narrow images are left to the CPU.
TEST_P(SimdDifferentialChannels, SameBytesAsTheCpuOnEveryAdmittedLayout) {
  // The case is copied out because the vector is a temporary: a reference to its element would
  // dangle after this statement.
  const ChannelCase c = channel_cases()[GetParam()];
  std::vector<std::string> admitted;
  EXPECT_TRUE(sweep(c.ops, layouts(), {}, &admitted)) << c.name;
  // Constant reads the size of the image and none of its pixels, so no layout is left out.
  if (c.name == "Constant") {
    std::vector<std::string> all;
    for (const Layout& l : layouts()) all.push_back(l.label());
    EXPECT_EQ(admitted, all);
  } else if (c.name == "Duplicate") {
    // Duplicate copies bytes without arithmetic, so it can also take "I" and "F", whose four bytes
    // make up one value. The two come last because the lists are compared in order.
    ChannelLabels geometry = colour_labels();
    geometry.push_back("RGBA8/I");
    geometry.push_back("RGBA8/F");
    EXPECT_EQ(admitted, geometry);
  } else {
    EXPECT_EQ(admitted, colour_labels()) << c.name;
  }
}

// The upper bound is the length of the list, so a case added to channel_cases() gets its own test
// without a change here.
INSTANTIATE_TEST_SUITE_P(Kinds, SimdDifferentialChannels, ::testing::Range<std::size_t>(0, channel_cases().size()),
                         [](const auto& info) { return channel_cases()[info.param].name; });

// One pixel of each operand, through the SIMD batch executor.
DynamicImage one_pair(const ImageOp& op, const DynamicImage& a) {
  // The pipeline is called directly, with no route chosen before it, so a refusal shows up here
  // and is not covered by the CPU.
  const std::vector<ImageOp> ops = {op};
  auto out = mavrel::compute::pool_simd::run_simd_pipeline(ops, a, std::nullopt);
  // The function returns a value, which rules out the ASSERT macros; a thrown error makes the
  // calling test fail with the operation's own text.
  if (!out) throw std::runtime_error(out.error().text());
  return std::move(*out);
}

SharedImage grey_operand(std::vector<std::uint8_t> bytes) {
  return pool_cpu_test::shared_native(pool_cpu_test::grey_row(std::move(bytes)));
}

// Several values separate truncation from rounding. Multiply 128 by 1 is 128 / 255 = 0.50, which
// must become 0. Screen of 1 and 128 is 255 - 254 x 127 / 255, where 126.5 is cut to 126 and gives
// 129.
TEST(SimdChannels, ValuesOfSinglePairs) {
  // The field a is the image's byte; the second byte of the pair is inside the operation as its
  // operand. The order counts, as the Subtract and Overlay cases show.
  struct Value {
    std::string name;
    ImageOp op;
    std::uint8_t a;
    // For the scaled forms the sum is divided by the scale, the offset is added and the result is
    // clamped. (100 + 200) / 2 + 10 = 160; 10 - 200 + 128 = -62 becomes 0; 200 - 10 + 128 = 318
    // becomes 255.
    std::uint8_t expected;
  };
  // Overlay of 100 and 200 is 100 x 200 / 127 = 157, and HardLight reaches 157 with the bytes
  // swapped because it picks its branch by the operand. The modulo forms wrap: 300 - 256 = 44. The
  // logical forms ask whether a byte is nonzero and do not work bit by bit: 5 xor 7 gives 0, not
  // 2, and 1 and 128 gives 255, not 0.
  const Value values[] = {
      {"Multiply 254 254", ImageOp(ImageOp::Multiply{grey_operand({254})}), 254, 253},
      {"Multiply 128 1", ImageOp(ImageOp::Multiply{grey_operand({1})}), 128, 0},
      {"Screen 1 128", ImageOp(ImageOp::Screen{grey_operand({128})}), 1, 129},
      {"Overlay 127 255", ImageOp(ImageOp::Overlay{grey_operand({255})}), 127, 255},
      {"Overlay 100 200", ImageOp(ImageOp::Overlay{grey_operand({200})}), 100, 157},
      {"HardLight 200 100", ImageOp(ImageOp::HardLight{grey_operand({100})}), 200, 157},
      {"SoftLight 128 128", ImageOp(ImageOp::SoftLight{grey_operand({128})}), 128, 127},
      {"SoftLight 100 255", ImageOp(ImageOp::SoftLight{grey_operand({255})}), 100, 160},
      {"SubtractModulo 0 1", ImageOp(ImageOp::SubtractModulo{grey_operand({1})}), 0, 255},
      {"AddModulo 200 100", ImageOp(ImageOp::AddModulo{grey_operand({100})}), 200, 44},
      {"LogicalXor 5 7", ImageOp(ImageOp::LogicalXor{grey_operand({7})}), 5, 0},
      {"LogicalAnd 1 128", ImageOp(ImageOp::LogicalAnd{grey_operand({128})}), 1, 255},
      {"Add 100 200 scale 2 offset 10", ImageOp(ImageOp::Add{2.0, 10.0, grey_operand({200})}), 100, 160},
      {"Add 100 200 saturating", ImageOp(ImageOp::Add{1.0, 0.0, grey_operand({200})}), 100, 255},
      {"Subtract 10 200 offset 128", ImageOp(ImageOp::Subtract{1.0, 128.0, grey_operand({200})}), 10, 0},
      {"Subtract 200 10 offset 128", ImageOp(ImageOp::Subtract{1.0, 128.0, grey_operand({10})}), 200, 255},
      {"Subtract 5 9 saturating", ImageOp(ImageOp::Subtract{1.0, 0.0, grey_operand({9})}), 5, 0},
  };
  for (const Value& v : values) {
    // A row of eight equal pixels, so that the scaled forms run too.
    std::vector<ImageOp> ops = {v.op};
    // At most one of the two pointers is set; both are null for the other operations, which keep
    // their operand of one pixel.
    const auto* add = v.op.get_if<ImageOp::Add>();
    const auto* sub = v.op.get_if<ImageOp::Subtract>();
    if (add || sub) {
      // The byte is read back out of the operand, so the table can state one pair and the wide
      // operand repeats it with the same scale and offset.
      const std::uint8_t b = (add ? add->image : sub->image)->pixels().value()->as_bytes()[0];
      const SharedImage wide = grey_operand(std::vector<std::uint8_t>(8, b));
      ops = {add ? ImageOp(ImageOp::Add{add->scale, add->offset, wide})
                 : ImageOp(ImageOp::Subtract{sub->scale, sub->offset, wide})};
    }
    // The image must be as wide as the operand, or the pair would be refused as having different
    // layouts.
    const std::size_t n = add || sub ? 8 : 1;
    const DynamicImage a = pool_cpu_test::grey_row(std::vector<std::uint8_t>(n, v.a));
    const DynamicImage out = one_pair(ops[0], a);
    EXPECT_EQ(out.as_bytes()[0], v.expected) << v.name;
  }
}

// The two kinds of pass count differently. A byte pass runs over the whole image and rounds up, so
// 17 bytes are two 16-byte blocks and no tail. The scaled form goes row by row: 30 bytes of RGB
// are three steps of 8 and 6 over, which makes 9 and 18 for three rows.
TEST(SimdChannels, CountsOfTheBytePassesAndTheRowSteps) {
  struct Count {
    std::string name;
    DynamicImage image;
    std::function<ImageOp(SharedImage)> make;
    std::string path;
    std::uint64_t blocks;
    std::uint64_t tail;
  };
  const auto darker = [](SharedImage s) { return ImageOp(ImageOp::Darker{std::move(s)}); };
  const auto scaled = [](SharedImage s) { return ImageOp(ImageOp::Add{2.0, 0.0, std::move(s)}); };
  Count counts[] = {
      {"17 bytes", random_raster(DynamicTag::ImageLuma8, 17, 1, 1), darker, "vector", 2, 0},
      {"10x3 RGB scaled", random_raster(DynamicTag::ImageRgb8, 10, 3, 2), scaled, "vector", 9, 18},
      {"0x0", random_raster(DynamicTag::ImageLuma8, 0, 0, 3), darker, "native-copy", 0, 0},
  };
  for (Count& c : counts) {
    // The operand copies the tag and size of the image and differs in its seed, so the pair is
    // accepted while its bytes are not equal.
    const SharedImage operand = pool_cpu_test::shared_native(random_raster(c.image.tag(), c.image.width(),
                                                                           c.image.height(), 9));
    const std::vector<ImageOp> ops = {c.make(operand)};
    TelemetryOn on;
    // The record is cleared before the run, so that the single entry expected below belongs to
    // this operation and not to an earlier one.
    mavrel::compute::reset_operation_telemetry();
    auto out = mavrel::compute::pool_simd::run_simd_pipeline(ops, c.image, std::nullopt);
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    const auto entries = entries_of(mavrel::compute::take_pipeline_telemetry());
    // This has to be an ASSERT, since the lines after it read entry 0.
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].path, c.path) << c.name;
    EXPECT_EQ(entries[0].vector_blocks, c.blocks) << c.name;
    EXPECT_EQ(entries[0].scalar_tail, c.tail) << c.name;
  }
  // Constant 7 on a 5 x 4 image of any storage: twenty bytes of 7.
  for (DynamicTag tag : {DynamicTag::ImageLuma16, DynamicTag::ImageRgba32F, DynamicTag::ImageRgb8}) {
    const std::vector<ImageOp> ops = {ImageOp(ImageOp::Constant{7})};
    TelemetryOn on;
    mavrel::compute::reset_operation_telemetry();
    auto out = mavrel::compute::pool_simd::run_simd_pipeline(ops, random_raster(tag, 5, 4, 1), std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->tag(), DynamicTag::ImageLuma8);
    EXPECT_EQ(pool_cpu_test::bytes_of(*out), std::vector<std::uint8_t>(20, 7));
    const auto entries = entries_of(mavrel::compute::take_pipeline_telemetry());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "vector");
    // A fill counts a part block both ways: 20 bytes are two 16-byte blocks when rounded up, and
    // the remainder 20 - 16 = 4 is the tail as well.
    EXPECT_EQ(entries[0].vector_blocks, 2u);
    EXPECT_EQ(entries[0].scalar_tail, 4u);
  }
}

// Pairs that do not share one byte layout: the executor refuses with the
// channel operations' text; routed automatically, the CPU's bytes.
TEST(SimdChannels, PairsOfOtherLayoutsAreRefusedAndRunOnTheCpu) {
  // The mode belongs to the image; the operand brings its own inside the shared image.
  struct Pair {
    std::string name;
    DynamicImage image;
    std::optional<std::string> mode;
    SharedImage operand;
  };
  Pair pairs[] = {
      {"I operand", random_raster(DynamicTag::ImageLuma8, 6, 4, 1), std::nullopt,
       pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgba8, 6, 4, 2), "I")},
      {"I image", random_raster(DynamicTag::ImageRgba8, 6, 4, 1), "I",
       pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgba8, 6, 4, 2), "I")},
      {"RGBA against RGB", random_raster(DynamicTag::ImageRgba8, 6, 4, 1), std::nullopt,
       pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgb8, 6, 4, 2))},
      {"one row more", random_raster(DynamicTag::ImageRgb8, 6, 4, 1), std::nullopt,
       pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgb8, 6, 5, 2))},
      {"16-bit", random_raster(DynamicTag::ImageLuma16, 6, 4, 1), std::nullopt,
       pool_cpu_test::shared_native(random_raster(DynamicTag::ImageLuma16, 6, 4, 2))},
  };
  for (Pair& p : pairs) {
    const Mode mode = p.mode ? Mode(*p.mode) : Mode();
    for (const ImageOp& op : {ImageOp(ImageOp::Multiply{p.operand}), ImageOp(ImageOp::LogicalOr{p.operand}),
                              ImageOp(ImageOp::SoftLight{p.operand})}) {
      // The function is taken from the table of operation kinds and called directly, which shows
      // the refusal itself before any routing can answer it.
      auto fn = mavrel::compute::op_kind(op.kind()).simd;
      ASSERT_NE(fn, nullptr);
      auto direct = fn(p.image, op, mode);
      ASSERT_FALSE(direct) << p.name;
      EXPECT_EQ(direct.error().kind(), CoreError::Kind::NotImplementedError);
      EXPECT_EQ(direct.error().message(), "SIMD Chops requires matching native byte layouts") << p.name;

      const std::vector<ImageOp> ops = {op};
      // The CPU's result serves as the reference, so each pair here must be one that the CPU can
      // run, the operand with one row more included.
      auto cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(ops, p.image, mode);
      ASSERT_TRUE(cpu);
      SimdEnabled simd_on;
      // No back end is requested, which leaves the route free to hand the operation to the CPU
      // when the SIMD side will not take it.
      auto route = mavrel::compute::route_pipeline(ops, std::nullopt);
      ASSERT_TRUE(route);
      auto routed = mavrel::compute::run_pipeline_on_backend(*route, ops, p.image, mode);
      ASSERT_TRUE(routed) << p.name << ": " << routed.error().text();
      EXPECT_EQ(*routed, *cpu) << p.name;

      // Here SIMD is set both as the back end and as the one requested. Such a route must pass the
      // refusal on to the caller and not fall back to the CPU.
      mavrel::compute::PipelineRoute locked;
      locked.backend = mavrel::compute::BackendKind::Simd;
      locked.requested = mavrel::compute::BackendKind::Simd;
      auto refused = mavrel::compute::run_pipeline_on_backend(locked, ops, p.image, mode);
      ASSERT_FALSE(refused) << p.name;
      EXPECT_EQ(refused.error().kind(), CoreError::Kind::NotImplementedError);
      // Just the prefix is checked, so the test does not depend on which layer words the refusal.
      EXPECT_TRUE(refused.error().message().starts_with("SIMD ")) << refused.error().message();
    }
  }
  // Add and Subtract refuse with their own text; rows under 8 bytes, and an
  // infinite scale, leave the scaled form to the CPU.
  const SharedImage narrow = pool_cpu_test::shared_native(random_raster(DynamicTag::ImageLuma8, 3, 1, 2));
  auto direct = mavrel::compute::pool_simd::simd_add(random_raster(DynamicTag::ImageLuma8, 3, 1, 1),
                                                     ImageOp(ImageOp::Add{2.0, 0.0, narrow}), std::nullopt);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "SIMD Add is unsupported for the validated image layout/parameters");
  EXPECT_TRUE(mavrel::compute::pool_simd::simd_add(random_raster(DynamicTag::ImageLuma8, 3, 1, 1),
                                                   ImageOp(ImageOp::Add{1.0, 0.0, narrow}), std::nullopt));
  auto infinite = mavrel::compute::pool_simd::simd_subtract(
      random_raster(DynamicTag::ImageLuma8, 3, 1, 1),
      ImageOp(ImageOp::Subtract{std::numeric_limits<double>::infinity(), 0.0, narrow}), std::nullopt);
  ASSERT_FALSE(infinite);
  EXPECT_EQ(infinite.error().message(), "SIMD Subtract is unsupported for the validated image layout/parameters");
  // A record of another kind.
  auto wrong = mavrel::compute::pool_simd::simd_darker(random_raster(DynamicTag::ImageLuma8, 3, 1, 1),
                                                       ImageOp(ImageOp::Lighter{narrow}), std::nullopt);
  ASSERT_FALSE(wrong);
  // The text names the kind the function expects, not the Lighter record it was given.
  EXPECT_EQ(wrong.error().message(), "expected Darker op");
}

// This differs from the operations on pairs: Darker on a 0x0 image runs and is recorded as a
// native copy, while these two decline an image without pixels.
TEST(SimdChannels, ConstantAndDuplicateRefuseEmptyImages) {
  for (const ImageOp& op : {ImageOp(ImageOp::Constant{7}), ImageOp(ImageOp::Duplicate{})}) {
    auto fn = mavrel::compute::op_kind(op.kind()).simd;
    auto out = fn(random_raster(DynamicTag::ImageLuma8, 0, 10, 1), op, std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with("SIMD ")) << out.error().message();
  }
  // Duplicate takes "I" and "F" but not 16-bit storage, although it does no arithmetic on the
  // samples.
  auto i16 = mavrel::compute::pool_simd::simd_duplicate(random_raster(DynamicTag::ImageLuma16, 4, 4, 1),
                                                        ImageOp(ImageOp::Duplicate{}), "I;16");
  ASSERT_FALSE(i16);
  EXPECT_EQ(i16.error().message(), "SIMD Duplicate is unsupported for the validated image layout/parameters");
}

}  // namespace

// The operations on the CPU's row twins, at every tier, against the CPU on
// its scalar twins (the tables): the same bytes at widths 1..70 and over the
// pool.
TEST(SimdDifferentialChannelTwins, EveryTierGivesTheScalarTwinsBytes) {
  // One height is enough because the twins work along a row. It keeps the run short while each
  // case is repeated at every tier.
  SweepOptions options;
  options.every_tier = true;
  options.heights = {2};
  for (const ChannelCase& c : channel_cases()) {
    // These are the cases that have row twins, picked by name. The strings must match those in
    // channel_cases(): a case renamed there would be skipped here without a failure.
    if (c.name != "Overlay" && c.name != "HardLight" && c.name != "SoftLight" && c.name != "AddScaled" &&
        c.name != "SubtractScaled" && c.name != "AddScaleZero") {
      continue;
    }
    // The three layouts cover one, three and four bytes a pixel, so row lengths fall differently
    // against the block size.
    EXPECT_TRUE(sweep(c.ops, layouts_named({"L8/L", "RGB8/RGB", "RGBA8/RGBA"}), options)) << c.name;
  }
}

// The record names the twin that ran: the vector twins' counts in 16-byte
// blocks (8-byte row steps for the scaled sum), the scalar twin's path
// "scalar" with every byte counted as done one by one.
TEST(SimdChannels, TheRecordNamesTheTwinThatRan) {
  struct Count {
    std::string name;
    DynamicImage image;
    std::function<ImageOp(SharedImage)> make;
    std::uint64_t blocks;
    std::uint64_t tail;
  };
  const auto overlay = [](SharedImage s) { return ImageOp(ImageOp::Overlay{std::move(s)}); };
  const auto soft_light = [](SharedImage s) { return ImageOp(ImageOp::SoftLight{std::move(s)}); };
  const auto scaled = [](SharedImage s) { return ImageOp(ImageOp::Subtract{2.0, 7.0, std::move(s)}); };
  // 5 x 3 RGBA pixels are 60 bytes, four 16-byte blocks when rounded up. The scaled sum again
  // leaves 6 of the 30 bytes in each of its three rows.
  Count counts[] = {
      {"17 bytes Overlay", random_raster(DynamicTag::ImageLuma8, 17, 1, 1), overlay, 2, 0},
      {"5x3 RGBA SoftLight", random_raster(DynamicTag::ImageRgba8, 5, 3, 4), soft_light, 4, 0},
      {"10x3 RGB scaled", random_raster(DynamicTag::ImageRgb8, 10, 3, 2), scaled, 9, 18},
  };
  for (Count& c : counts) {
    const SharedImage operand =
        pool_cpu_test::shared_native(random_raster(c.image.tag(), c.image.width(), c.image.height(), 9));
    const std::vector<ImageOp> ops = {c.make(operand)};
    // On the scalar twin the tail is this full size: 17, 60 and 90 bytes for the three cases.
    const std::uint64_t bytes = c.image.as_bytes().size();
    for (const bool scalar : {false, true}) {
      // The cap lasts for one pass of the loop, so the scalar and the vector run use the same
      // operation and image and differ in the tier alone. A cap at the detected tier lowers
      // nothing.
      mavrel::support::ScopedTierCap cap(scalar ? mavrel::support::SimdTier::Scalar
                                                : mavrel::support::detected_tier());
      TelemetryOn on;
      mavrel::compute::reset_operation_telemetry();
      auto out = mavrel::compute::pool_simd::run_simd_pipeline(ops, c.image, std::nullopt);
      ASSERT_TRUE(out) << c.name << ": " << out.error().text();
      const auto entries = entries_of(mavrel::compute::take_pipeline_telemetry());
      ASSERT_EQ(entries.size(), 1u) << c.name;
      if (scalar) {
        EXPECT_EQ(entries[0].path, "scalar") << c.name;
        EXPECT_EQ(entries[0].vector_blocks, 0u) << c.name;
        EXPECT_EQ(entries[0].scalar_tail, bytes) << c.name;
      } else {
        EXPECT_EQ(entries[0].path, "vector") << c.name;
        EXPECT_EQ(entries[0].vector_blocks, c.blocks) << c.name;
        EXPECT_EQ(entries[0].scalar_tail, c.tail) << c.name;
      }
    }
  }
}
