#include "compute/engine/registry.hpp"

#include <string>
#include <utility>

#include "compute/engine/op_kinds.hpp"
#include "compute/engine/shader_table.hpp"

namespace mavrel::compute {

namespace {

const CoreResult<OpRegistry>& registry_outcome() {
  // The function-local static is the run-once guard: the first caller
  // builds, concurrent callers wait, later callers read without a lock.
  static const CoreResult<OpRegistry> outcome = build_op_registry();
  return outcome;
}

}  // namespace

CoreResult<OpRegistry> build_op_registry() {
  // One entry per display name, from the first kind row of that name; the
  // rows of its sibling kinds must name the same shader and executors.
  OpRegistry map;
  map.reserve(OP_REGISTRY_ENTRY_COUNT);
  // The first row of each name, which its siblings are held to (the entry's
  // own SIMD slot stays empty until the second pass).
  std::unordered_map<std::string_view, const OpKindDescriptor*> first_rows;
  for (const OpKindDescriptor& row : op_kind_table()) {
    if (const auto it = first_rows.find(row.name); it != first_rows.end()) {
      const OpKindDescriptor& first = *it->second;
      if (first.shader_file != row.shader_file || first.cpu != row.cpu || first.simd != row.simd) {
        return std::unexpected(
            CoreError::InternalError("operation kinds named " + std::string(row.name) + " disagree on their entry"));
      }
      continue;
    }
    first_rows.emplace(row.name, &row);
    op_registry_insert(map, row.name,
                       OpRegistryEntry{row.shader_file, embedded_wgsl_source(row.shader_file), row.cpu, nullptr});
  }
  // The SIMD executors are attached after every entry exists.
  for (const OpKindDescriptor& row : op_kind_table()) {
    if (row.simd == nullptr) continue;
    if (auto attached = attach_simd_op(map, row.name, row.simd); !attached) {
      return std::unexpected(std::move(attached.error()));
    }
  }
  return map;
}

void op_registry_insert(OpRegistry& map, std::string_view key, OpRegistryEntry entry) {
  map.insert_or_assign(key, entry);
}

std::expected<void, CoreError> attach_simd_op(OpRegistry& map, std::string_view key, SimdFn fn) {
  const auto it = map.find(key);
  if (it == map.end()) return std::unexpected(CoreError::InternalError("SIMD key not registered: " + std::string(key)));
  it->second.simd_fn = fn;
  return {};
}

CoreResult<const OpRegistry*> op_registry() {
  const CoreResult<OpRegistry>& outcome = registry_outcome();
  if (!outcome) return std::unexpected(outcome.error());
  return &*outcome;
}

CoreResult<const OpRegistryEntry*> op_registry_lookup(std::string_view name) {
  auto registry = op_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  const auto it = (*registry)->find(name);
  if (it == (*registry)->end()) return nullptr;
  return &it->second;
}

CoreResult<bool> op_has_cpu(const ImageOp& op) {
  auto entry = op_registry_lookup(op_kind_name(op.kind()));
  if (!entry) return std::unexpected(std::move(entry.error()));
  return *entry != nullptr && (*entry)->cpu_fn != nullptr;
}

CoreResult<bool> op_has_simd(const ImageOp& op) {
  auto entry = op_registry_lookup(op_kind_name(op.kind()));
  if (!entry) return std::unexpected(std::move(entry.error()));
  return *entry != nullptr && (*entry)->simd_fn != nullptr;
}

}  // namespace mavrel::compute
