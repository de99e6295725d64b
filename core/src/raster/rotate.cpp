// The right-angle rotation drivers of DynamicImage: generic per-pixel copies
// over every storage variant. The 8-bit fast paths of the transpose executor
// and the Rotate executor fall back to these for 16-bit and float images and
// for degenerate sizes.
#include <cstring>

#include "raster/dynamic.hpp"

namespace mavrel::raster {
namespace {

// Builds an out_w × out_h image of the input's variant whose pixel (x, y) is
// input pixel source(x, y), visiting the output in row-major order. Every read
// goes through the bounds-checked pixel accessor.
template <class Map>
DynamicImage remap(const DynamicImage& image, std::uint32_t out_w, std::uint32_t out_h, Map source) {
  return image.visit([&](const auto& in) -> DynamicImage {
    using B = std::decay_t<decltype(in)>;
    constexpr std::size_t C = B::CHANNELS;
    B out = B::zeroed(out_w, out_h);
    auto* dst = out.data();
    for (std::uint32_t y = 0; y < out_h; ++y) {
      for (std::uint32_t x = 0; x < out_w; ++x) {
        const auto [sx, sy] = source(x, y);
        const auto px = in.pixel(sx, sy);
        std::memcpy(dst, px.data(), C * sizeof(typename B::Sample));
        dst += C;
      }
    }
    return DynamicImage(std::move(out));
  });
}

struct Coord {
  std::uint32_t x;
  std::uint32_t y;
};

}  // namespace

DynamicImage DynamicImage::rotate90() const {
  const std::uint32_t w = width();
  const std::uint32_t h = height();
  return remap(*this, h, w, [w](std::uint32_t x, std::uint32_t y) { return Coord{w - 1 - y, x}; });
}

DynamicImage DynamicImage::rotate180() const {
  const std::uint32_t w = width();
  const std::uint32_t h = height();
  return remap(*this, w, h, [w, h](std::uint32_t x, std::uint32_t y) { return Coord{w - 1 - x, h - 1 - y}; });
}

DynamicImage DynamicImage::rotate270() const {
  const std::uint32_t w = width();
  const std::uint32_t h = height();
  return remap(*this, h, w, [h](std::uint32_t x, std::uint32_t y) { return Coord{y, h - 1 - x}; });
}

}  // namespace mavrel::raster
