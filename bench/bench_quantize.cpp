// Quantizing a 2000 × 2000 photo-like image (smooth gradients with a
// texture) to 256 colours by each method.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ops/convert/helpers.hpp"
#include "ops/convert/quantize.hpp"

namespace {

using mavrel::image::CoreImage;

// Measures colour quantization on one synthetic picture, built on the first call and then kept for
// later runs. Each channel follows its own sine or cosine gradient, and one noise value per pixel
// shifts all three together. BM_Quantize fetches the picture before its loop, so the timings cover
// quantize_image and not the setup, with one benchmark per method number.
const CoreImage& photo() {
  static const CoreImage image = [] {
    constexpr std::uint32_t w = 2000, h = 2000;
    mavrel::raster::Samples<std::uint8_t> s = mavrel::raster::zeroed_samples<std::uint8_t>(std::size_t{w} * h * 3);
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int noise = static_cast<int>(seed >> 28) - 8;
        const double fx = x / double(w), fy = y / double(h);
        const int r = static_cast<int>(255 * (0.5 + 0.5 * std::sin(6.0 * fx + 2.0 * fy))) + noise;
        const int g = static_cast<int>(255 * fy * (1.0 - 0.3 * std::cos(9.0 * fx))) + noise;
        const int b = static_cast<int>(255 * (0.5 + 0.5 * std::cos(4.0 * fy - 3.0 * fx))) + noise;
        std::uint8_t* p = &s[(std::size_t{y} * w + x) * 3];
        // Noise runs from -8 to 7 and green alone can reach about 331, so the values must be
        // clamped before narrowing. The first pixel has noise -8: 119, -8 and 247 become 119, 0
        // and 247.
        p[0] = static_cast<std::uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
        p[1] = static_cast<std::uint8_t>(g < 0 ? 0 : (g > 255 ? 255 : g));
        p[2] = static_cast<std::uint8_t>(b < 0 ? 0 : (b > 255 ? 255 : b));
      }
    }
    auto buffer = mavrel::raster::Rgb8Buffer::from_raw(w, h, std::move(s));
    return mavrel::ops::convert::image_from_buffer(mavrel::raster::DynamicImage(std::move(*buffer)), std::nullopt);
  }();
  return image;
}

void BM_Quantize(benchmark::State& state) {
  const CoreImage& image = photo();
  const auto method = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) {
    auto result = mavrel::ops::convert::quantize_image(image, 256, 0, method);
    benchmark::DoNotOptimize(result);
  }
  // Items are pixels, 4,000,000 per iteration; keep this in step with w and h in photo.
  state.SetItemsProcessed(state.iterations() * 2000 * 2000);
}
BENCHMARK(BM_Quantize)->Arg(0)->Arg(1)->Arg(2)->ArgName("method")->Unit(benchmark::kMillisecond);

}  // namespace
