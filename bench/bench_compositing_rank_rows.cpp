// Every twin of the compositing, channel-blend and rank row kernels forced,
// on the same input: the blend-table channel operations and the scaled sum,
// the blend by a factor, the masked blend, the pastes between RGB and RGBA
// and into 16-bit grey, the float rank filter's bands, the byte median of
// 3 × 3 windows and the exact 5 × 5 kernels. One thread; the argument is the tier (0 scalar, 1 SSE2, 2
// SSE4.1, 3 AVX2, 4 AVX-512), skipped where the family has no twin of its
// own or the processor lacks the tier. Throughput is output bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/chops_rows.hpp"
#include "compute/pool_cpu/ops/filter_exact.hpp"
#include "compute/pool_cpu/ops/paste_rows.hpp"
#include "compute/pool_cpu/ops/rank_median3.hpp"
#include "compute/pool_cpu/ops/rank_float.hpp"
#include "compute/pool_cpu/ops/rank_select.hpp"
#include "support/simd_targets.hpp"

namespace {

namespace pc = mavrel::compute::pool_cpu;
using mavrel::support::SimdTier;

// A row as long as a 4000-pixel RGB row, and a 4000 × 64 float band.
constexpr std::size_t kRow = 12000;
constexpr std::size_t kWidth = 4000;
constexpr std::size_t kBand = 64;

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t s = seed * 2654435761u + 1u;
  for (auto& b : v) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return v;
}

// The twin of exactly the benchmark's tier, or a skip.
template <class Fn>
Fn twin_or_skip(benchmark::State& state, const mavrel::support::Twins<Fn>& twins) {
  const auto tier = static_cast<SimdTier>(state.range(0));
  Fn f = twins.at(tier);
  if (f == nullptr || static_cast<int>(tier) > static_cast<int>(mavrel::support::detected_tier())) {
    state.SkipWithError("no twin of this tier here");
    return nullptr;
  }
  state.SetLabel(std::string(mavrel::support::tier_name(tier)));
  return f;
}

void BM_Overlay(benchmark::State& state) {
  const auto f = twin_or_skip(state, pc::chops_blend_row_twins());
  if (!f) return;
  const auto a = noise(kRow, 1), b = noise(kRow, 2);
  std::vector<std::uint8_t> out(kRow);
  for (auto _ : state) {
    f(a.data(), b.data(), out.data(), kRow, pc::ChopsBlendKind::Overlay);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRow));
}

void BM_SoftLight(benchmark::State& state) {
  const auto f = twin_or_skip(state, pc::chops_blend_row_twins());
  if (!f) return;
  const auto a = noise(kRow, 1), b = noise(kRow, 2);
  std::vector<std::uint8_t> out(kRow);
  for (auto _ : state) {
    f(a.data(), b.data(), out.data(), kRow, pc::ChopsBlendKind::SoftLight);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRow));
}

// The scaled Add with scale 2 and with scale 3, offset 0; the counter
// fixed_line says whether the plan runs on a fixed-point line (1) or on the
// single-precision lanes (0).
void scaled(benchmark::State& state, float scale) {
  const auto f = twin_or_skip(state, pc::scaled_sum_row_twins());
  if (!f) return;
  const pc::ScaledSumPlan plan = pc::scaled_sum_plan(false, scale, 0.0f);
  const auto a = noise(kRow, 1), b = noise(kRow, 2);
  std::vector<std::uint8_t> out(kRow);
  for (auto _ : state) {
    f(a.data(), b.data(), out.data(), kRow, plan);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRow));
  state.counters["fixed_line"] = plan.fixed ? 1 : 0;
}
void BM_ScaledAddScale2(benchmark::State& state) { scaled(state, 2.0f); }
void BM_ScaledAddScale3(benchmark::State& state) { scaled(state, 3.0f); }

void BM_BlendFactor(benchmark::State& state) {
  const auto f = twin_or_skip(state, pc::blend_factor_row_twins());
  if (!f) return;
  const auto a = noise(kRow, 1), b = noise(kRow, 2);
  std::vector<std::uint8_t> out(kRow);
  for (auto _ : state) {
    f(a.data(), b.data(), out.data(), kRow, 0.3f);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRow));
}

void BM_MaskedBlendRgb(benchmark::State& state) {
  const auto f = twin_or_skip(state, pc::blend_mask_row_twins());
  if (!f) return;
  const auto s = noise(kRow, 1), d = noise(kRow, 2), m = noise(kRow / 3, 3);
  std::vector<std::uint8_t> out(kRow);
  for (auto _ : state) {
    f(s.data(), d.data(), m.data(), out.data(), kRow / 3, 3, false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRow));
}

// 4000 RGBA pixels into an RGB row, plainly and through an "L" mask.
void repack(benchmark::State& state, bool masked, bool rgba_into_rgb) {
  const auto f = twin_or_skip(state, rgba_into_rgb ? pc::rgba_into_rgb_row_twins() : pc::rgb_into_rgba_row_twins());
  if (!f) return;
  const std::size_t a = rgba_into_rgb ? 4 : 3, b = rgba_into_rgb ? 3 : 4;
  const auto s = noise(kWidth * a, 1), d = noise(kWidth * b, 2), m = noise(kWidth, 3);
  std::vector<std::uint8_t> out(kWidth * b);
  for (auto _ : state) {
    f(s.data(), d.data(), masked ? m.data() : nullptr, out.data(), kWidth, false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWidth * b));
}
void BM_PasteRgbaIntoRgb(benchmark::State& state) { repack(state, false, true); }
void BM_PasteRgbaIntoRgbMasked(benchmark::State& state) { repack(state, true, true); }
void BM_PasteRgbIntoRgba(benchmark::State& state) { repack(state, false, false); }

void BM_PasteLuma16Masked(benchmark::State& state) {
  const auto f = twin_or_skip(state, pc::luma16_paste_row_twins());
  if (!f) return;
  std::vector<std::uint16_t> s(kWidth);
  const auto sb = noise(2 * kWidth, 1);
  std::memcpy(s.data(), sb.data(), sb.size());
  const auto d = noise(2 * kWidth, 2), m = noise(kWidth, 3);
  std::vector<std::uint8_t> out(2 * kWidth);
  for (auto _ : state) {
    f(s.data(), d.data(), m.data(), out.data(), kWidth, pc::Luma16Rule::Straight);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kWidth));
}

// A band of 64 rows of a 4000-wide "F" image, ordinary floats.
void float_rank(benchmark::State& state, std::size_t size) {
  const auto f = twin_or_skip(state, pc::float_rank_band_twins());
  if (!f) return;
  std::vector<float> src(kWidth * kBand);
  std::uint32_t x = 9;
  for (auto& v : src) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>(x >> 8) * (1.0f / 65536.0f);
  }
  std::vector<float> out(src.size());
  const std::size_t rank = size * size / 2;
  std::optional<pc::SelectNetwork> net;
  if (size >= 3 && size <= pc::FLOAT_RANK_NETWORK_MAX_SIZE) net = pc::select_network(size * size, rank);
  pc::FloatRankFrame frame;
  frame.src = reinterpret_cast<const std::uint8_t*>(src.data());
  frame.out = reinterpret_cast<std::uint8_t*>(out.data());
  frame.width = kWidth;
  frame.height = kBand;
  frame.size = size;
  frame.rank = rank;
  frame.network = net ? &*net : nullptr;
  for (auto _ : state) {
    f(frame, 0, kBand);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size() * 4));
}
void BM_FloatMedian3(benchmark::State& state) { float_rank(state, 3); }
void BM_FloatMedian5(benchmark::State& state) { float_rank(state, 5); }
void BM_FloatMedian7(benchmark::State& state) { float_rank(state, 7); }
void BM_FloatMedian21(benchmark::State& state) { float_rank(state, 21); }

// The byte median of 3 × 3 windows on a 4000-wide "L" band of 64 rows.
void BM_ByteMedian3(benchmark::State& state) {
  const auto f = twin_or_skip(state, pc::median3_band_twins());
  if (!f) return;
  const auto src = noise(kWidth * kBand, 5);
  std::vector<std::uint8_t> out(src.size());
  pc::MedianFrame frame;
  frame.src = src.data();
  frame.out = out.data();
  frame.width = kWidth;
  frame.height = kBand;
  frame.channels = 1;
  for (auto _ : state) {
    f(frame, 0, kBand);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// The exact 5 × 5 kernels on a 4000-wide "L" band of 64 rows.
void exact5(benchmark::State& state, pc::Exact5Kind kind) {
  const auto f = twin_or_skip(state, pc::exact5_band_twins());
  if (!f) return;
  const auto src = noise(kWidth * kBand, 4);
  std::vector<std::uint8_t> out(src.size());
  pc::Exact5Frame frame;
  frame.src = src.data();
  frame.out = out.data();
  frame.width = kWidth;
  frame.height = kBand;
  frame.channels = 1;
  frame.kind = kind;
  for (auto _ : state) {
    f(frame, 0, kBand);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
void BM_Box5(benchmark::State& state) { exact5(state, pc::Exact5Kind::Box); }
void BM_Binomial5(benchmark::State& state) { exact5(state, pc::Exact5Kind::Binomial); }

void tiers(benchmark::internal::Benchmark* b) {
  for (int t = 0; t <= 4; ++t) b->Arg(t);
}

}  // namespace

BENCHMARK(BM_Overlay)->Apply(tiers);
BENCHMARK(BM_SoftLight)->Apply(tiers);
BENCHMARK(BM_ScaledAddScale2)->Apply(tiers);
BENCHMARK(BM_ScaledAddScale3)->Apply(tiers);
BENCHMARK(BM_BlendFactor)->Apply(tiers);
BENCHMARK(BM_MaskedBlendRgb)->Apply(tiers);
BENCHMARK(BM_PasteRgbaIntoRgb)->Apply(tiers);
BENCHMARK(BM_PasteRgbaIntoRgbMasked)->Apply(tiers);
BENCHMARK(BM_PasteRgbIntoRgba)->Apply(tiers);
BENCHMARK(BM_PasteLuma16Masked)->Apply(tiers);
BENCHMARK(BM_FloatMedian3)->Apply(tiers);
BENCHMARK(BM_FloatMedian5)->Apply(tiers);
BENCHMARK(BM_FloatMedian7)->Apply(tiers);
BENCHMARK(BM_FloatMedian21)->Apply(tiers);
BENCHMARK(BM_ByteMedian3)->Apply(tiers);
BENCHMARK(BM_Box5)->Apply(tiers);
BENCHMARK(BM_Binomial5)->Apply(tiers);
