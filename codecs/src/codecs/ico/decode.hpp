#pragma once
// The ICO and CUR reader. A file holds a directory of images; the one with
// the largest area is decoded: a PNG entry through the PNG reader, a
// cursor's DIB through the BMP reader behind a synthetic file header, an
// icon's DIB by its own reader, which applies the AND mask and always yields
// RGBA. A cursor's hotspot goes with its image.
//
// The directory walk, the entry choice and the DIB geometry are shared with
// the ICO/CUR probe, so that a file that inspects decodes the same entry to
// the size and layout the probe reported.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::ico {

// The texts of the container checks: the probe and the decoder word the
// same three refusals differently.
struct IcoContainerTexts {
  const char* reserved;
  const char* type;
  const char* count;
};

inline constexpr IcoContainerTexts DECODER_TEXTS{"ICO reserved header field is nonzero",
                                                 "ICO container type is neither icon nor cursor",
                                                 "ICO directory count is empty or exceeds Mavrel's limit"};

// The validated container header and the chosen entry.
struct IcoDirectory {
  bool cursor = false;
  std::uint32_t count = 0;
  // The entry with the largest area (0 read as 256); the earliest on ties.
  std::uint32_t chosen = 0;
};

// Checks the 6-byte header (reserved 0, type 1 or 2, 1 to 255 entries) and
// that the directory is present, then picks the entry, with a checkpoint
// before each entry is examined. Faults carry "ico_header" or
// "ico_directory".
CodecResult<IcoDirectory> read_ico_directory(std::span<const std::uint8_t> input, const IcoContainerTexts& texts,
                                             LimitsController* controller);

// One directory entry's payload, checked: non-zero size and offset, inside
// the input. Faults carry "ico_entry".
struct IcoEntry {
  std::span<const std::uint8_t> payload;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};
CodecResult<IcoEntry> read_ico_entry(std::span<const std::uint8_t> input, std::uint32_t index);

// Bytes 4..7 of a directory entry (which the input holds): a cursor's hotspot.
Hotspot entry_hotspot(std::span<const std::uint8_t> input, std::uint32_t index);

// A PNG payload: at least 8 bytes beginning 89 50 4E 47.
bool is_png_payload(std::span<const std::uint8_t> payload);

// The shape of an icon DIB (a 40-byte info header, colour table, XOR bitmap,
// AND mask), checked: width 1..16384, a height field of at most 32,769 whose
// half (the row count) is at least 1, 1, 4, 8, 24 or 32 bits per pixel, and
// a payload that holds the header, the table and the XOR bitmap. The AND
// mask is not required. A short bitmap fails with `truncated` (or, when it
// is null, the decoder's "truncated <bits>-bit ICO bitmap").
struct IconDib {
  std::uint32_t width = 0;
  std::uint32_t rows = 0;
  std::uint16_t bits = 0;
  std::uint64_t entries = 0;
  std::uint64_t stride = 0;
};
CodecResult<IconDib> read_icon_dib(std::span<const std::uint8_t> payload, const char* truncated);

// For 1 and 4 bits per pixel: every pixel's index must be below the colour
// table's entry count ("1-bit ICO pixel references a missing palette entry",
// likewise "4-bit").
CodecResult<void> check_icon_indices(std::span<const std::uint8_t> payload, const IconDib& dib);

// A cursor's DIB behind a 14-byte file header, for the BMP reader: "BM", the
// declared payload size + 14, zero, the offset of the pixel data; the DIB's
// height is halved (toward zero), since it counts the AND mask too. With
// `header_and_table_only` the copy stops where the pixel data begins (the
// probe reads nothing further). `probe_texts` words a short payload as the
// probe does.
CodecResult<std::vector<std::uint8_t>> cursor_bmp_file(std::span<const std::uint8_t> payload,
                                                       std::uint32_t declared_size, bool probe_texts,
                                                       bool header_and_table_only);

// Decodes entry `index` (which the directory holds) of a file.
CodecResult<DecodedImage> decode_ico(std::span<const std::uint8_t> input, std::uint32_t index, bool cursor,
                                     LimitsController* controller);

// The decode route: the directory, the chosen entry, and for a cursor the
// hotspot in the image.
CodecResult<DecodedImage> decode_ico_file(std::span<const std::uint8_t> input, LimitsController* controller);

}  // namespace mavrel::codecs::ico
