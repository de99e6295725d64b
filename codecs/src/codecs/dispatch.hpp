#pragma once
// Decode dispatch: one encoded still image of a known format to one raster,
// through the format's decoder. Its caller, `decode_image`, refuses AVIF
// first, validates the raster afterwards and labels and converts faults;
// the dispatch itself adds no label and validates nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/format.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs {

// A decoded still image as a route hands it over.
struct DispatchedImage {
  DecodedImage image;
  // The input bytes the image occupies, when the route knows where it ends;
  // none when the route does not track it.
  std::optional<std::uint64_t> consumed;
  // Non-fatal findings, in the order recorded, without a stage.
  std::vector<CodecDiagnostic> diagnostics;
};

// Decodes `input`, one image of `format` (any format but `Avif`). With a
// controller it polls once on entry, then hands the controller to the route.
//
// The route is the decode slot of the format's row (codecs/formats.hpp): PNG
// through the PNG reader (its consumed length and findings are passed on
// unchanged), JPEG through the JPEG decoder (consumed: the EOI marker's
// offset + 2). A format whose row has no decoder refuses after the entry poll
// with a `TargetUnavailable` fault ("GIF decoding is not available").
CodecResult<DispatchedImage> decode_dispatch(std::span<const std::uint8_t> input, ImageFormat format,
                                             LimitsController* controller);

// The values of a required tag, or Malformed `message` when it is missing.
template <class T>
CodecResult<std::vector<T>> require_tag_values(std::optional<std::vector<T>> values, std::string_view message) {
  if (values) return std::move(*values);
  return std::unexpected(CodecFault::malformed(std::string(message)));
}

}  // namespace mavrel::codecs
