#pragma once
// The GIF reader: the header, the logical screen and every block of the
// stream up to the trailer, every image decoded, the extensions it does not
// interpret kept, Graphic Control anomalies recorded as diagnostics. The
// still decode returns the first image at its own size and position-free;
// nothing is composited.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/gif/sequence.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::gif {

struct GifSequenceDecode {
  ImageSequence sequence;
  // Graphic Control Extensions whose block size was not 4.
  std::vector<CodecDiagnostic> diagnostics;
  // The position just past the trailer.
  std::uint64_t consumed = 0;
};

// Which frames the walk keeps: every frame, or only the first (the others are
// still decoded in full and released at once).
enum class KeptFrames : std::uint8_t { All, First };

// Walks the whole stream. With a controller: one checkpoint on entry and one
// before every block introducer; the LZW decoder polls it too.
CodecResult<GifSequenceDecode> decode_gif_sequence(std::span<const std::uint8_t> input, LimitsController* controller,
                                                   KeptFrames kept = KeptFrames::All);

struct GifStill {
  // The first frame's raster with the stream's unknown and kept extensions.
  DecodedImage image;
  std::uint64_t consumed = 0;
  std::vector<CodecDiagnostic> diagnostics;
};

CodecResult<GifStill> decode_gif(std::span<const std::uint8_t> input, LimitsController* controller);

}  // namespace mavrel::codecs::gif
