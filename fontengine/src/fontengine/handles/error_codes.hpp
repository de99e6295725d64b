#pragma once
// The handle layer's public numbering: glyph-load flags as a public 32-bit
// word and failures as small integer codes (0 = success, every other code an
// entry of the public error list, public_errors.hpp). One table turns every
// engine FontError into its code.
#include <cstdint>
#include <expected>

#include "fontengine/error.hpp"
#include "fontengine/public_errors.hpp"

namespace mavrel::fontengine {

// Public load flags (bits 16-19: the render target 0-15).
using PublicLoadFlags = std::uint32_t;
namespace public_load_flag {
inline constexpr PublicLoadFlags NoScale = 0x1;
inline constexpr PublicLoadFlags NoHinting = 0x2;
inline constexpr PublicLoadFlags Render = 0x4;
inline constexpr PublicLoadFlags NoBitmap = 0x8;
inline constexpr PublicLoadFlags VerticalLayout = 0x10;
inline constexpr PublicLoadFlags ForceAutohint = 0x20;
inline constexpr PublicLoadFlags Pedantic = 0x80;
inline constexpr PublicLoadFlags NoRecurse = 0x400;
inline constexpr PublicLoadFlags IgnoreTransform = 0x800;  // read by load_glyph_by_handle itself
inline constexpr PublicLoadFlags Monochrome = 0x1000;
inline constexpr PublicLoadFlags SbitsOnly = 0x4000;
inline constexpr PublicLoadFlags NoAutohint = 0x8000;
inline constexpr PublicLoadFlags Color = 0x100000;
// The render target field: 0 normal, 1 light, 2 mono, 3 LCD, 4 vertical LCD.
inline constexpr std::uint32_t TargetLight = 1;
inline constexpr std::uint32_t TargetMono = 2;
inline constexpr std::uint32_t TargetLcd = 3;
inline constexpr std::uint32_t TargetLcdV = 4;
constexpr PublicLoadFlags target(std::uint32_t t) { return (t & 0xF) << 16; }
}  // namespace public_load_flag

// The public codes under the handle layer's name for them.
namespace face_code = public_error;

// The engine's internal load flags (api/load.hpp's load_flag bits) for a
// public word, or code 19 for a render target of 5-15 with the render bit.
std::expected<std::uint32_t, std::uint32_t> internal_load_flags(PublicLoadFlags flags);

// The public code of an engine error (consumed).
std::uint32_t error_code(FontError error);

}  // namespace mavrel::fontengine
