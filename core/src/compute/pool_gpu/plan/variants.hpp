#pragma once
// Which compute programs run each step of a GPU batch: the operation's
// public program from the operation registry, or one of the internal
// programs of the program table (fused pairs, the passes of multi-pass
// operations, the compact native layouts). One decision serves the
// planner, which compiles a step's first program and reads its layout, and
// the encoder, which dispatches every pass.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/plan/batch_admissions.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/plan/programs.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

// What the plan of the batch holds that chooses programs.
struct ProgramPlanFlags {
  bool packed_rgb_plan = false;    // the packed three-byte RGB dispatch plan exists
  bool packed_la_plan = false;     // the packed LA Transform plan exists
  bool cover_native_plan = false;  // the packed native-L Cover plan exists
};

// The shape of a step's passes.
enum class StepShape : std::uint8_t {
  Single,          // one dispatch of programs[0]
  FusedTail,       // nothing: folded into the previous step's fused program
  BlurChain,       // `passes` dispatches of programs[0] (horizontal), then as many of programs[1]
  ResizePair,      // programs[0] horizontal, programs[1] vertical
  PadChain,        // programs[0], [1] the resize passes, [2] the placement, [3] the fused RGBX pass if any
  HistogramChain,  // programs[0] clear, [1] gather, [2] table, [3] remap
};

struct StepPrograms {
  StepShape shape = StepShape::Single;
  std::uint64_t passes = 0;  // BlurChain
  std::array<std::optional<GpuShaderVariant>, 4> programs{};
};

// The internal batch or stream program named `name` with its file and its
// embedded text; none for a name of no such program (a public program's
// among them).
std::optional<GpuShaderVariant> internal_variant(std::string_view name);

// Whether operations j and j + 1 run as the fused AlphaComposite-then-Mirror
// program: "RGBA", an AlphaComposite with both offsets (0, 0) whose image
// has exactly the running size (width, height), then a Mirror. A source
// whose size cannot be read does not fuse.
bool is_composite_mirror_pair(std::span<const ImageOp> ops, std::size_t j, ModeName mode, std::uint32_t width,
                              std::uint32_t height);

// Whether operations j and j + 1 are a Multiply then a Screen of the same
// second image (the same record or the same shared storage).
bool is_multiply_screen_pair(std::span<const ImageOp> ops, std::size_t j);

// The programs of step i of `ops`, whose input is width x height with
// transport `code`, under the batch's layout admissions `adm`. The two separable resize passes (of Resize,
// ResizeBoxed, Fit and Pad) are asked for in their byte override values
// (resize_byte_overrides) on a byte transport, and with every path
// of their text on "I;16", "I" and "F". Errors: the registry's build
// error; ValueError "GPU operation '{}' has no registered shader entry" /
// "... shader source" / "... shader name" for a public program the
// registry cannot give.
CoreResult<StepPrograms> resolve_step_programs(std::span<const ImageOp> ops, std::size_t i, std::uint32_t width,
                                               std::uint32_t height, ModeName mode, std::uint32_t code,
                                               const ProgramPlanFlags& plan, const NativeLayoutAdmissions& adm);

// The constants of the separable resize programs on transport `code`: on a
// byte transport TYPED = false, which leaves out the binary64 paths (the
// typed "I;16", "I" and "F" reducers and the tiled "F" reducer) that only
// the codes 5, 7 and 8 reach; none (every path) otherwise.
std::span<const GpuShaderConstant> resize_byte_overrides(std::uint32_t code);

// The public program of `op` from the operation registry (errors as above).
CoreResult<GpuShaderVariant> public_variant(const ImageOp& op);

// Whether the vertical resize pass of this Pad may be the fused
// resize-and-place program (GpuProgram::ResizeVPadRgbx), which resizes and
// places the image on the canvas in one dispatch: an "RGBX" image, a Pad
// with a filter other than Nearest, whose contained size differs from the
// source, spans the canvas width at x offset 0 and fits the canvas height
// below its y offset. The geometry (x offset 0), or none.
std::optional<PadContainGeometry> resize_v_pad_rgbx_placement(const ImageOp& op, std::uint32_t width,
                                                              std::uint32_t height, ModeName mode);

}  // namespace mavrel::compute::pool_gpu
