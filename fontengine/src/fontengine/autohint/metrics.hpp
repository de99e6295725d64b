#pragma once
// The auto-hinter's measured metrics of one writing style of one face
// (StyleMetrics): per axis the standard stem widths and, on the vertical
// axis, the blue zones, in font units and scaled to the face's size.
// Shared by reference count; never changed once stored in the face's cache.
#include <array>
#include <cstdint>
#include <vector>

namespace mavrel::fontengine {

struct StemWidth {
  std::int32_t org = 0;  // font units
  std::int32_t cur = 0;  // 26.6
  std::int32_t fit = 0;  // 26.6
};

struct BlueValue {
  std::int32_t org = 0;
  std::int32_t cur = 0;
  std::int32_t fit = 0;
};

namespace blue_flag {
inline constexpr std::uint32_t Active = 0x1;
inline constexpr std::uint32_t Top = 0x2;
inline constexpr std::uint32_t SubTop = 0x4;
inline constexpr std::uint32_t Neutral = 0x8;
inline constexpr std::uint32_t XHeight = 0x10;
inline constexpr std::uint32_t CapitalBottom = 0x20;
inline constexpr std::uint32_t SmallBottom = 0x40;
}  // namespace blue_flag

struct BlueZone {
  BlueValue ref;
  BlueValue shoot;
  std::int32_t ascender = 0;
  std::int32_t descender = 0;
  std::uint32_t flags = 0;
};

inline constexpr std::size_t kMaxStemWidths = 16;

struct StyleAxis {
  std::vector<BlueZone> blues;  // the vertical axis only
  std::uint32_t width_count = 0;
  std::array<StemWidth, kMaxStemWidths> widths{};
  std::int32_t scale = 0;  // 16.16
  std::int32_t delta = 0;
  std::int32_t base_scale = 0;
  std::int32_t base_delta = 0;
  std::int32_t edge_distance_threshold = 0;  // font units
  std::int32_t standard_width = 0;           // font units
  bool extra_light = false;
};

struct StyleMetrics {
  std::uint8_t style = 0;
  std::array<StyleAxis, 2> axis;  // 0 horizontal (stems across x), 1 vertical
  // Per glyph: reached by a combining range of the style (no blue-zone
  // alignment), and one of the decimal digits (its advance kept scaled when
  // the digits share one width).
  std::vector<std::uint8_t> non_base;
  std::vector<std::uint8_t> digit;
  // Per glyph: the flags of its character adjustments.
  std::vector<std::uint32_t> adjustments;
  std::int32_t units_per_em = 0;
  bool digits_have_same_width = false;
  bool fixed_pitch = false;
  bool top_to_bottom = false;
  bool cjk = false;
  // The face scales the metrics were scaled for.
  std::int32_t face_x_scale = 0;
  std::int32_t face_y_scale = 0;
};

}  // namespace mavrel::fontengine
