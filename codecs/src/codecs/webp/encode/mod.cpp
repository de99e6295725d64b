// WebP container writing for the encode front.
#include "codecs/webp/encode/mod.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "codecs/webp/encode/lossy.hpp"
#include "codecs/webp/encode/raster.hpp"
#include "codecs/webp/encode/vp8/encoder.hpp"
#include "codecs/webp/native/encoder/encoder.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::webp {

namespace {

// Turns a decoded image into a complete WebP file and, when metadata is given, rebuilds it in the
// extended layout. encode_webp checks the options, lets encode_webp_main normalise the raster and
// encode it lossless or lossy, then passes the finished file and its alpha flag to
// build_extended_webp. Chunks are written in two ways: appended in polled pieces when a controller
// is present, or placed at a cursor in a buffer that already has its final length. One scratch
// object serves the whole call, and the first failing step ends it.
constexpr std::array<std::uint8_t, 4> RIFF = {'R', 'I', 'F', 'F'};
constexpr std::array<std::uint8_t, 4> WEBP = {'W', 'E', 'B', 'P'};
constexpr std::array<std::uint8_t, 4> VP8X = {'V', 'P', '8', 'X'};
constexpr std::array<std::uint8_t, 4> ICCP = {'I', 'C', 'C', 'P'};
constexpr std::array<std::uint8_t, 4> EXIF = {'E', 'X', 'I', 'F'};
constexpr std::array<std::uint8_t, 4> XMP = {'X', 'M', 'P', ' '};

// Bytes copied between two checkpoints; a shorter last piece is not followed by one.
constexpr std::size_t PIECE = 1024;

// Shifts instead of a memory copy give little-endian bytes on any host: 370 becomes 72 01 00 00 in
// hex. The caller provides four writable bytes.
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Bits above the 24th are dropped without a fault, so the value must be below 2^24.
void put_le24(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The padded size of a chunk with an n-byte payload.
std::optional<std::size_t> chunk_size(std::size_t n) {
  // The length field of a chunk does not count the pad, but its place in the file does: a payload
  // of 5 takes 5 + 8 + 1 = 14 bytes, one of 6 also takes 14. An overflow gives nullopt.
  auto with_header = support::checked_add<std::size_t>(n, 8);
  if (!with_header) return std::nullopt;
  return support::checked_add<std::size_t>(*with_header, n % 2);
}

std::array<std::uint8_t, 10> vp8x_payload(const WebpEncodeOptions& o, bool uses_alpha, std::uint32_t width,
                                          std::uint32_t height) {
  // Zero-filled, so the three bytes after the flags stay 0 as the format's reserved bits require.
  std::array<std::uint8_t, 10> p{};
  std::uint8_t flags = 0;
  // The tests ask whether a value is set, not whether it holds bytes. Empty but set metadata still
  // raises its flag, and build_extended_webp writes a matching chunk with a zero length, so flags
  // and chunks agree.
  if (o.icc_profile) flags |= 0x20;
  if (uses_alpha) flags |= 0x10;
  if (o.exif) flags |= 0x08;
  if (o.xmp) flags |= 0x04;
  p[0] = flags;
  // The canvas sides are stored less one: a width of 640 is written as 639, bytes 7F 02 00. The
  // test for 0 keeps the subtraction from wrapping.
  put_le24(p.data() + 4, width == 0 ? 0 : width - 1);
  put_le24(p.data() + 7, height == 0 ? 0 : height - 1);
  return p;
}

// The result is a view into the given vector, with or without the prefix, so the options must
// outlive its use.
std::span<const std::uint8_t> exif_payload(const std::vector<std::uint8_t>& exif) {
  if (auto stripped = strip_exif_prefix(exif)) return *stripped;
  return exif;
}

CodecFault addressable() { return CodecFault::dimensions("WebP chunk payload exceeds addressable size"); }

}  // namespace

CodecResult<void> append_payload_with_checkpoints(support::FileBytes& out, std::span<const std::uint8_t> bytes,
                                                  LimitsController* controller) {
  // Without a controller there is nobody to poll, so one insert does the whole copy.
  if (controller == nullptr) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  // 2500 bytes go out as 1024, 1024 and 452, with two checkpoints. When a checkpoint fails, `out`
  // keeps the pieces already appended, so the caller must discard it. `bytes` must not point into
  // `out`, whose storage may move as it grows.
  for (std::size_t at = 0; at < bytes.size(); at += PIECE) {
    const std::size_t n = std::min(PIECE, bytes.size() - at);
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (n == PIECE) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  }
  return {};
}

CodecResult<void> append_riff_chunk(support::FileBytes& out, FourCcBytes fourcc,
                                    std::span<const std::uint8_t> payload, LimitsController* controller) {
  // Tested before the header is written, so an oversized payload leaves `out` untouched.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(addressable());
  std::uint8_t header[8];
  std::memcpy(header, fourcc.data(), 4);
  put_le32(header + 4, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), header, header + 8);
  MAVREL_CODEC_TRY(append_payload_with_checkpoints(out, payload, controller));
  // The pad keeps the next chunk on an even offset; the size field written above leaves it out.
  if (payload.size() % 2) out.push_back(0);
  return {};
}

CodecResult<void> put_riff_chunk_at(std::span<std::uint8_t> buffer, std::size_t& cursor, FourCcBytes fourcc,
                                    std::span<const std::uint8_t> payload) {
  // All bounds are settled before the first write: a refused chunk changes neither the buffer nor
  // the cursor. The end includes the pad byte, so writing the pad below needs no test of its own.
  const auto size = chunk_size(payload.size());
  if (!size || payload.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(addressable());
  const auto end = support::checked_add<std::size_t>(cursor, *size);
  if (!end) return std::unexpected(addressable());
  if (*end > buffer.size())
    return std::unexpected(CodecFault::malformed("WebP output buffer is too short for its metadata"));
  std::uint8_t* p = buffer.data() + cursor;
  std::memcpy(p, fourcc.data(), 4);
  put_le32(p + 4, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(p + 8, payload.data(), payload.size());
  if (payload.size() % 2) p[8 + payload.size()] = 0;
  cursor = *end;
  return {};
}

CodecResult<void> finish_riff_size(support::FileBytes& file) {
  // The first 8 bytes, the tag and this field, are not counted. The file must already hold them,
  // otherwise the subtraction wraps. Call this last, since any later growth would make the field
  // stale.
  const std::uint64_t size = file.size() - 8;
  if (size > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(CodecFault::dimensions(
        "WebP RIFF output exceeds format limits: out of range integral type conversion attempted"));
  put_le32(file.data() + 4, static_cast<std::uint32_t>(size));
  return {};
}

std::optional<std::span<const std::uint8_t>> strip_exif_prefix(std::span<const std::uint8_t> exif) {
  static constexpr std::uint8_t PREFIX[6] = {'E', 'x', 'i', 'f', 0, 0};
  // Data that consists of the prefix alone gives an empty span, not nullopt; nullopt means that no
  // prefix was found.
  if (exif.size() >= 6 && std::memcmp(exif.data(), PREFIX, 6) == 0) return exif.subspan(6);
  return std::nullopt;
}

CodecResult<support::FileBytes> build_extended_webp(support::FileBytes file,
                                                    const WebpEncodeOptions& options, bool uses_alpha,
                                                    std::uint32_t width, std::uint32_t height,
                                                    LimitsController* controller) {
  if (file.size() < 12)
    return std::unexpected(CodecFault::malformed("WebP encoded chunks are missing their RIFF header"));
  // Offset of the first chunk to keep. A simple file has its image chunk right after the 12-byte
  // RIFF header. If a VP8X chunk leads, it is skipped (12 + 8 + 10 = 30) because a new one with
  // the metadata flags replaces it; keeping both would give the file two.
  std::size_t images = 12;
  if (file.size() >= 30 && std::memcmp(file.data() + 12, VP8X.data(), 4) == 0) images = 30;
  const std::size_t image_bytes = file.size() - images;
  const auto vp8x = vp8x_payload(options, uses_alpha, width, height);
  const std::span<const std::uint8_t> exif =
      options.exif ? exif_payload(*options.exif) : std::span<const std::uint8_t>{};

  // With a controller the result grows in a second buffer while `file` stays as the source, so the
  // copying can be polled and stopped midway.
  if (controller != nullptr) {
    support::FileBytes out;
    out.insert(out.end(), RIFF.begin(), RIFF.end());
    // Placeholder for the RIFF size, which finish_riff_size fills in once the length is known.
    out.insert(out.end(), 4, 0);
    out.insert(out.end(), WEBP.begin(), WEBP.end());
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    MAVREL_CODEC_TRY(append_riff_chunk(out, VP8X, vp8x, controller));
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    if (options.icc_profile) {
      MAVREL_CODEC_TRY(append_riff_chunk(out, ICCP, *options.icc_profile, controller));
      MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    }
    // These bytes already carry their own chunk headers and pads, so they are appended raw.
    MAVREL_CODEC_TRY(append_payload_with_checkpoints(
        out, std::span<const std::uint8_t>(file).subspan(images), controller));
    if (options.exif) {
      MAVREL_CODEC_TRY(append_riff_chunk(out, EXIF, exif, controller));
      MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    }
    if (options.xmp) {
      MAVREL_CODEC_TRY(append_riff_chunk(out, XMP, *options.xmp, controller));
      MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    }
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    MAVREL_CODEC_TRY(finish_riff_size(out));
    return out;
  }

  // The final length first, then the image chunks moved once to their place.
  std::size_t iccp = 0;
  // Example: a simple file of 100 bytes with a 5-byte ICC profile has 88 image bytes; iccp is 14,
  // head 44 and total 132, so the RIFF size becomes 124.
  if (options.icc_profile) {
    const auto s = chunk_size(options.icc_profile->size());
    if (!s) return std::unexpected(CodecFault::dimensions("WebP metadata exceeds addressable size"));
    iccp = *s;
  }
  const auto head = support::checked_add<std::size_t>(iccp, 30);
  if (!head) return std::unexpected(CodecFault::dimensions("WebP metadata exceeds addressable size"));
  auto total = support::checked_add<std::size_t>(*head, image_bytes);
  // Once an addition overflows, total stays empty and the later steps are skipped, which leaves
  // one test at the end.
  if (total && options.exif) {
    const auto s = chunk_size(exif.size());
    total = s ? support::checked_add<std::size_t>(*total, *s) : std::nullopt;
  }
  if (total && options.xmp) {
    const auto s = chunk_size(options.xmp->size());
    total = s ? support::checked_add<std::size_t>(*total, *s) : std::nullopt;
  }
  if (!total) return std::unexpected(addressable());
  // The EXIF bytes may come from the options only; the file's own bytes move.
  if (*total > file.size()) file.resize(*total, 0);
  // The image chunks must move before any header is written, because the new VP8X chunk covers
  // bytes 12 to 29, where a simple file keeps its image chunk. Source and target can overlap,
  // hence memmove.
  std::memmove(file.data() + *head, file.data() + images, image_bytes);
  std::memcpy(file.data(), RIFF.data(), 4);
  std::memcpy(file.data() + 8, WEBP.data(), 4);
  std::size_t cursor = 12;
  MAVREL_CODEC_TRY(put_riff_chunk_at(file, cursor, VP8X, vp8x));
  if (options.icc_profile) MAVREL_CODEC_TRY(put_riff_chunk_at(file, cursor, ICCP, *options.icc_profile));
  // Jumps over the image chunks just moved; EXIF and XMP follow them.
  cursor = *head + image_bytes;
  if (options.exif) MAVREL_CODEC_TRY(put_riff_chunk_at(file, cursor, EXIF, exif));
  if (options.xmp) MAVREL_CODEC_TRY(put_riff_chunk_at(file, cursor, XMP, *options.xmp));
  file.resize(*total);
  MAVREL_CODEC_TRY(finish_riff_size(file));
  return file;
}


// Defined here and not in the header, where Vp8lWorkspace is only declared: the unique_ptr needs
// the complete type to destroy it.
WebpEncodeScratch::WebpEncodeScratch() = default;
WebpEncodeScratch::~WebpEncodeScratch() = default;

namespace {

// Every kind other than Cancelled is reported as an exceeded work budget, with its limit and the
// observed amount.
CodecFault fault_of(const EncodeInterrupt& i) {
  if (i.kind == EncodeInterrupt::Kind::Cancelled) return CodecFault::cancelled();
  return CodecFault::work_budget_exceeded(i.maximum, i.observed, LimitResource::EncodeWorkUnits);
}

// Bridges the encoder's own result type to CodecResult. The value is moved out, so large streams
// are not copied; the void case has no value to move and is split off at compile time.
template <class T>
CodecResult<T> as_codec(EncodeResult<T> r) {
  if (!r) return std::unexpected(fault_of(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// VP8L stores each side less one in 14 bits, so 16384 is the largest that fits.
constexpr std::uint32_t LOSSLESS_MAX_SIDE = 16384;

// Unset options pass; encode_lossy later fills in its defaults. Both ends of each range are
// accepted.
CodecResult<void> check_options(const WebpEncodeOptions& options) {
  if (options.quality && *options.quality > 100)
    return std::unexpected(CodecFault::parameter("WebP quality must be between 0 and 100"));
  if (options.method && *options.method > 6)
    return std::unexpected(CodecFault::parameter("WebP method must be between 0 and 6"));
  return {};
}

// This list must match the cases of normalize_webp_raster: a layout added only here would pass
// this test and then be refused there.
bool accepted_layout(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L1:
    case PixelLayout::P8:
    case PixelLayout::L8:
    case PixelLayout::La8:
    case PixelLayout::Rgb8:
    case PixelLayout::Rgba8:
    case PixelLayout::Cmyk8:
    case PixelLayout::L16: return true;
    default: return false;
  }
}

// The layout test and the sides the chosen path can hold, before any pixel
// is converted.
CodecResult<void> check_layout_and_sides(PixelLayout layout, std::uint32_t width, std::uint32_t height,
                                         bool lossless) {
  if (!accepted_layout(layout))
    return std::unexpected(CodecFault::unsupported("WebP encoder does not support this image mode"));
  // The lossy limits belong to the VP8 encoder, which is asked directly so that the two cannot
  // drift apart.
  if (!lossless) return vp8enc::check_dimensions(width, height);
  if (width < 1 || width > LOSSLESS_MAX_SIDE || height < 1 || height > LOSSLESS_MAX_SIDE)
    return std::unexpected(CodecFault::dimensions("WebP lossless dimensions are invalid"));
  return {};
}

CodecResult<support::FileBytes> encode_lossless(const WebpRaster& raster, std::uint32_t width,
                                                std::uint32_t height, WebpEncodeScratch& scratch,
                                                LimitsController* controller) {
  // The workspace lives in the scratch and is shared with the alpha plane encoding, so one call
  // sets it up at most once for both uses.
  Vp8lWorkspace& ws = get_or_init_vp8l_workspace(scratch.workspace);
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  if (width < 1 || width > LOSSLESS_MAX_SIDE || height < 1 || height > LOSSLESS_MAX_SIDE)
    return std::unexpected(CodecFault::dimensions("WebP lossless dimensions are invalid"));
  std::vector<std::uint32_t> argb = webp_argb_pixels(raster);
  // The analysis chooses the mode, tile size and colours that the bitstream writer then needs; its
  // colours are moved out, so `choice` must not be used for them afterwards.
  auto choice = as_codec(analyse_vp8l_entropy_mode(argb, width, height, controller));
  if (!choice) return std::unexpected(std::move(choice).error());
  auto stream = as_codec(encode_vp8l_bitstream(argb, width, height, raster.has_alpha_channel, choice->mode,
                                               choice->no_cross_colour, choice->tile_bits, std::move(choice->colours),
                                               ws, controller));
  if (!stream) return std::unexpected(std::move(stream).error());
  support::FileBytes bytes = std::move(*stream);
  const std::size_t n = bytes.size();
  // 21 is the 20-byte header plus a possible pad byte, so neither size field below can overflow.
  if (n > 0xFFFFFFFFu - 21)
    return std::unexpected(CodecFault::dimensions(
        "WebP RIFF output exceeds format limits: out of range integral type conversion attempted"));
  std::array<std::uint8_t, 20> header{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'};
  // For a stream of 101 bytes the RIFF size is 101 + 1 + 12 = 114 and the file has 122 bytes. The
  // chunk's own size stays 101, without the pad.
  put_le32(header.data() + 4, static_cast<std::uint32_t>(n + (n % 2) + 12));
  put_le32(header.data() + 16, static_cast<std::uint32_t>(n));
  if (controller == nullptr) {
    bytes.insert(bytes.begin(), header.begin(), header.end());
    if (n % 2 == 1) bytes.push_back(0);
    return bytes;
  }
  support::FileBytes file;
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  file.reserve(n + 21);
  file.insert(file.end(), header.begin(), header.end());
  MAVREL_CODEC_TRY(append_payload_with_checkpoints(file, bytes, controller));
  if (n % 2 == 1) file.push_back(0);
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  return file;
}

CodecResult<support::FileBytes> encode_lossy(const WebpRaster& raster, std::uint32_t width,
                                             std::uint32_t height, const WebpEncodeOptions& options,
                                             WebpEncodeScratch& scratch, LimitsController* controller) {
  // Defaults for unset options; 0 is a valid setting for both and is kept.
  const std::uint8_t quality = options.quality.value_or(80);
  const std::uint8_t method = options.method.value_or(4);
  if (raster.has_alpha_channel) {
    auto transparent = any_pixel_not_opaque(raster, controller);
    if (!transparent) return std::unexpected(std::move(transparent).error());
    // A single pixel with alpha below 255 is enough to need the ALPH chunk. The colour encoder
    // still receives the RGBA bytes.
    if (*transparent) {
      auto alph = as_codec(
          encode_alpha_plane(raster.pixels, width, height, scratch.alpha_plane, scratch.workspace, controller));
      if (!alph) return std::unexpected(std::move(alph).error());
      MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
      return encode_vp8_extended(raster.pixels, width, height, quality, method, *alph, controller);
    }
    // The channel exists but is fully opaque, so it is dropped and a simple file is written. Pixel
    // 2, for example, moves from bytes 8 to 10 to bytes 6 to 8.
    const std::size_t count = raster.pixels.size() / 4;
    std::vector<std::uint8_t> rgb(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
      if (controller != nullptr && i % 1024 == 1023) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
      std::copy_n(raster.pixels.data() + 4 * i, 3, rgb.data() + 3 * i);
    }
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    return encode_vp8_simple(rgb, width, height, quality, method, controller);
  }
  return encode_vp8_simple(raster.pixels, width, height, quality, method, controller);
}

}  // namespace

// Quality and method are not checked here, so a direct caller must run check_webp_limits or the
// same tests first.
CodecResult<EncodedWebp> encode_webp_main(const DecodedImage& image, const WebpEncodeOptions& options,
                                          WebpEncodeScratch& scratch, LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  MAVREL_CODEC_TRY(check_layout_and_sides(image.layout, image.width, image.height, options.lossless.value_or(false)));
  // For RGB and RGBA images the raster is only a view of the image's pixels, so the image must
  // stay alive and unchanged until the last scan below.
  auto raster = normalize_webp_raster(image, controller);
  if (!raster) return std::unexpected(std::move(raster).error());
  auto file = options.lossless.value_or(false)
                  ? encode_lossless(*raster, image.width, image.height, scratch, controller)
                  : encode_lossy(*raster, image.width, image.height, options, scratch, controller);
  if (!file) return std::unexpected(std::move(file).error());
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  // Having a channel is not enough: an RGBA image that is opaque throughout must report false, or
  // the VP8X alpha flag would be wrong.
  auto uses_alpha = any_pixel_not_opaque(*raster, controller);
  if (!uses_alpha) return std::unexpected(std::move(uses_alpha).error());
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  return EncodedWebp{std::move(*file), *uses_alpha};
}

CodecResult<void> check_webp_limits(PixelLayout layout, std::uint32_t width, std::uint32_t height,
                                    const WebpEncodeOptions& options) {
  MAVREL_CODEC_TRY(check_options(options));
  return check_layout_and_sides(layout, width, height, options.lossless.value_or(false));
}

CodecResult<support::FileBytes> encode_webp(const DecodedImage& image, const WebpEncodeOptions& options,
                                            LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  MAVREL_CODEC_TRY(check_options(options));
  WebpEncodeScratch scratch;
  auto main = encode_webp_main(image, options, scratch, controller);
  if (!main) return std::unexpected(std::move(main).error());
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  // Without metadata the simple or extended file from the encoder is already complete and is moved
  // out as it is.
  if (!options.icc_profile && !options.exif && !options.xmp) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    return std::move(main->file);
  }
  return build_extended_webp(std::move(main->file), options, main->uses_alpha, image.width, image.height, controller);
}

}  // namespace mavrel::codecs::webp
