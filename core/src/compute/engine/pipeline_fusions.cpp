/*
 * Shortens pipelines by merging neighbouring operations without touching pixels. Transposes are
 * reduced through a lookup table of method pairs, and point operations are applied in turn to the
 * entries of a byte table that the caller owns and passes along. A third check compares operand
 * images by the identity of their storage, never by their contents.
 */
#include "compute/engine/pipeline_fusions.hpp"

#include <algorithm>

#include "compute/pool_cpu/ops/imageops.hpp"
#include "image/image.hpp"

namespace mavrel::compute {

namespace {

// COMPOSE[c][m] is the single method equal to applying m after c; 7 stands
// for the identity.
constexpr std::uint8_t TRANSPOSE_COMPOSE[7][7] = {
    {7, 3, 5, 1, 6, 2, 4},  //
    {3, 7, 6, 0, 5, 4, 2},  //
    {6, 5, 3, 4, 7, 0, 1},  //
    {1, 0, 4, 7, 2, 6, 5},  //
    {5, 6, 7, 2, 3, 1, 0},  //
    {4, 2, 1, 6, 0, 7, 3},  //
    {2, 4, 0, 5, 1, 3, 7},  //
};

// The record must hold a Transpose, since the pointer is dereferenced unchecked.
std::uint8_t transpose_method(const ImageOp& op) {
  return static_cast<std::uint8_t>(op.get_if<ImageOp::Transpose>()->method);
}

// The alpha band of an 8-bit storage of `bands` bands (LA: 1, RGBA: 3).
constexpr std::optional<std::size_t> alpha_band_of(std::size_t bands) {
  if (bands == 2) return 1;
  if (bands == 4) return 3;
  return std::nullopt;
}

}  // namespace

std::uint8_t compose_transpose(std::uint8_t composite, std::uint8_t method) {
  // The identity has no row in the 7 by 7 table, so it must be caught before indexing.
  if (composite == TRANSPOSE_IDENTITY) return method;
  return TRANSPOSE_COMPOSE[composite][method];
}

std::uint8_t compose_transpose_run(std::span<const ImageOp> run) {
  std::uint8_t composite = TRANSPOSE_IDENTITY;
  // Order matters, as the table is not symmetric. Three times method 2 goes 7, 2, 3, 4, and a
  // fourth brings it back to 7, the identity.
  for (const ImageOp& op : run) composite = compose_transpose(composite, transpose_method(op));
  return composite;
}

bool fold_point_op(const ImageOp& op, std::vector<std::uint8_t>& table, std::size_t bands) {
  const std::optional<std::size_t> alpha = alpha_band_of(bands);
  auto opaque_alpha = [&] {
    // Band b occupies entries 256 * b to 256 * b + 255, so RGBA alpha is overwritten from entry
    // 768. A later Invert in the same fold turns that 255 into 0.
    if (alpha) std::fill_n(table.begin() + static_cast<std::ptrdiff_t>(256 * *alpha), 256, std::uint8_t{255});
  };
  switch (op.kind()) {
    case ImageOpKind::Invert:
      for (auto& v : table) v = static_cast<std::uint8_t>(255 - v);
      return true;
    case ImageOpKind::Posterize: {
      const std::uint8_t bits = op.get_if<ImageOp::Posterize>()->bits;
      // Checked before any entry changes, because a refused operation must leave the earlier folds
      // intact.
      if (bits > 8) return false;
      const std::uint8_t mask = pool_cpu::posterize_mask(bits);
      for (auto& v : table) v = static_cast<std::uint8_t>(v & mask);
      opaque_alpha();
      return true;
    }
    case ImageOpKind::Solarize: {
      const std::uint8_t threshold = op.get_if<ImageOp::Solarize>()->threshold;
      for (auto& v : table) {
        // The test reads the already folded value, not the input index. With threshold 128, an
        // entry of 200 becomes 55 and one of 100 stays.
        if (v >= threshold) v = static_cast<std::uint8_t>(255 - v);
      }
      opaque_alpha();
      return true;
    }
    case ImageOpKind::Eval: {
      const SharedBytes& lut = op.get_if<ImageOp::Eval>()->lut;
      if (!lut || lut->size() != 256 * bands) return false;
      for (std::size_t b = 0; b < bands; ++b) {
        for (std::size_t v = 0; v < 256; ++v) {
          std::uint8_t& entry = table[256 * b + v];
          // Looking up the current entry applies this table after the earlier ones: if an Invert
          // made entry 10 into 245, the new value is the table's byte 245 of that band.
          entry = (*lut)[256 * b + entry];
        }
      }
      return true;
    }
    default:
      return false;
  }
}

bool same_operand_image(const SharedImage& a, const SharedImage& b) {
  if (!a || !b) return false;
  if (a == b) return true;
  // Equal forms are required before the branches below, which dereference the matching form of the
  // second image unchecked.
  if (a->form().index() != b->form().index()) return false;
  using image::CoreImage;
  if (const auto* na = a->get_if<CoreImage::Native>()) return na->pixels == b->get_if<CoreImage::Native>()->pixels;
  if (const auto* ia = a->get_if<CoreImage::Indexed>()) {
    return ia->cache != nullptr && ia->cache == b->get_if<CoreImage::Indexed>()->cache;
  }
  if (const auto* ea = a->get_if<CoreImage::Encoded>()) {
    return ea->source != nullptr && ea->source == b->get_if<CoreImage::Encoded>()->source;
  }
  const auto* pa = a->get_if<CoreImage::Pipeline>();
  // Unset cells never match. False does not prove that the pixels differ, only that no shared
  // storage shows them equal.
  return pa->cache != nullptr && pa->cache == b->get_if<CoreImage::Pipeline>()->cache;
}

}  // namespace mavrel::compute
