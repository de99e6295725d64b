#pragma once
// The encode front end: one raster to the bytes of a file of a requested
// format. The save path calls `encode_with_defaults`, which builds the
// format's default options and calls `encode_with_controller` (the optional
// limits of the call), which calls `encode_image`, the dispatcher to the
// per-format encoders.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/format.hpp"
#include "codecs/gif/sequence.hpp"
#include "codecs/jpeg/encode/quant.hpp"
#include "codecs/limits.hpp"
#include "codecs/png/encode.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs {

using jpeg::JpegEncodeOptions;
using png::PngEncodeOptions;
using gif::GifEncodeOptions;

// BMP has no options.
struct BmpEncodeOptions {
  friend bool operator==(const BmpEncodeOptions&, const BmpEncodeOptions&) = default;
};

enum class TiffCompression : std::uint8_t { None = 0, Lzw = 1, Deflate = 2, PackBits = 3, Unset = 4 };

struct TiffEncodeOptions {
  // 1: horizontal differencing; any other value: no predictor.
  std::uint8_t predictor = 2;
  // Unset means uncompressed.
  TiffCompression compression = TiffCompression::Unset;
  friend bool operator==(const TiffEncodeOptions&, const TiffEncodeOptions&) = default;
};

struct WebpEncodeOptions {
  std::optional<std::vector<std::uint8_t>> icc_profile;
  std::optional<std::vector<std::uint8_t>> exif;
  std::optional<std::vector<std::uint8_t>> xmp;
  // 0..100; absent: 80.
  std::optional<std::uint8_t> quality;
  // 0..6; absent: 4.
  std::optional<std::uint8_t> method;
  // Absent: the lossy coder.
  std::optional<bool> lossless;
  friend bool operator==(const WebpEncodeOptions&, const WebpEncodeOptions&) = default;
};

struct IcoEncodeOptions {
  // Entry sizes (width, height); empty: one entry at the image's own size.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;
  // False: the entry is stored as PNG; true: as a BMP DIB.
  bool bmp_backed = false;
  friend bool operator==(const IcoEncodeOptions&, const IcoEncodeOptions&) = default;
};

// AVIF encoding is refused before any option is read.
struct AvifEncodeOptions {
  friend bool operator==(const AvifEncodeOptions&, const AvifEncodeOptions&) = default;
};

// One alternative per format, in this order.
using EncodeOptions = std::variant<JpegEncodeOptions, PngEncodeOptions, GifEncodeOptions, BmpEncodeOptions,
                                   TiffEncodeOptions, WebpEncodeOptions, IcoEncodeOptions, AvifEncodeOptions>;

// The format an options record is for.
ImageFormat options_format(const EncodeOptions& options);

// The options every save of `format` uses: every field unset, TIFF without
// predictor or compression, ICO one PNG entry at the image's size.
EncodeOptions default_encode_options(ImageFormat format);

struct EncodeLimits {
  std::optional<std::uint64_t> maximum_output_bytes;
  // Work units over EncodeWorkUnits; absent: no controller.
  std::optional<std::uint64_t> work_budget;
};

// Encodes with the format's default options and no limits.
std::expected<support::FileBytes, CodecError> encode_with_defaults(const DecodedImage& image,
                                                                   ImageFormat format);

// Where the format's writer knows the file's size before writing (BMP): the
// length of the file encode_with_defaults gives, after the same checks and
// with the same refusals. Absent for the other formats, whose files only
// encode_with_defaults writes.
std::expected<std::optional<std::uint64_t>, CodecError> encoded_length_with_defaults(const DecodedImage& image,
                                                                                     ImageFormat format);

// Writes the file encode_with_defaults gives into `out`, whose size is the
// length above (every byte of it is written).
std::expected<void, CodecError> encode_into_with_defaults(const DecodedImage& image, ImageFormat format,
                                                          std::span<std::uint8_t> out);

// The refusal that encode_with_defaults gives a raster of this size and
// layout for the format's own limits ("invalid Gif dimensions: encode: GIF
// height exceeds format limits"), found without pixels: a save asks it
// before it computes, converts or copies the pixels it would encode. A P8
// raster is taken with a palette of 256 entries, as saves pad it. Success
// where the format sets no such limit (and for an empty raster or a format
// that cannot encode, which encoding itself refuses).
std::expected<void, CodecError> check_encode_limits_with_defaults(std::uint32_t width, std::uint32_t height,
                                                                  PixelLayout layout, ImageFormat format);

// Encodes under the call's limits: a controller from the work budget, and an
// output longer than the maximum fails with LimitExceeded EncodedOutputBytes.
std::expected<support::FileBytes, CodecError> encode_with_controller(const DecodedImage& image,
                                                                     ImageFormat format,
                                                                     const EncodeOptions& options,
                                                                     const EncodeLimits& limits);

// Checkpoint, refuse AVIF, validate the raster, match the options to the
// format, run the encoder of the format's row (its fault labelled "encode"),
// checkpoint again. A format whose row has no encoder refuses with a
// TargetUnavailable fault ("GIF encoding is not available").
std::expected<support::FileBytes, CodecError> encode_image(const DecodedImage& image, ImageFormat format,
                                                           const EncodeOptions& options,
                                                           LimitsController* controller);

}  // namespace mavrel::codecs
