/*
 * Gates single operations for the GPU and passes whole batches unchanged to the batch driver;
 * neither function keeps state here.
 */
#include "compute/pool_gpu/gpu_pool.hpp"

#include "compute/pool_gpu/plan/admission.hpp"
#include "compute/pool_gpu/run/driver.hpp"
#include "compute/pool_gpu/runtime/context.hpp"

namespace mavrel::compute::pool_gpu {

CoreResult<bool> gpu_pool_supports_op(const ImageOp& op) {
  bool created_now = false;
  auto ctx = gpu_context(&created_now);
  if (!ctx) return false;  // the set-up error stays with the context
  // A fault is looked up only on a context that existed before this call.
  if (!created_now && take_gpu_fault(**ctx)) return false;
  if (!gpu_op_parameters_valid(op)) {
    // These kinds go on to the shader test even when their parameter check fails.
    switch (op.kind()) {
      case ImageOpKind::ResizeBoxed:
      case ImageOpKind::Filter3x3:
      case ImageOpKind::Filter5x5:
      case ImageOpKind::Transform:
        break;
      default:
        return false;
    }
  }
  return gpu_op_has_registered_shader(op);
}

CoreResult<raster::DynamicImage> gpu_pool_execute(std::span<const ImageOp> ops, const raster::DynamicImage& input,
                                                  ModeName mode, bool plain_cpu_fallback) {
  return execute_batch_impl(ops, input, mode, plain_cpu_fallback);
}

}  // namespace mavrel::compute::pool_gpu
