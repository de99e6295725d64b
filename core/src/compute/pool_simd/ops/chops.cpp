/*
 * Gates channel operations for the SIMD pool, hands the pixel work to pool_cpu functions and then
 * records how that work is counted. The two-image entry points pass their kind, CPU function or
 * table, and comparison rule to two_image, blend_pair or add_subtract. Those helpers check the
 * record's kind, fetch the operand, compare both rasters through pair_layout and confirm the
 * output size with result_fits. Constant and Duplicate do their own checks on a single image.
 * Telemetry is written after the CPU call succeeds, so a failed operation passes its error on
 * without reporting counts here.
 */
#include "compute/pool_simd/ops/chops.hpp"

#include <cmath>
#include <utility>

#include "compute/kernel_telemetry.hpp"
#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/chops.hpp"
#include "compute/pool_cpu/ops/chops_blend.hpp"
#include "compute/pool_cpu/ops/chops_single.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using K = ImageOpKind;

// The operand image of a channel operation's record.
const SharedImage* operand_of(const ImageOp& op) {
  // The returned pointer refers into the record itself, so it is valid only while op is alive.
  return std::visit(
      [](const auto& p) -> const SharedImage* {
        // The test runs at compile time for each payload type, so a record type with an image
        // member is picked up without being listed here.
        if constexpr (requires { p.image; }) {
          return &p.image;
        } else {
          return nullptr;
        }
      },
      op.payload());
}

// How a kernel compares the two rasters before it runs.
enum class PairRule : std::uint8_t {
  // The 32-bit limit matters for large rasters: 40,000 × 30,000 pixels fit, but times 4 channels
  // gives 4,800,000,000, which overflows and is turned down, while Product still compares it in 64
  // bits.
  Bytes,    // equal lengths n, n a multiple of c, w × h and w × h × c within 32 bits and equal to n
  Product,  // w × h × c (64 bits) equal to both lengths
  // This rule does not relate the length to width and height, so callers must check that
  // separately before running a kernel on a non-empty buffer.
  Lengths,  // equal lengths n, n a multiple of c
};

// What a successful comparison hands on: c is the channel count shared by both rasters and n the
// byte length of each one, not of the two together.
struct PairLayout {
  std::uint32_t c = 0;
  std::uint64_t n = 0;
};

// Both rasters in one Colour layout (the operand tested with the processed
// image's mode), one size, and the lengths the rule asks for.
std::optional<PairLayout> pair_layout(const DynamicImage& a, const DynamicImage& b, ModeName mode, PairRule rule) {
  const auto c = layout_channels(LayoutSet::Colour, a.tag(), mode);
  // Both sides are optionals and c is known to hold a value, so an operand without a layout in the
  // set compares unequal and is rejected too. Only channel counts are compared, not tags.
  if (!c || layout_channels(LayoutSet::Colour, b.tag(), mode) != c) return std::nullopt;
  if (a.width() != b.width() || a.height() != b.height()) return std::nullopt;
  const std::uint64_t n = byte_length(a);
  switch (rule) {
    case PairRule::Bytes: {
      if (byte_length(b) != n || n % *c != 0) return std::nullopt;
      const auto px = support::checked_mul<std::uint32_t>(a.width(), a.height());
      // An overflow in width × height leaves px empty, which leaves bytes empty as well, so the
      // single test below covers both multiplications.
      const auto bytes = px ? support::checked_mul<std::uint32_t>(*px, *c) : std::nullopt;
      if (!bytes || *bytes != n) return std::nullopt;
      break;
    }
    case PairRule::Product: {
      const auto bytes = frame_bytes(a.width(), a.height(), *c);
      if (!bytes || *bytes != n || byte_length(b) != n) return std::nullopt;
      break;
    }
    case PairRule::Lengths:
      if (byte_length(b) != n || n % *c != 0) return std::nullopt;
      break;
  }
  return PairLayout{*c, n};
}

// Whether the n output bytes of c channels make an image of the raster's
// size: width × height × c equal to n and within the pixel limit.
bool result_fits(const DynamicImage& image, const PairLayout& p) {
  // An empty result means the product did not fit and has to be tested before it is read. The
  // pixel limit is a separate condition, because a consistent byte length alone does not bound the
  // image size.
  const auto bytes = frame_bytes(image.width(), image.height(), p.c);
  return bytes && *bytes == p.n && pool_cpu::pixel_count(image) <= raster::MAX_PIXELS;
}

ExecutorResult two_image(const DynamicImage& image, const ImageOp& op, ModeName mode, K kind, pool_cpu::CpuExecutor cpu,
                         PairRule rule) {
  if (auto e = pool_cpu::check_kind(op, kind)) return std::unexpected(std::move(*e));
  const SharedImage* operand = operand_of(op);
  // Two cases are caught: a record type without an operand, and an operand handle that is empty.
  // Both must be excluded before the handle is dereferenced below.
  if (operand == nullptr || !*operand) return refuse_chops();
  auto pixels = (*operand)->pixels();
  // A failure to obtain the operand's pixels is returned as its own error, not turned into a
  // refusal.
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const auto pair = pair_layout(image, **pixels, mode, rule);
  if (!pair) return refuse_chops();
  if (pair->n == 0) return labelled_copy(image);
  if (!result_fits(image, *pair)) return refuse_chops();
  return counted_byte_pass(cpu(image, op, mode), pair->n);
}

// Overlay, HardLight and SoftLight: the CPU's blend rows, the record naming
// the twin that ran (ceil(n / 16) blocks of a vector twin).
ExecutorResult blend_pair(const DynamicImage& image, const ImageOp& op, ModeName mode, K kind,
                          const pool_cpu::ChopsBlendLut& table) {
  if (auto e = pool_cpu::check_kind(op, kind)) return std::unexpected(std::move(*e));
  const SharedImage* operand = operand_of(op);
  if (operand == nullptr || !*operand) return refuse_chops();
  auto pixels = (*operand)->pixels();
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const auto pair = pair_layout(image, **pixels, mode, PairRule::Lengths);
  if (!pair) return refuse_chops();
  if (pair->n == 0) return labelled_copy(image);
  // With PairRule::Lengths this is the step that ties the byte length to width × height × c, so it
  // has to precede the kernel call.
  if (!result_fits(image, *pair)) return refuse_chops();
  // The kernel overwrites this through the pointer with the twin it used, so it can be read only
  // after the call.
  support::SimdTier tier = support::SimdTier::Scalar;
  auto out = pool_cpu::channel_op_binary_lut(image, *operand, table, &tier);
  if (!out) return out;
  // Both counts are supplied because the tier decides which applies: for n = 100 they are 7
  // blocks, the last one partial, or 100 scalar elements.
  report_kernel(tier, {.vector_blocks = ceil_div(pair->n, 16), .scalar_elements = pair->n});
  return out;
}

// Add and Subtract.
ExecutorResult add_subtract(const DynamicImage& image, const ImageOp& op, ModeName mode, K kind,
                            pool_cpu::CpuExecutor cpu) {
  if (auto e = pool_cpu::check_kind(op, kind)) return std::unexpected(std::move(*e));
  double scale = 0.0;
  double offset = 0.0;
  if (const auto* p = op.get_if<ImageOp::Add>()) {
    scale = p->scale;
    offset = p->offset;
  } else {
    // The kind check above leaves Subtract as the only other record here, so get_if cannot return
    // null.
    scale = op.get_if<ImageOp::Subtract>()->scale;
    offset = op.get_if<ImageOp::Subtract>()->offset;
  }
  const SharedImage* operand = operand_of(op);
  if (operand == nullptr || !*operand) return refuse(kind);
  auto pixels = (*operand)->pixels();
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const DynamicImage& other = **pixels;

  // Scale 1 and offset 0: one saturating pass over the whole buffer.
  if (scale == 1.0 && offset == 0.0) {
    // A check that fails in this branch falls through to the scaled path instead of refusing. A
    // raster whose byte count exceeds 32 bits, for example, fails PairRule::Bytes but can still
    // pass PairRule::Lengths below.
    const auto c = layout_channels(LayoutSet::Colour, image.tag(), mode);
    const auto bytes = c ? frame_bytes(image.width(), image.height(), *c) : std::nullopt;
    if (bytes && *bytes == byte_length(image)) {
      if (const auto pair = pair_layout(image, other, mode, PairRule::Bytes)) {
        if (pair->n == 0) return labelled_copy(image);
        if (result_fits(image, *pair)) {
          auto out = cpu(image, op, mode);
          if (!out) return out;
          add_vector_blocks(ceil_div(pair->n, 16));
          set_operation_path("vector");
          return out;
        }
      }
    }
  }

  // Otherwise in single precision, 8 bytes a row step.
  const auto pair = pair_layout(image, other, mode, PairRule::Lengths);
  // A NaN scale or offset also ends up here, since it compares unequal to 1 and 0 above.
  if (!pair || !std::isfinite(scale) || !std::isfinite(offset)) return refuse(kind);
  // Widening before the multiplication keeps channels × width from wrapping at 32 bits; the
  // product with the height is then checked for overflow.
  const std::uint64_t row = std::uint64_t{pair->c} * image.width();
  const auto bytes = support::checked_mul<std::uint64_t>(row, image.height());
  if (!bytes || *bytes != pair->n) return refuse(kind);
  if (pair->n == 0) return labelled_copy(image);
  // A row under 8 bytes has no whole step, such as two RGB pixels with 6 bytes. The empty case
  // must come first, because an image of width 0 has a row of 0 bytes and would otherwise be
  // refused instead of copied.
  if (row < 8 || !result_fits(image, *pair)) return refuse(kind);
  support::SimdTier tier = support::SimdTier::Scalar;
  auto out = pool_cpu::chops_scaled_sum(image, *operand, kind == K::Subtract, static_cast<float>(scale),
                                        static_cast<float>(offset), &tier);
  if (!out) return out;
  // For 10 × 4 RGB pixels a row is 30 bytes: 3 steps and 6 left over, so 12 blocks and 24 tail
  // bytes, which together cover the 120 bytes given as scalar elements. Saturation clamps the
  // counts instead of letting them wrap.
  report_kernel(tier, {.vector_blocks = saturating_product(image.height(), row / 8),
                       .scalar_tail = saturating_product(image.height(), row % 8),
                       .scalar_elements = pair->n});
  return out;
}

}  // namespace

ExecutorResult simd_add(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return add_subtract(image, op, mode, K::Add, pool_cpu::op_chops_add);
}
ExecutorResult simd_subtract(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return add_subtract(image, op, mode, K::Subtract, pool_cpu::op_chops_subtract);
}
// Multiply and Screen use the 64-bit product rule, unlike the other operations that go through
// two_image.
ExecutorResult simd_multiply(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return two_image(image, op, mode, K::Multiply, pool_cpu::op_chops_multiply, PairRule::Product);
}
ExecutorResult simd_screen(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return two_image(image, op, mode, K::Screen, pool_cpu::op_chops_screen, PairRule::Product);
}
ExecutorResult simd_darker(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return two_image(image, op, mode, K::Darker, pool_cpu::op_chops_darker, PairRule::Bytes);
}
ExecutorResult simd_lighter(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return two_image(image, op, mode, K::Lighter, pool_cpu::op_chops_lighter, PairRule::Bytes);
}
ExecutorResult simd_difference(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return two_image(image, op, mode, K::Difference, pool_cpu::op_chops_difference, PairRule::Bytes);
}
// The blend operations differ only in the table passed along; blend_pair itself has no branch on
// the kind beyond checking it.
ExecutorResult simd_overlay(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return blend_pair(image, op, mode, K::Overlay, pool_cpu::overlay_lut());
}
ExecutorResult simd_hard_light(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return blend_pair(image, op, mode, K::HardLight, pool_cpu::hard_light_lut());
}
ExecutorResult simd_soft_light(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return blend_pair(image, op, mode, K::SoftLight, pool_cpu::soft_light_lut());
}
ExecutorResult simd_add_modulo(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return two_image(image, op, mode, K::AddModulo, pool_cpu::op_chops_add_modulo, PairRule::Bytes);
}
ExecutorResult simd_subtract_modulo(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return two_image(image, op, mode, K::SubtractModulo, pool_cpu::op_chops_subtract_modulo, PairRule::Bytes);
}
ExecutorResult simd_logical_and(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return two_image(image, op, mode, K::LogicalAnd, pool_cpu::op_chops_logical_and, PairRule::Bytes);
}
ExecutorResult simd_logical_or(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return two_image(image, op, mode, K::LogicalOr, pool_cpu::op_chops_logical_or, PairRule::Bytes);
}
ExecutorResult simd_logical_xor(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return two_image(image, op, mode, K::LogicalXor, pool_cpu::op_chops_logical_xor, PairRule::Bytes);
}

ExecutorResult simd_constant(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Constant)) return std::unexpected(std::move(*e));
  // The output has one byte per pixel, so the pixel count serves as its byte count, and the
  // input's layout and byte length need no test.
  const std::uint64_t n = pool_cpu::pixel_count(image);
  if (n == 0 || n > raster::MAX_PIXELS) return refuse(K::Constant);
  auto out = pool_cpu::op_chops_constant(image, op, mode);
  if (!out) return out;
  set_operation_path("vector");
  // The partial block appears in both counts: n = 100 gives 7 blocks and also 4 tail bytes.
  add_vector_blocks(ceil_div(n, 16));
  add_scalar_tail(n % 16);
  return out;
}

ExecutorResult simd_duplicate(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Duplicate)) return std::unexpected(std::move(*e));
  const auto c = layout_channels(LayoutSet::Geometry, image.tag(), mode);
  if (!c || image.width() == 0 || image.height() == 0) return refuse(K::Duplicate);
  const auto n = frame_bytes(image.width(), image.height(), *c);
  // Overflow is a hard error and not a refusal, and it must be handled before n is compared with
  // the actual byte length.
  if (!n) return std::unexpected(CoreError::ValueError("SIMD duplicate image length overflow"));
  if (*n != byte_length(image) || pool_cpu::pixel_count(image) > raster::MAX_PIXELS) return refuse(K::Duplicate);
  auto out = pool_cpu::op_chops_duplicate(image, op, mode);
  if (!out) return out;
  add_vector_blocks(ceil_div(*n, 16));
  add_scalar_tail(*n % 16);
  set_operation_path("native-copy");
  return out;
}

}  // namespace mavrel::compute::pool_simd
