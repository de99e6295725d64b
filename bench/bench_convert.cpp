// Per-pixel mode conversions of the CPU Convert executor on a 4000 × 3000 RGB
// image (36 MB in). Throughput counts the bytes read plus the bytes written,
// so that the figures compare directly with BM_CopyBaseline, a plain copy of
// the same 36 MB (read once, written once) on the calling thread, and with
// BM_ParallelCopyBaseline, the same copy split over the pool by rows into an
// output allocated the way the converters allocate theirs.
// The pool's worker count is read once per process: run with
// MAVREL_NUM_THREADS=1, 2, 4, ... to measure scaling.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/frame.hpp"
#include "compute/pool_cpu/ops/convert.hpp"
#include "image/modes/mode.hpp"
#include "raster/buffer.hpp"
#include "support/pool.hpp"

namespace {

using mavrel::compute::DitherCode;
using mavrel::compute::ImageOp;
using mavrel::image::ImageMode;
using mavrel::raster::DynamicImage;
namespace pool_cpu = mavrel::compute::pool_cpu;

constexpr std::uint32_t kWidth = 4000;
constexpr std::uint32_t kHeight = 3000;
constexpr std::size_t kPixels = std::size_t{kWidth} * kHeight;
constexpr std::size_t kBytes = kPixels * 3;

const DynamicImage& source() {
  static const DynamicImage image = [] {
    mavrel::raster::Samples<std::uint8_t> bytes = mavrel::raster::uninit_samples<std::uint8_t>(kBytes);
    std::uint32_t s = 1;
    for (auto& b : bytes) {
      s = s * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(s >> 24);
    }
    return std::move(*mavrel::raster::raw_bytes_to_image(kWidth, kHeight, std::move(bytes), 3, false));
  }();
  return image;
}

void convert(benchmark::State& state, ImageMode target, std::size_t out_bytes_per_pixel) {
  const DynamicImage& in = source();
  const ImageOp op(ImageOp::Convert{target, DitherCode::NotApplicable, nullptr});
  for (auto _ : state) {
    auto out = pool_cpu::op_color_convert(in, op, "RGB");
    if (!out) state.SkipWithError("executor failed");
    benchmark::DoNotOptimize(out->as_bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kBytes + kPixels * out_bytes_per_pixel)));
  state.counters["workers"] = static_cast<double>(mavrel::support::worker_count());
}

void BM_RgbToL(benchmark::State& s) { convert(s, ImageMode::L, 1); }
void BM_RgbToYCbCr(benchmark::State& s) { convert(s, ImageMode::YCbCr, 3); }
void BM_RgbToHsv(benchmark::State& s) { convert(s, ImageMode::HSV, 3); }

void BM_CopyBaseline(benchmark::State& state) {
  const auto in = source().as_bytes();
  for (auto _ : state) {
    std::vector<std::uint8_t> out(in.size());
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBytes));
}

void BM_ParallelCopyBaseline(benchmark::State& state) {
  const auto in = source().as_bytes();
  const std::size_t row = std::size_t{kWidth} * 3;
  for (auto _ : state) {
    mavrel::raster::Samples<std::uint8_t> out = mavrel::raster::uninit_samples<std::uint8_t>(in.size());
    auto done = pool_cpu::for_each_row(out, kWidth, kHeight, 3, [&](std::size_t y, std::span<std::uint8_t> r) {
      std::memcpy(r.data(), in.data() + y * row, r.size());
    });
    if (!done) state.SkipWithError("copy failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBytes));
  state.counters["workers"] = static_cast<double>(mavrel::support::worker_count());
}

}  // namespace

BENCHMARK(BM_RgbToL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgbToYCbCr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgbToHsv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParallelCopyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
