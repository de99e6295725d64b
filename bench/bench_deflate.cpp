// The zlib compressor at levels 6 and 1 on about 50 MB of PNG-like filtered
// scanlines (a synthetic RGB image with gradients, flat areas, text-like
// detail and noise, each row filtered with Sub, Up or Paeth and prefixed with
// its filter byte). The data is made deterministically here; set
// MAVREL_DEFLATE_BENCH_DATA to a path to also write it there, so that other
// compressors can be timed on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "codecs/compression/deflate.hpp"

namespace {

constexpr std::size_t kWidth = 4000;
constexpr std::size_t kHeight = 4200;
constexpr std::size_t kRow = kWidth * 3 + 1;

std::uint32_t next(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

std::vector<std::uint8_t> make_rows() {
  std::uint32_t rng = 12345;
  const std::size_t stride = kWidth * 3;
  std::vector<std::uint8_t> prev(stride, 0), cur(stride), out;
  out.reserve(kRow * kHeight);
  for (std::size_t y = 0; y < kHeight; ++y) {
    for (std::size_t x = 0; x < kWidth; ++x) {
      const std::size_t region = (x / 500 + y / 700 * 3) % 6;
      std::uint8_t r, g, b;
      switch (region) {
        case 0:  // flat colour
          r = 240, g = 240, b = 235;
          break;
        case 1:  // horizontal gradient
          r = static_cast<std::uint8_t>(x / 16), g = static_cast<std::uint8_t>(y / 20), b = 128;
          break;
        case 2: {  // photo-like: smooth field plus noise
          const std::uint32_t n = next(rng) % 9;
          r = static_cast<std::uint8_t>((x + y) / 12 + n);
          g = static_cast<std::uint8_t>((x * 3 + y) / 40 + n);
          b = static_cast<std::uint8_t>((y * 2) / 30 + (n >> 1));
          break;
        }
        case 3: {  // text-like: dark glyph strokes on white
          const bool ink = ((x / 3) * 7 + (y / 5) * 13) % 17 < 3 && (y % 24) < 16;
          r = g = b = ink ? 20 : 250;
          break;
        }
        case 4: {  // texture: repeating tile
          const std::uint8_t t = static_cast<std::uint8_t>(((x & 31) ^ (y & 31)) * 6);
          r = t, g = static_cast<std::uint8_t>(t / 2), b = static_cast<std::uint8_t>(255 - t);
          break;
        }
        default: {  // heavy noise
          const std::uint32_t n = next(rng);
          r = static_cast<std::uint8_t>(n), g = static_cast<std::uint8_t>(n >> 8), b = static_cast<std::uint8_t>(n >> 16);
          break;
        }
      }
      cur[3 * x] = r, cur[3 * x + 1] = g, cur[3 * x + 2] = b;
    }
    const std::uint8_t filter = static_cast<std::uint8_t>(y % 3 == 0 ? 1 : y % 3 == 1 ? 2 : 4);
    out.push_back(filter);
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= 3 ? cur[i - 3] : 0, up = prev[i], c = i >= 3 ? prev[i - 3] : 0;
      int pred = filter == 1 ? a : up;
      if (filter == 4) {
        const int p = a + up - c, pa = std::abs(p - a), pb = std::abs(p - up), pc = std::abs(p - c);
        pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? up : c);
      }
      out.push_back(static_cast<std::uint8_t>(cur[i] - pred));
    }
    prev.swap(cur);
  }
  return out;
}

const std::vector<std::uint8_t>& rows() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d = make_rows();
    if (const char* path = std::getenv("MAVREL_DEFLATE_BENCH_DATA")) {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    }
    return d;
  }();
  return data;
}

void run_level(benchmark::State& state, std::uint8_t level) {
  const auto& data = rows();
  std::size_t out = 0;
  for (auto _ : state) {
    auto z = mavrel::codecs::compression::deflate_zlib(data, kRow, kHeight, level, nullptr);
    if (!z) state.SkipWithError("compression failed");
    out = z ? z->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["input_MB"] = static_cast<double>(data.size()) / 1e6;
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(data.size());
}

void BM_DeflateLevel6(benchmark::State& state) { run_level(state, 6); }
void BM_DeflateLevel1(benchmark::State& state) { run_level(state, 1); }

BENCHMARK(BM_DeflateLevel6)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DeflateLevel1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
