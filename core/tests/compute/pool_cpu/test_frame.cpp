/*
 * Checks what the executors share around their pixel work: refusing an op of the wrong kind, and
 * handing out rows either on the calling thread or through the pool. The first test drives a table
 * of executors through their refusals, and the next calls the kind check directly. The remaining
 * tests pass callbacks to for_each_row and run_range and look at the returned result, the callback
 * count and the bytes written. Failures are expected as error values, even when a callback throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "compute/pool_cpu/ops/frame.hpp"
#include "compute/pool_cpu/ops/chops.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/geometry_transpose.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "pool_cpu_fixtures.hpp"
#include "support/invariant.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

// Pairs an executor with the exact text of its refusal, so one loop can cover them all.
struct ExecutorCase {
  CpuExecutor executor;
  const char* message;
};

// An executor with its own kind check needs a row here, otherwise the refusal test does not reach
// it.
const ExecutorCase EXECUTORS[] = {
    {op_imageops_flip, "expected Flip op"},
    {op_imageops_mirror, "expected Mirror op"},
    {op_imageops_invert, "expected Invert op"},
    {op_imageops_posterize, "expected Posterize op"},
    {op_imageops_solarize, "expected Solarize op"},
    {op_geometry_transpose, "expected Transpose op"},
    {op_effects_eval, "expected Eval op"},
    {op_effects_color_3d_lut, "expected Color3DLut op"},
    {op_chops_add, "expected Add op"},
    {op_chops_subtract, "expected Subtract op"},
    {op_chops_multiply, "expected Multiply op"},
    {op_chops_screen, "expected Screen op"},
    {op_chops_darker, "expected Darker op"},
    {op_chops_lighter, "expected Lighter op"},
    {op_chops_difference, "expected Difference op"},
    {op_chops_add_modulo, "expected AddModulo op"},
    {op_chops_subtract_modulo, "expected SubtractModulo op"},
    {op_chops_logical_and, "expected LogicalAnd op"},
    {op_chops_logical_or, "expected LogicalOr op"},
    {op_chops_logical_xor, "expected LogicalXor op"},
};

}  // namespace

TEST(PoolCpuFrame, WrongKindIsRefusedWithItsDisplayName) {
  const DynamicImage image = patterned(DynamicTag::ImageRgb8, 5, 4);
  // A copy taken before any call, compared after the loop to show that no refusal changed the
  // input.
  const auto before = bytes_of(image);
  // Crop is served by none of these; Mirror is a wrong kind for all but one.
  const ImageOp crop(ImageOp::Crop{0, 0, 1, 1});
  const ImageOp mirror(ImageOp::Mirror{});
  for (const auto& c : EXECUTORS) {
    for (const ImageOp* op : {&crop, &mirror}) {
      // Mirror is the right kind for this one executor, so the call would not be refused; Crop
      // still tests it.
      if (op == &mirror && c.executor == &op_imageops_mirror) continue;
      auto r = c.executor(image, *op, "RGB");
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  EXPECT_EQ(bytes_of(image), before);
}

TEST(PoolCpuFrame, KindCheckOfTwoKindsReportsTheSharedName) {
  const ImageOp boxed(ImageOp::ResizeBoxed{});
  const ImageOp crop(ImageOp::Crop{});
  // An empty optional means the kind was accepted; matching the second of the two kinds is enough.
  EXPECT_FALSE(check_kind(boxed, ImageOpKind::Resize, ImageOpKind::ResizeBoxed).has_value());
  auto e = check_kind(crop, ImageOpKind::Resize, ImageOpKind::ResizeBoxed);
  ASSERT_TRUE(e.has_value());
  // The message names Resize alone, although ResizeBoxed would also have been accepted.
  EXPECT_EQ(e->message(), "expected Resize op");
}

TEST(PoolCpuFrame, RowLoopVisitsNothingForEmptyInputs) {
  std::vector<std::uint8_t> buf(12, 0);
  struct Case {
    std::uint32_t w, h;
    std::size_t len;
  };
  // The first two cases have a zero dimension but a 12-byte buffer; the third has 3 × 4 pixels but
  // no bytes. Each must succeed without a call.
  for (const Case c : {Case{0, 4, 12}, Case{3, 0, 12}, Case{3, 4, 0}}) {
    int calls = 0;
    auto r = for_each_row(std::span(buf).first(c.len), c.w, c.h, 1, [&](std::size_t, std::span<std::uint8_t>) {
      ++calls;
    });
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(calls, 0);
  }
}

TEST(PoolCpuFrame, PoolFailureBecomesInternalErrorWithItsMessage) {
  // 512 × 512 pixels: the parallel form.
  std::vector<std::uint8_t> buf(512 * 512, 0);
  // Only row 300 throws. The exception must not escape for_each_row but come back as an
  // InternalError that keeps its text.
  auto r = for_each_row(buf, 512, 512, 1, [](std::size_t y, std::span<std::uint8_t>) {
    if (y == 300) throw InvariantFailure("row index outside its chunk");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::InternalError);
  EXPECT_EQ(r.error().message(), "row index outside its chunk");

  // With false the range stays off the pool, and a throw must still be turned into an error value.
  auto serial = run_range(10, false, [](std::size_t, std::size_t) { throw InvariantFailure("serial failure"); });
  ASSERT_FALSE(serial.has_value());
  EXPECT_EQ(serial.error().message(), "serial failure");
}

TEST(PoolCpuFrame, SerialJustBelowThresholdAndParallelAtItGiveTheSameRows) {
  // 512 × 511 runs on the calling thread, 512 × 512 through the pool; the
  // row function writes bytes that depend on the row index and position.
  for (std::uint32_t h : {511u, 512u}) {
    std::vector<std::uint8_t> buf(std::size_t{512} * h * 2, 0);
    // Atomic because pool threads may run the callback at the same time.
    std::atomic<int> calls{0};
    auto r = for_each_row(buf, 512, h, 2, [&](std::size_t y, std::span<std::uint8_t> row) {
      calls.fetch_add(1);
      ASSERT_EQ(row.size(), 1024u);
      // The cast wraps modulo 256: row 300, byte 97 gives 2100 + 97 = 2197, stored as 149.
      // Neighbouring rows differ by 7 at the same position, so a swapped row shows.
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(y * 7 + i);
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(calls.load(), static_cast<int>(h));
    for (std::size_t y = 0; y < h; ++y) {
      // Steps of 97 sample eleven positions in each 1024-byte row, from 0 to 970.
      for (std::size_t i = 0; i < 1024; i += 97) ASSERT_EQ(buf[y * 1024 + i], static_cast<std::uint8_t>(y * 7 + i));
    }
  }
}
