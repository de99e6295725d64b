// Scalar reference forms of the JPEG sample kernels. These state the
// arithmetic exactly: the vector forms in kernels.cpp must agree with them
// bit for bit on every input.
#include <algorithm>
#include <limits>

#include "codecs/jpeg/kernels.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::jpeg {
namespace {

// Additions saturate at the signed 32-bit range.
std::int32_t add(std::int32_t a, std::int32_t b) { return support::saturating_add(a, b); }
std::int32_t sub(std::int32_t a, std::int32_t b) { return support::saturating_sub(a, b); }
// Multiplications and the constant shift keep the low 32 bits (two's complement).
std::int32_t mul(std::int32_t a, std::int32_t c) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(c));
}
std::int32_t shl13(std::int32_t a) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << 13); }

// One 8-point transform over in[0], in[step], ... in[7 * step], results to
// out[0], out[ostep], ... before descaling.
void idct_1d(const std::int32_t* in, std::size_t step, std::int32_t* out) {
  const std::int32_t d0 = in[0], d1 = in[step], d2 = in[2 * step], d3 = in[3 * step];
  const std::int32_t d4 = in[4 * step], d5 = in[5 * step], d6 = in[6 * step], d7 = in[7 * step];

  // Even part.
  std::int32_t z1 = mul(add(d2, d6), 4433);
  const std::int32_t t2 = sub(z1, mul(d6, 15137));
  const std::int32_t t3 = add(z1, mul(d2, 6270));
  const std::int32_t t0 = shl13(add(d0, d4));
  const std::int32_t t1 = shl13(sub(d0, d4));
  const std::int32_t t10 = add(t0, t3);
  const std::int32_t t13 = sub(t0, t3);
  const std::int32_t t11 = add(t1, t2);
  const std::int32_t t12 = sub(t1, t2);

  // Odd part.
  z1 = add(d7, d1);
  std::int32_t z2 = add(d5, d3);
  std::int32_t z3 = add(d7, d3);
  std::int32_t z4 = add(d5, d1);
  const std::int32_t z5 = mul(add(z3, z4), 9633);
  std::int32_t o0 = mul(d7, 2446);
  std::int32_t o1 = mul(d5, 16819);
  std::int32_t o2 = mul(d3, 25172);
  std::int32_t o3 = mul(d1, 12299);
  z1 = mul(z1, -7373);
  z2 = mul(z2, -20995);
  z3 = add(mul(z3, -16069), z5);
  z4 = add(mul(z4, -3196), z5);
  o0 = add(o0, add(z1, z3));
  o1 = add(o1, add(z2, z4));
  o2 = add(o2, add(z2, z3));
  o3 = add(o3, add(z1, z4));

  out[0] = add(t10, o3);
  out[7] = sub(t10, o3);
  out[1] = add(t11, o2);
  out[6] = sub(t11, o2);
  out[2] = add(t12, o1);
  out[5] = sub(t12, o1);
  out[3] = add(t13, o0);
  out[4] = sub(t13, o0);
}

std::uint8_t clamp_sample(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

void jpeg_idct_islow_scalar(std::span<std::int32_t, 64> block, std::span<std::int32_t, 64> workspace) {
  std::int32_t tmp[8];
  // Columns: block column c into workspace column c.
  for (std::size_t c = 0; c < 8; ++c) {
    idct_1d(block.data() + c, 8, tmp);
    for (std::size_t r = 0; r < 8; ++r) workspace[r * 8 + c] = add(tmp[r], 1 << 10) >> 11;
  }
  // Rows: workspace row r into block row r.
  for (std::size_t r = 0; r < 8; ++r) {
    idct_1d(workspace.data() + r * 8, 1, tmp);
    for (std::size_t c = 0; c < 8; ++c) block[r * 8 + c] = clamp_sample((add(tmp[c], 1 << 17) >> 18) + 128);
  }
}

std::uint8_t jpeg_dc_only_sample(std::int32_t dequantized_dc) {
  const auto scaled = static_cast<std::int32_t>(static_cast<std::uint32_t>(dequantized_dc) << 15);
  return clamp_sample((add(scaled, 1 << 17) >> 18) + 128);
}

void convert_jpeg_color_rows_scalar(std::span<const std::uint8_t> y, std::span<const std::uint8_t> cb,
                                    std::span<const std::uint8_t> cr, std::span<std::uint8_t> out) {
  const std::size_t n = std::min({y.size(), cb.size(), cr.size(), out.size() / 3});
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t luma = y[i];
    const std::int32_t x = static_cast<std::int32_t>(cb[i]) - 128;
    const std::int32_t z = static_cast<std::int32_t>(cr[i]) - 128;
    out[3 * i] = clamp_sample(luma + ((91881 * z + 32768) >> 16));
    out[3 * i + 1] = clamp_sample(luma + ((-22554 * x - 46802 * z + 32768) >> 16));
    out[3 * i + 2] = clamp_sample(luma + ((116130 * x + 32768) >> 16));
  }
}

}  // namespace mavrel::codecs::jpeg
