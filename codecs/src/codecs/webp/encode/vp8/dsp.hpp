#pragma once
// Intra predictors and block transforms of the VP8 encoder. Predictors write
// a block of the block's own width from edges the caller prepares (127 above
// the frame, 129 left of it); the 4x4 sub-block predictors and the inverse
// transforms are the decoder's own, so a reconstruction here is exactly what
// a decoder rebuilds.
//
// Encoder mode numbers: 16x16 luma and chroma 0 DC, 1 TM, 2 V, 3 H; 4x4
// luma 0 DC, 1 TM, 2 VE, 3 HE, 4 RD, 5 VR, 6 LD, 7 VL, 8 HD, 9 HU.
#include <cstddef>
#include <cstdint>

namespace mavrel::codecs::webp::vp8enc {

void predict_luma16(std::uint8_t out[256], int mode, const std::uint8_t top[16], const std::uint8_t left[16],
                    std::uint8_t corner, bool has_top, bool has_left);
void predict_chroma8(std::uint8_t out[64], int mode, const std::uint8_t top[8], const std::uint8_t left[8],
                     std::uint8_t corner, bool has_top, bool has_left);
// `top`: four samples above and four above-right.
void predict_luma4(std::uint8_t out[16], int mode, const std::uint8_t top[8], const std::uint8_t left[4],
                   std::uint8_t corner);

// Row r of `out` is the 8 bytes at (8 by + r) stride + 8 bx of `plane`.
void load_block_8x8(std::uint8_t out[64], const std::uint8_t* plane, std::size_t stride, std::size_t bx,
                    std::size_t by);

// Residual (source − prediction) of one 4x4 block of the given strides.
void residual4x4(const std::uint8_t* src, std::size_t src_stride, const std::uint8_t* pred,
                 std::size_t pred_stride, std::int16_t out[16]);

// The forward 4x4 DCT of a residual block (samples −255..255); coefficients in
// raster order. The scalar reference and the vector form (SSE2) give the same
// coefficients; the first name is the vector form where the machine has it.
void forward_dct4x4(const std::int16_t in[16], std::int16_t out[16]);
void forward_dct4x4_scalar(const std::int16_t in[16], std::int16_t out[16]);
void forward_dct4x4_sse2(const std::int16_t in[16], std::int16_t out[16]);
// The Walsh-Hadamard transform of the sixteen DC terms of a macroblock.
void forward_wht4x4(const std::int16_t dc[16], std::int16_t out[16]);
// Its inverse: out[n] is the DC term of luma block n.
void inverse_wht4x4(const std::int16_t in[16], std::int16_t out[16]);
// Prediction plus the inverse DCT of `coeffs`, clamped; both blocks at the
// given strides.
void inverse_dct4x4_add(const std::uint8_t* pred, std::size_t pred_stride, const std::int16_t coeffs[16],
                        std::uint8_t* out, std::size_t out_stride);
// The weighted Hadamard sum of a 4x4 pixel block; its scalar reference and
// vector form (SSE2), with equal results.
std::uint32_t spectral_sum4x4(const std::uint8_t* p, std::size_t stride);
std::uint32_t spectral_sum4x4_scalar(const std::uint8_t* p, std::size_t stride);
std::uint32_t spectral_sum4x4_sse2(const std::uint8_t* p, std::size_t stride);

// Sum of squared differences of two blocks of w x h samples.
std::uint32_t block_sse(const std::uint8_t* a, std::size_t a_stride, const std::uint8_t* b, std::size_t b_stride,
                        int w, int h);

}  // namespace mavrel::codecs::webp::vp8enc
