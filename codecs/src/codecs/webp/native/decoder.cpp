// The WebP container walk, animation frame reading and error mapping.
#include "codecs/webp/native/decoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "codecs/webp/native/lossless.hpp"
#include "codecs/webp/native/vp8.hpp"
#include "support/byte_order.hpp"

namespace mavrel::codecs::webp {

namespace {

// Parses a WebP container into a WebpDecoder and then produces its animation frames one at a time.
// validate_webp_container has to run first: it sets the dimensions, the alpha flag and the chunk
// ranges, and for animated files also the background, the frame count and the position of the
// first frame. Each call of read_animation_frame decodes the frame at that position, draws it onto
// a canvas kept in the decoder and copies the whole canvas out, so frames come strictly in file
// order. Low-level errors are turned into codec faults by map_webp_decoding_error.
constexpr std::array<FourCc, 11> KNOWN_FOURCCS = {{{'R', 'I', 'F', 'F'},
                                                   {'W', 'E', 'B', 'P'},
                                                   {'V', 'P', '8', ' '},
                                                   {'V', 'P', '8', 'L'},
                                                   {'V', 'P', '8', 'X'},
                                                   {'A', 'N', 'I', 'M'},
                                                   {'A', 'N', 'M', 'F'},
                                                   {'A', 'L', 'P', 'H'},
                                                   {'I', 'C', 'C', 'P'},
                                                   {'E', 'X', 'I', 'F'},
                                                   {'X', 'M', 'P', ' '}}};

// Fixed-size reads from the input; a read past its end is IoError.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> input) : input_(input) {}

  const std::uint8_t* at(std::uint64_t offset, std::size_t n) const {
    // The offset is compared first so that the subtraction cannot wrap. Offsets come from sizes
    // declared in the file and may lie far beyond the input.
    if (offset > input_.size() || input_.size() - offset < n) return nullptr;
    return input_.data() + offset;
  }
  bool has(std::uint64_t offset, std::size_t n) const { return at(offset, n) != nullptr; }
  // The payload [start, end) cut at the end of the input.
  std::span<const std::uint8_t> payload(ChunkRange r) const {
    const std::uint64_t size = input_.size();
    // A range that starts past the input becomes an empty span at its end, so the result may be
    // shorter than the chunk declares. Callers that need the whole payload ask holds() first.
    const std::uint64_t start = std::min(r.start, size);
    const std::uint64_t end = std::min(std::max(r.end, start), size);
    return input_.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  }
  bool holds(ChunkRange r) const { return r.end <= input_.size(); }

 private:
  std::span<const std::uint8_t> input_;
};


FourCc fourcc_at(const std::uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

// The payload starts 8 bytes after the header's offset and the next header follows `padded` bytes
// later. `size` bounds the data and `padded` moves the walk.
struct ChunkHeader {
  FourCc fourcc{};
  WebpChunkKind kind = WebpChunkKind::Unknown;
  std::uint32_t size = 0;
  std::uint64_t padded = 0;  // size + (size & 1)
};

// Requires only the 8 header bytes to be present. Whether the payload is there is left to the
// caller.
WebpResult<ChunkHeader> read_chunk_header(const Cursor& cursor, std::uint64_t offset) {
  const std::uint8_t* p = cursor.at(offset, 8);
  if (p == nullptr) return std::unexpected(WebpDecodingError::IoError);
  ChunkHeader h;
  h.fourcc = fourcc_at(p);
  h.kind = chunk_kind_from_fourcc(h.fourcc);
  h.size = support::load_le32(p + 4);
  // Widened before the pad is added: a size of 0xFFFFFFFF becomes 0x100000000 instead of zero.
  h.padded = std::uint64_t{h.size} + (h.size & 1);
  return h;
}

constexpr auto IO = WebpDecodingError::IoError;

// Decides which frames count towards frame_count. It must name the same kinds that
// read_animation_frame decodes, because that method reads until frames_read reaches frame_count.
bool is_image_kind(WebpChunkKind k) {
  return k == WebpChunkKind::Vp8 || k == WebpChunkKind::Vp8l || k == WebpChunkKind::Alph;
}

}  // namespace

WebpChunkKind chunk_kind_from_fourcc(const FourCc& fourcc) {
  // The table index is the enum value, so KNOWN_FOURCCS and WebpChunkKind must keep the same
  // order. A new kind has to be added to both at the same place.
  for (std::size_t i = 0; i < KNOWN_FOURCCS.size(); ++i)
    if (KNOWN_FOURCCS[i] == fourcc) return static_cast<WebpChunkKind>(i);
  return WebpChunkKind::Unknown;
}

FourCc chunk_kind_fourcc(WebpChunkKind kind, const FourCc& unknown) {
  const auto i = static_cast<std::size_t>(kind);
  return i < KNOWN_FOURCCS.size() ? KNOWN_FOURCCS[i] : unknown;
}

// Known kinds have one slot each and ignore `fourcc`. Unknown ones are told apart by their four
// bytes in a linear search.
std::optional<ChunkRange> WebpChunkMap::get(WebpChunkKind kind, const FourCc& fourcc) const {
  if (kind != WebpChunkKind::Unknown) return known_[static_cast<std::size_t>(kind)];
  for (const auto& [f, r] : unknown_)
    if (f == fourcc) return r;
  return std::nullopt;
}

// Replaces a range already stored for the same chunk; insert_if_absent is the form that keeps the
// first.
void WebpChunkMap::insert(WebpChunkKind kind, ChunkRange range, const FourCc& fourcc) {
  if (kind != WebpChunkKind::Unknown) {
    known_[static_cast<std::size_t>(kind)] = range;
    return;
  }
  for (auto& [f, r] : unknown_) {
    if (f == fourcc) {
      r = range;
      return;
    }
  }
  unknown_.emplace_back(fourcc, range);
}

void WebpChunkMap::insert_if_absent(WebpChunkKind kind, ChunkRange range, const FourCc& fourcc) {
  if (!contains(kind, fourcc)) insert(kind, range, fourcc);
}

// Offsets count from `start`: the RIFF size at 4, the WEBP mark at 8, the first chunk header at 12
// and its payload at 20. A simple file returns from the switch with `extended` unset; an extended
// one goes on to the chunk walk.
WebpResult<WebpDecoder> validate_webp_container(std::span<const std::uint8_t> input, std::uint64_t start) {
  const Cursor cursor(input);
  WebpDecoder d;
  d.input = input;
  const std::uint8_t* riff = cursor.at(start, 8);
  if (riff == nullptr) return std::unexpected(IO);
  const std::uint32_t riff_size = support::load_le32(riff + 4);
  if (std::memcmp(riff, "RIFF", 4) != 0) return std::unexpected(WebpDecodingError::ChunkHeaderInvalid);
  const std::uint8_t* webp = cursor.at(start + 8, 4);
  if (webp == nullptr) return std::unexpected(IO);
  if (std::memcmp(webp, "WEBP", 4) != 0) return std::unexpected(WebpDecodingError::WebpSignatureInvalid);
  auto first = read_chunk_header(cursor, start + 12);
  if (!first) return std::unexpected(first.error());
  const std::uint64_t payload = start + 20;
  const ChunkRange first_range{payload, payload + first->size};

  switch (first->kind) {
    case WebpChunkKind::Vp8: {
      const std::uint8_t* tag = cursor.at(payload, 3);
      if (tag == nullptr) return std::unexpected(IO);
      // A set low bit marks a frame that depends on an earlier one, which a still image cannot be.
      if (tag[0] & 1) return std::unexpected(WebpDecodingError::UnsupportedFeature);
      const std::uint8_t* magic = cursor.at(payload + 3, 3);
      if (magic == nullptr) return std::unexpected(IO);
      if (magic[0] != 0x9D || magic[1] != 0x01 || magic[2] != 0x2A)
        return std::unexpected(WebpDecodingError::Vp8MagicInvalid);
      const std::uint8_t* dims = cursor.at(payload + 6, 4);
      if (dims == nullptr) return std::unexpected(IO);
      d.width = support::load_le16(dims) & 0x3FFF;
      d.height = support::load_le16(dims + 2) & 0x3FFF;
      if (d.width == 0 || d.height == 0) return std::unexpected(WebpDecodingError::InconsistentImageSizes);
      d.chunks.insert(WebpChunkKind::Vp8, first_range);
      d.has_alpha = false;
      return d;
    }
    case WebpChunkKind::Vp8l: {
      const std::uint8_t* sig = cursor.at(payload, 1);
      if (sig == nullptr) return std::unexpected(IO);
      if (sig[0] != 0x2F) return std::unexpected(WebpDecodingError::LosslessSignatureInvalid);
      const std::uint8_t* hp = cursor.at(payload + 1, 4);
      if (hp == nullptr) return std::unexpected(IO);
      const std::uint32_t h = support::load_le32(hp);
      // The top three bits are the version and must be zero, so any larger word is refused.
      if (h > 0x1FFFFFFFu) return std::unexpected(WebpDecodingError::VersionNumberInvalid);
      d.width = (h & 0x3FFF) + 1;
      d.height = ((h >> 14) & 0x3FFF) + 1;
      d.has_alpha = ((h >> 28) & 1) != 0;
      d.chunks.insert(WebpChunkKind::Vp8l, first_range);
      return d;
    }
    case WebpChunkKind::Vp8x:
      break;
    default:
      return std::unexpected(WebpDecodingError::ChunkHeaderInvalid);
  }

  // Extended file. The VP8X payload is read whatever its declared size.
  const std::uint8_t* x = cursor.at(payload, 10);
  if (x == nullptr) return std::unexpected(IO);
  WebpExtendedInfo info;
  info.canvas_width = support::load_le24(x + 4) + 1;
  info.canvas_height = support::load_le24(x + 7) + 1;
  // Both sides can reach 2^24, so the product is formed in 64 bits. A canvas of 65536 x 65536 is
  // just too large.
  if (std::uint64_t{info.canvas_width} * info.canvas_height > 0xFFFFFFFFu)
    return std::unexpected(WebpDecodingError::ImageTooLarge);
  info.alpha = (x[0] & 0x10) != 0;
  info.animation = (x[0] & 0x02) != 0;
  d.width = info.canvas_width;
  d.height = info.canvas_height;
  d.has_alpha = info.alpha;

  // The chunks after VP8X, up to the end of the RIFF payload.
  const std::uint64_t riff_end = start + 8 + std::uint64_t{riff_size};
  std::uint64_t pos = payload + first->padded;
  while (pos < riff_end) {
    auto h = read_chunk_header(cursor, pos);
    // A truncated header ends the walk without an error. The checks after the loop decide whether
    // the chunks found so far are enough.
    if (!h) break;
    const ChunkRange r{pos + 8, pos + 8 + h->size};
    const std::uint64_t next = pos + 8 + h->padded;
    switch (h->kind) {
      case WebpChunkKind::Unknown:
        // Copied only when the whole payload is in the input, so no cut-off chunk is kept.
        if (cursor.holds(r)) {
          const auto p = cursor.payload(r);
          d.unknown_chunks.push_back({h->fourcc, std::vector<std::uint8_t>(p.begin(), p.end()), true});
        }
        break;
      case WebpChunkKind::Anmf: {
        // 24 bytes are the 16-byte frame header and the 8-byte header of its first sub-chunk,
        // whose kind is read below.
        if (h->size < 24) return std::unexpected(WebpDecodingError::InvalidChunkSize);
        if (!cursor.has(r.start + 12, 4)) return std::unexpected(IO);
        const std::uint8_t* sub = cursor.at(r.start + 16, 4);
        if (sub == nullptr) return std::unexpected(IO);
        // Only the first frame's range is stored, as the starting point for reading; later frames
        // merely add to the count.
        d.chunks.insert_if_absent(WebpChunkKind::Anmf, r);
        if (is_image_kind(chunk_kind_from_fourcc(fourcc_at(sub)))) ++d.frame_count;
        break;
      }
      default:
        // The first chunk of a kind wins in the map, while metadata_chunks receives each complete
        // ICCP, EXIF or XMP chunk, repeats included.
        d.chunks.insert_if_absent(h->kind, r);
        if ((h->kind == WebpChunkKind::Iccp || h->kind == WebpChunkKind::Exif || h->kind == WebpChunkKind::Xmp) &&
            cursor.holds(r)) {
          const auto p = cursor.payload(r);
          d.metadata_chunks.push_back({h->fourcc, std::vector<std::uint8_t>(p.begin(), p.end())});
        }
        break;
    }
    pos = next;
  }

  if (info.animation) {
    const auto anim = d.chunks.get(WebpChunkKind::Anim);
    const auto anmf = d.chunks.get(WebpChunkKind::Anmf);
    if (!anim || !anmf) return std::unexpected(WebpDecodingError::ChunkMissing);
    if (anim->end - anim->start < 6) return std::unexpected(WebpDecodingError::InvalidChunkSize);
    const std::uint8_t* a = cursor.at(anim->start, 6);
    if (a == nullptr) return std::unexpected(IO);
    info.background = {a[2], a[1], a[0], a[3]};  // stored B, G, R, A
    d.loop_count = static_cast<std::uint16_t>(support::load_le16(a + 4));
    // The stored range starts at the payload, but read_animation_frame expects the position of the
    // chunk header, 8 bytes earlier.
    d.next_frame_position = anmf->start - 8;
  } else if (d.chunks.contains(WebpChunkKind::Vp8) == d.chunks.contains(WebpChunkKind::Vp8l)) {
    return std::unexpected(WebpDecodingError::ChunkMissing);
  }

  if (const auto anmf = d.chunks.get(WebpChunkKind::Anmf)) {
    // The sub-chunks of the first frame are registered too.
    auto s1 = read_chunk_header(cursor, anmf->start + 16);
    if (!s1) return std::unexpected(s1.error());
    d.chunks.insert_if_absent(s1->kind, {anmf->start + 24, anmf->start + 24 + s1->size}, s1->fourcc);
    // The second sub-chunk is read only if its header fits in the frame. With a first payload of 5
    // bytes, padded to 6, its header lies at 30 and its payload at 38, so the frame must be at
    // least 38 bytes long.
    if (anmf->start + 32 + s1->padded <= anmf->end) {
      auto s2 = read_chunk_header(cursor, anmf->start + 24 + s1->padded);
      if (!s2) return std::unexpected(s2.error());
      const std::uint64_t s2_start = anmf->start + 32 + s1->padded;
      d.chunks.insert_if_absent(s2->kind, {s2_start, s2_start + s2->size}, s2->fourcc);
    }
  }
  // Without a frame of an image kind the animation would have nothing to deliver, even though an
  // ANMF chunk exists.
  if (info.animation && d.frame_count == 0) return std::unexpected(WebpDecodingError::ChunkMissing);
  d.extended = info;
  return d;
}

namespace {

// A decoded frame image: w x h pixels of 3 or 4 bytes.
struct FrameImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // True for 4 bytes per pixel, false for 3. It must agree with how `pixels` was sized, since the
  // compositor gets only a raw pointer and this flag.
  bool rgba = false;
};

// Takes 64-bit values so that the sums of 32-bit positions and sizes cannot wrap. A frame touching
// the right or bottom edge is accepted.
WebpResult<void> check_inside(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h,
                              const WebpDecoder& d) {
  if (x + w > d.width || y + h > d.height) return std::unexpected(WebpDecodingError::FrameOutsideImage);
  return {};
}

}  // namespace

// Needs a decoder validated as an animated extended file, because `extended` is dereferenced.
// `out` must hold the full canvas, at 4 bytes per pixel with alpha and 3 without; its size is not
// checked here. Every error returns before the canvas is drawn on, so after a failure the next
// call tries the same frame again.
WebpResult<FrameInfo> read_animation_frame(WebpDecoder& d, std::span<std::uint8_t> out) {
  const Cursor cursor(d.input);
  for (;;) {
    if (d.frames_read == d.frame_count) return std::unexpected(WebpDecodingError::NoMoreFrames);
    const std::uint64_t pos = d.next_frame_position;
    auto h = read_chunk_header(cursor, pos);
    if (!h) return std::unexpected(h.error());
    if (h->kind != WebpChunkKind::Anmf || h->size < 32) return std::unexpected(WebpDecodingError::ChunkHeaderInvalid);
    const std::uint64_t p = pos + 8;
    const std::uint8_t* f = cursor.at(p, 16);
    if (f == nullptr) return std::unexpected(IO);
    FrameInfo info;
    info.x = 2 * support::load_le24(f);
    info.y = 2 * support::load_le24(f + 3);
    const std::uint32_t anmf_width = support::load_le24(f + 6) + 1;
    const std::uint32_t anmf_height = support::load_le24(f + 9) + 1;
    info.duration = support::load_le24(f + 12);
    info.dispose = (f[15] & 1) != 0;
    // The bit is inverted: set means that the frame overwrites the canvas, clear means that it is
    // blended.
    info.blend = (f[15] & 2) == 0;
    std::optional<std::array<std::uint8_t, 4>> clear;
    // The previous frame's dispose request is carried out only now. The caller therefore received
    // the canvas with that frame still visible.
    if (d.previous_dispose) clear = d.extended->background;

    auto sub = read_chunk_header(cursor, p + 16);
    if (!sub) return std::unexpected(sub.error());
    // The 24 bytes are the frame header and the sub-chunk header; the padded payload must fit in
    // what remains of the frame.
    if (sub->padded + 24 > h->size) return std::unexpected(WebpDecodingError::ChunkHeaderInvalid);
    const ChunkRange sub_range{p + 24, p + 24 + sub->size};

    FrameImage image;
    switch (sub->kind) {
      case WebpChunkKind::Vp8: {
        const auto payload = cursor.payload(sub_range);
        auto size = read_vp8_frame_size(payload);
        if (!size) return std::unexpected(size.error());
        // The frame's own size is checked against the canvas before its
        // planes are allocated.
        if (size->keyframe) {
          if (size->width == 0 || size->height == 0) return std::unexpected(WebpDecodingError::InconsistentImageSizes);
          MAVREL_WEBP_TRY(check_inside(info.x, info.y, size->width, size->height, d));
        }
        if (!size->keyframe) {
          // Refused by the frame decoder with the error of its header.
          auto frame = decode_vp8_frame(payload);
          return std::unexpected(frame ? WebpDecodingError::UnsupportedFeature : frame.error());
        }
        // A plain VP8 frame takes its size from its own bitstream, not from the ANMF header.
        image.width = size->width;
        image.height = size->height;
        image.pixels.resize(std::size_t{image.width} * image.height * 3);
        MAVREL_WEBP_TRY(decode_vp8_to_rgb(payload, image.width, image.height, image.pixels, 3));
        break;
      }
      case WebpChunkKind::Vp8l: {
        // 16384 is the largest side that the 14-bit size fields of a lossless image can express.
        if (anmf_width > 16384 || anmf_height > 16384) return std::unexpected(WebpDecodingError::ImageTooLarge);
        MAVREL_WEBP_TRY(check_inside(info.x, info.y, anmf_width, anmf_height, d));
        image.width = anmf_width;
        image.height = anmf_height;
        // The file's alpha flag, not the frame's bitstream, chooses between 3 and 4 bytes per
        // pixel.
        image.rgba = d.has_alpha;
        image.pixels.resize(std::size_t{image.width} * image.height * (image.rgba ? 4 : 3));
        MAVREL_WEBP_TRY(decode_vp8l_bitstream(cursor.payload(sub_range), anmf_width, anmf_height, image.pixels.data(),
                                              image.rgba ? 4 : 3));
        break;
      }
      case WebpChunkKind::Alph: {
        if (anmf_width > 16384 || anmf_height > 16384) return std::unexpected(WebpDecodingError::ImageTooLarge);
        // Leaves room for a second sub-chunk header after the padded alpha payload: 16 + 8 + 8 =
        // 32 bytes besides that payload.
        if (sub->padded + 32 > h->size) return std::unexpected(WebpDecodingError::ChunkHeaderInvalid);
        MAVREL_WEBP_TRY(check_inside(info.x, info.y, anmf_width, anmf_height, d));
        // The casts lose nothing, as both sides were limited to 16384 above.
        auto alpha = decode_alpha_chunk(cursor.payload(sub_range), static_cast<std::uint16_t>(anmf_width),
                                        static_cast<std::uint16_t>(anmf_height));
        if (!alpha) return std::unexpected(alpha.error());
        auto vp8 = read_chunk_header(cursor, p + 24 + sub->padded);
        if (!vp8) return std::unexpected(vp8.error());
        if (std::uint64_t{sub->size} + vp8->size + 32 > h->size)
          return std::unexpected(WebpDecodingError::ChunkHeaderInvalid);
        const std::uint64_t vp8_start = p + 32 + sub->padded;
        const auto payload = cursor.payload({vp8_start, vp8_start + vp8->size});
        auto size = read_vp8_frame_size(payload);
        if (!size) return std::unexpected(size.error());
        // The alpha plane and the pixel buffer use the ANMF size, so the colour image must match
        // it exactly. Here a plain VP8 frame is less strict.
        if (size->keyframe && (size->width != anmf_width || size->height != anmf_height))
          return std::unexpected(WebpDecodingError::InconsistentImageSizes);
        image.width = anmf_width;
        image.height = anmf_height;
        image.rgba = true;
        image.pixels.resize(std::size_t{image.width} * image.height * 4);
        MAVREL_WEBP_TRY(decode_vp8_to_rgb(payload, anmf_width, anmf_height, image.pixels, 4));
        apply_alpha_plane(*alpha, image.pixels.data(), image.width, image.height);
        break;
      }
      default:
        // A frame of another kind is skipped and not counted.
        d.next_frame_position = pos + 8 + h->padded;
        continue;
    }
    info.width = image.width;
    info.height = image.height;
    MAVREL_WEBP_TRY(check_inside(info.x, info.y, info.width, info.height, d));

    // The canvas is created when the first frame has been decoded and starts filled with the
    // background colour. Later calls draw on what the earlier ones left.
    if (!d.canvas) {
      d.canvas.emplace(std::size_t{d.width} * d.height * 4);
      const auto& bg = d.extended->background;
      std::uint8_t* c = d.canvas->data();
      for (std::size_t i = 0; i < d.canvas->size(); i += 4) std::memcpy(c + i, bg.data(), 4);
    }
    // previous_frame still describes the frame before this one and goes along with `clear`; it may
    // be overwritten only after this call.
    composite_webp_frame(d.canvas->data(), d.width, d.height, clear, image.pixels.data(),
                         {info.width, info.height, info.x, info.y}, image.rgba, info.blend, d.previous_frame);
    d.previous_frame = {info.width, info.height, info.x, info.y};
    d.previous_dispose = info.dispose;
    d.next_frame_position = pos + 8 + h->padded;
    ++d.frames_read;

    const std::uint8_t* c = d.canvas->data();
    const std::size_t pixels = std::size_t{d.width} * d.height;
    // The canvas always has 4 bytes per pixel. Without alpha the fourth byte of each pixel is
    // dropped while copying.
    if (d.has_alpha) {
      std::memcpy(out.data(), c, pixels * 4);
    } else {
      for (std::size_t i = 0; i < pixels; ++i) std::memcpy(out.data() + 3 * i, c + 4 * i, 3);
    }
    return info;
  }
}

CodecFault map_webp_decoding_error(WebpDecodingError error, std::uint64_t input_length,
                                   const std::optional<WebpErrorContext>& context) {
  std::string message = "WebP decoder failure: ";
  message += webp_decoding_error_name(error);
  // An IoError means that the input ended too early. How much is missing is not known here, so the
  // fault asks for one byte more than was given.
  CodecFault fault = error == WebpDecodingError::IoError ? CodecFault::need_more(input_length + 1, std::move(message))
                                                         : CodecFault::malformed(std::move(message));
  // A position is attached only when the context has a non-empty identity; otherwise the fault
  // stays unlocated.
  if (context && context->identity != nullptr && *context->identity != '\0')
    return CodecFault::at(std::move(fault), context->offset, context->identity);
  return fault;
}

}  // namespace mavrel::codecs::webp
