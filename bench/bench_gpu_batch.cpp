// The batch path of the GPU back end beside the CPU executor in one run, on
// a 4000 × 3000 RGB image: a bicubic halving, a Gaussian blur of radius 2 and
// one Eval (a point table), each through gpu_batch_submit (upload into the
// working set, the batch, the readback) and through the CPU executor's
// pipeline. The GPU figures count the pipelines compiled after the first
// (warm-up) batch: "compiles" must stay 0, a second identical batch compiles
// no pipeline. Run once as is (all workers) and once with
// MAVREL_NUM_THREADS=1 for the one-worker figures; the device is the
// software one (llvmpipe), whose threads are its own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"
#include "compute/pool_gpu/run/submit.hpp"
#include "compute/pool_gpu/runtime/context.hpp"
#include "compute/pool_gpu/runtime/pools.hpp"
#include "compute/pool_gpu/runtime/waits.hpp"
#include "raster/dynamic.hpp"
#include "support/log.hpp"
#include "support/pool.hpp"

namespace {

using mavrel::compute::ImageOp;
using mavrel::compute::ResampleFilter;
using mavrel::raster::DynamicImage;
namespace gpu = mavrel::compute::pool_gpu;

constexpr std::uint32_t kWidth = 4000;
constexpr std::uint32_t kHeight = 3000;
constexpr std::uint32_t kRgbTransport = 2;

// The test card of bench_resize: gradients, sharp edges and some noise.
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

// The transport words of the source: r, g, b, 255 per pixel.
const std::vector<std::uint32_t>& source_words() {
  static const std::vector<std::uint32_t> words = [] {
    const auto bytes = source().as_bytes();
    std::vector<std::uint32_t> w(std::size_t{kWidth} * kHeight);
    for (std::size_t i = 0; i < w.size(); ++i) {
      w[i] = bytes[3 * i] | std::uint32_t{bytes[3 * i + 1]} << 8 | std::uint32_t{bytes[3 * i + 2]} << 16 | 0xFF000000u;
    }
    return w;
  }();
  return words;
}

std::vector<ImageOp> halving() { return {ImageOp(ImageOp::Resize{ResampleFilter::Bicubic, kWidth / 2, kHeight / 2})}; }
std::vector<ImageOp> blur() { return {ImageOp(ImageOp::GaussianBlur{2.0f})}; }
std::vector<ImageOp> eval() {
  std::vector<std::uint8_t> table(3 * 256);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(255 - (i % 256) / 2 - i / 256);
  return {ImageOp(ImageOp::Eval{std::make_shared<const std::vector<std::uint8_t>>(std::move(table))})};
}

std::atomic<int> compiles{0};
void count_compiles(std::string_view, mavrel::support::LogLevel, std::string_view message) {
  if (message.starts_with("[GPU] compiling shader on first use")) compiles.fetch_add(1);
}

// One batch through gpu_batch_submit: the upload, the batch and the readback.
bool gpu_batch(gpu::GpuContext& ctx, const std::vector<ImageOp>& ops, std::uint64_t& read) {
  std::vector<gpu::GpuAuxInputs> aux;
  for (const ImageOp& op : ops) {
    auto entry = gpu::prepare_op_aux_inputs(op, kWidth, kHeight, nullptr);
    if (!entry) return false;
    aux.push_back(std::move(*entry));
  }
  auto set = gpu::acquire_working_buffers(ctx, kWidth * kHeight);
  if (!set) return false;
  const auto& words = source_words();
  gpu::queue_write(ctx, set->buf_a, 0,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(words.data()), words.size() * 4));
  auto result = gpu::gpu_batch_submit(ctx, ops, aux, kWidth, kHeight, kRgbTransport, {}, {}, std::nullopt,
                                      std::nullopt, *set);
  bool ok = result.has_value();
  if (ok) {
    const std::uint64_t bytes = (result->readback_bytes + 3) / 4 * 4;
    const gpu::GpuBuffer& from = result->readback_staging ? result->readback_staging->buffer
                                                          : (result->final_in_a ? set->buf_a : set->buf_b);
    auto data = gpu::read_mapped_buffer(ctx, bytes, from);
    ok = data.has_value();
    if (ok) read = data->size();
    if (result->readback_staging) gpu::release_staging_buffer(ctx, std::move(*result->readback_staging));
  }
  gpu::release_working_buffers(ctx, std::move(*set));
  return ok;
}

void run_gpu(benchmark::State& state, const std::vector<ImageOp>& ops) {
  auto ctx = gpu::gpu_context();
  if (!ctx) {
    state.SkipWithError("no GPU context");
    return;
  }
  std::uint64_t read = 0;
  if (!gpu_batch(**ctx, ops, read)) {  // warm-up: compiles the batch's pipelines
    state.SkipWithError("GPU batch failed");
    return;
  }
  mavrel::support::set_log_sink(&count_compiles, mavrel::support::LogLevel::Debug);
  compiles = 0;
  for (auto _ : state) {
    if (!gpu_batch(**ctx, ops, read)) {
      state.SkipWithError("GPU batch failed");
      break;
    }
    benchmark::DoNotOptimize(read);
  }
  mavrel::support::set_log_sink(nullptr, mavrel::support::LogLevel::Off);
  state.counters["compiles"] = compiles.load();
  state.counters["threads"] = static_cast<double>(mavrel::support::worker_count());
  state.counters["MP/s"] =
      benchmark::Counter(double{kWidth} * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void run_cpu(benchmark::State& state, const std::vector<ImageOp>& ops) {
  const DynamicImage& src = source();
  for (auto _ : state) {
    auto out = mavrel::compute::pool_cpu::run_cpu_pipeline(ops, src, std::nullopt);
    if (!out) {
      state.SkipWithError("CPU pipeline failed");
      break;
    }
    benchmark::DoNotOptimize(out->as_bytes().data());
  }
  state.counters["threads"] = static_cast<double>(mavrel::support::worker_count());
  state.counters["MP/s"] =
      benchmark::Counter(double{kWidth} * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GpuBicubicHalving(benchmark::State& state) { run_gpu(state, halving()); }
void BM_CpuBicubicHalving(benchmark::State& state) { run_cpu(state, halving()); }
void BM_GpuGaussianBlur2(benchmark::State& state) { run_gpu(state, blur()); }
void BM_CpuGaussianBlur2(benchmark::State& state) { run_cpu(state, blur()); }
void BM_GpuEval(benchmark::State& state) { run_gpu(state, eval()); }
void BM_CpuEval(benchmark::State& state) { run_cpu(state, eval()); }

}  // namespace

BENCHMARK(BM_GpuBicubicHalving)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CpuBicubicHalving)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GpuGaussianBlur2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CpuGaussianBlur2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GpuEval)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CpuEval)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
