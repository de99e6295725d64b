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
#include "codecs/info.hpp"
#include "codecs/image_metadata.hpp"
#include "codecs/layout.hpp"

namespace mavrel::codecs::png {

// The PNG probe fills the common header record: size, IHDR bit depth, the
// layout, the palette with its transparency (P8 only, built directly from
// the file and not validated), `Unassociated` transparency for grey + alpha,
// RGBA and indexed images with tRNS bytes, and the APNG frame count.
using PngHeaderRecord = CoreImageInfo;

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

// Verification: the chunks after the signature and IHDR (which inspection
// has examined) up to IEND, every CRC checked, IDAT required before IEND.
CodecResult<void> verify_png(std::span<const std::uint8_t> input);

// The bytes of `input` that are not image data (the walk of metadata
// measurement; codecs/measure.hpp).
CodecResult<std::uint64_t> measure_png(std::span<const std::uint8_t> input);

}  // namespace mavrel::codecs::png
