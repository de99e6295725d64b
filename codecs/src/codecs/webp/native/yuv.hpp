#pragma once
// YUV 4:2:0 to RGB conversion of a decoded VP8 frame: chroma upsampled with
// the interpolating 3:1 filter in each direction (9:3:3:1 in two), colours
// from 14-bit fixed-point BT.601 limited-range coefficients.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/webp/native/vp8.hpp"

namespace mavrel::codecs::webp {

// Converts one output row from a luma row and two chroma rows: `u_near` and
// `v_near` the chroma row closer to the output row, `u_far` and `v_far` the
// other (pass the same row twice where one chroma row serves alone). Writes
// width pixels of `bpp` bytes (3: R, G, B; 4: R, G, B and the fourth byte
// left as it is).
void yuv_row_to_rgb_interpolated(std::uint8_t* out, int bpp, const std::uint8_t* y, const std::uint8_t* u_near,
                                 const std::uint8_t* u_far, const std::uint8_t* v_near, const std::uint8_t* v_far,
                                 std::uint32_t width);
// The scalar reference form of the same row conversion.
void yuv_row_to_rgb_interpolated_scalar(std::uint8_t* out, int bpp, const std::uint8_t* y, const std::uint8_t* u_near,
                                        const std::uint8_t* u_far, const std::uint8_t* v_near,
                                        const std::uint8_t* v_far, std::uint32_t width);

// The scalar form from output pixel 2 k_begin - 1 (k_begin >= 1, the first
// pixel of a chroma pair) to the end of the row.
void yuv_row_pairs_scalar(std::uint8_t* out, int bpp, const std::uint8_t* y, const std::uint8_t* u_near,
                          const std::uint8_t* u_far, const std::uint8_t* v_near, const std::uint8_t* v_far,
                          std::uint32_t width, std::uint32_t k_begin);

// Converts output rows [row_begin, row_end) of the frame's visible
// width x height area into `out`, packed rows of width x bpp bytes starting
// at the frame's first row. Output row 0 uses chroma row 0 alone; rows 2k - 1
// and 2k pair chroma rows k - 1 and k (the nearer one first); the last row of
// an even height uses the last chroma row alone.
void yuv_convert_rows(const Vp8Frame& frame, std::uint8_t* out, int bpp, std::uint32_t row_begin,
                      std::uint32_t row_end);

// The whole frame into RGB (3 bytes per pixel) or into bytes 0 to 2 of RGBA
// pixels (the fourth byte unchanged). `out` holds width x height x 3 (or 4)
// bytes. Large frames are converted on the pool.
void yuv_to_rgb_rows(const Vp8Frame& frame, std::span<std::uint8_t> out);
void yuv_to_rgba_rows(const Vp8Frame& frame, std::span<std::uint8_t> out);

}  // namespace mavrel::codecs::webp
