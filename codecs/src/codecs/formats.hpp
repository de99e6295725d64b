#pragma once
// The codec front end's table: one row per image format, naming what each
// front-end operation runs for it. Inspection, metadata measurement, decode
// dispatch, encoding, verification and the default save options all look the
// format up here and nowhere else, so adding a codec is filling its row (and
// writing the codec's own files).
//
// An empty slot (nullptr) is a codec this build does not contain: the
// operation refuses with a `TargetUnavailable` fault ("GIF decoding is not
// available"), which surfaces as an `Unsupported` error. A format whose
// `disabled_feature` is set (AVIF) is refused with `FeatureDisabled` before
// any slot is consulted.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/dispatch.hpp"
#include "codecs/encode.hpp"
#include "codecs/error.hpp"
#include "codecs/format.hpp"
#include "codecs/inspect.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs {

using CodecInput = std::span<const std::uint8_t>;

struct FormatRow {
  ImageFormat format;
  // Whether the input begins with this format's signature. Detection asks
  // the rows in table order and takes the first that answers yes (AVIF,
  // whose signature starts at byte 4, comes last).
  bool (*signature)(CodecInput input) = nullptr;
  // The format as codec messages name it; nullptr: its upper-case name.
  const char* message_name = nullptr;
  // Set: every operation on this format is refused with FeatureDisabled
  // naming this feature.
  const char* disabled_feature = nullptr;
  // The header record without decoding pixels (its fault is labelled "inspect").
  ProbeFn inspect = nullptr;
  // The bytes of the file that are not image data (labelled "metadata measure").
  CodecResult<std::uint64_t> (*measure)(CodecInput input) = nullptr;
  // One still image to a raster; the controller was polled once on entry.
  CodecResult<DispatchedImage> (*decode)(CodecInput input, LimitsController* controller) = nullptr;
  // One raster to the file's bytes; `options` holds this format's alternative.
  CodecResult<support::FileBytes> (*encode)(const DecodedImage& image, const EncodeOptions& options,
                                                   LimitsController* controller) = nullptr;
  // The encoder's refusals that need no pixel, up to and including the
  // format's own size limits, in the encoder's order ("GIF height exceeds
  // format limits"): read from the raster's width, height, layout and
  // palette only, so that they are met before pixels are converted, copied
  // or computed. nullptr: the format has no such limit.
  CodecResult<void> (*encode_limits)(const DecodedImage& image, const EncodeOptions& options) = nullptr;
  // Set where the writer knows the file's size before writing (both or
  // neither): that size, after the checks of `encode` and with its refusals,
  // and the writer of the same bytes as `encode` without a controller into
  // the caller's storage of exactly that size, so that a file is written
  // once, straight into its final place.
  CodecResult<std::uint64_t> (*encoded_size)(const DecodedImage& image, const EncodeOptions& options) = nullptr;
  CodecResult<void> (*encode_into)(const DecodedImage& image, const EncodeOptions& options,
                                   std::span<std::uint8_t> out) = nullptr;
  // Set when the encoder reads the raster through pixel_bytes(), so that a
  // raster borrowing an image's samples reaches it without a copy; other
  // encoders are given an owned copy.
  bool reads_borrowed_pixels = false;
  // The structure check without decoding pixels (labelled "verify").
  CodecResult<void> (*verify)(CodecInput input) = nullptr;
  // The words of the refusal of an empty verify slot ("container validation").
  const char* verify_work = "verification";
  // The options every save of this format starts from.
  EncodeOptions (*default_options)() = nullptr;
};

// The row of `format` (every format has one).
const FormatRow& format_row(ImageFormat format);

// Every row, in ImageFormat order.
std::span<const FormatRow> format_rows();

// A verify slot for formats whose structure is not checked: it succeeds
// without reading.
CodecResult<void> verify_unread(CodecInput input);

}  // namespace mavrel::codecs
