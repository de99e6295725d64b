/*
 * Turns an image into an indexed picture with a palette of limited size. quantize_image checks the
 * colour count, takes its own copy of the pixels and picks an algorithm by method number and by
 * whether the image counts as RGBA. Whatever the algorithm returns is brought into one common
 * form, Quantized, from which wrap_result builds the returned record. Some branches move the pixel
 * buffer out, so the size and the storage tag have to be read before them.
 */
#include "ops/convert/quantize.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compute/materialized.hpp"
#include "image/modes/mode.hpp"
#include "ops/convert/helpers.hpp"
#include "ops/quantize/max_coverage.hpp"
#include "ops/quantize/median_cut.hpp"
#include "ops/quantize/nearest.hpp"
#include "ops/quantize/octree.hpp"

namespace mavrel::ops::convert {

namespace {

using image::Bytes;
using image::CoreImage;
using raster::DynamicTag;
using quantize::Color;
using quantize::OctreeResult;
using quantize::colors_from_bytes;
using quantize::fastoctree_rgb;
using quantize::fastoctree_rgba;
using quantize::kmeans_refine;
using quantize::max_coverage_quantize;
using quantize::median_cut_quantize;

// Method 3 is tested before this message is used, so an RGBA image with method 3 gets the
// missing-dependency message; this one is for methods such as 0 and 1.
constexpr const char* RGBA_METHOD_MESSAGE =
    "Fast Octree (method == 2) and the external quantizer (method == 3) are the only valid methods for quantizing "
    "RGBA images";
constexpr const char* MISSING_DEPENDENCY_MESSAGE = "dependency required by this method was not enabled at compile time";

// The common result of the algorithms: one palette index per pixel, row after row, with entry i of
// the palette at bytes 3i to 3i + 2.
struct Quantized {
  std::vector<std::uint8_t> indices;
  Bytes palette;                      // RGB triples
  std::optional<Bytes> palette_alpha;  // RGBA path only
};

// Flattens the colours in palette order, which must not change because the indices refer to
// positions: colour 2 lands at bytes 6 to 8.
Bytes rgb_bytes(const std::vector<Color>& palette) {
  Bytes out;
  out.reserve(palette.size() * 3);
  for (const Color& c : palette) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// The octree's 4-byte entries split into RGB triples and, when kept, alphas.
Quantized from_octree(OctreeResult result, bool keep_alpha) {
  Quantized q;
  q.indices = std::move(result.first);
  const auto& p = result.second;
  // An engaged but empty table is set up first, so that push_back below has something to append
  // to; without keep_alpha the optional stays empty and the record gets no alpha table.
  if (keep_alpha) q.palette_alpha = Bytes{};
  // The bound i + 4 <= size takes whole entries only. Eight bytes give two colours, with alphas
  // taken from bytes 3 and 7.
  for (std::size_t i = 0; i + 4 <= p.size(); i += 4) {
    q.palette.insert(q.palette.end(), p.begin() + static_cast<std::ptrdiff_t>(i),
                     p.begin() + static_cast<std::ptrdiff_t>(i + 3));
    if (keep_alpha) q.palette_alpha->push_back(p[i + 3]);
  }
  return q;
}

// Builds a two-level record: a native L8 image that holds the indices under the mode "P", and
// above it a pipeline that carries the palette and fresh, empty cells for operations, cache,
// planned size and planned mode.
CoreImage wrap_result(Quantized q, std::uint32_t width, std::uint32_t height) {
  raster::L8Buffer buffer = raster::L8Buffer::zeroed(width, height);
  auto samples = buffer.samples_mut();
  // The shorter length limits the copy, so it cannot overrun either side; pixels without an index
  // keep the 0 of the zeroed buffer.
  std::copy_n(q.indices.begin(), std::min(q.indices.size(), samples.size()), samples.begin());

  CoreImage::Native parent;
  parent.mode = "P";
  parent.pixels = std::make_shared<const raster::DynamicImage>(std::move(buffer));
  parent.layout = image::PixelLayout::L8;

  CoreImage::Pipeline p;
  p.mode = "P";
  p.palette = std::move(q.palette);
  p.palette_alpha = std::move(q.palette_alpha);
  p.parent = std::make_shared<const CoreImage>(std::move(parent));
  p.ops = convert::new_pipeline_op_cell();
  p.cache = compute::new_materialized_cache();
  p.planned_size = std::make_shared<image::PlannedSizeCell>();
  p.planned_mode = std::make_shared<image::PlannedModeCell>();
  return CoreImage(std::move(p));
}

}  // namespace

CoreResult<CoreImage> quantize_image(const CoreImage& image, std::uint32_t colours, std::int32_t kmeans,
                                     std::int32_t method) {
  if (colours == 0 || colours > 256) return std::unexpected(CoreError::ValueError("bad number of colors"));

  raster::DynamicImage pixels;
  {
    auto shared = image::validate_scalar_storage(image);
    if (!shared) return std::unexpected(std::move(shared.error()));
    // A private copy is needed because the storage is shared with the source image, while the
    // conversions below may consume their input.
    pixels = (*shared)->clone();
  }
  const std::uint32_t width = pixels.width();
  const std::uint32_t height = pixels.height();
  const std::optional<std::string_view> override_mode = convert::image_mode_override(image);
  const bool native_or_lazy = image.get_if<CoreImage::Native>() || image.get_if<CoreImage::Pipeline>();
  // Four-byte storage is enough to count as RGBA. The mode override adds images with other
  // storage, and it is consulted for native and pipeline records alone.
  const bool is_rgba = pixels.tag() == DynamicTag::ImageRgba8 || (native_or_lazy && override_mode == "RGBA");

  if (is_rgba) {
    if (method == 3) return std::unexpected(CoreError::ValueError(MISSING_DEPENDENCY_MESSAGE));
    if (method != 2) return std::unexpected(CoreError::ValueError(RGBA_METHOD_MESSAGE));
    const raster::Rgba8Buffer rgba = convert::into_rgba8(std::move(pixels));
    auto result = fastoctree_rgba(rgba.samples(), width, height, colours, /*alpha=*/true);
    if (!result) return std::unexpected(std::move(result.error()));
    return wrap_result(from_octree(std::move(*result), /*keep_alpha=*/true), width, height);
  }

  if (method == 3) return std::unexpected(CoreError::ValueError(MISSING_DEPENDENCY_MESSAGE));

  Quantized q;
  if (method == 1) {
    const raster::Rgb8Buffer rgb = pixels.to_rgb8();
    auto [indices, palette] = max_coverage_quantize(rgb.samples(), colours, kmeans);
    q.indices = std::move(indices);
    q.palette = rgb_bytes(palette);
    return wrap_result(std::move(q), width, height);
  }

  // True when the buffer can be moved into RGB8 instead of converted: three-byte storage whose
  // mode override is absent or "RGB". Other sources have to go through to_rgb8 or to_rgba8.
  const bool own_rgb =
      pixels.tag() == DynamicTag::ImageRgb8 && (!override_mode.has_value() || *override_mode == "RGB");
  if (method == 2) {
    // The temporary buffers live until the whole statement ends, so the sample views passed to the
    // octree stay valid during the call. Sources such as grey go through RGBA with alpha switched
    // off.
    CoreResult<OctreeResult> result = own_rgb
        ? fastoctree_rgb(convert::into_rgb8(std::move(pixels)).samples(), width, height, colours)
        : fastoctree_rgba(pixels.to_rgba8().samples(), width, height, colours, /*alpha=*/false);
    if (!result) return std::unexpected(std::move(result.error()));
    return wrap_result(from_octree(std::move(*result), /*keep_alpha=*/false), width, height);
  }

  const raster::Rgb8Buffer rgb = own_rgb ? convert::into_rgb8(std::move(pixels)) : pixels.to_rgb8();
  auto [indices, palette] = median_cut_quantize(rgb.samples(), colours);
  // Refinement starts from the median-cut result and works on 32-bit indices, hence the widened
  // copy. The last argument is kmeans - 1, so a kmeans of 1 passes 0. Narrowing back to bytes fits
  // because colours is at most 256, which makes 255 the highest index.
  if (kmeans != 0) {
    const std::vector<Color> colors = colors_from_bytes(rgb.samples());
    std::vector<std::uint32_t> wide(indices.begin(), indices.end());
    kmeans_refine(colors, palette, wide, static_cast<std::uint32_t>(kmeans) - 1u);
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(wide[i]);
  }
  q.indices = std::move(indices);
  q.palette = rgb_bytes(palette);
  return wrap_result(std::move(q), width, height);
}

}  // namespace mavrel::ops::convert
