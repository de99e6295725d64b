#pragma once
// Header inspection of PNG and APNG files: the signature, IHDR, the palette
// with its transparency and the animation chunks before the image data,
// without inflating anything.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/format.hpp"
#include "codecs/image_metadata.hpp"
#include "codecs/layout.hpp"

namespace mavrel::codecs::png {

// What inspection learns of a PNG file: the fields of the image header
// record that this format sets. Every other field of that record keeps its
// starting value (no metadata, byte order or hotspot).
struct PngHeaderRecord {
  // Only for P8: the PLTE entries taken (at most 256) and the tRNS bytes cut
  // to the entry count. Built directly from the file, not validated.
  std::optional<IndexedPalette> palette;
  // Unassociated for grey + alpha, RGBA, and indexed images with tRNS bytes.
  std::optional<AlphaKind> transparency;
  // Always present: the walk of a single-image format is always final.
  std::optional<std::uint32_t> frame_count = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Two or more frames.
  bool animated = false;
  bool complete = true;
  ImageFormat format = ImageFormat::Png;
  PixelLayout layout = PixelLayout::L8;
  // The IHDR bit depth (bits per sample, or per palette index).
  std::uint8_t bit_depth = 0;

  friend bool operator==(const PngHeaderRecord&, const PngHeaderRecord&) = default;
};

// Inspects the header of a PNG or APNG file. Only chunks up to the first
// IDAT or IEND are read; the image data's CRC is not checked.
CodecResult<PngHeaderRecord> inspect_png(std::span<const std::uint8_t> data);

// One chunk as inspection reads it.
struct InspectedChunk {
  std::span<const std::uint8_t> data;
  std::uint32_t length = 0;
  std::array<std::uint8_t, 4> type{};
  // Offset of the chunk that follows (this chunk's offset + 12 + length).
  std::uint64_t next = 0;
};

// Reads the chunk at `offset`, checking its CRC unless it is IDAT.
CodecResult<InspectedChunk> inspect_png_chunk(std::span<const std::uint8_t> data, std::uint64_t offset);

// Accepts `sequence` when it is the `expected` number (which then advances).
CodecResult<void> check_apng_sequence(std::uint32_t sequence, std::uint32_t& expected);

// The layout that decoding produces for an IHDR colour type and bit depth.
CodecResult<PixelLayout> png_layout_for_color_type(std::uint8_t color_type, std::uint8_t bit_depth);

}  // namespace mavrel::codecs::png
