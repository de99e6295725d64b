// Scalar reference kernels of the 3×3 and 5×5 convolutions, and the choice
// between them and their AVX2 twins.
#include "compute/pool_cpu/ops/filter_rows.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

namespace {

// The largest single-precision value below 2^31.
constexpr float LARGEST_I32_FLOAT = 2147483520.0f;

// The copy works at any alignment and keeps the host's byte order.
std::int32_t load_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Gathers each window into s in weight order, so that conv_total pairs samples and weights by
// index. The output must not overlap the source rows, because later windows read the same samples
// again.
template <int N>
void conv_row_u8_scalar(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                        std::size_t stride, const ConvWeights<N>& w) {
  constexpr int H = N / 2;
  float s[N * N];
  for (std::size_t i = begin; i < end; ++i) {
    for (int r = 0; r < N; ++r) {
      // Steps back N / 2 pixels within the same channel: with N = 5 and stride 3, the window of
      // sample i starts at i - 6 and takes every third sample.
      const std::uint8_t* row = rows[r] + i - H * stride;
      for (int c = 0; c < N; ++c) s[r * N + c] = static_cast<float>(row[static_cast<std::size_t>(c) * stride]);
    }
    out[i] = conv_clamp_u8(conv_total<N>(s, w));
  }
}

// Here i counts pixels, hence the factor of four on byte offsets. The conversion to float rounds
// samples beyond 24 bits: 16,777,217 becomes 16,777,216.
template <int N>
void conv_row_i32_scalar(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                         const ConvWeights<N>& w) {
  constexpr int H = N / 2;
  float s[N * N];
  for (std::size_t i = begin; i < end; ++i) {
    for (int r = 0; r < N; ++r) {
      const std::uint8_t* row = rows[r] + (i - H) * 4;
      for (int c = 0; c < N; ++c) s[r * N + c] = static_cast<float>(load_i32(row + static_cast<std::size_t>(c) * 4));
    }
    const std::int32_t v = conv_clamp_i32(conv_total<N>(s, w));
    std::memcpy(out + i * 4, &v, 4);
  }
}

}  // namespace

std::uint8_t conv_clamp_u8(float total) {
  // NaN needs its own test, since it fails both comparisons and would reach the cast, where the
  // result is undefined.
  if (std::isnan(total) || total <= 0.0f) return 0;
  if (total >= 255.0f) return 255;
  // With offset 0 the bias already holds the rounding half, so truncation rounds to nearest: 99.6
  // + 0.5 becomes 100.
  return static_cast<std::uint8_t>(total);
}

std::int32_t conv_clamp_i32(float total) {
  if (std::isnan(total) || total < 0.0f) return 0;
  // The next float above this limit is 2^31, which does not fit the cast below.
  if (total > LARGEST_I32_FLOAT) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(total);
}

// With N = 3, a centre weight of 1, the others 0, bias 0.5 and a centre sample of 7, the total
// goes 0.5, 7.5, 7.5, and the byte clamp gives 7.
template <int N>
float conv_total(const float* s, const ConvWeights<N>& w) {
  float total = 0.0f;
  for (int r = 0; r < N; ++r) {
    const float* v = s + r * N;
    const float* k = w.k + r * N;
    float sum = v[1] * k[1];
    sum = std::fmaf(v[0], k[0], sum);
    for (int c = 2; c < N; ++c) sum = std::fmaf(v[c], k[c], sum);
    total = r == 0 ? sum + w.bias : total + sum;
  }
  return total;
}

// The template body is defined only in this source file, so other files can link just the sizes
// instantiated here.
template float conv_total<3>(const float*, const ConvWeights<3>&);
template float conv_total<5>(const float*, const ConvWeights<5>&);

void conv_row_u8_3_scalar(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                          std::size_t stride, const ConvWeights<3>& w) {
  conv_row_u8_scalar<3>(rows, out, begin, end, stride, w);
}
void conv_row_u8_5_scalar(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                          std::size_t stride, const ConvWeights<5>& w) {
  conv_row_u8_scalar<5>(rows, out, begin, end, stride, w);
}
void conv_row_i32_3_scalar(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                           const ConvWeights<3>& w) {
  conv_row_i32_scalar<3>(rows, out, begin, end, w);
}
void conv_row_i32_5_scalar(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                           const ConvWeights<5>& w) {
  conv_row_i32_scalar<5>(rows, out, begin, end, w);
}

// All four selectors below share this test, so both kernel sizes and both sample types run on the
// same tier.
bool has_avx2_conv_rows() { return support::tier_at_least(support::SimdTier::Avx2); }

ConvRowU8_3 conv_row_u8_3() { return has_avx2_conv_rows() ? conv_row_u8_3_avx2 : conv_row_u8_3_scalar; }
ConvRowU8_5 conv_row_u8_5() { return has_avx2_conv_rows() ? conv_row_u8_5_avx2 : conv_row_u8_5_scalar; }
ConvRowI32_3 conv_row_i32_3() { return has_avx2_conv_rows() ? conv_row_i32_3_avx2 : conv_row_i32_3_scalar; }
ConvRowI32_5 conv_row_i32_5() { return has_avx2_conv_rows() ? conv_row_i32_5_avx2 : conv_row_i32_5_scalar; }

}  // namespace mavrel::compute::pool_cpu
