#pragma once
// Runs of interleaved pixels between straight and premultiplied alpha, the
// kernels behind premultiply_alpha and unpremultiply_alpha (raster/buffer.hpp)
// and the resamplers that premultiply rows while they read them.
//
// Premultiplying turns every colour or grey sample c of a pixel with alpha a
// into (c * a + 127) / 255; unpremultiplying turns it into
// unpremultiply_sample(c, a): min(c * 255 / a, 255) (truncating) where
// a != 0, pixels of alpha 0 unchanged. Alpha, the last byte of a pixel of 1 to 4 bytes, is kept. With
// AVX2 runs of 2-byte (grey, alpha) and 4-byte (colours, alpha) pixels go 32
// bytes at a time (premultiplied 64 at a time with AVX-512 BW) and give the
// same bytes as the per-sample rules.
#include <cstddef>
#include <cstdint>

namespace mavrel::raster {

// The straight form of a colour or grey sample c (0 to 255) of a
// premultiplied pixel with alpha a: min(c * 255 / a, 255), truncating; c
// itself for alpha 0. Every unpremultiplying kernel gives these bytes.
constexpr std::uint8_t unpremultiply_sample(std::uint32_t c, std::uint32_t a) {
  if (a == 0) return static_cast<std::uint8_t>(c);
  const std::uint32_t v = c * 255u / a;
  return static_cast<std::uint8_t>(v < 255u ? v : 255u);
}

// `pixels` pixels of `channels` (1 to 4) bytes from src to dst; src and dst
// are the same run or do not overlap.
void premultiply_pixels(const std::uint8_t* src, std::size_t pixels, std::size_t channels, std::uint8_t* dst);
void unpremultiply_pixels(const std::uint8_t* src, std::size_t pixels, std::size_t channels, std::uint8_t* dst);

}  // namespace mavrel::raster
