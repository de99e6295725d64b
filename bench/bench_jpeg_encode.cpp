// JPEG encoding speed on a 4000 x 3000 RGB image at quality 75 with 4:2:0
// sampling, baseline and progressive, from generated pixels (smooth shading,
// edges and fine texture, roughly like a photograph). For comparison the same
// pixels, written as a PPM file at start-up, are encoded by `cjpeg -dct int`
// (process start-up and reading the PPM included, output discarded). Needs
// cjpeg (libjpeg-turbo-progs) for the comparison; without it those skip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "codecs/jpeg/encode/mod.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace mavrel::codecs;

constexpr std::uint32_t kWidth = 4000;
constexpr std::uint32_t kHeight = 3000;

Bytes make_pixels() {
  Bytes px(std::size_t{kWidth} * kHeight * 3);
  std::uint32_t state = 12345;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      state = state * 1664525u + 1013904223u;
      const double fx = x / static_cast<double>(kWidth);
      const double fy = y / static_cast<double>(kHeight);
      const double shade = 0.5 + 0.35 * std::sin(6.0 * fx + 2.0 * fy) * std::cos(4.0 * fy - fx);
      const double ring = std::sin(std::hypot(x - 1800.0, y - 1300.0) / 23.0);
      const int texture = static_cast<int>((state >> 26) & 15) - 8;
      const bool edge = ((x / 211) + (y / 157)) % 5 == 0;
      for (int c = 0; c < 3; ++c) {
        double v = 255.0 * shade + 30.0 * ring * (c + 1) / 3.0 + texture + (edge ? 60.0 : 0.0);
        v += 20.0 * std::sin((x + 37.0 * c) / 17.0);
        px[(std::size_t{y} * kWidth + x) * 3 + static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
      }
    }
  }
  return px;
}

const DecodedImage& image() {
  static const DecodedImage img = [] {
    DecodedImage d;
    d.width = kWidth;
    d.height = kHeight;
    d.layout = PixelLayout::Rgb8;
    d.color_type = CodecColorType::Rgb8;
    d.pixels = make_pixels();
    return d;
  }();
  return img;
}

std::string g_temp_dir;  // removed at exit

// The PPM for cjpeg, or "" when cjpeg is missing.
const std::string& ppm_path() {
  static const std::string path = [] {
    if (std::system("command -v cjpeg >/dev/null 2>&1") != 0) return std::string();
    std::string pattern = (std::filesystem::temp_directory_path() / "mavrel-bench-jpegenc-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return std::string();
    g_temp_dir = pattern;
    const std::string p = pattern + "/in.ppm";
    std::ofstream f(p, std::ios::binary);
    const std::string header = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
    f << header;
    const Bytes& px = image().pixels;
    f.write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
    return p;
  }();
  return path;
}

void encode(benchmark::State& state, const jpeg::JpegEncodeOptions& options) {
  const DecodedImage& img = image();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = jpeg::encode_jpeg(img, options, nullptr);
    if (!encoded) {
      state.SkipWithError(encoded.error().debug().c_str());
      return;
    }
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded->data());
  }
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void cjpeg(benchmark::State& state, const std::string& options) {
  if (ppm_path().empty()) {
    state.SkipWithError("cjpeg not available");
    return;
  }
  const std::string out = g_temp_dir + "/out.jpg";
  const std::string cmd = "cjpeg -dct int " + options + " -outfile " + out + " " + ppm_path();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cjpeg failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(out));
}

void BM_JpegEncodeBaseline420(benchmark::State& state) {
  jpeg::JpegEncodeOptions options;  // the save defaults: quality 75, 4:2:0, baseline
  encode(state, options);
}

void BM_JpegEncodeProgressive420(benchmark::State& state) {
  jpeg::JpegEncodeOptions options;
  options.progressive = true;
  encode(state, options);
}

void BM_CjpegBaseline420(benchmark::State& state) { cjpeg(state, "-quality 75 -sample 2x2"); }
void BM_CjpegProgressive420(benchmark::State& state) { cjpeg(state, "-quality 75 -sample 2x2 -progressive"); }

BENCHMARK(BM_JpegEncodeBaseline420)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CjpegBaseline420)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_JpegEncodeProgressive420)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CjpegProgressive420)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// The temporary files go when the process ends.
struct Cleanup {
  ~Cleanup() {
    if (!g_temp_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(g_temp_dir, ec);
    }
  }
} cleanup;

}  // namespace
