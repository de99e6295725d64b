/*
 * Builds the colour ramp one channel plane at a time, choosing for each grey level either a flat
 * end colour or a straight ramp between two colours. The ramps use only integer arithmetic, so the
 * bytes depend on no floating-point rounding.
 */
#include "ops/tables/colorize_lut.hpp"

#include <algorithm>

#include "support/checked.hpp"

namespace mavrel::ops::tables {
namespace {

// Division rounding toward minus infinity; d > 0.
constexpr std::int32_t floor_div(std::int32_t n, std::int32_t d) {
  const std::int32_t q = n / d;
  // C++ division truncates toward zero, which leaves an inexact negative quotient one too high: -7
  // / 2 gives -3 with remainder -1, so the result becomes -4.
  return (n % d != 0 && n < 0) ? q - 1 : q;
}


// black + ⌊(i − from)(to_value − black) / (to − from)⌋ with to > from.
constexpr std::uint8_t segment(std::int32_t i, std::int32_t from, std::int32_t to, std::int32_t start_value,
                               std::int32_t end_value) {
  return support::saturate_cast<std::uint8_t>(start_value + floor_div((i - from) * (end_value - start_value), to - from));
}

}  // namespace

ColorizeLut build_colorize_lut(const Rgb8Triple& black, const Rgb8Triple& white, const std::optional<Rgb8Triple>& mid,
                               std::uint8_t blackpoint, std::uint8_t midpoint, std::uint8_t whitepoint) {
  ColorizeLut lut{};
  const std::int32_t bp = blackpoint;
  const std::int32_t mp = midpoint;
  const std::int32_t wp = whitepoint;
  for (std::size_t c = 0; c < 3; ++c) {
    const std::int32_t lo = black[c];
    const std::int32_t hi = white[c];
    std::uint8_t* plane = lut.data() + c * 256;
    for (std::int32_t i = 0; i < 256; ++i) {
      std::uint8_t v;
      if (i < bp) {
        v = static_cast<std::uint8_t>(lo);
      } else if (mid) {
        const std::int32_t md = (*mid)[c];
        // Reaching here means i >= bp, so i < mp implies mp > bp and a positive divisor. With mp
        // <= bp this branch is never taken.
        if (i < mp) {
          v = segment(i, bp, mp, lo, md);
        } else if (i < wp) {
          v = segment(i, mp, wp, md, hi);
        } else {
          v = static_cast<std::uint8_t>(hi);
        }
      } else if (i < wp) {
        v = segment(i, bp, wp, lo, hi);
      } else {
        v = static_cast<std::uint8_t>(hi);
      }
      plane[i] = v;
    }
  }
  return lut;
}

}  // namespace mavrel::ops::tables
