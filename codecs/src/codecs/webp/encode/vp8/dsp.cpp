/*
 * Builds intra predictions and takes 4x4 blocks through residual, forward transform and
 * reconstruction. A prediction is subtracted by residual4x4, the difference goes through
 * forward_dct4x4, and the DC terms of a macroblock may go on through forward_wht4x4. The way back,
 * inverse_wht4x4 and inverse_dct4x4_add, hands widened copies to the decoder's routines. The
 * functions share no mutable state, so their order is set by the data alone. Two of them pick the
 * SSE2 or the scalar form at build time, so an arithmetic change in one form must be made in the
 * other.
 */
#include "codecs/webp/encode/vp8/dsp.hpp"

#include <cstdlib>
#include <cstring>

#include "codecs/webp/native/vp8_dsp.hpp"
#include "codecs/webp/native/vp8_tables.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::codecs::webp::vp8enc {

namespace {

inline std::uint8_t clamp255(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The flags matter only to mode 0; the other modes use the edges as given. Mode 0 sums both edges
// before it looks at the flags, so `top` and `left` must point to N readable samples even when
// absent.
template <int N>
void predict_block(std::uint8_t* out, int mode, const std::uint8_t* top, const std::uint8_t* left,
                   std::uint8_t corner, bool has_top, bool has_left) {
  // The shift divides by the 2N samples of both edges: 32 for N = 16, 16 for N = 8. One edge alone
  // has N samples, hence shift − 1 below.
  constexpr int shift = N == 16 ? 5 : 4;
  switch (mode) {
    case 0: {
      int dc = 128;
      int st = 0, sl = 0;
      for (int i = 0; i < N; ++i) {
        st += top[i];
        sl += left[i];
      }
      // With N = 8, top all 100 and left all 50, this gives (800 + 400 + 8) >> 4 = 75; with the
      // top alone, (800 + 4) >> 3 = 100. With neither edge, 128 stays.
      if (has_top && has_left)
        dc = (st + sl + N) >> shift;
      else if (has_top)
        dc = (st + N / 2) >> (shift - 1);
      else if (has_left)
        dc = (sl + N / 2) >> (shift - 1);
      std::memset(out, dc, N * N);
      break;
    }
    case 1:
      for (int y = 0; y < N; ++y) {
        // The row's step from the corner is added to each top sample and can leave the byte range:
        // top 250, left 200 and corner 100 give 350, clamped to 255.
        const int l = left[y] - corner;
        for (int x = 0; x < N; ++x) out[y * N + x] = clamp255(top[x] + l);
      }
      break;
    case 2:
      for (int y = 0; y < N; ++y) std::memcpy(out + y * N, top, N);
      break;
    default:
      for (int y = 0; y < N; ++y) std::memset(out + y * N, left[y], N);
      break;
  }
}

// Encoder sub-block mode to the bitstream's.
constexpr std::uint8_t kSubblockToStandard[10] = {B_DC_PRED, B_TM_PRED, B_VE_PRED, B_HE_PRED, B_RD_PRED,
                                                  B_VR_PRED, B_LD_PRED, B_VL_PRED, B_HD_PRED, B_HU_PRED};

}  // namespace

void predict_luma16(std::uint8_t out[256], int mode, const std::uint8_t top[16], const std::uint8_t left[16],
                    std::uint8_t corner, bool has_top, bool has_left) {
  predict_block<16>(out, mode, top, left, corner, has_top, has_left);
}

void predict_chroma8(std::uint8_t out[64], int mode, const std::uint8_t top[8], const std::uint8_t left[8],
                     std::uint8_t corner, bool has_top, bool has_left) {
  predict_block<8>(out, mode, top, left, corner, has_top, has_left);
}

void predict_luma4(std::uint8_t out[16], int mode, const std::uint8_t top[8], const std::uint8_t left[4],
                   std::uint8_t corner) {
  // The decoder's predictor reads its edges around the block in a work area.
  constexpr std::size_t stride = 9;
  // Row 0 holds the corner and the eight top samples, which makes the stride 9; column 0 of rows 1
  // to 4 holds the left edge. The block itself starts at row 1, column 1.
  std::uint8_t area[5 * stride];
  area[0] = corner;
  std::memcpy(area + 1, top, 8);
  for (int r = 0; r < 4; ++r) area[(r + 1) * stride] = left[r];
  std::uint8_t* p = area + stride + 1;
  vp8_predict_subblock(kSubblockToStandard[mode], p, stride);
  for (int r = 0; r < 4; ++r) std::memcpy(out + 4 * r, p + r * stride, 4);
}

void load_block_8x8(std::uint8_t out[64], const std::uint8_t* plane, std::size_t stride, std::size_t bx,
                    std::size_t by) {
  for (std::size_t r = 0; r < 8; ++r) std::memcpy(out + 8 * r, plane + (8 * by + r) * stride + 8 * bx, 8);
}

void residual4x4(const std::uint8_t* src, std::size_t src_stride, const std::uint8_t* pred,
                 std::size_t pred_stride, std::int16_t out[16]) {
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      out[4 * y + x] = static_cast<std::int16_t>(src[y * src_stride + x] - pred[y * pred_stride + x]);
}

// A flat residual of 1 gives 32 in each row's first term, then (128 + 7) >> 4 = 8 as DC. An
// all-zero residual does not give all zeros: 1812 >> 9 leaves 3 in each row, and (12 + 7) >> 4
// makes out[1] equal to 1.
void forward_dct4x4_scalar(const std::int16_t in[16], std::int16_t out[16]) {
  int t[16];
  for (int r = 0; r < 4; ++r) {
    const int d0 = in[4 * r], d1 = in[4 * r + 1], d2 = in[4 * r + 2], d3 = in[4 * r + 3];
    const int a0 = d0 + d3, a1 = d1 + d2, a2 = d1 - d2, a3 = d0 - d3;
    t[4 * r + 0] = (a0 + a1) * 8;
    // The rotation factors are scaled by 4096, so a shift of 9 leaves the same gain of 8 that the
    // even terms get from their multiplication. The column pass removes it with shifts of 4 and
    // 16.
    t[4 * r + 1] = (a2 * 2217 + a3 * 5352 + 1812) >> 9;
    t[4 * r + 2] = (a0 - a1) * 8;
    t[4 * r + 3] = (a3 * 2217 - a2 * 5352 + 937) >> 9;
  }
  for (int c = 0; c < 4; ++c) {
    const int a0 = t[c] + t[12 + c], a1 = t[4 + c] + t[8 + c];
    const int a2 = t[4 + c] - t[8 + c], a3 = t[c] - t[12 + c];
    out[c] = static_cast<std::int16_t>((a0 + a1 + 7) >> 4);
    // The extra 1 for a nonzero a3 is part of the result and has its counterpart in the SSE2 form.
    // With a2 = 0 and a3 = 1, (5352 + 12000) >> 16 is 0 and the output becomes 1.
    out[4 + c] = static_cast<std::int16_t>(((a2 * 2217 + a3 * 5352 + 12000) >> 16) + (a3 != 0 ? 1 : 0));
    out[8 + c] = static_cast<std::int16_t>((a0 - a1 + 7) >> 4);
    out[12 + c] = static_cast<std::int16_t>((a3 * 2217 - a2 * 5352 + 51000) >> 16);
  }
}

void forward_dct4x4(const std::int16_t in[16], std::int16_t out[16]) {
#if MAVREL_X86_64
  forward_dct4x4_sse2(in, out);
#else
  forward_dct4x4_scalar(in, out);
#endif
}

// Only the column pass halves, so no precision is lost between passes. A DC term from
// forward_dct4x4 reaches at most 2040 in magnitude; sixteen of them sum to 32640 and halve to
// 16320, which fits 16 bits.
void forward_wht4x4(const std::int16_t dc[16], std::int16_t out[16]) {
  int t[16];
  for (int r = 0; r < 4; ++r) {
    const int d0 = dc[4 * r], d1 = dc[4 * r + 1], d2 = dc[4 * r + 2], d3 = dc[4 * r + 3];
    const int a0 = d0 + d2, a1 = d1 + d3, a2 = d1 - d3, a3 = d0 - d2;
    t[4 * r + 0] = a0 + a1;
    t[4 * r + 1] = a3 + a2;
    t[4 * r + 2] = a3 - a2;
    t[4 * r + 3] = a0 - a1;
  }
  for (int c = 0; c < 4; ++c) {
    const int a0 = t[c] + t[8 + c], a1 = t[4 + c] + t[12 + c];
    const int a2 = t[4 + c] - t[12 + c], a3 = t[c] - t[8 + c];
    out[c] = static_cast<std::int16_t>((a0 + a1) >> 1);
    out[4 + c] = static_cast<std::int16_t>((a3 + a2) >> 1);
    out[8 + c] = static_cast<std::int16_t>((a3 - a2) >> 1);
    out[12 + c] = static_cast<std::int16_t>((a0 - a1) >> 1);
  }
}

void inverse_wht4x4(const std::int16_t in[16], std::int16_t out[16]) {
  std::int32_t a[16], b[16];
  for (int i = 0; i < 16; ++i) a[i] = in[i];
  vp8_inverse_wht(a, b);
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::int16_t>(b[i]);
}

void inverse_dct4x4_add(const std::uint8_t* pred, std::size_t pred_stride, const std::int16_t coeffs[16],
                        std::uint8_t* out, std::size_t out_stride) {
  std::int32_t block[16];
  bool any = false;
  for (int i = 0; i < 16; ++i) {
    block[i] = coeffs[i];
    // When no coefficient is set the output is the bare prediction, and the inverse transform is
    // skipped.
    any |= coeffs[i] != 0;
  }
  // The copy is skipped for in-place use, where source and destination are the same rows. Blocks
  // that overlap in another way must not be passed, since memcpy does not allow overlap.
  if (out != pred || out_stride != pred_stride)
    for (int r = 0; r < 4; ++r) std::memcpy(out + r * out_stride, pred + r * pred_stride, 4);
  if (any) vp8_inverse_dct_add(block, out, out_stride);
}

std::uint32_t spectral_sum4x4_scalar(const std::uint8_t* p, std::size_t stride) {
  // Indexed by 4 × vertical + horizontal frequency, with weights falling as frequency rises. A
  // flat block of value 10 has only the first term, 160, and returns 38 × 160 = 6080.
  static constexpr int W[16] = {38, 32, 20, 9, 32, 28, 17, 7, 20, 17, 10, 4, 9, 7, 4, 2};
  int t[16];
  for (int r = 0; r < 4; ++r) {
    const std::uint8_t* row = p + r * stride;
    const int a0 = row[0] + row[2], a1 = row[1] + row[3], a2 = row[1] - row[3], a3 = row[0] - row[2];
    t[4 * r + 0] = a0 + a1;
    t[4 * r + 1] = a3 + a2;
    t[4 * r + 2] = a3 - a2;
    t[4 * r + 3] = a0 - a1;
  }
  std::uint32_t sum = 0;
  for (int c = 0; c < 4; ++c) {
    const int a0 = t[c] + t[8 + c], a1 = t[4 + c] + t[12 + c];
    const int a2 = t[4 + c] - t[12 + c], a3 = t[c] - t[8 + c];
    sum += static_cast<std::uint32_t>(W[c] * std::abs(a0 + a1) + W[4 + c] * std::abs(a3 + a2) +
                                      W[8 + c] * std::abs(a3 - a2) + W[12 + c] * std::abs(a0 - a1));
  }
  return sum;
}

std::uint32_t spectral_sum4x4(const std::uint8_t* p, std::size_t stride) {
#if MAVREL_X86_64
  return spectral_sum4x4_sse2(p, stride);
#else
  return spectral_sum4x4_scalar(p, stride);
#endif
}

std::uint32_t block_sse(const std::uint8_t* a, std::size_t a_stride, const std::uint8_t* b, std::size_t b_stride,
                        int w, int h) {
  // One difference adds at most 65025, so a 16x16 block stays below 2^24.
  std::uint32_t sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int d = a[y * a_stride + x] - b[y * b_stride + x];
      sum += static_cast<std::uint32_t>(d * d);
    }
  return sum;
}

}  // namespace mavrel::codecs::webp::vp8enc
