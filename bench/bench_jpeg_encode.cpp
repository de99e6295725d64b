// JPEG encoding speed on a 4000 x 3000 RGB image at quality 75 with 4:2:0
// sampling, baseline and progressive, from generated pixels (smooth shading,
// edges and fine texture, roughly like a photograph). For comparison the same
// pixels, written as a PPM file at start-up, are encoded by `cjpeg -dct int`
// (process start-up and reading the PPM included, output discarded). Needs
// cjpeg (libjpeg-turbo-progs) for the comparison; without it those skip.
#include <benchmark/benchmark.h>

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

#include "bench_data.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace mavrel::codecs;

constexpr std::uint32_t kWidth = 4000;
constexpr std::uint32_t kHeight = 3000;

const DecodedImage& image() {
  static const DecodedImage img = [] {
    DecodedImage d;
    d.width = kWidth;
    d.height = kHeight;
    d.layout = PixelLayout::Rgb8;
    d.color_type = CodecColorType::Rgb8;
    d.pixels = mavrel::bench::photo_like_rgb(kWidth, kHeight);
    return d;
  }();
  return img;
}

// The PPM for cjpeg, or "" when cjpeg is missing.
const std::string& ppm_path() {
  static const std::string path = [] {
    if (std::system("command -v cjpeg >/dev/null 2>&1") != 0) return std::string();
    const std::string dir = mavrel::bench::make_temp_dir("jpegenc");
    if (dir.empty()) return std::string();
    const std::string p = dir + "/in.ppm";
    mavrel::bench::write_ppm(p, kWidth, kHeight, image().pixels);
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
  const std::string out = std::filesystem::path(ppm_path()).parent_path().string() + "/out.jpg";
  const std::string cmd = "cjpeg -dct int " + options + " -outfile " + out + " " + ppm_path();
  if (!mavrel::bench::time_command(state, cmd, "cjpeg failed")) return;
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

}  // namespace
