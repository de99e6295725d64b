#pragma once
// The handle layer's public numbering: glyph-load flags as a public 32-bit
// word and failures as small integer codes (0 = success, every other code an
// entry of the public error list, public_errors.hpp). One table turns every
// engine FontError into its code.
#include <cstdint>
#include <expected>

#include "fontengine/error.hpp"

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
constexpr PublicLoadFlags target(std::uint32_t t) { return (t & 0xF) << 16; }  // 1 light, 2 mono, 3 LCD, 4 LCD-V
}  // namespace public_load_flag

// Public codes the handle layer produces itself.
namespace face_code {
inline constexpr std::uint32_t Ok = 0;
inline constexpr std::uint32_t UnknownFileFormat = 0x02;
inline constexpr std::uint32_t BrokenFile = 0x03;
inline constexpr std::uint32_t InvalidArgument = 0x06;
inline constexpr std::uint32_t Unimplemented = 0x07;
inline constexpr std::uint32_t CannotRender = 0x13;
inline constexpr std::uint32_t InvalidOutline = 0x14;
inline constexpr std::uint32_t InvalidPixelSize = 0x17;
inline constexpr std::uint32_t InvalidSizeHandle = 0x24;
inline constexpr std::uint32_t InvalidStreamOperation = 0x55;
inline constexpr std::uint32_t DivisionByZero = 0x85;
inline constexpr std::uint32_t InvalidPpem = 0x97;
}  // namespace face_code

// The engine's internal load flags (api/load.hpp's load_flag bits) for a
// public word, or code 19 for a render target of 5-15 with the render bit.
std::expected<std::uint32_t, std::uint32_t> internal_load_flags(PublicLoadFlags flags);

// The public code of an engine error (consumed).
std::uint32_t error_code(FontError error);

}  // namespace mavrel::fontengine
