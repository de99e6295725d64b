/*
 * Reads the images held inside operation records and predicts whether reading them would draw
 * random effects. One half walks the graph of lazy images without computing anything; the other
 * computes operands, either just to fill them in the CPU's order or to hand their pixels to an
 * executor. Palette images are the special case of the second half: their indices become colours,
 * whether the image is stored as Indexed or is a lazy one whose mode turns out to be "P".
 */
#include "compute/pool_cpu/ops/operands.hpp"

#include <memory>
#include <new>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "compute/pool_cpu/ops/region_rows.hpp"
#include "image/palette.hpp"
#include "ops/convert/helpers.hpp"

namespace mavrel::compute::pool_cpu {

namespace {

using image::CoreImage;
using K = ImageOpKind;

// Chain nodes looked at before a walk gives up and answers yes.
constexpr std::size_t DRAW_WALK_BUDGET = 10'000;

// Calls f(image) for every operand image of the record: the second image
// and the mask of the operations that have them, every band of a Merge.
template <class F>
void for_each_operand(const ImageOp& op, F&& f) {
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ImageOp::Merge>) {
          if (p.bands) {
            for (const CoreImage& band : *p.bands) f(band);
          }
        } else {
          // The member tests are resolved at compile time, so records without an image or mask
          // contribute nothing, and null operands are skipped. The image comes before the mask
          // here, unlike a composite's reading order, which is why read_operands_in_cpu_order
          // handles that kind itself.
          if constexpr (requires { p.image; }) {
            if (p.image) f(*p.image);
          }
          if constexpr (requires { p.mask; }) {
            if (p.mask) f(*p.mask);
          }
        }
      },
      op.payload());
}

}  // namespace

// A depth-first walk over an explicit stack, so a deep graph of parents and operands uses heap
// memory rather than call depth.
bool draws_when_computed(const CoreImage& root) {
  std::vector<const CoreImage*> stack{&root};
  std::unordered_set<const void*> seen;
  std::size_t budget = DRAW_WALK_BUDGET;
  while (!stack.empty()) {
    const CoreImage* image = stack.back();
    stack.pop_back();
    const auto* p = image->get_if<CoreImage::Pipeline>();
    // Nothing is left to compute in an image that is not a pipeline or whose cache is filled, so
    // its history cannot draw any more.
    if (p == nullptr || (p->cache && p->cache->is_filled())) continue;
    // Copies of a lazy image share its cell: one look serves them all.
    if (!seen.insert(p->cache ? static_cast<const void*>(p->cache.get()) : image).second) continue;
    for (const image::OpChainNode* n = p->ops.get(); n != nullptr; n = n->prev.get()) {
      // The budget is shared by the whole walk, not renewed for each image, and nodes without an
      // operation count too. The 10,001st node ends it with yes, the cautious answer.
      if (budget-- == 0) return true;
      if (!n->op) continue;
      if (n->op->kind() == K::EffectSpread || n->op->kind() == K::EffectNoise) return true;
      for_each_operand(*n->op, [&](const CoreImage& operand) { stack.push_back(&operand); });
    }
    if (p->parent) stack.push_back(p->parent.get());
  }
  return false;
}

namespace {

// The first read of an operand, as the executors make it: its pixels
// (computed now when it is lazy). False when they fail.
bool read_operand(const CoreImage& image) { return image.pixels().has_value(); }

}  // namespace

bool reads_operand_that_draws(const ImageOp& op) {
  bool draws = false;
  // Once one operand draws, the short circuit spares the walks of the others; each walk starts
  // with a full budget.
  for_each_operand(op, [&](const CoreImage& operand) { draws = draws || draws_when_computed(operand); });
  return draws;
}

void read_operands_in_cpu_order(const ImageOp& op, std::uint32_t width, std::uint32_t height) {
  switch (op.kind()) {
    case K::CompositeModule: {
      const auto& p = *op.get_if<ImageOp::CompositeModule>();
      if (p.mask && !read_operand(*p.mask)) return;
      if (p.image) (void)read_operand(*p.image);
      return;
    }
    case K::Paste: {
      const auto& p = *op.get_if<ImageOp::Paste>();
      if (!p.image) return;
      // The source is read even without a mask, and its size is needed to tell whether the mask
      // will be read at all.
      auto source = p.image->pixels();
      if (!source || !p.mask) return;
      if (paste_region(p.x, p.y, (*source)->width(), (*source)->height(), width, height).empty()) return;
      (void)read_operand(*p.mask);
      return;
    }
    case K::Merge: {
      const auto& p = *op.get_if<ImageOp::Merge>();
      if (!p.bands || p.target == image::ImageMode::I || p.target == image::ImageMode::F) return;
      // Band 0 is left unread on purpose, and a list of zero or one band reads nothing.
      for (std::size_t k = 1; k < p.bands->size(); ++k) {
        if (!read_operand((*p.bands)[k])) return;
      }
      return;
    }
    default:
      // One operand image at most: the second image or the mask.
      for_each_operand(op, [](const CoreImage& operand) { (void)read_operand(operand); });
      return;
  }
}

CoreResult<raster::DynamicImage> materialize_pixel_buffer(const image::CoreImage& img) {
  using image::CoreImage;
  try {
    if (const auto* ix = img.get_if<CoreImage::Indexed>()) {
      return image::expand_palette_indices(ix->indices, ix->palette, ix->palette_alpha);
    }
    if (img.get_if<CoreImage::Pipeline>() != nullptr) {
      // A lazy image does not show its palette in its variant, so its mode has to be asked for;
      // modes other than "P" fall through to the plain copy.
      auto mode = image::image_mode_name(img);
      if (!mode) return std::unexpected(std::move(mode.error()));
      if (*mode == "P") {
        auto pixels = image::validate_scalar_storage(img);
        if (!pixels) return std::unexpected(std::move(pixels.error()));
        raster::DynamicImage copy = (*pixels)->clone();
        const std::optional<image::Bytes> palette = ops::convert::image_palette_bytes(img);
        // Without a palette there is nothing to expand through, and the indices themselves are
        // returned as the pixels.
        if (!palette) return copy;
        const raster::L8Buffer indices = copy.to_luma8();
        // Kept in a named variable because the span passed below only points into it.
        const std::optional<image::Bytes> alpha = img.palette_alpha();
        return image::expand_palette_indices(indices, *palette,
                                             alpha ? std::span<const std::uint8_t>(*alpha)
                                                   : std::span<const std::uint8_t>());
      }
    }
    return img.to_owned_pixels();
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<SharedPixels> operand_colour_pixels(const image::CoreImage& image) {
  // The test matches the cases materialize_pixel_buffer expands, so only those pay for a new
  // raster; the rest share the pixels they have.
  bool expand = image.get_if<image::CoreImage::Indexed>() != nullptr;
  if (!expand && image.get_if<image::CoreImage::Pipeline>() != nullptr) {
    auto mode = image::image_mode_name(image);
    if (!mode) return std::unexpected(std::move(mode.error()));
    expand = *mode == "P";
  }
  if (!expand) return image::validate_scalar_storage(image);
  auto pixels = materialize_pixel_buffer(image);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  try {
    return std::make_shared<const raster::DynamicImage>(std::move(*pixels));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace mavrel::compute::pool_cpu
