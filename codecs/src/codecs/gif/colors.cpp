// The GIF frame colour path: dispatch by layout, and the exact paths.
#include "codecs/gif/colors.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "codecs/gif/histogram_palette.hpp"
#include "codecs/gif/median_cut.hpp"
#include "codecs/gif/rgb_reduce.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::gif {

namespace {

constexpr std::size_t CHECK_STEP = 1024;

// Multiplicative hash: the product wraps at 32 bits and its top 10 bits are the slot, 0 to 1023.
// Colour 1 lands in slot 632. The shift is tied to SLOTS = 1024, so the two must change together.
std::size_t slot_of(std::uint32_t rgb) { return (rgb * 2654435761u) >> (32 - 10); }

// Polls at positions 1024, 2048 and so on. Position 0 is left out, so frames of up to 1024 pixels
// are not polled here.
CodecResult<void> poll_at(LimitsController* controller, std::size_t position) {
  if (controller != nullptr && position != 0 && position % CHECK_STEP == 0)
    return LimitsController::checkpoint(controller);
  return {};
}

// One-bit rows, most significant bit first: set bits index 255 of the full grey ramp.
CodecResult<GifFrameColors> one_bit_colors(const DecodedImage& image, LimitsController* controller) {
  GifFrameColors out;
  const std::size_t width = image.width;
  // Rows are padded to whole bytes: a width of 10 takes 2 bytes, and pixel 9 is bit 6 of the
  // second one.
  const std::size_t row_bytes = (width + 7) / 8;
  out.indices.resize(width * image.height);
  for (std::size_t y = 0; y < image.height; ++y) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    const std::uint8_t* row = image.pixels.data() + y * row_bytes;
    std::uint8_t* dst = out.indices.data() + y * width;
    for (std::size_t x = 0; x < width; ++x) dst[x] = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
  }
  out.table.resize(768);
  for (std::size_t i = 0; i < 256; ++i) out.table[3 * i] = out.table[3 * i + 1] = out.table[3 * i + 2] = static_cast<std::uint8_t>(i);
  return out;
}

// Table and indices are copied unchanged. Only an alpha of exactly 0 marks transparency, and the
// first such entry wins; partial alpha has no effect on the result. The bound of 256 keeps the
// index within a byte.
CodecResult<GifFrameColors> indexed_colors(const DecodedImage& image) {
  if (!image.palette) return std::unexpected(CodecFault::parameter("indexed GIF input requires a palette"));
  GifFrameColors out;
  out.table = image.palette->rgb;
  out.indices = image.pixels;
  const auto& alpha = image.palette->alpha;
  for (std::size_t i = 0; i < alpha.size() && i < 256; ++i) {
    if (alpha[i] == 0) {
      out.transparent_index = static_cast<std::uint8_t>(i);
      break;
    }
  }
  return out;
}

// The occurring grey levels in ascending order; each pixel's index is its level's rank.
GifFrameColors grey_colors(const DecodedImage& image) {
  std::array<bool, 256> present{};
  for (std::uint8_t v : image.pixels) present[v] = true;
  GifFrameColors out;
  std::array<std::uint8_t, 256> rank{};
  std::size_t next = 0;
  // Pixels 200, 10, 200 give the table 10, 200 and the indices 1, 0, 1. With all 256 levels
  // present the last rank is 255, so the cast loses nothing.
  for (std::size_t v = 0; v < 256; ++v) {
    if (!present[v]) continue;
    rank[v] = static_cast<std::uint8_t>(next++);
    out.table.insert(out.table.end(), 3, static_cast<std::uint8_t>(v));
  }
  out.indices.resize(image.pixels.size());
  for (std::size_t i = 0; i < image.pixels.size(); ++i) out.indices[i] = rank[image.pixels[i]];
  return out;
}

// RGB frames: exact with at most 256 distinct colours, in median-cut order.
CodecResult<GifFrameColors> rgb_colors(const DecodedImage& image, LimitsController* controller) {
  const std::span<const std::uint8_t> rgb(image.pixels);
  const std::size_t n = rgb.size() / 3;
  GifFrameColors out;
  // First walk: each pixel's position in the distinct list (at most 256, so a byte).
  out.indices.resize(n);
  auto distinct = std::make_unique<DistinctColors>();
  // No 24-bit colour equals this value, so the first pixel always goes through add_at, and
  // `last_position` is set before add_again uses it.
  std::uint32_t last = 0xFFFFFFFFu;
  int last_position = -1;
  for (std::size_t i = 0; i < n; ++i) {
    MAVREL_CODEC_TRY(poll_at(controller, i));
    const std::uint32_t colour = pack_rgb(rgb.data() + 3 * i);
    // Runs of one colour skip the table.
    if (colour == last) {
      distinct->add_again(last_position);
    } else {
      last_position = distinct->add_at(colour);
      // The 257th distinct colour ends the exact path. The partial indices are released first, and
      // the reduction starts over from the raw pixels, taking nothing from this walk.
      if (last_position < 0) {
        out = {};
        return quantize_rgb_frame(rgb, controller);
      }
      last = colour;
    }
    out.indices[i] = static_cast<std::uint8_t>(last_position);
  }

  const std::size_t k = distinct->size();
  // A frame without pixels returns with an empty table before any grouping is asked for.
  if (k == 0) return out;
  auto groups = median_cut_groups(distinct->colors(), distinct->counts(), k, controller);
  if (!groups) return std::unexpected(std::move(groups).error());
  std::array<std::uint8_t, 256> entry{};
  out.table.resize(3 * k);
  // The group order becomes the table order. Only the front member of a group receives a table
  // entry, so exactness rests on every group holding a single colour; any further member would
  // keep entry 0.
  for (std::size_t g = 0; g < groups->size(); ++g) {
    const std::uint32_t member = (*groups)[g].front();
    entry[member] = static_cast<std::uint8_t>(g);
    std::copy_n(distinct->colors().begin() + 3 * member, 3, out.table.begin() + static_cast<std::ptrdiff_t>(3 * g));
  }
  // Second walk: position to table entry.
  for (std::size_t i = 0; i < n; ++i) {
    MAVREL_CODEC_TRY(poll_at(controller, i));
    // The indices are rewritten in place. If the colour at position 0 came out as group 2, each
    // pixel holding 0 now holds 2.
    out.indices[i] = entry[out.indices[i]];
  }
  return out;
}

}  // namespace

int DistinctColors::add_at(std::uint32_t rgb) {
  // The key is offset by one so that black, colour 0, is stored as 1 and differs from a free slot.
  const std::uint32_t key = rgb + 1;
  // Linear probing that wraps at the end of the table. At most 256 of the 1024 slots are ever
  // taken, so a free one is always met and the loop ends.
  for (std::size_t s = slot_of(rgb);; s = (s + 1) % SLOTS) {
    if (keys_[s] == key) {
      const int position = positions_[s];
      counts_[position] = support::saturating_add<std::uint32_t>(counts_[position], 1);
      return position;
    }
    if (keys_[s] == 0) {
      // Tested only after the search has missed, so colours already held are still counted when
      // the list is full.
      if (counts_.size() == CAPACITY) return -1;
      keys_[s] = key;
      positions_[s] = static_cast<std::uint16_t>(counts_.size());
      colors_.push_back(static_cast<std::uint8_t>(rgb >> 16));
      colors_.push_back(static_cast<std::uint8_t>(rgb >> 8));
      colors_.push_back(static_cast<std::uint8_t>(rgb));
      counts_.push_back(1);
      return positions_[s];
    }
  }
}

int DistinctColors::find(std::uint32_t rgb) const {
  const std::uint32_t key = rgb + 1;
  for (std::size_t s = slot_of(rgb);; s = (s + 1) % SLOTS) {
    // Probes in the same order as add_at. Nothing is ever removed, so the first free slot proves
    // that the colour is not held.
    if (keys_[s] == key) return positions_[s];
    if (keys_[s] == 0) return -1;
  }
}

// Layout and colour type must agree before a path is chosen, since each path reads the pixels by
// its layout alone. Indexed rasters are expected as L8: P8 with Rgb8 is refused.
CodecResult<GifFrameColors> build_gif_frame_colors(const DecodedImage& image, LimitsController* controller) {
  const auto refused = [] { return std::unexpected(CodecFault::unsupported("GIF cannot encode this image mode")); };
  switch (image.layout) {
    case PixelLayout::L1:
      if (image.color_type != CodecColorType::L8) return refused();
      return one_bit_colors(image, controller);
    case PixelLayout::P8:
      if (image.color_type != CodecColorType::L8) return refused();
      return indexed_colors(image);
    case PixelLayout::L8:
      if (image.color_type != CodecColorType::L8) return refused();
      return grey_colors(image);
    case PixelLayout::Rgb8:
      if (image.color_type != CodecColorType::Rgb8) return refused();
      return rgb_colors(image, controller);
    case PixelLayout::Rgba8:
      if (image.color_type != CodecColorType::Rgba8) return refused();
      return rgba_histogram_palette(image.pixels, controller);
    default: return refused();
  }
}

}  // namespace mavrel::codecs::gif
