// The geometry kernel families with each twin forced (scalar, 128-bit, AVX2,
// AVX-512) through the CPU executors on the same 4000 × 3000 input: nearest
// gathers (x2 and 1/4), the double-precision passes (F bilinear 1/4, I;16
// bilinear 1/2 and 1/4), the block averages (8-bit RGB 2 × 2, F 3 × 3), the
// quarter turns and mirrors (Transpose of RGB, L and I;16, Mirror), and the
// nearest warps (Rotate 30°, perspective). A twin above the processor's tier
// is skipped. The pool's worker count is read once per process: run with
// MAVREL_NUM_THREADS=1 for the single-worker figures. Counters give output
// megapixels per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/geometry_transpose.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/rotate.hpp"
#include "compute/pool_cpu/ops/transform.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"
#include "support/pool.hpp"
#include "support/simd_targets.hpp"

namespace {

using mavrel::compute::ImageOp;
using mavrel::compute::ResampleFilter;
using mavrel::compute::TransformMethod;
using mavrel::compute::TransposeMethod;
using mavrel::raster::DynamicImage;
using mavrel::support::SimdTier;
namespace pool_cpu = mavrel::compute::pool_cpu;
namespace raster = mavrel::raster;

// Both sides divide by 2 and 4, so the 1/2 and 1/4 resizes come out whole (2000 × 1500 and 1000 ×
// 750). 4000 = 3 · 1333 + 1, so the 3 × 3 reduction has one input column left over.
constexpr std::uint32_t kWidth = 4000;
constexpr std::uint32_t kHeight = 3000;

// Linear congruential step modulo 2^32 through unsigned wraparound, so a seed gives the same
// pixels on every run. The low bits repeat quickly (bit 0 just flips at each step), which is why
// callers shift down and keep the high bits.
std::uint32_t next(std::uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s;
}

// The samples start uninitialised, so the loop must write each byte before the buffer is moved
// into the image. The seed is a by-value copy that next() advances.
DynamicImage bytes_image(std::size_t channels, std::uint32_t seed) {
  raster::Samples<std::uint8_t> bytes = raster::uninit_samples<std::uint8_t>(std::size_t{kWidth} * kHeight * channels);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(next(seed) >> 24);
  return std::move(*raster::raw_bytes_to_image(kWidth, kHeight, std::move(bytes), channels, false));
}

// "F" samples in the four bytes of an ImageRgba8 pixel.
DynamicImage float_image() {
  raster::Samples<std::uint8_t> bytes = raster::uninit_samples<std::uint8_t>(std::size_t{kWidth} * kHeight * 4);
  std::uint32_t s = 5;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    // The shift leaves 24 bits, which a float holds exactly; the result lies in [-128, 128). For
    // example 0x800000 = 8388608 gives 128 - 128 = 0. Random raw bytes would instead include NaNs
    // and infinities.
    const float v = static_cast<float>(next(s) >> 8) / 65536.0f - 128.0f;
    // memcpy stores the float's bytes in host order without accessing the byte buffer through a
    // float pointer.
    std::memcpy(&bytes[i], &v, 4);
  }
  return std::move(*raster::raw_bytes_to_image(kWidth, kHeight, std::move(bytes), 4, false));
}

DynamicImage grey16_image() {
  raster::L16Buffer b = raster::L16Buffer::uninit(kWidth, kHeight);
  // The buffer is moved into the image first and filled through its byte view, two draws per
  // 16-bit sample. The fill has to finish before the image is returned, as uninit left the samples
  // unset.
  DynamicImage image(std::move(b));
  std::uint32_t s = 7;
  for (auto& byte : image.as_bytes_mut()) byte = static_cast<std::uint8_t>(next(s) >> 24);
  return image;
}

// Built on first call and then shared read-only, so a filtered run pays only for the inputs it
// uses. The call is an argument of run(), which puts the construction before the timed loop.
const DynamicImage& grey() {
  static const DynamicImage image = bytes_image(1, 1);
  return image;
}
const DynamicImage& rgb() {
  static const DynamicImage image = bytes_image(3, 2);
  return image;
}
const DynamicImage& rgba() {
  static const DynamicImage image = bytes_image(4, 3);
  return image;
}
const DynamicImage& floats() {
  static const DynamicImage image = float_image();
  return image;
}
const DynamicImage& grey16() {
  static const DynamicImage image = grey16_image();
  return image;
}

// Fields not set here keep the defaults of ImageOp::Resize.
ImageOp resize(ResampleFilter f, std::uint32_t w, std::uint32_t h) {
  ImageOp::Resize r;
  r.resample = f;
  r.width = w;
  r.height = h;
  return ImageOp(r);
}

ImageOp rotate_nearest(double angle) {
  ImageOp::Rotate r;
  r.resample = ResampleFilter::Nearest;
  r.nearest = true;
  r.angle = angle;
  return ImageOp(r);
}

ImageOp perspective() {
  ImageOp::Transform t;
  t.resample = ResampleFilter::Nearest;
  t.method = TransformMethod::Perspective;
  t.fillcolor = 0;
  // The output keeps the input's size, so each pass yields 12 megapixels.
  t.width = kWidth;
  t.height = kHeight;
  t.data = std::make_shared<const std::vector<double>>(
      std::vector<double>{0.9, 0.05, 30.0, -0.04, 0.95, 40.0, 0.00001, 0.00002});
  return ImageOp(t);
}

// Arg 0: the tier of the twin forced (1 the 128-bit one).
SimdTier tier_of(std::int64_t arg) {
  switch (arg) {
    case 0:
      return SimdTier::Scalar;
    case 1:
      return SimdTier::Sse41;
    case 2:
      return SimdTier::Avx2;
    // Also takes in any argument above 3 or below 0; the registrations pass 0 to 3.
    default:
      return SimdTier::Avx512;
  }
}

// Shared body of all the benchmarks: picks the tier from argument 0, then times the executor
// alone, with input and op already built. Each iteration makes a fresh result, so allocating and
// freeing the output is part of the time.
void run(benchmark::State& state, pool_cpu::CpuExecutor executor, const DynamicImage& in, const ImageOp& op,
         const char* mode) {
  const SimdTier tier = tier_of(state.range(0));
  // Relies on SimdTier's enumerators rising from scalar to AVX-512. It must come before the cap,
  // since a cap cannot add instructions the processor lacks.
  if (tier > mavrel::support::detected_tier()) {
    state.SkipWithError("twin above this processor's tier");
    return;
  }
  // Has to stay a named local: it must live through the loop so that each executor call runs under
  // the cap.
  const mavrel::support::ScopedTierCap cap(tier);
  std::uint64_t pixels = 0;
  for (auto _ : state) {
    auto out = executor(in, op, mode);
    if (!out) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("executor failed");
      break;
    }
    // Taken from the result rather than the op, so the same code serves resizes, reductions and
    // turns: 48 megapixels for the x2 resize, 0.75 for the 1/4 one. Widened to 64 bits before
    // multiplying.
    pixels = std::uint64_t{out->width()} * out->height();
    benchmark::DoNotOptimize(out->as_bytes().data());
  }
  state.SetLabel(std::string(mavrel::support::tier_name(tier)));
  state.counters["workers"] = static_cast<double>(mavrel::support::worker_count());
  // The library multiplies this per-iteration figure by the iteration count and divides by the
  // elapsed time: 48 megapixels over 10 iterations in 2 s reports 240.
  state.counters["out_MP/s"] =
      benchmark::Counter(static_cast<double>(pixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_NearestUpL(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_resize, grey(), resize(ResampleFilter::Nearest, kWidth * 2, kHeight * 2), "L");
}
void BM_NearestUpRgb(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_resize, rgb(), resize(ResampleFilter::Nearest, kWidth * 2, kHeight * 2), "RGB");
}
void BM_NearestQuarterRgb(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_resize, rgb(), resize(ResampleFilter::Nearest, kWidth / 4, kHeight / 4), "RGB");
}
void BM_NearestQuarterL(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_resize, grey(), resize(ResampleFilter::Nearest, kWidth / 4, kHeight / 4), "L");
}
// The input is stored as four-channel bytes like rgba(), so the mode string "F" is what tells the
// executor to read each pixel as one float.
void BM_FloatBilinearQuarter(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_resize, floats(), resize(ResampleFilter::Bilinear, kWidth / 4, kHeight / 4), "F");
}
void BM_Grey16BilinearHalf(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_resize, grey16(), resize(ResampleFilter::Bilinear, kWidth / 2, kHeight / 2), "I;16");
}
void BM_Grey16BilinearQuarter(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_resize, grey16(), resize(ResampleFilter::Bilinear, kWidth / 4, kHeight / 4), "I;16");
}
void BM_ReduceRgb2x2(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_reduce, rgb(), ImageOp(ImageOp::Reduce{2, 2}), "RGB");
}
void BM_ReduceFloat3x3(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_reduce, floats(), ImageOp(ImageOp::Reduce{3, 3}), "F");
}
// The output is 3000 × 4000, so the pixel count matches the input's.
void BM_TransposeRgb(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_transpose, rgb(), ImageOp(ImageOp::Transpose{TransposeMethod::Transpose}), "RGB");
}
void BM_TransposeL(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_transpose, grey(), ImageOp(ImageOp::Transpose{TransposeMethod::Transpose}), "L");
}
void BM_TransposeGrey16(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_transpose, grey16(), ImageOp(ImageOp::Transpose{TransposeMethod::Transpose}), "I;16");
}
void BM_MirrorRgba(benchmark::State& s) {
  run(s, pool_cpu::op_imageops_mirror, rgba(), ImageOp(ImageOp::Mirror{}), "RGBA");
}
void BM_RotateNearestRgba(benchmark::State& s) {
  run(s, pool_cpu::op_geometry_rotate, rgba(), rotate_nearest(30.0), "RGBA");
}
void BM_PerspectiveNearestRgb(benchmark::State& s) {
  run(s, pool_cpu::op_effects_transform, rgb(), perspective(), "RGB");
}

// DenseRange(0, 3) registers each benchmark four times, once per tier_of argument. Wall time is
// needed because work done on pool workers does not show in the calling thread's CPU time.
#define TWINS(bm) BENCHMARK(bm)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()
// Registers BM_NearestUpL/0 to /3, so a name filter on the suffix /2 picks the AVX2 twin.
TWINS(BM_NearestUpL);
TWINS(BM_NearestUpRgb);
TWINS(BM_NearestQuarterRgb);
TWINS(BM_NearestQuarterL);
TWINS(BM_FloatBilinearQuarter);
TWINS(BM_Grey16BilinearHalf);
TWINS(BM_Grey16BilinearQuarter);
TWINS(BM_ReduceRgb2x2);
TWINS(BM_ReduceFloat3x3);
TWINS(BM_TransposeRgb);
TWINS(BM_TransposeL);
TWINS(BM_TransposeGrey16);
TWINS(BM_MirrorRgba);
TWINS(BM_RotateNearestRgba);
TWINS(BM_PerspectiveNearestRgb);

}  // namespace
