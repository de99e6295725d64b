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

CoreResult<SharedPixels> share(CoreResult<DynamicImage> out) {
  if (!out) return std::unexpected(std::move(out.error()));
  try {
    return std::make_shared<const DynamicImage>(std::move(*out));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace

CoreResult<SharedPixels> execute_pipeline(const CoreImage& parent, const SharedPixels& pixels,
                                          std::span<const ImageOp> ops, const std::optional<std::string>& mode,
                                          const PipelineRoute& route, const std::optional<Bytes>& palette,
                                          const std::optional<Bytes>& palette_alpha) {
  invariant(pixels != nullptr, "pipeline parent without pixels");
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
        expanded.emplace(image::apply_palette(pixels->to_luma_alpha8(), colours ? *colours : empty));
      } else if (colours) {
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
