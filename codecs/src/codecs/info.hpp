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
#include "codecs/image_metadata.hpp"
#include "codecs/layout.hpp"

namespace mavrel::codecs {

// The defaults are the record every probe starts from; a probe then sets
// what its format declares.
//
// Invariants of a record that inspection returns:
// - `animated` is true exactly when the probe counted two or more frames
//   (even when the count is not final);
// - `frame_count` is absent exactly when `complete` is false;
// - `hotspot` is present only for cursor entries of `Ico` files;
// - `palette` is present only with the `P8` layout;
// - `width` and `height` are at least 1, except for a GIF canvas.
struct CoreImageInfo {
  // The colour table of an indexed image (`rgb`, three bytes per entry, at
  // most 256 entries) and its alpha bytes for the leading entries. Probes
  // fill it directly from the file, so it may hold no entry at all.
  std::optional<IndexedPalette> palette;
  // Descriptive metadata; inspection always leaves every item absent.
  ImageMetadata metadata;
  // The file's byte order (TIFF only).
  std::optional<ByteOrder> byte_order;
  // How the image declares transparency; absent when it declares none.
  std::optional<AlphaKind> transparency;
  // Number of frames (pages for TIFF); absent when the probe's walk was cut
  // short and the count is not final.
  std::optional<std::uint32_t> frame_count = 1;
  // In pixels; the canvas for animations.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Cursor hotspot (x, y) of a CUR entry.
  std::optional<Hotspot> hotspot;
  bool animated = false;
  // The probe walked the container to its end (true for single-image formats).
  bool complete = true;
  ImageFormat format = ImageFormat::Jpeg;
  // The layout that decoding the file produces; the image's mode derives from it.
  PixelLayout layout = PixelLayout::L8;
  // Bits per sample, or per palette index, as the file declares them.
  std::uint8_t bit_depth = 8;

  // An independent copy: no vector is shared with the source record.
  CoreImageInfo clone() const { return *this; }

  friend bool operator==(const CoreImageInfo&, const CoreImageInfo&) = default;
};

}  // namespace mavrel::codecs
