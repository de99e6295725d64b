#pragma once
// CoreImageInfo: the header record of one encoded image, as inspection reads
// it without decoding pixels. An image opened from a file keeps it for its
// whole life and answers its size, mode and palette from it until the pixels
// are decoded; every copy of such an image copies the record deeply.
#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/format.hpp"
#include "codecs/layout.hpp"

namespace mavrel::codecs {

struct CoreImageInfo {
  // The colour table of an indexed image (`rgb`, three bytes per entry) and
  // its alpha bytes for the leading entries; present only for the P8 layout.
  // Probes fill it directly, so it may hold no entry at all.
  std::optional<IndexedPalette> palette;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ImageFormat format = ImageFormat::Jpeg;
  // The layout that decoding the file produces; the image's mode derives from it.
  PixelLayout layout = PixelLayout::L8;

  // An independent copy: no vector is shared with the source record.
  CoreImageInfo clone() const { return *this; }

  friend bool operator==(const CoreImageInfo&, const CoreImageInfo&) = default;
};

}  // namespace mavrel::codecs
