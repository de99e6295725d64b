#pragma once
// The differential harness of the native kernels: each kernel's entry point
// run on the real device against the CPU executor of the same operation,
// over the sizes 1 x 1, 5 x 3, 64 x 64 and 1001 x 7 of pseudo-random bytes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/gpu_test_support.hpp"
#include "compute/pool_gpu/native/native_kernels.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"
#include "raster/dynamic.hpp"

namespace native_harness {

using mavrel::compute::ImageOp;
using mavrel::compute::pool_gpu::GpuAuxInputs;
using mavrel::compute::pool_gpu::GpuContext;
using mavrel::compute::pool_gpu::NativeAttempt;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;

struct NativeSize {
  std::uint32_t w, h;
};
inline constexpr NativeSize NATIVE_SIZES[] = {{1, 1}, {5, 3}, {64, 64}, {1001, 7}};

// One case: the image, its mode, the batch and its auxiliary inputs.
struct NativeCase {
  DynamicImage image;
  std::optional<std::string> mode;
  std::vector<ImageOp> ops;
  std::vector<GpuAuxInputs> aux;
};

using NativeEntry = std::function<NativeAttempt(GpuContext&, std::span<const ImageOp>, std::span<const GpuAuxInputs>,
                                          const DynamicImage&, mavrel::compute::pool_gpu::ModeName)>;

inline mavrel::compute::pool_gpu::ModeName mode_of(const NativeCase& c) {
  if (c.mode) return std::string_view(*c.mode);
  return std::nullopt;
}

// Runs the case through `entry`; the kernel must admit it and give the CPU's
// mode, size and bytes.
inline void expect_native_equals_cpu(const NativeCase& c, const NativeEntry& entry, const std::string& what) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  auto cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(c.ops, c.image, mode_of(c));
  ASSERT_TRUE(cpu) << what << ": cpu: " << cpu.error().text();
  NativeAttempt got = entry(*ctx, c.ops, c.aux, c.image, mode_of(c));
  ASSERT_TRUE(got.has_value()) << what << ": refused";
  ASSERT_TRUE(got->has_value()) << what << ": " << (*got).error().text();
  const DynamicImage& g = **got;
  ASSERT_EQ(g.tag(), cpu->tag()) << what;
  ASSERT_EQ(g.width(), cpu->width()) << what;
  ASSERT_EQ(g.height(), cpu->height()) << what;
  const auto a = g.as_bytes();
  const auto b = cpu->as_bytes();
  ASSERT_EQ(a.size(), b.size()) << what;
  std::size_t first = 0;
  while (first < a.size() && a[first] == b[first]) ++first;
  EXPECT_EQ(first, a.size()) << what << ": first difference at byte " << first << " (gpu " << int(a[first])
                             << ", cpu " << int(b[first]) << ")";
}

inline std::string case_label(std::string_view name, DynamicTag tag, const NativeSize& s) {
  return std::string(name) + " tag " + std::to_string(static_cast<int>(tag)) + " " + std::to_string(s.w) + "x" +
         std::to_string(s.h);
}

inline std::shared_ptr<const DynamicImage> pixels_of(DynamicImage image) {
  return std::make_shared<const DynamicImage>(std::move(image));
}

}  // namespace native_harness
