#pragma once
// Row kernels of the pastes that work in the destination's own layout: an
// "RGBA" source pasted into "RGB" and an "RGB" source into "RGBA" (without
// converting either image), and the paste into 16-bit grey through a mask on
// whole samples.
//
// Each is a family of twins (support/simd_targets.hpp) with the same bits:
// the scalar reference; the 128-bit (SSSE3/SSE4.1), AVX2 and AVX-512 twins,
// which repack pixels with byte shuffles and dword permutes and blend through
// the masked-blend twin of their own tier (blend_rows.hpp). The last pixels of
// a row take the same vector step on zero-padded copies. `out` may equal
// `dst`; no other overlap is allowed.
#include <cstddef>
#include <cstdint>

#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

// `pixels` pixels of a source of 4 bytes a pixel pasted into a destination of
// 3 ("RGBA" into "RGB"), or of 3 into 4 ("RGB" into "RGBA"): the source
// pixel as the destination stores it (its first three bytes; its three
// bytes and alpha 255), which replaces the destination pixel without a mask
// (`mask` null) and is blended over it through the weights mask[i], one a
// pixel, by the masked rule (blend_mask_row; premultiplied when
// `premultiplied`) otherwise. With alpha 255 the destination's alpha byte is
// blended like the others.
using RepackPasteRow = void (*)(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                                std::uint8_t* out, std::size_t pixels, bool premultiplied);
void rgba_into_rgb_row_scalar(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                              std::uint8_t* out, std::size_t pixels, bool premultiplied);
void rgba_into_rgb_row_sse41(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                             std::uint8_t* out, std::size_t pixels, bool premultiplied);
void rgba_into_rgb_row_avx2(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                            std::uint8_t* out, std::size_t pixels, bool premultiplied);
void rgba_into_rgb_row_avx512(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                              std::uint8_t* out, std::size_t pixels, bool premultiplied);
void rgb_into_rgba_row_scalar(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                              std::uint8_t* out, std::size_t pixels, bool premultiplied);
void rgb_into_rgba_row_sse41(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                             std::uint8_t* out, std::size_t pixels, bool premultiplied);
void rgb_into_rgba_row_avx2(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                            std::uint8_t* out, std::size_t pixels, bool premultiplied);
void rgb_into_rgba_row_avx512(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                              std::uint8_t* out, std::size_t pixels, bool premultiplied);
const support::Twins<RepackPasteRow>& rgba_into_rgb_row_twins();
const support::Twins<RepackPasteRow>& rgb_into_rgba_row_twins();

// How a weight m takes a 16-bit source sample s over a destination sample d:
// a "1" mask takes s where m is not 0 and keeps d elsewhere; a graded mask
// gives (s m + d (255 − m) + 127) / 255; a premultiplied ("RGBa") one
// (s + (d (255 − m) + 127) / 255) mod 65536.
enum class Luma16Rule : std::uint8_t { Bilevel, Straight, Premultiplied };

// `samples` samples: out sample i from src[i], destination sample i and the
// weight mask[i] by `rule`. The destination and output rows are bytes (two a
// sample in the machine's order) at any alignment. The vector twins compute
// in 16-bit lanes, the products widened to 32 bits, the division by 255 a
// single-precision estimate with one correction step.
using Luma16PasteRow = void (*)(const std::uint16_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                                std::uint8_t* out, std::size_t samples, Luma16Rule rule);
void luma16_paste_row_scalar(const std::uint16_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                             std::uint8_t* out, std::size_t samples, Luma16Rule rule);
void luma16_paste_row_sse41(const std::uint16_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                            std::uint8_t* out, std::size_t samples, Luma16Rule rule);
void luma16_paste_row_avx2(const std::uint16_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                           std::uint8_t* out, std::size_t samples, Luma16Rule rule);
void luma16_paste_row_avx512(const std::uint16_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                             std::uint8_t* out, std::size_t samples, Luma16Rule rule);
const support::Twins<Luma16PasteRow>& luma16_paste_row_twins();

}  // namespace mavrel::compute::pool_cpu
