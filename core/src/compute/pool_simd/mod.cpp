/*
 * Runs a chain of image operations over one input raster with the SIMD kernels, fusing
 * neighbouring operations where one pass can do the work of several. At each position SimdRun
 * tries its steps in a fixed order. A step returns 0 to pass, the number of operations it
 * consumed, or an error that ends the run. The steps share the current raster, the carried mode
 * name and the telemetry records: a step opens a record for each operation it takes, closes it
 * with the path that ran, then replaces the raster and advances the mode. A refusal is a distinct
 * kind of error, and with it the caller can learn how far the run got.
 */
#include "compute/pool_simd/mod.hpp"

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "compute/engine/output_mode.hpp"
#include "compute/engine/pipeline_fusions.hpp"
#include "compute/engine/registry.hpp"
#include "compute/engine/simd_accept.hpp"
#include "compute/pool_cpu/fused_multiply_screen.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "compute/pool_cpu/ops/operands.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_cpu/run_frame.hpp"
#include "compute/pool_cpu/ops/draw/executors.hpp"
#include "compute/pool_simd/in_place.hpp"
#include "compute/pool_simd/ops/draw.hpp"
#include "compute/pool_simd/ops/point.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"
#include "support/log.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using raster::DynamicImage;
using raster::DynamicTag;
using Mode = std::optional<std::string_view>;
using K = ImageOpKind;

// The one log record of a run.
std::string run_record(std::span<const ImageOp> ops, const DynamicImage& input) {
  // Two Transpose operations on a 640x480 input read: [SIMD] 2 op(s) 640x480: ["Transpose",
  // "Transpose"]. An empty list gives empty brackets.
  std::string text = "[SIMD] " + std::to_string(ops.size()) + " op(s) " + std::to_string(input.width()) + "x" +
                     std::to_string(input.height()) + ": [";
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    text += op_kind_name(ops[i].kind());
    text += '"';
  }
  text += "]";
  return text;
}

// The SIMD executor of a display name: ValueError "SIMD: unknown op {name}"
// without an entry, "SIMD: no native impl for {name}" without a SIMD slot,
// a copy of the error of a failed registry build.
CoreResult<SimdFn> simd_function(std::string_view name) {
  // Three outcomes are kept apart: a lookup error, a null entry for an unknown name, and an entry
  // without a SIMD function. The two ValueErrors made here are not refusals in the sense of
  // is_simd_refusal.
  auto entry = op_registry_lookup(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (*entry == nullptr) return std::unexpected(CoreError::ValueError("SIMD: unknown op " + std::string(name)));
  if ((*entry)->simd_fn == nullptr) {
    return std::unexpected(CoreError::ValueError("SIMD: no native impl for " + std::string(name)));
  }
  return (*entry)->simd_fn;
}

// The point-table tail's layouts: the four 8-bit storages with no mode or
// their own.
std::optional<std::size_t> tail_bands(const DynamicImage& image, Mode mode) {
  const auto c = layout_channels(LayoutSet::Plain, image.tag(), mode);
  if (!c) return std::nullopt;
  return *c;
}

// The state of a single run, built afresh for each call. Each step leaves the raster and mode as
// they were when it returns 0, so the next step sees the same position unchanged.
class SimdRun : pool_cpu::RunFrame {
 public:
  // The mode as given, as the CPU pipeline takes it.
  SimdRun(std::span<const ImageOp> ops, const DynamicImage& input, Mode mode) : RunFrame(ops, input, mode) {}

  // On a refusal, `progress` (when given) learns how far the run got; the
  // records finished before it keep their telemetry and resource counts.
  CoreResult<DynamicImage> run(pool_cpu::RunProgress* progress) {
    try {
      auto out = run_steps();
      if (!out) {
        // A step may return an error while its records are still open, so they are closed here
        // before the progress is taken.
        close_all("unsupported");
        // Only a refusal hands over progress. After another error, such as an operand that could
        // not be read, the caller's progress object stays as it was.
        if (progress != nullptr && is_simd_refusal(out.error())) {
          *progress = take_progress();
          // With nothing done there are no finished records whose counts need keeping.
          if (progress->done > 0) store_resource_record(counters_);
        }
      }
      return out;
    } catch (const std::bad_alloc&) {
      // Running out of memory counts as an error of its own, not as a refusal, so no progress is
      // reported.
      close_all("unsupported");
      return std::unexpected(CoreError::MemoryError(""));
    }
  }

 private:
  CoreResult<DynamicImage> run_steps() {
    // The order matters. support_check comes first because the fusing steps test only the
    // operations after position i themselves. The fusing steps precede in_place, which would
    // otherwise take the first operation of a run alone. registry_step is last because it never
    // passes: it consumes one operation or fails.
    auto ran = run_each<SimdRun>(*this, {&SimdRun::support_check, &SimdRun::multiply_screen, &SimdRun::transpose_run, &SimdRun::draw_run,
                                         &SimdRun::point_table_tail, &SimdRun::in_place, &SimdRun::registry_step});
    if (!ran) return std::unexpected(std::move(ran.error()));
    auto shaped = shape_result(take_result());
    // A shaping failure leaves before the resource record is stored, so on this path only a
    // complete run stores one.
    if (!shaped) return shaped;
    store_resource_record(counters_);
    return shaped;
  }

  // Notes the operation's name in the telemetry before building the error, whose kind and text
  // make is_simd_refusal true.
  std::unexpected<CoreError> refuse_at(const ImageOp& op) {
    record_unsupported_operation(op_kind_name(op.kind()));
    return std::unexpected(does_not_support(op.kind()));
  }

  // Every record first passes the support test; it consumes nothing.
  // Operands that draw from the effect generator are read before it, in
  // the order the CPU executor reads them.
  StepResult support_check(std::size_t i) {
    if (pool_cpu::reads_operand_that_draws(ops_[i])) {
      pool_cpu::read_operands_in_cpu_order(ops_[i], current().width(), current().height());
    }
    if (!simd_supports_op(current(), ops_[i], mode())) return refuse_at(ops_[i]);
    return 0;
  }

  // A Multiply followed by a Screen of the same operand, while no mode name
  // is carried: one pass.
  StepResult multiply_screen(std::size_t i) {
    if (mode_ || ops_[i].kind() != K::Multiply || i + 1 >= ops_.size() || ops_[i + 1].kind() != K::Screen) return 0;
    // The Screen is tested before the operands are compared, so an unsupported Screen ends the run
    // here with the Multiply not yet executed.
    if (!simd_supports_op(current(), ops_[i + 1], std::nullopt)) return refuse_at(ops_[i + 1]);
    const SharedImage& operand = ops_[i].get_if<ImageOp::Multiply>()->image;
    if (!same_operand_image(operand, ops_[i + 1].get_if<ImageOp::Screen>()->image)) return 0;
    auto pixels = operand->pixels();
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    const DynamicImage& cur = current();
    const std::uint64_t n = cur.as_bytes().size();
    const auto expected = support::checked_mul<std::uint64_t>(std::uint64_t{cur.width()} * cur.height(),
                                                              cur.channels());
    // The expected size counts one byte a sample, so storage with wider samples passes on to the
    // later steps. A 4x2 raster of three channels must hold exactly 24 bytes.
    if (cur.width() == 0 || !expected || *expected != n) return 0;
    auto fused = pool_cpu::fused_multiply_screen_image(cur, **pixels, "SIMD fused Chops buffer shape mismatch");
    if (!fused) return std::unexpected(std::move(fused.error()));
    // No record is open yet, so passing here leaves no trace in the telemetry.
    if (!*fused) return 0;
    open(ops_[i]);
    open(ops_[i + 1]);
    // Both records report the full byte count although one pass ran. For 90 bytes each gets 5
    // blocks of 16 and a tail of 10.
    for (int k = 0; k < 2; ++k) {
      add_vector_blocks(n / 16);
      add_scalar_tail(n % 16);
      close("vector");
    }
    accept(std::move(**fused));
    add_fused(2);
    mode_ = op_output_mode_with_operands(ops_[i + 1], std::nullopt);
    return 2;
  }

  // Replaces two or more consecutive transposes by the single one that equals their composition,
  // so the pixels move at most once.
  StepResult transpose_run(std::size_t i) {
    if (ops_[i].kind() != K::Transpose) return 0;
    std::size_t end = i + 1;
    while (end < ops_.size() && ops_[end].kind() == K::Transpose) ++end;
    const std::size_t len = end - i;
    if (len < 2) return 0;
    for (std::size_t j = i + 1; j < end; ++j) {
      if (!simd_supports_op(current(), ops_[j], mode())) return refuse_at(ops_[j]);
    }
    const std::uint8_t composite = compose_transpose_run(ops_.subspan(i, len));
    // The run cancels out, as a horizontal flip done twice does. The current raster is kept and no
    // kernel is called, but each operation still gets its record. A raster that fails validation
    // goes to the later steps instead.
    if (composite == TRANSPOSE_IDENTITY) {
      if (!raster::validate_buffer(current())) return 0;
      for (std::size_t j = i; j < end; ++j) {
        open(ops_[j]);
        close("scalar-control");
      }
      add_fused(len);
      return len;
    }
    auto fn = simd_function("Transpose");
    if (!fn) return std::unexpected(std::move(fn.error()));
    for (std::size_t j = i; j < end; ++j) open(ops_[j]);
    // The identity was handled above, so the code cast to a method here stands for a real movement
    // of pixels.
    auto r = (*fn)(current(), ImageOp(ImageOp::Transpose{static_cast<TransposeMethod>(composite)}), mode());
    if (!r) {
      close_n(len, "unsupported");
      return std::unexpected(std::move(r.error()));
    }
    close_n(len, "native-copy");
    accept(std::move(*r));
    add_fused(len);
    advance_mode(ops_[end - 1]);
    return len;
  }

  // A run of drawing records: one working copy painted by the CPU's draw
  // batch (as the CPU pipeline paints such a run), each record accepted
  // by its executor's test and reporting its own span counts.
  StepResult draw_run(std::size_t i) {
    // This range test relies on the drawing kinds being contiguous in the enumeration, from
    // DrawLine to DrawPoint.
    const auto is_draw = [](const ImageOp& op) { return op.kind() >= K::DrawLine && op.kind() <= K::DrawPoint; };
    if (!is_draw(ops_[i])) return 0;
    std::size_t end = i + 1;
    while (end < ops_.size() && is_draw(ops_[end])) ++end;
    const std::size_t len = end - i;
    if (len < 2) return 0;
    for (std::size_t j = i + 1; j < end; ++j) {
      if (!simd_supports_op(current(), ops_[j], mode())) return refuse_at(ops_[j]);
    }
    std::vector<DrawCounts> counts;
    auto r = simd_draw_records(current(), ops_.subspan(i, len), mode(), counts);
    if (!r) {
      // The records are opened only after painting, so on failure they are opened just to be
      // closed as unsupported.
      for (std::size_t j = i; j < end; ++j) open(ops_[j]);
      close_n(len, "unsupported");
      return std::unexpected(std::move(r.error()));
    }
    for (std::size_t j = i; j < end; ++j) {
      open(ops_[j]);
      // The counts must be reported between open and close to land on this operation's record. The
      // vector holds them in run order, starting at 0 for position i.
      report_draw_counts(counts[j - i]);
      close({});
    }
    accept(std::move(*r));
    add_fused(len);
    advance_mode(ops_[end - 1]);
    return len;
  }

  // Collapses all remaining operations into one table lookup when each maps a byte independently
  // of its neighbours. The run must reach the end of the chain, and a lone operation is left to
  // the later steps.
  StepResult point_table_tail(std::size_t i) {
    const DynamicImage& cur = current();
    const auto bands = tail_bands(cur, mode());
    if (!bands) return 0;
    const std::size_t len = ops_.size() - i;
    if (len < 2) return 0;
    std::vector<std::uint8_t> table = pool_cpu::identity_point_table(*bands);
    for (std::size_t j = i; j < ops_.size(); ++j) {
      // Each fold applies the next operation to the table's current entries: Invert and then
      // Posterize to 4 bits take entry 10 to 245 and then to 240. One operation that cannot fold
      // abandons the whole attempt, before any support test or record.
      if (!fold_point_op(ops_[j], table, *bands)) return 0;
    }
    for (std::size_t j = i + 1; j < ops_.size(); ++j) {
      if (!simd_supports_op(cur, ops_[j], mode())) return refuse_at(ops_[j]);
    }
    for (std::size_t j = i; j < ops_.size(); ++j) open(ops_[j]);
    auto out = simd_apply_point_lut(cur, mode(), table);
    if (!out) {
      // The direct lookup did not take this raster, so the same table runs as an Eval. The table
      // can be moved because nothing reads it afterwards.
      ImageOp eval(ImageOp::Eval{std::make_shared<const std::vector<std::uint8_t>>(std::move(table))});
      auto evaluated = simd_eval(cur, eval, mode());
      if (!evaluated) {
        close_n(len, "unsupported");
        return std::unexpected(std::move(evaluated.error()));
      }
      out = std::move(*evaluated);
    }
    close_n(len, "vector");
    accept(std::move(*out));
    add_fused(len);
    advance_mode(ops_.back());
    return len;
  }

  // Overwrites the samples of a raster the run owns, which saves allocating a new one. Without an
  // owned raster it passes, so the caller's input is not written to.
  StepResult in_place(std::size_t i) {
    if (!owned_ || !in_place_applies(*owned_, ops_[i], mode())) return 0;
    open(ops_[i]);
    auto applied = simd_apply_in_place(*owned_, ops_[i], mode());
    if (!applied) {
      close("unsupported");
      return std::unexpected(std::move(applied.error()));
    }
    // The record is already open at this point, so a declined operation becomes a refusal and does
    // not fall through to registry_step.
    if (!*applied) {
      close("unsupported");
      return std::unexpected(does_not_support(ops_[i].kind()));
    }
    // The path is left empty because the in-place step has already set it. No accept follows,
    // since the owned raster itself now holds the result.
    close({});
    advance_mode(ops_[i]);
    return 1;
  }

  // The fallback for a single operation. The function is looked up before the record is opened, so
  // a missing entry leaves no record behind.
  StepResult registry_step(std::size_t i) {
    auto fn = simd_function(op_kind_name(ops_[i].kind()));
    if (!fn) return std::unexpected(std::move(fn.error()));
    open(ops_[i]);
    auto r = (*fn)(current(), ops_[i], mode());
    if (!r) {
      close("unsupported");
      return std::unexpected(std::move(r.error()));
    }
    close({});
    accept(std::move(*r));
    advance_mode(ops_[i]);
    return 1;
  }

  // The result as a palette pipeline needs it: "P" as ImageLuma8, "PA" as
  // ImageLumaA8 (the first, and the alpha, channel of the RGBA form); a
  // pipeline with a Merge keeps what it made.
  CoreResult<DynamicImage> shape_result(DynamicImage result) const {
    for (const ImageOp& op : ops_) {
      if (op.kind() == K::Merge) return result;
    }
    if (!mode_ || (*mode_ != "P" && *mode_ != "PA")) return result;
    const bool pa = *mode_ == "PA";
    const std::uint64_t pixels = std::uint64_t{result.width()} * result.height();
    if (!pa && result.tag() == DynamicTag::ImageLuma8 && result.sample_count() == pixels) return result;
    if (pa && result.tag() == DynamicTag::ImageLumaA8) return result;
    const raster::Rgba8Buffer rgba = result.to_rgba8();
    const std::span<const std::uint8_t> src = rgba.as_bytes();
    const char* mismatch = pa ? "SIMD PA-mode buffer shape mismatch" : "SIMD P-mode buffer shape mismatch";
    const auto need = support::checked_mul<std::uint64_t>(pixels, 4);
    // This check covers the reads below, which go up to byte 4p + 3 of the last pixel.
    if (!need || src.size() < *need) return std::unexpected(CoreError::InternalError(mismatch));
    const std::size_t per_pixel = pa ? 2 : 1;
    // The storage starts uninitialised, so the loop has to write every element. For "PA", pixel 3
    // reads bytes 12 and 15 and writes elements 6 and 7.
    raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(pixels * per_pixel);
    for (std::uint64_t p = 0; p < pixels; ++p) {
      out[p * per_pixel] = src[4 * p];
      if (pa) out[2 * p + 1] = src[4 * p + 3];
    }
    return raster::raw_bytes_to_image(result.width(), result.height(), std::move(out), per_pixel, true);
  }

};

}  // namespace

CoreError does_not_support(ImageOpKind kind) {
  return CoreError::NotImplementedError("SIMD does not support " + std::string(op_kind_name(kind)) +
                                        " for the current image layout/mode");
}

// Both tests are needed: the shape mismatch errors also begin with "SIMD " but are InternalErrors,
// and a NotImplementedError with another prefix does not count.
bool is_simd_refusal(const CoreError& error) {
  return error.kind() == CoreError::Kind::NotImplementedError && error.message().starts_with("SIMD ");
}

// The progress pointer may be null. Otherwise it is written only when the run ends in a refusal.
CoreResult<DynamicImage> run_simd_pipeline(std::span<const ImageOp> ops, const DynamicImage& input, Mode mode,
                                           pool_cpu::RunProgress* progress) {
  support::log_with(LOG_TARGET, support::LogLevel::Debug, [&] { return run_record(ops, input); });
  return SimdRun(ops, input, mode).run(progress);
}

}  // namespace mavrel::compute::pool_simd
