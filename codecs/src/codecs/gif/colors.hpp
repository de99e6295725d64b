#pragma once
// The GIF frame colour path: one frame raster to a colour table of at most
// 256 RGB entries, one index per pixel and an optional transparent index.
// One-bit, indexed and grey rasters convert exactly; RGB rasters of at most
// 256 distinct colours convert exactly in median-cut order; RGB rasters with
// more colours are reduced; RGBA rasters go through the histogram palette.
// Nothing dithers.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::gif {

struct GifFrameColors {
  // RGB triples.
  std::vector<std::uint8_t> table;
  // One entry index per pixel, in the raster's pixel order.
  std::vector<std::uint8_t> indices;
  std::optional<std::uint8_t> transparent_index;
  friend bool operator==(const GifFrameColors&, const GifFrameColors&) = default;
};

// Distinct colours in order of first occurrence with their pixel counts
// (saturating), at most 256 of them.
class DistinctColors {
 public:
  // False, and nothing changes, when the colour is new and 256 are held.
  bool add(std::uint32_t rgb) { return add_at(rgb) >= 0; }
  // The colour's position (counted once more), or -1 as `add` fails.
  int add_at(std::uint32_t rgb);
  // Counts the colour at `position` once more.
  void add_again(int position) {
    auto& c = counts_[static_cast<std::size_t>(position)];
    if (c != 0xFFFFFFFFu) ++c;
  }
  // The position of a held colour, or -1.
  int find(std::uint32_t rgb) const;

  std::size_t size() const { return counts_.size(); }
  // RGB triples in order.
  const std::vector<std::uint8_t>& colors() const { return colors_; }
  const std::vector<std::uint32_t>& counts() const { return counts_; }

 private:
  static constexpr std::size_t CAPACITY = 256;
  static constexpr std::size_t SLOTS = 1024;
  std::vector<std::uint8_t> colors_;
  std::vector<std::uint32_t> counts_;
  // Open addressing over 24-bit colours: colour + 1, or 0 for a free slot.
  std::uint32_t keys_[SLOTS] = {};
  std::uint16_t positions_[SLOTS] = {};
};

// The 24-bit colour of an RGB triple, R in the high byte.
constexpr std::uint32_t pack_rgb(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

CodecResult<GifFrameColors> build_gif_frame_colors(const DecodedImage& image, LimitsController* controller);

}  // namespace mavrel::codecs::gif
