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
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_simd/in_place.hpp"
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
using pool_cpu::record_buffer_conversion;

constexpr bool is_8bit_tag(DynamicTag tag) { return raster::sample_width(tag) == 1; }

// The one log record of a run.
std::string run_record(std::span<const ImageOp> ops, const DynamicImage& input) {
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

class SimdRun {
 public:
  SimdRun(std::span<const ImageOp> ops, const DynamicImage& input, Mode mode) : ops_(ops), input_(input) {
    // The mode as given, as the CPU pipeline takes it.
    if (mode) mode_ = std::string(*mode);
    const std::uint64_t bytes = input.as_bytes().size();
    counters_.host_buffer_count = bytes > 0 ? 1 : 0;
    counters_.host_buffer_bytes = bytes;
    counters_.peak_live_host_bytes = bytes;
  }

  CoreResult<DynamicImage> run() {
    try {
      auto out = run_steps();
      if (!out) close_all_unsupported();
      return out;
    } catch (const std::bad_alloc&) {
      close_all_unsupported();
      return std::unexpected(CoreError::MemoryError(""));
    }
  }

 private:
  // A step that does not apply consumes 0 records.
  using StepResult = CoreResult<std::size_t>;

  CoreResult<DynamicImage> run_steps() {
    std::size_t i = 0;
    while (i < ops_.size()) {
      if (!simd_supports_op(current(), ops_[i], mode())) return refuse_at(ops_[i]);
      std::size_t consumed = 0;
      for (StepResult (SimdRun::*step)(std::size_t) : {&SimdRun::multiply_screen, &SimdRun::transpose_run,
                                                        &SimdRun::point_table_tail, &SimdRun::in_place,
                                                        &SimdRun::registry_step}) {
        StepResult r = (this->*step)(i);
        if (!r) return std::unexpected(std::move(r.error()));
        consumed = *r;
        if (consumed > 0) break;
      }
      i += consumed;
    }

    DynamicImage result;
    if (owned_) {
      result = std::move(*owned_);
      owned_.reset();
    } else {
      // No operation, or every one an identity Transpose run: a copy.
      result = input_.clone();
      if (!ops_.empty()) {
        record_host_buffer(input_.as_bytes().size());
        record_buffer_conversion(counters_, input_.tag(), input_.sample_count(), result.tag(), result.sample_count());
      }
    }
    auto shaped = shape_result(std::move(result));
    if (!shaped) return shaped;
    store_resource_record(counters_);
    return shaped;
  }

  const DynamicImage& current() const { return owned_ ? *owned_ : input_; }
  Mode mode() const { return mode_ ? Mode(*mode_) : Mode(); }

  std::unexpected<CoreError> refuse_at(const ImageOp& op) {
    record_unsupported_operation(op_kind_name(op.kind()));
    return std::unexpected(does_not_support(op.kind()));
  }

  void open(const ImageOp& op) {
    push_route_span(op_kind_name(op.kind()));
    ++open_count_;
  }
  void close(std::string_view path = {}) {
    if (!path.empty()) set_operation_path(path);
    pop_route_span();
    --open_count_;
  }
  void close_n(std::size_t n, std::string_view path = {}) {
    for (std::size_t k = 0; k < n; ++k) close(path);
  }
  void close_all_unsupported() {
    while (open_count_ > 0) close("unsupported");
  }

  // Accounts `next` and makes it the current raster.
  void accept(DynamicImage next) {
    const DynamicImage& cur = current();
    record_buffer_conversion(counters_, cur.tag(), cur.sample_count(), next.tag(), next.sample_count());
    owned_ = std::move(next);
  }

  void advance_mode(const ImageOp& op) { mode_ = op_output_mode_with_operands(op, mode()); }

  void add_fused(std::size_t n) {
    counters_.fused_operation_count = support::saturating_add<std::uint64_t>(counters_.fused_operation_count, n);
  }

  // A Multiply followed by a Screen of the same operand, while no mode name
  // is carried: one pass.
  StepResult multiply_screen(std::size_t i) {
    if (mode_ || ops_[i].kind() != K::Multiply || i + 1 >= ops_.size() || ops_[i + 1].kind() != K::Screen) return 0;
    if (!simd_supports_op(current(), ops_[i + 1], std::nullopt)) return refuse_at(ops_[i + 1]);
    const SharedImage& operand = ops_[i].get_if<ImageOp::Multiply>()->image;
    if (!same_operand_image(operand, ops_[i + 1].get_if<ImageOp::Screen>()->image)) return 0;
    auto pixels = operand->pixels();
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    const DynamicImage& cur = current();
    const std::uint64_t n = cur.as_bytes().size();
    const auto expected = support::checked_mul<std::uint64_t>(std::uint64_t{cur.width()} * cur.height(),
                                                              cur.channels());
    if (cur.width() == 0 || !expected || *expected != n) return 0;
    auto fused = pool_cpu::fused_multiply_screen_image(cur, **pixels, "SIMD fused Chops buffer shape mismatch");
    if (!fused) return std::unexpected(std::move(fused.error()));
    if (!*fused) return 0;
    open(ops_[i]);
    open(ops_[i + 1]);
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

  StepResult point_table_tail(std::size_t i) {
    const DynamicImage& cur = current();
    const auto bands = tail_bands(cur, mode());
    if (!bands) return 0;
    const std::size_t len = ops_.size() - i;
    if (len < 2) return 0;
    std::vector<std::uint8_t> table = pool_cpu::identity_point_table(*bands);
    for (std::size_t j = i; j < ops_.size(); ++j) {
      if (!fold_point_op(ops_[j], table, *bands)) return 0;
    }
    for (std::size_t j = i + 1; j < ops_.size(); ++j) {
      if (!simd_supports_op(cur, ops_[j], mode())) return refuse_at(ops_[j]);
    }
    for (std::size_t j = i; j < ops_.size(); ++j) open(ops_[j]);
    auto out = simd_apply_point_lut(cur, mode(), table);
    if (!out) {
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

  StepResult in_place(std::size_t i) {
    if (!owned_ || !in_place_applies(*owned_, ops_[i], mode())) return 0;
    open(ops_[i]);
    auto applied = simd_apply_in_place(*owned_, ops_[i], mode());
    if (!applied) {
      close("unsupported");
      return std::unexpected(std::move(applied.error()));
    }
    if (!*applied) {
      close("unsupported");
      return std::unexpected(does_not_support(ops_[i].kind()));
    }
    close();
    advance_mode(ops_[i]);
    return 1;
  }

  StepResult registry_step(std::size_t i) {
    auto fn = simd_function(op_kind_name(ops_[i].kind()));
    if (!fn) return std::unexpected(std::move(fn.error()));
    open(ops_[i]);
    auto r = (*fn)(current(), ops_[i], mode());
    if (!r) {
      close("unsupported");
      return std::unexpected(std::move(r.error()));
    }
    close();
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
    if (!need || src.size() < *need) return std::unexpected(CoreError::InternalError(mismatch));
    const std::size_t per_pixel = pa ? 2 : 1;
    raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(pixels * per_pixel);
    for (std::uint64_t p = 0; p < pixels; ++p) {
      out[p * per_pixel] = src[4 * p];
      if (pa) out[2 * p + 1] = src[4 * p + 3];
    }
    return raster::raw_bytes_to_image(result.width(), result.height(), std::move(out), per_pixel, true);
  }

  std::span<const ImageOp> ops_;
  const DynamicImage& input_;
  std::optional<std::string> mode_;
  std::optional<DynamicImage> owned_;  // the latest result; the input is never written
  PipelineResourceCounters counters_;
  std::size_t open_count_ = 0;  // telemetry entries opened and not closed yet
};

}  // namespace

CoreError does_not_support(ImageOpKind kind) {
  return CoreError::NotImplementedError("SIMD does not support " + std::string(op_kind_name(kind)) +
                                        " for the current image layout/mode");
}

bool is_simd_refusal(const CoreError& error) {
  return error.kind() == CoreError::Kind::NotImplementedError && error.message().starts_with("SIMD ");
}

CoreResult<DynamicImage> run_simd_pipeline(std::span<const ImageOp> ops, const DynamicImage& input, Mode mode) {
  support::log_with(LOG_TARGET, support::LogLevel::Debug, [&] { return run_record(ops, input); });
  return SimdRun(ops, input, mode).run();
}

}  // namespace mavrel::compute::pool_simd
