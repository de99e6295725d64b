/*
 * Replaces palette indices with colours by table lookup, writing RGB, or RGBA when alpha is
 * present. Both functions first copy the palette into a full 256-entry table, so the pixel loops
 * need no bounds checks: the largest index, 255, reads bytes 765 to 767.
 */
#include "image/palette.hpp"

#include <array>
#include <cstddef>

namespace mavrel::image {

namespace {

// The 256 addressable palette entries as RGB triples; bytes beyond the
// palette's end read as 0, each on its own.
std::array<std::uint8_t, 768> palette_table(std::span<const std::uint8_t> palette) {
  std::array<std::uint8_t, 768> table{};
  const std::size_t n = palette.size() < table.size() ? palette.size() : table.size();
  // Copying byte by byte lets a palette end in the middle of an entry: with 5 bytes, entry 1 keeps
  // its red and green and gets blue 0.
  for (std::size_t i = 0; i < n; ++i) table[i] = palette[i];
  return table;
}

}  // namespace

raster::DynamicImage expand_palette_indices(const raster::L8Buffer& indices, std::span<const std::uint8_t> palette,
                                            std::span<const std::uint8_t> transparency) {
  const auto table = palette_table(palette);
  const std::size_t n = static_cast<std::size_t>(indices.pixel_count());
  const std::uint8_t* src = indices.data();
  // The presence of a table decides the output type, not its content; a table of all 255 still
  // gives RGBA.
  if (transparency.empty()) {
    auto out = raster::Rgb8Buffer::zeroed(indices.width(), indices.height());
    std::uint8_t* dst = out.data();
    for (std::size_t i = 0; i < n; ++i, dst += 3) {
      const std::uint8_t* e = table.data() + std::size_t{src[i]} * 3;
      dst[0] = e[0];
      dst[1] = e[1];
      dst[2] = e[2];
    }
    return out;
  }
  // Alpha by index: opaque at and beyond the table's end.
  std::array<std::uint8_t, 256> alpha;
  alpha.fill(255);
  // With a table of {0, 128}, index 0 is transparent, index 1 is half opaque and index 2 keeps
  // 255. Entries past 256 are ignored.
  for (std::size_t i = 0; i < transparency.size() && i < alpha.size(); ++i) alpha[i] = transparency[i];
  auto out = raster::Rgba8Buffer::zeroed(indices.width(), indices.height());
  std::uint8_t* dst = out.data();
  for (std::size_t i = 0; i < n; ++i, dst += 4) {
    const std::uint8_t index = src[i];
    const std::uint8_t* e = table.data() + std::size_t{index} * 3;
    dst[0] = e[0];
    dst[1] = e[1];
    dst[2] = e[2];
    dst[3] = alpha[index];
  }
  return out;
}

raster::DynamicImage apply_palette(const raster::La8Buffer& indexed_alpha, std::span<const std::uint8_t> palette) {
  const auto table = palette_table(palette);
  const std::size_t n = static_cast<std::size_t>(indexed_alpha.pixel_count());
  const std::uint8_t* src = indexed_alpha.data();
  auto out = raster::Rgba8Buffer::zeroed(indexed_alpha.width(), indexed_alpha.height());
  std::uint8_t* dst = out.data();
  for (std::size_t i = 0; i < n; ++i, src += 2, dst += 4) {
    // The first byte of each pair picks the colour; the second is copied through as alpha.
    const std::uint8_t* e = table.data() + std::size_t{src[0]} * 3;
    dst[0] = e[0];
    dst[1] = e[1];
    dst[2] = e[2];
    dst[3] = src[1];
  }
  return out;
}

}  // namespace mavrel::image
