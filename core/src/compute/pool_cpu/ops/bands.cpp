#include "compute/pool_cpu/ops/bands.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/operands.hpp"
#include "image/image.hpp"
#include "raster/band_rows.hpp"
#include "ops/convert/color_space.hpp"
#include "ops/convert/layout_rows.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using image::ImageMode;
using image::PixelMode;
using raster::DynamicImage;

bool parallel_for_pixels(std::uint64_t pixels) { return pixels >= PARALLEL_MIN_PIXELS; }

// The grey planes of a merge: pointers to width × height bytes each, with
// whatever owns them.
struct Planes {
  std::vector<const std::uint8_t*> data;
  std::vector<SharedPixels> owners;
  std::optional<raster::L8Buffer> first;  // the input's grey form when it is not 8-bit grey
};

// Interleaves `count` planes (2 to 4) of width × height bytes into one
// 8-bit image; with `lab`, bytes 1 and 2 of every pixel get 128 added
// (modulo 256).
ExecutorResult interleave(const std::vector<const std::uint8_t*>& planes, std::size_t count, std::uint32_t w,
                          std::uint32_t h, bool lab) {
  const auto len = support::checked_mul<std::uint64_t>(pixel_count(w, h), count);
  if (!len) return std::unexpected(CoreError::ValueError("merge: output length overflow"));
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(static_cast<std::size_t>(*len));
  const raster::InterleaveRow kernel = raster::interleave_row();
  auto done = pool_cpu::for_each_row(out, w, h, count, [&](std::size_t y, std::span<std::uint8_t> row) {
    const std::uint8_t* at[4] = {};
    for (std::size_t k = 0; k < count; ++k) at[k] = planes[k] + y * w;
    kernel(at, count, row.data(), w);
    if (lab) {
      for (std::size_t i = 0; i < w; ++i) {
        row[3 * i + 1] ^= 0x80;
        row[3 * i + 2] ^= 0x80;
      }
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (out.size() < pixel_count(w, h) * count) return std::unexpected(CoreError::ValueError("merge: buffer error"));
  return raster::raw_bytes_to_image(w, h, std::move(out), count, true);
}

// Three 8-bit grey bands into "RGB" straight from their stored samples; none
// when a band is not stored so.
std::optional<ExecutorResult> merge_rgb_shortcut(const DynamicImage& image, const std::vector<image::CoreImage>& bands) {
  if (image.tag() != DynamicTag::ImageLuma8 || bands.size() != 3) return std::nullopt;
  std::vector<SharedPixels> owners;
  std::vector<const std::uint8_t*> planes{image.as_bytes().data()};
  const std::uint64_t n = pixel_count(image);
  if (image.as_bytes().size() != n) return std::nullopt;
  for (std::size_t k = 1; k < 3; ++k) {
    auto px = image::validate_scalar_storage(bands[k]);
    if (!px) return ExecutorResult(std::unexpected(std::move(px.error())));
    const DynamicImage& b = **px;
    if (b.tag() != DynamicTag::ImageLuma8 || b.width() != image.width() || b.height() != image.height() ||
        b.as_bytes().size() != n) {
      return std::nullopt;
    }
    planes.push_back(b.as_bytes().data());
    owners.push_back(std::move(*px));
  }
  return interleave(planes, 3, image.width(), image.height(), false);
}

// The planes of every band, the input's first: grey forms of the bands'
// colours (palette images expanded). A band of another size than the input
// (the image layer never records one) is refused rather than read past.
CoreResult<Planes> merge_planes(const DynamicImage& image, const std::vector<image::CoreImage>* bands) {
  Planes planes;
  if (image.tag() == DynamicTag::ImageLuma8) {
    planes.data.push_back(image.as_bytes().data());
  } else {
    planes.first.emplace(image.to_luma8());
    planes.data.push_back(planes.first->data());
  }
  invariant(image.tag() != DynamicTag::ImageLuma8 || image.as_bytes().size() == pixel_count(image),
            "merge band shorter than its pixels");
  const std::size_t count = bands ? bands->size() : 0;
  for (std::size_t k = 1; k < count; ++k) {
    auto px = operand_colour_pixels((*bands)[k]);
    if (!px) return std::unexpected(std::move(px.error()));
    SharedPixels grey = std::move(*px);
    if (grey->tag() != DynamicTag::ImageLuma8) grey = std::make_shared<const DynamicImage>(grey->to_luma8());
    if (grey->width() != image.width() || grey->height() != image.height() ||
        grey->as_bytes().size() != pixel_count(image)) {
      return std::unexpected(CoreError::ValueError("images do not match"));
    }
    planes.data.push_back(grey->as_bytes().data());
    planes.owners.push_back(std::move(grey));
  }
  return planes;
}

// The planes a merge target uses; none for a code outside the table.
std::optional<std::size_t> merge_plane_count(ImageMode target) {
  switch (target) {
    case ImageMode::L:
    case ImageMode::P:
    case ImageMode::Bilevel: return 1;
    case ImageMode::LA: return 2;
    case ImageMode::RGB:
    case ImageMode::YCbCr:
    case ImageMode::HSV: return 3;
    case ImageMode::RGBA:
    case ImageMode::CMYK: return 4;
    default: return std::nullopt;
  }
}

// out pixel i = the first `colours` bytes of source pixel i (`stride` bytes
// a pixel) followed by the alpha byte (mask[i], or `alpha` without a mask),
// for i < n; pixels from n on stay zero. The result is 8-bit with colours + 1
// channels.
ExecutorResult with_alpha(const std::uint8_t* src, std::size_t stride, std::size_t colours, const std::uint8_t* mask,
                          std::uint8_t alpha, std::size_t n, std::uint32_t w, std::uint32_t h) {
  const std::size_t c = colours + 1;
  const std::uint64_t total = pixel_count(w, h);
  invariant(n <= total, "alpha band written past the image");
  raster::Samples<std::uint8_t> out = n < total ? raster::zeroed_samples<std::uint8_t>(total * c)
                                                : raster::uninit_samples<std::uint8_t>(total * c);
  auto done = run_range(h, parallel_for_pixels(total), [&](std::size_t y0, std::size_t y1) {
    const std::size_t end = std::min<std::size_t>(y1 * w, n);
    for (std::size_t i = y0 * w; i < end; ++i) {
      const std::uint8_t* s = src + i * stride;
      std::uint8_t* o = out.data() + i * c;
      for (std::size_t k = 0; k < colours; ++k) o[k] = s[k];
      o[colours] = mask ? mask[i] : alpha;
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return raster::raw_bytes_to_image(w, h, std::move(out), c, true);
}

// The image's colours in a layout that with_alpha reads: `pixels` and its
// bytes per pixel and colour bytes, from the rules shared by PutAlpha and
// PutAlphaData.
struct ColourSource {
  std::optional<DynamicImage> converted;
  const DynamicImage* pixels = nullptr;
  std::size_t stride = 0;
  std::size_t colours = 0;
};

ColourSource alpha_source(const DynamicImage& image, PixelMode code) {
  ColourSource s;
  auto use = [&](const DynamicImage& px, std::size_t stride, std::size_t colours) {
    s.pixels = &px;
    s.stride = stride;
    s.colours = colours;
  };
  if (code == PixelMode::CMYK) {
    DynamicImage rgb = ops::convert::cmyk_to_rgb(image);
    s.converted.emplace(rgb.tag() == DynamicTag::ImageRgb8 ? std::move(rgb) : DynamicImage(rgb.to_rgb8()));
    use(*s.converted, 3, 3);
  } else if (code == PixelMode::P || code == PixelMode::PA) {
    // Palette indices held as grey stay indices.
    if (image.tag() == DynamicTag::ImageLuma8) {
      use(image, 1, 1);
    } else {
      s.converted.emplace(image.to_luma8());
      use(*s.converted, 1, 1);
    }
  } else if (image.tag() == DynamicTag::ImageLuma8) {
    use(image, 1, 1);
  } else if (image.tag() == DynamicTag::ImageLumaA8) {
    use(image, 2, 1);
  } else if (image.tag() == DynamicTag::ImageRgb8) {
    use(image, 3, 3);
  } else if (image.tag() == DynamicTag::ImageRgba8) {
    use(image, 4, 3);
  } else {
    s.converted.emplace(image.to_rgba8());
    use(*s.converted, 4, 3);
  }
  invariant(s.pixels->as_bytes().size() >= pixel_count(*s.pixels) * s.stride, "alpha source shorter than its pixels");
  return s;
}

}  // namespace

ExecutorResult op_effects_merge(const DynamicImage& image, const ImageOp& op, ModeName /*mode*/) {
  if (auto e = check_kind(op, ImageOpKind::Merge)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::Merge>();
  if (p.target == ImageMode::I || p.target == ImageMode::F) return image.clone();
  if (p.target == ImageMode::RGB && p.mode == "RGB" && p.bands) {
    if (auto done = merge_rgb_shortcut(image, *p.bands)) return std::move(*done);
  }
  auto planes = merge_planes(image, p.bands.get());
  if (!planes) return std::unexpected(std::move(planes.error()));
  if (static_cast<std::uint8_t>(p.target) > 10) return std::unexpected(CoreError::ValueError("Unsupported merge mode"));
  const std::optional<std::size_t> count = merge_plane_count(p.target);
  invariant(count.has_value(), "merge target without a plane count");
  // The image layer sends exactly the target's bands; fewer are refused
  // rather than read.
  if (planes->data.size() < *count) return std::unexpected(CoreError::ValueError("wrong number of bands"));
  if (*count == 1) {
    if (planes->first) return DynamicImage(std::move(*planes->first));
    return image.clone();
  }
  return interleave(planes->data, *count, image.width(), image.height(), p.mode == "LAB");
}

ExecutorResult op_effects_extract_band(const DynamicImage& image, const ImageOp& op, ModeName /*mode*/) {
  if (auto e = check_kind(op, ImageOpKind::ExtractBand)) return std::unexpected(std::move(*e));
  const std::size_t band = op.get_if<ImageOp::ExtractBand>()->band;
  const std::uint64_t n = pixel_count(image);
  if (n > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(n));
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();

  // The band as a byte of `c`-byte pixels, or none for 255 everywhere.
  std::optional<DynamicImage> rgba;
  const DynamicImage* src = &image;
  std::size_t c = image.bytes_per_pixel();
  std::optional<std::size_t> index;
  switch (image.tag()) {
    case DynamicTag::ImageLuma8:
      if (band <= 2) index = 0;
      break;
    case DynamicTag::ImageRgb8:
      if (band <= 2) index = band;
      break;
    case DynamicTag::ImageLumaA8: index = band == 0 ? 0 : 1; break;
    case DynamicTag::ImageRgba8: index = std::min<std::size_t>(band, 3); break;
    default:
      rgba.emplace(image.to_rgba8());
      src = &*rgba;
      c = 4;
      index = std::min<std::size_t>(band, 3);
      break;
  }
  if (!index) {
    raster::Samples<std::uint8_t> all = raster::filled_byte_vec(static_cast<std::size_t>(n), true);
    return raster::raw_bytes_to_image(w, h, std::move(all), 1, true);
  }
  invariant(src->as_bytes().size() >= n * c, "raw_bytes_to_image: L buffer shape mismatch");
  if (c == 1) return DynamicImage(image.get_if<raster::L8Buffer>()->clone());
  raster::L8Buffer out = raster::L8Buffer::uninit(w, h);
  const std::uint8_t* s = src->as_bytes().data();
  const raster::ExtractRow kernel = raster::extract_row();
  auto done = pool_cpu::for_each_row(out.as_bytes_mut(), w, h, 1, [&](std::size_t y, std::span<std::uint8_t> row) {
    kernel(s + y * w * c, c, *index, row.data(), w);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return DynamicImage(std::move(out));
}

namespace {

// The alpha rows' reading of the image by PutAlpha's rules, when the image
// holds exactly that layout; none where its colours come through another
// storage first.
std::optional<ops::convert::PixelSource> alpha_rows_source(const DynamicImage& image, PixelMode code) {
  using ops::convert::PixelSource;
  std::optional<PixelSource> s;
  const DynamicTag tag = image.tag();
  if (code == PixelMode::CMYK) {
    if (tag == DynamicTag::ImageRgba8) s = PixelSource::Cmyk;
  } else if (tag == DynamicTag::ImageLuma8) {
    s = PixelSource::L;
  } else if (tag == DynamicTag::ImageLumaA8) {
    s = PixelSource::La;  // palette indices held with alpha keep their first byte too
  } else if (code != PixelMode::P && code != PixelMode::PA) {
    if (tag == DynamicTag::ImageRgb8) s = PixelSource::Rgb;
    if (tag == DynamicTag::ImageRgba8) s = PixelSource::Rgba;
  }
  if (s && !ops::convert::holds_layout(image, *s)) s.reset();
  return s;
}

CoreResult<AlphaImage> plain_alpha(ExecutorResult r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return AlphaImage{std::move(*r), std::nullopt};
}

CoreResult<AlphaImage> alpha_rows(const DynamicImage& image, ops::convert::PixelSource source, std::uint8_t alpha,
                                  const std::uint8_t* band) {
  auto out = ops::convert::put_alpha_layout(image, {.source = source, .alpha = alpha}, band);
  if (!out) return std::unexpected(std::move(out.error()));
  return AlphaImage{std::move(out->image), out->tier};
}

}  // namespace

CoreResult<AlphaImage> put_alpha_image(const DynamicImage& image, const ImageOp& op) {
  if (const auto* p = op.get_if<ImageOp::PutAlpha>()) {
    if (const auto source = alpha_rows_source(image, p->source_mode)) return alpha_rows(image, *source, p->alpha, nullptr);
    const ColourSource s = alpha_source(image, p->source_mode);
    const DynamicImage& px = *s.pixels;
    return plain_alpha(with_alpha(px.as_bytes().data(), s.stride, s.colours, nullptr, p->alpha,
                                  static_cast<std::size_t>(pixel_count(px)), px.width(), px.height()));
  }
  const auto& p = *op.get_if<ImageOp::PutAlphaData>();
  invariant(p.alpha_band != nullptr, "put alpha record without its alpha band");
  const DynamicImage& band = *p.alpha_band;
  std::optional<raster::L8Buffer> grey;
  const std::uint8_t* mask = nullptr;
  std::size_t mask_pixels = 0;
  const bool same_size = band.tag() == DynamicTag::ImageLuma8 && band.width() == image.width() &&
                         band.height() == image.height();
  if (same_size) {
    mask = band.as_bytes().data();
    mask_pixels = band.as_bytes().size();
  } else {
    grey.emplace(band.to_luma8());
    mask = grey->data();
    mask_pixels = grey->sample_count();
  }
  if (const auto source = alpha_rows_source(image, p.source_mode); source && mask_pixels >= pixel_count(image)) {
    return alpha_rows(image, *source, 0, mask);
  }
  const ColourSource s = alpha_source(image, p.source_mode);
  const DynamicImage& px = *s.pixels;
  // Only pixels that both the image and the mask hold are written; the rest
  // stay zero.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(pixel_count(px)), mask_pixels);
  return plain_alpha(with_alpha(px.as_bytes().data(), s.stride, s.colours, mask, 0, n, px.width(), px.height()));
}

ExecutorResult op_effects_put_alpha(const DynamicImage& image, const ImageOp& op, ModeName /*mode*/) {
  if (auto e = check_kind(op, ImageOpKind::PutAlpha)) return std::unexpected(std::move(*e));
  auto out = put_alpha_image(image, op);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::move(out->image);
}

ExecutorResult op_effects_put_alpha_data(const DynamicImage& image, const ImageOp& op, ModeName /*mode*/) {
  if (auto e = check_kind(op, ImageOpKind::PutAlphaData)) return std::unexpected(std::move(*e));
  auto out = put_alpha_image(image, op);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::move(out->image);
}

}  // namespace mavrel::compute::pool_cpu
