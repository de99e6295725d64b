#pragma once
// The control box of outline points: the scalar kernel and its AVX2 twin
// (outline_box_avx2.cpp), one signature, the same box for every input.
// outline_control_box chooses between them.
#include <array>
#include <cstddef>
#include <cstdint>

#include "fontengine/scaler/outline.hpp"

namespace mavrel::fontengine {

// `box` (x_min, y_min, x_max, y_max) widened to take in points[0..n).
std::array<std::int32_t, 4> widen_control_box(const OutlinePoint* points, std::size_t n, std::array<std::int32_t, 4> box);
// The same, eight points a step in AVX2 (the rest one at a time); only where
// has_avx2_box_kernel() is true.
std::array<std::int32_t, 4> widen_control_box_avx2(const OutlinePoint* points, std::size_t n,
                                                   std::array<std::int32_t, 4> box);
bool has_avx2_box_kernel();

}  // namespace mavrel::fontengine
