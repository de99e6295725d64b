// Lossless WebP encoding speed and size on two 2000 x 1500 RGB images: a
// photograph-like one (shading, texture, noise) and a screenshot-like one
// (flat panels, text-like glyph rows, a few gradients and icons). The peer is
// `cwebp -lossless` at its default effort, run as a process on the same
// pixels written as PPM at start-up; its start-up (the same command on a
// 1 x 1 PPM) is timed separately and subtracted in the "minus start-up"
// rows. Needs cwebp (the webp package) for the peer; without it those skip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "codecs/webp/encode/mod.hpp"

#include "bench_data.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace mavrel::codecs;

constexpr std::uint32_t kWidth = 2000;
constexpr std::uint32_t kHeight = 1500;

Bytes screenshot_like_rgb(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t{w} * h * 3);
  std::mt19937 rng(9);
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 3;
    p[0] = r;
    p[1] = g;
    p[2] = b;
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      if (y < 40) put(x, y, 40, 44, 52);                         // title bar
      else if (x < 260) put(x, y, 236, 238, 242);                // side panel
      else put(x, y, 255, 255, 255);                             // page
    }
  // A gradient banner and a few icons.
  for (std::uint32_t y = 60; y < 180; ++y)
    for (std::uint32_t x = 300; x < 1900; ++x)
      put(x, y, static_cast<std::uint8_t>(x * 255 / 2000), static_cast<std::uint8_t>(100 + y / 2), 200);
  for (int icon = 0; icon < 20; ++icon)
    for (std::uint32_t y = 0; y < 32; ++y)
      for (std::uint32_t x = 0; x < 32; ++x) {
        const std::uint32_t cx = 20 + (x), cy = 60 + icon * 50 + y;
        const bool ring = ((x - 16) * (x - 16) + (y - 16) * (y - 16)) < 200;
        if (ring) put(cx, cy, static_cast<std::uint8_t>(icon * 12), 90, static_cast<std::uint8_t>(255 - icon * 12));
      }
  // Rows of text-like glyphs: random short strokes on the page, antialiased edges.
  for (std::uint32_t line = 0; line < 60; ++line) {
    const std::uint32_t base = 220 + line * 21;
    if (base + 14 >= h) break;
    std::uint32_t x = 300;
    while (x + 12 < 1900) {
      const std::uint32_t glyph = rng() % 40;
      if (glyph < 6) {
        x += 8;  // space
        continue;
      }
      for (std::uint32_t gy = 0; gy < 12; ++gy)
        for (std::uint32_t gx = 0; gx < 7; ++gx) {
          const bool on = ((glyph * 2654435761u) >> ((gy * 7 + gx) % 29)) & 1;
          if (!on) continue;
          const std::uint8_t v = (gx == 0 || gx == 6) ? 140 : 20;
          put(x + gx, base + gy, v, v, v);
        }
      x += 9;
    }
  }
  return px;
}

DecodedImage rgb_image(Bytes pixels) {
  DecodedImage d;
  d.width = kWidth;
  d.height = kHeight;
  d.layout = PixelLayout::Rgb8;
  d.color_type = CodecColorType::Rgb8;
  d.pixels = std::move(pixels);
  return d;
}

const DecodedImage& photo() {
  static const DecodedImage img = rgb_image(mavrel::bench::photo_like_rgb(kWidth, kHeight));
  return img;
}
const DecodedImage& screenshot() {
  static const DecodedImage img = rgb_image(screenshot_like_rgb(kWidth, kHeight));
  return img;
}

bool have_cwebp() { return std::system("command -v cwebp >/dev/null 2>&1") == 0; }

const std::string& temp_dir() {
  static const std::string dir = mavrel::bench::make_temp_dir("webpll");
  return dir;
}

std::string write_ppm(const std::string& name, std::uint32_t w, std::uint32_t h, const Bytes& px) {
  const std::string p = temp_dir() + "/" + name + ".ppm";
  mavrel::bench::write_ppm(p, w, h, px);
  return p;
}

void encode(benchmark::State& state, const DecodedImage& img) {
  WebpEncodeOptions options;
  options.lossless = true;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = webp::encode_webp(img, options, nullptr);
    if (!encoded) {
      state.SkipWithError(encoded.error().debug().c_str());
      return;
    }
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded->data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The fastest of a few runs of `cmd`, in seconds.
double fastest_run(const std::string& cmd, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void cwebp(benchmark::State& state, const std::string& name, const DecodedImage& img) {
  if (!have_cwebp() || temp_dir().empty()) {
    state.SkipWithError("cwebp not available");
    return;
  }
  static const double startup = [] {
    const std::string tiny = write_ppm("tiny", 1, 1, Bytes{1, 2, 3});
    return fastest_run("cwebp -quiet -lossless " + tiny + " -o " + temp_dir() + "/tiny.webp", 5);
  }();
  const std::string in = write_ppm(name, img.width, img.height, img.pixels);
  const std::string out = temp_dir() + "/" + name + ".webp";
  const std::string cmd = "cwebp -quiet -lossless " + in + " -o " + out;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cwebp failed");
      return;
    }
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(std::max(t - startup, 0.0));
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(out));
  state.counters["startup_ms"] = startup * 1000;
}

void BM_WebpLosslessPhoto(benchmark::State& state) { encode(state, photo()); }
void BM_WebpLosslessScreenshot(benchmark::State& state) { encode(state, screenshot()); }
void BM_CwebpLosslessPhotoMinusStartup(benchmark::State& state) { cwebp(state, "photo", photo()); }
void BM_CwebpLosslessScreenshotMinusStartup(benchmark::State& state) { cwebp(state, "screen", screenshot()); }

BENCHMARK(BM_WebpLosslessPhoto)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CwebpLosslessPhotoMinusStartup)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_WebpLosslessScreenshot)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CwebpLosslessScreenshotMinusStartup)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
