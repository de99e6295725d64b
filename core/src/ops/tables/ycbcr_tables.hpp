#pragma once
// The eight RGB-to-YCbCr product tables (JFIF, ITU-R BT.601 full range), in
// fixed point with 6 fraction bits. Entry v of the table of coefficient c is
// trunc(v × c × 64 + 0.5) in double precision: v × c first, then × 64, then
// + 0.5, truncated toward zero (so -10.299 is stored as -10, not -11).
//
// Every back end that converts RGB to YCbCr reads these same tables, so their
// bytes agree. Each table is built once per process, on first use, behind a
// run-once guard of its own, and is only read afterwards.
#include <array>
#include <cstdint>

namespace mavrel::ops::tables {

using YcbcrTable = std::array<std::int32_t, 256>;

// The coefficients, in table order.
inline constexpr std::array<double, 8> YCBCR_COEFFICIENTS = {0.299,   0.587, 0.114,    -0.16874,
                                                             -0.33126, 0.5,   -0.41869, -0.08131};

struct YcbcrTables {
  const YcbcrTable& y_r;   // 0.299
  const YcbcrTable& y_g;   // 0.587
  const YcbcrTable& y_b;   // 0.114
  const YcbcrTable& cb_r;  // -0.16874
  const YcbcrTable& cb_g;  // -0.33126
  const YcbcrTable& half;  // 0.5: Cb from B and Cr from R
  const YcbcrTable& cr_g;  // -0.41869
  const YcbcrTable& cr_b;  // -0.08131
};

// All eight tables, each built on its first use.
YcbcrTables ycbcr_tables();

// (Y, Cb, Cr) of one 8-bit RGB pixel through the tables; the shifts are
// arithmetic (floor division by 64). The results always lie in 0..255.
struct Ycbcr8 {
  std::uint8_t y, cb, cr;
};
inline Ycbcr8 rgb_to_ycbcr(const YcbcrTables& t, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const std::int32_t y = (t.y_r[r] + t.y_g[g] + t.y_b[b]) >> 6;
  const std::int32_t cb = ((t.cb_r[r] + t.cb_g[g] + t.half[b]) >> 6) + 128;
  const std::int32_t cr = ((t.half[r] + t.cr_g[g] + t.cr_b[b]) >> 6) + 128;
  return {static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(cb), static_cast<std::uint8_t>(cr)};
}

}  // namespace mavrel::ops::tables
