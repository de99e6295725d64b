// The fixed-point 8-bit resampler on a 4000 × 3000 RGB image: down to
// 1000 × 750 with Lanczos and up to 8000 × 6000 with Bicubic. Counters give
// source and output megapixels per second. Run once as is (all workers) and
// once with MAVREL_NUM_THREADS=1 for the single-thread figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ops/kvx_resize.hpp"
#include "raster/dynamic.hpp"
#include "support/pool.hpp"

namespace {

using mavrel::compute::ResampleFilter;
using mavrel::raster::DynamicImage;

constexpr std::uint32_t kWidth = 4000;
constexpr std::uint32_t kHeight = 3000;

// A photograph-like test card: smooth gradients, sharp edges and some noise.
const DynamicImage& source() {
  static const DynamicImage image = [] {
    mavrel::raster::Rgb8Buffer b = mavrel::raster::Rgb8Buffer::zeroed(kWidth, kHeight);
    std::uint32_t rng = 2024;
    std::uint8_t* p = b.data();
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x, p += 3) {
        rng = rng * 1664525u + 1013904223u;
        const std::uint32_t noise = (rng >> 24) & 15;
        const bool edge = ((x / 97) + (y / 89)) % 2 == 0;
        p[0] = static_cast<std::uint8_t>((x * 255 / kWidth + noise) & 255);
        p[1] = static_cast<std::uint8_t>(edge ? 230 - noise : 20 + noise);
        p[2] = static_cast<std::uint8_t>((y * 255 / kHeight) ^ (edge ? 0 : 0x55));
      }
    }
    return DynamicImage(std::move(b));
  }();
  return image;
}

void run(benchmark::State& state, std::uint32_t w, std::uint32_t h, ResampleFilter filter) {
  const DynamicImage& src = source();
  for (auto _ : state) {
    auto out = mavrel::ops::kvx_resize::resize_u8(src, w, h, filter, std::nullopt);
    if (!out) {
      state.SkipWithError("resize failed");
      break;
    }
    benchmark::DoNotOptimize(out->as_bytes().data());
  }
  state.counters["threads"] = static_cast<double>(mavrel::support::worker_count());
  state.counters["src_MP/s"] =
      benchmark::Counter(double{kWidth} * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["out_MP/s"] =
      benchmark::Counter(static_cast<double>(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ResizeRgbLanczosDown(benchmark::State& state) { run(state, 1000, 750, ResampleFilter::Lanczos); }
void BM_ResizeRgbBicubicUp(benchmark::State& state) { run(state, 8000, 6000, ResampleFilter::Bicubic); }

}  // namespace

BENCHMARK(BM_ResizeRgbLanczosDown)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ResizeRgbBicubicUp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
