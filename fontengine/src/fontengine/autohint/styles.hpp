#pragma once
// The auto-hinter's built-in style table (StyleClass, 59 rows in the order
// of the scripts of script_ranges.hpp; the row index is the style index).
#include <cstdint>
#include <span>
#include <string_view>

namespace mavrel::fontengine {

// Blue string properties.
namespace blue_property {
inline constexpr std::uint32_t Top = 0x1;
inline constexpr std::uint32_t SubTop = 0x2;
inline constexpr std::uint32_t Neutral = 0x4;
inline constexpr std::uint32_t XHeight = 0x8;
inline constexpr std::uint32_t Long = 0x10;
inline constexpr std::uint32_t CapitalBottom = 0x20;
inline constexpr std::uint32_t SmallBottom = 0x40;
}  // namespace blue_property

struct BlueString {
  std::span<const char32_t> chars;
  std::uint32_t properties = 0;
};

struct StyleClass {
  std::string_view name;
  std::string_view tag;
  std::span<const BlueString> blues;
  std::span<const char32_t> standard_chars;
};

inline constexpr std::uint8_t kCjkFallbackStyle = 58;

std::span<const StyleClass> builtin_style_classes();

// Kinds of style, by tag.
inline bool style_is_cjk(std::string_view tag) {
  return tag == "hani" || tag == "limb" || tag == "orya" || tag == "sylo" || tag == "tibt";
}
inline bool style_has_no_blues(std::string_view tag) {
  return tag == "limb" || tag == "orya" || tag == "sylo" || tag == "tibt";
}
inline bool style_is_top_to_bottom(std::string_view tag) {
  return tag == "beng" || tag == "deva" || tag == "goth" || tag == "guru" || tag == "mong";
}

}  // namespace mavrel::fontengine
