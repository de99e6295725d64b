// The RGB-to-YCbCr row kernels over the rows of a 4000 × 3000 RGB image
// (36 MB in, 36 MB out) on the calling thread, into an output allocated and
// touched once beforehand, so that the figures are the kernels' own.
// Throughput counts the bytes read plus the bytes written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "compute/pool_cpu/ops/ycbcr_rows.hpp"

namespace {

namespace pool_cpu = mavrel::compute::pool_cpu;

constexpr std::size_t kWidth = 4000;
constexpr std::size_t kHeight = 3000;
constexpr std::size_t kRowBytes = kWidth * 3;
constexpr std::size_t kBytes = kRowBytes * kHeight;

const std::vector<std::uint8_t>& source() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kBytes);
    std::uint32_t s = 1;
    for (auto& v : b) {
      s = s * 1664525u + 1013904223u;
      v = static_cast<std::uint8_t>(s >> 24);
    }
    return b;
  }();
  return bytes;
}

void rows(benchmark::State& state, void (*kernel)(const std::uint8_t*, std::uint8_t*, std::size_t)) {
  const std::vector<std::uint8_t>& in = source();
  std::vector<std::uint8_t> out(kBytes, 0);
  for (auto _ : state) {
    for (std::size_t y = 0; y < kHeight; ++y) kernel(&in[y * kRowBytes], &out[y * kRowBytes], kWidth);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBytes));
}

void BM_YcbcrRowsTables(benchmark::State& state) { rows(state, pool_cpu::rgb_to_ycbcr_row_tables); }

void BM_YcbcrRowsAvx2(benchmark::State& state) {
  if (!pool_cpu::has_avx2_ycbcr_rows()) {
    state.SkipWithError("this CPU does not run the AVX2 kernel");
    return;
  }
  rows(state, pool_cpu::rgb_to_ycbcr_row_avx2);
}

BENCHMARK(BM_YcbcrRowsTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YcbcrRowsAvx2)->Unit(benchmark::kMillisecond);

}  // namespace
