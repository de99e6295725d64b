// The GPU back end's host-side exactness proofs beside the CPU work they
// vouch for, in one run:
// - the proof that a 4096 × 4096 "F" image resized to 2048 × 2048 with the
//   bilinear filter gives exactly the CPU's bits, against that CPU resize
//   itself (the CPU back end's pipeline on the same image);
// - the exact Sharpness milli-factor check of one factor, first and repeated
//   (a repeated check is a lookup).
// Run once as is (all workers) and once with MAVREL_NUM_THREADS=1.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_gpu/plan/params.hpp"
#include "compute/pool_gpu/proofs/resample_proofs.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"
#include "support/pool.hpp"

namespace {

using mavrel::compute::ImageOp;
using mavrel::compute::ResampleFilter;
using mavrel::raster::DynamicImage;

constexpr std::uint32_t kSide = 4096;

// Smooth float samples with some noise, as a measurement image would hold.
const DynamicImage& f_source() {
  static const DynamicImage image = [] {
    mavrel::raster::Samples<std::uint8_t> bytes =
        mavrel::raster::zeroed_samples<std::uint8_t>(std::size_t{kSide} * kSide * 4);
    std::uint32_t rng = 49;
    for (std::uint32_t y = 0; y < kSide; ++y) {
      for (std::uint32_t x = 0; x < kSide; ++x) {
        rng = rng * 1664525u + 1013904223u;
        const float v = static_cast<float>(x) * 0.25f + static_cast<float>(y) * 0.125f +
                        static_cast<float>(rng >> 20) / 4096.0f;
        const std::uint32_t w = std::bit_cast<std::uint32_t>(v);
        std::uint8_t* p = bytes.data() + (std::size_t{y} * kSide + x) * 4;
        for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(w >> (8 * b));
      }
    }
    auto buffer = mavrel::raster::Rgba8Buffer::from_raw(kSide, kSide, std::move(bytes));
    return DynamicImage(std::move(*buffer));
  }();
  return image;
}

const std::vector<ImageOp>& half_size() {
  static const std::vector<ImageOp> ops{ImageOp(ImageOp::Resize{ResampleFilter::Bilinear, kSide / 2, kSide / 2})};
  return ops;
}

void counters(benchmark::State& state) {
  state.counters["threads"] = static_cast<double>(mavrel::support::worker_count());
  state.counters["src_MP/s"] =
      benchmark::Counter(double{kSide} * kSide / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CpuResizeF_Bilinear_4096_to_2048(benchmark::State& state) {
  const DynamicImage& src = f_source();
  for (auto _ : state) {
    auto out = mavrel::compute::pool_cpu::run_cpu_pipeline(half_size(), src, "F");
    if (!out) {
      state.SkipWithError("resize failed");
      break;
    }
    benchmark::DoNotOptimize(out->as_bytes().data());
  }
  counters(state);
}

void BM_ProofResizeF_Bilinear_4096_to_2048(benchmark::State& state) {
  const DynamicImage& src = f_source();
  for (auto _ : state) {
    const bool proven = mavrel::compute::pool_gpu::f_pipeline_host_proof(half_size(), src, "F");
    if (!proven) {
      state.SkipWithError("proof failed");
      break;
    }
    benchmark::DoNotOptimize(proven);
  }
  counters(state);
}

// The first check of a factor: each iteration asks a factor not asked before.
void BM_SharpnessFactorFirstCheck(benchmark::State& state) {
  // Thirty-two factors of whole milli-factors, cycled: more than the memo holds,
  // so every check runs all 65,536 sample pairs.
  std::uint32_t k = 0;
  for (auto _ : state) {
    const double factor = 0.5 + static_cast<double>(k);
    k = (k + 1) % 32;
    benchmark::DoNotOptimize(mavrel::compute::pool_gpu::exact_sharpness_milli_factor(factor));
  }
}

void BM_SharpnessFactorRepeatedCheck(benchmark::State& state) {
  (void)mavrel::compute::pool_gpu::exact_sharpness_milli_factor(1.5);
  for (auto _ : state) benchmark::DoNotOptimize(mavrel::compute::pool_gpu::exact_sharpness_milli_factor(1.5));
}

}  // namespace

BENCHMARK(BM_CpuResizeF_Bilinear_4096_to_2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProofResizeF_Bilinear_4096_to_2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SharpnessFactorFirstCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SharpnessFactorRepeatedCheck)->Unit(benchmark::kMicrosecond);
