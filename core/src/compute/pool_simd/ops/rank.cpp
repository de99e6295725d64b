/*
 * Runs the median, maximum, minimum and rank filters for the SIMD back end, or refuses the image
 * so that another back end can take it. The four public executors differ only in the kind and CPU
 * executor they pass to rk_run. That function turns the kind into a kernel and a rank, has
 * rk_verdict judge layout, window and byte length, and then tries the copy shortcuts before any
 * filtering. The pixels themselves are computed by the pool_cpu filters, while this code records
 * the path label and the block counts. simd_supports_rank asks the same two decision functions
 * without running anything.
 */
#include "compute/pool_simd/ops/rank.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "compute/kernel_telemetry.hpp"
#include "compute/pool_cpu/ops/filter_support.hpp"
#include "compute/pool_cpu/ops/rank.hpp"
#include "compute/pool_simd/ops/filter.hpp"
#include "compute/telemetry.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using K = ImageOpKind;

// The kernel an executor hands the image to.
enum class RankWay : std::uint8_t { Float, Extreme, Select };

// Why a window is not run: refused (the CPU back end runs it) or an error
// of the executor's own.
enum class RankVerdict : std::uint8_t { Run, Refuse, RowOverflow, DimsOverflow, ShapeMismatch };

struct RankRequest {
  // Chosen by kind first, then overridden by mode "F".
  RankWay way = RankWay::Select;
  // Kept in 64 bits so that the comparison with n = size² is made before any narrowing; rk_run
  // casts it to 32 bits only after the verdict.
  std::uint64_t rank = 0;
};

// Kinds without a window size give 0, which is even and so is refused by every branch of
// rk_verdict.
std::uint32_t rk_size(const ImageOp& op) {
  if (const auto* p = op.get_if<ImageOp::MedianFilter>()) return p->size;
  if (const auto* p = op.get_if<ImageOp::MaxFilter>()) return p->size;
  if (const auto* p = op.get_if<ImageOp::MinFilter>()) return p->size;
  if (const auto* p = op.get_if<ImageOp::RankFilter>()) return p->size;
  return 0;
}

bool rk_mode_is_f(ModeName mode) { return mode && *mode == "F"; }

// The kernel and the rank of the window for the kind: the median floor(n /
// 2), the maximum n − 1 (0 for size 0), the minimum 0, n = size² taken in 64
// bits (a window beyond 32 bits gets ranks no kernel takes).
RankRequest rk_request(ImageOpKind kind, std::uint32_t size, std::uint32_t rank, ModeName mode) {
  // Widening before the multiplication matters: size 65,536 gives 4,294,967,296 here, where a
  // 32-bit product would wrap to 0.
  const std::uint64_t n = std::uint64_t{size} * size;
  const bool wide = n > 0xFFFF'FFFFu;
  RankRequest r;
  switch (kind) {
    case K::MedianFilter:
      // Size 3 gives n = 9 and rank 4, the fifth smallest of the nine samples.
      r = {RankWay::Select, wide ? 2'147'483'647u : n / 2};
      break;
    case K::MaxFilter:
      // The test for n == 0 keeps the unsigned n − 1 from wrapping; size 3 gives rank 8.
      r = {RankWay::Extreme, wide ? 4'294'967'294u : (n == 0 ? 0 : n - 1)};
      break;
    case K::MinFilter:
      r = {RankWay::Extreme, 0};
      break;
    default:
      r = {RankWay::Select, rank};
      break;
  }
  // Only the kernel changes, the rank stays. A 3 × 3 maximum in mode "F" is therefore a selection
  // of rank 8, not a run of the extreme kernel.
  if (rk_mode_is_f(mode)) r.way = RankWay::Float;
  return r;
}

// Decides without touching pixels, so that rk_run and simd_supports_rank share one answer. The
// checks depend on the kernel: the float branch folds every failure into a refusal, while the
// other two report overflow and a wrong byte length as errors of their own.
RankVerdict rk_verdict(ImageOpKind kind, const RankRequest& r, DynamicTag tag, ModeName mode, std::uint32_t width,
                       std::uint32_t height, std::uint64_t bytes, std::uint32_t size) {
  const std::uint64_t n = std::uint64_t{size} * size;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  switch (r.way) {
    case RankWay::Float: {
      // The pixel limit keeps 4 × pixels at or below 4,294,967,292, which still fits 32 bits. Odd
      // sizes below 10 leave 1 to 9, so n is at least 1 here.
      const bool ok = tag == DynamicTag::ImageRgba8 && size % 2 == 1 && size < 10 && r.rank < n && width >= 1 &&
                      height >= 1 && pixels <= 1'073'741'823u && bytes == 4 * pixels;
      return ok ? RankVerdict::Run : RankVerdict::Refuse;
    }
    case RankWay::Extreme: {
      const auto c = filter_layout_channels(tag, mode);
      if (!c || size % 2 == 0 || width == 0 || height == 0) return RankVerdict::Refuse;
      // The CPU filter takes the window's last rank in 32 bits: beyond that
      // it is the CPU's to answer.
      if (kind == K::MaxFilter && n > 0xFFFF'FFFFu) return RankVerdict::Refuse;
      const auto total = frame_bytes(width, height, *c);
      if (!total) return RankVerdict::DimsOverflow;
      return *total == bytes ? RankVerdict::Run : RankVerdict::ShapeMismatch;
    }
    case RankWay::Select: {
      const auto c = filter_layout_channels(tag, mode);
      // The mask ignores bits 1 to 3, so the result is 1 exactly for the odd sizes 1 to 15: size
      // 15 passes, 16 leaves 16 and 17 leaves 17. The largest window is then 15² = 225.
      if (!c || (size & ~14u) != 1 || n > 225 || r.rank >= n || width == 0 || height == 0) {
        return RankVerdict::Refuse;
      }
      // The row is multiplied out on its own first, so that a row too long and an image too large
      // end in different errors.
      const auto row = support::checked_mul<std::uint64_t>(width, *c);
      if (!row) return RankVerdict::RowOverflow;
      const auto total = support::checked_mul<std::uint64_t>(*row, height);
      if (!total) return RankVerdict::DimsOverflow;
      return *total == bytes ? RankVerdict::Run : RankVerdict::ShapeMismatch;
    }
  }
  return RankVerdict::Refuse;
}

// The message follows the kernel, not the kind: a maximum refused in mode "F" gets the
// MedianFilter/RankFilter text.
CoreError rk_refusal(const RankRequest& r, ImageOpKind kind) {
  if (r.way == RankWay::Extreme) return unsupported(kind);
  return CoreError::NotImplementedError(
      "SIMD MedianFilter/RankFilter is unsupported for the validated image layout/parameters");
}

// Every 32-bit word of the samples equal to the first.
bool rk_uniform_words(std::span<const std::uint8_t> bytes) {
  // Fewer than four bytes hold no word to compare, so the answer is false rather than trivially
  // true.
  if (bytes.size() < 4) return false;
  for (std::size_t i = 4; i + 4 <= bytes.size(); i += 4) {
    // Bits are compared, not float values: equal NaN patterns match, while 0.0 and -0.0 differ.
    if (std::memcmp(bytes.data(), bytes.data() + i, 4) != 0) return false;
  }
  return true;
}

ExecutorResult rk_run(const DynamicImage& image, const ImageOp& op, ModeName mode, ImageOpKind kind,
                      pool_cpu::CpuExecutor cpu) {
  // Must come first: the RankFilter payload below is dereferenced without a null check.
  if (auto e = pool_cpu::check_kind(op, kind)) return std::unexpected(std::move(*e));
  const std::uint32_t size = rk_size(op);
  const std::uint32_t payload_rank = kind == K::RankFilter ? op.get_if<ImageOp::RankFilter>()->rank : 0;
  const RankRequest r = rk_request(kind, size, payload_rank, mode);
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  switch (rk_verdict(kind, r, image.tag(), mode, w, h, byte_length(image), size)) {
    case RankVerdict::Run: break;
    case RankVerdict::Refuse: return std::unexpected(rk_refusal(r, kind));
    case RankVerdict::RowOverflow: return std::unexpected(CoreError::ValueError("SIMD rank-filter row overflow"));
    case RankVerdict::DimsOverflow:
      return std::unexpected(CoreError::ValueError("SIMD rank-filter dimensions overflow"));
    case RankVerdict::ShapeMismatch:
      return std::unexpected(CoreError::InternalError("SIMD rank-filter source buffer shape mismatch"));
  }

  if (r.way == RankWay::Float) {
    // A 1 × 1 window skips this shortcut and goes through the kernel, so its path label differs
    // from that of larger windows.
    if (std::uint64_t{size} * size > 1 && rk_uniform_words(image.as_bytes())) {
      set_operation_path("native-identity");
      return image.clone();
    }
    std::optional<support::SimdTier> tier;
    auto out = pool_cpu::rank_filter_impl(image, size, static_cast<std::uint32_t>(r.rank), mode, &tier);
    if (!out) return out;
    // The tier may come back unset, and the run is then reported as scalar.
    report_kernel(tier.value_or(support::SimdTier::Scalar),
                  {.vector_blocks = saturating_product(h, ceil_div(w, 8)), .scalar_elements = saturating_product(h, w)});
    return out;
  }

  // Dereferenced without a test because the verdict Run already required a channel count for both
  // remaining kernels.
  const std::uint32_t c = *filter_layout_channels(image.tag(), mode);
  const bool copy = pool_cpu::filter_support::image_is_uniform(image, c, 4096) ||
                    (r.way == RankWay::Extreme && pool_cpu::filter_support::is_small_zero_image(image, c));
  if (copy) {
    auto same = simd_native_copy(image, mode);
    // A copy that cannot be made becomes a refusal, with the same error as one from the verdict.
    if (!same) return std::unexpected(rk_refusal(r, kind));
    return std::move(*same);
  }
  // Blocks are counted per row and band: a 20 × 10 RGB image gives 10 × 3 × 2 = 60.
  const std::uint64_t blocks = saturating_product(saturating_product(h, c), ceil_div(w, 16));
  if (r.way == RankWay::Select) {
    // The 3 x 3 median runs on its twins, whose record names the one that
    // ran; the CPU filter's other strategies keep the plain record.
    std::optional<support::SimdTier> tier;
    auto out = pool_cpu::rank_filter_impl(image, size, static_cast<std::uint32_t>(r.rank), mode, &tier);
    if (!out) return out;
    if (tier) {
      report_kernel(*tier, {.vector_blocks = blocks, .scalar_elements = saturating_product(saturating_product(h, w), c)});
      return out;
    }
    set_operation_path("vector");
    add_vector_blocks(blocks);
    add_scalar_tail(0);
    return out;
  }
  auto out = cpu(image, op, mode);
  if (!out) return out;
  set_operation_path("vector");
  // Doubled for the two passes of the extreme filters.
  add_vector_blocks(saturating_product(blocks, 2));
  add_scalar_tail(0);
  return out;
}

}  // namespace

ExecutorResult simd_median_filter(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return rk_run(image, op, mode, K::MedianFilter, pool_cpu::op_filter_median_filter);
}
ExecutorResult simd_max_filter(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return rk_run(image, op, mode, K::MaxFilter, pool_cpu::op_filter_max_filter);
}
ExecutorResult simd_min_filter(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return rk_run(image, op, mode, K::MinFilter, pool_cpu::op_filter_min_filter);
}
ExecutorResult simd_rank_filter(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return rk_run(image, op, mode, K::RankFilter, pool_cpu::op_filter_rank_filter);
}

// The rank argument counts only for RankFilter; for the other three kinds rk_request derives it
// from the size.
bool simd_supports_rank(ImageOpKind kind, DynamicTag tag, ModeName mode, std::uint32_t width, std::uint32_t height,
                        std::uint64_t bytes, std::uint32_t size, std::uint32_t rank) {
  const RankRequest r = rk_request(kind, size, rank, mode);
  return rk_verdict(kind, r, tag, mode, width, height, bytes, size) == RankVerdict::Run;
}

}  // namespace mavrel::compute::pool_simd
