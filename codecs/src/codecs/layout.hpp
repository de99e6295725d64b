#pragma once
// Storage layouts of decoded or stored pixels. The codec package and the image
// model share this one byte.
#include <cstdint>
#include <string_view>

namespace mavrel::codecs {

enum class PixelLayout : std::uint8_t {
  L1 = 0,
  P8 = 1,
  L8 = 2,
  La8 = 3,
  Rgb8 = 4,
  Rgba8 = 5,
  Cmyk8 = 6,
  L16 = 7,
  La16 = 8,
  Rgb16 = 9,
  Rgba16 = 10,
  Rgb32F = 11,
  Rgba32F = 12,
  F32 = 13,
  I32 = 14,
};

// The mode name a layout implies when an image carries no mode name of its own.
constexpr std::string_view implied_mode_name(PixelLayout layout) {
  constexpr std::string_view names[] = {"1",   "P",    "L",   "LA",   "RGB", "RGBA", "CMYK", "I;16",
                                        "LA",  "RGB",  "RGBA", "RGB", "RGBA", "F",   "I"};
  const auto i = static_cast<std::size_t>(layout);
  return i < std::size(names) ? names[i] : std::string_view{};
}

}  // namespace mavrel::codecs
