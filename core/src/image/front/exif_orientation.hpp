#pragma once
// The camera orientation of an image's EXIF block and the upright image: the
// Orientation entry (tag 274) of the first image directory, the transpose it
// stands for, and the block rewritten without that entry so that the
// upright image is not turned again.
#include <cstdint>
#include <optional>
#include <span>

#include "image/image.hpp"
#include "support/error.hpp"

namespace mavrel::image {

// The value of the first complete Orientation entry of the first image
// directory (the first two bytes of its value field), or nothing for a
// block that is short, foreign or damaged or has no such entry. The block
// may begin with the "Exif" 00 00 marker.
std::optional<std::uint16_t> exif_orientation(std::span<const std::uint8_t> block);

// The block without its Orientation entries (and with an ImageWidth stored
// as a SHORT widened to a LONG), in its own byte order and with its marker.
// Only the complete entries of the first directory are kept. Everything
// after the directory stays where it was (the removed entries' room follows
// the next-directory offset as zero bytes), so every offset in the block,
// including those inside maker notes, still points at its data; a directory
// cut off by the end of the block ends in a next-directory offset of 0.
// Nothing for a block that exif_orientation cannot read.
std::optional<Bytes> exif_without_orientation(std::span<const std::uint8_t> block);

// The upright image: for an orientation of 2 to 8 the matching transpose,
// computed now (a plain native or indexed record) and given the rewritten
// EXIF block; nothing when there is nothing to do. Errors of the transpose
// and of computing the pixels are returned.
CoreResult<std::optional<CoreImage>> exif_transpose(const CoreImage& image);

}  // namespace mavrel::image
