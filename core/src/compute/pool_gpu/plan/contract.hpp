#pragma once
// Exactness contract proofs: before anything is uploaded, the batch is
// walked and the first contract the GPU cannot prove (a boxed resize whose
// tables or pass order the shaders do not reproduce, a Fit on a layout they
// do not handle, a Thumbnail whose reduction does not divide evenly, a
// Transform whose fixed-point or single-precision sampling might pick other
// source pixels than the CPU, a typed resize without its proof) is returned
// as a fixed reason; the preflight then runs the batch on the CPU.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute::pool_gpu {

// The F and I admissions the batch driver decided for the batch, in the
// order in which it passes them (A1 to A6).
using TypedAdmissions = std::array<bool, 6>;

// The first contract not proven, as its reason text (static storage), or
// none when the whole batch is proven.
std::optional<std::string_view> gpu_batch_contract_violation(std::span<const ImageOp> ops,
                                                             const raster::DynamicImage& image, ModeName mode,
                                                             const TypedAdmissions& admissions);

// Whether a Thumbnail's integer pre-reduction (reducing gap 2) at the running
// size is not proven for the image and mode.
bool thumbnail_contract_unproven(const ImageOp& op, std::uint32_t width, std::uint32_t height,
                                 const raster::DynamicImage& image, ModeName mode);

// Whether an "F" image (four-byte storage) is one finite value (not −0)
// throughout, so that a Thumbnail's reduction cannot change it: +0 always,
// another value only when neither axis reduces.
bool f_thumbnail_uniform(const ImageOp& op, const raster::DynamicImage& image);

// Whether the GPU's 16.16 fixed-point nearest sampling of an affine
// Transform picks exactly the source pixels the CPU picks, on the typed
// modes that use it ("I", "F", "1", "P", "PA", "CMYK", the "I;16" modes).
bool transform_special_mode_exact(const ImageOp& op, raster::DynamicTag tag, ModeName mode, std::uint32_t width,
                                  std::uint32_t height);

// Whether the GPU's 16.16 fixed-point walk of a nearest affine Transform on
// an 8-bit storage picks the source pixels the CPU picks: the CPU walks the
// same values for a map with a rotation or shear inside the fixed range, and
// samples in double precision otherwise. True for any other operation.
bool affine_nearest_walk_matches_cpu(const ImageOp& op, raster::DynamicTag tag, ModeName mode, std::uint32_t width,
                                     std::uint32_t height);

// A projective Transform on an 8-bit storage of its own mode that the
// single-precision shader reproduces (transform_single_precision_exact).
bool transform_projective_admissible(const ImageOp& op, raster::DynamicTag tag, ModeName mode, std::uint32_t width,
                                     std::uint32_t height);

// The range of p·(x + c) + q·(y + c) + r over the four corner pixels of an
// out_w × out_h output (a zero side counting as 1), in double precision;
// none when a corner is not finite.
std::optional<std::array<double, 2>> transform_corner_bounds(double p, double q, double r, double c,
                                                             std::uint32_t out_w, std::uint32_t out_h);
// The same from the single-precision coefficients, each corner both fused
// and with separately rounded steps; the range covers all of them.
std::optional<std::array<double, 2>> transform_corner_bounds_single(double p, double q, double r, double c,
                                                                    std::uint32_t out_w, std::uint32_t out_h);
// The range of origin + step_x·x + step_y·y over the corner pixels, exact.
std::array<__int128, 2> fixed_affine_corner_range(std::int64_t origin, std::int64_t step_x, std::int64_t step_y,
                                                  std::uint32_t out_w, std::uint32_t out_h);
// Some coefficient × 65536 is not finite, not an integer or outside i32.
bool affine_coefficients_not_16_16(const std::array<double, 6>& coefficients);

}  // namespace mavrel::compute::pool_gpu
