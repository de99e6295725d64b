// Histogram counting and the histogram-driven executors (Equalize,
// Autocontrast) on 4000 × 3000 images, for the figures that no module entry
// point reaches yet. Throughput is reported as input bytes per second. The
// pool's worker count is read once per process, so scaling is measured by
// running the binary with MAVREL_NUM_THREADS=1 and without.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/autocontrast.hpp"
#include "compute/pool_cpu/ops/equalize.hpp"
#include "ops/histogram.hpp"
#include "raster/buffer.hpp"
#include "support/pool.hpp"

namespace {

using mavrel::compute::ImageOp;
using mavrel::raster::DynamicImage;
namespace pool_cpu = mavrel::compute::pool_cpu;

// Times histogram counting and two image executors on generated images of 12 million pixels. Each
// BM_ function passes a grey or RGB image to count() or run(), which repeats the work under the
// timer and then calls finish() for the throughput and worker figures. The images are static
// locals built while the arguments are evaluated, so generating them stays outside the timed loop.
constexpr std::uint32_t kWidth = 4000;
constexpr std::uint32_t kHeight = 3000;

// Smooth gradients with a little noise, like the Python benchmark's pixels.
DynamicImage photo_like(std::size_t channels) {
  const std::size_t n = std::size_t{kWidth} * kHeight * channels;
  mavrel::raster::Samples<std::uint8_t> bytes = mavrel::raster::uninit_samples<std::uint8_t>(n);
  // The fixed seed gives the same pixels in every run, so figures from different builds stay
  // comparable.
  std::uint32_t s = 7;
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      for (std::size_t c = 0; c < channels; ++c, ++i) {
        // Unsigned overflow wraps, which this linear congruential generator relies on. Only the
        // top byte is used below, because its low bits repeat with short periods.
        s = s * 1664525u + 1013904223u;
        // The gradient lies in 20..219 and the noise adds 0..23, so the sum is at most 242 and
        // fits a byte. For x = 3999, y = 2999, c = 2 the sum 369.92 truncates to 369, then 169
        // after the modulo, giving a base of 189.
        const double base = static_cast<int>(x * 0.05 + y * 0.03 + c * 40) % 200 + 20;
        bytes[i] = static_cast<std::uint8_t>(base + (s >> 24) % 24);
      }
    }
  }
  return std::move(*mavrel::raster::raw_bytes_to_image(kWidth, kHeight, std::move(bytes), channels, false));
}

// The library may call a benchmark function several times while it settles on an iteration count;
// the static keeps the image from being generated again.
const DynamicImage& grey() {
  static const DynamicImage image = photo_like(1);
  return image;
}
const DynamicImage& rgb() {
  static const DynamicImage image = photo_like(3);
  return image;
}

void finish(benchmark::State& state, const DynamicImage& in) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.as_bytes().size()));
  state.counters["workers"] = static_cast<double>(mavrel::support::worker_count());
}

void count(benchmark::State& state, const DynamicImage& in) {
  const std::size_t bands = in.channels();
  // One run of 256 bins per band; 64-bit bins cannot overflow on 12 million pixels.
  std::vector<std::uint64_t> counts(256 * bands);
  for (auto _ : state) {
    // Clearing is inside the timed loop so that every pass starts from zero; at most 768 bins are
    // written, little beside the millions of samples counted.
    std::fill(counts.begin(), counts.end(), 0);
    mavrel::ops::count_bands(in.as_bytes(), in.as_bytes().size() / bands, bands, {}, counts);
    benchmark::DoNotOptimize(counts.data());
  }
  finish(state, in);
}

void run(benchmark::State& state, pool_cpu::CpuExecutor executor, const ImageOp& op, const DynamicImage& in,
         const char* mode) {
  for (auto _ : state) {
    auto out = executor(in, op, mode);
    if (!out) state.SkipWithError("executor failed");
    benchmark::DoNotOptimize(out->as_bytes().data());
  }
  finish(state, in);
}

void BM_HistogramL(benchmark::State& s) { count(s, grey()); }
void BM_HistogramRgb(benchmark::State& s) { count(s, rgb()); }
void BM_EqualizeL(benchmark::State& s) {
  run(s, pool_cpu::op_imageops_equalize, ImageOp(ImageOp::Equalize{}), grey(), "L");
}
void BM_AutocontrastL(benchmark::State& s) {
  run(s, pool_cpu::op_imageops_autocontrast, ImageOp(ImageOp::Autocontrast{2.0, nullptr}), grey(), "L");
}
void BM_AutocontrastRgb(benchmark::State& s) {
  run(s, pool_cpu::op_imageops_autocontrast, ImageOp(ImageOp::Autocontrast{2.0, nullptr}), rgb(), "RGB");
}

// Wall-clock time is needed here: the default CPU time covers the calling thread only and would
// leave out work done on pool threads.
BENCHMARK(BM_HistogramL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HistogramRgb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EqualizeL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AutocontrastL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AutocontrastRgb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
