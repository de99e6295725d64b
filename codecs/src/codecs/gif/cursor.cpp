// The GIF cursor, sub-block chains and the Graphic Control Extension.
#include "codecs/gif/cursor.hpp"

#include "support/byte_order.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::gif {

using support::saturating_add;

CodecResult<std::uint16_t> GifCursor::read_u16() {
  // The fault names the input length needed for this field: at position 10 of an 11-byte input it
  // asks for 12.
  if (remaining() < 2) return std::unexpected(CodecFault::need_more(saturating_add<std::uint64_t>(position, 2), TRUNCATED_FIELD));
  const auto* p = input.data() + position;
  position += 2;
  return support::load_le16(p);
}

CodecResult<std::uint8_t> GifCursor::read_u8() {
  if (remaining() < 1) return std::unexpected(CodecFault::need_more(saturating_add<std::uint64_t>(position, 1), TRUNCATED_BYTE));
  return input[static_cast<std::size_t>(position++)];
}

CodecResult<void> GifCursor::skip(std::uint64_t n) {
  // Comparing `n` with what remains, rather than adding it to the position first, keeps a huge `n`
  // from wrapping past the check. The sum in the fault saturates for the same reason.
  if (remaining() < n) return std::unexpected(CodecFault::need_more(saturating_add(position, n), TRUNCATED_FIELD));
  position += n;
  return {};
}

// The view borrows the input's storage and must not outlive it.
CodecResult<std::span<const std::uint8_t>> GifCursor::read_slice(std::uint64_t n) {
  if (remaining() < n) return std::unexpected(CodecFault::need_more(saturating_add(position, n), TRUNCATED_FIELD));
  auto view = input.subspan(static_cast<std::size_t>(position), static_cast<std::size_t>(n));
  position += n;
  return view;
}

namespace {

// Walks a chain, handing each payload to `take`.
template <class Take>
CodecResult<void> walk_sub_blocks(GifCursor& cursor, Take&& take) {
  // Each block is a length byte of 1 to 255 and that many payload bytes; a zero length ends the
  // chain. Lengths 3, 2 and 0 hand over two payloads and advance the cursor by 8 bytes.
  for (;;) {
    auto size = cursor.read_u8();
    if (!size) return std::unexpected(std::move(size).error());
    if (*size == 0) return {};
    auto payload = cursor.read_slice(*size);
    if (!payload) return std::unexpected(std::move(payload).error());
    take(*payload);
  }
}

}  // namespace

CodecResult<std::vector<std::uint8_t>> read_gif_sub_blocks(GifCursor& cursor) {
  std::vector<std::uint8_t> joined;
  MAVREL_CODEC_TRY(walk_sub_blocks(cursor, [&](std::span<const std::uint8_t> p) {
    joined.insert(joined.end(), p.begin(), p.end());
  }));
  return joined;
}

CodecResult<std::uint64_t> skip_gif_sub_blocks(GifCursor& cursor) {
  std::uint64_t total = 0;
  // Length bytes and the terminator are not counted: blocks of 3 and 2 bytes total 5.
  MAVREL_CODEC_TRY(walk_sub_blocks(cursor, [&](std::span<const std::uint8_t> p) { total += p.size(); }));
  return total;
}

CodecResult<GifGraphicControl> read_gif_graphic_control(GifCursor& cursor) {
  GifGraphicControl gce;
  // All six bytes are read before any is interpreted. The size byte does not steer the reading; it
  // is only reported through `irregular_size`.
  auto block_size = cursor.read_u8();
  if (!block_size) return std::unexpected(std::move(block_size).error());
  auto packed = cursor.read_u8();
  if (!packed) return std::unexpected(std::move(packed).error());
  auto delay = cursor.read_u16();
  if (!delay) return std::unexpected(std::move(delay).error());
  auto index = cursor.read_u8();
  if (!index) return std::unexpected(std::move(index).error());
  auto terminator = cursor.read_u8();
  if (!terminator) return std::unexpected(std::move(terminator).error());

  gce.irregular_size = *block_size != 4;
  gce.has_transparency = (*packed & 1) != 0;
  gce.transparent_index = *index;
  // The disposal sits in bits 2 to 4: a packed byte of 0x09 means disposal 2 with transparency.
  // Stored values 4 to 7 become Other, and `raw_disposal` keeps the number.
  gce.raw_disposal = static_cast<std::uint8_t>((*packed >> 2) & 7);
  gce.disposal = gce.raw_disposal < 4 ? static_cast<FrameDisposal>(gce.raw_disposal) : FrameDisposal::Other;
  gce.delay = *delay;
  // With 5 in place of the terminator, five bytes are passed and the next byte is read as a
  // sub-block length.
  if (*terminator != 0) {
    // Taken as the length of one more sub-block, then the rest of a chain.
    MAVREL_CODEC_TRY(cursor.skip(*terminator));
    MAVREL_CODEC_TRY(skip_gif_sub_blocks(cursor));
    gce.trailing_data = true;
  }
  return gce;
}

}  // namespace mavrel::codecs::gif
