#pragma once
// JPEG sample kernels: the 8x8 accurate integer inverse DCT and the YCbCr to
// RGB row conversion.
//
// Both are defined bit-exactly by integer formulas. The vector forms (SSE2,
// the baseline instruction set of every 64-bit x86 processor, no run-time
// dispatch) and the scalar reference forms beside them give identical results
// for every input; the tests prove it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace mavrel::codecs::jpeg {

// Natural (row-major) index of the coefficient at zig-zag position k
// (ITU-T T.81 Figure A.6).
inline constexpr std::array<std::uint8_t, 64> JPEG_NATURAL_ORDER = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The accurate integer inverse DCT (Loeffler, Ligtenberg and Moschytz, with
// 13-bit constants and two extra fraction bits between the passes): a column
// pass into the workspace, then a row pass back into the block. Every
// addition saturates at the signed 32-bit range; every multiplication and
// the shift by 13 keep the low 32 bits. On return the block holds the 64
// samples, 0 to 255, row-major. `block` holds dequantised coefficients in
// natural order on entry.
void jpeg_idct_islow(std::span<std::int32_t, 64> block, std::span<std::int32_t, 64> workspace);
// The scalar reference form of the same transform.
void jpeg_idct_islow_scalar(std::span<std::int32_t, 64> block, std::span<std::int32_t, 64> workspace);

// The same transform writing the 8 rows of samples to `out` (row r at
// out + r * stride). `block` is left unchanged.
void jpeg_idct_islow_to_plane(const std::int32_t* block, std::uint8_t* out, std::size_t stride);

// Two blocks at once, each with the result of jpeg_idct_islow_to_plane
// (AVX2 processors only).
void jpeg_idct_islow_to_plane_pair_avx2(const std::int32_t* a, std::uint8_t* out_a, std::size_t stride_a,
                                        const std::int32_t* b, std::uint8_t* out_b, std::size_t stride_b);

// The sample of a block whose only nonzero dequantised coefficient is its DC
// value d: clamp(((d << 15) + 2^17) >> 18 + 128), the shift keeping the low
// 32 bits and the addition saturating; equal to the full transform's result.
std::uint8_t jpeg_dc_only_sample(std::int32_t dequantized_dc);

// YCbCr to RGB for n = min(|y|, |cb|, |cr|, |out| / 3) pixels, in 16-bit fixed
// point with x = Cb - 128 and z = Cr - 128:
//   R = Y + ((91881 z + 32768) >> 16)
//   G = Y + ((-22554 x - 46802 z + 32768) >> 16)
//   B = Y + ((116130 x + 32768) >> 16)
// each clamped to 0..255. The rest of `out` is left untouched.
void convert_jpeg_color_rows(std::span<const std::uint8_t> y, std::span<const std::uint8_t> cb,
                             std::span<const std::uint8_t> cr, std::span<std::uint8_t> out);
// The AVX2 twin (AVX2 processors only): converts the first pixels in whole
// groups of 32 and returns how many it converted; the rest is the caller's.
std::size_t convert_jpeg_color_rows_avx2(std::span<const std::uint8_t> y, std::span<const std::uint8_t> cb,
                                         std::span<const std::uint8_t> cr, std::span<std::uint8_t> out);
// The scalar reference form.
void convert_jpeg_color_rows_scalar(std::span<const std::uint8_t> y, std::span<const std::uint8_t> cb,
                                    std::span<const std::uint8_t> cr, std::span<std::uint8_t> out);

// One output row of the 2x2 triangle filter (2w samples into `out`) from
// the nearer input row n and the farther row f of w samples each, through the
// column sums 3n + f (`colsum` has room for w): output 2i weighs the sums of
// columns i and i - 1 as 3 : 1 with the bias 8, output 2i + 1 those of
// columns i and i + 1 with the bias 7, both shifted right by 4; at the row's
// ends the missing neighbour is the column itself. SSE2 form and AVX2 twin.
void upsample_jpeg_row_h2v2(const std::uint8_t* n, const std::uint8_t* f, std::size_t w, std::uint16_t* colsum,
                            std::uint8_t* out);
void upsample_jpeg_row_h2v2_avx2(const std::uint8_t* n, const std::uint8_t* f, std::size_t w,
                                 std::uint16_t* colsum, std::uint8_t* out);

// Whether the row kernels take their AVX2 twins on this processor.
bool jpeg_row_kernels_use_avx2();

}  // namespace mavrel::codecs::jpeg
