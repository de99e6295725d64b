#pragma once
// The programs of the native single-operation kernels: variant name, WGSL
// file and embedded text. Some run a public program's file under a name of
// their own (the byte kernel's mode-9 paths, the native Merge).
#include <span>
#include <string_view>

#include "compute/pool_gpu/plan/variants.hpp"
#include "compute/pool_gpu/runtime/pipeline_cache.hpp"

namespace mavrel::compute::pool_gpu {

// Every native kernel's (variant, file), sorted by variant name.
std::span<const InternalVariantName> native_kernel_variant_names();

// The variant `name` with its embedded text; an unknown name is a broken
// invariant.
GpuShaderVariant native_kernel_variant(std::string_view name);

}  // namespace mavrel::compute::pool_gpu
