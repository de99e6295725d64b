/*
 * Blends two images through 256 by 256 byte tables built at compile time and indexed by a * 256 +
 * b. The executors hand their table to channel_op_binary_lut, which recognises the three built-in
 * tables by address and runs a row twin for them; other tables are looked up byte by byte. Both
 * ways use the frame of channel_op_binary.
 */
#include "compute/pool_cpu/ops/chops_blend.hpp"

#include <optional>
#include <span>
#include <utility>

#include "compute/pool_cpu/ops/chops.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// The halves meet without a step: a = 127 and a = 128 both give b. Results stay within 0 to 255,
// so the cast loses nothing.
constexpr std::uint8_t overlay_entry(unsigned a, unsigned b) {
  return static_cast<std::uint8_t>(a < 128 ? a * b / 127 : 255 - (255 - a) * (255 - b) / 127);
}

// Each division truncates on its own, so regrouping the terms can change bytes. For a = 100, b =
// 200: 47 + 100 * 222 / 255 = 47 + 87 = 134.
constexpr std::uint8_t soft_light_entry(unsigned a, unsigned b) {
  return static_cast<std::uint8_t>((255 - a) * a * b / 65536 + a * (255 - (255 - a) * (255 - b) / 255) / 255);
}

template <std::uint8_t (*Entry)(unsigned, unsigned), bool Transposed>
constexpr ChopsBlendLut make_table() {
  ChopsBlendLut t{};
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) t[a * 256 + b] = Transposed ? Entry(b, a) : Entry(a, b);
  }
  return t;
}

constexpr ChopsBlendLut OVERLAY = make_table<overlay_entry, false>();
// Overlay with the operands swapped: the entry for (100, 200) is overlay_entry(200, 100) = 188.
constexpr ChopsBlendLut HARD_LIGHT = make_table<overlay_entry, true>();
constexpr ChopsBlendLut SOFT_LIGHT = make_table<soft_light_entry, false>();

// Mirrored entries differ, so exchanging the index order fails the build.
static_assert(OVERLAY[100 * 256 + 200] == 157 && OVERLAY[200 * 256 + 100] == 188);
static_assert(SOFT_LIGHT[100 * 256 + 200] == 134 && SOFT_LIGHT[200 * 256 + 100] == 190);

template <class Payload>
ExecutorResult run_table(const DynamicImage& image, const ImageOp& op, ImageOpKind kind, const ChopsBlendLut& t) {
  if (auto e = check_kind(op, kind)) return std::unexpected(std::move(*e));
  return channel_op_binary_lut(image, op.get_if<Payload>()->image, t);
}

// Compares addresses, not contents: a copy of a built-in table gives nullopt and takes the lookup
// path.
std::optional<ChopsBlendKind> kind_of(const ChopsBlendLut& t) {
  if (&t == &OVERLAY) return ChopsBlendKind::Overlay;
  if (&t == &HARD_LIGHT) return ChopsBlendKind::HardLight;
  if (&t == &SOFT_LIGHT) return ChopsBlendKind::SoftLight;
  return std::nullopt;
}

}  // namespace

const ChopsBlendLut& overlay_lut() { return OVERLAY; }
const ChopsBlendLut& hard_light_lut() { return HARD_LIGHT; }
const ChopsBlendLut& soft_light_lut() { return SOFT_LIGHT; }

ExecutorResult channel_op_binary_lut(const DynamicImage& first, const SharedImage& second,
                                     const ChopsBlendLut& table, support::SimdTier* tier) {
  constexpr const char* MESSAGE = "channel_op_binary_lut buffer error";
  const std::optional<ChopsBlendKind> kind = kind_of(table);
  if (!kind) {
    if (tier != nullptr) *tier = support::SimdTier::Scalar;
    // The largest index is 255 * 256 + 255 = 65,535, the last entry make_table fills.
    const std::uint8_t* t = table.data();
    auto rows = [t](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::span<std::uint8_t> out) {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = t[std::size_t{a[i]} * 256 + b[i]];
    };
    return channel_op_binary(first, second, rows, ChopsRowPolicy::RowBlocks, MESSAGE);
  }
  const support::Picked<ChopsBlendRow> twin = chops_blend_row_twins().pick();
  if (tier != nullptr) *tier = twin.tier;
  auto rows = [&](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::span<std::uint8_t> out) {
    // The twin receives the kind and not the table, so its results must match the table's entries.
    twin.fn(a.data(), b.data(), out.data(), out.size(), *kind);
  };
  return channel_op_binary(first, second, rows, ChopsRowPolicy::RowBlocks, MESSAGE);
}

ExecutorResult op_chops_overlay(const DynamicImage& image, const ImageOp& op, ModeName) {
  return run_table<ImageOp::Overlay>(image, op, ImageOpKind::Overlay, OVERLAY);
}

ExecutorResult op_chops_hard_light(const DynamicImage& image, const ImageOp& op, ModeName) {
  return run_table<ImageOp::HardLight>(image, op, ImageOpKind::HardLight, HARD_LIGHT);
}

ExecutorResult op_chops_soft_light(const DynamicImage& image, const ImageOp& op, ModeName) {
  return run_table<ImageOp::SoftLight>(image, op, ImageOpKind::SoftLight, SOFT_LIGHT);
}

}  // namespace mavrel::compute::pool_cpu
