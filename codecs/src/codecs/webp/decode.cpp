// The WebP decode route: still and animated assembly.
#include "codecs/webp/decode.hpp"

#include <algorithm>

#include "codecs/inspect.hpp"
#include "codecs/webp/native/decoder.hpp"
#include "codecs/webp/native/extended.hpp"
#include "codecs/webp/native/lossless.hpp"
#include "codecs/webp/native/vp8.hpp"
#include "support/byte_order.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::webp {

namespace {

constexpr const char* BITSTREAM_IDENTITY = "webp_bitstream";

// Fills the canvas by the road the container chose.
WebpResult<void> decode_into(WebpDecoder& d, std::span<std::uint8_t> canvas) {
  if (d.animated()) {
    auto frame = read_animation_frame(d, canvas);
    if (!frame) return std::unexpected(frame.error());
    return {};
  }
  const std::span<const std::uint8_t> input = d.input;
  auto payload = [&](ChunkRange r) {
    const std::uint64_t start = std::min<std::uint64_t>(r.start, input.size());
    const std::uint64_t end = std::min<std::uint64_t>(std::max(r.end, start), input.size());
    return input.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  };
  const int bpp = d.has_alpha ? 4 : 3;
  if (const auto vp8l = d.chunks.get(WebpChunkKind::Vp8l))
    return decode_vp8l_bitstream(payload(*vp8l), d.width, d.height, canvas.data(), bpp);

  const auto vp8 = d.chunks.get(WebpChunkKind::Vp8);
  invariant(vp8.has_value(), "WebP container without a VP8 chunk reached the lossy road");
  const auto data = payload(*vp8);
  auto size = read_vp8_frame_size(data);
  if (!size) return std::unexpected(size.error());
  // A frame of another size than the canvas is refused before its planes
  // are allocated.
  if (size->keyframe && (size->width != d.width || size->height != d.height))
    return std::unexpected(WebpDecodingError::InconsistentImageSizes);
  MAVREL_WEBP_TRY(decode_vp8_to_rgb(data, d.width, d.height, canvas, d.has_alpha ? 4 : 3));
  if (!d.has_alpha) return {};
  const auto alph = d.chunks.get(WebpChunkKind::Alph);
  if (!alph) {
    for (std::size_t i = 3; i < canvas.size(); i += 4) canvas[i] = 255;
    return {};
  }
  auto alpha =
      decode_alpha_chunk(payload(*alph), static_cast<std::uint16_t>(d.width), static_cast<std::uint16_t>(d.height));
  if (!alpha) return std::unexpected(alpha.error());
  apply_alpha_plane(*alpha, canvas.data(), d.width, d.height);
  return {};
}

}  // namespace

CodecResult<WebpDecoded> decode_webp(std::span<const std::uint8_t> input, LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  auto decoder = validate_webp_container(input, 0);
  if (!decoder) return std::unexpected(map_webp_decoding_error(decoder.error(), input.size(), std::nullopt));
  WebpDecoder& d = *decoder;
  const std::uint64_t consumed = std::uint64_t{support::load_le32(input.data() + 4)} + 8;
  // Every decode road allocates the canvas (and frames inside it), so the
  // limit is checked here whatever the probe did.
  if (exceeds_decompression_bomb_limit(d.width, d.height))
    return std::unexpected(CodecFault::malformed("WebP dimensions exceed decoder limits"));

  DecodedImage image;
  const std::size_t bpp = d.has_alpha ? 4 : 3;
  const std::size_t bytes = std::size_t{d.width} * d.height * bpp;
  // A still frame fills the whole canvas (every colour row is converted and
  // every alpha byte set), so its canvas needs no fill; an animation's first
  // frame may cover only part of it, and the rest stays transparent black.
  image.pixels = d.animated() ? PixelBytes(bytes) : PixelBytes::uninit(bytes);
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));

  std::uint64_t offset = 0;
  if (d.animated()) {
    offset = d.next_frame_position;
  } else if (const auto vp8l = d.chunks.get(WebpChunkKind::Vp8l)) {
    offset = vp8l->start;
  } else if (const auto vp8 = d.chunks.get(WebpChunkKind::Vp8)) {
    offset = vp8->start;
  }
  if (auto done = decode_into(d, image.pixels); !done)
    return std::unexpected(
        map_webp_decoding_error(done.error(), input.size(), WebpErrorContext{offset, BITSTREAM_IDENTITY}));

  image.width = d.width;
  image.height = d.height;
  image.layout = d.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  image.color_type = d.has_alpha ? CodecColorType::Rgba8 : CodecColorType::Rgb8;
  if (d.has_alpha) image.transparency = AlphaKind::Unassociated;
  return WebpDecoded{std::move(image), consumed};
}

CodecResult<void> verify_webp(std::span<const std::uint8_t> input) {
  auto decoder = validate_webp_container(input, 0);
  if (!decoder) return std::unexpected(map_webp_decoding_error(decoder.error(), input.size(), std::nullopt));
  return {};
}

}  // namespace mavrel::codecs::webp
