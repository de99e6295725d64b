// The rows of the codec front end's table, one per format, in ImageFormat
// order. This is the one front-end file that names the codecs.
#include "codecs/formats.hpp"

#include <array>
#include <cstring>

#include "codecs/bmp/decode.hpp"
#include "codecs/bmp/encode.hpp"
#include "codecs/bmp/inspect.hpp"
#include "codecs/gif/decode.hpp"
#include "codecs/gif/encode.hpp"
#include "codecs/gif/inspect.hpp"
#include "codecs/ico/decode.hpp"
#include "codecs/ico/encode.hpp"
#include "codecs/ico/inspect.hpp"
#include "codecs/jpeg/decode/decode.hpp"
#include "codecs/jpeg/encode/mod.hpp"
#include "codecs/jpeg/inspect.hpp"
#include "codecs/png/decode.hpp"
#include "codecs/png/encode.hpp"
#include "codecs/png/inspect.hpp"
#include "codecs/tiff/decode.hpp"
#include "codecs/tiff/encode.hpp"
#include "codecs/tiff/inspect.hpp"
#include "codecs/webp/decode.hpp"
#include "codecs/webp/encode/mod.hpp"
#include "codecs/webp/inspect.hpp"
#include "support/byte_order.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs {

namespace {

using Bytes = support::FileBytes;

// Compares `n` bytes at offset `at`. The length test comes first, so a short input answers false
// and `memcmp` stays inside the span. `n` is given by hand and must equal the signature's length
// without its terminator: `starts(in, 8, "WEBP", 4)` needs at least 12 bytes.
bool starts(CodecInput in, std::size_t at, const char* sig, std::size_t n) {
  return in.size() >= at + n && std::memcmp(in.data() + at, sig, n) == 0;
}

// ------------------------------------------------------------------ signatures

bool is_jpeg(CodecInput in) { return starts(in, 0, "\xFF\xD8\xFF", 3); }
// The eight bytes are 0x89, the three letters, CR, LF, 0x1A and LF. The first escape ends at "P"
// because that is not a hex digit; a signature whose next letter is A to F would need a split
// literal.
bool is_png(CodecInput in) { return starts(in, 0, "\x89PNG\r\n\x1A\n", 8); }
bool is_gif(CodecInput in) { return starts(in, 0, "GIF87a", 6) || starts(in, 0, "GIF89a", 6); }
// Two bytes are the whole test, so any input that starts with them is taken as BMP and later rows
// are not tried.
bool is_bmp(CodecInput in) { return starts(in, 0, "BM", 2); }

// A RIFF WEBP file whose first chunk is VP8, VP8L or VP8X.
bool is_webp(CodecInput in) {
  // The size test covers the direct reads of `in[15]`, which must be a space, "L" or "X". The RIFF
  // length in bytes 4 to 7 is not looked at.
  return in.size() >= 16 && starts(in, 0, "RIFF", 4) && starts(in, 8, "WEBP", 4) && starts(in, 12, "VP8", 3) &&
         (in[15] == 0x20 || in[15] == 0x4C || in[15] == 0x58);
}

// Classic and BigTIFF headers in either byte order, and the byte-swapped
// spellings of the version word.
bool is_tiff(CodecInput in) {
  if (in.size() < 4) return false;
  if (in[0] == 'I' && in[1] == 'I') {
    // The version word is 0x2A for classic TIFF and 0x2B for BigTIFF. In little-endian order these
    // are 2A 00 and 2B 00; the third test takes the swapped 00 2A. A swapped 0x2B is not accepted
    // in either branch.
    return (in[2] == 0x2A && in[3] == 0x00) || (in[2] == 0x2B && in[3] == 0x00) || (in[2] == 0x00 && in[3] == 0x2A);
  }
  if (in[0] == 'M' && in[1] == 'M') {
    return (in[2] == 0x00 && in[3] == 0x2A) || (in[2] == 0x00 && in[3] == 0x2B) || (in[2] == 0x2A && in[3] == 0x00);
  }
  return false;
}

// An icon (type 1) or cursor (type 2) directory header.
bool is_ico(CodecInput in) {
  // Two zero bytes, then the type as a little-endian word: 01 00 or 02 00. The entry count that
  // follows is not examined, so an icon without entries also matches here.
  return in.size() >= 4 && in[0] == 0x00 && in[1] == 0x00 && (in[2] == 0x01 || in[2] == 0x02) && in[3] == 0x00;
}

// A file-type box with an AVIF brand: as the major brand, or among the
// compatible brands of a HEIF file whose box lies inside the input.
bool is_avif(CodecInput in) {
  // Twelve bytes hold the box size, the box type and the major brand, which is as much as the last
  // test of this function reads.
  if (in.size() < 12 || !starts(in, 4, "ftyp", 4)) return false;
  if (starts(in, 8, "mif1", 4) || starts(in, 8, "msf1", 4)) {
    const std::uint64_t size = support::load_be32(in.data());
    // The brand list starts at byte 16, after size, type, major brand and minor version, so 20 is
    // the smallest box with one compatible brand. The lower bound also keeps `size - 16` from
    // wrapping. A box of 24 bytes gives `subspan(16, 8)`, two brands. A box that runs past the
    // input is rejected, so detection needs all of it in the bytes it is given.
    if (size < 20 || size > in.size() || size % 4 != 0) return false;
    return has_avif_brand(in.subspan(16, size - 16));
  }
  return starts(in, 8, "avif", 4) || starts(in, 8, "avis", 4);
}

// ------------------------------------------------------------------ PNG

CodecResult<DispatchedImage> decode_png(CodecInput input, LimitsController* controller) {
  auto decoded = png::decode_png(input, controller);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DispatchedImage{std::move(decoded->image), decoded->consumed, std::move(decoded->diagnostics)};
}

// The encoder with limits takes the controller by reference, so a null pointer has to select the
// other entry point. `std::get` throws if the options are of another format, which is why
// `encode_image` matches options to format before it runs a row's encoder.
CodecResult<Bytes> encode_png(const DecodedImage& image, const EncodeOptions& options, LimitsController* controller) {
  const auto& png_options = std::get<PngEncodeOptions>(options);
  if (controller != nullptr) return png::encode_png_with_limits(image, png_options, *controller);
  return png::encode_png_without_limits(image, png_options);
}

// ------------------------------------------------------------------ JPEG

// The JPEG route polls on entry, after the marker parse and before the
// baseline geometry, then per restart segment and per 1024 MCUs; the image
// carries the file's APPn and COM segments as kept segments.
CodecResult<DispatchedImage> decode_jpeg(CodecInput input, LimitsController* controller) {
  auto decoded = jpeg::decode_jpeg(input, controller);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DispatchedImage{std::move(decoded->image), decoded->consumed, {}};
}

CodecResult<Bytes> encode_jpeg(const DecodedImage& image, const EncodeOptions& options, LimitsController* controller) {
  return jpeg::encode_jpeg(image, std::get<JpegEncodeOptions>(options), controller);
}

// Reads only the layout, width and height, never the pixels, so the limits can be checked before
// any pixel data exists.
CodecResult<void> jpeg_limits(const DecodedImage& image, const EncodeOptions& options) {
  return jpeg::check_jpeg_limits(image.layout, image.width, image.height, std::get<JpegEncodeOptions>(options));
}

// The marker walk of inspection.
CodecResult<void> verify_jpeg(CodecInput input) {
  // The parsed information is dropped; only whether the walk failed matters to the caller.
  auto walked = jpeg::inspect_jpeg(input);
  if (!walked) return std::unexpected(std::move(walked).error());
  return {};
}

// ------------------------------------------------------------------ TIFF

// With a controller the encoder is entered through a checkpoint of its own.
CodecResult<Bytes> encode_tiff(const DecodedImage& image, const EncodeOptions& options, LimitsController* controller) {
  const auto& tiff_options = std::get<TiffEncodeOptions>(options);
  // The macro expands to a single `do { } while (0)` statement, so it can stand under an `if`
  // without braces. A refused checkpoint returns before the encoder starts.
  if (controller != nullptr) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  // The compression crosses as its number, so the enumerator values are part of the agreement with
  // the TIFF encoder: `Deflate` arrives as 2, `Unset` as 4.
  return tiff::encode_tiff(image, tiff_options.predictor, static_cast<std::uint8_t>(tiff_options.compression),
                           controller);
}

// Passes the same predictor and compression number as `encode_tiff`, so the check judges the
// settings the encoder would get.
CodecResult<void> tiff_limits(const DecodedImage& image, const EncodeOptions& options) {
  const auto& tiff_options = std::get<TiffEncodeOptions>(options);
  return tiff::check_tiff_limits(image.layout, image.width, image.height, tiff_options.predictor,
                                 static_cast<std::uint8_t>(tiff_options.compression));
}

// ------------------------------------------------------------------ BMP

// The BMP reader tracks no consumed length: whatever follows the pixel data
// is ignored.
CodecResult<DispatchedImage> decode_bmp(CodecInput input, LimitsController* controller) {
  auto decoded = bmp::decode_bmp(input, controller);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DispatchedImage{std::move(*decoded), std::nullopt, {}};
}

// The options go unnamed because `BmpEncodeOptions` has no fields; the parameter is there to fit
// the row's function type.
CodecResult<Bytes> encode_bmp(const DecodedImage& image, const EncodeOptions&, LimitsController* controller) {
  if (controller != nullptr) return bmp::encode_bmp_with_limits(image, *controller);
  return bmp::encode_bmp_without_limits(image);
}

CodecResult<std::uint64_t> bmp_encoded_size(const DecodedImage& image, const EncodeOptions&) {
  return bmp::bmp_file_size(image);
}

// `out` must have the length that `bmp_encoded_size` gives for the same image, so ask for the size
// first and allocate from it.
CodecResult<void> encode_bmp_into(const DecodedImage& image, const EncodeOptions&, std::span<std::uint8_t> out) {
  return bmp::write_bmp_into(image, out);
}

CodecResult<void> bmp_limits(const DecodedImage& image, const EncodeOptions&) { return bmp::check_bmp_limits(image); }

// ------------------------------------------------------------------ ICO

// The chosen entry of an icon or cursor file (with a cursor's hotspot); no
// consumed length.
CodecResult<DispatchedImage> decode_ico(CodecInput input, LimitsController* controller) {
  auto decoded = ico::decode_ico_file(input, controller);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DispatchedImage{std::move(*decoded), std::nullopt, {}};
}

CodecResult<Bytes> encode_ico(const DecodedImage& image, const EncodeOptions& options, LimitsController* controller) {
  return ico::encode_ico(image, std::get<IcoEncodeOptions>(options), controller);
}

// The check yields an entry size on success. The row's hook returns only success or a fault, so
// the size is dropped. With the default empty `sizes`, the image's own width and height are what
// is judged.
CodecResult<void> ico_limits(const DecodedImage& image, const EncodeOptions& options) {
  auto size = ico::check_ico_entry_size(image.width, image.height, std::get<IcoEncodeOptions>(options).sizes);
  if (!size) return std::unexpected(std::move(size).error());
  return {};
}

// ------------------------------------------------------------------ GIF

// Every image of the stream is decoded; the still is the first one at its own size.
CodecResult<DispatchedImage> decode_gif(CodecInput input, LimitsController* controller) {
  // Image, consumed length and diagnostics are moved out one by one; the rest of the decoder's
  // result ends with this call.
  auto decoded = gif::decode_gif(input, controller);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DispatchedImage{std::move(decoded->image), decoded->consumed, std::move(decoded->diagnostics)};
}

CodecResult<Bytes> encode_gif(const DecodedImage& image, const EncodeOptions& options, LimitsController* controller) {
  const auto& gif_options = std::get<GifEncodeOptions>(options);
  if (controller != nullptr) return gif::encode_gif_with_limits(image, gif_options, *controller);
  return gif::encode_gif_without_limits(image, gif_options);
}

// Judges a still from its width and height; unlike the JPEG, TIFF and WebP checks it takes no
// layout.
CodecResult<void> gif_limits(const DecodedImage& image, const EncodeOptions& options) {
  return gif::check_gif_still_limits(image.width, image.height, std::get<GifEncodeOptions>(options));
}

// ------------------------------------------------------------------ WebP

// The WebP route polls on entry and once the canvas is allocated; bytes after
// the RIFF payload are not consumed.
CodecResult<DispatchedImage> decode_webp(CodecInput input, LimitsController* controller) {
  auto decoded = webp::decode_webp(input, controller);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DispatchedImage{std::move(decoded->image), decoded->consumed, {}};
}

// A null controller is handed on as it is, so there is one entry point with and without limits.
CodecResult<Bytes> encode_webp(const DecodedImage& image, const EncodeOptions& options, LimitsController* controller) {
  return webp::encode_webp(image, std::get<WebpEncodeOptions>(options), controller);
}

CodecResult<void> webp_limits(const DecodedImage& image, const EncodeOptions& options) {
  return webp::check_webp_limits(image.layout, image.width, image.height, std::get<WebpEncodeOptions>(options));
}

// Gives each row a plain function that builds its options. The empty braces apply the member
// initializers, so TIFF starts with predictor 2 and `Unset`, and ICO with `bmp_backed` false. The
// result converts to the variant by type, which works even for BMP and AVIF because their empty
// structs are distinct types.
template <class Options>
EncodeOptions defaults() {
  return Options{};
}

// Must grow together with `ImageFormat` and the rows. Too many rows fail to compile, but too few
// do not: `std::array` fills the rest with default rows. The row order is not the order of the
// `EncodeOptions` alternatives: index 4 is WebP here and TIFF there, so a variant index must not
// be used to pick a row.
constexpr std::size_t FORMAT_COUNT = 8;

// Rows in ImageFormat order (checked when the table is first read).
const std::array<FormatRow, FORMAT_COUNT> ROWS = {{
    {.format = ImageFormat::Jpeg,
     .signature = &is_jpeg,
     .inspect = &jpeg::inspect_jpeg_info,
     .measure = &jpeg::measure_jpeg,
     .decode = &decode_jpeg,
     .encode = &encode_jpeg,
     .encode_limits = &jpeg_limits,
     .reads_borrowed_pixels = true,
     .verify = &verify_jpeg,
     .default_options = &defaults<JpegEncodeOptions>},
    {.format = ImageFormat::Png,
     .signature = &is_png,
     .inspect = &png::inspect_png,
     .measure = &png::measure_png,
     .decode = &decode_png,
     .encode = &encode_png,
     .reads_borrowed_pixels = true,
     .verify = &png::verify_png,
     .default_options = &defaults<PngEncodeOptions>},
    {.format = ImageFormat::Gif,
     .signature = &is_gif,
     .inspect = &gif::inspect_gif,
     .measure = &gif::measure_gif,
     .decode = &decode_gif,
     .encode = &encode_gif,
     .encode_limits = &gif_limits,
     .verify = &verify_unread,
     .default_options = &defaults<GifEncodeOptions>},
    {.format = ImageFormat::Bmp,
     .signature = &is_bmp,
     .inspect = &bmp::inspect_bmp,
     .measure = &bmp::measure_bmp,
     .decode = &decode_bmp,
     .encode = &encode_bmp,
     .encode_limits = &bmp_limits,
     .encoded_size = &bmp_encoded_size,
     .encode_into = &encode_bmp_into,
     .reads_borrowed_pixels = true,
     .verify = &verify_unread,
     .default_options = &defaults<BmpEncodeOptions>},
    {.format = ImageFormat::WebP,
     .signature = &is_webp,
     .message_name = "WebP",
     .inspect = &webp::inspect_webp,
     .measure = &webp::measure_webp,
     .decode = &decode_webp,
     .encode = &encode_webp,
     .encode_limits = &webp_limits,
     .verify = &webp::verify_webp,
     .verify_work = "container validation",
     .default_options = &defaults<WebpEncodeOptions>},
    {.format = ImageFormat::Tiff,
     .signature = &is_tiff,
     .inspect = &tiff::inspect_tiff,
     .measure = &tiff::measure_tiff,
     .decode = &tiff::decode_tiff,
     .encode = &encode_tiff,
     .encode_limits = &tiff_limits,
     .reads_borrowed_pixels = true,
     .verify = &verify_unread,
     .default_options = &defaults<TiffEncodeOptions>},
    {.format = ImageFormat::Ico,
     .signature = &is_ico,
     .inspect = &ico::inspect_ico,
     .measure = &ico::measure_ico,
     .decode = &decode_ico,
     .encode = &encode_ico,
     .encode_limits = &ico_limits,
     .verify = &verify_unread,
     .default_options = &defaults<IcoEncodeOptions>},
    {.format = ImageFormat::Avif,
     .signature = &is_avif,
     .disabled_feature = "avif",
     .default_options = &defaults<AvifEncodeOptions>},
}};

}  // namespace

// Accepts any input without reading it. The GIF, BMP, TIFF and ICO rows use it as their `verify`,
// so success for those formats says nothing about the file's contents.
CodecResult<void> verify_unread(CodecInput) { return {}; }

// The enum value is the index into the table, so a lookup needs no search.
const FormatRow& format_row(ImageFormat format) {
  const auto i = static_cast<std::size_t>(format);
  // The range test comes first so that the row is read only for a valid index. The second test
  // catches a row that is out of place, which would otherwise run another format's codec.
  if (i >= FORMAT_COUNT || ROWS[i].format != format)
    throw InvariantFailure("codec format table has no row for the format");
  // The table has static storage, so the reference stays valid for callers to keep while the
  // program runs.
  return ROWS[i];
}

// `detect_format` walks this span and returns at the first matching signature, so the row order is
// also the order in which formats are tried.
std::span<const FormatRow> format_rows() { return ROWS; }

}  // namespace mavrel::codecs
