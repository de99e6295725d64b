// Metadata byte measurement: the container walks of the formats and the
// front-end operation over them. Every count is
// "bytes of the file" minus "bytes of image data", with saturating sums.
#include "codecs/measure.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "codecs/common.hpp"
#include "codecs/gif/cursor.hpp"
#include "codecs/formats.hpp"
#include "codecs/jpeg/decode/parser.hpp"
#include "codecs/tiff/directory.hpp"
#include "codecs/unavailable.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs {

namespace {

using support::saturating_add;
using support::saturating_sub;
using Input = std::span<const std::uint8_t>;

template <class T>
CodecResult<T> fail(CodecFault fault) {
  return std::unexpected(std::move(fault));
}

template <class T>
CodecResult<T> wrap(CodecResult<T> result, std::uint64_t offset, const char* identity) {
  if (result) return result;
  return std::unexpected(CodecFault::at(std::move(result).error(), offset, identity));
}

}  // namespace

// ------------------------------------------------------------------ JPEG

// The marker structure up to the end of the last scan, minus the
// entropy-coded data of every scan.
CodecResult<std::uint64_t> measure_jpeg(Input input) {
  auto parsed = jpeg::parse_jpeg_markers(input);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  std::uint64_t entropy = 0;
  for (const jpeg::JpegScan& scan : parsed->scans)
    entropy = saturating_add(entropy, saturating_sub(scan.data_end, scan.data_start));
  const std::uint64_t last_end = parsed->scans.empty() ? parsed->end : parsed->scans.back().data_end;
  return saturating_sub(saturating_add<std::uint64_t>(last_end, 2), entropy);
}

// ------------------------------------------------------------------ PNG

CodecResult<std::uint64_t> measure_png(Input input) {
  static constexpr std::uint8_t SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (input.size() < 8 || std::memcmp(input.data(), SIGNATURE, 8) != 0)
    return fail<std::uint64_t>(CodecFault::malformed("PNG signature is missing or invalid"));
  // Every chunk to the end of the input, IEND or not: bytes after IEND must
  // form chunks too.
  PngChunkReader reader(input, 8, false);
  std::uint64_t image_data = 0;
  for (;;) {
    auto chunk = read_png_chunk(reader);
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    const auto& type = (*chunk)->type;
    const std::uint64_t length = (*chunk)->data.size();
    if (std::memcmp(type.data(), "IDAT", 4) == 0) {
      image_data = saturating_add(image_data, length);
    } else if (std::memcmp(type.data(), "fdAT", 4) == 0 && length >= 4) {
      // The first 4 payload bytes of a frame data chunk are its sequence number.
      image_data = saturating_add(image_data, length - 4);
    }
  }
  return saturating_sub<std::uint64_t>(input.size(), image_data);
}

// ------------------------------------------------------------------ GIF

CodecResult<std::uint64_t> measure_gif(Input input) {
  if (input.size() < 6) return fail<std::uint64_t>(CodecFault::need_more(6, "truncated GIF field"));
  if (std::memcmp(input.data(), "GIF89a", 6) != 0 && std::memcmp(input.data(), "GIF87a", 6) != 0)
    return fail<std::uint64_t>(CodecFault::malformed("invalid GIF signature"));

  gif::GifCursor r{input, 6};
  MAVREL_CODEC_TRY(r.read_u16());  // screen width
  MAVREL_CODEC_TRY(r.read_u16());  // screen height
  auto packed = r.read_u8();
  if (!packed) return std::unexpected(std::move(packed).error());
  MAVREL_CODEC_TRY(r.read_u8());  // background colour index
  MAVREL_CODEC_TRY(r.skip(1));    // pixel aspect ratio
  if (*packed & 0x80) MAVREL_CODEC_TRY(r.skip(gif::color_table_bytes(*packed)));

  std::uint64_t image_data = 0;
  for (;;) {
    const std::uint64_t b = r.position;
    auto block = wrap(r.read_u8(), b, "gif_block");
    if (!block) return std::unexpected(std::move(block).error());
    const std::uint64_t p = r.position;
    switch (*block) {
      case 0x21: {
        auto extension = [&]() -> CodecResult<void> {
          MAVREL_CODEC_TRY(r.read_u8());  // label
          MAVREL_CODEC_TRY(gif::skip_gif_sub_blocks(r));
          return {};
        };
        MAVREL_CODEC_TRY(wrap(extension(), p, "gif_extension"));
        break;
      }
      case 0x2C: {
        auto descriptor = [&]() -> CodecResult<void> {
          MAVREL_CODEC_TRY(r.skip(8));  // left, top, width, height
          auto image_packed = r.read_u8();
          if (!image_packed) return std::unexpected(std::move(image_packed).error());
          if (*image_packed & 0x80) MAVREL_CODEC_TRY(r.skip(gif::color_table_bytes(*image_packed)));
          return {};
        };
        MAVREL_CODEC_TRY(wrap(descriptor(), p, "gif_image"));
        const std::uint64_t q = r.position;
        auto data = [&]() -> CodecResult<std::uint64_t> {
          MAVREL_CODEC_TRY(r.read_u8());  // LZW minimum code size
          return gif::skip_gif_sub_blocks(r);
        };
        auto bytes = wrap(data(), q, "gif_image_data");
        if (!bytes) return std::unexpected(std::move(bytes).error());
        image_data = saturating_add(image_data, *bytes);
        break;
      }
      case 0x3B: return saturating_sub(r.position, image_data);
      default: return fail<std::uint64_t>(CodecFault::malformed("unknown GIF block marker"));
    }
  }
}

// ------------------------------------------------------------------ BMP

// Everything before the pixel data: the declared pixel-data offset.
CodecResult<std::uint64_t> measure_bmp(Input input) {
  auto at = [](CodecFault fault, std::uint64_t offset, const char* identity) {
    return fail<std::uint64_t>(CodecFault::at(std::move(fault), offset, identity));
  };
  if (input.size() < 2) return at(CodecFault::need_more(2, "truncated BMP file signature"), 0, "bmp_signature");
  if (input[0] != 'B' || input[1] != 'M')
    return at(CodecFault::malformed("invalid BMP file signature"), 0, "bmp_signature");
  if (input.size() < 14) return at(CodecFault::need_more(14, "truncated BMP file signature"), 10, "bmp_field");
  return std::uint64_t{support::load_le32(input.data() + 10)};
}

// ------------------------------------------------------------------ WebP

CodecResult<std::uint64_t> measure_webp(Input input) {
  static constexpr const char* SIGNATURE = "invalid WebP RIFF signature";
  const std::uint64_t n = input.size();
  if (n < 4) return fail<std::uint64_t>(CodecFault::need_more(4, SIGNATURE));
  if (std::memcmp(input.data(), "RIFF", 4) != 0) return fail<std::uint64_t>(CodecFault::malformed(SIGNATURE));
  if (n < 12) return fail<std::uint64_t>(CodecFault::need_more(12, SIGNATURE));
  if (std::memcmp(input.data() + 8, "WEBP", 4) != 0) return fail<std::uint64_t>(CodecFault::malformed(SIGNATURE));

  const std::uint64_t s = support::load_le32(input.data() + 4);
  const std::uint64_t e = s + 8;
  if (n < e) return fail<std::uint64_t>(CodecFault::need_more(e, "WebP RIFF size exceeds the input length"));
  if (s < 5) return e;

  // Top-level chunks only: the chunks inside ANMF frames count as metadata.
  std::uint64_t image_data = 0;
  std::uint64_t h = 12;
  while (h < e) {
    if (h > s)
      return fail<std::uint64_t>(
          CodecFault::at(CodecFault::need_more(h + 8, "truncated WebP chunk header"), h, "webp_chunk"));
    // h <= s, so the 8 header bytes end at or before e <= n.
    const std::uint8_t* header = input.data() + h;
    const std::uint64_t c = support::load_le32(header + 4);
    const std::uint64_t j = h + 8 + c;
    if (j > e)
      return fail<std::uint64_t>(
          CodecFault::at(CodecFault::malformed("WebP chunk exceeds the RIFF size"), h, "webp_chunk"));
    if (std::memcmp(header, "VP8 ", 4) == 0 || std::memcmp(header, "ALPH", 4) == 0 ||
        std::memcmp(header, "VP8L", 4) == 0)
      image_data = saturating_add(image_data, c);
    // Chunks are padded to an even length.
    h = (j % 2 == 1 && j < e) ? j + 1 : j;
  }
  return saturating_sub(e, image_data);
}

// ------------------------------------------------------------------ ICO

// The header and its directory of 16-byte entries.
CodecResult<std::uint64_t> measure_ico(Input input) {
  if (input.size() < 6)
    return fail<std::uint64_t>(CodecFault::at(CodecFault::need_more(6, "truncated ICO header"), 0, "ico_header"));
  return 6 + 16 * std::uint64_t{support::load_le16(input.data() + 4)};
}


// ------------------------------------------------------------------ TIFF

// Every directory of the chain and the strips or tiles it declares: the
// larger of the last directory's end and the end of the image data, minus the
// image data.
CodecResult<std::uint64_t> measure_tiff(Input input) {
  auto header = tiff::read_tiff_header(input);
  if (!header) return std::unexpected(std::move(header).error());
  if (header->first_ifd_offset == 0) return fail<std::uint64_t>(CodecFault::malformed("TIFF contains no image directory"));
  std::unordered_set<std::uint64_t> visited;
  std::uint64_t image_data = 0;
  std::uint64_t data_end = 0;
  std::uint64_t directory_end = 0;
  for (std::uint64_t d = header->first_ifd_offset; d != 0;) {
    if (!visited.insert(d).second) break;
    auto dir = wrap(tiff::read_tiff_ifd(input, d, header->byte_order, tiff::TiffRecords::Skip), d, "tiff_ifd");
    if (!dir) return std::unexpected(std::move(dir).error());
    static constexpr std::uint16_t PAIRS[2][2] = {{tiff::TAG_STRIP_OFFSETS, tiff::TAG_STRIP_BYTE_COUNTS},
                                                  {tiff::TAG_TILE_OFFSETS, tiff::TAG_TILE_BYTE_COUNTS}};
    for (const auto& pair : PAIRS) {
      const auto offsets = tiff::read_tiff_tag_values(*dir, pair[0]);
      const auto counts = tiff::read_tiff_tag_values(*dir, pair[1]);
      if (!offsets || !counts || offsets->empty() || offsets->size() != counts->size()) continue;
      for (std::size_t i = 0; i < offsets->size(); ++i) {
        image_data = saturating_add(image_data, (*counts)[i]);
        data_end = std::max(data_end, saturating_add((*offsets)[i], (*counts)[i]));
      }
    }
    directory_end = tiff::tiff_directory_end(*dir, d);
    d = dir->next_ifd_offset;
  }
  return saturating_sub(std::max(directory_end, data_end), image_data);
}

std::expected<void, CodecError> measure_metadata_bytes(std::optional<std::uint64_t> maximum, Input input,
                                                       ImageFormat format, CodecOperation operation) {
  if (!maximum) return {};
  const FormatRow& row = format_row(format);
  if (row.disabled_feature) return std::unexpected(CodecError::feature_disabled(format, row.disabled_feature));
  auto m = row.measure ? row.measure(input) : CodecResult<std::uint64_t>(std::unexpected(
                                                  codec_unavailable(format, "metadata measurement")));
  if (!m) {
    return std::unexpected(
        std::move(m).error().with_context("metadata measure").into_codec_error(format, CodecStage::Inspection));
  }
  if (*m > *maximum)
    return std::unexpected(
        CodecError::limit_exceeded(format, operation, LimitResource::MetadataBytes, *maximum, *m));
  return {};
}

}  // namespace mavrel::codecs
