#pragma once
// The pipeline cache: every compute dispatch runs a pipeline obtained from
// `pipeline_cache_get_or_compile`, which compiles a WGSL program the first
// time its variant name and override values are asked for, validates it
// through the library's error scopes, and keeps it in the context's cache
// until the caches are reset (after a device fault).
//
// The bind-group layout of a program is declared nowhere: it is derived from
// the WGSL text by `scan_wgsl_bindings` and the fixed table below. Every
// program keeps its bindings in group 0, has the entry point "main", and
// declares them in one of six arrangements by count:
//
//   count  condition          0           1           2           3           4
//   2      binding0_writable  read-write  uniform
//   2      otherwise          read-only   read-write
//   3                         read-only   read-write  uniform
//   4      binding1_writable  read-only   read-write  uniform     read-only
//   4      otherwise          read-only   read-only   read-write  uniform
//   5                         read-only   read-only   read-only   read-write  uniform
//
// A program that fails validation, or whose binding count is not 2 to 5,
// is never cached: the caller gets ValueError "GPU operation '<name>' has no
// validated executable pipeline", the device records no fault, and the next
// request compiles (and fails) again. Compilation runs on the GPU thread
// with the cache lock held for the whole step, so a variant compiles at
// most once per set of override values and cache lifetime.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_gpu/device/handles.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/plan/programs.hpp"
#include "support/error.hpp"
#include "support/poisonable_mutex.hpp"

namespace mavrel::compute::pool_gpu {

struct GpuContext;

// The text that tells a set of override values apart in the cache and the log:
// "" without constants, else "[KEY=VALUE,...]" in the given order, the
// values as the shortest decimal that reads back ("TYPED=0", "SCALE=0.5").
std::string override_values_text(std::span<const GpuShaderConstant> constants);

// The text the driver compiles for a set of override values, and the
// constants the pipeline still passes. The driver parses and inlines the whole text before
// it drops the branches a constant rules out, so a large branch costs compile
// time even when it can never run. A program therefore marks the code that
// only a boolean override KEY reaches with lines "// when KEY: begin" and
// "// when KEY: end" (whole declarations, or statements under `if (KEY && ...)`);
// given KEY = 0, those lines and everything between them are left out, the
// declaration "override KEY: bool = ...;" becomes "const KEY: bool = false;"
// and KEY is no longer passed. Every other constant, and a KEY whose marks do
// not pair up (a begin without its end, nested or stray marks), is passed as
// given with the text unchanged.
struct OverriddenWgsl {
  std::string text;
  std::vector<GpuShaderConstant> constants;
};
OverriddenWgsl wgsl_with_overrides(std::string_view source, std::span<const GpuShaderConstant> constants);

// One compiled variant, shared by reference count between the cache and
// every caller holding it; its objects go when the last holder lets go.
struct GpuPipelineEntry {
  std::string variant_name;
  std::string cache_key;  // variant_name + override_values_text of its constants
  std::string shader_file;
  device::ComputePipelineHandle pipeline;
  device::BindGroupLayoutHandle bind_group_layout;  // bind group 0
  std::uint32_t binding_count = 0;                  // 2 to 5
  bool binding1_writable = false;                   // four bindings only
  bool binding0_writable = false;                   // two bindings only
  bool is_alpha_composite = false;                  // the name is exactly "AlphaComposite"
};

using GpuPipelineRef = std::shared_ptr<const GpuPipelineEntry>;

// What the scan of a WGSL text finds.
struct WgslBindingScan {
  std::int64_t binding_count = 0;  // largest binding number + 1, 0 without any
  bool binding1_writable = false;
  bool binding0_writable = false;

  friend bool operator==(const WgslBindingScan&, const WgslBindingScan&) = default;
};

// The binding rule: per line (a carriage return before the line feed is
// not part of it), the number inside the first "@binding(" ... ")" after
// trimming Unicode white space, read as an unsigned 32-bit decimal with an
// optional "+"; the largest, as a signed 32-bit value starting at -1, plus
// one is the count. Comments are not recognised. With four bindings,
// binding1_writable tells whether the first line containing "@binding(1)"
// contains "read_write"; with two, binding0_writable whether some line
// contains both "@binding(0)" and "var<storage, read_write>".
WgslBindingScan scan_wgsl_bindings(std::string_view wgsl);

// The cache of a context: variant name and override values (cache_key) ->
// entry, behind its own lock (the "GPU pipeline-cache lock"), taken on the
// GPU thread only.
struct GpuPipelineCache {
  support::PoisonableMutex lock;
  std::unordered_map<std::string_view, GpuPipelineRef> entries;  // keys view the entries' cache keys
};

// The declaration of the programs that multiply and add with one rounding
// (include/fused_fma.wgsl).
inline constexpr std::string_view FMA_DECLARATION = "override EMULATED_FMA: bool";

// `variant` with the device's multiply-add as its override value: a program
// that declares EMULATED_FMA (and sets no other constant) gets
// EMULATED_FMA = 0 where the device's fma rounds once, else 1. Any other
// variant is returned as it is.
GpuShaderVariant with_device_fma(const GpuShaderVariant& variant, bool fma_fused);

// The cached entry of `variant` (with the device's multiply-add, above),
// compiled on a miss; each compile logs the
// pair "[GPU] compiling shader on first use: NAME[SPEC]" and "[GPU] compiled
// shader on first use: NAME[SPEC] (N bindings)". Errors: InternalError
// "GPU pipeline-cache lock is poisoned"; ValueError "GPU operation '{}' has
// no validated executable pipeline" (module or pipeline validation failed,
// or a binding count outside 2..5; each logged at debug level).
CoreResult<GpuPipelineRef> pipeline_cache_get_or_compile(GpuContext& ctx, const GpuShaderVariant& variant);

// Compiles `variant` without a cache (the device check of the set-up uses
// it before the context exists). Must run on the GPU thread.
CoreResult<GpuPipelineRef> compile_shader_variant(const device::GpuDevice& gpu, const GpuShaderVariant& variant);

}  // namespace mavrel::compute::pool_gpu
