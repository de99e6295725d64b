#pragma once
// The stroker's trigonometry many values at a time: each kernel computes one
// function of fixed_trig.hpp (with the divisions the stroker takes of its
// values) for every element of its input arrays, the same values as the
// single calls. The scalar twins (trig_batch.cpp) are those
// calls in a loop; the AVX-512 (16 lanes, trig_batch_avx512.cpp) and AVX2
// (8 lanes, trig_batch_avx2.cpp) twins run the CORDIC steps of many values
// side by side in 32-bit lanes, several vectors in flight. batch_kernels()
// picks the widest the processor runs, once per process.
//
// Every array holds n elements (outputs are written for i < n only); inputs
// and outputs do not overlap.
#include <cstddef>
#include <cstdint>

namespace mavrel::fontengine::trig {

// angle[i] = vector_angle(x[i], y[i]) and length[i] = vector_length(x[i], y[i]).
using DirectionsKernel = void (*)(const std::int32_t* x, const std::int32_t* y, std::int32_t* angle,
                                  std::uint32_t* length, std::size_t n);
// (x[i], y[i]) = the low 32 bits of cordic_rotate(length[i], angle[i]).
using RotationsKernel = void (*)(const std::int32_t* length, const std::int32_t* angle, std::int32_t* x,
                                 std::int32_t* y, std::size_t n);
// With (cos, sin) the low 32 bits of unit_vector(theta[i]): the offset
// length length[i] = div_fix(radius, cos) and the bound of an inside corner
// bound[i] = |mul_div(radius, sin, cos)| (low 32 bits).
using UnitOffsetsKernel = void (*)(const std::int32_t* theta, std::int32_t radius, std::int32_t* length,
                                   std::int32_t* bound, std::size_t n);
// With (x, y) the low 32 bits of cordic_rotation_steps(0x1000000, 0, step[i])
// and t = div_fix(y, x): factor[i] = t + t / 3 (low 32 bits).
using ArcFactorsKernel = void (*)(const std::int32_t* step, std::int32_t* factor, std::size_t n);

struct BatchKernels {
  DirectionsKernel directions;
  RotationsKernel rotations;
  UnitOffsetsKernel unit_offsets;
  ArcFactorsKernel arc_factors;
};

void directions_scalar(const std::int32_t* x, const std::int32_t* y, std::int32_t* angle, std::uint32_t* length,
                       std::size_t n);
void rotations_scalar(const std::int32_t* length, const std::int32_t* angle, std::int32_t* x, std::int32_t* y,
                      std::size_t n);
void unit_offsets_scalar(const std::int32_t* theta, std::int32_t radius, std::int32_t* length, std::int32_t* bound,
                         std::size_t n);
void arc_factors_scalar(const std::int32_t* step, std::int32_t* factor, std::size_t n);

// The vector twins (one body over the lanes of each instruction set,
// trig_batch_simd.hpp), only where has_avx512_trig_batch() /
// has_avx2_trig_batch() hold (AVX-512 F, BW and VL; AVX2).
const BatchKernels& avx512_kernel_set();
bool has_avx512_trig_batch();
const BatchKernels& avx2_kernel_set();
bool has_avx2_trig_batch();

// The scalar, AVX2 and AVX-512 kernel sets (the vector ones only where the
// processor runs them), and the one the stroker uses: the widest.
const BatchKernels& scalar_batch_kernels();
const BatchKernels* avx2_batch_kernels();    // null without AVX2
const BatchKernels* avx512_batch_kernels();  // null without AVX-512
const BatchKernels& batch_kernels();

}  // namespace mavrel::fontengine::trig
