/*
 * Asks the native byte kernels about a batch in a fixed order and turns the first one that answers
 * into an outcome. An attempt that comes back empty leaves the batch to the next kernel, while one
 * that holds a value, image or error, ends the search. An outcome with neither field set tells the
 * caller that no route here took the batch, and only an admitted Flip can come back as a refusal.
 */
#include "compute/pool_gpu/run/native_routes.hpp"

#include <string>
#include <string_view>

#include "compute/pool_gpu/native/native_kernels.hpp"
#include "compute/pool_gpu/runtime/context.hpp"

namespace mavrel::compute::pool_gpu {

namespace native_routes_impl {
namespace {

// An empty attempt would give an outcome with neither field set, the same as no route; the callers
// below pass one only after testing that it holds a value.
NativeRouteOutcome ran(NativeAttempt attempt) {
  NativeRouteOutcome out;
  if (attempt) out.result = std::move(*attempt);
  return out;
}

// The reason of a Flip whose native form was admitted but does not fit.
constexpr std::string_view FLIP_REFUSALS[] = {
    "native byte Flip exceeds adapter or shader limits",
    "native L Flip exceeds adapter or shader limits",
    "native palette-index Flip exceeds adapter or shader limits",
    "native LA Flip exceeds adapter or shader limits",
    "native PA Flip exceeds adapter or shader limits",
    "native RGB Flip exceeds adapter or shader limits",
    "native RGBA Flip exceeds adapter or shader limits",
};

// The code indexes the table directly, so it must be 0 to 6; the caller returns before this for
// anything higher. Code 5, for example, gives the RGB reason.
NativeRouteOutcome flip_refused(std::uint8_t code) {
  NativeRouteOutcome out;
  GpuRefusal r;
  r.reason = std::string(FLIP_REFUSALS[code]);
  out.refused = std::move(r);
  return out;
}

}  // namespace
}  // namespace native_routes_impl

using namespace native_routes_impl;

NativeRouteOutcome try_first_native_routes(GpuContext& ctx, std::span<const ImageOp> ops,
                                           std::span<const GpuAuxInputs> aux, const raster::DynamicImage& image,
                                           ModeName mode) {
  if (ops.size() != 1) return {};
  if (auto crop = try_native_crop_rgb(ctx, ops, image, mode)) return ran(std::move(crop));
  if (auto merge = try_native_merge_rgb(ctx, ops, image, mode)) return ran(std::move(merge));
  if (auto paste = try_native_paste_masked(ctx, ops, aux, image, mode)) return ran(std::move(paste));
  if (auto pad = try_native_pad_hsv(ctx, ops, image, mode)) return ran(std::move(pad));
  return {};
}

NativeRouteOutcome try_remaining_native_routes(GpuContext& ctx, std::span<const ImageOp> ops,
                                               std::span<const GpuAuxInputs> aux, const raster::DynamicImage& image,
                                               ModeName mode) {
  if (ops.empty() || ops.size() > 2) return {};
  if (ops.size() == 1) {
    // 5 to 10: the unmasked Pastes, CompositeModule, PutAlphaData and PutAlpha.
    if (auto r = try_native_paste_rgb_to_rgba(ctx, ops, aux, image, mode)) return ran(std::move(r));
    if (auto r = try_native_paste_bytes(ctx, ops, aux, image, mode)) return ran(std::move(r));
    if (auto r = try_native_composite(ctx, ops, aux, image, mode)) return ran(std::move(r));
    if (auto r = try_native_putalpha_data_rgb(ctx, ops, image, mode)) return ran(std::move(r));
    if (auto r = try_native_putalpha_data_rgba(ctx, ops, image, mode)) return ran(std::move(r));
    if (auto r = try_native_putalpha_rgb(ctx, ops, image, mode)) return ran(std::move(r));
  }
  // 11: one byte operation, or Multiply then Screen of one operand.
  if (auto byte_op = try_native_byte_op(ctx, ops, aux, image, mode)) return ran(std::move(byte_op));
  // The pair has had its only chance with the byte kernel, so ops[0] below is the whole batch.
  if (ops.size() != 1) return {};
  // 12 to 14: Flip by its class; an admitted class that does not fit is
  // refused with its reason.
  if (ops[0].kind() == ImageOpKind::Flip) {
    const std::uint8_t code = admit_native_flip(ops, image.tag(), mode);
    // A code above 6 is no refusal: the outcome stays empty. Codes 0 to 4 go to the row kernel, 5
    // and 6 to the transpose kernel, and an empty attempt from either becomes a refusal.
    if (code > 6) return {};
    if (code <= 4) {
      if (auto flip = try_native_flip_rows(ctx, ops, image, mode)) return ran(std::move(flip));
      return flip_refused(code);
    }
    if (auto flip = try_native_transpose(ctx, ops, image, mode)) return ran(std::move(flip));
    return flip_refused(code);
  }
  // 15 to 17: Mirror and Transpose of packed RGB (RGBA on mapping devices).
  if (ops[0].kind() == ImageOpKind::Mirror || ops[0].kind() == ImageOpKind::Transpose) {
    // Unlike Flip, an empty attempt here ends in an empty outcome without a reason.
    if (auto moved = try_native_transpose(ctx, ops, image, mode)) return ran(std::move(moved));
  }
  return {};
}

}  // namespace mavrel::compute::pool_gpu
