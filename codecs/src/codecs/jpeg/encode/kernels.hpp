#pragma once
// Sample kernels of the JPEG encoder: the accurate integer forward DCT of four
// blocks at once, the exact reciprocal quantiser, block loading with level
// shift and edge replication, the JFIF RGB to YCbCr conversion and the 2 x 2
// chroma reduction.
//
// All are defined bit-exactly by integer formulas. The vector forms (SSE2, the
// baseline instruction set of every 64-bit x86 processor, no run-time
// dispatch; plain code elsewhere) and the scalar reference forms beside them,
// in kernels_scalar.cpp, give identical results; the tests prove it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/jpeg/encode/quant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::jpeg {

// Four 8 x 8 blocks side by side: element k (natural order, k = 8 x row +
// column) of block j at index 4k + j, so that one 4-lane vector holds the same
// element of the four blocks.
using DctGroup = std::array<std::int32_t, 256>;
// The quantised coefficients of a group, laid out the same way.
using CoefficientPacket = std::array<std::int16_t, 256>;

// The four blocks of a packet, each in zig-zag order (ITU-T T.81 Figure A.6):
// zig-zag position k of block j at 64j + k. Each block starts on a 16-byte
// boundary, as the block coder's nonzero mask needs.
struct alignas(16) ZigzagPacket {
  std::array<std::int16_t, 256> v;
  const std::int16_t* block(std::size_t j) const { return v.data() + 64 * j; }
};
void zigzag_packet(const CoefficientPacket& packet, ZigzagPacket& out);
void zigzag_packet_scalar(const CoefficientPacket& packet, ZigzagPacket& out);

// Forward DCT of the four blocks of a group, in place: the accurate integer
// transform (Loeffler, Ligtenberg and Moschytz) with 13-bit constants and two
// extra fraction bits between the row pass and the column pass. Inputs are
// level-shifted samples (-128..127); every output is 8 x the DCT coefficient
// of ITU-T T.81 A.3.3, so a flat block of value c gives 64c at element 0.
void forward_dct_x4(DctGroup& group);
void forward_dct_x4_scalar(DctGroup& group);
// The same transform on one block in natural order (scalar).
void forward_dct_block(std::span<std::int32_t, 64> block);

// A quantiser spread over the four lanes of a group (entry k at 4k .. 4k + 3).
struct QuantizerX4 {
  alignas(16) std::array<std::int16_t, 256> divisor;
  alignas(16) std::array<std::int16_t, 256> half;
  alignas(16) std::array<std::uint16_t, 256> reciprocal16;  // floor(2^16 / divisor)
};
QuantizerX4 prepare_quantizer_x4(const QuantizerTable& quantizer);

// quantize_coefficient of every element of a group into a packet. The vector
// form takes the outputs of forward_dct_x4 on 8-bit samples (|c| <= 8192),
// for which it divides exactly with 16-bit lanes; the scalar form takes any
// value.
void quantize_group_x4(const DctGroup& group, const QuantizerX4& quantizer, CoefficientPacket& packet);
void quantize_group_x4_scalar(const DctGroup& group, const QuantizerTable& quantizer, CoefficientPacket& packet);

// True where the processor runs the AVX2 kernels below (read once).
bool has_avx2_encoder_kernels();

// Two groups at once, each from eight rows of 32 samples as load_block_group
// takes them: loaded, transformed and quantised, equal to load_block_group,
// forward_dct_x4 and quantize_group_x4 of each. Call it only where
// has_avx2_encoder_kernels() is true.
void transform_group_pair_avx2(const std::uint8_t* const rows_a[8], const std::uint8_t* const rows_b[8],
                               const QuantizerX4& quantizer_a, const QuantizerX4& quantizer_b, CoefficientPacket& a,
                               CoefficientPacket& b);

// Eight rows of 32 samples (rows[i] points at 32 readable bytes) into a
// group: sample (r, c) of block j is rows[r][8j + c] - 128.
void load_block_group(const std::uint8_t* const rows[8], DctGroup& group);
void load_block_group_scalar(const std::uint8_t* const rows[8], DctGroup& group);

// The block of a plane whose top-left sample is (8 x block column, 8 x block
// row), each sample minus 128, natural order; columns past the right edge
// repeat the last column and rows past the bottom repeat the last row. A
// sample position at or beyond the plane length is an internal invariant
// failure.
void load_level_shifted_block(std::span<std::int32_t, 64> out, std::span<const std::uint8_t> plane,
                              std::uint64_t width, std::uint64_t height, std::uint64_t block_column,
                              std::uint64_t block_row);

// JFIF conversion at 16-bit fixed point, arithmetic shifts:
//   Y  = (19595 R + 38470 G + 7471 B + 32768) >> 16
//   Cb = (-11059 R - 21709 G + 32768 B + 8421375) >> 16
//   Cr = (32768 R - 27439 G - 5329 B + 8421375) >> 16
// (8421375 = 128 x 65536 + 32767). Results are always within 0..255.
struct YCbCr {
  std::uint8_t y, cb, cr;
};
inline YCbCr rgb_to_ycbcr_pixel(std::int32_t r, std::int32_t g, std::int32_t b) {
  return {static_cast<std::uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16),
          static_cast<std::uint8_t>((-11059 * r - 21709 * g + 32768 * b + 8421375) >> 16),
          static_cast<std::uint8_t>((32768 * r - 27439 * g - 5329 * b + 8421375) >> 16)};
}

struct YCbCrPlanes {
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> cb;
  std::vector<std::uint8_t> cr;
};

// Runs work(begin, end) over [0, n) in pieces of `piece` indices, on the pool
// for images of `pixels` from PARALLEL_MIN_PIXELS on with more than one
// worker. The pieces must write disjoint outputs and not throw: the result is
// that of work(0, n), which is also what a pool that cannot run them gets.
template <class Work>
void in_pool_pieces(std::uint64_t n, std::uint64_t piece, std::uint64_t pixels, Work&& work) {
  if (n == 0) return;
  if (pixels < support::PARALLEL_MIN_PIXELS || support::worker_count() < 2 || n <= piece) {
    work(std::uint64_t{0}, n);
    return;
  }
  const std::uint64_t pieces = (n + piece - 1) / piece;
  const auto ran = support::parallel_for(pieces, [&](std::size_t begin, std::size_t end) {
    work(std::uint64_t{begin} * piece, std::min<std::uint64_t>(n, std::uint64_t{end} * piece));
  });
  if (!ran) work(std::uint64_t{0}, n);
}

// Three zero-filled width x height planes; the first min(length / 3, width x
// height) pixels of the packed RGB bytes are converted in order (pieces of
// large images on the pool). A plane too large to allocate is a capacity
// failure.
YCbCrPlanes rgb_to_ycbcr_planes(std::span<const std::uint8_t> pixels, std::uint64_t width, std::uint64_t height);
YCbCrPlanes rgb_to_ycbcr_planes_scalar(std::span<const std::uint8_t> pixels, std::uint64_t width,
                                       std::uint64_t height);

// Two rows of 16 packed RGB pixels (48 bytes each, upper first) into 48 bytes:
// the 16 Y samples of the upper row, the 16 of the lower row, then 8 Cb and 8
// Cr samples, chroma sample i being the 2 x 2 average of the per-pixel values
// of pixels 2i and 2i + 1 of both rows, (a + b + c + d + 1 + (i mod 2)) >> 2.
void rgb_to_ycbcr420_16x2(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out);
void rgb_to_ycbcr420_16x2_scalar(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out);

// `tiles` runs of 16 pixels of two rows, each as rgb_to_ycbcr420_16x2 with
// its 48 outputs stored in place: tile t's upper Y at y_upper + 16t, lower Y
// at y_lower + 16t, Cb at cb + 8t, Cr at cr + 8t. AVX2; call it only where
// has_avx2_encoder_kernels() is true.
void rgb_to_ycbcr420_rows_avx2(const std::uint8_t* upper, const std::uint8_t* lower, std::size_t tiles,
                               std::uint8_t* y_upper, std::uint8_t* y_lower, std::uint8_t* cb, std::uint8_t* cr);

// Writes n = 8 x ceil(count / 8) samples at out[offset ..]: sample j is the
// 2 x 2 average (bias 1 at even j, 2 at odd j) of the upper and lower rows'
// columns min(2j, L - 1) and min(2j + 1, L - 1), L = the upper row's length.
// count = 0 writes nothing. A lower row too short for a needed column, or an
// output too short for offset + n, is an internal invariant failure.
void downsample_rows_2x2(std::span<const std::uint8_t> upper, std::span<const std::uint8_t> lower, std::size_t count,
                         std::span<std::uint8_t> out, std::size_t offset);
void downsample_rows_2x2_scalar(std::span<const std::uint8_t> upper, std::span<const std::uint8_t> lower,
                                std::size_t count, std::span<std::uint8_t> out, std::size_t offset);

// Row reductions of the chroma planes, exactly `count` outputs from a source
// row of length L >= 1 (columns clamped to L - 1):
//   2 x 1: out[x] = (s(2x) + s(2x + 1) + (x mod 2)) >> 1
//   2 x 2: out[x] = (s(2x) + s(2x + 1) + t(2x) + t(2x + 1) + 1 + (x mod 2)) >> 2
void downsample_row_2x1(const std::uint8_t* row, std::size_t length, std::uint8_t* out, std::size_t count);
void downsample_row_2x1_scalar(const std::uint8_t* row, std::size_t length, std::uint8_t* out, std::size_t count);
void downsample_row_2x2(const std::uint8_t* upper, const std::uint8_t* lower, std::size_t length, std::uint8_t* out,
                        std::size_t count);
void downsample_row_2x2_scalar(const std::uint8_t* upper, const std::uint8_t* lower, std::size_t length,
                               std::uint8_t* out, std::size_t count);

// Packed RGB into a full-resolution Y plane (width x height) and Cb, Cr planes
// reduced 2 x 2, each 8 x ceil(width / 16) samples wide and ceil(height / 2)
// rows high; columns past the image repeat its last pixel and an odd last row
// is reduced with itself. The input holds at least 3 x width x height bytes.
YCbCrPlanes rgb_to_ycbcr420_planes(std::span<const std::uint8_t> rgb, std::uint64_t width, std::uint64_t height);
YCbCrPlanes rgb_to_ycbcr420_planes_scalar(std::span<const std::uint8_t> rgb, std::uint64_t width,
                                          std::uint64_t height);

}  // namespace mavrel::codecs::jpeg
