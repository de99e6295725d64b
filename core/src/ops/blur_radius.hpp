#pragma once
// The radius of the box blur that stands for a Gaussian blur: three passes
// of the extended box of this radius approximate the Gaussian. Argument
// parsing turns a Gaussian radius into box radii with it, and the CPU
// executor of GaussianBlur blurs with it.

namespace mavrel::ops {

// The radius of the extended box whose three passes approximate a Gaussian of
// `radius` (its absolute value), computed in double precision and rounded to
// single precision: 1 gives 0.25, 2 gives 1.375, 3 gives 2.4166667, 10 gives
// 9.475; 0 gives 0 and an infinite radius gives infinity.
float gaussian_box_radius(float radius);

}  // namespace mavrel::ops
