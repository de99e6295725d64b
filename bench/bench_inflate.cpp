// Inflating a ~50 MB PNG-like zlib stream: filtered RGB rows of a synthetic
// photograph-like image (gradients, texture, noise and flat areas),
// compressed once by Python's zlib module at level 6.
//
// The compressed stream is kept at $TMPDIR/mavrel_bench_inflate.zlib (default
// /tmp) so that the same file can be timed with
//   python3 -m timeit -s 'import zlib; d = open("/tmp/mavrel_bench_inflate.zlib", "rb").read()' 'zlib.decompress(d)'
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "codecs/compression/deflate.hpp"
#include "codecs/limits.hpp"

namespace {

using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using mavrel::codecs::compression::inflate_zlib;

constexpr int kWidth = 4096;
constexpr int kHeight = 4096;
constexpr int kChannels = 3;

std::vector<std::uint8_t> png_like_rows() {
  const std::size_t stride = std::size_t{kWidth} * kChannels;
  std::vector<std::uint8_t> image(stride * kHeight);
  std::uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 29);  // 0..7
  };
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool flat = ((x / 512) + (y / 512)) % 5 == 0;
      for (int c = 0; c < kChannels; ++c) {
        double v = 128 + 60 * std::sin((x * (c + 1)) / 700.0) * std::cos(y / 900.0) + (x + 2 * y) / 64.0;
        v += 10 * std::sin(x / 9.0 + c) * std::sin(y / 13.0);
        int value = static_cast<int>(v);
        if (!flat) value += noise();
        image[y * stride + std::size_t(x) * kChannels + c] = static_cast<std::uint8_t>(value & 0xFF);
      }
    }
  }
  // Each row gets the filter (None, Sub, Up, Average, Paeth) with the smallest
  // sum of absolute residuals, as PNG writers usually choose.
  std::vector<std::uint8_t> out;
  out.reserve((stride + 1) * kHeight);
  std::vector<std::uint8_t> zero(stride, 0), candidate(stride), best(stride);
  for (int y = 0; y < kHeight; ++y) {
    const std::uint8_t* row = &image[y * stride];
    const std::uint8_t* up = y ? &image[(y - 1) * stride] : zero.data();
    long best_sum = std::numeric_limits<long>::max();
    int best_filter = 0;
    for (int f = 0; f < 5; ++f) {
      long sum = 0;
      for (std::size_t i = 0; i < stride; ++i) {
        const int a = i >= kChannels ? row[i - kChannels] : 0;
        const int b = up[i];
        const int c = i >= kChannels ? up[i - kChannels] : 0;
        int pred = 0;
        if (f == 1) pred = a;
        if (f == 2) pred = b;
        if (f == 3) pred = (a + b) / 2;
        if (f == 4) {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        }
        candidate[i] = static_cast<std::uint8_t>(row[i] - pred);
        sum += std::abs(static_cast<std::int8_t>(candidate[i]));
      }
      if (sum < best_sum) {
        best_sum = sum;
        best_filter = f;
        best.swap(candidate);
      }
    }
    out.push_back(static_cast<std::uint8_t>(best_filter));
    out.insert(out.end(), best.begin(), best.end());
  }
  return out;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::vector<std::uint8_t> data;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::uint8_t buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
  }
  return data;
}

struct Input {
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> compressed;
};

const Input& input() {
  static const Input in = [] {
    Input i;
    i.raw = png_like_rows();
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    const std::string raw_path = dir + "/mavrel_bench_inflate.raw";
    const std::string z_path = dir + "/mavrel_bench_inflate.zlib";
    if (FILE* f = std::fopen(raw_path.c_str(), "wb")) {
      std::fwrite(i.raw.data(), 1, i.raw.size(), f);
      std::fclose(f);
    }
    const std::string command = "/usr/bin/python3 -c 'import sys, zlib; open(sys.argv[2], \"wb\").write("
                                "zlib.compress(open(sys.argv[1], \"rb\").read(), 6))' " +
                                raw_path + " " + z_path;
    if (std::system(command.c_str()) == 0) i.compressed = read_file(z_path);
    std::remove(raw_path.c_str());
    return i;
  }();
  return in;
}

void run(benchmark::State& state, bool with_controller) {
  const Input& in = input();
  if (in.compressed.empty()) {
    state.SkipWithError("compressing the input with /usr/bin/python3 failed");
    return;
  }
  for (auto _ : state) {
    std::optional<LimitsController> controller;
    if (with_controller)
      controller = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::DecodeWorkUnits);
    auto out = inflate_zlib(in.compressed, in.raw.size(), controller ? &*controller : nullptr);
    if (!out || out->truncated || out->data.size() != in.raw.size()) {
      state.SkipWithError("inflate failed");
      return;
    }
    benchmark::DoNotOptimize(out->data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.raw.size()));
  state.counters["compressed_MB"] = static_cast<double>(in.compressed.size()) / 1e6;
  state.counters["raw_MB"] = static_cast<double>(in.raw.size()) / 1e6;
}

void BM_InflatePngLike(benchmark::State& state) { run(state, false); }
void BM_InflatePngLikeWithController(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_InflatePngLike)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InflatePngLikeWithController)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
