#pragma once
// The ICO writer: one raster as an icon file with exactly one entry at the
// raster's own size (it never resizes), stored as a complete PNG file (the
// default) or as a BMP DIB of 24 bits (RGB, with an all-opaque AND mask) or
// 32 bits (RGBA).
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/encode.hpp"
#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::ico {

// With a controller, work is charged at entry, after validation, and around
// each stage (per row for a DIB, as the PNG writer charges for a PNG entry).
CodecResult<support::FileBytes> encode_ico(const DecodedImage& image, const IcoEncodeOptions& options,
                                           LimitsController* controller);

// The entry size: at most 256 by 256, and `sizes` empty or exactly the
// raster's size.
CodecResult<std::pair<std::uint32_t, std::uint32_t>> check_ico_entry_size(
    std::uint32_t width, std::uint32_t height, std::span<const std::pair<std::uint16_t, std::uint16_t>> sizes);

// The 6-byte header, the one directory entry and the payload at offset 22.
CodecResult<support::FileBytes> assemble_ico_file(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> payload, unsigned bits,
                                                  LimitsController* controller);

}  // namespace mavrel::codecs::ico
