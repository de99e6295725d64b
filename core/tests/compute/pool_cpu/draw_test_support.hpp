#pragma once
// Targets and pixel sets shared by the drawing tests.
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/draw/draw_target.hpp"
#include "raster/dynamic.hpp"

namespace draw_test {

using mavrel::compute::pool_cpu::draw::DrawTarget;
using mavrel::raster::DynamicImage;
using Pixel = std::pair<int, int>;  // (x, y)
using PixelSet = std::set<Pixel>;

// A black 8-bit grey target.
inline DrawTarget grey_target(std::uint32_t w, std::uint32_t h) {
  return DrawTarget(DynamicImage(mavrel::raster::L8Buffer::zeroed(w, h)), 0);
}

// A black RGB target with the blend flag: painting ink (255, 0, 0, 128) once
// gives red 128, twice 192, so repeated pixels show.
inline DrawTarget blend_target(std::uint32_t w, std::uint32_t h) {
  return DrawTarget(DynamicImage(mavrel::raster::Rgb8Buffer::zeroed(w, h)), 1);
}
inline constexpr std::uint32_t HALF_RED = 0x800000FFu;
inline constexpr std::uint8_t ONCE = 128;

// The pixels whose first sample is not 0.
inline PixelSet painted(DrawTarget&& t) {
  DynamicImage image = std::move(t).into_image();
  PixelSet out;
  const auto bytes = image.as_bytes();
  const std::size_t bpp = image.bytes_per_pixel();
  for (std::uint32_t y = 0; y < image.height(); ++y) {
    for (std::uint32_t x = 0; x < image.width(); ++x) {
      if (bytes[(std::size_t{y} * image.width() + x) * bpp] != 0) out.insert({static_cast<int>(x), static_cast<int>(y)});
    }
  }
  return out;
}

// First samples of a blend target: pixels painted once and pixels painted
// more than once.
struct PaintCounts {
  PixelSet once;
  PixelSet repeated;
};
inline PaintCounts paint_counts(DrawTarget&& t) {
  DynamicImage image = std::move(t).into_image();
  PaintCounts out;
  const auto bytes = image.as_bytes();
  for (std::uint32_t y = 0; y < image.height(); ++y) {
    for (std::uint32_t x = 0; x < image.width(); ++x) {
      const std::uint8_t v = bytes[(std::size_t{y} * image.width() + x) * 3];
      if (v == ONCE) out.once.insert({static_cast<int>(x), static_cast<int>(y)});
      if (v > ONCE) out.repeated.insert({static_cast<int>(x), static_cast<int>(y)});
    }
  }
  return out;
}

// Rows of a pixel set: every (x, y) with x0 <= x <= x1 for each row listed.
struct RowRun {
  int y, x0, x1;
};
inline PixelSet rows(std::initializer_list<RowRun> runs) {
  PixelSet out;
  for (const RowRun& r : runs) {
    for (int x = r.x0; x <= r.x1; ++x) out.insert({x, r.y});
  }
  return out;
}

// A small deterministic generator for randomised cases.
struct Lcg {
  std::uint32_t s;
  explicit Lcg(std::uint32_t seed) : s(seed * 2654435761u + 1u) {}
  std::uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  int in(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint32_t>(hi - lo + 1)); }
};

}  // namespace draw_test
