/*
 * Runs three two-image operations: a straight-alpha image laid over the input, two images mixed by
 * a factor, and a foreground blended over a background through a mask. Each executor checks its
 * record, resolves its operand images and settles their byte layouts before any row is touched,
 * converting some operands and refusing others. The alpha and mask operations then share one
 * pattern: an unfilled output shaped like the image underneath, and copy_rows_around, which calls
 * a row blender inside the overlap and keeps the underlying bytes elsewhere. The masked operation
 * tries whole samples first, then weights read in place, and last a conversion to a common 8-bit
 * layout.
 */
#include "compute/pool_cpu/ops/composite.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/mask_weights.hpp"
#include "compute/pool_cpu/ops/operands.hpp"
#include "compute/pool_cpu/ops/region_rows.hpp"
#include "compute/pool_cpu/ops/scalar_samples.hpp"
#include "image/image.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using raster::DynamicImage;

// `image` in the variant `tag`: itself when it already is, else converted
// into `storage`.
const DynamicImage& in_variant(const DynamicImage& image, DynamicTag tag, std::optional<DynamicImage>& storage) {
  // The reference returned here is the caller's own image; otherwise it points into storage, which
  // the caller must keep alive and unchanged while it uses the result.
  if (image.tag() == tag) return image;
  switch (tag) {
    case DynamicTag::ImageLuma8: storage.emplace(image.to_luma8()); break;
    case DynamicTag::ImageLumaA8: storage.emplace(image.to_luma_alpha8()); break;
    case DynamicTag::ImageRgb8: storage.emplace(image.to_rgb8()); break;
    // RGBA is also the answer to a tag with no case above, so a new working layout needs its own
    // case here and not just a new caller.
    default: storage.emplace(image.to_rgba8()); break;
  }
  return *storage;
}

// The row loops form pointers from width times c without further bounds checks, so this has to run
// before them. A longer buffer passes; c must be the bytes per pixel of the image's layout.
void check_rows(const DynamicImage& image, std::size_t c) {
  invariant(image.as_bytes().size() >= pixel_count(image) * c, "compositing operand shorter than its pixels");
}

// Wraps an owned grey buffer so that it can be read like a stored mask. The size is read first
// because the buffer is moved into the shared image afterwards; the pixel step and weight index
// stay at their defaults.
MaskWeights grey_weights(raster::L8Buffer grey) {
  MaskWeights m;
  m.width = grey.width();
  m.height = grey.height();
  m.pixels = std::make_shared<const DynamicImage>(std::move(grey));
  return m;
}

// The foreground f blended over the background b through the mask's weights
// over the overlap of the three (f, b and the mask's pixels addressed at
// their own strides), b's bytes elsewhere; both in one layout of c bytes.
ExecutorResult composite_over(const DynamicImage& f, const DynamicImage& b, const MaskWeights& mask,
                              std::size_t c) {
  check_rows(f, c);
  check_rows(b, c);
  // The overlap starts at the top left corner of all three. With f 100 x 80, b 120 x 60 and a mask
  // of 90 x 90 it is 90 x 60, and columns 90 to 119 of the 120 x 60 result keep b's bytes.
  const std::uint32_t w = std::min({f.width(), b.width(), mask.width});
  const std::uint32_t h = std::min({f.height(), b.height(), mask.height});
  invariant(mask.covers(0, 0, w, h), "compositing mask shorter than its pixels");
  // The output starts without defined contents, so the copy below has to write both the blended
  // rectangle and everything around it.
  DynamicImage out = uninit_like(b);
  // The foreground steps by its own width and not by w, since it may be wider than the overlap.
  const std::size_t f_stride = std::size_t{f.width()} * c;
  const std::uint8_t* fg = f.as_bytes().data();
  // The size test counts the pixels of the whole background, because rows and columns outside the
  // overlap are written too.
  auto done = copy_rows_around(out.as_bytes_mut(), b.as_bytes().data(), std::size_t{b.width()} * c, b.height(),
                               ByteRect{0, h, 0, std::size_t{w} * c}, pixel_count(b) >= PARALLEL_MIN_PIXELS,
                               [&](std::size_t j, std::uint8_t* o, const std::uint8_t* bg) {
                                 // The rectangle starts at row 0 and column 0, so j names the same
                                 // row in the foreground, the background and the mask.
                                 blend_through_mask(fg + j * f_stride, bg, o, w, c, mask, 0,
                                                    static_cast<std::uint32_t>(j));
                               });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The foreground f blended over the background b of one storage of T
// samples through the 8-bit weights m, whole samples at a time
// (blend_scalar), over the overlap of the three; b's samples elsewhere.
template <class T>
ExecutorResult composite_scalar(const DynamicImage& f, const DynamicImage& b, const raster::L8Buffer& m) {
  // A pixel is one sample here, so the sample size serves as the bytes per pixel for the strides
  // and the rectangle.
  constexpr std::size_t c = sizeof(T);
  check_rows(f, c);
  check_rows(b, c);
  const std::uint32_t w = std::min({f.width(), b.width(), m.width()});
  const std::uint32_t h = std::min({f.height(), b.height(), m.height()});
  DynamicImage out = uninit_like(b);
  const std::size_t f_stride = std::size_t{f.width()} * c;
  const std::uint8_t* fg = f.as_bytes().data();
  const std::uint8_t* weights = m.data();
  auto done = copy_rows_around(out.as_bytes_mut(), b.as_bytes().data(), std::size_t{b.width()} * c, b.height(),
                               ByteRect{0, h, 0, std::size_t{w} * c}, pixel_count(b) >= PARALLEL_MIN_PIXELS,
                               [&](std::size_t j, std::uint8_t* o, const std::uint8_t* bg) {
                                 const std::uint8_t* fr = fg + j * f_stride;
                                 // The mask is a packed grey buffer with one byte per pixel, so
                                 // its stride is its width whatever the size of T.
                                 const std::uint8_t* mr = weights + j * m.width();
                                 for (std::size_t x = 0; x < w; ++x) {
                                   // x counts samples, not bytes: the two images are read and
                                   // written as T, while the weight is a single byte.
                                   store_sample<T>(o, x, blend_scalar<T>(load_sample<T>(fr, x),
                                                                         load_sample<T>(bg, x), mr[x]));
                                 }
                               });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The weights read straight from the mask's stored pixels: an 8-bit grey
// mask without the alpha flag, or the alpha byte of an "LA" or "RGBA" layout
// with it, holding exactly its pixels.
std::optional<MaskWeights> stored_weights(const SharedPixels& mask, bool mask_alpha) {
  // A pairing of layout and flag without a case, such as RGBA without the alpha flag, gives no
  // weights, and the caller then builds a grey copy with composite_mask_l8.
  MaskWeights m;
  const DynamicTag t = mask->tag();
  if (t == DynamicTag::ImageLuma8 && !mask_alpha) {
    m.bytes_per_pixel = 1;
  } else if (t == DynamicTag::ImageLumaA8 && mask_alpha) {
    m.bytes_per_pixel = 2;
    m.weight_index = 1;
  } else if (t == DynamicTag::ImageRgba8 && mask_alpha) {
    // The weight of pixel x lies at byte 4 x + 3, so pixel 5 reads byte 23 of its row.
    m.bytes_per_pixel = 4;
    m.weight_index = 3;
  } else {
    return std::nullopt;
  }
  // The steps above hold only for a buffer of exactly this size; one with a different length goes
  // to the converting path.
  if (mask->as_bytes().size() != pixel_count(*mask) * m.bytes_per_pixel) return std::nullopt;
  m.width = mask->width();
  m.height = mask->height();
  // Shares the mask's pixels instead of copying them, which keeps them alive as long as the
  // weights.
  m.pixels = mask;
  return m;
}

}  // namespace

raster::L8Buffer composite_mask_l8(const DynamicImage& mask, bool mask_alpha) {
  if (!mask_alpha) return mask.to_luma8();
  const raster::Rgba8Buffer rgba = mask.to_rgba8();
  raster::L8Buffer out = raster::L8Buffer::uninit(rgba.width(), rgba.height());
  const std::uint8_t* s = rgba.data();
  std::uint8_t* o = out.data();
  // Each output byte is assigned once, which is what lets the buffer start uninitialised.
  for (std::size_t i = 0; i < out.sample_count(); ++i) o[i] = s[4 * i + 3];
  return out;
}

ExecutorResult op_effects_alpha_composite(const DynamicImage& image, const ImageOp& op, ModeName /*mode*/) {
  if (auto e = check_kind(op, ImageOpKind::AlphaComposite)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::AlphaComposite>();
  invariant(p.image != nullptr, "alpha composite record without its image");
  auto second = p.image->pixels();
  if (!second) return std::unexpected(std::move(second.error()));
  const DynamicImage& s = **second;

  // Only a stored LA input works in two bytes. Any other input, plain grey and RGB included, works
  // as RGBA, and the result stays in that layout instead of returning to the input's.
  const bool grey = image.tag() == DynamicTag::ImageLumaA8;
  const DynamicTag tag = grey ? DynamicTag::ImageLumaA8 : DynamicTag::ImageRgba8;
  const std::size_t c = grey ? 2 : 4;
  // The overlay is never converted: it must already have the working layout. Testing this before
  // in_variant avoids converting the input for a call that is refused.
  if (s.tag() != tag) return std::unexpected(CoreError::ValueError("images do not match"));
  std::optional<DynamicImage> converted;
  const DynamicImage& d = in_variant(image, tag, converted);
  check_rows(d, c);
  check_rows(s, c);

  // The result has the input's size. An overlay reaching past the right or bottom edge is cut off,
  // and input pixels it does not reach are kept.
  const std::uint32_t w = std::min(d.width(), s.width());
  const std::uint32_t h = std::min(d.height(), s.height());
  const AlphaCompositeRow kernel = alpha_composite_row();
  const std::size_t s_stride = std::size_t{s.width()} * c;
  const std::uint8_t* src = s.as_bytes().data();
  DynamicImage out = uninit_like(d);
  auto done = copy_rows_around(out.as_bytes_mut(), d.as_bytes().data(), std::size_t{d.width()} * c, d.height(),
                               ByteRect{0, h, 0, std::size_t{w} * c}, pixel_count(w, h) >= PARALLEL_MIN_PIXELS,
                               [&](std::size_t j, std::uint8_t* o, const std::uint8_t* dst) {
                                 kernel(src + j * s_stride, dst, o, w, c);
                               });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

ExecutorResult op_effects_blend_module(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::BlendModule)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::BlendModule>();
  invariant(p.image != nullptr, "blend record without its second image");
  // The mode name is needed beside the pixels because it alone decides below whether the second
  // image's bytes are read as LAB.
  auto second_mode = image::image_mode_name(*p.image);
  if (!second_mode) return std::unexpected(std::move(second_mode.error()));
  auto second = p.image->pixels();
  if (!second) return std::unexpected(std::move(second.error()));
  if (!is_8bit(image.tag())) return std::unexpected(CoreError::ValueError("image has wrong mode"));
  const DynamicImage& other = **second;
  const std::span<const std::uint8_t> a = image.as_bytes();
  const std::span<const std::uint8_t> b = other.as_bytes();
  // With equal dimensions, equal byte totals mean equal bytes per pixel, so one index addresses
  // both images. At 10 x 10 an RGB image holds 300 bytes and an RGBA one 400, and the pair is
  // refused.
  if (b.size() != a.size() || other.width() != image.width() || other.height() != image.height()) {
    return std::unexpected(CoreError::ValueError("images do not match"));
  }

  // Narrowed once, so that the row kernel and the byte loop blend with the same factor.
  const auto f = static_cast<float>(p.alpha);
  const std::size_t n = a.size();
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(n);
  // "LAB" keeps its a and b bytes (those whose index is not a multiple of 3)
  // as signed values: read with their top bit flipped, and the result's
  // flipped back when the input is "LAB".
  const bool lab_in = mode && *mode == "LAB";
  // Each image is judged by its own mode, so a LAB image can be mixed with one that is not, and
  // only the LAB side is flipped on reading.
  const bool lab_second = *second_mode == "LAB";
  if (!lab_in && !lab_second) {
    const BlendFactorRow kernel = blend_factor_row();
    const std::size_t stride = std::size_t{image.width()} * image.bytes_per_pixel();
    auto done = pool_cpu::for_each_row(out, image.width(), image.height(), image.bytes_per_pixel(),
                             [&](std::size_t y, std::span<std::uint8_t> row) {
                               kernel(a.data() + y * stride, b.data() + y * stride, row.data(), row.size(), f);
                             });
    if (!done) return std::unexpected(std::move(done.error()));
  } else {
    // Flipping the top bit adds 128 to a signed value. Mixing -2 and 2 by one half reads bytes 254
    // and 2 as 126 and 130, gives 128, and flips back to 0; the raw bytes would have given 128,
    // which is -128.
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t flip = i % 3 != 0 ? 128 : 0;
      const std::uint8_t x = lab_in ? static_cast<std::uint8_t>(a[i] ^ flip) : a[i];
      const std::uint8_t y = lab_second ? static_cast<std::uint8_t>(b[i] ^ flip) : b[i];
      const std::uint8_t v = blend_factor_byte(x, y, f);
      out[i] = lab_in ? static_cast<std::uint8_t>(v ^ flip) : v;
    }
  }
  return raster::raw_bytes_to_image(image.width(), image.height(), std::move(out), image.channels(), true);
}

ExecutorResult op_effects_composite_module(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::CompositeModule)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::CompositeModule>();
  invariant(p.image != nullptr && p.mask != nullptr, "composite record without its background or mask");
  auto mask = operand_colour_pixels(*p.mask);
  if (!mask) return std::unexpected(std::move(mask.error()));

  // This has to come before the background is resolved as colour: here both images are reduced to
  // one byte per pixel, and the result is an 8-bit grey image of indices.
  if (mode && *mode == "P") {
    // Palette images blend their index bytes.
    const MaskWeights weights = grey_weights(composite_mask_l8(**mask, p.mask_alpha));
    auto background = image::validate_scalar_storage(*p.image);
    if (!background) return std::unexpected(std::move(background.error()));
    std::optional<DynamicImage> f_grey, b_grey;
    const DynamicImage& f = in_variant(image, DynamicTag::ImageLuma8, f_grey);
    const DynamicImage& b = in_variant(**background, DynamicTag::ImageLuma8, b_grey);
    return composite_over(f, b, weights, 1);
  }

  auto background = operand_colour_pixels(*p.image);
  if (!background) return std::unexpected(std::move(background.error()));
  const DynamicImage& b = **background;
  // Both images need the same storage for this. When they differ, control goes on to the 8-bit
  // working layouts.
  if (const auto kind = scalar_kind(image, mode); kind && b.tag() == image.tag()) {
    // 16-bit grey, "I" and "F" blend whole samples: the byte layouts below
    // would clip the first to 8 bits and mix the bytes of the others.
    const raster::L8Buffer m = composite_mask_l8(**mask, p.mask_alpha);
    return with_scalar_type(*kind, [&]<class T>() { return composite_scalar<T>(image, b, m); });
  }

  // Nothing is converted or copied beforehand here. It takes matching 8-bit layouts, a mask
  // readable as stored and buffers of exact size; if one of these fails, the code below handles
  // the call.
  if (is_8bit(image.tag()) && b.tag() == image.tag()) {
    const std::size_t c = image.bytes_per_pixel();
    auto weights = stored_weights(*mask, p.mask_alpha);
    if (weights && image.as_bytes().size() == pixel_count(image) * c && b.as_bytes().size() == pixel_count(b) * c) {
      return composite_over(image, b, *weights, c);
    }
  }

  const MaskWeights weights = grey_weights(composite_mask_l8(**mask, p.mask_alpha));
  // The foreground picks the working layout. A grey foreground over an RGBA background is blended
  // as RGB, so the background's alpha takes no part, and the last step turns the result back to
  // grey.
  const DynamicTag work = image.tag() == DynamicTag::ImageLumaA8   ? DynamicTag::ImageLumaA8
                          : image.tag() == DynamicTag::ImageRgba8 ? DynamicTag::ImageRgba8
                                                                  : DynamicTag::ImageRgb8;
  std::optional<DynamicImage> f_work, b_work;
  const DynamicImage& f = in_variant(image, work, f_work);
  const DynamicImage& bw = in_variant(b, work, b_work);
  auto out = composite_over(f, bw, weights, raster::bytes_per_pixel(work));
  if (!out) return out;
  return raster::convert_storage(image.tag(), std::move(*out));
}

}  // namespace mavrel::compute::pool_cpu
