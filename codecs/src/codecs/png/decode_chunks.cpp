// The chunk walk of the PNG reader: signature and IHDR, then every chunk up to
// IEND or the end of the input, with the reader's own strictness rules. What
// makes the file undecodable ends the walk with a fault; what the decoder can
// step over is recorded as a finding with the offset of the chunk concerned.
//
// CRC mismatches are fatal before the first IDAT chunk (the header chunks
// must be intact) and tolerated from it on, so that a file damaged only in
// its image data or trailer still decodes.
#include <cstring>
#include <string>

#include "codecs/png/decode.hpp"
#include "support/checked.hpp"
#include "support/byte_order.hpp"

namespace mavrel::codecs::png {

namespace {

using Type = std::array<std::uint8_t, 4>;

constexpr std::uint8_t SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint32_t SEQUENCE_MAX = 0xFFFFFFFFu;

bool is_type(const Type& type, const char (&name)[5]) { return std::memcmp(type.data(), name, 4) == 0; }

struct Walk {
  explicit Walk(std::span<const std::uint8_t> input) : reader(input, 8, false) {}

  PngChunkReader reader;
  PngImageHeader header;
  bool image_data_seen = false;
  bool frame_pending = false;
  bool actl_seen = false;
  bool iend_seen = false;
  std::uint32_t next_sequence = 0;
  std::optional<std::span<const std::uint8_t>> plte;
  std::uint64_t plte_offset = 0;
  std::optional<std::span<const std::uint8_t>> trns;
  std::uint64_t trns_offset = 0;
  // The image data: the payload of the only IDAT chunk as it lies in the
  // file, or the payloads of several joined.
  std::span<const std::uint8_t> first_idat;
  std::size_t idat_chunks = 0;
  support::ByteBuffer image_data;
  std::optional<std::uint64_t> first_idat_offset;
  PngAncillary ancillary;
  std::vector<CodecDiagnostic> diagnostics;

  void note(std::uint64_t offset, const char* identity) {
    diagnostics.push_back(CodecDiagnostic{offset, identity, DIAGNOSTIC_STRUCTURE, std::nullopt, ImageFormat::Png});
  }
};

// The payload bytes of the run of consecutive IDAT chunks from `offset` on,
// from their frames only (each chunk is read and checked when the walk
// reaches it).
std::uint64_t idat_run_bytes(std::span<const std::uint8_t> input, std::uint64_t offset) {
  std::uint64_t total = 0;
  for (;;) {
    const PngChunkFrame frame = frame_png_chunk(input, offset);
    if (frame.cut != PngChunkFrame::Cut::None || !is_type(frame.type, "IDAT")) return total;
    total += frame.length;
    offset = frame.end;
  }
}

// The IHDR checks; fills the header facts.
CodecResult<void> read_header(Walk& w) {
  auto first = read_png_chunk(w.reader);
  if (!first) return std::unexpected(std::move(first).error());
  if (!*first) return fail<void>(CodecFault::need_more(w.reader.position + 8, "PNG is missing its IHDR chunk"));
  const PngChunk& ihdr = **first;
  if (!is_type(ihdr.type, "IHDR") || ihdr.data.size() != 13)
    return fail<void>(CodecFault::malformed("PNG IHDR chunk has an invalid type or length"));

  const std::uint8_t* p = ihdr.data.data();
  PngImageHeader& h = w.header;
  h.width = support::load_be32(p);
  h.height = support::load_be32(p + 4);
  h.bit_depth = p[8];
  h.color_type = p[9];
  // p[10], the compression method, is not examined.
  const std::uint8_t filter_method = p[11];
  const std::uint8_t interlace = p[12];
  if (interlace > 1 || filter_method != 0 || h.width == 0 || h.height == 0)
    return fail<void>(CodecFault::malformed("PNG IHDR fields are invalid"));
  h.interlaced = interlace == 1;
  if (std::uint64_t{h.width} * h.height > DECOMPRESSION_BOMB_LIMIT)
    return fail<void>(CodecFault::dimensions("PNG dimensions exceed Mavrel's decompression-bomb limit"));

  const unsigned d = h.bit_depth;
  bool valid = false;
  switch (h.color_type) {
    case 0:
      valid = d == 1 || d == 2 || d == 4 || d == 8 || d == 16;
      h.channels = 1;
      h.output_color_type = d == 16 ? CodecColorType::L16 : CodecColorType::L8;
      break;
    case 2:
      valid = d == 8 || d == 16;
      h.channels = 3;
      h.output_color_type = CodecColorType::Rgb8;
      break;
    case 3:
      valid = d == 1 || d == 2 || d == 4 || d == 8;
      h.channels = 1;
      h.output_color_type = CodecColorType::L8;
      break;
    case 4:
      valid = d == 8 || d == 16;
      h.channels = 2;
      h.output_color_type = d == 16 ? CodecColorType::Rgba8 : CodecColorType::La8;
      break;
    case 6:
      valid = d == 8 || d == 16;
      h.channels = 4;
      h.output_color_type = CodecColorType::Rgba8;
      break;
    default: break;
  }
  if (!valid) return fail<void>(CodecFault::malformed("PNG color type and bit depth are incompatible"));
  return {};
}

// An APNG sequence number must be the one expected next, and must leave room
// for its successor.
CodecResult<void> advance_sequence(Walk& w, std::uint32_t sequence) {
  if (sequence != w.next_sequence)
    return fail<void>(CodecFault::malformed("APNG frame sequence numbers are not continuous"));
  if (sequence == SEQUENCE_MAX) return fail<void>(CodecFault::malformed("APNG sequence number overflows"));
  w.next_sequence = sequence + 1;
  return {};
}

CodecResult<void> animation_control(Walk& w, const PngChunk& c) {
  if (w.image_data_seen) {
    w.note(c.offset, "png_actl_after_idat");
  } else if (w.actl_seen) {
    w.note(c.offset, "png_duplicate_actl");
  }
  if (c.data.size() >= 9) w.note(c.offset, "png_actl_overlong");
  if (c.data.size() < 8) return fail<void>(CodecFault::malformed("PNG acTL chunk has an invalid length"));
  const std::uint32_t frames = support::load_be32(c.data.data());
  if (frames == 0) {
    w.note(c.offset, "png_apng_zero_frames");
  } else if (frames > 2'147'483'648u) {
    w.note(c.offset, "png_apng_frame_count_out_of_range");
  }
  w.actl_seen = true;
  return {};
}

// The frame control of the default image (before any image data).
CodecResult<void> default_frame_control(Walk& w, const PngChunk& c) {
  if (c.data.size() < 26) return fail<void>(CodecFault::malformed("APNG contains a truncated fcTL chunk"));
  const std::uint8_t* p = c.data.data();
  MAVREL_CODEC_TRY(advance_sequence(w, support::load_be32(p)));
  const std::uint32_t width = support::load_be32(p + 4);
  const std::uint32_t height = support::load_be32(p + 8);
  if (width == 0 || height == 0) return fail<void>(CodecFault::dimensions("APNG frame dimensions must be non-zero"));
  const std::uint64_t right = std::uint64_t{support::load_be32(p + 12)} + width;
  const std::uint64_t bottom = std::uint64_t{support::load_be32(p + 16)} + height;
  if (right > w.header.width || bottom > w.header.height)
    return fail<void>(CodecFault::malformed("APNG contains an invalid frame rectangle"));
  return {};
}

CodecResult<void> frame_data(Walk& w, const PngChunk& c) {
  // Checked only directly after image data with no frame control pending;
  // the frames of a well-formed animation are not examined.
  if (!w.image_data_seen || w.frame_pending) return {};
  if (c.data.size() < 4) return fail<void>(CodecFault::malformed("APNG contains a truncated fdAT chunk"));
  MAVREL_CODEC_TRY(advance_sequence(w, support::load_be32(c.data.data())));
  w.frame_pending = false;
  return {};
}

const char* crc_identity(const Type& type) {
  if (is_type(type, "IDAT")) return "png_IDAT_crc";
  if (is_type(type, "IEND")) return "png_IEND_crc";
  if (is_type(type, "acTL")) return "png_acTL_crc";
  if (is_type(type, "fcTL")) return "png_fcTL_crc";
  if (is_type(type, "fdAT")) return "png_fdAT_crc";
  return "png_post_idat_crc";
}

CodecResult<void> process_chunk(Walk& w, const PngChunk& c, LimitsController* controller) {
  const Type& t = c.type;
  if (is_type(t, "acTL")) return animation_control(w, c);
  if (is_type(t, "IDAT")) {
    if (!w.first_idat_offset) w.first_idat_offset = c.offset;
    if (w.idat_chunks == 0) {
      w.first_idat = c.data;
    } else {
      if (w.idat_chunks == 1) {
        // Room for the whole run of IDAT chunks that follows, so that joining
        // copies each payload once instead of growing the buffer.
        w.image_data.reserve(w.first_idat.size() + idat_run_bytes(w.reader.input, c.offset));
        w.image_data.assign(w.first_idat.begin(), w.first_idat.end());
      }
      w.image_data.insert(w.image_data.end(), c.data.begin(), c.data.end());
    }
    ++w.idat_chunks;
    w.image_data_seen = true;
    return {};
  }
  if (is_type(t, "IEND")) {
    w.iend_seen = true;
    return {};
  }
  if (is_type(t, "PLTE")) {
    if (w.plte) {
      w.note(c.offset, "png_duplicate_plte");
    } else {
      w.plte = c.data;
      w.plte_offset = c.offset;
    }
    return {};
  }
  if (is_type(t, "tRNS")) {
    if (w.trns) {
      w.note(c.offset, "png_duplicate_trns");
    } else {
      w.trns = c.data;
      w.trns_offset = c.offset;
    }
    return {};
  }
  if (is_type(t, "fcTL")) {
    if (!w.image_data_seen) return default_frame_control(w, c);
    w.frame_pending = true;
    return {};
  }
  if (is_type(t, "fdAT")) return frame_data(w, c);
  // Unknown critical chunks (a second IHDR among them) are passed over.
  if ((t[0] & 0x20) == 0) return {};
  return classify_ancillary_chunk(c, w.ancillary, w.diagnostics, controller);
}

// The palette findings of an indexed image, at the end of the walk.
void palette_findings(Walk& w) {
  if (w.header.color_type != 3) return;
  const std::size_t trns_length = w.trns ? w.trns->size() : 0;
  if (w.plte) {
    const std::size_t length = w.plte->size();
    if (length == 0) {
      w.note(w.plte_offset, "png_empty_plte");
    } else if (length % 3 != 0) {
      w.note(w.plte_offset, "png_partial_plte");
    }
    if (trns_length > length / 3) w.note(w.trns_offset, "png_trns_overlong");
    return;
  }
  // Without image data the walk fails just after; the finding goes with it.
  const std::uint64_t at = w.trns ? w.trns_offset : w.first_idat_offset.value_or(w.reader.position);
  w.note(at, trns_length != 0 ? "png_trns_without_plte" : "png_missing_plte");
}

}  // namespace

CodecResult<PngDecoded> decode_png(std::span<const std::uint8_t> input, LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  if (input.size() < 8 || std::memcmp(input.data(), SIGNATURE, 8) != 0)
    return fail<PngDecoded>(CodecFault::malformed("PNG signature is missing or invalid"));

  Walk w(input);
  MAVREL_CODEC_TRY(read_header(w));

  while (!w.iend_seen) {
    auto next = read_png_chunk(w.reader);
    if (next && !*next) break;
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    if (!next) return std::unexpected(std::move(next).error());
    const PngChunk& c = **next;
    if (!c.crc_matches) w.note(c.offset, crc_identity(c.type));
    if ((c.type[2] & 0x20) != 0) w.note(c.offset, "png_reserved_bit");
    if (w.image_data_seen && (c.type[0] & 0x20) != 0 && !is_type(c.type, "acTL") && !is_type(c.type, "fcTL") &&
        !is_type(c.type, "fdAT"))
      w.note(c.offset, "png_ancillary_after_idat");
    MAVREL_CODEC_TRY(process_chunk(w, c, controller));
  }

  palette_findings(w);
  const std::uint64_t end = w.reader.position;
  const std::uint64_t more = support::saturating_add<std::uint64_t>(end, 8);
  const std::span<const std::uint8_t> image_data =
      w.idat_chunks == 1 ? w.first_idat : std::span<const std::uint8_t>(w.image_data);
  if (image_data.empty()) {
    if (w.iend_seen) return fail<PngDecoded>(CodecFault::malformed("PNG contains no image data"));
    return fail<PngDecoded>(CodecFault::need_more(more, "PNG contains no image data"));
  }

  const std::span<const std::uint8_t> trns = w.trns ? *w.trns : std::span<const std::uint8_t>{};
  auto decoded = decode_png_image_data(w.header, image_data, w.plte, trns, controller);
  if (!decoded) {
    CodecFault fault = std::move(decoded).error();
    if (fault.kind() != CodecFault::Kind::NeedMore) return std::unexpected(std::move(fault));
    if (w.iend_seen) return fail<PngDecoded>(CodecFault::malformed(fault.message()));
    return fail<PngDecoded>(CodecFault::need_more(more, fault.message()));
  }
  w.image_data = {};
  if (decoded->oversized) w.note(*w.first_idat_offset, "png_oversized_scanline");

  PngDecoded result;
  result.image = std::move(decoded->image)
                     .with_unknown_chunks(std::move(w.ancillary.unknown_chunks))
                     .with_metadata_chunks(std::move(w.ancillary.metadata_chunks))
                     .with_color_metadata(std::move(w.ancillary.color));
  if (!w.iend_seen) w.note(end, "png_missing_iend");
  result.consumed = end;
  result.diagnostics = std::move(w.diagnostics);
  return result;
}

}  // namespace mavrel::codecs::png
