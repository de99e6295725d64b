#pragma once
// The operation registry: the one table that ties an operation's display
// name ("Resize", "BoxBlur", "DrawLine", ...) to everything that can run it:
// the WGSL shader file the GPU back end compiles, the CPU executor and the
// SIMD executor. Every back end finds an operation's implementation by
// looking up op_kind_name of the record's kind, so kinds that share a
// display name (Resize and ResizeBoxed, BoxBlur and BoxBlurXY, Equalize and
// EqualizeMasked) share one entry.
//
// The registry is built once, on first use, by whichever thread asks first
// (the others wait), and never changes afterwards. The outcome of building it
// is permanent: a failed build is reported, as a copy of its error, to every
// later lookup.
//
// An executor that is not part of the program has an empty slot (a null
// function). Back ends treat an empty slot as "cannot run this operation";
// nothing stands in for a missing executor.
#include <cstddef>
#include <expected>
#include <string_view>
#include <unordered_map>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/frame.hpp"
#include "support/error.hpp"

namespace mavrel::compute {

// The CPU and SIMD executors share one signature: (input raster, read only;
// the record; the input's optional mode name) → a new raster or an error.
using CpuFn = pool_cpu::CpuExecutor;
using SimdFn = pool_cpu::CpuExecutor;

struct OpRegistryEntry {
  // The WGSL file name, e.g. "resize_nearest.wgsl"; static text.
  std::string_view shader_file;
  // The complete WGSL source of that file as embedded in the program; empty
  // while the file is not embedded.
  std::string_view wgsl_source;
  CpuFn cpu_fn = nullptr;    // empty: the CPU back end cannot run the operation
  SimdFn simd_fn = nullptr;  // empty: the SIMD back end cannot run the operation
};

// Display name → entry. Keys are static texts.
using OpRegistry = std::unordered_map<std::string_view, OpRegistryEntry>;

// The number of entries: one per display name.
inline constexpr std::size_t OP_REGISTRY_ENTRY_COUNT = 81;

// Builds a fresh map: first every entry with its shader file, WGSL source and
// executors, from the operation-kind table (compute/engine/op_kinds.hpp) in kind
// order; then the SIMD executors attached key by key. The first failure of
// the second pass stops the build with that error.
CoreResult<OpRegistry> build_op_registry();

// Inserts `entry` under `key`, replacing an entry with the same key.
void op_registry_insert(OpRegistry& map, std::string_view key, OpRegistryEntry entry);

// Sets the SIMD executor of the existing entry `key`; a key without an entry
// is InternalError "SIMD key not registered: {key}".
std::expected<void, CoreError> attach_simd_op(OpRegistry& map, std::string_view key, SimdFn fn);

// The process-wide registry, built on first use (callers wait for the build).
// A failed build yields a copy of its error, every time.
CoreResult<const OpRegistry*> op_registry();

// The entry of a display name, or nullptr when the registry has none; a
// failed build yields a copy of its error.
CoreResult<const OpRegistryEntry*> op_registry_lookup(std::string_view name);

// Whether the entry of the operation's display name exists and holds a CPU
// executor (false without an entry). This is the CPU back end's support test.
CoreResult<bool> op_has_cpu(const ImageOp& op);

// Whether the entry of the operation's display name exists and holds a SIMD
// executor (false without an entry).
CoreResult<bool> op_has_simd(const ImageOp& op);

}  // namespace mavrel::compute
