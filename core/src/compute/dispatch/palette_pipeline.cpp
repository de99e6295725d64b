/*
 * Decides whether the operations pending on an image run on palette indices, on expanded colours
 * or on the pixels as they are, and prepares the raster and mode for the runner accordingly. Both
 * public functions take that decision from palette_road, so the mode reported by
 * pipeline_input_mode matches the one execute_pipeline passes on. Results come back as shared,
 * immutable pixels, and failures are returned as errors.
 */
#include "compute/dispatch/palette_pipeline.hpp"

#include <memory>
#include <new>
#include <utility>

#include "compute/dispatch/runner.hpp"
#include "image/palette.hpp"

namespace mavrel::compute {

namespace {

using image::Bytes;
using image::CoreImage;
using image::PixelMode;
using raster::DynamicImage;
using Mode = std::optional<std::string_view>;

// Moves the raster into shared ownership without copying the pixels; an error passes through, and
// a failed allocation becomes a MemoryError instead of an exception.
CoreResult<SharedPixels> share(CoreResult<DynamicImage> out) {
  if (!out) return std::unexpected(std::move(out.error()));
  try {
    return std::make_shared<const DynamicImage>(std::move(*out));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

// The three ways a pipeline over `parent` runs.
enum class PaletteRoad { Indices, Expanded, Plain };

// The order of the tests matters: ops_keep_palette is asked before a palette is looked for, so a
// "P" source without one still takes Indices when it answers yes.
PaletteRoad palette_road(const CoreImage& parent, std::span<const ImageOp> ops, const std::optional<Bytes>& palette) {
  if (!is_palette_source(parent)) return PaletteRoad::Plain;
  if (ops_keep_palette(parent, ops)) return PaletteRoad::Indices;
  // A "P" source without any palette: its indices run as a plain
  // single-band image.
  if (mode_field_is(parent, "PA") || palette || parent.palette_bytes()) return PaletteRoad::Expanded;
  return PaletteRoad::Plain;
}

// Either source is enough for "PA": a lazy mode of "PA" wins even when the parent's own mode field
// says otherwise.
std::string_view index_mode(const CoreImage& parent, Mode lazy_mode) {
  return (lazy_mode && *lazy_mode == "PA") || mode_field_is(parent, "PA") ? "PA" : "P";
}

}  // namespace

CoreResult<std::optional<std::string>> pipeline_input_mode(const CoreImage& parent, std::span<const ImageOp> ops,
                                                           const std::optional<std::string>& mode,
                                                           const std::optional<Bytes>& palette) {
  const Mode lazy_mode = mode ? Mode(*mode) : Mode();
  switch (palette_road(parent, ops, palette)) {
    case PaletteRoad::Indices:
      return std::optional<std::string>(index_mode(parent, lazy_mode));
    case PaletteRoad::Expanded:
      // May be none: the lazy image's mode is passed on as it is, without falling back to the
      // parent's name.
      return mode;
    case PaletteRoad::Plain:
      break;
  }
  auto name = image::image_mode_name(parent);
  if (!name) return std::unexpected(std::move(name.error()));
  return std::optional<std::string>(std::move(*name));
}

CoreResult<SharedPixels> execute_pipeline(const CoreImage& parent, const SharedPixels& pixels,
                                          std::span<const ImageOp> ops, const std::optional<std::string>& mode,
                                          const PipelineRoute& route, const std::optional<Bytes>& palette,
                                          const std::optional<Bytes>& palette_alpha) {
  invariant(pixels != nullptr, "pipeline parent without pixels");
  const Mode lazy_mode = mode ? Mode(*mode) : Mode();

  const PaletteRoad road = palette_road(parent, ops, palette);
  if (road == PaletteRoad::Indices) {
    // On the indices: one byte per pixel (two with the alpha of "PA").
    return share(run_pipeline_on_backend(route, ops, *pixels, index_mode(parent, lazy_mode)));
  }
  if (road == PaletteRoad::Expanded) {
    const std::optional<Bytes> colours = palette ? palette : parent.palette_bytes();
    std::optional<DynamicImage> expanded;
    try {
      if (mode_field_is(parent, "PA")) {
        const Bytes empty;
        expanded.emplace(image::apply_palette(pixels->to_luma_alpha8(), colours ? *colours : empty));
      } else {
        // The alpha table is looked up separately from the colours, so a lazy palette without its
        // own alpha is still combined with the parent's.
        const Bytes alpha = palette_alpha ? *palette_alpha : parent.palette_alpha().value_or(Bytes{});
        expanded.emplace(image::expand_palette_indices(pixels->to_luma8(), *colours, alpha));
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(CoreError::MemoryError(""));
    }
    return share(run_pipeline_on_backend(route, ops, *expanded, lazy_mode));
  }

  auto name = image::image_mode_name(parent);
  if (!name) return std::unexpected(std::move(name.error()));
  // Passes the shared pointer, not the raster, so that the shortcut can return the parent's own
  // pixels when the filter would change nothing.
  return run_pipeline_scalar_shortcut(route, ops, pixels, *name);
}

}  // namespace mavrel::compute
