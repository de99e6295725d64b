// PNG and APNG header inspection. The walk stops at the first IDAT or IEND
// chunk; the frame count comes from the animation control chunk, plus one
// when the default image is not part of the animation (no frame control
// before the image data).
#include "codecs/png/inspect.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/common.hpp"
#include "codecs/inspect.hpp"
#include "codecs/png/decode.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::png {

namespace {

constexpr std::uint8_t SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

bool is_type(const std::array<std::uint8_t, 4>& type, const char (&name)[5]) {
  return std::memcmp(type.data(), name, 4) == 0;
}

// Adds the chunk's offset and the stage name "png_chunk" to a fault, so inspect_png can pass
// faults on unchanged; inspect_png_chunk itself reports them without a position.
CodecResult<InspectedChunk> read_at(std::span<const std::uint8_t> data, std::uint64_t offset) {
  auto chunk = inspect_png_chunk(data, offset);
  if (!chunk) return std::unexpected(CodecFault::at(std::move(chunk).error(), offset, "png_chunk"));
  return chunk;
}

}  // namespace

// The layout describes the decoded pixels, not the stored samples. Grey of 2 or 4 bits widens to
// L8 and 16-bit grey stays L16, but 16-bit RGB maps to Rgb8 and 16-bit grey + alpha to Rgba8. A
// pair outside the switch, such as colour type 3 with 16 bits, breaks out to the malformed fault.
CodecResult<PixelLayout> png_layout_for_color_type(std::uint8_t color_type, std::uint8_t bit_depth) {
  const unsigned d = bit_depth;
  switch (color_type) {
    case 0:
      if (d == 1) return PixelLayout::L1;
      if (d == 2 || d == 4 || d == 8) return PixelLayout::L8;
      if (d == 16) return PixelLayout::L16;
      break;
    case 2:
      if (d == 8 || d == 16) return PixelLayout::Rgb8;
      break;
    case 3:
      if (d == 1 || d == 2 || d == 4 || d == 8) return PixelLayout::P8;
      break;
    case 4:
      if (d == 8) return PixelLayout::La8;
      if (d == 16) return PixelLayout::Rgba8;
      break;
    case 6:
      if (d == 8 || d == 16) return PixelLayout::Rgba8;
      break;
    default: break;
  }
  return fail<PixelLayout>(CodecFault::malformed("invalid PNG color type and bit-depth combination"));
}

CodecResult<InspectedChunk> inspect_png_chunk(std::span<const std::uint8_t> data, std::uint64_t offset) {
  using Cut = PngChunkFrame::Cut;
  const PngChunkFrame frame = frame_png_chunk(data, offset);
  switch (frame.cut) {
    case Cut::None: break;
    // With the header itself cut, the length is unknown, so the request covers just the 8 bytes of
    // length and type. The Payload and Crc cases know the length and ask for everything up to
    // frame.end, while Range asks for nothing more and is malformed.
    case Cut::Length:
    case Cut::Type:
      return fail<InspectedChunk>(
          CodecFault::need_more(support::saturating_add<std::uint64_t>(offset, 8), "truncated PNG chunk header"));
    case Cut::Range: return fail<InspectedChunk>(CodecFault::malformed("truncated PNG chunk payload"));
    case Cut::Payload:
    case Cut::Crc: return fail<InspectedChunk>(CodecFault::need_more(frame.end, "truncated PNG chunk payload"));
  }
  // The image data's CRC is not checked here: inspection reads no pixels.
  if (!is_type(frame.type, "IDAT") && !png_chunk_crc_matches(frame, data))
    return fail<InspectedChunk>(CodecFault::malformed("PNG chunk CRC mismatch"));
  InspectedChunk chunk;
  chunk.length = frame.length;
  chunk.type = frame.type;
  chunk.data = frame.data;
  chunk.next = frame.end;
  return chunk;
}

CodecResult<void> check_apng_sequence(std::uint32_t sequence, std::uint32_t& expected) {
  if (sequence != expected) return fail<void>(CodecFault::malformed("PNG animation frame sequence is invalid"));
  // Checked after the match, so the number 0xFFFFFFFF is refused even when it is the expected one:
  // advancing past it would wrap `expected` to 0 and let the numbering start again.
  if (expected == 0xFFFFFFFFu) return fail<void>(CodecFault::malformed("PNG animation sequence number overflows"));
  ++expected;
  return {};
}

CodecResult<PngHeaderRecord> inspect_png(std::span<const std::uint8_t> data) {
  if (data.size() < 8) return fail<PngHeaderRecord>(CodecFault::need_more(8, "truncated PNG signature"));
  if (std::memcmp(data.data(), SIGNATURE, 8) != 0)
    return fail<PngHeaderRecord>(CodecFault::malformed("invalid PNG signature"));

  auto ihdr = read_at(data, 8);
  if (!ihdr) return std::unexpected(std::move(ihdr).error());
  // The length test also protects the reads below, which index the payload up to h[11] without
  // further bounds checks.
  if (!is_type(ihdr->type, "IHDR") || ihdr->length != 13)
    return fail<PngHeaderRecord>(CodecFault::malformed("PNG must begin with a 13-byte IHDR chunk"));
  const std::uint8_t* h = ihdr->data.data();
  PngHeaderRecord record = probe_record(ImageFormat::Png);
  record.width = support::load_be32(h);
  record.height = support::load_be32(h + 4);
  record.bit_depth = h[8];
  const std::uint8_t color_type = h[9];
  if (record.width == 0 || record.height == 0)
    return fail<PngHeaderRecord>(CodecFault::malformed("PNG dimensions must be nonzero"));
  if (exceeds_decompression_bomb_limit(record.width, record.height))
    return fail<PngHeaderRecord>(CodecFault::dimensions("PNG dimensions exceed Mavrel's decompression-bomb limit"));
  if (h[11] != 0) return fail<PngHeaderRecord>(CodecFault::malformed("invalid PNG filter method"));
  auto layout = png_layout_for_color_type(color_type, record.bit_depth);
  if (!layout) return std::unexpected(std::move(layout).error());
  record.layout = *layout;

  // IHDR fills bytes 8 to 32, so `next` is 33 here and the request is for 41 bytes, enough for the
  // header of one more chunk.
  if (data.size() == ihdr->next)
    return fail<PngHeaderRecord>(CodecFault::need_more(ihdr->next + 8, "PNG ends immediately after its IHDR chunk"));

  std::optional<std::vector<std::uint8_t>> palette;
  std::vector<std::uint8_t> alpha;
  std::uint32_t frames = 1;
  bool animation_accepted = false;
  bool frame_control_seen = false;
  std::uint32_t next_sequence = 0;

  std::uint64_t offset = ihdr->next;
  // Each chunk's `next` lies at least 12 bytes past its start, so the walk advances even over
  // empty payloads. Data that ends exactly on a chunk boundary leaves the loop without a fault.
  while (offset < data.size()) {
    auto chunk = read_at(data, offset);
    if (!chunk) return std::unexpected(std::move(chunk).error());
    const auto& type = chunk->type;
    const auto payload = chunk->data;
    if (is_type(type, "IDAT")) {
      // No fcTL before the first IDAT means the default image is shown apart from the animation
      // and counts extra: an acTL announcing 3 frames gives 4.
      if (animation_accepted && !frame_control_seen) frames = support::saturating_add<std::uint32_t>(frames, 1);
      break;
    }
    if (is_type(type, "IEND")) break;
    if (is_type(type, "PLTE")) {
      // The first PLTE with at least one whole entry wins and later ones are ignored. Leftover
      // bytes are dropped and the count is capped: a payload of 8 bytes keeps 2 entries, one of
      // 770 bytes keeps 256.
      if (!palette && payload.size() >= 3) {
        const std::size_t entries = std::min<std::size_t>(payload.size() / 3, 256);
        palette.emplace(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(entries * 3));
      }
    } else if (is_type(type, "tRNS")) {
      if (color_type == 3 && alpha.empty()) alpha.assign(payload.begin(), payload.end());
    } else if (is_type(type, "acTL")) {
      if (payload.size() < 8)
        return fail<PngHeaderRecord>(CodecFault::malformed("invalid PNG animation control chunk"));
      // A further acTL cancels the accepted animation and puts the count back to 1. A count of 0
      // or above 2^31 is ignored rather than refused, leaving the file a still image.
      if (animation_accepted) {
        animation_accepted = false;
        frames = 1;
      } else if (const std::uint32_t n = support::load_be32(payload.data()); n >= 1 && n <= 2'147'483'648u) {
        frames = n;
        animation_accepted = true;
      }
    } else if (is_type(type, "fcTL")) {
      if (payload.size() < 26) return fail<PngHeaderRecord>(CodecFault::malformed("invalid PNG frame control chunk"));
      const std::uint8_t* f = payload.data();
      // The sequence number is checked whether or not an acTL was accepted, and `next_sequence`
      // carries over from one fcTL to the next, so the first must be 0.
      MAVREL_CODEC_TRY(check_apng_sequence(support::load_be32(f), next_sequence));
      // The sums are taken in 64 bits because an x offset of 0xFFFFFFFF plus a width of 2 would
      // wrap to 1 in 32 bits and pass.
      if (std::uint64_t{support::load_be32(f + 12)} + support::load_be32(f + 4) > record.width ||
          std::uint64_t{support::load_be32(f + 16)} + support::load_be32(f + 8) > record.height)
        return fail<PngHeaderRecord>(CodecFault::malformed("PNG animation frame rectangle is invalid"));
      frame_control_seen = true;
    }
    offset = chunk->next;
  }

  record.frame_count = frames;
  record.animated = frames >= 2;
  record.complete = true;
  record.format = ImageFormat::Png;
  // This must run before `alpha` is trimmed and moved into the palette below. An indexed image
  // with tRNS bytes is marked transparent even if no PLTE was found.
  if (color_type == 4 || color_type == 6 || (color_type == 3 && !alpha.empty()))
    record.transparency = AlphaKind::Unassociated;
  if (record.layout == PixelLayout::P8 && palette) {
    const std::size_t entries = palette->size() / 3;
    // Drops alpha values beyond the last palette entry: 10 values for 4 colours become 4. A
    // shorter list keeps its length and is not padded.
    alpha.resize(std::min(entries, alpha.size()));
    record.palette = IndexedPalette{std::move(*palette), std::move(alpha)};
  }
  return record;
}

// Verification of PNG: the chunks after the signature and IHDR (which
// inspection has examined) up to IEND, every CRC checked, IDAT required
// before IEND. Bytes after IEND are not read.
CodecResult<void> verify_png(std::span<const std::uint8_t> input) {
  // Offset 33 is the 8-byte signature plus the 25 bytes of the IHDR chunk (12 of framing, 13 of
  // payload), so the input must already have passed inspect_png.
  PngChunkReader reader(input, 33, true);
  for (;;) {
    auto chunk = read_png_chunk(reader);
    if (!chunk) return std::unexpected(std::move(chunk).error());
    // An empty optional means the reader ran out of chunks. As IEND returns from inside the loop,
    // getting here means it was not met.
    if (!*chunk) return std::unexpected(CodecFault::malformed("PNG is missing its IEND chunk"));
    if (std::memcmp((*chunk)->type.data(), "IEND", 4) == 0) {
      if (!reader.idat_seen) return std::unexpected(CodecFault::malformed("PNG contains no image-data chunk"));
      return {};
    }
  }
}

}  // namespace mavrel::codecs::png
