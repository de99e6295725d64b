// Point and channel operations of the CPU executors on a 4000 × 3000 RGB
// image (36 MB per image). Throughput is reported as output bytes per second.
// The pool's worker count is read once per process, so scaling is measured by
// running the binary with MAVREL_NUM_THREADS=1, 2, 4, ...
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <memory>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/frame.hpp"
#include "compute/pool_cpu/fused_multiply_screen.hpp"
#include "compute/pool_cpu/ops/chops.hpp"
#include "compute/pool_cpu/ops/geometry_transpose.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "image/image.hpp"
#include "image/modes/mode.hpp"
#include "raster/buffer.hpp"
#include "support/pool.hpp"

namespace {

using mavrel::compute::ImageOp;
using mavrel::compute::SharedImage;
using mavrel::raster::DynamicImage;
namespace pool_cpu = mavrel::compute::pool_cpu;

// Times image kernels over two generated pictures that live in function-local statics, so each is
// built once and then shared by the benchmarks. Executor benchmarks go through run, which hands an
// operation object to an executor and times the call together with the output it returns. The
// fused kernel and the plain row copies bypass run, because they write into a buffer supplied by
// the caller. The copies give a baseline against which the kernel figures can be read.
constexpr std::uint32_t kWidth = 4000;
constexpr std::uint32_t kHeight = 3000;
constexpr std::size_t kBytes = std::size_t{kWidth} * kHeight * 3;

// Fills the image from a 32-bit linear congruential generator, so a given seed yields the same
// bytes on each run. Unsigned overflow wraps by definition, which the generator relies on.
DynamicImage rgb_image(std::uint32_t seed) {
  mavrel::raster::Samples<std::uint8_t> bytes = mavrel::raster::uninit_samples<std::uint8_t>(kBytes);
  std::uint32_t s = seed;
  for (auto& b : bytes) {
    s = s * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat with short periods.
    // With seed 1 the first state is 1015568748, which gives 60.
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return std::move(*mavrel::raster::raw_bytes_to_image(kWidth, kHeight, std::move(bytes), 3, false));
}

// Built on the first call. run binds the reference before its loop, so generating the pixels stays
// out of its timings.
const DynamicImage& first() {
  static const DynamicImage image = rgb_image(1);
  return image;
}

const SharedImage& second() {
  static const SharedImage image = [] {
    mavrel::image::CoreImage::Native n;
    DynamicImage pixels = rgb_image(2);
    // The layout must be read before the next line moves the pixels away.
    n.layout = mavrel::image::layout_of(pixels.tag());
    n.pixels = std::make_shared<const DynamicImage>(std::move(pixels));
    return std::make_shared<const mavrel::image::CoreImage>(std::move(n));
  }();
  return image;
}

// Expects an operation whose output has as many bytes as its input, since the throughput is
// computed from kBytes. The output is created and destroyed inside the loop, so its allocation and
// release count as part of the time.
void run(benchmark::State& state, pool_cpu::CpuExecutor executor, const ImageOp& op) {
  const DynamicImage& in = first();
  for (auto _ : state) {
    auto out = executor(in, op, "RGB");
    if (!out) state.SkipWithError("executor failed");
    benchmark::DoNotOptimize(out->as_bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["workers"] = static_cast<double>(mavrel::support::worker_count());
}

// Serves operations whose struct has an image member and can be default-constructed; Add and
// Subtract take numbers too and are written out below.
template <class P>
ImageOp with_second() {
  P p;
  p.image = second();
  return ImageOp(std::move(p));
}

void BM_Invert(benchmark::State& s) { run(s, pool_cpu::op_imageops_invert, ImageOp(ImageOp::Invert{})); }
void BM_Posterize(benchmark::State& s) { run(s, pool_cpu::op_imageops_posterize, ImageOp(ImageOp::Posterize{3})); }
void BM_Solarize(benchmark::State& s) { run(s, pool_cpu::op_imageops_solarize, ImageOp(ImageOp::Solarize{128})); }
void BM_Multiply(benchmark::State& s) { run(s, pool_cpu::op_chops_multiply, with_second<ImageOp::Multiply>()); }
void BM_Screen(benchmark::State& s) { run(s, pool_cpu::op_chops_screen, with_second<ImageOp::Screen>()); }
void BM_Difference(benchmark::State& s) {
  run(s, pool_cpu::op_chops_difference, with_second<ImageOp::Difference>());
}
void BM_AddModulo(benchmark::State& s) { run(s, pool_cpu::op_chops_add_modulo, with_second<ImageOp::AddModulo>()); }
void BM_LogicalAnd(benchmark::State& s) {
  run(s, pool_cpu::op_chops_logical_and, with_second<ImageOp::LogicalAnd>());
}
void BM_Add(benchmark::State& s) { run(s, pool_cpu::op_chops_add, ImageOp(ImageOp::Add{1.0, 0.0, second()})); }
void BM_AddScaled(benchmark::State& s) {
  run(s, pool_cpu::op_chops_add, ImageOp(ImageOp::Add{2.0, 10.0, second()}));
}
void BM_Subtract(benchmark::State& s) {
  run(s, pool_cpu::op_chops_subtract, ImageOp(ImageOp::Subtract{1.0, 0.0, second()}));
}
// The output is 3000 × 4000, still 36,000,000 bytes, so the byte count in run holds.
void BM_TransposeRotate90(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_transpose,
      ImageOp(ImageOp::Transpose{mavrel::compute::TransposeMethod::Rotate90}));
}
void BM_TransposeFlipTopBottom(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_transpose,
      ImageOp(ImageOp::Transpose{mavrel::compute::TransposeMethod::FlipTopBottom}));
}

void BM_FusedMultiplyScreenRows(benchmark::State& state) {
  const auto a = first().as_bytes();
  const auto b = (*second()->pixels())->as_bytes();
  // Allocated and zero-filled before the loop, so unlike in run no output allocation is timed, and
  // the two kinds of figure are not directly comparable.
  std::vector<std::uint8_t> out(kBytes);
  for (auto _ : state) {
    auto done = pool_cpu::fused_multiply_screen_rows(out, std::size_t{kWidth} * 3, a, b);
    if (!done) state.SkipWithError("kernel failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["workers"] = static_cast<double>(mavrel::support::worker_count());
}

// What "memory speed" means for these kernels: the same rows copied from the
// first image, once into a fresh buffer allocated the way the executors
// allocate their outputs, once into a buffer that already exists.
void copy_rows(std::span<std::uint8_t> out, benchmark::State& state) {
  const auto in = first().as_bytes();
  const std::size_t row = std::size_t{kWidth} * 3;
  auto done = pool_cpu::for_each_row(out, kWidth, kHeight, 3, [&](std::size_t y, std::span<std::uint8_t> r) {
    // Each call copies one row from the same offset in the source; row 2 starts at byte 2 * 12000
    // = 24000. Rows do not overlap, so their order does not matter.
    std::memcpy(r.data(), in.data() + y * row, r.size());
  });
  if (!done) state.SkipWithError("copy failed");
  benchmark::DoNotOptimize(out.data());
}

void BM_CopyIntoFreshBuffer(benchmark::State& state) {
  for (auto _ : state) {
    // Lives inside the loop, so allocation, first touch of the memory and release are all timed.
    mavrel::raster::Samples<std::uint8_t> out = mavrel::raster::uninit_samples<std::uint8_t>(kBytes);
    copy_rows(out, state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["workers"] = static_cast<double>(mavrel::support::worker_count());
}

void BM_CopyIntoExistingBuffer(benchmark::State& state) {
  // The vector is zeroed here, so its memory has been written once before timing starts; the gap
  // to BM_CopyIntoFreshBuffer is the price of a new buffer.
  std::vector<std::uint8_t> out(kBytes);
  for (auto _ : state) copy_rows(out, state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["workers"] = static_cast<double>(mavrel::support::worker_count());
}

}  // namespace

// Wall time is used because pool workers can do part of the work, and the CPU time of the calling
// thread alone would miss their share.
BENCHMARK(BM_Invert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Posterize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Solarize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Multiply)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Screen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Difference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddModulo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogicalAnd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Add)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddScaled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Subtract)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FusedMultiplyScreenRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransposeRotate90)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransposeFlipTopBottom)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyIntoFreshBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyIntoExistingBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
