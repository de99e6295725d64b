#pragma once
// JPEG decoding: the split of entropy-coded data at restart markers, the
// baseline (sequential) decoder, and the entry that parses a file and hands
// it to the baseline or the progressive decoder.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/jpeg/decode/parser.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::jpeg {

struct RestartSegments {
  // Byte ranges [start, end) of the input, in order; the marker bytes belong
  // to neither neighbour.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;
  // Position of the 0xFF of the EOI marker that ended the search, or 0.
  std::uint64_t eoi = 0;
};

// Splits [start, end) at restart markers (FF D0 to FF D7, in any order) and
// ends it at EOI; FF 00 is stuffing and repeated FF bytes are fill. Any other
// marker in the range gives an empty list. Never fails.
RestartSegments find_jpeg_restart_segments(std::span<const std::uint8_t> input, std::uint64_t start, std::uint64_t end);

// The pixel-count limit every decoded image must respect before its planes or
// coefficients are allocated: width x height at most 268,435,456 (2^28),
// else Dimensions "image size {pixels} exceeds MAX_PIXELS (268435456) —
// increase limit with CheckedDims::set_max_pixels()".
CodecResult<void> check_jpeg_pixel_limit(std::uint32_t width, std::uint32_t height);

// How the baseline decoder keeps its sample planes: a strip of a few rows
// each where that serves (interleaved scans and frames of one component with
// factor ratios of 1 or 2), written into the raster as the rows complete; or
// whole planes, assembled at the end. Strips of large frames run the stages
// after entropy decoding (inverse transform, upsampling, colour conversion)
// on the pool while the calling thread decodes on, with more than one worker;
// the other two strip modes choose one road at any size and worker count.
// Every mode gives the same bytes, and the same fault at the same point.
enum class JpegPlaneMode : std::uint8_t { Strips, StripsSerial, StripsPooled, Whole };

// Decodes the single scan of a baseline frame. Entropy faults carry the
// context label "baseline block"; checkpoints at the start of every restart
// segment and after every 1,024th MCU of the image. Past the end of the
// entropy data the samples are 128; in strips, the rows made of nothing else
// are copies of the first of them, so a short file claiming a large frame
// costs its raster and little more.
CodecResult<DecodedImage> decode_baseline_jpeg(const ParsedJpeg& parsed, std::span<const std::uint8_t> input,
                                               LimitsController* controller,
                                               JpegPlaneMode mode = JpegPlaneMode::Strips);

struct JpegDecoded {
  DecodedImage image;
  // Input bytes the image occupies: up to and including the EOI marker.
  std::uint64_t consumed = 0;
};

// The JPEG decode route: checkpoint, parse, checkpoint, then the progressive
// decoder or (after one more checkpoint) the baseline decoder. The image
// carries the file's APPn and COM segments as its kept segments. Faults are
// returned unchanged.
CodecResult<JpegDecoded> decode_jpeg(std::span<const std::uint8_t> input, LimitsController* controller);

}  // namespace mavrel::codecs::jpeg
