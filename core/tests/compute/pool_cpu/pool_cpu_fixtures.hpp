#pragma once
// Images and records shared by the CPU executor tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compute/op.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "image/modes/mode.hpp"
#include "raster/dynamic.hpp"

namespace pool_cpu_test {

using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;

inline constexpr DynamicTag ALL_TAGS[] = {
    DynamicTag::ImageLuma8,  DynamicTag::ImageLumaA8,  DynamicTag::ImageRgb8,  DynamicTag::ImageRgba8,
    DynamicTag::ImageLuma16, DynamicTag::ImageLumaA16, DynamicTag::ImageRgb16, DynamicTag::ImageRgba16,
    DynamicTag::ImageRgb32F, DynamicTag::ImageRgba32F};
inline constexpr DynamicTag BYTE_TAGS[] = {DynamicTag::ImageLuma8, DynamicTag::ImageLumaA8, DynamicTag::ImageRgb8,
                                           DynamicTag::ImageRgba8};

// A zero-filled image of any variant.
inline DynamicImage zeroed(DynamicTag tag, std::uint32_t w, std::uint32_t h) {
  using namespace mavrel::raster;
  switch (tag) {
    case DynamicTag::ImageLuma8: return L8Buffer::zeroed(w, h);
    case DynamicTag::ImageLumaA8: return La8Buffer::zeroed(w, h);
    case DynamicTag::ImageRgb8: return Rgb8Buffer::zeroed(w, h);
    case DynamicTag::ImageRgba8: return Rgba8Buffer::zeroed(w, h);
    case DynamicTag::ImageLuma16: return L16Buffer::zeroed(w, h);
    case DynamicTag::ImageLumaA16: return La16Buffer::zeroed(w, h);
    case DynamicTag::ImageRgb16: return Rgb16Buffer::zeroed(w, h);
    case DynamicTag::ImageRgba16: return Rgba16Buffer::zeroed(w, h);
    case DynamicTag::ImageRgb32F: return Rgb32FBuffer::zeroed(w, h);
    case DynamicTag::ImageRgba32F: return Rgba32FBuffer::zeroed(w, h);
  }
  return {};
}

// Pseudo-random samples (a fixed sequence per seed); float samples in [0, 1].
inline DynamicImage patterned(DynamicTag tag, std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  DynamicImage image = zeroed(tag, w, h);
  std::uint32_t s = seed * 2654435761u + 12345u;
  image.visit([&](auto& b) {
    using S = typename std::decay_t<decltype(b)>::Sample;
    for (auto& v : b.samples_mut()) {
      s = s * 1664525u + 1013904223u;
      if constexpr (std::is_same_v<S, float>) {
        v = static_cast<float>(s >> 8) / 16777215.0f;
      } else {
        v = static_cast<S>(s >> 16);
      }
    }
  });
  return image;
}

// An 8-bit image of 1 to 4 channels from its bytes.
inline DynamicImage bytes_image(std::size_t channels, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> b) {
  auto image = mavrel::raster::raw_bytes_to_image(w, h, {b.begin(), b.end()}, channels, true);
  if (!image) throw std::runtime_error(image.error().text());
  return std::move(*image);
}

// A w × 1 grey image of the given samples.
inline DynamicImage grey_row(std::vector<std::uint8_t> values) {
  const auto w = static_cast<std::uint32_t>(values.size());
  return bytes_image(1, w, 1, std::move(values));
}

// n pseudo-random bytes (a fixed sequence per seed).
inline std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t s = seed;
  for (auto& b : v) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return v;
}

// The value of a successful executor result; a failure ends the test.
inline DynamicImage ok_image(mavrel::CoreResult<DynamicImage> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

inline std::vector<std::uint8_t> bytes_of(const DynamicImage& image) {
  auto s = image.as_bytes();
  return {s.begin(), s.end()};
}

// A native record holding `pixels`, as a shared operand, carrying `mode`
// (none: the storage's own mode).
inline mavrel::compute::SharedImage shared_native(DynamicImage pixels,
                                                  std::optional<std::string> mode = std::nullopt) {
  mavrel::image::CoreImage::Native n;
  n.layout = mavrel::image::layout_of(pixels.tag());
  n.mode = std::move(mode);
  n.pixels = std::make_shared<const DynamicImage>(std::move(pixels));
  return std::make_shared<const mavrel::image::CoreImage>(std::move(n));
}

// Counts the host buffers recorded while `f` runs with telemetry on.
template <class F>
mavrel::compute::KernelBufferCounter counted(F&& f) {
  const bool was = mavrel::compute::set_pipeline_telemetry(true);
  mavrel::compute::take_kernel_buffer_counter();
  f();
  auto c = mavrel::compute::take_kernel_buffer_counter();
  mavrel::compute::set_pipeline_telemetry(was);
  return c;
}

}  // namespace pool_cpu_test
