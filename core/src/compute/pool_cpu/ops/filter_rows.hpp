#pragma once
// Row kernels of the 3×3 and 5×5 convolutions.
//
// One output sample is a fixed single-precision evaluation: for each kernel
// row r (r = 0 is the image row below the pixel), the row sum starts with the
// second column's product, fuses in the first column and then the remaining
// columns left to right, each with one fmaf; the total is
// ((R_0 + bias) + R_1) + ... + R_{N-1}. That order decides the last bit of the
// total and therefore which side of a truncation boundary a result falls, so
// every kernel here repeats it exactly.
//
// Two kernels with one signature give the same bits: the scalar reference
// (std::fmaf per lane) and its AVX2 twin (eight lanes per step with
// vfmadd, the same operations in the same order), chosen once per process
// when the CPU has AVX2 and FMA. A kernel writes the samples [begin, end) of
// one output row; `rows[r]` points at the source row that kernel row r
// weights (rows[0] the lowest), `stride` is the distance in samples between
// horizontally neighbouring pixels (the channel count). The caller keeps
// every read inside the rows: begin >= (N / 2) * stride and
// end + (N / 2) * stride <= row length.
#include <cstddef>
#include <cstdint>

namespace mavrel::compute::pool_cpu {

// N × N weights (already divided by the scale), bottom row first, and the
// rounding bias offset + 0.5.
template <int N>
struct ConvWeights {
  float k[N * N];
  float bias;
};

// Clamp rules of the two sample paths.
// Bytes: total <= 0 or NaN gives 0, total >= 255 gives 255, else truncation.
std::uint8_t conv_clamp_u8(float total);
// 32-bit integers: NaN or below 0 gives 0, above 2,147,483,520 gives
// 2,147,483,647, else truncation.
std::int32_t conv_clamp_i32(float total);

// The one-sample formula on explicit samples: s[r * N + c] is the sample
// that weight k[r * N + c] multiplies. Every kernel below computes exactly
// this per lane.
template <int N>
float conv_total(const float* s, const ConvWeights<N>& w);

using ConvRowU8_3 = void (*)(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                             std::size_t stride, const ConvWeights<3>& w);
using ConvRowU8_5 = void (*)(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                             std::size_t stride, const ConvWeights<5>& w);
// The 32-bit rows are little-endian signed samples, four bytes per pixel
// (read through memcpy, never through an int pointer); begin and end count
// pixels and the stride is one pixel.
using ConvRowI32_3 = void (*)(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin,
                              std::size_t end, const ConvWeights<3>& w);
using ConvRowI32_5 = void (*)(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin,
                              std::size_t end, const ConvWeights<5>& w);

// Scalar reference kernels.
void conv_row_u8_3_scalar(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                          std::size_t stride, const ConvWeights<3>& w);
void conv_row_u8_5_scalar(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                          std::size_t stride, const ConvWeights<5>& w);
void conv_row_i32_3_scalar(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                           const ConvWeights<3>& w);
void conv_row_i32_5_scalar(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                           const ConvWeights<5>& w);

// Whether this CPU runs the AVX2 twins (AVX2 and FMA present).
bool has_avx2_conv_rows();

// AVX2 twins; calling one where has_avx2_conv_rows() is false is a fault of
// the caller.
void conv_row_u8_3_avx2(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                        std::size_t stride, const ConvWeights<3>& w);
void conv_row_u8_5_avx2(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                        std::size_t stride, const ConvWeights<5>& w);
void conv_row_i32_3_avx2(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                         const ConvWeights<3>& w);
void conv_row_i32_5_avx2(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                         const ConvWeights<5>& w);

// The kernels the executors run: the AVX2 twins where available, else the
// scalar ones (decided once per process).
ConvRowU8_3 conv_row_u8_3();
ConvRowU8_5 conv_row_u8_5();
ConvRowI32_3 conv_row_i32_3();
ConvRowI32_5 conv_row_i32_5();

}  // namespace mavrel::compute::pool_cpu
