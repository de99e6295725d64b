/*
 * Checks the host-side step that turns image operations into runs of 32-bit words for the GPU,
 * against values worked out by hand or produced by the CPU executor. Resize weights, lookup tables
 * and auxiliary images are packed into words and appended to an arena at aligned offsets, and an
 * append answers with the byte range it took. Size and work estimates answer with numbers only.
 * Bad shapes, oversized values and too little capacity come back as error results whose exact
 * messages are pinned here.
 */
#include "compute/pool_gpu/plan/arenas.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"
#include "compute/pool_gpu/host/coefficient_tables.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using F = ResampleFilter;
using raster::DynamicTag;
using Words = std::vector<std::uint32_t>;

// Ranges are in bytes while the arena holds 4-byte words. The first run ends at byte 12, so an
// alignment of 16 puts a zero word at index 3 before the second run, whose own 12 bytes grow to 16
// and leave a zero at index 7.
TEST(GpuArenas, AlignedAppend) {
  WordArena arena;
  const Words three{1, 2, 3};
  EXPECT_EQ(arena_append_aligned(arena, three, 4), (ArenaRange{0, 12}));
  EXPECT_EQ(arena_append_aligned(arena, three, 16), (ArenaRange{16, 16}));  // starts at word 4, padded to 4 words
  EXPECT_EQ(arena.size(), 8u);
  EXPECT_EQ(arena[3], 0u);
  EXPECT_EQ(arena[7], 0u);
  EXPECT_EQ(arena_append_aligned(arena, {}, 256), (ArenaRange{256, 256}));  // an empty run takes one unit
  EXPECT_EQ(arena.size(), 128u);
}

TEST(GpuArenas, CompactBoxWords) {
  // An output row takes three words (start, count, weight offset) and a weight takes four (low and
  // high mantissa, exponent, sign). Here both rows cover 8,388,608 samples of one equal weight, so
  // both point at offset 0 and the table needs only 6 + 4 = 10 words.
  const auto w = compact_box_coefficient_words(16'777'216, 2);
  ASSERT_TRUE(w);
  // 2^-23 = 2^52 × 2^-75.
  EXPECT_EQ(*w, (Words{0, 8388608, 0, 8388608, 8388608, 0, 0, 1u << 20, static_cast<std::uint32_t>(-75), 0}));
  // 16,777,216 is not a multiple of 3. 1,000 into 1 does divide evenly and is still refused, so a
  // whole ratio alone does not qualify.
  EXPECT_EQ(compact_box_coefficient_words(16'777'216, 3).error().message(), "GPU compact Box coefficient geometry is invalid");
  EXPECT_EQ(compact_box_coefficient_words(1'000, 1).error().message(), "GPU compact Box coefficient geometry is invalid");
}

TEST(GpuArenas, FixedTableChecks) {
  // The weights are sum - 1 and -1: their magnitudes add up to sum, while the signed total is sum
  // - 2. The two calls below mark the exact edge, where 8,413,280 passes and one more is refused.
  const auto table_with_sum = [](std::int64_t sum) {
    return FixedResizeCoefficients{{0}, {2}, {0}, {sum - 1, -1}};
  };
  // The 5 is the table's size in words, three for the single row plus its two weights.
  EXPECT_EQ(validate_fixed_coefficient_table(table_with_sum(8'413'280)), 5u);
  EXPECT_EQ(validate_fixed_coefficient_table(table_with_sum(8'413'281)).error().message(),
            "GPU resize accumulator exceeds signed shader limits");
  EXPECT_EQ(validate_fixed_coefficient_table(FixedResizeCoefficients{{0}, {3}, {0}, {1, 2}}).error().message(),
            "GPU resize coefficient table shape is invalid");
  // A start of 2^33 does not fit an unsigned 32-bit word and a weight of 2^40 does not fit a
  // signed one. Both must be refused before packing, as narrowing would silently drop the high
  // bits.
  EXPECT_EQ(validate_fixed_coefficient_table(FixedResizeCoefficients{{1ull << 33}, {1}, {0}, {1}}).error().message(),
            "GPU resize coefficient metadata exceeds shader limits");
  EXPECT_EQ(validate_fixed_coefficient_table(FixedResizeCoefficients{{0}, {1}, {0}, {1ll << 40}}).error().message(),
            "GPU resize coefficient exceeds signed shader limits");
  EXPECT_EQ(fixed_coefficient_words(FixedResizeCoefficients{{2}, {2}, {0}, {-5, 7}}),
            (Words{2, 2, 0, static_cast<std::uint32_t>(-5), 7}));
  EXPECT_TRUE(gpu_resize_tables_fit(F::Lanczos, 100, 80, 33, 41));
  EXPECT_FALSE(gpu_resize_tables_fit(F::Lanczos, 100, 80, 0, 41));
  EXPECT_FALSE(gpu_resize_tables_fit(F::Lanczos, 100, 80, 4294967295u, 41));
}

TEST(GpuArenas, DoubleTables) {
  const ResizeCoefficients t{{0, 1}, {1, 2}, {{1.0}, {0.5, -0.5}}};
  EXPECT_EQ(check_f64_resize_table(t), 3u * 2 + 4u * 3);
  const auto w = f64_coefficient_words(t);
  ASSERT_TRUE(w);
  EXPECT_EQ(Words(w->begin(), w->begin() + 6), (Words{0, 1, 0, 1, 2, 4}));
  // 1.0 is stored as 2^52 × 2^-52, with bit 20 of the high word standing for bit 52 of the
  // mantissa. -0.5 has the same mantissa, exponent -53 and a sign word of 1. The 4 in the second
  // row above is a word offset: one weight comes before it.
  EXPECT_EQ(Words(w->begin() + 6, w->begin() + 10), (Words{0, 1u << 20, static_cast<std::uint32_t>(-52), 0}));
  EXPECT_EQ(Words(w->begin() + 14, w->end()), (Words{0, 1u << 20, static_cast<std::uint32_t>(-53), 1}));
  EXPECT_EQ(check_f64_resize_table(ResizeCoefficients{{0}, {1}, {{1e-310}}}).error().message(),
            "GPU resize f64 coefficient is not a finite normal value");
  EXPECT_EQ(check_f64_resize_table(ResizeCoefficients{{0}, {2}, {{1.0}}}).error().message(),
            "GPU f64 resize coefficient table shape is invalid");
  // The even halving is counted in its compact single-weight form, 10 words instead of millions.
  EXPECT_EQ(f64_table_word_count(box_filter, 0.5, 16'777'216, 2), 10u);
}

TEST(GpuArenas, WindowTables) {
  const auto base = fit_coefficient_tables(100, 80, 30, 20, 0.0, 1.0, 0.5, F::Bilinear);
  ASSERT_TRUE(base);
  // A bleed of 0.5 gives the same first table as a bleed of 0. The source is narrower in shape
  // than the output (1.25 against 1.5), so a crop to the output's shape keeps the full width, and
  // moving the centring from 1.0 to 2.0 has no spare columns to shift.
  const auto half_bleed = fit_coefficient_tables(100, 80, 30, 20, 0.5, 2.0, 0.5, F::Bilinear);
  ASSERT_TRUE(half_bleed);
  EXPECT_EQ(half_bleed->first.weights, base->first.weights);
  EXPECT_EQ(half_bleed->first.starts, base->first.starts);
  EXPECT_FALSE(fit_coefficient_tables(100, 80, 30, 20, 0.0, std::nan(""), 0.5, F::Bilinear));
  EXPECT_FALSE(fit_coefficient_tables(100, 0, 30, 20, 0.0, 0.5, 0.5, F::Bilinear));
  // The window from 2 to 10 is split into four steps of 2, and an output takes the sample at its
  // step's centre: 2 + 0.5 × 2 = 3, then 5, 7 and 9.
  const auto nearest = nearest_window_coefficients(10, 4, 2.0, 10.0);
  EXPECT_EQ(nearest.starts, (std::vector<std::uint64_t>{3, 5, 7, 9}));
  EXPECT_TRUE(nearest_window_coefficients(0, 4, 0, 1).starts.empty());
  const auto pair = box_resize_coefficient_pair(20, 10, 5, 5, {2, 1, 12, 6}, F::Box);
  EXPECT_EQ(pair.first.starts.size(), 5u);
  EXPECT_EQ(pair.second.starts.size(), 5u);
  EXPECT_EQ(pair.first.starts[0], 2u);
}

TEST(GpuArenas, LookupTables) {
  // The order lists 5 at positions 0 and 1 and the later position wins, so index 5 maps to 1,
  // repeated in all four bytes of the word. Index 0 is not listed and maps to 0.
  ImageOp::RemapPalette remap{std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{5, 5})};
  const auto inverse = build_op_lut_words(ImageOp(remap), 0);
  ASSERT_TRUE(inverse);
  EXPECT_EQ((*inverse)[5], 0x01010101u);
  EXPECT_EQ((*inverse)[0], 0u);
  const auto table = [](std::size_t n) {
    std::vector<std::uint8_t> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<std::uint8_t>(i * 7);
    return ImageOp(ImageOp::Eval{std::make_shared<const std::vector<std::uint8_t>>(std::move(t))});
  };
  // The second argument is a layout code that the table length must suit: 512 entries are refused
  // for code 0 and accepted for code 1.
  EXPECT_FALSE(build_op_lut_words(table(512), 0));
  EXPECT_EQ((*build_op_lut_words(table(512), 1))[1], 0x07070707u | (std::uint32_t{static_cast<std::uint8_t>(257 * 7)} << 24) |
                                                         0x00070707u);
  // Bands lie in blocks of 256 entries, so word 1 takes entries 1, 257 and 513 from the low byte
  // upwards, under an opaque top byte. 513 × 7 = 3,591 has the low byte 7, and the word is
  // 0xFF070707.
  EXPECT_EQ((*build_op_lut_words(table(768), 2))[1], 0xFF000000u | (std::uint32_t{static_cast<std::uint8_t>(513 * 7)} << 16) |
                                                         (std::uint32_t{static_cast<std::uint8_t>(257 * 7)} << 8) | 7u);
  EXPECT_FALSE(build_op_lut_words(table(1024), 5));
  EXPECT_EQ(lab_lookup_words().size(), 71'874u);
  EXPECT_FALSE(build_op_lut_words(ImageOp(ImageOp::Invert{}), 0));
}

// The palette table the remap program reads gives every index the CPU
// executor's new index, whatever the order's length and repeats.
TEST(GpuArenas, PaletteRemapTableIsTheCpuExecutorsMap) {
  std::vector<std::uint8_t> ramp(256);
  for (std::size_t i = 0; i < 256; ++i) ramp[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> reversed(ramp.rbegin(), ramp.rend());
  const std::vector<std::optional<std::vector<std::uint8_t>>> orders = {
      std::nullopt, std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{5, 5}, std::vector<std::uint8_t>{3, 0, 2, 1},
      ramp,         reversed,                    pool_cpu_test::pattern_bytes(256, 11),
      pool_cpu_test::pattern_bytes(300, 12)};
  // The row holds each index once and in order, so byte k of the CPU result is directly the new
  // index of k.
  const raster::DynamicImage image = pool_cpu_test::grey_row(ramp);
  for (std::size_t n = 0; n < orders.size(); ++n) {
    ImageOp::RemapPalette remap;
    if (orders[n]) remap.dest_map = std::make_shared<const std::vector<std::uint8_t>>(*orders[n]);
    const auto words = build_op_lut_words(ImageOp(remap), transport::L);
    ASSERT_TRUE(words) << n;
    const raster::DynamicImage want =
        pool_cpu_test::ok_image(pool_cpu::run_cpu_pipeline(std::vector<ImageOp>{ImageOp(remap)}, image, "P"));
    ASSERT_EQ(want.as_bytes().size(), 256u);
    for (std::size_t k = 0; k < 256; ++k) {
      ASSERT_EQ((*words)[k], want.as_bytes()[k] * 0x01010101u) << "order " << n << " index " << k;
    }
  }
}

TEST(GpuArenas, BatchSharing) {
  // Two separate objects with equal pixels. Images are shared by object identity, whereas the two
  // Eval tables below are also separate objects but are shared by content.
  const auto shared_operand = pool_cpu_test::shared_native(pool_cpu_test::patterned(DynamicTag::ImageRgb8, 3, 2, 5));
  const auto twin = pool_cpu_test::shared_native(pool_cpu_test::patterned(DynamicTag::ImageRgb8, 3, 2, 5));
  const auto eval = ImageOp(ImageOp::Eval{std::make_shared<const std::vector<std::uint8_t>>(768, 9)});
  const auto eval_copy = ImageOp(ImageOp::Eval{std::make_shared<const std::vector<std::uint8_t>>(768, 9)});
  const std::vector<ImageOp> ops{ImageOp(ImageOp::Multiply{shared_operand}), ImageOp(ImageOp::Screen{shared_operand}),
                                 ImageOp(ImageOp::Darker{twin}), eval, eval_copy};
  std::vector<GpuAuxInputs> aux(ops.size());
  aux[0].second = *shared_operand->pixels();
  aux[1].second = *shared_operand->pixels();
  aux[2].second = *twin->pixels();
  auto arenas = build_batch_arenas(ops, aux, ops.size(), 2, 1 << 20, 256);
  ASSERT_TRUE(arenas);
  EXPECT_EQ(arenas->second_ranges.size(), 1u);  // used twice; the equal twin is another object
  EXPECT_TRUE(arenas->second_ranges.contains(aux[0].second.get()));
  EXPECT_EQ(arenas->table_ranges.size(), 1u);  // equal tables share one block
  EXPECT_EQ(arenas->tables.size(), 256u);
  EXPECT_EQ(arenas->second_images[0], 0xFF000000u | shared_operand->pixels().value()->as_bytes()[0] |
                                          (shared_operand->pixels().value()->as_bytes()[1] << 8) |
                                          (shared_operand->pixels().value()->as_bytes()[2] << 16));
  // Too small a working set: the packing error is returned.
  const auto small = build_batch_arenas(ops, aux, 2, 2, 3, 256);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "GPU buffer capacity 3 < image size 6");
  drop_batch_arenas(*arenas);
  EXPECT_TRUE(arenas->second_ranges.empty());
}

TEST(GpuArenas, OperationBytesAndWork) {
  // An operation without tables or images costs one 256-byte unit, and the cases below add their
  // own data on top of it.
  const auto invert = op_arena_bytes(ImageOp(ImageOp::Invert{}), nullptr, nullptr, 1 << 20, 256, 256, 8, 8, 2, false,
                                     "RGB", false, false);
  EXPECT_EQ(invert, 256u);
  const auto autocontrast = op_arena_bytes(ImageOp(ImageOp::Autocontrast{1.0, nullptr}), nullptr, nullptr, 1 << 20,
                                           256, 256, 8, 8, 2, false, "RGB", false, false);
  EXPECT_EQ(autocontrast, 256u + 4096u);
  const auto eval = ImageOp(ImageOp::Eval{std::make_shared<const std::vector<std::uint8_t>>(768, 9)});
  EXPECT_EQ(op_arena_bytes(eval, nullptr, nullptr, 1 << 20, 256, 256, 8, 8, 2, false, "RGB", false, false),
            256u + 1024u);
  // 300 RGB bytes are 100 pixels at one word each, so a capacity of 99 falls one short.
  ImageOp::PutData put;
  put.data_mode = image::PixelMode::RGB;
  put.data = PutDataBuffer::from_vector(std::vector<std::uint8_t>(300));
  EXPECT_EQ(op_arena_bytes(ImageOp(put), nullptr, nullptr, 99, 256, 256, 8, 8, 2, false, "RGB", false, false)
                .error()
                .message(),
            "GPU buffer capacity 99 < putdata auxiliary size 100");
  const auto resize = op_arena_bytes(ImageOp(ImageOp::Resize{F::Bilinear, 4, 4}), nullptr, nullptr, 1 << 20, 256, 4,
                                     8, 8, 2, false, "RGB", false, false);
  ASSERT_TRUE(resize);
  EXPECT_GT(*resize, 256u);
  EXPECT_FALSE(op_arena_bytes(ImageOp(ImageOp::Resize{F::Bilinear, 4294967295u, 4}), nullptr, nullptr, 1 << 20, 256, 4,
                              8, 8, 2, false, "RGB", false, false));
  const auto perspective = gpu_host_test::transform_op(TransformMethod::Perspective, F::Bilinear, 10, 10,
                                                       {1, 0, 0.25, 0, 1, 0, 0.001, 0});
  EXPECT_EQ(op_arena_bytes(perspective, nullptr, nullptr, 1 << 20, 256, 4, 8, 8, 2, false, "RGB", false, false),
            256u + 5200u);

  EXPECT_EQ(op_work_estimate(ImageOp(ImageOp::Filter5x5{}), 8, 8, 8, 8, std::nullopt), (WorkEstimate{true, 64 * 25}));
  // The factor of 100 is cut to the image height, so an output pixel is charged for 4 × 8 = 32
  // source pixels and not for 400.
  EXPECT_EQ(op_work_estimate(ImageOp(ImageOp::Reduce{4, 100}), 8, 8, 2, 1, std::nullopt), (WorkEstimate{true, 2 * 32}));
  EXPECT_EQ(op_work_estimate(ImageOp(ImageOp::GaussianBlur{1000.0f}), 8, 8, 8, 8, std::nullopt).known, false);
  // The 9 samples of the window squared give 81, counted once for each of the three RGB bands.
  EXPECT_EQ(op_work_estimate(ImageOp(ImageOp::MedianFilter{3}), 8, 8, 8, 8, "RGB"), (WorkEstimate{true, 64 * 81 * 3}));
  // The two passes cost the 4×4 output plus an intermediate image of 4 columns by the 8 source
  // rows. Nearest, below, costs the output pixels alone.
  EXPECT_EQ(op_work_estimate(ImageOp(ImageOp::Resize{F::Bilinear, 4, 4}), 8, 8, 4, 4, std::nullopt),
            (WorkEstimate{true, 16 + 8 * 4}));
  EXPECT_EQ(op_work_estimate(ImageOp(ImageOp::Resize{F::Nearest, 4, 4}), 8, 8, 4, 4, "I;16"), (WorkEstimate{true, 16}));
  // (2^32 - 1)^2 lies just under 2^64, so the largest possible sides still give an exact count in
  // 64 unsigned bits.
  EXPECT_EQ(op_work_estimate(ImageOp(ImageOp::Invert{}), 4294967295u, 4294967295u, 4294967295u, 4294967295u,
                             std::nullopt),
            (WorkEstimate{true, 18446744065119617025ull}));
}

TEST(GpuArenas, AuxiliaryPacking) {
  // Two RGB pixels become one word each, with red in the low byte and a full alpha added because
  // the source has none.
  const auto rgb = pool_cpu_test::bytes_image(3, 2, 1, {1, 2, 3, 4, 5, 6});
  WordArena arena;
  EXPECT_EQ(append_aux_image_words(arena, rgb, 10, 4), (ArenaRange{0, 8}));
  EXPECT_EQ(arena, (Words{0xFF030201u, 0xFF060504u}));
  EXPECT_EQ(append_aux_image_words(arena, rgb, 1, 4).error().message(), "GPU buffer capacity 1 < image size 2");
  const auto empty = pool_cpu_test::zeroed(DynamicTag::ImageRgba8, 0, 3);
  EXPECT_EQ(pack_rgba_aux_words(empty, 10).error().message(), "image dimensions cannot be zero: 0×3");
  const auto l16 = gpu_host_test::luma16_image(2, 1, {0x1234, 0xFFFF});
  EXPECT_EQ(pack_luma16_words(l16, 10), (Words{0x1234, 0xFFFF}));
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
