#pragma once
// Kernels over outline points, each with its AVX2 twin
// (outline_kernels_avx2.cpp) of one signature and the same results for every
// input: the control box, and the move of every point that the render form
// makes. outline_control_box and render_outline_of choose between them.
#include <array>
#include <cstddef>
#include <cstdint>

#include "fontengine/outline/outline.hpp"

namespace mavrel::fontengine {

// `box` (x_min, y_min, x_max, y_max) widened to take in points[0..n).
std::array<std::int32_t, 4> widen_control_box(const OutlinePoint* points, std::size_t n,
                                              std::array<std::int32_t, 4> box);
// The same, eight points a step in AVX2 (the rest one at a time).
std::array<std::int32_t, 4> widen_control_box_avx2(const OutlinePoint* points, std::size_t n,
                                                   std::array<std::int32_t, 4> box);

// Moves points[0..n) by (-dx, -dy) in 32 bits with wrap-around, and says
// whether any coordinate wrapped (four points a step in the build's own
// vector instructions).
bool shift_points_wrapping(OutlinePoint* points, std::size_t n, std::int32_t dx, std::int32_t dy);
// The same, eight points a step in AVX2.
bool shift_points_wrapping_avx2(OutlinePoint* points, std::size_t n, std::int32_t dx, std::int32_t dy);

// Whether the processor runs the AVX2 twins.
bool has_avx2_outline_kernels();

}  // namespace mavrel::fontengine
