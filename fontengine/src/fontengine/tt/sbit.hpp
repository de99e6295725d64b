#pragma once
// Embedded bitmaps: the location tables EBLC, CBLC and 'bloc' with their data
// tables EBDT, CBDT and 'bdat', and the decoding of one glyph's image.
#include <cstdint>
#include <optional>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/tt/sfnt.hpp"

namespace mavrel::fontengine {

struct SbitStrike {
  std::uint32_t index_array_offset = 0;  // from the start of the location table
  std::uint32_t index_count = 0;
  std::uint8_t ppem_x = 0;
  std::uint8_t ppem_y = 0;
  std::uint8_t bit_depth = 0;
  std::int8_t ascender = 0;  // horizontal line metrics
  std::int8_t descender = 0;
  std::uint8_t width_max = 0;
  std::int8_t min_origin_sb = 0;
  std::int8_t min_advance_sb = 0;
  std::int8_t max_before_bl = 0;
  std::int8_t min_after_bl = 0;
};

struct SbitTables {
  std::vector<std::uint8_t> location_bytes;
  std::vector<std::uint8_t> data_bytes;
  std::vector<SbitStrike> strikes;  // table order
  bool is_color = false;            // the location table was CBLC
};

// 26.6 values.
struct GlyphMetrics {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t hori_bearing_x = 0;
  std::int32_t hori_bearing_y = 0;
  std::int32_t hori_advance = 0;
  std::int32_t vert_bearing_x = 0;
  std::int32_t vert_bearing_y = 0;
  std::int32_t vert_advance = 0;
  bool operator==(const GlyphMetrics&) const = default;
};

struct SbitLocation {
  std::uint32_t has_metrics = 0;
  GlyphMetrics metrics;
  std::uint32_t image_data_offset = 0;
  std::uint32_t start = 0;  // relative to image_data_offset
  std::uint32_t end = 0;
  std::uint16_t image_format = 0;
};

// Pixel codes of SbitImage.
enum class SbitPixelCode : std::uint8_t { Mono = 0, Gray2 = 1, Gray4 = 2, Gray8 = 3, Bgra = 4 };

struct SbitImage {
  std::vector<std::uint8_t> buffer;  // rows x pitch, top row first, MSB leftmost
  std::uint32_t width = 0;
  std::uint32_t rows = 0;
  std::int32_t pitch = 0;
  std::uint16_t num_grays = 0;
  std::uint8_t pixel_code = 0;  // SbitPixelCode
  GlyphMetrics metrics;
  std::uint8_t has_pixels = 0;
};

struct SbitPixelFormat {
  std::uint8_t pixel_code = 0;
  std::int32_t pitch = 0;
  std::uint16_t num_grays = 0;
};

// Compound images nest at most this deep (components of components ...).
inline constexpr std::uint32_t kSbitMaxDepth = 16;
// Component images one decode may expand in all, nested ones included.
inline constexpr std::uint32_t kSbitComponentBudget = 4096;

std::optional<SbitTables> load_sbit_tables(const TableDirectory& dir, Bytes file);

FontResult<SbitImage> find_sbit_glyph_location(const SbitStrike& strike, Bytes location, Bytes data,
                                               std::uint16_t glyph, std::uint32_t depth);

FontResult<SbitPixelFormat> sbit_pixel_format(std::uint8_t bit_depth, std::uint32_t width);

// Turns a BGRA image into 8-bit coverage in place; other images are left.
FontResult<void> sbit_to_glyph_bitmap(SbitImage& image);

}  // namespace mavrel::fontengine
