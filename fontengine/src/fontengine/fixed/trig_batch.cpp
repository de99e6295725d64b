// The scalar twins of the batch trigonometry kernels (the single calls in a
// loop, the reference of the vector twins) and the choice among the twins.
#include "fontengine/fixed/trig_batch.hpp"

#include "fontengine/fixed/fixed_trig.hpp"

namespace mavrel::fontengine::trig {
namespace {

// Runs each batch kernel one element at a time through the single calls and chooses the kernel set
// for the process. The loops carry nothing from one element to the next, so the vector twins can
// call them with n = 1 to recompute single lanes. The choice is kept in function-local statics:
// the first call makes it and later calls return the same set.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

void directions_scalar(const std::int32_t* x, const std::int32_t* y, std::int32_t* angle, std::uint32_t* length,
                       std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    angle[i] = vector_angle(x[i], y[i]);
    length[i] = vector_length(x[i], y[i]);
  }
}

void rotations_scalar(const std::int32_t* length, const std::int32_t* angle, std::int32_t* x, std::int32_t* y,
                      std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const FixedVector v = cordic_rotate(length[i], angle[i]);
    x[i] = low32(v.x);
    y[i] = low32(v.y);
  }
}

void unit_offsets_scalar(const std::int32_t* theta, std::int32_t radius, std::int32_t* length, std::int32_t* bound,
                         std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const FixedVector v = unit_vector(theta[i]);
    const std::int32_t cos = low32(v.x), sin = low32(v.y);
    length[i] = div_fix(radius, cos);
    const std::int32_t b = mul_div(radius, sin, cos);
    // Negated in 64 bits because mul_div can return -2^31, whose negation overflows 32 bits; low32
    // wraps it back to -2^31, as the vector abs does.
    bound[i] = b < 0 ? low32(-std::int64_t{b}) : b;
  }
}

void arc_factors_scalar(const std::int32_t* step, std::int32_t* factor, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // The steps lengthen x and y by the same gain, which cancels in the quotient below, so no
    // correction is needed.
    const FixedVector v = cordic_rotation_steps(0x1000000, 0, step[i]);
    const std::int32_t t = div_fix(low32(v.y), low32(v.x));
    // Four thirds of t, with t / 3 truncated toward zero: 65536 gives 65536 + 21845 = 87381.
    factor[i] = low32(std::int64_t{t} + t / 3);
  }
}

const BatchKernels& scalar_batch_kernels() {
  static constexpr BatchKernels kScalar{directions_scalar, rotations_scalar, unit_offsets_scalar, arc_factors_scalar};
  return kScalar;
}

const BatchKernels* avx2_batch_kernels() {
  static const BatchKernels* const set = has_avx2_trig_batch() ? &avx2_kernel_set() : nullptr;
  return set;
}

const BatchKernels* avx512_batch_kernels() {
  static const BatchKernels* const set = has_avx512_trig_batch() ? &avx512_kernel_set() : nullptr;
  return set;
}

const BatchKernels& batch_kernels() {
  // Tried from widest to narrowest; a null set falls through to the next.
  static const BatchKernels& chosen = [] -> const BatchKernels& {
    if (const BatchKernels* k = avx512_batch_kernels()) return *k;
    if (const BatchKernels* k = avx2_batch_kernels()) return *k;
    return scalar_batch_kernels();
  }();
  return chosen;
}

}  // namespace mavrel::fontengine::trig
