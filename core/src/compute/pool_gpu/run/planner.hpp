#pragma once
// The batch planner: turns the operations of one GPU batch into a plan of
// steps, one per operation, each with its program compiled through the
// pipeline cache, its input and output size, its parameter block placed in
// the batch parameter buffer and its auxiliary data (second image, mask,
// coefficient tables, host geometry, 256-entry table) placed in the batch
// buffers of the working set. The planner dispatches nothing; it writes the
// batch buffers through the queue, once per kind, after every refusal check.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/plan/arenas.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"
#include "compute/pool_gpu/plan/batch_admissions.hpp"
#include "compute/pool_gpu/plan/native_plans.hpp"
#include "compute/pool_gpu/plan/params.hpp"
#include "compute/pool_gpu/runtime/buffers.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

struct GpuContext;

// A range in one of the batch buffers; absent binds the whole working
// buffer of that kind instead.
struct AuxRange {
  bool present = false;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const AuxRange&, const AuxRange&) = default;
};

// The horizontal and vertical coefficient tables of a resize step inside
// the batch's second-image buffer (bytes).
struct ResizeCoefficientRanges {
  bool present = false;
  std::uint64_t h_offset = 0;
  std::uint64_t h_size = 0;
  std::uint64_t v_offset = 0;
  std::uint64_t v_size = 0;
  friend bool operator==(const ResizeCoefficientRanges&, const ResizeCoefficientRanges&) = default;
};

// The linear dispatch of a single Expand on the native byte layout.
struct ExpandDispatch {
  std::uint64_t padded_bytes = 0;
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
  std::uint32_t x_times_16 = 0;
  std::uint32_t words = 0;
  friend bool operator==(const ExpandDispatch&, const ExpandDispatch&) = default;
};

struct StepSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const StepSize&, const StepSize&) = default;
};

// ResizeBoxed: the source rows the vertical pass reads.
struct ResizeBand {
  bool present = false;
  std::uint32_t start = 0;
  std::uint32_t rows = 0;
  friend bool operator==(const ResizeBand&, const ResizeBand&) = default;
};

// Pad: the size of the resized source inside the canvas.
struct PadContainedSize {
  bool present = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PadContainedSize&, const PadContainedSize&) = default;
};

struct GpuBatchPlan {
  std::optional<ExpandDispatch> expand_dispatch;
  std::optional<NativeTransformLPlan> transform_l_plan;
  std::optional<PackedResizePlan> cover_plan;
  std::vector<ArenaRange> step_params;
  std::vector<AuxRange> step_img2;
  std::vector<ResizeCoefficientRanges> step_resize_coefficients;
  std::vector<AuxRange> step_img3;
  std::vector<AuxRange> step_lut;
  PackedDispatchPlan packed_rgb_plan;  // shape Refused: none
  PackedDispatchPlan packed_la_plan;
  // The working set whose buffers the steps bind (owned by the caller), and
  // which of its three optional batch buffers hold data of this plan.
  GpuWorkingBuffers* buffers = nullptr;
  bool has_batch_img2 = false;
  bool has_batch_img3 = false;
  bool has_batch_lut = false;
  std::vector<StepSize> step_input_sizes;
  std::vector<std::uint32_t> step_input_codes;  // the transport code each step reads
  std::vector<StepSize> step_output_sizes;
  std::vector<ResizeBand> step_resize_band;
  std::vector<PadContainedSize> step_pad_contained_sizes;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint64_t generated_aux_bytes = 0;  // img2, img3 and table words the planner appended, × 4
  std::uint64_t params_bytes = 0;         // parameter words × 4
};

// Plans `ops` (auxiliary inputs one per operation) on an input of width ×
// height with transport `mode_code` and the optional mode name. Every
// refusal returns before the batch buffers are written; errors are the
// planner's fixed texts and those of the pipeline cache, the image model,
// and the table and coefficient builders.
CoreResult<GpuBatchPlan> plan_gpu_batch(GpuContext& ctx, std::span<const ImageOp> ops,
                                        std::span<const GpuAuxInputs> aux, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t mode_code, ModeName mode, const NativeLayoutAdmissions& admissions,
                                        const std::optional<PackedResizePlan>& cover_plan,
                                        GpuWorkingBuffers& working, const GpuBatchArenas& arenas);

// The default control word (1 true, 0 false) of the resize-family blocks:
// false when `filter_not_nearest` is clear; by name "LA" and "RGBA" true, the
// other known names false; otherwise by code, true for LA (1) and RGBA (3).
bool has_straight_alpha(std::uint32_t mode_code, ModeName mode, bool filter_not_nearest);

// The fill word of a Pad block (0 for every other operation): its colour's
// four bytes; without a colour transparent black on the modes with alpha,
// RGBX and CMYK (codes 1 and 3 without a name), 0 for "I" and "F", opaque
// black 0xff000000 otherwise.
std::uint32_t pad_fill_word(const ImageOp& op, ModeName mode, std::uint32_t mode_code);

// The planner's texts that other paths share.
CoreError aux_count_mismatch_error();  // "GPU operation and auxiliary-image counts differ"

}  // namespace mavrel::compute::pool_gpu
