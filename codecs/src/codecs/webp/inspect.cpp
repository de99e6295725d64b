// The WebP probe.
#include "codecs/webp/inspect.hpp"

#include <cstring>
#include <string>

#include "codecs/inspect.hpp"
#include "support/byte_order.hpp"

namespace mavrel::codecs::webp {

namespace {

using Bytes = std::span<const std::uint8_t>;


// Builds the header record of a WebP image without decoding pixels. inspect_webp checks the RIFF
// signature, reads the chunk at offset 12 and picks a header reader by its four-character code.
// Simple files need only that chunk, while an extended file has its remaining chunks walked to
// check sizes and count frames. Chunks are views into the input, so the input must outlive them.
// Header readers return faults without a position, and their callers attach the offset of the
// chunk concerned.
struct Chunk {
  const std::uint8_t* fourcc = nullptr;
  Bytes payload;
  // Offset of the following chunk, pad byte included, counted from the start of the span that was
  // read. For chunks inside a frame that is the frame data, not the file.
  std::uint64_t next = 0;
};

// Compares exactly four bytes, so the trailing space in "VP8 " matters. The pointer must be set,
// as it is in chunks from read_webp_chunk.
bool is(const Chunk& c, const char* fourcc) { return std::memcmp(c.fourcc, fourcc, 4) == 0; }

CodecFault chunk_fault(CodecFault f, std::uint64_t offset) {
  return CodecFault::at(std::move(f), offset, "webp_chunk");
}

// A fault that is not yet located gets the offset of the chunk it concerns.
CodecFault located(CodecFault f, std::uint64_t offset) {
  // Keeps the more precise position: a fault found at a later chunk of an extended file is not
  // moved back to offset 12 by inspect_webp.
  if (f.kind() == CodecFault::Kind::At) return f;
  return chunk_fault(std::move(f), offset);
}

CodecResult<Chunk> read_webp_chunk(Bytes data, std::uint64_t p) {
  if (data.size() < p + 8)
    return std::unexpected(chunk_fault(CodecFault::need_more(p + 8, "truncated WebP chunk header"), p));
  const std::uint32_t size = support::load_le32(data.data() + p + 4);
  // Odd payloads are followed by a pad byte, which must be present too but is left out of the
  // payload. A chunk at 12 with size 5 ends at 12 + 8 + 5 + 1 = 26. The sum is 64-bit, so a size
  // near 2^32 does not wrap.
  const std::uint64_t end = p + 8 + size + (size & 1);
  if (data.size() < end)
    return std::unexpected(chunk_fault(CodecFault::need_more(end, "truncated WebP chunk payload"), p));
  return Chunk{data.data() + p, data.subspan(static_cast<std::size_t>(p + 8), size), end};
}

CodecResult<CoreImageInfo> webp_still_info(std::uint32_t width, std::uint32_t height, PixelLayout layout, bool alpha) {
  if (width == 0 || height == 0) return std::unexpected(CodecFault::malformed("WebP dimensions must be nonzero"));
  if (exceeds_decompression_bomb_limit(width, height))
    return std::unexpected(CodecFault::malformed("WebP dimensions exceed decoder limits"));
  CoreImageInfo record = probe_record(ImageFormat::WebP);
  record.width = width;
  record.height = height;
  record.layout = layout;
  record.bit_depth = 8;
  if (alpha) record.transparency = AlphaKind::Unassociated;
  return record;
}

CodecResult<CoreImageInfo> inspect_vp8_header(Bytes payload) {
  if (payload.size() < 10) return std::unexpected(CodecFault::malformed("truncated WebP VP8 header"));
  const std::uint8_t* p = payload.data();
  // A clear low bit marks a keyframe. Only keyframes carry the start code 9D 01 2A and the
  // dimensions.
  if ((p[0] & 1) != 0 || p[3] != 0x9D || p[4] != 0x01 || p[5] != 0x2A)
    return std::unexpected(CodecFault::malformed("invalid WebP VP8 keyframe"));
  // The upper 19 bits of the 24-bit tag give the length of the first partition, which starts after
  // the 10 header bytes. A tag of 0x000150 gives 10, so the payload needs at least 20 bytes.
  const std::uint32_t first_partition = support::load_le24(p) >> 5;
  if (payload.size() < std::uint64_t{first_partition} + 10)
    return std::unexpected(CodecFault::malformed("truncated WebP VP8 first partition"));
  // The low 14 bits are the dimension; the two above them are a scaling hint and are masked off.
  const std::uint32_t width = support::load_le16(p + 6) & 0x3FFFu;
  const std::uint32_t height = support::load_le16(p + 8) & 0x3FFFu;
  return webp_still_info(width, height, PixelLayout::Rgb8, false);
}

CodecResult<CoreImageInfo> inspect_vp8l_header(Bytes payload) {
  if (payload.size() < 5) return std::unexpected(CodecFault::malformed("truncated WebP VP8L header"));
  if (payload[0] != 0x2F) return std::unexpected(CodecFault::malformed("invalid WebP VP8L signature"));
  // From the low end: 14 bits of width minus one, 14 bits of height minus one, the alpha bit and
  // three version bits that must be zero. A stored width of 639 means 640.
  const std::uint32_t word = support::load_le32(payload.data() + 1);
  if ((word >> 29) != 0) return std::unexpected(CodecFault::malformed("invalid WebP VP8L version"));
  const bool alpha = ((word >> 28) & 1) != 0;
  return webp_still_info((word & 0x3FFF) + 1, ((word >> 14) & 0x3FFF) + 1,
                         alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8, alpha);
}

// The image chunk of one animation frame: whether the frame counts.
CodecResult<bool> inspect_frame_image(Bytes frame_data) {
  auto first = read_webp_chunk(frame_data, 0);
  // The enclosing ANMF payload is already complete, so more input could not cure a short inner
  // chunk. The fault becomes a malformed one instead of a request for bytes.
  if (!first) return std::unexpected(std::move(first).error().need_more_as_malformed());
  Chunk image = *first;
  // An alpha chunk comes before the image it belongs to, so the chunk after it decides.
  if (is(image, "ALPH")) {
    auto second = read_webp_chunk(frame_data, first->next);
    if (!second) return std::unexpected(std::move(second).error().need_more_as_malformed());
    image = *second;
  }
  if (is(image, "VP8L")) {
    if (image.payload.size() < 5) return std::unexpected(CodecFault::malformed("truncated animated WebP VP8L header"));
    if (image.payload[0] != 0x2F || (support::load_le32(image.payload.data() + 1) >> 29) != 0)
      return std::unexpected(CodecFault::malformed("invalid animated WebP VP8L header"));
    return true;
  }
  if (is(image, "VP8 ")) {
    if (image.payload.size() < 10) return std::unexpected(CodecFault::malformed("truncated animated WebP VP8 header"));
    const std::uint8_t* p = image.payload.data();
    if (p[3] != 0x9D || p[4] != 0x01 || p[5] != 0x2A)
      return std::unexpected(CodecFault::malformed("invalid animated WebP VP8 keyframe"));
    return true;
  }
  return false;
}

CodecResult<CoreImageInfo> inspect_webp_extended(Bytes data, Bytes vp8x, std::uint64_t offset) {
  if (vp8x.size() < 10) return std::unexpected(CodecFault::malformed("truncated WebP VP8X header"));
  const bool alpha = (vp8x[0] & 0x10) != 0;
  const bool animation = (vp8x[0] & 0x02) != 0;
  const std::uint32_t canvas_width = support::load_le24(vp8x.data() + 4) + 1;
  const std::uint32_t canvas_height = support::load_le24(vp8x.data() + 7) + 1;
  if (exceeds_decompression_bomb_limit(canvas_width, canvas_height))
    return std::unexpected(CodecFault::malformed("WebP dimensions exceed decoder limits"));

  std::uint32_t frames = 0;
  bool image_seen = false;
  bool control_seen = false;
  std::uint64_t pos = offset;
  // Each chunk advances by at least its 8 header bytes, so the walk ends even when payloads are
  // empty.
  while (pos < data.size()) {
    const std::uint64_t at = pos;
    auto chunk = read_webp_chunk(data, at);
    if (!chunk) return std::unexpected(std::move(chunk).error());
    pos = chunk->next;
    if (is(*chunk, "VP8 ") || is(*chunk, "VP8L")) {
      const bool lossless = is(*chunk, "VP8L");
      auto still = lossless ? inspect_vp8l_header(chunk->payload) : inspect_vp8_header(chunk->payload);
      if (!still) return std::unexpected(located(std::move(still).error(), at));
      if (still->width != canvas_width || still->height != canvas_height) {
        return std::unexpected(
            chunk_fault(CodecFault::malformed(lossless ? "WebP VP8L dimensions disagree with the canvas"
                                                       : "WebP VP8 dimensions disagree with the canvas"),
                        at));
      }
      // Set rather than incremented: a top-level image stands for one frame.
      frames = 1;
      image_seen = true;
    } else if (is(*chunk, "ANIM")) {
      // Six bytes are needed: four of background colour and two of loop count.
      if (chunk->payload.size() <= 5)
        return std::unexpected(chunk_fault(CodecFault::malformed("invalid WebP animation control chunk"), at));
      control_seen = true;
    } else if (is(*chunk, "ANMF")) {
      const Bytes f = chunk->payload;
      if (f.size() < 16)
        return std::unexpected(chunk_fault(CodecFault::malformed("truncated WebP animation-frame header"), at));
      // Frame offsets are stored halved and sizes minus one, so a stored x of 5 means column 10
      // and a stored width of 9 means 10 pixels.
      const std::uint64_t x = 2 * std::uint64_t{support::load_le24(f.data())};
      const std::uint64_t y = 2 * std::uint64_t{support::load_le24(f.data() + 3)};
      const std::uint64_t w = std::uint64_t{support::load_le24(f.data() + 6)} + 1;
      const std::uint64_t h = std::uint64_t{support::load_le24(f.data() + 9)} + 1;
      if (x + w > canvas_width || y + h > canvas_height)
        return std::unexpected(chunk_fault(CodecFault::malformed("WebP animation frame lies outside the canvas"), at));
      // The frame's own chunks begin after its 16-byte header.
      auto counts = inspect_frame_image(f.subspan(16));
      if (!counts) return std::unexpected(located(std::move(counts).error(), at));
      if (*counts) ++frames;
    }
  }
  const std::uint64_t end = pos;
  if (animation) {
    if (!control_seen || frames == 0) {
      return std::unexpected(
          chunk_fault(CodecFault::need_more(end + 8, "animated WebP lacks animation control or frames"), end));
    }
  } else if (!image_seen) {
    return std::unexpected(chunk_fault(CodecFault::need_more(end + 8, "extended WebP contains no image chunk"), end));
  }
  CoreImageInfo record = probe_record(ImageFormat::WebP);
  record.width = canvas_width;
  record.height = canvas_height;
  record.frame_count = frames;
  // Follows the number of frames counted, not the animation flag: a file flagged as animated with
  // a single frame is reported as not animated.
  record.animated = frames >= 2;
  record.complete = true;
  record.bit_depth = 8;
  record.layout = alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  if (alpha) record.transparency = AlphaKind::Unassociated;
  return record;
}

}  // namespace

CodecResult<CoreImageInfo> inspect_webp(std::span<const std::uint8_t> data) {
  if (data.size() < 12)
    return std::unexpected(CodecFault::at(CodecFault::need_more(12, "truncated WebP RIFF header"), 0, "webp_header"));
  if (std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(data.data() + 8, "WEBP", 4) != 0)
    return std::unexpected(CodecFault::at(CodecFault::malformed("invalid WebP signature"), 0, "webp_header"));
  auto chunk = read_webp_chunk(data, 12);
  if (!chunk) return std::unexpected(std::move(chunk).error());
  // A placeholder; every branch below either replaces it or returns.
  CodecResult<CoreImageInfo> record = std::unexpected(CodecFault::malformed(""));
  if (is(*chunk, "VP8X"))
    record = inspect_webp_extended(data, chunk->payload, chunk->next);
  else if (is(*chunk, "VP8L"))
    record = inspect_vp8l_header(chunk->payload);
  else if (is(*chunk, "VP8 "))
    record = inspect_vp8_header(chunk->payload);
  else
    return std::unexpected(chunk_fault(CodecFault::malformed("WebP contains no recognized image header"), 12));
  if (!record) return std::unexpected(located(std::move(record).error(), 12));
  return record;
}

}  // namespace mavrel::codecs::webp
