#pragma once
// The stroker's export of border points into outline points: the scalar
// kernel (stroker.cpp) and its AVX2 twin (border_export_avx2.cpp), one
// signature, the same points and tags for every input. stroker_export_border
// chooses between them.
#include <cstddef>
#include <cstdint>

#include "fontengine/stroker/stroker.hpp"

namespace mavrel::fontengine {

// points[i] = (from[i], tag) and tags[i] = tag for i < n, the tag of border
// mark m being 1 when m is on-curve, else m's cubic bit (2) or 0.
void convert_border_points(const StrokeVector* from, const std::uint8_t* marks, std::size_t n, OutlinePoint* points,
                           std::uint8_t* tags);
// The same, eight points a step in AVX2 (the rest one at a time); only where
// has_avx2_export_kernel() is true.
void convert_border_points_avx2(const StrokeVector* from, const std::uint8_t* marks, std::size_t n,
                                OutlinePoint* points, std::uint8_t* tags);
bool has_avx2_export_kernel();

}  // namespace mavrel::fontengine
