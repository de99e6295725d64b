// Pad: the contained image placed on a canvas of the requested size filled
// with a fill colour. The picture is always the same; the route to it
// depends on the storage, the mode and the geometry: an input that already
// has the contained size is placed without resampling, an "RGBX" image
// letterboxed top and bottom is resampled straight into the canvas, palette
// images get grey canvases of their indices, 8-bit storages in their own
// mode are placed natively, 16-bit grey on a 16-bit canvas, everything else
// goes through 8-bit RGBA.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/imageops_fit.hpp"
#include "compute/telemetry.hpp"
#include "image/modes/mode.hpp"
#include "ops/kvx_resize.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using raster::CheckedDims;

bool is_mode(ModeName mode, std::string_view name) { return mode && *mode == name; }

// Whether an 8-bit storage holds pixels of its own mode (no mode always does).
bool mode_agrees(DynamicTag tag, ModeName mode) {
  if (!is_8bit(tag)) return false;
  if (!mode) return true;
  const std::string_view m = *mode;
  switch (tag) {
    case DynamicTag::ImageLuma8: return m == "L";
    case DynamicTag::ImageLumaA8: return m == "LA";
    case DynamicTag::ImageRgb8: return m == "RGB" || m == "HSV";
    case DynamicTag::ImageRgba8: return m == "RGBA" || m == "RGBX" || m == "CMYK";
    default: return false;
  }
}

CoreError zero_size_error(std::uint32_t w, std::uint32_t h) {
  return CoreError::DimensionError("image dimensions cannot be zero: " + std::to_string(w) + "×" + std::to_string(h));
}

// Where the placed window starts: only the axis with room is offset.
struct Placement {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
Placement placement(const ImageOp::Pad& p, std::uint32_t nw, std::uint32_t nh) {
  const auto clamp01 = [](double c) { return std::min(std::max(0.0, c), 1.0); };  // NaN gives 0
  if (nw != p.width) {
    return {rounded_size(clamp01(p.centering[0]) * (static_cast<double>(p.width) - static_cast<double>(nw))), 0};
  }
  return {0, rounded_size(clamp01(p.centering[1]) * (static_cast<double>(p.height) - static_cast<double>(nh)))};
}

// A tw × th canvas of `ch`-byte pixels: every pixel the fill pixel, then
// rows off_y … off_y + rows - 1 receive `copy` pixels of the source rows
// (stride src_stride bytes) at column off_x. Rows run on the pool from
// PARALLEL_MIN_PIXELS canvas pixels.
CoreResult<void> place(std::span<std::uint8_t> canvas, std::uint32_t tw, std::uint32_t th, std::size_t ch,
                       const std::array<std::uint8_t, 4>& fill, const std::uint8_t* src, std::size_t src_stride,
                       std::size_t copy, std::size_t rows, Placement at) {
  bool zero = true;
  for (std::size_t c = 0; c < ch; ++c) zero = zero && fill[c] == 0;
  auto row = [&](std::size_t y, std::span<std::uint8_t> bytes) {
    if (zero) {
      std::memset(bytes.data(), 0, bytes.size());
    } else {
      for (std::size_t i = 0; i + ch <= bytes.size(); i += ch) std::memcpy(bytes.data() + i, fill.data(), ch);
    }
    if (y >= at.y && y - at.y < rows) {
      std::memcpy(bytes.data() + std::size_t{at.x} * ch, src + (y - at.y) * src_stride, copy * ch);
    }
  };
  return pool_cpu::for_each_row(canvas, tw, th, ch, row);
}

// The palette canvases: grey (and alpha) of the indices, the resized image
// pasted where it lands on the canvas.
template <class Buffer>
DynamicImage palette_canvas(Buffer canvas, const Buffer& s, Placement at) {
  constexpr std::size_t C = Buffer::CHANNELS;
  const std::size_t cw = canvas.width();
  const std::size_t copy_w = std::min<std::size_t>(s.width(), cw > at.x ? cw - at.x : 0);
  for (std::size_t y = 0; y < s.height() && y + at.y < canvas.height(); ++y) {
    std::memcpy(canvas.samples_mut().data() + ((y + at.y) * cw + at.x) * C, s.data() + y * s.width() * C, copy_w * C);
  }
  return DynamicImage(std::move(canvas));
}

// The fill pixel for ch channels from the fill bytes.
std::array<std::uint8_t, 4> fill_pixel(const std::array<std::uint8_t, 4>& f, std::size_t ch) {
  switch (ch) {
    case 1: return {f[0], 0, 0, 0};
    case 2: return {f[0], f[3], 0, 0};
    case 3: return {f[0], f[1], f[2], 0};
    default: return f;
  }
}

}  // namespace

ExecutorResult op_imageops_pad(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Pad)) return std::unexpected(std::move(*e));
  const ImageOp::Pad& p = *op.get_if<ImageOp::Pad>();
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint32_t tw = p.width;
  const std::uint32_t th = p.height;
  const DynamicTag tag = image.tag();

  std::array<std::uint8_t, 4> f{};
  if (p.color) {
    const std::uint32_t v = *p.color;
    f = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
         static_cast<std::uint8_t>(v >> 24)};
  } else {
    const bool transparent = is_mode(mode, "RGBX") || is_mode(mode, "CMYK") || tag == DynamicTag::ImageLumaA8 ||
                             tag == DynamicTag::ImageRgba8;
    f[3] = transparent ? 0 : 255;
  }

  const ContainedSize n = contained_size(w, h, tw, th);
  const std::uint32_t nw = n.width;
  const std::uint32_t nh = n.height;
  const bool passes = w == 0 ? (h == 0 || nh == h) : (h == 0 || (nw != 0 && nh != 0));
  if (!passes) return std::unexpected(CoreError::ValueError("height and width must be > 0"));
  const ResampleFilter filter = is_mode(mode, "P") ? ResampleFilter::Nearest : p.resample;
  const Placement at = placement(p, nw, nh);
  const bool palette = is_mode(mode, "P") || is_mode(mode, "PA");
  const std::size_t ch = image.bytes_per_pixel();

  // The input already has the contained size: placed without resampling.
  if (w != 0 && h != 0 && nw == w && nh == h && !(w == tw && h == th) && !palette && mode_agrees(tag, mode) &&
      tw != 0 && th != 0 && image.as_bytes().size() == ch * pixel_count(image)) {
    const std::uint64_t copy = std::min(tw, w);
    const std::uint64_t rows = std::min(th, h);
    if (std::uint64_t{at.x} + copy <= tw && std::uint64_t{at.y} + rows <= th) {
      auto dims = CheckedDims::create(tw, th, static_cast<std::uint8_t>(ch));
      if (!dims) return std::unexpected(std::move(dims.error()));
      raster::Samples<std::uint8_t> canvas = raster::uninit_samples<std::uint8_t>(dims->bytes);
      record_host_buffer(dims->bytes);
      auto done = place(canvas, tw, th, ch, fill_pixel(f, ch), image.as_bytes().data(), std::size_t{w} * ch, copy,
                        rows, at);
      if (!done) return std::unexpected(std::move(done.error()));
      auto out = raster::raw_bytes_to_image(tw, th, std::move(canvas), ch, false);
      if (!out) return out;
      return raster::convert_storage(tag, std::move(*out));
    }
  }

  // "RGBX" letterboxed top and bottom: resampled straight into the canvas.
  if (is_mode(mode, "RGBX") && tag == DynamicTag::ImageRgba8 && filter != ResampleFilter::Nearest && nw == tw &&
      nh < th && !(nw == w && nh == h)) {
    if (tw == 0 || th == 0) return std::unexpected(zero_size_error(tw, th));
    if (pixel_count(tw, th) > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixel_count(tw, th)));
    auto dims = CheckedDims::create(nw, nh, 4);
    if (!dims) return std::unexpected(std::move(dims.error()));
    const std::size_t start = std::size_t{at.y} * tw * 4;
    raster::Samples<std::uint8_t> canvas = raster::uninit_samples<std::uint8_t>(std::size_t{tw} * th * 4);
    for (std::size_t i = 0; i < canvas.size(); i += 4) std::memcpy(canvas.data() + i, f.data(), 4);
    if (start + dims->bytes <= canvas.size() &&
        resize_rgba8_into(image, nw, nh, filter, std::span(canvas).subspan(start, dims->bytes))) {
      return raster::raw_bytes_to_image(tw, th, std::move(canvas), 4, false);
    }
  }

  // Resampling to the contained size.
  std::optional<DynamicImage> resized;
  const DynamicImage* s = &image;
  if (nw == 0 || nh == 0) {
    auto r = ops::kvx_resize::resize_u8(image, nw, nh, filter, mode);
    if (!r) return r;
    resized = raster::convert_storage(tag, std::move(*r));
  } else if (nw != w || nh != h || !mode_agrees(tag, mode)) {
    const bool scalar = (is_mode(mode, "F") || is_mode(mode, "I")) && tag == DynamicTag::ImageRgba8;
    auto r = scalar ? resize_by_mode(image, nw, nh, filter, mode)
                    : ops::kvx_resize::resize_u8(image, nw, nh, filter, mode);
    if (!r) return r;
    resized = std::move(*r);
  }
  if (resized) s = &*resized;

  // Placement.
  if (nw == tw && nh == th) return raster::convert_storage(tag, s->clone());
  if (palette) {
    if (pixel_count(tw, th) > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixel_count(tw, th)));
    const std::uint8_t grey = p.color ? f[0] : 0;
    if (is_mode(mode, "PA")) {
      return palette_canvas(raster::from_pixel_la8(tw, th, grey, p.color ? f[3] : 0), s->to_luma_alpha8(), at);
    }
    return palette_canvas(raster::from_pixel_l8(tw, th, grey), s->to_luma8(), at);
  }
  const std::uint64_t copy = std::min(tw, nw);
  const std::uint64_t rows = std::min(th, nh);
  if (is_8bit(tag) && s->tag() == tag && mode_agrees(tag, mode) && tw != 0 && th != 0 && nw != 0 && nh != 0 &&
      s->as_bytes().size() == pixel_count(nw, nh) * ch && std::uint64_t{at.x} + copy <= tw &&
      std::uint64_t{at.y} + rows <= th) {
    auto dims = CheckedDims::create(tw, th, static_cast<std::uint8_t>(ch));
    if (!dims) return std::unexpected(std::move(dims.error()));
    raster::Samples<std::uint8_t> canvas = raster::uninit_samples<std::uint8_t>(dims->bytes);
    auto done = place(canvas, tw, th, ch, fill_pixel(f, ch), s->as_bytes().data(), std::size_t{nw} * ch, copy, rows, at);
    if (!done) return std::unexpected(std::move(done.error()));
    auto out = raster::raw_bytes_to_image(tw, th, std::move(canvas), ch, false);
    if (!out) return out;
    return raster::convert_storage(tag, std::move(*out));
  }

  if (tw == 0 || th == 0) return std::unexpected(zero_size_error(tw, th));
  if (pixel_count(tw, th) > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixel_count(tw, th)));
  const bool fits = std::uint64_t{at.x} + copy <= tw && std::uint64_t{at.y} + rows <= th;

  if (tag == DynamicTag::ImageLuma16 && (!mode || image::is_i16_mode(*mode)) && s->tag() == DynamicTag::ImageLuma16 &&
      s->as_bytes().size() == pixel_count(*s) * 2) {
    // 16-bit grey keeps its samples on a 16-bit canvas (an 8-bit one would
    // clip them at 255 and leave the mode without its storage), the bands
    // the fill's grey.
    raster::L16Buffer canvas = raster::L16Buffer::uninit(tw, th);
    record_host_buffer(canvas.sample_count() * 2);
    const std::uint16_t grey = f[0];
    std::array<std::uint8_t, 4> px{};
    std::memcpy(px.data(), &grey, 2);
    auto done = place(canvas.as_bytes_mut(), tw, th, 2, px, s->as_bytes().data(), std::size_t{s->width()} * 2,
                      fits ? std::min<std::uint64_t>(copy, s->width()) : 0,
                      fits ? std::min<std::uint64_t>(rows, s->height()) : 0, at);
    if (!done) return std::unexpected(std::move(done.error()));
    return DynamicImage(std::move(canvas));
  }

  // Through 8-bit RGBA.
  const raster::Rgba8Buffer s4 = s->to_rgba8();
  const std::size_t bytes = std::size_t{tw} * th * 4;
  raster::Samples<std::uint8_t> canvas = raster::uninit_samples<std::uint8_t>(bytes);
  record_host_buffer(bytes);
  auto done = place(canvas, tw, th, 4, f, s4.data(), std::size_t{s4.width()} * 4,
                    fits ? std::min<std::uint64_t>(copy, s4.width()) : 0, fits ? std::min<std::uint64_t>(rows, s4.height()) : 0, at);
  if (!done) return std::unexpected(std::move(done.error()));
  auto out = raster::raw_bytes_to_image(tw, th, std::move(canvas), 4, false);
  if (!out) return out;
  return raster::convert_storage(tag, std::move(*out));
}

}  // namespace mavrel::compute::pool_cpu
