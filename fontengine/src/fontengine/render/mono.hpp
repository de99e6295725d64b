#pragma once
// The monochrome profile rasterizer: the scan-conversion rules of TrueType
// (a pixel is on when its centre lies inside the outline; thin parts that
// would vanish between two pixel centres are repaired by the outline's
// drop-out mode). The outline becomes profiles, y-monotonic runs of its
// contours holding their crossing with every scanline (pixel-centre row)
// they span; a vertical sweep fills spans and repairs horizontal drop-outs,
// and a horizontal sweep over the same outline with x and y exchanged sets
// only the pixels of vertical drop-outs and of edges through pixel centres.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fontengine/error.hpp"
#include "fontengine/outline/outline.hpp"

namespace mavrel::fontengine {

// One of the two precision sets of the sweep.
struct MonoPrecision {
  int bits;
  std::int64_t precision;
  std::int64_t half;
  std::int64_t scale;
  std::int64_t step;
  std::int64_t stub_threshold;
};

inline constexpr MonoPrecision kMonoNormalPrecision{6, 64, 32, 1, 32, 32};
inline constexpr MonoPrecision kMonoHighPrecision{12, 4096, 2048, 64, 256, 2048};

// Profile flag bits (bits 0-2 hold the drop-out mode: 1 exclude stubs,
// 2 no drop-out control, 4 smart drop-outs).
namespace mono_flag {
inline constexpr std::uint8_t Ascending = 0x8;
inline constexpr std::uint8_t TopOvershoot = 0x10;
inline constexpr std::uint8_t BottomOvershoot = 0x20;
inline constexpr std::uint8_t Pending = 0x40;
}  // namespace mono_flag

struct MonoProfile {
  std::optional<std::size_t> next;       // the following profile of its contour (a ring)
  std::vector<std::int32_t> crossings;   // bottom-up when ascending, top-down when descending
  std::size_t index = 0;                 // crossing of the current scanline during the sweep
  std::size_t height = 0;                // scanlines still to sweep
  std::size_t contour = 0;
  std::int32_t start = 0;                // lowest scanline, in pixels
  std::int32_t x = 0;                    // current crossing; during drop-out repair a pixel
  std::uint8_t flags = 0;
};

// The precision of a Mono render: high with the outline's high-precision
// flag when (width − 1) + (rows − 1) ≤ 255 (a side of 0 counting 0), else
// normal.
const MonoPrecision& mono_precision_for(std::int32_t flags, std::int64_t width, std::int64_t rows);

// The outline-wide drop-out mode of outline flags: 2 ignore drop-outs, 4
// smart drop-outs, plus 1 when stubs are excluded (include-stubs clear).
constexpr std::uint8_t mono_dropout_mode(std::int32_t flags) {
  return static_cast<std::uint8_t>(((flags >> 2) & 6) + ((flags & outline_flag::IncludeStubs) ? 0 : 1));
}

// Builds the profiles of an outline whose points are already translated so
// that the bitmap's bottom-left corner is the origin. `lines` is the number of
// scanlines (bitmap rows for the vertical pass, bitmap width with `exchange`
// for the horizontal one). Malformed contours fail with InvalidGlyphOutline
// ("outline: contour end before start", "outline: contour end beyond points",
// "outline: contour starts with cubic", "outline: conic start underflow",
// "outline: expected conic tag", "outline: bad cubic tag sequence").
FontResult<std::vector<MonoProfile>> rasterize_mono(const FontOutline& outline, std::int64_t lines,
                                                    const MonoPrecision& precision, bool exchange,
                                                    std::uint8_t dropout_mode);

// A bitmap of 1-bit pixels, row 0 on top, most significant bit leftmost.
struct MonoTarget {
  std::span<std::uint8_t> buffer;
  std::int32_t width = 0;
  std::int32_t rows = 0;
  std::int32_t pitch = 0;
};

// The vertical sweep: fills spans and repairs horizontal drop-outs.
void sweep_mono_vertical(std::vector<MonoProfile>& profiles, const MonoTarget& target, const MonoPrecision& precision);
// The horizontal sweep over profiles built with `exchange`: sets only single
// pixels (vertical drop-outs and edges exactly on pixel centres).
void sweep_mono_horizontal(std::vector<MonoProfile>& profiles, const MonoTarget& target,
                           const MonoPrecision& precision);

// List operations of the sweeps: stable sorts of profile indices (insertion
// for at most 20, else a stable merge sort), and one scanline's advance.
void sort_profiles_by_start(std::vector<std::size_t>& list, const std::vector<MonoProfile>& profiles);
void sort_profiles_by_x(std::vector<std::size_t>& list, const std::vector<MonoProfile>& profiles);
void advance_profile_list(std::vector<std::size_t>& list, std::vector<MonoProfile>& profiles, bool ascending);

}  // namespace mavrel::fontengine
