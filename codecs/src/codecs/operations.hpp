#pragma once
// The public read operations of the codec package: decode one still image of
// a known format, decode input of unknown format, verify a file's structure,
// and the run-once closures through which the core decodes and verifies an
// opened file at most once.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/format.hpp"

namespace mavrel::codecs {

// Decodes one image of `format`. A work budget builds a limits controller
// over DecodeWorkUnits for this call (none: no controller). Errors come back
// inside the outcome: AVIF is refused at once; a decoder fault is labelled
// "decode" and converted with the format and StillDecode; a raster that fails
// validation gives the validation error unchanged. Every finding gets the
// stage StillDecode, and bytes after an image whose end is known are noted
// as a "trailing_input" finding.
DecodeOutcome decode_image(std::span<const std::uint8_t> input, ImageFormat format,
                           std::optional<std::uint64_t> work_budget);

// Detects the format, measures metadata (no maximum, StillDecode) and
// decodes without a work budget.
DecodeOutcome decode_detected(std::span<const std::uint8_t> input);

// Checks a file's structure without decoding pixels, through the verify slot
// of the format's row: the JPEG marker walk, the PNG chunk sequence from after
// IHDR to IEND with every CRC checked, the WebP container. GIF, BMP, TIFF and
// ICO input succeeds unread. Faults are labelled "verify" and converted with
// the format and Verification. This build has no WebP container reader: WebP
// is refused with a TargetUnavailable fault ("WebP container validation is
// not available").
std::expected<void, CodecError> verify_image(std::span<const std::uint8_t> input, ImageFormat format);

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A one-shot closure over an opened file's bytes and format, meant to be run
// by the file's run-once cell: running it takes (and then releases) the
// captured bytes, and a second run is a program error (InvariantFailure).
class CachedDecodeClosure {
 public:
  CachedDecodeClosure(SharedBytes bytes, ImageFormat format) : bytes_(std::move(bytes)), format_(format) {}
  // decode_image over the file's bytes and format, without a work budget.
  DecodeOutcome operator()();

 private:
  SharedBytes bytes_;
  ImageFormat format_;
  bool ran_ = false;
};

class CachedVerifyClosure {
 public:
  CachedVerifyClosure(SharedBytes bytes, ImageFormat format) : bytes_(std::move(bytes)), format_(format) {}
  // verify_image over the file's bytes and format.
  std::expected<void, CodecError> operator()();

 private:
  SharedBytes bytes_;
  ImageFormat format_;
  bool ran_ = false;
};

inline CachedDecodeClosure cached_decode_closure(SharedBytes bytes, ImageFormat format) {
  return CachedDecodeClosure(std::move(bytes), format);
}
inline CachedVerifyClosure cached_verify_closure(SharedBytes bytes, ImageFormat format) {
  return CachedVerifyClosure(std::move(bytes), format);
}

}  // namespace mavrel::codecs
