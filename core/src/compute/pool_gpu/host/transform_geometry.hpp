#pragma once
// Transform geometry on the host: the source point of an output pixel as the
// CPU Transform executor computes it (the reference of the exactness proof),
// and the per-pixel geometry records of the exact double-precision Transform
// path for the perspective, quad and mesh methods.
#include <cstdint>
#include <optional>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/warp_rows.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

// A point in source coordinates.
struct SourcePoint {
  double x = 0.0;
  double y = 0.0;
};

// The CPU's map of a Transform over an output of `width` × `height`: the
// method's coefficients with the quad evaluated in plain or fused form (the
// 8-bit routes use the plain form, the "I" / "F" filtered routes and 16-bit
// nearest the fused one), or the mesh's elements clipped to the output.
struct CpuTransformMap {
  TransformMethod method = TransformMethod::Affine;
  pool_cpu::WarpMap map;
  std::vector<pool_cpu::MeshElement> elements;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Whether the CPU route of this storage, mode and filter evaluates a quad in
// fused form.
bool cpu_quad_fused(raster::DynamicTag tag, ModeName mode, ResampleFilter filter);

// The map, or none when the data is shorter than the method needs.
std::optional<CpuTransformMap> cpu_transform_map(const ImageOp::Transform& op, bool quad_fused);

// The source point of output pixel (i, j) at its centre (i + ½, j + ½),
// exactly as the CPU evaluates it (fused multiply-adds where it fuses); none
// for a mesh pixel that no element covers. A later mesh element wins.
std::optional<SourcePoint> cpu_transform_point(const CpuTransformMap& map, std::uint32_t i, std::uint32_t j);

// Whether the exact geometry path takes a perspective, quad or mesh
// Transform: a mode it handles ("I" only with Nearest), an output of at most
// 2,581,110 pixels, a source of non-zero sides each at most 2,147,483,646
// with fewer than 2^32 pixels, a filter code of at most 2, and at least 8
// coefficients (a multiple of 12 for mesh). The planner's refusal is
// "GPU transform geometry exceeds bounded storage or sample layout".
bool transform_geometry_supported(const ImageOp& op, ModeName mode, std::uint32_t source_width,
                                  std::uint32_t source_height);

// Words per output pixel of the geometry records.
inline constexpr std::size_t TRANSFORM_GEOMETRY_RECORD_WORDS = 13;

// One record of 13 words per output pixel, row-major, in the form the exact
// geometry shader reads: word 0 the kind (0 the fill colour, 1 sampled, 2
// zero: a mesh point outside the source with the fill flag set); for a
// sampled pixel, with nearest sampling (filter Nearest, or mode "1" / "P")
// word 1 the source index trunc(y) × source width + trunc(x); otherwise
// words 1 to 4 the tap columns floor(x − ½) − o + k (o = 1 for Bicubic),
// words 5 to 8 the tap rows likewise times the source width, each clamped
// into the image, and words 9-10 and 11-12 the fractions fx and fy as
// doubles (low word first). Positions are the CPU's (cpu_transform_point of
// the storage's route). Errors: InternalError "GPU transform geometry
// exceeds bounded storage or sample layout" for a Transform that
// transform_geometry_supported refuses, and the coefficient error of a short
// list.
CoreResult<std::vector<std::uint32_t>> transform_geometry_records(const ImageOp& op, raster::DynamicTag source_tag,
                                                                  ModeName mode, std::uint32_t source_width,
                                                                  std::uint32_t source_height);

}  // namespace mavrel::compute::pool_gpu
