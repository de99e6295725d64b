#pragma once
// Small tests the GPU host-side checks share: mode names and the dimension
// rule of the image model (non-zero sides, at most MAX_PIXELS pixels), asked
// only to decide; no error value is built or kept.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "compute/pool_gpu/host/host_types.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute::pool_gpu {

inline bool mode_is(ModeName mode, std::string_view name) { return mode && *mode == name; }

inline bool mode_in(ModeName mode, std::initializer_list<std::string_view> names) {
  return mode && std::ranges::find(names, *mode) != names.end();
}

// "I;16", "I;16L", "I;16B" or "I;16N".
inline bool is_i16_mode(ModeName mode) { return mode_in(mode, {"I;16", "I;16L", "I;16B", "I;16N"}); }

// The samples of the 16-bit modes whose words are stored byte-swapped.
inline bool i16_samples_big_endian(ModeName mode) { return mode_in(mode, {"I;16B", "I;16N"}); }

// Finite as a double and still finite in single precision.
inline bool finite_both(double v) { return std::isfinite(v) && std::isfinite(static_cast<float>(v)); }

// Non-zero sides and at most MAX_PIXELS pixels.
inline bool dims_valid(std::uint32_t width, std::uint32_t height) {
  return width != 0 && height != 0 && std::uint64_t{width} * height <= raster::MAX_PIXELS;
}

// Valid dimensions and a sample byte length of exactly width × height ×
// bytes_per_pixel.
inline bool consistent_dims(const raster::DynamicImage& image, std::uint64_t bytes_per_pixel) {
  if (!dims_valid(image.width(), image.height())) return false;
  return image.as_bytes().size() == std::uint64_t{image.width()} * image.height() * bytes_per_pixel;
}

}  // namespace mavrel::compute::pool_gpu
