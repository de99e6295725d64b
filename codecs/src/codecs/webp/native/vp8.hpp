#pragma once
// The VP8 key-frame decoder (RFC 6386): one `VP8 ` chunk payload to three
// 8-bit planes, Y at full size and U, V at 4:2:0, padded to whole
// macroblocks, with the loop filter applied. Only key frames are decoded.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "codecs/webp/native/decoding_error.hpp"

namespace mavrel::codecs::webp {

// A decoded key frame. The planes hold 16 x mb_width by 16 x mb_height luma
// samples and 8 x mb_width by 8 x mb_height samples of each chroma plane;
// cropping to width x height is left to the conversion.
struct Vp8Frame {
  std::unique_ptr<std::uint8_t[]> y;
  std::unique_ptr<std::uint8_t[]> u;
  std::unique_ptr<std::uint8_t[]> v;
  std::size_t y_stride = 0;   // 16 x mb_width
  std::size_t uv_stride = 0;  // 8 x mb_width
  std::uint32_t mb_width = 0;
  std::uint32_t mb_height = 0;
  std::uint16_t width = 0;  // picture size, 14 bits each from the header
  std::uint16_t height = 0;
  bool keyframe = false;
  bool show_frame = false;  // recorded only
  bool simple_filter = false;
  std::uint8_t version = 0;        // recorded only
  std::uint8_t clamping_type = 0;  // recorded only: reconstruction always clamps
  std::uint8_t filter_level = 0;
  std::uint8_t sharpness = 0;
};

struct Vp8FrameSize {
  bool keyframe = false;  // an inter frame has no size
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// Reads the frame tag and, for a key frame, the start code and the picture
// size, with the errors the full decode gives for these fields (IoError,
// Vp8MagicInvalid). Lets callers refuse a frame of the wrong size before its
// planes are allocated.
WebpResult<Vp8FrameSize> read_vp8_frame_size(std::span<const std::uint8_t> payload);

// Decodes the key frame in `payload` (the chunk payload, cut at the end of
// the input). Errors: IoError for fixed-size fields or partitions the payload
// does not hold, Vp8MagicInvalid, ColorSpaceInvalid, BitStreamError when a
// partition runs out at one of the fixed checks, UnsupportedFeature for an
// inter frame (checked after the quantisers).
WebpResult<Vp8Frame> decode_vp8_frame(std::span<const std::uint8_t> payload);

// Decodes the key frame and converts it as yuv_to_rgb_rows (bpp 3) or
// yuv_to_rgba_rows (bpp 4) would, into `out` (width x height x bpp bytes).
// The frame must be width x height, else InconsistentImageSizes (before any
// plane is allocated). Large frames are filtered and converted on the pool
// while the macroblocks are still being decoded; the bytes are the same.
WebpResult<void> decode_vp8_to_rgb(std::span<const std::uint8_t> payload, std::uint32_t width, std::uint32_t height,
                                   std::span<std::uint8_t> out, int bpp);

}  // namespace mavrel::codecs::webp
