#pragma once
// The RGBA histogram palette of the GIF writer: at most 256 entries chosen
// from two nested four-dimensional histograms of the frame's RGBA values
// (8192 fine cells inside 256 coarse ones). The most populated fine cells
// become entries of their own; every coarse cell still holding pixels outside
// them becomes one entry for its remainder. Every pixel finds its entry
// through a lookup histogram in constant time.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/gif/cell_sort.hpp"
#include "codecs/gif/colors.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::gif {

class ColorHistogram {
 public:
  // Bits per channel, R, G, B, A.
  explicit ColorHistogram(std::array<std::uint32_t, 4> bits);

  // The cell of a packed RGBA value (R in the lowest byte).
  std::size_t cell_of(std::uint32_t rgba) const {
    return parts_[0][rgba & 0xFF] | parts_[1][(rgba >> 8) & 0xFF] | parts_[2][(rgba >> 16) & 0xFF] |
           parts_[3][rgba >> 24];
  }
  void add_pixel(std::uint32_t rgba);
  // A histogram with other bits: cells added into the coarser cells that
  // cover them, or copied into every finer cell they cover.
  CodecResult<ColorHistogram> rebin(std::array<std::uint32_t, 4> bits, LimitsController* controller) const;

  std::vector<HistogramCell>& cells() { return cells_; }
  const std::vector<HistogramCell>& cells() const { return cells_; }
  const std::array<std::uint32_t, 4>& bits() const { return bits_; }

 private:
  std::vector<HistogramCell> cells_;
  std::array<std::uint32_t, 4> bits_;
  std::array<std::uint32_t, 4> shifts_;
  // Each channel value's part of the cell index.
  std::array<std::array<std::uint32_t, 256>, 4> parts_;
};

inline constexpr std::array<std::uint32_t, 4> FINE_BITS = {3, 4, 3, 3};
inline constexpr std::array<std::uint32_t, 4> COARSE_BITS = {2, 2, 2, 2};

// A cell's mean colour, packed RGBA, each channel truncated; 0 for an empty cell.
std::uint32_t cell_mean_color(const HistogramCell& cell);

// The histogram palette of RGBA bytes (4 per pixel).
CodecResult<GifFrameColors> rgba_histogram_palette(std::span<const std::uint8_t> rgba, LimitsController* controller);

}  // namespace mavrel::codecs::gif
