#pragma once
// The GIF writer: a frame sequence (a still is a one-frame sequence) to a
// GIF87a or GIF89a stream: header, logical screen, global colour table,
// looping extension, and per frame an optional Graphic Control Extension,
// the image descriptor, an optional local table and the LZW data.
#include <cstdint>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/gif/sequence.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::gif {

// The sequence is read, never changed. Deterministic: the same sequence and
// options always give the same bytes.
CodecResult<support::FileBytes> write_gif_sequence(const ImageSequence& sequence, const GifEncodeOptions& options,
                                                   LimitsController* controller);

// The refusals of a still's writing that need no pixel, in the writer's
// order: a disposal option value of 8 or more, then a side above the
// format's 65,535 pixels.
CodecResult<void> check_gif_still_limits(std::uint32_t width, std::uint32_t height, const GifEncodeOptions& options);

// A still as a one-frame sequence, written with or without a controller.
CodecResult<support::FileBytes> encode_gif_with_limits(const DecodedImage& image, const GifEncodeOptions& options,
                                                       LimitsController& controller);
CodecResult<support::FileBytes> encode_gif_without_limits(const DecodedImage& image,
                                                          const GifEncodeOptions& options);

}  // namespace mavrel::codecs::gif
