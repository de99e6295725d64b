// Every twin of the per-pixel row families forced on the same input: the
// band tables (one and three bands), the Colorize ramp, the layout
// conversions, the alpha rows, the 3D colour table, Sharpness and the
// Add/Subtract rows, over the rows of a 4000 × 3000 image on the calling
// thread, into outputs allocated and touched once beforehand, so that the
// figures are the kernels' own. The argument is the tier (0 scalar, 2
// SSE4.1, 3 AVX2, 4 AVX-512, 5 AVX-512 with VBMI); a tier the family has no
// twin for, or this processor does not run, is skipped. Throughput counts
// the bytes read plus the bytes written.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "compute/pool_cpu/ops/color_lut_rows.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "compute/pool_cpu/ops/sharpness_rows.hpp"
#include "compute/pool_cpu/ops/sum_rows.hpp"
#include "ops/convert/layout_rows.hpp"
#include "support/simd_targets.hpp"

namespace {

namespace pool_cpu = mavrel::compute::pool_cpu;
namespace convert = mavrel::ops::convert;
using mavrel::support::SimdTier;
using mavrel::support::Twins;

constexpr std::size_t kWidth = 4000;
constexpr std::size_t kHeight = 3000;

const std::vector<std::uint8_t>& noise() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kWidth * kHeight * 4);
    std::uint32_t s = 1;
    for (auto& v : b) {
      s = s * 1664525u + 1013904223u;
      v = static_cast<std::uint8_t>(s >> 24);
    }
    return b;
  }();
  return bytes;
}

// The twin of the argument's tier, or null (the run skipped) when the
// family has none there or the processor does not run it.
template <class Fn>
Fn forced(benchmark::State& state, const Twins<Fn>& twins) {
  const auto tier = static_cast<SimdTier>(state.range(0));
  if (tier > mavrel::support::detected_tier()) {
    state.SkipWithError("this processor does not run the tier");
    return nullptr;
  }
  Fn fn = twins.at(tier);
  if (fn == nullptr) state.SkipWithError("no twin of this tier");
  return fn;
}

// Runs `row(y, out_row)` over every row, counting in_row + out_row bytes.
template <class Row>
void over_rows(benchmark::State& state, std::size_t in_row, std::size_t out_row, Row row) {
  std::vector<std::uint8_t> out(out_row * kHeight, 0);
  for (auto _ : state) {
    for (std::size_t y = 0; y < kHeight; ++y) row(y, &out[y * out_row]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (in_row + out_row) * kHeight));
}

std::vector<std::uint8_t> gamma_table(std::size_t bands) {
  std::vector<std::uint8_t> t(256 * bands);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>((i % 256) * (i % 256) / 255);
  return t;
}

void band_tables(benchmark::State& state, std::size_t bands) {
  const pool_cpu::LutRow fn = forced(state, pool_cpu::lut_row_twins());
  if (fn == nullptr) return;
  const pool_cpu::LutTables t = pool_cpu::prepare_lut_tables(gamma_table(bands), bands);
  const std::uint8_t* in = noise().data();
  const std::size_t row = kWidth * bands;
  over_rows(state, row, row, [&](std::size_t y, std::uint8_t* o) { fn(in + y * row, o, row, t); });
}

void BM_TableRowsL(benchmark::State& state) { band_tables(state, 1); }
void BM_TableRowsRgb(benchmark::State& state) { band_tables(state, 3); }

void BM_RampRows(benchmark::State& state) {
  const pool_cpu::RampRow fn = forced(state, pool_cpu::ramp_row_twins());
  if (fn == nullptr) return;
  const pool_cpu::LutTables t = pool_cpu::prepare_lut_tables(gamma_table(3), 3);
  const std::uint8_t* in = noise().data();
  over_rows(state, kWidth, kWidth * 3, [&](std::size_t y, std::uint8_t* o) { fn(in + y * kWidth, o, kWidth, t); });
}

void layout(benchmark::State& state, convert::PixelSource source, convert::PixelTarget target) {
  const convert::LayoutRow fn = forced(state, convert::layout_row_twins());
  if (fn == nullptr) return;
  const convert::LayoutJob job{.source = source, .target = target};
  const std::size_t in_row = kWidth * convert::layout_bytes(source);
  const std::uint8_t* in = noise().data();
  over_rows(state, in_row, kWidth * convert::layout_bytes(target),
            [&](std::size_t y, std::uint8_t* o) { fn(job, in + y * in_row, o, kWidth); });
}

using PS = convert::PixelSource;
using PT = convert::PixelTarget;
void BM_LayoutRgbToRgba(benchmark::State& state) { layout(state, PS::Rgb, PT::Rgba); }
void BM_LayoutRgbaToRgb(benchmark::State& state) { layout(state, PS::Rgba, PT::Rgb); }
void BM_LayoutLToRgb(benchmark::State& state) { layout(state, PS::L, PT::Rgb); }
void BM_LayoutRgbToL(benchmark::State& state) { layout(state, PS::Rgb, PT::L); }
void BM_LayoutRgbaToL(benchmark::State& state) { layout(state, PS::Rgba, PT::L); }
void BM_LayoutRgbToLa(benchmark::State& state) { layout(state, PS::Rgb, PT::La); }
void BM_LayoutRgbToCmyk(benchmark::State& state) { layout(state, PS::Rgb, PT::Cmyk); }
void BM_LayoutCmykToRgb(benchmark::State& state) { layout(state, PS::Cmyk, PT::Rgb); }
void BM_LayoutLToF(benchmark::State& state) { layout(state, PS::L, PT::F); }

void BM_AlphaRowsRgbBand(benchmark::State& state) {
  const convert::AlphaRow fn = forced(state, convert::alpha_row_twins());
  if (fn == nullptr) return;
  const convert::AlphaJob job{.source = PS::Rgb};
  const std::uint8_t* in = noise().data();
  const std::uint8_t* band = in + kWidth * kHeight * 3;
  over_rows(state, kWidth * 4, kWidth * 4,
            [&](std::size_t y, std::uint8_t* o) { fn(job, in + y * kWidth * 3, band + y * kWidth, o, kWidth); });
}

void BM_ColorLutRowsRgb(benchmark::State& state) {
  const pool_cpu::ColorLutRow fn = forced(state, pool_cpu::color_lut_row_twins());
  if (fn == nullptr) return;
  const std::array<std::uint32_t, 3> size = {33, 33, 33};
  std::vector<double> table;
  for (std::uint32_t b = 0; b < 33; ++b) {
    for (std::uint32_t g = 0; g < 33; ++g) {
      for (std::uint32_t r = 0; r < 33; ++r) table.insert(table.end(), {r / 32.0 * r / 32.0, g / 32.0, 1.0 - b / 32.0});
    }
  }
  const pool_cpu::ColorLutGrid grid = pool_cpu::prepare_color_lut(table, size, 3, 3);
  const pool_cpu::ColorLutRows job{.grid = &grid, .src_channels = 3, .keep_alpha = false};
  const std::uint8_t* in = noise().data();
  const std::size_t row = kWidth * 3;
  over_rows(state, row, row, [&](std::size_t y, std::uint8_t* o) { fn(job, in + y * row, o, kWidth); });
}

void BM_SharpnessRowsRgb(benchmark::State& state) {
  const pool_cpu::SharpnessRow fn = forced(state, pool_cpu::sharpness_row_twins());
  if (fn == nullptr) return;
  const pool_cpu::SharpnessRows job{.src = noise().data(),
                                    .width = static_cast<std::uint32_t>(kWidth),
                                    .height = static_cast<std::uint32_t>(kHeight),
                                    .bytes_per_pixel = 3,
                                    .bands = 3,
                                    .factor = 2.0f};
  over_rows(state, kWidth * 3, kWidth * 3, [&](std::size_t y, std::uint8_t* o) { fn(job, y, o); });
}

// In place, as the SIMD batch executor runs them: each pass adds into the
// previous pass's bytes (the speed does not depend on the values). Counts
// both operands read and the result written.
void sums(benchmark::State& state, const pool_cpu::SumRows& job) {
  const pool_cpu::SumRow fn = forced(state, pool_cpu::sum_row_twins());
  if (fn == nullptr) return;
  const std::size_t row = kWidth * 3;
  std::vector<std::uint8_t> a(noise().begin(), noise().begin() + static_cast<std::ptrdiff_t>(row * kHeight));
  const std::uint8_t* b = noise().data() + kWidth * kHeight;
  for (auto _ : state) {
    for (std::size_t y = 0; y < kHeight; ++y) fn(job, &a[y * row], b + y * row, row);
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * row * kHeight));
}

void BM_SumRowsAdd(benchmark::State& state) { sums(state, {}); }
void BM_SumRowsScaledSubtract(benchmark::State& state) {
  sums(state, {.subtract = true, .scaled = true, .scale = 0.7f, .offset = 12.0f});
}

// Every tier: the families without a twin of a tier skip it.
void tiers(benchmark::internal::Benchmark* b) {
  for (int t : {0, 2, 3, 4, 5}) b->Arg(t);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_TableRowsL)->Apply(tiers);
BENCHMARK(BM_TableRowsRgb)->Apply(tiers);
BENCHMARK(BM_RampRows)->Apply(tiers);
BENCHMARK(BM_LayoutRgbToRgba)->Apply(tiers);
BENCHMARK(BM_LayoutRgbaToRgb)->Apply(tiers);
BENCHMARK(BM_LayoutLToRgb)->Apply(tiers);
BENCHMARK(BM_LayoutRgbToL)->Apply(tiers);
BENCHMARK(BM_LayoutRgbaToL)->Apply(tiers);
BENCHMARK(BM_LayoutRgbToLa)->Apply(tiers);
BENCHMARK(BM_LayoutRgbToCmyk)->Apply(tiers);
BENCHMARK(BM_LayoutCmykToRgb)->Apply(tiers);
BENCHMARK(BM_LayoutLToF)->Apply(tiers);
BENCHMARK(BM_AlphaRowsRgbBand)->Apply(tiers);
BENCHMARK(BM_ColorLutRowsRgb)->Apply(tiers);
BENCHMARK(BM_SharpnessRowsRgb)->Apply(tiers);
BENCHMARK(BM_SumRowsAdd)->Apply(tiers);
BENCHMARK(BM_SumRowsScaledSubtract)->Apply(tiers);

}  // namespace
