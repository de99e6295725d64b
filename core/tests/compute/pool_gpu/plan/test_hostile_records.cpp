// Hostile records through every host-side check: not-a-number and infinite
// parameters, sides of 0 and 2^32 − 1, short tables and huge borders must
// give "no" or a reason, never an exception, a crash or a huge allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/plan/admission.hpp"
#include "compute/pool_gpu/plan/arenas.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"
#include "compute/pool_gpu/plan/contract.hpp"
#include "compute/pool_gpu/plan/dimension_checks.hpp"
#include "compute/pool_gpu/plan/dispatch_grids.hpp"
#include "compute/pool_gpu/plan/native_admission.hpp"
#include "compute/pool_gpu/plan/native_plans.hpp"
#include "compute/pool_gpu/plan/params.hpp"
#include "compute/pool_gpu/plan/predicates.hpp"
#include "compute/pool_gpu/plan/typed_resize.hpp"
#include "compute/pool_gpu/proofs/resample_proofs.hpp"
#include "compute/pool_gpu/proofs/transform_proof.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using F = ResampleFilter;
using raster::DynamicTag;

// NaN compares false with everything, so a range check written as "refuse if below or above" lets
// it through; infinity passes one-sided checks.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
// One more wraps to 0 in 32 bits. Its square still fits in 64 bits, but three bytes per pixel of
// that square do not, so byte counts can overflow even in 64-bit arithmetic.
constexpr std::uint32_t MAX = 4294967295u;

// Collects the records in one flat list that the test below feeds to the checks one at a time.
// Building a record must stay cheap: huge sizes are only stated, and no table of matching length
// is allocated.
std::vector<ImageOp> hostile_records() {
  std::vector<ImageOp> ops;
  for (std::uint32_t side : {0u, MAX}) {
    for (F f : {F::Nearest, F::Lanczos}) {
      ops.emplace_back(ImageOp::Resize{f, side, side});
      ops.emplace_back(ImageOp::Resize{f, side, 3});
      // The box has no usable edge: NaN, both infinities, and a finite value far outside any
      // image.
      ops.emplace_back(ImageOp::ResizeBoxed{f, side, side, {NaN, -Inf, Inf, 1e300}});
      ops.emplace_back(ImageOp::Thumbnail{f, side, side});
      ops.emplace_back(ImageOp::Contain{f, side, 1});
      ops.emplace_back(ImageOp::Cover{f, 1, side});
      ops.emplace_back(ImageOp::Fit{f, side, side, NaN, {Inf, NaN}});
      ops.emplace_back(ImageOp::Pad{f, std::nullopt, side, side, {NaN, Inf}});
    }
    // With side 0 the box has no width; with side MAX its right edge lies left of its left edge,
    // so a plain unsigned subtraction would wrap to a small, believable width.
    ops.emplace_back(ImageOp::Crop{side, side, 0, MAX});
    ops.emplace_back(ImageOp::Reduce{side, side});
    ops.emplace_back(ImageOp::CropBorder{side});
    // MAX becomes −1 in the signed field, which makes this a negative border rather than a huge
    // one.
    ops.emplace_back(ImageOp::Expand{static_cast<std::int32_t>(side), side});
    ops.emplace_back(ImageOp::BoxBlur{side});
    ops.emplace_back(ImageOp::MedianFilter{side});
    ops.emplace_back(ImageOp::RankFilter{side, side});
    ops.emplace_back(ImageOp::PutPixel{0, side, side, side});
    // Eight values are given, so the table has its full length and only the values and the output
    // size are at fault.
    ops.push_back(gpu_host_test::transform_op(TransformMethod::Perspective, F::Bicubic, side, side,
                                              {NaN, Inf, 1, 0, 0, 0, 0, 0}));
    // These coefficients are the identity, which leaves the output size as the sole thing wrong.
    ops.push_back(gpu_host_test::transform_op(TransformMethod::Affine, F::Nearest, side, side, {1, 0, 0, 0, 1, 0}));
  }
  // 1e300 is finite, so it passes an "is finite" test, yet it is far beyond the range of a float
  // and of any integer type used for pixels.
  for (double v : {NaN, Inf, -Inf, 1e300, -1e300}) {
    ImageOp::Rotate r;
    r.angle = v;
    // With expand set, the output size depends on the angle, so a bad angle reaches the size
    // calculation too.
    r.expand = true;
    r.center = std::array<double, 2>{v, v};
    ops.emplace_back(r);
    ops.emplace_back(ImageOp::Scale{F::Bicubic, v});
    ops.emplace_back(ImageOp::Brightness{v});
    ops.emplace_back(ImageOp::Sharpness{v});
    ops.emplace_back(ImageOp::Contrast{v});
    ops.emplace_back(ImageOp::EffectNoise{v});
    // Besides the bad scale and offset, the second image is missing, so both faults meet in one
    // record.
    ops.emplace_back(ImageOp::Add{v, v, nullptr});
    ops.emplace_back(ImageOp::Autocontrast{v, nullptr});
    const auto f = static_cast<float>(v);
    ops.emplace_back(ImageOp::GaussianBlur{f});
    ops.emplace_back(ImageOp::BoxBlurXY{f, f, MAX});
    ImageOp::Filter3x3 k{};
    k.kernel.fill(f);
    k.scale = f;
    k.offset = f;
    ops.emplace_back(k);
    // Eight values for the quad and twelve for the mesh are full tables, which takes the checks
    // past the length test and on to the values.
    ops.push_back(gpu_host_test::transform_op(TransformMethod::Quad, F::Bilinear, 4, 4, std::vector<double>(8, v)));
    ops.push_back(gpu_host_test::transform_op(TransformMethod::Mesh, F::Nearest, 4, 4, std::vector<double>(12, v), 1));
  }
  // Short tables and missing operands.
  ops.push_back(gpu_host_test::transform_op(TransformMethod::Perspective, F::Nearest, 4, 4, {1, 0}));
  // With no coefficients at all, reading even the first one would be out of bounds.
  ops.push_back(gpu_host_test::transform_op(TransformMethod::Affine, F::Nearest, 4, 4, {}));
  // A 65 × 65 × 65 table with four channels needs 1,098,500 values and holds one.
  ops.emplace_back(ImageOp::Color3DLut{{65, 65, 65}, 4, image::PixelMode::RGB, image::PixelMode::RGB,
                                       gpu_host_test::shared_values({1.0})});
  // The product of these sizes overflows 64 bits, so a length computed from it could wrap. The
  // table pointer is null as well.
  ops.emplace_back(ImageOp::Color3DLut{{MAX, MAX, MAX}, MAX, image::PixelMode::RGB, image::PixelMode::CMYK, nullptr});
  // Three entries, where a byte can index 256.
  ops.emplace_back(ImageOp::Eval{std::make_shared<const std::vector<std::uint8_t>>(3, 0)});
  ops.emplace_back(ImageOp::Eval{nullptr});
  ops.emplace_back(ImageOp::RemapPalette{nullptr});
  ops.emplace_back(ImageOp::Merge{});
  ops.emplace_back(ImageOp::PutData{});
  // The span from INT32_MIN to INT32_MAX is 2^32 − 1, which does not fit in a signed 32-bit width.
  ops.emplace_back(ImageOp::Paste{true, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MAX, nullptr, nullptr});
  // INT32_MIN has no positive counterpart in 32 bits, so negating it or taking its absolute value
  // overflows.
  ops.emplace_back(ImageOp::EffectSpread{INT32_MIN});
  ops.emplace_back(ImageOp::EffectSpread{INT32_MAX});
  ops.emplace_back(ImageOp::Colorize{});
  ops.emplace_back(ImageOp::PutAlpha{0, image::PixelMode::NoCode});
  return ops;
}

// Most answers are thrown away on purpose: what is tested is that the calls return. An exception
// fails the test, and a crash or runaway allocation ends the run.
TEST(GpuHostileRecords, EveryCheckAnswers) {
  // The images cover an empty one, four-channel bytes, 16-bit samples and floats, all tiny, so the
  // hostile part stays in the records.
  const std::vector<raster::DynamicImage> images = [] {
    std::vector<raster::DynamicImage> v;
    v.push_back(pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 0, 0));
    v.push_back(pool_cpu_test::zeroed(DynamicTag::ImageRgba8, 3, 2));
    v.push_back(pool_cpu_test::zeroed(DynamicTag::ImageLuma16, 1, 5));
    v.push_back(pool_cpu_test::zeroed(DynamicTag::ImageRgb32F, 2, 2));
    return v;
  }();
  // The names are crossed with each image whether or not they fit its storage, so mismatches such
  // as "F" over one-byte pixels are tried too.
  const std::initializer_list<ModeName> modes{std::nullopt, "F", "I", "I;16B", "RGBX", "LA", "P", "LAB"};
  const GpuDeviceLimits limits;
  for (const ImageOp& op : hostile_records()) {
    // Adds the operation's name to a failure message; without it a failing record could not be
    // picked out of the loop.
    SCOPED_TRACE(std::string(op.name()));
    const std::vector<ImageOp> batch{op};
    // These checks take bare sizes and no pixels, which is why a side of 2^32 − 1 can be tried
    // here. The capacity call gets one empty auxiliary entry because the batch holds one operation
    // and the two counts must agree.
    for (std::uint32_t side : {0u, 1u, 7u, MAX}) {
      (void)gpu_op_output_size(op, side, side);
      (void)pad_contain_geometry(op, side, side);
      (void)rotate_is_right_angle(op, "L", side, side);
      (void)gpu_pad_fits_limits(op, side, side, limits.max_workgroups_per_dimension);
      (void)check_op_chain_workgroup_limits(batch, side, side, limits.max_workgroups_per_dimension, "L", true);
      (void)op_work_estimate(op, side, side, side, side, "RGB");
      (void)op_arena_bytes(op, nullptr, nullptr, 1 << 20, 256, 256, side, side, 3, false, "RGBA", true, false);
      (void)transform_single_precision_exact(op, "L", side, side);
      (void)transform_geometry_supported(op, "L", side, side);
      // With a workgroup limit of 0 nothing can be dispatched, so here the answer is fixed for
      // each record and size.
      EXPECT_FALSE(plan_native_transform_l(batch, 0, 1 << 20, 1 << 20, 1 << 20));
      (void)batch_working_capacity(batch, side, side, std::vector<GpuAuxInputs>(1), "L");
    }
    (void)gpu_op_parameters_valid(op);
    (void)gpu_shader_parameters_valid(op);
    (void)gpu_op_has_registered_shader(op);
    (void)collect_op_scalar_params(op);
    (void)param_block_head_and_kind_words(op);
    (void)build_op_lut_words(op, 2);
    // Four images times eight modes give 32 rounds per record, so a slow check added here is paid
    // for many times over.
    for (const auto& image : images) {
      for (ModeName mode : modes) {
        (void)gpu_batch_parameter_error(batch, image, mode);
        (void)gpu_batch_contract_violation(batch, image, mode, TypedAdmissions{true, false, true, false, true, false});
        (void)primary_dimensions_unsafe(batch, image, mode);
        (void)aux_dimensions_unsafe(batch, image, std::vector<GpuAuxInputs>(1), mode);
        (void)empty_image_inputs_valid(batch, image, std::vector<GpuAuxInputs>(1));
        (void)f_pipeline_host_proof(batch, image, mode);
        (void)i16_resize_proof(batch, image, mode);
        (void)f_box_resize_proof(batch, image, mode);
        (void)i_resize_result(batch, image, mode);
        (void)i16_batch_admissible(batch, image, mode);
        (void)typed_resize_route(batch, image, mode);
        (void)f_order_statistic_batch(batch, image, mode);
        (void)i_convolution_bound_batch(batch, image, mode);
        (void)native_filter_admissible(batch, image, mode);
        (void)packed_l_order_statistic_admissible(batch, image, mode);
        (void)contrast_midpoint(image, batch, mode);
        (void)expand_byte_count_fits(batch, image, mode);
        (void)admit_native_extract_band(batch, image, mode);
        (void)admit_native_rgb_merge(batch, image, mode);
      }
    }
    // Building the auxiliary inputs answers with an entry or an error.
    (void)prepare_op_aux_inputs(op, MAX, MAX, nullptr);
    (void)prepare_op_aux_inputs(op, 0, 0, nullptr);
  }
}

TEST(GpuHostileRecords, HugeRandomMapsAreNeverDrawnByTheChecks) {
  // A noise map of 2^32 − 1 squared pixels is described, then refused by the
  // dimension checks before anything is drawn.
  auto noise = prepare_op_aux_inputs(ImageOp(ImageOp::EffectNoise{1.0}), MAX, MAX, nullptr);
  // Describing the map succeeds despite its size; pending marks that its pixels have yet to be
  // produced.
  ASSERT_TRUE(noise);
  EXPECT_TRUE(noise->pending);
  const auto image = pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 4, 4);
  // True means unsafe. The main image is only 4 × 4, so the refusal can come only from the
  // auxiliary entry's recorded size.
  EXPECT_TRUE(aux_dimensions_unsafe(std::vector<ImageOp>{ImageOp(ImageOp::EffectNoise{1.0})}, image,
                                    std::vector<GpuAuxInputs>{*noise}, "L"));
  // The capacity check must also read the size of a pending entry, since no pixels exist yet to
  // measure.
  EXPECT_FALSE(batch_working_capacity(std::vector<ImageOp>{ImageOp(ImageOp::EffectNoise{1.0})}, 4, 4,
                                      std::vector<GpuAuxInputs>{*noise}, "L"));
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
