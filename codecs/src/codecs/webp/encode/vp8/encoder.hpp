#pragma once
// The lossy WebP encoder: 8-bit RGB or RGBA pixels become YUV 4:2:0 planes,
// one VP8 key frame, and a complete WebP file around it (the simple layout,
// or the extended layout with an alpha chunk built by the caller).
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/limits.hpp"
#include "codecs/webp/encode/vp8/checkpoints.hpp"

namespace mavrel::codecs::webp::vp8enc {

struct GammaTables {
  std::uint16_t gamma_to_linear[256];
  std::int32_t linear_to_gamma[33];
};
// Built once per process.
const GammaTables& gamma_tables();

struct YuvPlanes {
  std::vector<std::uint8_t> y, u, v;
};

// RGB (bpp 3) or RGBA (bpp 4) to luma and gamma-averaged chroma.
CodecResult<YuvPlanes> convert_to_yuv(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                      std::uint32_t height, int bpp, Checkpoints& cp);

// The luma of transparent pixels becomes the mean of the visible ones in
// each 8x8 block; runs of wholly transparent blocks take one flat colour.
CodecResult<void> smooth_transparent_areas(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height, YuvPlanes& planes, Checkpoints& cp);

// The VP8 key frame of the planes (the frame header, the first partition and
// one token partition). Sides must be 1..16383.
CodecResult<support::FileBytes> encode_vp8(YuvPlanes planes, std::uint32_t width, std::uint32_t height,
                                           int quality, int method, Checkpoints& cp);

// The sides a frame header holds: a side of 0 or of 16384 pixels or more
// fails with the Dimensions fault "WebP lossy dimensions are invalid".
CodecResult<void> check_dimensions(std::uint32_t width, std::uint32_t height);

// Complete WebP files. Quality 0..100 and method 0..6 are the caller's to
// check. An image whose sides check_dimensions refuses fails before any work.
CodecResult<support::FileBytes> encode_vp8_simple(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                  std::uint32_t height, std::uint8_t quality,
                                                  std::uint8_t method, LimitsController* controller);
CodecResult<support::FileBytes> encode_vp8_extended(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                    std::uint32_t height, std::uint8_t quality,
                                                    std::uint8_t method,
                                                    std::span<const std::uint8_t> alpha_payload,
                                                    LimitsController* controller);

}  // namespace mavrel::codecs::webp::vp8enc
