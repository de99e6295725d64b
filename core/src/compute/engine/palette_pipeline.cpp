/*
 * Runs the pending operations of an image whose samples may be palette indices. The rules first
 * ask, operation by operation, whether the whole list can work on the indices. If so, the indices
 * go straight to the back end; otherwise they are expanded to colours first and the back end
 * receives those. Images without a palette take the scalar shortcut route under the parent's own
 * mode name. Results are wrapped as shared, immutable pixels on the two palette routes.
 */
#include "compute/engine/palette_pipeline.hpp"

#include <memory>
#include <new>
#include <utility>

#include "compute/engine/op_kinds.hpp"
#include "compute/engine/runner.hpp"
#include "image/palette.hpp"

namespace mavrel::compute {

namespace {

using image::Bytes;
using image::CoreImage;
using image::PixelMode;
using raster::DynamicImage;
using Mode = std::optional<std::string_view>;

const std::optional<std::string>* mode_field(const CoreImage& image) {
  if (const auto* n = image.get_if<CoreImage::Native>()) return &n->mode;
  if (const auto* p = image.get_if<CoreImage::Pipeline>()) return &p->mode;
  return nullptr;
}

// False both for forms without a mode field and for a mode field that is unset.
bool mode_field_is(const CoreImage& image, std::string_view name) {
  const auto* mode = mode_field(image);
  return mode != nullptr && *mode && **mode == name;
}

// The palette mode the per-mode rules look at: the mode of a Native or
// Pipeline image, "P" for an Indexed image; none for an opened image.
std::optional<std::string> rule_mode(const CoreImage& image) {
  if (image.get_if<CoreImage::Indexed>()) return "P";
  if (const auto* mode = mode_field(image)) return *mode;
  return std::nullopt;
}

// The kinds that the palette mode itself lets run on the indices (and, for
// "PA", on the index and alpha samples together).
bool keeps_by_palette_mode(const std::optional<std::string>& m, PaletteModes modes) {
  if (!m) return false;
  // "PA" accepts each setting except None, while "P" needs PAndPA, so a kind can keep the palette
  // for "PA" and still force "P" to expand.
  if (*m == "PA") return modes != PaletteModes::None;
  if (*m == "P") return modes == PaletteModes::PAndPA;
  return false;
}

CoreResult<SharedPixels> share(CoreResult<DynamicImage> out) {
  if (!out) return std::unexpected(std::move(out.error()));
  try {
    // Moving the raster into shared storage allocates, so exhaustion becomes a MemoryError result
    // instead of an exception leaving the pipeline.
    return std::make_shared<const DynamicImage>(std::move(*out));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace

bool is_palette_source(const CoreImage& image) {
  if (image.get_if<CoreImage::Indexed>()) return true;
  if (const auto* en = image.get_if<CoreImage::Encoded>()) {
    return en->info && en->info->layout == image::PixelLayout::P8;
  }
  return mode_field_is(image, "P") || mode_field_is(image, "PA");
}

std::optional<std::string> palette_mode(const CoreImage& image) {
  if (!is_palette_source(image)) return std::nullopt;
  if (image.get_if<CoreImage::Indexed>() || image.get_if<CoreImage::Encoded>()) return "P";
  // The field pointer cannot be null here: with the Indexed and Encoded forms gone, the source
  // test passed only through a set mode.
  return *mode_field(image);
}

bool op_keeps_palette(const CoreImage& image, const ImageOp& op) {
  const OpKindDescriptor& row = op_kind(op.kind());
  if (row.palette_keeps) return true;
  if (row.palette_fields && row.palette_fields(op)) return true;
  // An opened image has no rule mode, so it can keep its palette only through the two row checks
  // above.
  return keeps_by_palette_mode(rule_mode(image), row.palette_modes);
}

bool ops_keep_palette(const CoreImage& image, std::span<const ImageOp> ops) {
  // Every operation is judged against the same starting image, not the result of the one before. A
  // single refusal sends the whole list to the colours; an empty list counts as keeping.
  for (const ImageOp& op : ops) {
    if (!op_keeps_palette(image, op)) return false;
  }
  return true;
}

CoreResult<SharedPixels> execute_pipeline(const CoreImage& parent, const SharedPixels& pixels,
                                          std::span<const ImageOp> ops, const std::optional<std::string>& mode,
                                          const PipelineRoute& route, const std::optional<Bytes>& palette,
                                          const std::optional<Bytes>& palette_alpha) {
  invariant(pixels != nullptr, "pipeline parent without pixels");
  // This view borrows the caller's string, which must stay alive until the back end returns.
  const Mode lazy_mode = mode ? Mode(*mode) : Mode();

  if (is_palette_source(parent)) {
    const bool pa_parent = mode_field_is(parent, "PA");
    if (ops_keep_palette(parent, ops)) {
      // On the indices: one byte per pixel (two with the alpha of "PA").
      const std::string_view index_mode = (lazy_mode && *lazy_mode == "PA") || pa_parent ? "PA" : "P";
      return share(run_pipeline_on_backend(route, ops, *pixels, index_mode));
    }

    const std::optional<Bytes> colours = palette ? palette : parent.palette_bytes();
    std::optional<DynamicImage> expanded;
    try {
      if (pa_parent) {
        const Bytes empty;
        // "PA" pixels bring their alpha as the second sample, so no palette alpha is consulted. A
        // missing palette is passed on as an empty one, so this branch always fills the expanded
        // raster.
        expanded.emplace(image::apply_palette(pixels->to_luma_alpha8(), colours ? *colours : empty));
      } else if (colours) {
        // Alpha falls back on its own: a lazy image with its own colours but no alpha takes the
        // parent's alpha, or an empty table when there is none.
        const Bytes alpha = palette_alpha ? *palette_alpha : parent.palette_alpha().value_or(Bytes{});
        expanded.emplace(image::expand_palette_indices(pixels->to_luma8(), *colours, alpha));
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(CoreError::MemoryError(""));
    }
    if (expanded) return share(run_pipeline_on_backend(route, ops, *expanded, lazy_mode));
    // A "P" source without any palette: its indices run as a plain
    // single-band image.
  }

  auto name = image::image_mode_name(parent);
  if (!name) return std::unexpected(std::move(name.error()));
  return run_pipeline_scalar_shortcut(route, ops, pixels, *name);
}

}  // namespace mavrel::compute
