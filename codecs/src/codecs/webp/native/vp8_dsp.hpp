#pragma once
// VP8 intra prediction and inverse transforms (RFC 6386, sections 12 and 14):
// the kernels that turn one macroblock's modes and dequantised coefficients
// into pixels. Shared by the lossy decoder and encoder.
//
// Prediction works in a work area: the block's top-left pixel at `p`, rows
// `stride` bytes apart; the row above the block at p - stride (for luma and
// sub-blocks also the four pixels above and to the right, p - stride + 4 ..
// + 7 for a sub-block, + 16 .. + 19 for a macroblock), the column to its left
// at p - 1 + r * stride, and the corner at p - stride - 1. The caller fills
// these edges (127 above the frame, 129 left of it, as the frame decoder
// does) before predicting.
//
// Arithmetic is that of signed 32-bit integers wrapping on overflow, with
// arithmetic shifts, so coefficients of any size have one defined result.
#include <cstddef>
#include <cstdint>

namespace mavrel::codecs::webp {

// Fills the 16x16 luma block with the prediction of `mode` (DC_PRED, V_PRED,
// H_PRED, TM_PRED). DC_PRED averages the edges that exist: `has_above`
// (macroblock row > 0) and `has_left` (macroblock column > 0); with neither
// it predicts 128.
void vp8_predict_luma16(std::uint8_t mode, std::uint8_t* p, std::size_t stride, bool has_above, bool has_left);

// The same for one 8x8 chroma block.
void vp8_predict_chroma8(std::uint8_t mode, std::uint8_t* p, std::size_t stride, bool has_above, bool has_left);

// Fills one 4x4 sub-block with the prediction of sub-block mode `mode`
// (B_DC_PRED .. B_HU_PRED); reads the eight pixels above (four above, four
// above-right), the four to the left and the corner.
void vp8_predict_subblock(std::uint8_t mode, std::uint8_t* p, std::size_t stride);

// The 4x4 inverse DCT, in place on 16 coefficients in raster order: a
// vertical pass, then a horizontal pass whose results are (x + 4) >> 3.
void vp8_inverse_dct(std::int32_t block[16]);

// Adds the inverse DCT of `block` to the 4x4 pixels at `dst`, clamping each
// sum to 0..255. `block` is left unchanged.
void vp8_inverse_dct_add(const std::int32_t block[16], std::uint8_t* dst, std::size_t stride);

// The same for a block whose only non-zero coefficient is its first: every
// pixel gets (dc + 4) >> 3 added (the full transform's result for such a block).
void vp8_inverse_dc_add(std::int32_t dc, std::uint8_t* dst, std::size_t stride);

// The scalar reference forms of the two. The forms above run in 128-bit
// vectors where every coefficient lies in -2048..2047 (then every step of
// the transform fits 16 bits) and give the same bytes.
void vp8_inverse_dct_add_scalar(const std::int32_t block[16], std::uint8_t* dst, std::size_t stride);
void vp8_inverse_dc_add_scalar(std::int32_t dc, std::uint8_t* dst, std::size_t stride);

// The inverse Walsh-Hadamard transform of the Y2 block: out[i] is the first
// coefficient of luma block i.
void vp8_inverse_wht(const std::int32_t in[16], std::int32_t out[16]);

}  // namespace mavrel::codecs::webp
