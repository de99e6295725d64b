// VP8 intra prediction and inverse transforms.
#include "codecs/webp/native/vp8_dsp.hpp"

#include <cstring>

#include "codecs/webp/native/vp8_tables.hpp"

namespace mavrel::codecs::webp {

namespace {

inline std::uint8_t clamp255(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
// Both averages round halves up: avg2(1, 2) is 4 >> 1 = 2, and avg3(10, 20, 40) is (10 + 40 + 40 +
// 2) >> 2 = 23.
inline std::uint8_t avg2(int a, int b) { return static_cast<std::uint8_t>((a + b + 1) >> 1); }
inline std::uint8_t avg3(int a, int b, int c) { return static_cast<std::uint8_t>((a + 2 * b + c + 2) >> 2); }

template <int size>
void fill_rows(std::uint8_t* p, std::size_t stride, std::uint8_t value) {
  for (int r = 0; r < size; ++r) std::memset(p + r * stride, value, size);  // fixed length: stores, no call
}

// Maps the run-time size to a compile-time one; any size other than 4 or 8 is filled as 16.
void fill_block(std::uint8_t* p, std::size_t stride, int size, std::uint8_t value) {
  switch (size) {
    case 4: return fill_rows<4>(p, stride, value);
    case 8: return fill_rows<8>(p, stride, value);
    default: return fill_rows<16>(p, stride, value);
  }
}

// Neighbours are read from the plane itself, the row at p - stride and the column at p[-1], so
// they must hold their final prediction inputs before the call. Only DC_PRED looks at has_above
// and has_left; the other modes read the edges regardless, so the caller must keep readable border
// samples there. log2size must match size, since it replaces the division.
void predict_block(std::uint8_t mode, std::uint8_t* p, std::size_t stride, int size, int log2size, bool has_above,
                   bool has_left) {
  const std::uint8_t* above = p - stride;
  switch (mode) {
    case DC_PRED: {
      int sum = 0;
      if (has_above && has_left) {
        // Two edges give 2 * size samples, so size is half the divisor and rounds to nearest. For
        // 16 samples a side, all 100: (3200 + 16) >> 5 = 100.
        for (int i = 0; i < size; ++i) sum += above[i] + p[i * stride - 1];
        fill_block(p, stride, size, static_cast<std::uint8_t>((sum + size) >> (log2size + 1)));
      } else if (has_above || has_left) {
        // With one edge the divisor is size itself, so both the rounding term and the shift are
        // halved relative to the two-edge case.
        for (int i = 0; i < size; ++i) sum += has_above ? above[i] : p[i * stride - 1];
        fill_block(p, stride, size, static_cast<std::uint8_t>((sum + (size >> 1)) >> log2size));
      } else {
        fill_block(p, stride, size, 128);
      }
      break;
    }
    case V_PRED:
      for (int r = 0; r < size; ++r) std::memcpy(p + r * stride, above, static_cast<std::size_t>(size));
      break;
    case H_PRED:
      for (int r = 0; r < size; ++r) std::memset(p + r * stride, p[r * stride - 1], static_cast<std::size_t>(size));
      break;
    default: {  // TM_PRED
      const int corner = above[-1];
      for (int r = 0; r < size; ++r) {
        // The left-to-corner difference is constant along a row. With left 120, corner 100 and
        // above 250 the sum is 270, which is why each pixel needs the clamp.
        const int left = p[r * stride - 1] - corner;
        std::uint8_t* row = p + r * stride;
        for (int c = 0; c < size; ++c) row[c] = clamp255(left + above[c]);
      }
      break;
    }
  }
}

// Wrapping signed 32-bit arithmetic: products and sums modulo 2^32, shifts
// arithmetic on the signed value.
inline std::int32_t wrap(std::uint32_t v) { return static_cast<std::int32_t>(v); }
// Sums and products go through unsigned because signed overflow is undefined in C++.
inline std::uint32_t u(std::int32_t v) { return static_cast<std::uint32_t>(v); }
// Scales by about 1.3066 as x + (x * 20091 >> 16). The shift rounds towards minus infinity: 100
// gives 130, but -100 gives -131.
inline std::int32_t mul1(std::int32_t x) { return wrap(u(x) + u(wrap(u(x) * 20091u) >> 16)); }
// Scales by about 0.5412, so 100 gives 54. The product wraps before the shift: from x = 60548 it
// exceeds the signed range and the result turns negative, so widening it to 64 bits would change
// the output.
inline std::int32_t mul2(std::int32_t x) { return wrap(u(x) * 35468u) >> 16; }

// Coefficients are row-major. The truncation in mul1 and mul2 means the passes can't be swapped
// without changing some results.
void idct(const std::int32_t in[16], std::int32_t out[16]) {
  std::int32_t tmp[16];
  for (int i = 0; i < 4; ++i) {  // vertical pass, one column at a time
    const std::int32_t a = wrap(u(in[i]) + u(in[8 + i]));
    const std::int32_t b = wrap(u(in[i]) - u(in[8 + i]));
    const std::int32_t c = wrap(u(mul2(in[4 + i])) - u(mul1(in[12 + i])));
    const std::int32_t d = wrap(u(mul1(in[4 + i])) + u(mul2(in[12 + i])));
    tmp[i] = wrap(u(a) + u(d));
    tmp[4 + i] = wrap(u(b) + u(c));
    tmp[8 + i] = wrap(u(b) - u(c));
    tmp[12 + i] = wrap(u(a) - u(d));
  }
  for (int r = 0; r < 4; ++r) {  // horizontal pass
    const std::int32_t* t = tmp + 4 * r;
    const std::int32_t a = wrap(u(t[0]) + u(t[2]));
    const std::int32_t b = wrap(u(t[0]) - u(t[2]));
    const std::int32_t c = wrap(u(mul2(t[1])) - u(mul1(t[3])));
    const std::int32_t d = wrap(u(mul1(t[1])) + u(mul2(t[3])));
    // Rounding happens only in this pass. A lone in[0] of 20 reaches each row's t[0] unchanged and
    // gives (20 + 4) >> 3 = 3 in all 16 outputs.
    out[4 * r + 0] = wrap(u(a) + u(d) + 4u) >> 3;
    out[4 * r + 1] = wrap(u(b) + u(c) + 4u) >> 3;
    out[4 * r + 2] = wrap(u(b) - u(c) + 4u) >> 3;
    out[4 * r + 3] = wrap(u(a) - u(d) + 4u) >> 3;
  }
}

// pixel + residual, clamped; the residual may be any 32-bit value.
inline std::uint8_t add_residual(std::uint8_t pixel, std::int32_t residual) {
  // 64 bits, because 255 plus a residual near the 32-bit maximum would overflow.
  const std::int64_t v = std::int64_t{pixel} + residual;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

void vp8_predict_luma16(std::uint8_t mode, std::uint8_t* p, std::size_t stride, bool has_above, bool has_left) {
  predict_block(mode, p, stride, 16, 4, has_above, has_left);
}

void vp8_predict_chroma8(std::uint8_t mode, std::uint8_t* p, std::size_t stride, bool has_above, bool has_left) {
  predict_block(mode, p, stride, 8, 3, has_above, has_left);
}

// Takes no edge flags: all 13 neighbours are loaded whatever the mode, so the corner, eight
// samples above and four to the left must be readable, even at picture edges.
void vp8_predict_subblock(std::uint8_t mode, std::uint8_t* p, std::size_t stride) {
  const std::uint8_t* t = p - stride;  // t[-1] corner, t[0..3] above, t[4..7] above-right
  const int X = t[-1];
  const int A = t[0], B = t[1], C = t[2], D = t[3], E = t[4], F = t[5], G = t[6], H = t[7];
  const int I = p[-1], J = p[stride - 1], K = p[2 * stride - 1], L = p[3 * stride - 1];
  // Column comes first, then row. Returning a reference lets the chained assignments below give
  // one value to several pixels.
  auto at = [&](int col, int row) -> std::uint8_t& { return p[row * stride + col]; };
  switch (mode) {
    case B_DC_PRED: {
      const int dc = (A + B + C + D + I + J + K + L + 4) >> 3;
      fill_block(p, stride, 4, static_cast<std::uint8_t>(dc));
      break;
    }
    case B_TM_PRED:
      for (int r = 0; r < 4; ++r) {
        const int left = p[r * stride - 1] - X;
        for (int c = 0; c < 4; ++c) at(c, r) = clamp255(left + t[c]);
      }
      break;
    case B_VE_PRED: {
      // The last column reaches into the above-right sample E.
      const std::uint8_t v[4] = {avg3(X, A, B), avg3(A, B, C), avg3(B, C, D), avg3(C, D, E)};
      for (int r = 0; r < 4; ++r) std::memcpy(p + r * stride, v, 4);
      break;
    }
    case B_HE_PRED:
      std::memset(p, avg3(X, I, J), 4);
      std::memset(p + stride, avg3(I, J, K), 4);
      std::memset(p + 2 * stride, avg3(J, K, L), 4);
      // The left edge ends at L, so L is repeated in place of a sample below it.
      std::memset(p + 3 * stride, avg3(K, L, L), 4);
      break;
    case B_LD_PRED:
      // Pixels with equal col + row share a value, drawn from the above row moving right; H is
      // repeated at the end.
      at(0, 0) = avg3(A, B, C);
      at(1, 0) = at(0, 1) = avg3(B, C, D);
      at(2, 0) = at(1, 1) = at(0, 2) = avg3(C, D, E);
      at(3, 0) = at(2, 1) = at(1, 2) = at(0, 3) = avg3(D, E, F);
      at(3, 1) = at(2, 2) = at(1, 3) = avg3(E, F, G);
      at(3, 2) = at(2, 3) = avg3(F, G, H);
      at(3, 3) = avg3(G, H, H);
      break;
    case B_RD_PRED:
      // Pixels with equal col - row share a value, taken along the edge running from L up through
      // the corner X to D.
      at(0, 3) = avg3(J, K, L);
      at(1, 3) = at(0, 2) = avg3(I, J, K);
      at(2, 3) = at(1, 2) = at(0, 1) = avg3(X, I, J);
      at(3, 3) = at(2, 2) = at(1, 1) = at(0, 0) = avg3(A, X, I);
      at(3, 2) = at(2, 1) = at(1, 0) = avg3(B, A, X);
      at(3, 1) = at(2, 0) = avg3(C, B, A);
      at(3, 0) = avg3(D, C, B);
      break;
    case B_VR_PRED:
      // Rows 2 and 3 repeat rows 0 and 1 shifted one pixel right, with the left column supplying
      // the freed pixels.
      at(0, 0) = at(1, 2) = avg2(X, A);
      at(1, 0) = at(2, 2) = avg2(A, B);
      at(2, 0) = at(3, 2) = avg2(B, C);
      at(3, 0) = avg2(C, D);
      at(0, 3) = avg3(K, J, I);
      at(0, 2) = avg3(J, I, X);
      at(0, 1) = at(1, 3) = avg3(I, X, A);
      at(1, 1) = at(2, 3) = avg3(X, A, B);
      at(2, 1) = at(3, 3) = avg3(A, B, C);
      at(3, 1) = avg3(B, C, D);
      break;
    case B_VL_PRED:
      // Rows 2 and 3 repeat rows 0 and 1 shifted one pixel left. The freed last column uses avg3
      // in both rows, so row 2 doesn't continue the avg2 pattern.
      at(0, 0) = avg2(A, B);
      at(1, 0) = at(0, 2) = avg2(B, C);
      at(2, 0) = at(1, 2) = avg2(C, D);
      at(3, 0) = at(2, 2) = avg2(D, E);
      at(0, 1) = avg3(A, B, C);
      at(1, 1) = at(0, 3) = avg3(B, C, D);
      at(2, 1) = at(1, 3) = avg3(C, D, E);
      at(3, 1) = at(2, 3) = avg3(D, E, F);
      at(3, 2) = avg3(E, F, G);
      at(3, 3) = avg3(F, G, H);
      break;
    case B_HD_PRED:
      // Each row repeats the one above it shifted two pixels right.
      at(0, 0) = at(2, 1) = avg2(I, X);
      at(0, 1) = at(2, 2) = avg2(J, I);
      at(0, 2) = at(2, 3) = avg2(K, J);
      at(0, 3) = avg2(L, K);
      at(3, 0) = avg3(A, B, C);
      at(2, 0) = avg3(X, A, B);
      at(1, 0) = at(3, 1) = avg3(I, X, A);
      at(1, 1) = at(3, 2) = avg3(J, I, X);
      at(1, 2) = at(3, 3) = avg3(K, J, I);
      at(1, 3) = avg3(L, K, J);
      break;
    default:  // B_HU_PRED
      // Each row repeats the one above it shifted two pixels left, until the left column runs out
      // and L fills the rest.
      at(0, 0) = avg2(I, J);
      at(2, 0) = at(0, 1) = avg2(J, K);
      at(2, 1) = at(0, 2) = avg2(K, L);
      at(1, 0) = avg3(I, J, K);
      at(3, 0) = at(1, 1) = avg3(J, K, L);
      at(3, 1) = at(1, 2) = avg3(K, L, L);
      at(3, 2) = at(2, 2) = at(0, 3) = at(1, 3) = at(2, 3) = at(3, 3) = static_cast<std::uint8_t>(L);
      break;
  }
}

// Leaves the residuals in block instead of adding them to pixels.
void vp8_inverse_dct(std::int32_t block[16]) {
  std::int32_t out[16];
  idct(block, out);
  std::memcpy(block, out, sizeof(out));
}

// dst must already hold the prediction, as the residual is added in place.
void vp8_inverse_dct_add_scalar(const std::int32_t block[16], std::uint8_t* dst, std::size_t stride) {
  std::int32_t out[16];
  idct(block, out);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) dst[r * stride + c] = add_residual(dst[r * stride + c], out[4 * r + c]);
}

// Matches the full transform when only the first coefficient is non-zero, as every residual is
// then equal: dc = -20 gives -16 >> 3 = -2 for all 16 pixels.
void vp8_inverse_dc_add_scalar(std::int32_t dc, std::uint8_t* dst, std::size_t stride) {
  const std::int32_t residual = wrap(u(dc) + 4u) >> 3;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) dst[r * stride + c] = add_residual(dst[r * stride + c], residual);
}

// Needs only sums and differences, no multiplications. All of in is consumed into tmp before out
// is written, so both may be the same array.
void vp8_inverse_wht(const std::int32_t in[16], std::int32_t out[16]) {
  std::int32_t tmp[16];
  for (int i = 0; i < 4; ++i) {
    const std::int32_t a = wrap(u(in[i]) + u(in[12 + i]));
    const std::int32_t b = wrap(u(in[4 + i]) + u(in[8 + i]));
    const std::int32_t c = wrap(u(in[4 + i]) - u(in[8 + i]));
    const std::int32_t d = wrap(u(in[i]) - u(in[12 + i]));
    tmp[i] = wrap(u(a) + u(b));
    tmp[4 + i] = wrap(u(c) + u(d));
    tmp[8 + i] = wrap(u(a) - u(b));
    tmp[12 + i] = wrap(u(d) - u(c));
  }
  for (int r = 0; r < 4; ++r) {
    const std::int32_t* t = tmp + 4 * r;
    const std::int32_t a = wrap(u(t[0]) + u(t[3]));
    const std::int32_t b = wrap(u(t[1]) + u(t[2]));
    const std::int32_t c = wrap(u(t[1]) - u(t[2]));
    const std::int32_t d = wrap(u(t[0]) - u(t[3]));
    // The bias is 3 here, not the 4 used in idct, and the two aren't interchangeable: a lone in[0]
    // of 20 gives 23 >> 3 = 2, where idct gives 3.
    out[4 * r + 0] = wrap(u(a) + u(b) + 3u) >> 3;
    out[4 * r + 1] = wrap(u(c) + u(d) + 3u) >> 3;
    out[4 * r + 2] = wrap(u(a) - u(b) + 3u) >> 3;
    out[4 * r + 3] = wrap(u(d) - u(c) + 3u) >> 3;
  }
}

}  // namespace mavrel::codecs::webp
