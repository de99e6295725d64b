/*
 * Builds bind-group entries over byte ranges and turns a kernel name plus a problem code into the
 * matching error, so that kernels share one wording.
 */
#include "compute/pool_gpu/native/native_frame.hpp"

#include <string>

namespace mavrel::compute::pool_gpu {

CoreResult<device::wgpu::BindGroupEntry> buffer_range_binding(std::uint32_t binding, const GpuBuffer& buffer,
                                                              BufferRange range) {
  // Only an explicit size of zero is refused; an absent size means the whole buffer and passes.
  if (range.size && *range.size == 0) {
    return std::unexpected(CoreError::InternalError("GPU buffer binding range cannot be empty"));
  }
  device::wgpu::BindGroupEntry entry;
  entry.binding = binding;
  entry.buffer = buffer.get();
  entry.offset = range.offset;
  // WHOLE_SIZE makes the binding run from the offset to the end of the buffer.
  entry.size = range.size.value_or(device::wgpu::WHOLE_SIZE);
  return entry;
}

// The error kind depends on the problem: exceeding the adapter's limits is a ValueError, the
// others are InternalErrors.
CoreError native_kernel_error(std::string_view kernel, NativeProblem problem) {
  const std::string prefix = "GPU native " + std::string(kernel) + " ";
  switch (problem) {
    case NativeProblem::StorageVariantMismatch: return CoreError::InternalError(prefix + "storage variant mismatch");
    case NativeProblem::LayoutMismatch: return CoreError::InternalError(prefix + "layout mismatch");
    case NativeProblem::ExceedsAdapterBufferLimits: return CoreError::ValueError(prefix + "exceeds adapter buffer limits");
    case NativeProblem::UploadIsEmpty: return CoreError::InternalError(prefix + "upload is empty");
    case NativeProblem::StagingAllocationFailed: return CoreError::InternalError(prefix + "staging allocation failed");
    case NativeProblem::UploadLengthMismatch: return CoreError::InternalError(prefix + "upload length mismatch");
    case NativeProblem::ReadbackLengthMismatch: return CoreError::InternalError(prefix + "readback length mismatch");
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return CoreError::InternalError(prefix + "layout mismatch");
}

}  // namespace mavrel::compute::pool_gpu
