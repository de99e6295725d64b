/*
 * Runs a list of image ops on the CPU, replacing some runs of neighbouring ops by a single pass.
 * CpuRun hands its step methods to run_each; a step gets the index of the next op and returns how
 * many ops it consumed, 0 to decline, or an error. The steps share the current image and mode held
 * by the run frame: a step opens its ops, computes, closes them, and only then tests the result
 * and passes it to accept. Ops that execute here, fused or single, mostly go through run_cpu_op,
 * which finds the implementation in the op registry.
 */
#include "compute/pool_cpu/pipeline.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "compute/engine/output_mode.hpp"
#include "compute/engine/pipeline_fusions.hpp"
#include "compute/pool_cpu/ops/frame.hpp"
#include "compute/pool_cpu/fused_multiply_screen.hpp"
#include "compute/pool_cpu/ops/draw/executors.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "compute/pool_cpu/ops/operands.hpp"
#include "compute/pool_cpu/run_frame.hpp"
#include "compute/engine/registry.hpp"
#include "image/image.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu {

namespace {

using raster::DynamicImage;
using raster::DynamicTag;
using Mode = std::optional<std::string_view>;

// ---------------------------------------------------------------------------
// Pieces of the patterns

constexpr bool is_draw_kind(ImageOpKind kind) {
  // Relies on the enum order: every kind declared from DrawLine to DrawPoint counts as a draw op,
  // so a kind inserted between them would join draw batches.
  return kind >= ImageOpKind::DrawLine && kind <= ImageOpKind::DrawPoint;
}

// The mode an 8-bit storage implies.
constexpr std::string_view own_mode_name(DynamicTag tag) {
  switch (tag) {
    case DynamicTag::ImageLuma8:
      return "L";
    case DynamicTag::ImageLumaA8:
      return "LA";
    case DynamicTag::ImageRgb8:
      return "RGB";
    case DynamicTag::ImageRgba8:
      return "RGBA";
    default:
      return {};
  }
}

// Saturates at the 64-bit maximum, so an oversized product cannot wrap round to a small count.
std::uint64_t byte_len(DynamicTag tag, std::size_t samples) {
  return support::saturating_mul<std::uint64_t>(samples, raster::sample_width(tag));
}

// ---------------------------------------------------------------------------
// One run

class CpuRun : RunFrame {
 public:
  // Records whether the caller passed a mode before any step can advance mode_.
  CpuRun(std::span<const ImageOp> ops, const DynamicImage& input, Mode mode)
      : RunFrame(ops, input, mode), called_with_mode_(mode.has_value()) {}

  // An allocation failure can leave a step between its open and close calls, so close_all ends
  // what is still open before the exception becomes a MemoryError.
  CoreResult<DynamicImage> run() {
    try {
      return run_steps();
    } catch (const std::bad_alloc&) {
      close_all("cpu");
      return std::unexpected(CoreError::MemoryError(""));
    }
  }

 private:
  CoreResult<DynamicImage> run_steps() {
    // With no ops the caller still gets an image of its own, and the counters are still stored.
    if (ops_.empty()) {
      DynamicImage copy = input_.clone();
      store_resource_record(counters_);
      return copy;
    }
    // single_op stands last because it takes any op and never declines; the others return 0 where
    // their pattern does not match.
    auto ran = run_each<CpuRun>(*this, {&CpuRun::transpose_run, &CpuRun::draw_run, &CpuRun::multiply_screen,
                                        &CpuRun::point_table_tail, &CpuRun::single_op});
    if (!ran) return std::unexpected(std::move(ran.error()));
    DynamicImage result = take_result();
    store_resource_record(counters_);
    return result;
  }

  void close() { RunFrame::close("cpu"); }
  void close_n(std::size_t n) { RunFrame::close_n(n, "cpu"); }

  StepResult transpose_run(std::size_t i) {
    if (ops_[i].kind() != ImageOpKind::Transpose) return 0;
    std::size_t end = i + 1;
    while (end < ops_.size() && ops_[end].kind() == ImageOpKind::Transpose) ++end;
    const std::size_t len = end - i;
    if (len < 2) return 0;

    const std::uint8_t composite = compose_transpose_run(ops_.subspan(i, len));

    // The ops cancel out, so the current image stays in place without a copy. A buffer that fails
    // validation is declined instead, before any op is opened.
    if (composite == TRANSPOSE_IDENTITY) {
      if (!raster::validate_buffer(current())) return 0;
      for (std::size_t j = i; j < end; ++j) {
        open(ops_[j]);
        close();
      }
      add_fused(len);
      return len;
    }

    for (std::size_t j = i; j < end; ++j) open(ops_[j]);
    // Past the identity case, the composite code must be a valid TransposeMethod value, since it
    // is cast straight to one.
    auto r = run_cpu_op(ImageOp(ImageOp::Transpose{static_cast<TransposeMethod>(composite)}), current(), mode());
    close_n(len);
    if (!r) return std::unexpected(std::move(r.error()));
    accept(std::move(*r));
    add_fused(len);
    return len;
  }

  // Two or more neighbouring draw ops go to draw_batch as one span, with the mode in force before
  // the first; the mode advances over them only after the batch succeeds.
  StepResult draw_run(std::size_t i) {
    if (!is_draw_kind(ops_[i].kind())) return 0;
    std::size_t end = i + 1;
    while (end < ops_.size() && is_draw_kind(ops_[end].kind())) ++end;
    const std::size_t len = end - i;
    if (len < 2) return 0;

    for (std::size_t j = i; j < end; ++j) open(ops_[j]);
    auto r = draw_batch(current(), ops_.subspan(i, len), mode());
    close_n(len);
    if (!r) return std::unexpected(std::move(r.error()));
    accept(std::move(*r));
    for (std::size_t j = i; j < end; ++j) advance_mode(ops_[j]);
    return len;
  }

  StepResult multiply_screen(std::size_t i) {
    if (ops_[i].kind() != ImageOpKind::Multiply || i + 1 >= ops_.size() ||
        ops_[i + 1].kind() != ImageOpKind::Screen) {
      return 0;
    }
    if (called_with_mode_ || mode_) return 0;
    const SharedImage& operand = ops_[i].get_if<ImageOp::Multiply>()->image;
    // The fused kernel receives one operand buffer, so both ops must refer to the same image.
    if (!same_operand_image(operand, ops_[i + 1].get_if<ImageOp::Screen>()->image)) return 0;

    auto b = materialize_pixel_buffer(*operand);
    if (!b) return std::unexpected(std::move(b.error()));
    const DynamicImage& cur = current();
    // A mismatch in tag or size declines without an error, leaving both ops to be run singly.
    if (!is_8bit(cur.tag()) || b->tag() != cur.tag() || b->width() != cur.width() || b->height() != cur.height()) {
      return 0;
    }

    open(ops_[i]);
    open(ops_[i + 1]);
    auto fused = fused_multiply_screen_image(cur, *b, "fused Chops buffer shape mismatch");
    close_n(2);
    if (!fused) return std::unexpected(std::move(fused.error()));
    accept(std::move(**fused));
    add_fused(2);
    advance_mode(ops_[i]);
    advance_mode(ops_[i + 1]);
    return 2;
  }

  // Folds point ops into one lookup table, in two cases: a run of at least two Inverts anywhere,
  // or else the whole rest of the list. `cur` refers to the current image, so its last use must
  // come before accept.
  StepResult point_table_tail(std::size_t i) {
    const DynamicImage& cur = current();
    if (!is_8bit(cur.tag())) return 0;
    if (mode_ && *mode_ != own_mode_name(cur.tag())) return 0;
    const std::size_t bands = cur.channels();

    std::size_t inverts = 0;
    while (i + inverts < ops_.size() && ops_[i + inverts].kind() == ImageOpKind::Invert) ++inverts;

    std::vector<std::uint8_t> table = identity_point_table(bands);
    std::size_t covered = 0;
    // Pairs of Inverts cancel, as 255 − (255 − v) = v, so only an odd count changes the table:
    // three turn 10 into 245. Ops after the Inverts are left for later steps.
    if (inverts >= 2) {
      covered = inverts;
      if (inverts % 2 == 1) {
        for (auto& v : table) v = static_cast<std::uint8_t>(255 - v);
      }
    } else {
      for (std::size_t j = i; j < ops_.size(); ++j) {
        // One op that cannot be folded abandons the whole tail; the partly folded table is local
        // and nothing has been opened yet.
        if (!fold_point_op(ops_[j], table, bands)) return 0;
      }
      covered = ops_.size() - i;
      if (covered < 2) return 0;
    }

    for (std::size_t j = i; j < i + covered; ++j) open(ops_[j]);
    CoreResult<DynamicImage> r = [&]() -> CoreResult<DynamicImage> {
      // Accept needs an image to take over, so an identity table yields a clone and skips the
      // lookup pass.
      if (is_identity_point_table(table)) return cur.clone();
      auto lut = std::make_shared<const std::vector<std::uint8_t>>(std::move(table));
      return run_cpu_op(ImageOp(ImageOp::Eval{std::move(lut)}), cur, mode());
    }();
    close_n(covered);
    if (!r) return std::unexpected(std::move(r.error()));
    accept(std::move(*r));
    add_fused(covered);
    // The mode advances over the original ops, not over the Eval that stood in for them.
    for (std::size_t j = i; j < i + covered; ++j) advance_mode(ops_[j]);
    return covered;
  }

  StepResult single_op(std::size_t i) {
    open(ops_[i]);
    auto r = run_cpu_op(ops_[i], current(), mode());
    close();
    if (!r) return std::unexpected(std::move(r.error()));
    accept(std::move(*r));
    advance_mode(ops_[i]);
    return 1;
  }

  const bool called_with_mode_;
};

}  // namespace

CoreResult<DynamicImage> run_cpu_pipeline(std::span<const ImageOp> ops, const DynamicImage& input, Mode mode) {
  return CpuRun(ops, input, mode).run();
}

// Three failures stay distinct: a failed lookup passes on its own error, a null entry is an
// unknown op, and an entry without cpu_fn has no CPU implementation. The fused steps also come
// here with Transpose and Eval ops they build, so those need CPU entries too.
CoreResult<DynamicImage> run_cpu_op(const ImageOp& op, const DynamicImage& raster, Mode mode) {
  const std::string_view name = op_kind_name(op.kind());
  auto entry = op_registry_lookup(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (*entry == nullptr) return std::unexpected(CoreError::ValueError("CPU: unknown op " + std::string(name)));
  if ((*entry)->cpu_fn == nullptr) return std::unexpected(CoreError::ValueError("CPU: no impl for " + std::string(name)));
  return (*entry)->cpu_fn(raster, op, mode);
}

// Source and result are counted as live together: 30000 bytes converted to 10000 add 10000 to the
// host bytes and raise the peak to at least 40000. The buffer is counted even when the tags are
// equal; only a change of tag counts as a mode conversion.
void record_buffer_conversion(PipelineResourceCounters& counters, DynamicTag source, std::size_t source_samples,
                              DynamicTag result, std::size_t result_samples) {
  const std::uint64_t source_bytes = byte_len(source, source_samples);
  const std::uint64_t result_bytes = byte_len(result, result_samples);
  counters.host_buffer_count = support::saturating_add<std::uint64_t>(counters.host_buffer_count, 1);
  counters.host_buffer_bytes = support::saturating_add(counters.host_buffer_bytes, result_bytes);
  counters.peak_live_host_bytes =
      std::max(counters.peak_live_host_bytes, support::saturating_add(source_bytes, result_bytes));
  const bool changed = source != result;
  add_mode_conversions(changed ? 1 : 0);
  if (changed) counters.mode_conversion_count = support::saturating_add<std::uint64_t>(counters.mode_conversion_count, 1);
}

}  // namespace mavrel::compute::pool_cpu
