// One GIF image block to its raster.
#include "codecs/gif/frame.hpp"

#include <algorithm>

#include "codecs/gif/lzw_decode.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::gif {

// Both limits are tested before `remaining` is touched, which is what leaves the budget intact on
// refusal. Reaching a limit exactly is allowed.
CodecResult<void> charge_frame_decoded_bytes(SequenceDecodeBudget& budget, PixelLayout layout, std::uint32_t width,
                                             std::uint32_t height) {
  // One byte per pixel for the two layouts a GIF frame has.
  (void)layout;
  const std::uint64_t bytes = std::uint64_t{width} * height;
  if (budget.frame_maximum && *budget.frame_maximum < bytes) {
    return std::unexpected(CodecFault::limit_exceeded(
        CodecError::limit_exceeded(budget.format, CodecOperation::SequenceDecode, LimitResource::FrameDecodedBytes,
                                   *budget.frame_maximum, bytes)));
  }
  if (budget.remaining) {
    const std::uint64_t r = *budget.remaining;
    if (r < bytes) {
      const std::uint64_t maximum = budget.sequence_maximum.value_or(0);
      // The fault reports the total the sequence would have reached: with a maximum of 1,000, 300
      // left and a frame of 500, spent is 700 and the request is 1,200. The comparison keeps the
      // subtraction from wrapping when no maximum is set.
      const std::uint64_t spent = maximum > r ? maximum - r : 0;
      return std::unexpected(CodecFault::limit_exceeded(
          CodecError::limit_exceeded(budget.format, CodecOperation::SequenceDecode,
                                     LimitResource::SequenceDecodedBytes, maximum, support::saturating_add(bytes, spent))));
    }
    budget.remaining = r - bytes;
  }
  return {};
}

CodecResult<void> check_gif_frame_size(std::uint16_t width, std::uint16_t height) {
  if (width == 0 || height == 0) return std::unexpected(CodecFault::dimensions(GIF_ZERO_FRAME_MESSAGE));
  // Widened first because 65,535 x 65,535 does not fit a signed 32-bit product. As an example of
  // the limit, 20,000 x 9,000 is 180,000,000 pixels and is refused.
  if (std::uint64_t{width} * height > GIF_FRAME_PIXEL_LIMIT)
    return std::unexpected(CodecFault::dimensions(GIF_BOMB_MESSAGE));
  return {};
}

// When this holds, an index already equals its grey level, so the indices can serve as L8 pixels
// without a palette. An empty table passes too.
bool is_identity_grey_ramp(std::span<const std::uint8_t> table) {
  if (table.size() % 3 != 0 || table.size() > 3 * 256) return false;
  for (std::size_t i = 0; i < table.size() / 3; ++i) {
    if (table[3 * i] != i || table[3 * i + 1] != i || table[3 * i + 2] != i) return false;
  }
  return true;
}

// Reads strictly in stream order: descriptor, local table, code size, data. Size and budget are
// checked before the LZW data is decoded, so an oversized frame is refused from its header alone.
CodecResult<DecodedGifFrame> decode_gif_frame(GifCursor& cursor, std::optional<std::span<const std::uint8_t>> global_table,
                                              bool has_transparency, std::uint8_t transparent_index,
                                              SequenceDecodeBudget* budget, LimitsController* controller) {
  std::uint16_t fields[4];
  for (std::uint16_t& field : fields) {
    auto value = cursor.read_u16();
    if (!value) return std::unexpected(std::move(value).error());
    field = *value;
  }
  const auto [left, top, width, height] = fields;
  MAVREL_CODEC_TRY(check_gif_frame_size(width, height));

  auto packed = cursor.read_u8();
  if (!packed) return std::unexpected(std::move(packed).error());
  // A local table replaces the global one for the whole frame; the two are not merged.
  std::optional<std::span<const std::uint8_t>> table = global_table;
  if (*packed & 0x80) {
    auto local = cursor.read_slice(color_table_bytes(*packed));
    if (!local) return std::unexpected(std::move(local).error());
    table = *local;
  }
  // Without a table the indices themselves are taken as grey levels. A grey ramp still becomes P8
  // when a transparent index is declared, because the alpha values are kept in the palette.
  const bool grey = !table || (!has_transparency && is_identity_grey_ramp(*table));
  const PixelLayout layout = grey ? PixelLayout::L8 : PixelLayout::P8;
  if (budget != nullptr) MAVREL_CODEC_TRY(charge_frame_decoded_bytes(*budget, layout, width, height));

  auto code_size = cursor.read_u8();
  if (!code_size) return std::unexpected(std::move(code_size).error());
  auto payload = read_gif_sub_blocks(cursor);
  if (!payload) return std::unexpected(std::move(payload).error());
  const std::uint64_t pixel_count = std::uint64_t{width} * height;
  auto indices = decode_gif_lzw(*payload, *code_size, pixel_count, controller);
  if (!indices) return std::unexpected(std::move(indices).error());
  payload->clear();
  payload->shrink_to_fit();

  const bool interlaced = (*packed & 0x40) != 0;
  DecodedGifFrame frame;
  frame.left = left;
  frame.top = top;
  frame.interlaced = interlaced;
  DecodedImage& image = frame.image;
  image.pixels = interlaced ? deinterlace_gif_rows(*indices, width, height) : std::move(*indices);
  image.width = width;
  image.height = height;
  image.layout = layout;
  image.color_type = CodecColorType::L8;
  if (has_transparency) image.transparency = AlphaKind::IndexKey;
  if (!grey) {
    // There is a pixel to look at, since zero sides were refused. The palette is extended with
    // black until the largest index has an entry: index 9 with a 4-entry table gives 10 entries.
    const std::uint8_t largest = *std::max_element(image.pixels.begin(), image.pixels.end());
    const std::size_t entries = std::max<std::size_t>(std::size_t{largest} + 1, table->size() / 3);
    IndexedPalette palette;
    palette.rgb.assign(table->begin(), table->end());
    palette.rgb.resize(entries * 3, 0);
    // A transparent index past the last entry is used by no pixel, as the palette reaches the
    // largest index, so no alpha is stored for it.
    if (has_transparency && transparent_index < entries) {
      palette.alpha.assign(entries, 255);
      palette.alpha[transparent_index] = 0;
    }
    image.palette = std::move(palette);
  }
  return frame;
}

CodecResult<std::size_t> require_gif_frame(std::size_t frames) {
  if (frames == 0) return std::unexpected(CodecFault::malformed("GIF contains no image frame"));
  return frames;
}

}  // namespace mavrel::codecs::gif
