#pragma once
// The WebP route of the decode dispatch and the WebP verification: the
// container is validated, the canvas allocated and filled by one of three
// roads (the first animation frame on its canvas, a lossless bitstream, or a
// lossy key frame with its optional alpha plane).
#include <cstdint>
#include <span>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::webp {

struct WebpDecoded {
  DecodedImage image;
  // The RIFF size field + 8: bytes after the RIFF payload are not consumed.
  std::uint64_t consumed = 0;
};

// Polls the controller on entry and once the canvas is allocated. Container
// failures are faults without context; bitstream failures are wrapped At
// {offset of the bitstream (for animations the first frame's chunk header),
// "webp_bitstream"}. A canvas above the decompression-bomb limit fails with
// Malformed "WebP dimensions exceed decoder limits" before it is allocated.
CodecResult<WebpDecoded> decode_webp(std::span<const std::uint8_t> input, LimitsController* controller);

// Verification: the container validation must succeed.
CodecResult<void> verify_webp(std::span<const std::uint8_t> input);

}  // namespace mavrel::codecs::webp
