/*
 * Lays a source image over a destination at a signed offset and returns a new raster, leaving the
 * destination untouched. op_effects_paste tries the direct byte routes first: an empty optional
 * means a route declined and the next one is tried, while a filled one, even with an error, ends
 * the search. What remains is blended as whole samples or in RGBA. The writing routes share one
 * pattern: paste_region clips, uninit_like allocates, and copy_rows_around calls back for each row
 * of the region. Masks are addressed in source coordinates and reach the blend as MaskWeights.
 */
#include "compute/pool_cpu/ops/paste.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/mask_weights.hpp"
#include "compute/pool_cpu/ops/operands.hpp"
#include "compute/pool_cpu/ops/region_rows.hpp"
#include "compute/pool_cpu/ops/scalar_samples.hpp"
#include "compute/telemetry.hpp"
#include "image/modes/mode_family.hpp"
#include "raster/buffer.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using raster::DynamicImage;

// The match is exact and case-sensitive, which matters because "RGBA" and "RGBa", or "LA" and
// "La", are different modes.
bool one_of(std::string_view mode, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), mode) != names.end();
}

// Equality, not a lower bound: a raster with extra bytes also fails, and the direct routes then
// decline it.
bool byte_count_is(const DynamicImage& image, std::size_t channels) {
  return image.as_bytes().size() == pixel_count(image) * channels;
}

bool parallel_for_image(const DynamicImage& image) { return pixel_count(image) >= PARALLEL_MIN_PIXELS; }

// Leaves bilevel at false, since a plan does not carry the mask's mode; general_mask sets it
// afterwards.
MaskWeights weights_of_plan(PasteMaskPlan plan) {
  MaskWeights m;
  m.width = plan.width;
  m.height = plan.height;
  m.pixels = std::move(plan.pixels);
  m.bytes_per_pixel = plan.bytes_per_pixel;
  m.weight_index = plan.weight_index;
  m.premultiplied = plan.premultiplied;
  return m;
}

// The mask of the general paths: its plan when it has one, else an 8-bit
// copy (the fourth byte of its RGBA form with the alpha flag, else its grey
// form). Errors of reading the mask are returned.
CoreResult<MaskWeights> general_mask(const image::CoreImage& mask, bool mask_alpha) {
  auto mode = image::image_mode_name(mask);
  if (!mode) return std::unexpected(std::move(mode.error()));
  // An error and an empty plan differ: the error is returned, while the empty plan only means the
  // mask's bytes cannot be used in place and must be converted.
  auto plan = paste_mask_plan(mask, mask_alpha);
  if (!plan) return std::unexpected(std::move(plan.error()));
  MaskWeights m;
  if (*plan) {
    m = weights_of_plan(std::move(**plan));
  } else {
    auto pixels = image::validate_scalar_storage(mask);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    const DynamicImage& px = **pixels;
    m.width = px.width();
    m.height = px.height();
    if (mask_alpha) {
      m.pixels = std::make_shared<const DynamicImage>(px.to_rgba8());
      m.bytes_per_pixel = 4;
      m.weight_index = 3;
    } else {
      // The defaults of MaskWeights, one byte per pixel with the weight at byte 0, already
      // describe a grey raster, so only the RGBA branch sets them.
      m.pixels = std::make_shared<const DynamicImage>(px.to_luma8());
    }
  }
  // Only paste_scalar looks at this flag; paste_bytes sends a "1" mask through the same kernel as
  // any other straight mask.
  m.bilevel = *mode == "1";
  return m;
}

// The destination with the region replaced by the source's bytes, or blended
// through the mask; both rasters have c bytes per pixel.
ExecutorResult paste_bytes(const DynamicImage& dst, const DynamicImage& src, std::size_t c,
                           const PasteRegion& r, const MaskWeights* mask) {
  // The new raster has no defined content, so the row callback has to write all rect.length bytes
  // it is given.
  DynamicImage out = uninit_like(dst);
  const std::size_t stride = std::size_t{dst.width()} * c;
  const std::size_t src_stride = std::size_t{src.width()} * c;
  const std::uint8_t* s = src.as_bytes().data();
  invariant(src.as_bytes().size() >= pixel_count(src) * c && dst.as_bytes().size() >= pixel_count(dst) * c,
            "paste operand shorter than its pixels");
  // Rows are counted in lines but columns in bytes: with c = 4, dx = 10 and w = 5, the rectangle
  // starts at byte 40 of a row and is 20 bytes long.
  const ByteRect rect{r.dy, r.h, std::size_t{r.dx} * c, std::size_t{r.w} * c};
  auto done = copy_rows_around(out.as_bytes_mut(), dst.as_bytes().data(), stride, dst.height(), rect,
                               parallel_for_image(dst),
                               [&](std::size_t j, std::uint8_t* o, const std::uint8_t* d) {
                                 // j counts from the top of the region, so the clipped-off part of
                                 // the source, sy rows and sx pixels, is added back here.
                                 const std::uint8_t* from = s + (r.sy + j) * src_stride + std::size_t{r.sx} * c;
                                 if (mask == nullptr) {
                                   std::memcpy(o, from, rect.length);
                                 } else {
                                   // The mask lies on the source, not on the destination, so it is
                                   // read at the source's clipped position and not at dx, dy.
                                   blend_through_mask(from, d, o, r.w, c, *mask, r.sx,
                                                    static_cast<std::uint32_t>(r.sy + j));
                                 }
                               });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// 1. The masked path: source and destination in the destination's 8-bit
// layout, the mask read through its plan with the source's size. Any error or
// mismatch declines.
std::optional<ExecutorResult> masked_native(const DynamicImage& image, const ImageOp::Paste& p,
                                            std::string_view mode) {
  // Declining here or below loses no error: op_effects_paste goes on to the general path, which
  // reads the same operands again and reports what fails.
  const auto c = paste_layout_channels(mode, image.tag());
  if (!c) return std::nullopt;
  auto src_mode = image::image_mode_name(*p.image);
  if (!src_mode || *src_mode != mode) return std::nullopt;
  auto src = p.image->pixels();
  if (!src) return std::nullopt;
  const DynamicImage& s = **src;
  if (paste_layout_channels(mode, s.tag()) != c || !byte_count_is(s, *c) || !byte_count_is(image, *c)) {
    return std::nullopt;
  }
  const PasteRegion r = paste_region(p.x, p.y, s.width(), s.height(), image.width(), image.height());
  // Returning before the plan is made keeps a lazy mask uncomputed when the source misses the
  // image, the order read_operands_in_cpu_order reproduces.
  if (r.empty()) return ExecutorResult(image.clone());
  auto plan = paste_mask_plan(*p.mask, p.mask_alpha);
  // Equal sizes make every clipped source position a valid mask position, so this route needs no
  // call to covers.
  if (!plan || !*plan || (*plan)->width != s.width() || (*plan)->height != s.height()) return std::nullopt;
  const MaskWeights mask = weights_of_plan(std::move(**plan));
  return paste_bytes(image, s, *c, r, &mask);
}

// 2. The unmasked copy between images of one mode and layout; declines on a
// layout mismatch.
std::optional<ExecutorResult> unmasked_same_mode(const DynamicImage& image, const DynamicImage& src,
                                                 std::string_view mode, std::int32_t x, std::int32_t y) {
  // Both rasters must give the same channel count for the one mode; otherwise a plain byte copy
  // would misread the source's pixels.
  const auto c = paste_layout_channels(mode, image.tag());
  if (!c || paste_layout_channels(mode, src.tag()) != c || !byte_count_is(src, *c) || !byte_count_is(image, *c)) {
    return std::nullopt;
  }
  const PasteRegion r = paste_region(x, y, src.width(), src.height(), image.width(), image.height());
  if (r.empty()) return ExecutorResult(image.clone());
  return paste_bytes(image, src, *c, r, nullptr);
}

// 5. An "RGB" source into an "RGBA" destination without a mask: the source's
// colours with alpha 255.
std::optional<ExecutorResult> paste_rgb_into_rgba(const DynamicImage& image, const DynamicImage& src,
                                                  const PasteRegion& r) {
  if (image.tag() != DynamicTag::ImageRgba8 || src.tag() != DynamicTag::ImageRgb8 || !byte_count_is(image, 4) ||
      !byte_count_is(src, 3)) {
    return std::nullopt;
  }
  DynamicImage out = uninit_like(image);
  // The two rasters step differently, 4 bytes per destination pixel and 3 per source pixel, so
  // paste_bytes with its single c cannot serve here.
  const std::size_t stride = std::size_t{image.width()} * 4;
  const std::size_t src_stride = std::size_t{src.width()} * 3;
  const std::uint8_t* s = src.as_bytes().data();
  const ByteRect rect{r.dy, r.h, std::size_t{r.dx} * 4, std::size_t{r.w} * 4};
  auto done = copy_rows_around(out.as_bytes_mut(), image.as_bytes().data(), stride, image.height(), rect,
                               r.h >= 2 && parallel_for_image(image),
                               [&](std::size_t j, std::uint8_t* o, const std::uint8_t*) {
                                 const std::uint8_t* from = s + (r.sy + j) * src_stride + std::size_t{r.sx} * 3;
                                 for (std::size_t i = 0; i < r.w; ++i) {
                                   o[4 * i] = from[3 * i];
                                   o[4 * i + 1] = from[3 * i + 1];
                                   o[4 * i + 2] = from[3 * i + 2];
                                   o[4 * i + 3] = 255;
                                 }
                               });
  if (!done) return ExecutorResult(std::unexpected(std::move(done.error())));
  // Recorded only after the copy has succeeded, so a failed or declined attempt leaves no path
  // name behind.
  set_operation_path("native-rgb-to-rgba-copy");
  return ExecutorResult(std::move(out));
}

// The mask of a general path, none without one. A mask that does not cover
// the region (the image layer never records one) is refused with ValueError
// "images do not match" rather than read past its end.
CoreResult<std::optional<MaskWeights>> region_mask(const ImageOp::Paste& p, const PasteRegion& r) {
  // An empty optional inside a successful result means that the paste has no mask, which callers
  // turn into a plain copy.
  if (!p.mask) return std::nullopt;
  auto m = general_mask(*p.mask, p.mask_alpha);
  if (!m) return std::unexpected(std::move(m.error()));
  // Only the clipped region has to be covered. With a source 100 wide of which columns 20 to 49
  // land in the image, the mask needs at least 50 columns.
  if (!m->covers(r.sx, r.sy, r.w, r.h)) return std::unexpected(CoreError::ValueError("images do not match"));
  return std::move(*m);
}

// 6. The general path in 8-bit RGBA, brought back to the destination's
// variant.
ExecutorResult paste_general_rgba(const DynamicImage& image, const DynamicImage& src, const PasteRegion& r,
                                  const ImageOp::Paste& p) {
  auto weights = region_mask(p, r);
  if (!weights) return std::unexpected(std::move(weights.error()));
  const std::optional<MaskWeights>& mask = *weights;
  // Rasters already in 8-bit RGBA are read in place.
  std::optional<DynamicImage> dst4;
  std::optional<DynamicImage> src4;
  // The converted copies live in optionals of this function, so the references handed to
  // paste_bytes stay valid for the whole call.
  if (image.tag() != DynamicTag::ImageRgba8) dst4.emplace(image.to_rgba8());
  if (src.tag() != DynamicTag::ImageRgba8) src4.emplace(src.to_rgba8());
  auto out = paste_bytes(dst4 ? *dst4 : image, src4 ? *src4 : src, 4, r, mask ? &*mask : nullptr);
  if (!out) return out;
  // The blend result is always 8-bit RGBA here, so the destination's tag decides the storage it
  // goes back to.
  return raster::convert_storage(image.tag(), std::move(*out));
}

// 7. The general path of the one-band destinations wider than a byte (16-bit
// grey, "I" and "F"), on whole samples of type T: the straight blend
// (s m + d (255 - m) + 127) / 255 and the premultiplied one
// s + d (255 - m) / 255 in the sample's own width (blend_scalar in
// scalar_samples.hpp), and a "1" mask copies the samples where its weight is
// not 0. Both rasters hold T samples.
template <class T>
ExecutorResult paste_scalar(const DynamicImage& image, const DynamicImage& src, const PasteRegion& r,
                            const ImageOp::Paste& p) {
  auto weights = region_mask(p, r);
  if (!weights) return std::unexpected(std::move(weights.error()));
  const std::optional<MaskWeights>& mask = *weights;
  // The sample size takes the place of the channel count: strides and offsets are in bytes, but
  // blending works on whole values of T.
  constexpr std::size_t c = sizeof(T);
  invariant(byte_count_is(src, c) && byte_count_is(image, c), "paste operand shorter than its pixels");
  DynamicImage out = uninit_like(image);
  const std::size_t stride = std::size_t{image.width()} * c;
  const std::size_t src_stride = std::size_t{src.width()} * c;
  const std::uint8_t* s = src.as_bytes().data();
  const ByteRect rect{r.dy, r.h, std::size_t{r.dx} * c, std::size_t{r.w} * c};
  auto done = copy_rows_around(
      out.as_bytes_mut(), image.as_bytes().data(), stride, image.height(), rect, parallel_for_image(image),
      [&](std::size_t j, std::uint8_t* o, const std::uint8_t* dd) {
        const std::uint8_t* from = s + (r.sy + j) * src_stride + std::size_t{r.sx} * c;
        if (!mask) {
          std::memcpy(o, from, rect.length);
          return;
        }
        // Declared inside the callback so that rows running in parallel do not share one buffer.
        std::array<std::uint8_t, MASK_CHUNK> scratch;
        for (std::size_t start = 0; start < r.w; start += MASK_CHUNK) {
          const std::size_t k = std::min<std::size_t>(MASK_CHUNK, r.w - start);
          const std::uint8_t* w = mask->row(static_cast<std::uint32_t>(r.sx + start),
                                            static_cast<std::uint32_t>(r.sy + j), k, scratch.data());
          // i runs across the whole region while w restarts with each chunk: sample 1024 uses w[0]
          // of the second chunk, hence the subtraction of start below.
          for (std::size_t i = start; i < start + k; ++i) {
            const T sv = load_sample<T>(from, i);
            const T dv = load_sample<T>(dd, i);
            const std::uint32_t m = w[i - start];
            // The bilevel test comes first because a "1" mask selects rather than mixes. For
            // 16-bit grey with s = 1000, d = 500 and m = 51, the straight blend gives (51000 +
            // 102000 + 127) / 255 = 600 and the premultiplied one 1000 + 500 * 204 / 255 = 1400.
            const T v = mask->bilevel        ? (m != 0 ? sv : dv)
                        : mask->premultiplied ? blend_scalar_premultiplied<T>(sv, dv, m)
                                              : blend_scalar<T>(sv, dv, m);
            store_sample<T>(o, i, v);
          }
        }
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace

// Mode and storage must agree: "RGB" in an RGBA raster gives nothing. For "I" and "F" the 4 is the
// size of one sample, not four channels, so the result suits copying but not blending byte by
// byte. 16-bit grey has no entry and so reaches paste_scalar.
std::optional<std::size_t> paste_layout_channels(std::string_view mode, DynamicTag tag) {
  switch (tag) {
    case DynamicTag::ImageLuma8:
      if (one_of(mode, {"1", "L", "P"})) return 1;
      break;
    case DynamicTag::ImageLumaA8:
      if (one_of(mode, {"LA", "La", "PA"})) return 2;
      break;
    case DynamicTag::ImageRgb8:
      if (one_of(mode, {"RGB", "HSV", "LAB", "YCbCr"})) return 3;
      break;
    case DynamicTag::ImageRgba8:
      if (one_of(mode, {"F", "I", "RGBA", "RGBa", "RGBX", "CMYK"})) return 4;
      break;
    default:
      break;
  }
  return std::nullopt;
}

CoreResult<std::optional<PasteMaskPlan>> paste_mask_plan(const image::CoreImage& mask, bool mask_alpha) {
  auto mode = image::image_mode_name(mask);
  if (!mode) return std::unexpected(std::move(mode.error()));
  PasteMaskPlan plan;
  // The alpha flag and the mode are judged together: "LA" without the flag has no plan, and
  // general_mask then uses its grey form. Modes without a plan return before any pixel is
  // computed.
  if (!mask_alpha && (*mode == "1" || *mode == "L")) {
    plan.bytes_per_pixel = 1;
    plan.weight_index = 0;
  } else if (mask_alpha && *mode == "LA") {
    plan.bytes_per_pixel = 2;
    plan.weight_index = 1;
  } else if (mask_alpha && (*mode == "RGBA" || *mode == "RGBa")) {
    plan.bytes_per_pixel = 4;
    plan.weight_index = 3;
    plan.premultiplied = *mode == "RGBa";
  } else {
    return std::nullopt;
  }
  auto pixels = mask.pixels();
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const DynamicImage& px = **pixels;
  // The mode only promises a layout; the storage is checked too, because row() steps through the
  // raw bytes by bytes_per_pixel.
  if (paste_layout_channels(*mode, px.tag()) != plan.bytes_per_pixel ||
      !byte_count_is(px, plan.bytes_per_pixel)) {
    return std::nullopt;
  }
  plan.width = px.width();
  plan.height = px.height();
  plan.pixels = std::move(*pixels);
  return plan;
}

ExecutorResult op_effects_paste(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Paste)) return std::unexpected(std::move(*e));
  const ImageOp::Paste& p = *op.get_if<ImageOp::Paste>();
  invariant(p.image != nullptr, "paste record without its source image");

  // "I" and "F" are left out although paste_layout_channels accepts them, because this route would
  // blend their bytes separately. The other modes not listed go on to the general paths as well.
  if (p.mask && mode && one_of(*mode, {"L", "LA", "PA", "RGB", "HSV", "RGBA", "CMYK"})) {
    if (auto done = masked_native(image, p, *mode)) return std::move(*done);
  }

  // The source's pixels once read by the unmasked path.
  SharedPixels read;
  if (!p.mask) {
    auto src_mode = image::image_mode_name(*p.image);
    if (!src_mode) return std::unexpected(std::move(src_mode.error()));
    std::optional<std::string_view> same;
    // Equal modes allow a byte copy. An image without a mode name is tried as "RGB" against an
    // "RGB" source, and unmasked_same_mode still declines if its storage is not 8-bit RGB.
    if (mode && *src_mode == *mode &&
        one_of(*mode, {"1", "F", "I", "L", "P", "LA", "La", "PA", "RGB", "HSV", "LAB", "RGBA", "RGBa", "RGBX",
                       "CMYK", "YCbCr"})) {
      same = *mode;
    } else if (!mode && *src_mode == "RGB") {
      same = "RGB";
    }
    if (same) {
      // Palette images are copied as indices, not colours, so they are fetched through
      // validate_scalar_storage without expansion.
      auto px = (*same == "P" || *same == "PA") ? image::validate_scalar_storage(*p.image) : p.image->pixels();
      if (!px) return std::unexpected(std::move(px.error()));
      // Kept beyond this block so that a declined copy does not have to fetch the source again.
      read = std::move(*px);
      if (auto done = unmasked_same_mode(image, *read, *same, p.x, p.y)) return std::move(*done);
    }
  }

  SharedPixels src;
  // A palette destination takes the source's stored values unexpanded; other destinations get a
  // palette source as colours through operand_colour_pixels.
  if (mode && image::is_palette_mode(*mode)) {
    auto px = image::validate_scalar_storage(*p.image);
    if (!px) return std::unexpected(std::move(px.error()));
    src = std::move(*px);
  } else if (read) {
    src = std::move(read);
  } else {
    auto px = operand_colour_pixels(*p.image);
    if (!px) return std::unexpected(std::move(px.error()));
    src = std::move(*px);
  }
  const PasteRegion r = paste_region(p.x, p.y, src->width(), src->height(), image.width(), image.height());
  // The mask has not been touched yet on this path either, so a paste that lands outside succeeds
  // whatever state its mask is in.
  if (r.empty()) return image.clone();

  // Tested on storage alone, with or without a mask: 8-bit RGBA would lose the low byte of each
  // sample. A source of another storage is widened to 16 bits first.
  if (image.tag() == DynamicTag::ImageLuma16) {
    std::optional<DynamicImage> grey16;
    if (src->tag() != DynamicTag::ImageLuma16) grey16.emplace(src->to_luma16());
    return paste_scalar<std::uint16_t>(image, grey16 ? *grey16 : *src, r, p);
  }
  const auto kind = scalar_kind(image, mode);
  if (kind && p.mask && src->tag() == image.tag() && byte_count_is(image, 4) && byte_count_is(*src, 4)) {
    // "I" and "F" blend whole samples: the byte blend of the RGBA path would
    // mix the four bytes of every value.
    auto src_mode = image::image_mode_name(*p.image);
    if (!src_mode) return std::unexpected(std::move(src_mode.error()));
    // Storage alone cannot tell "I" from "F", as both may sit in the same four-byte raster;
    // reading one as the other would blend meaningless values, so differing modes go on to the
    // RGBA path.
    if (*src_mode == *mode) {
      return with_scalar_type(*kind, [&]<class T>() { return paste_scalar<T>(image, *src, r, p); });
    }
  }
  // A shortcut for a frequent pair that avoids converting the whole source to RGBA; if the storage
  // does not fit, it declines and the general path does the work.
  if (!p.mask && mode && *mode == "RGBA") {
    if (auto done = paste_rgb_into_rgba(image, *src, r)) return std::move(*done);
  }
  return paste_general_rgba(image, *src, r, p);
}

}  // namespace mavrel::compute::pool_cpu
