/*
 * Tries the native crop and then the native merge for a batch of one operation, and hands back the
 * first attempt that yields something. An empty outcome tells the caller that neither did.
 */
#include "compute/pool_gpu/native_routes.hpp"

#include "compute/pool_gpu/context.hpp"
#include "compute/pool_gpu/native/native_kernels.hpp"

namespace mavrel::compute::pool_gpu {

namespace native_routes_impl {
namespace {

NativeRouteOutcome ran(NativeAttempt attempt) {
  NativeRouteOutcome out;
  // An empty attempt leaves the result unset, which reads as no route taken.
  if (attempt) out.result = std::move(*attempt);
  return out;
}

}  // namespace
}  // namespace native_routes_impl

using namespace native_routes_impl;

NativeRouteOutcome try_first_native_routes(GpuContext& ctx, std::span<const ImageOp> ops,
                                           std::span<const GpuAuxInputs>, const raster::DynamicImage& image,
                                           ModeName mode) {
  // Batches of zero or several operations get an empty outcome before either route runs.
  if (ops.size() != 1) return {};
  if (auto crop = try_native_crop_rgb(ctx, ops, image, mode)) return ran(std::move(crop));
  if (auto merge = try_native_merge_rgb(ctx, ops, image, mode)) return ran(std::move(merge));
  return {};
}

NativeRouteOutcome try_remaining_native_routes(GpuContext&, std::span<const ImageOp>, std::span<const GpuAuxInputs>,
                                               const raster::DynamicImage&, ModeName) {
  return {};
}

}  // namespace mavrel::compute::pool_gpu
