#pragma once
// One descriptor per operation kind, in one table indexed by the kind byte.
//
// Everything the compute core knows about a kind as such lives in its row:
// its display name (the registry key, shared by the three sibling kinds),
// the back ends' executors, how it changes an image's mode, whether it keeps
// a palette image's indices, how pipelines treat it, and how planning
// carries an image's size and storage past it. The code that asks (the
// registry, output modes, the palette pipeline, the runner, lazy images, the
// SIMD planner and its acceptance check) looks the row up instead of listing
// kinds, so giving a kind an executor or a rule is a change to its row alone.
//
// The SIMD back end's acceptance rules and support tests are per-kind code
// over a vocabulary of their own (simd_accept.cpp); the row names its kind's
// rules.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::image {
struct ImageSize;
}

namespace mavrel::compute {

struct PlannerState;
struct SupportState;
enum class StorageClass : std::uint8_t;

// The palette modes in which a kind runs on the indices (with "PA": on the
// index and alpha samples together) whatever its fields.
enum class PaletteModes : std::uint8_t { None, PA, PAndPA };

struct OpKindDescriptor {
  ImageOpKind kind;
  // The display name under which the registry, messages and telemetry know
  // the kind (static text).
  std::string_view name;
  // The WGSL file of the GPU back end (static text).
  std::string_view shader_file;

  // Executors per back end; nullptr: that back end cannot run the kind.
  // Kinds that share a display name share one registry entry, so their
  // executors must agree.
  pool_cpu::CpuExecutor cpu = nullptr;
  pool_cpu::CpuExecutor simd = nullptr;

  // Output mode as planned without operands (op_output_mode): nullptr keeps
  // the input mode; a rule may answer none (the kind alone cannot tell).
  std::optional<std::string> (*plan_mode)(const ImageOp& op, std::string_view mode) = nullptr;
  // The mode the result always has whatever the input (mode_code_name):
  // nullptr for none. Where the two rules differ each keeps its own: the
  // planned mode of Convert/Merge knows only the four basic targets, and
  // putting alpha into "YCbCr" or "HSV" plans "RGBA" while the fixed rule
  // names none.
  std::optional<std::string> (*fixed_mode)(const ImageOp& op) = nullptr;

  // Palette images: the kind always runs on the indices; or its fields
  // decide; or the palette mode does (PaletteModes).
  bool palette_keeps = false;
  bool (*palette_fields)(const ImageOp& op) = nullptr;
  PaletteModes palette_modes = PaletteModes::None;

  // Pipelines: the kind keeps the size and storage of a CPU segment
  // (is_segment_preserving_kind); a lazy chain may checkpoint after it
  // (op_is_checkpoint_eligible); a palette image's lazy chops operation
  // expands the palette first.
  bool segment_preserving = false;
  bool checkpoint_eligible = true;
  bool palette_chops = false;

  // The SIMD back end: whether its kernels run the record natively on an
  // image of the state's size, storage class and mode (a simd_rule of
  // simd_accept.hpp); nullptr: never.
  bool (*simd_accepts)(const PlannerState& state, const ImageOp& op) = nullptr;
  // The SIMD support test of the kind: whether the SIMD executor runs the
  // record natively on this raster in this mode (a simd_support rule of
  // simd_accept.hpp); nullptr: never.
  bool (*simd_supports)(const SupportState& state, const ImageOp& op) = nullptr;

  // Sizes and storage after the kind, without touching pixels. A rule
  // rewrites the value it is given and answers false where it cannot tell;
  // nullptr keeps the value. pipeline_size and pipeline_storage carry the
  // SIMD planner's state from one operation to the next (planner_state_after;
  // false stops planning); planned_size is a lazy image's size
  // (planned_size_after; false leaves it unknown). The two size rules differ
  // where the planner checks what the kernels will refuse anyway and where a
  // lazy image's size depends on other images.
  bool (*pipeline_size)(image::ImageSize& size, const ImageOp& op) = nullptr;
  bool (*pipeline_storage)(StorageClass& storage, const ImageOp& op) = nullptr;
  bool (*planned_size)(image::ImageSize& size, const ImageOp& op) = nullptr;
};

// The row of `kind`; a byte outside 0..83 is a broken invariant.
const OpKindDescriptor& op_kind(ImageOpKind kind);

// Every row, in kind order.
const std::array<OpKindDescriptor, IMAGE_OP_KIND_COUNT>& op_kind_table();

}  // namespace mavrel::compute
