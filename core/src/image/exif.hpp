#pragma once
// The EXIF block of a JPEG file: the data of its first APP1 segment when that
// segment is an EXIF segment.
#include <cstdint>
#include <span>
#include <vector>

namespace mavrel::image {

// Walks the marker segments of a JPEG file from offset 2 and returns a copy of
// the first APP1 segment's data (its "Exif\0\0" header included) when it is
// an EXIF segment; an empty block otherwise. Bytes that are not FF at a
// marker position are stepped over one at a time; the walk ends at the first
// APP1 segment (a non-EXIF APP1 ends it without a result), at a start of scan
// or end of image, and at malformed or truncated segment data. Never fails.
std::vector<std::uint8_t> jpeg_exif_block(std::span<const std::uint8_t> file);

}  // namespace mavrel::image
