/*
 * Converts images between colour modes, to LAB, and through a palette reordering. convert_image
 * turns the target mode into a target for the shared layout rows, and layout_source decides
 * whether the source's storage can feed them directly; if it cannot, a per-target fallback works
 * from an 8-bit form. L, HSV, YCbCr and the CMYK to RGB case return before that choice. Storage
 * alone does not settle how bytes are read, so the mode name travels along: the fourth byte of
 * "RGBX" is padding, not alpha. The tier that did the work is reported where the rows give one,
 * and the op functions drop it.
 */
#include "compute/pool_cpu/ops/convert.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "compute/pool_cpu/ops/grayscale.hpp"
#include "compute/pool_cpu/ops/hsv_rows.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "compute/pool_cpu/ops/ycbcr_rows.hpp"
#include "ops/tables/lab.hpp"
#include "ops/convert/color_space.hpp"
#include "ops/convert/layout_rows.hpp"
#include "ops/convert/per_mode.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using image::ImageMode;
using raster::L8Buffer;
using raster::La8Buffer;
using raster::Rgb8Buffer;
using raster::Rgba8Buffer;
using ops::convert::PixelSource;
using ops::convert::PixelTarget;

// The image's own ImageRgb8 samples, or a to_rgb8 copy living as long as this
// object.
class RgbPixels {
 public:
  // buffer_ may point at this object's own copy_, so the object has to stay where it was built;
  // the functions here hold it as a local for the length of one conversion.
  explicit RgbPixels(const DynamicImage& image) {
    buffer_ = image.get_if<Rgb8Buffer>();
    if (buffer_ == nullptr) buffer_ = &copy_.emplace(image.to_rgb8());
  }
  const Rgb8Buffer& buffer() const { return *buffer_; }
  const std::uint8_t* data() const { return buffer_->data(); }

 private:
  std::optional<Rgb8Buffer> copy_;
  // Points into the caller's image when that is already RGB8, so the image must outlive this
  // object.
  const Rgb8Buffer* buffer_ = nullptr;
};

// 16-bit grey is not counted: it takes the RGB route in the functions that ask.
bool is_grey_storage(const DynamicImage& image) {
  return image.tag() == DynamicTag::ImageLuma8 || image.tag() == DynamicTag::ImageLumaA8;
}

// Three output bytes per RGB pixel, a whole row at a time through
// row(in, out, pixels), rows in parallel from PARALLEL_MIN_PIXELS pixels on.
// Every row of the output has a source row of the same size.
template <class Row>
ExecutorResult map_rgb_row_runs(const DynamicImage& image, const char* shape_message, Row row) {
  const RgbPixels src(image);
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  // Every row is written whole by `row`.
  Rgb8Buffer out = Rgb8Buffer::uninit(w, h);
  // Checked before the rows run, because each one reads a full row of source at y times row_len
  // without a bounds check of its own.
  invariant(src.buffer().sample_count() >= out.sample_count(), shape_message);
  const std::uint8_t* s = src.data();
  const std::size_t row_len = std::size_t{w} * 3;
  auto done = for_each_row(out.as_bytes_mut(), w, h, 3, [&](std::size_t y, std::span<std::uint8_t> o) {
    // The row functions count pixels, while the span counts bytes, hence the division by 3.
    row(s + y * row_len, o.data(), o.size() / 3);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return DynamicImage(std::move(out));
}

// One 4-byte scalar per RGB pixel.
template <class Scalar>
DynamicImage map_rgb_to_scalar(const DynamicImage& image, Scalar scalar) {
  const RgbPixels src(image);
  const std::size_t pixels = static_cast<std::size_t>(pixel_count(image));
  // The buffer may start undefined only when the source has a sample triple for each pixel.
  // Otherwise it starts at zero, so that pixels the loop does not reach read as 0.
  Rgba8Buffer out = src.buffer().sample_count() / 3 >= pixels ? Rgba8Buffer::uninit(image.width(), image.height())
                                                               : Rgba8Buffer::zeroed(image.width(), image.height());
  const std::uint8_t* s = src.data();
  std::uint8_t* o = out.data();
  const std::size_t n = std::min(src.buffer().sample_count() / 3, out.sample_count() / 4);
  for (std::size_t i = 0; i < n; ++i, s += 3, o += 4) {
    const auto v = scalar(s[0], s[1], s[2]);
    static_assert(sizeof(v) == 4);
    // The RGBA buffer only serves as four bytes of room per pixel. memcpy stores the value in the
    // machine's byte order without asking for alignment, and the assertion above keeps the scalar
    // from running into the next pixel.
    std::memcpy(o, &v, 4);
  }
  return DynamicImage(std::move(out));
}

// The layout rows' reading of an 8-bit (or clamped 16-bit grey) source for
// `target`, when the image holds exactly its pixels; none where the target
// goes another way (CMYK from 16-bit grey reads its RGB8 form as colour).
std::optional<PixelSource> layout_source(const DynamicImage& image, PixelTarget target, ModeName mode) {
  std::optional<PixelSource> s;
  switch (image.tag()) {
    case DynamicTag::ImageLuma8: s = PixelSource::L; break;
    case DynamicTag::ImageLumaA8: s = PixelSource::La; break;
    case DynamicTag::ImageLuma16:
      if (target != PixelTarget::Cmyk) s = PixelSource::L16;
      break;
    case DynamicTag::ImageRgb8: s = PixelSource::Rgb; break;
    case DynamicTag::ImageRgba8:
      // Only "LA" and "RGBA" read the fourth byte; "RGBX" pads it.
      s = mode == "RGBX" && (target == PixelTarget::La || target == PixelTarget::Rgba) ? PixelSource::Rgbx
                                                                                        : PixelSource::Rgba;
      break;
    default: break;
  }
  // An image whose buffer does not fit the layout loses its reading here, which sends
  // convert_image to the fallbacks.
  if (s && !ops::convert::holds_layout(image, *s)) s.reset();
  return s;
}

CoreResult<ConvertedImage> laid_out(const DynamicImage& image, PixelSource source, PixelTarget target) {
  auto out = ops::convert::convert_layout(image, {.source = source, .target = target});
  if (!out) return std::unexpected(std::move(out.error()));
  return ConvertedImage{std::move(out->image), out->tier};
}

ExecutorResult convert_to_la(const DynamicImage& image, ModeName mode) {
  auto grey = ops::convert::kvx_grayscale(image, true);
  if (!grey) return std::unexpected(std::move(grey.error()));
  const std::uint64_t n = pixel_count(image);
  invariant(grey->sample_count() >= n, "LA conversion grey buffer is shorter than the image");
  std::vector<std::uint8_t> alpha;
  // Only RGBA storage that is not "RGBX" supplies alpha. Otherwise the vector stays empty and the
  // loop below writes 255 for each pixel.
  if (const auto* rgba = image.get_if<Rgba8Buffer>(); rgba != nullptr && mode != "RGBX") {
    alpha = extract_alpha_bytes(rgba->samples(), 4);
  }
  La8Buffer out = La8Buffer::uninit(image.width(), image.height());  // both bytes of every pixel are written
  const std::uint8_t* g = grey->data();
  std::uint8_t* o = out.data();
  for (std::uint64_t i = 0; i < n; ++i) {
    o[2 * i] = g[i];
    o[2 * i + 1] = i < alpha.size() ? alpha[i] : 255;
  }
  return DynamicImage(std::move(out));
}

DynamicImage convert_to_rgba(const DynamicImage& image, ModeName mode) {
  Rgba8Buffer out = image.to_rgba8();
  // The padding byte may hold anything, so it is overwritten to make the pixels opaque.
  if (mode == "RGBX") {
    auto bytes = out.samples_mut();
    for (std::size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;
  }
  return DynamicImage(std::move(out));
}

DynamicImage convert_to_cmyk(const DynamicImage& image) {
  // Colour goes through RGB, while 8-bit grey takes the shorter way below and becomes black ink
  // only.
  if (!is_grey_storage(image)) {
    const RgbPixels src(image);
    return DynamicImage(ops::convert::rgb_to_cmyk(src.buffer()));
  }
  const std::span<const std::uint8_t> samples = image.as_bytes();
  const std::size_t stride = image.channels();  // 1 or 2: the grey byte comes first
  Rgba8Buffer out = Rgba8Buffer::zeroed(image.width(), image.height());
  std::uint8_t* o = out.data();
  const std::size_t n = std::min(samples.size() / stride, out.sample_count() / 4);
  // Cyan, magenta and yellow keep the zeros of the buffer, and black is the inverse of the grey:
  // 200 becomes (0, 0, 0, 55).
  for (std::size_t i = 0; i < n; ++i) o[4 * i + 3] = static_cast<std::uint8_t>(255u - samples[i * stride]);
  return DynamicImage(std::move(out));
}

ExecutorResult convert_to_ycbcr(const DynamicImage& image) {
  if (is_grey_storage(image)) {
    const L8Buffer grey = image.to_luma8();
    // As in map_rgb_to_scalar, the buffer is left undefined only when the loop is sure to fill it.
    Rgb8Buffer out = grey.sample_count() == pixel_count(image) ? Rgb8Buffer::uninit(image.width(), image.height())
                                                               : Rgb8Buffer::zeroed(image.width(), image.height());
    invariant(out.sample_count() >= grey.sample_count() * 3, "YCbCr output preserves the source's RGB dimensions");
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < grey.sample_count(); ++i) {
      // Grey has no colour difference, so both chroma bytes take the midpoint 128 and the grey
      // byte is the luma: 90 becomes (90, 128, 128).
      o[3 * i] = grey.data()[i];
      o[3 * i + 1] = 128;
      o[3 * i + 2] = 128;
    }
    return DynamicImage(std::move(out));
  }
  return map_rgb_row_runs(image, "YCbCr output preserves the source's RGB dimensions", rgb_to_ycbcr_row);
}

}  // namespace

std::vector<std::uint8_t> extract_alpha_bytes(std::span<const std::uint8_t> bytes, std::size_t stride) {
  // Has to come before the division by stride.
  invariant(stride != 0, "extract_alpha_bytes needs a stride of at least 4");
  // A trailing partial pixel is ignored: 10 bytes at a stride of 4 give two alphas, from bytes 3
  // and 7. A stride below 4 is accepted only if there is no whole pixel to read.
  const std::size_t n = bytes.size() / stride;
  invariant(n == 0 || stride >= 4, "extract_alpha_bytes needs a stride of at least 4");
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = bytes[i * stride + 3];
  return out;
}

// Hue, saturation and value of one pixel, each scaled to a byte. For (200, 100, 50) the range is
// 150, gc is 2/3 and bc is 1, so h is 1/3, the hue 1/18 and the saturation 0.75, which gives (14,
// 191, 200).
std::array<std::uint8_t, 3> rgb_to_hsv_reference(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) {
  const std::uint8_t max8 = std::max({r8, g8, b8});
  const std::uint8_t min8 = std::min({r8, g8, b8});
  // Greys leave here, which also protects both divisions below: cr is zero only when the two are
  // equal, and a maximum of 0 forces the minimum to 0.
  if (max8 == min8) return {0, 0, max8};
  const float maxc = max8;
  const float cr = maxc - static_cast<float>(min8);
  const float gc = (maxc - static_cast<float>(g8)) / cr;
  const float bc = (maxc - static_cast<float>(b8)) / cr;
  float h;
  // Red wins ties for the maximum, then green over blue. This sector is centred on 0, so h can be
  // negative; the others are offset by 2 and 4.
  if (r8 >= g8 && r8 >= b8) {
    h = bc - gc;
  } else {
    const float rc = (maxc - static_cast<float>(r8)) / cr;
    // Both sums are formed in double precision, then rounded once.
    h = g8 == max8 ? static_cast<float>(static_cast<double>(rc) + 2.0 - static_cast<double>(bc))
                   : static_cast<float>(static_cast<double>(gc) + 4.0 - static_cast<double>(rc));
  }
  // fmod(h / 6 + 1, 1) in double precision. h lies in [-1, 5], so x lies in
  // [5/6, 11/6] and the remainder is x itself or the exact difference x - 1.
  const double x = static_cast<double>(h) / 6.0 + 1.0;
  // The wrap brings negative hues to the top of the range: (200, 50, 100) has h = -1/3, so x is
  // 17/18 and is the hue itself.
  const float hue = static_cast<float>(x >= 1.0 ? x - 1.0 : x);
  const float s = cr / maxc;
  return {support::saturate_cast<std::uint8_t>(std::clamp(static_cast<double>(hue) * 255.0, 0.0, 255.0)),
          support::saturate_cast<std::uint8_t>(std::clamp(static_cast<double>(s) * 255.0, 0.0, 255.0)), max8};
}

CoreResult<ConvertedImage> convert_image(const DynamicImage& image, ImageMode target, ModeName mode) {
  // Wraps the result of a path that has no tier to report, and passes an error through.
  const auto plain = [](ExecutorResult r) -> CoreResult<ConvertedImage> {
    if (!r) return std::unexpected(std::move(r.error()));
    return ConvertedImage{std::move(*r), std::nullopt};
  };
  // Set by the targets that the layout rows can produce; the other cases return from inside the
  // switch.
  std::optional<PixelTarget> rows_target;
  switch (target) {
    case ImageMode::L: {
      auto grey = convert_to_l_rows(image, mode);
      if (!grey) return std::unexpected(std::move(grey.error()));
      return ConvertedImage{DynamicImage(std::move(grey->grey)), grey->tier};
    }
    case ImageMode::LA: rows_target = PixelTarget::La; break;
    case ImageMode::RGB:
      // Has to be caught before layout_source, which has no CMYK reading and would take four-byte
      // storage for RGBA.
      if (mode == "CMYK") {
        if (ops::convert::holds_layout(image, PixelSource::Cmyk)) {
          return laid_out(image, PixelSource::Cmyk, PixelTarget::Rgb);
        }
        return ConvertedImage{ops::convert::cmyk_to_rgb(image), std::nullopt};
      }
      rows_target = PixelTarget::Rgb;
      break;
    case ImageMode::RGBA: rows_target = PixelTarget::Rgba; break;
    case ImageMode::CMYK: rows_target = PixelTarget::Cmyk; break;
    case ImageMode::I: rows_target = PixelTarget::I; break;
    case ImageMode::F: rows_target = PixelTarget::F; break;
    case ImageMode::YCbCr: return plain(convert_to_ycbcr(image));
    case ImageMode::HSV:
      return plain(map_rgb_row_runs(image, "HSV output preserves the source's RGB dimensions", rgb_to_hsv_row));
    // Palette and bilevel targets are refused with an error, as the caller has to resolve them
    // before coming here.
    case ImageMode::P:
    case ImageMode::Bilevel:
      return std::unexpected(CoreError::ValueError("deferred conversion mode must be materialized first"));
  }
  // Reached without a target only if the enum holds a value none of the cases name. That is a
  // broken record and not bad input, so it throws instead of returning an error.
  if (!rows_target) throw InvariantFailure("Convert record holds an unknown target mode code");
  if (const auto source = layout_source(image, *rows_target, mode)) return laid_out(image, *source, *rows_target);
  // Other storages convert through their 8-bit forms.
  switch (*rows_target) {
    case PixelTarget::La: return plain(convert_to_la(image, mode));
    case PixelTarget::Rgb: return plain(DynamicImage(image.to_rgb8()));
    case PixelTarget::Rgba: return plain(convert_to_rgba(image, mode));
    case PixelTarget::Cmyk: return plain(convert_to_cmyk(image));
    case PixelTarget::I:
      return plain(map_rgb_to_scalar(image, [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        // The weights add up to 65536 and 32768 rounds to nearest. White gives exactly 255 and
        // pure red 76, and the largest sum stays well inside 32 bits.
        return static_cast<std::int32_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
      }));
    default:
      return plain(map_rgb_to_scalar(image, [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        // The integer sum is exact in single precision; one division.
        return static_cast<float>(299u * r + 587u * g + 114u * b) / 1000.0f;
      }));
  }
}

ExecutorResult op_color_convert(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Convert)) return std::unexpected(std::move(*e));
  // The kind check above is what makes it valid to dereference the record here; the same order
  // holds in the other op functions.
  auto out = convert_image(image, op.get_if<ImageOp::Convert>()->target, mode);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::move(out->image);
}

ExecutorResult op_color_convert_lab(const DynamicImage& image, const ImageOp& op, ModeName /*mode*/) {
  if (auto e = check_kind(op, ImageOpKind::ConvertLab)) return std::unexpected(std::move(*e));
  return ops::tables::rgb8_image_to_lab(image);
}

// Inverts the order list: order[i] is an old index and i its new place. The list {5, 2} gives
// map[5] = 0 and map[2] = 1. Old indices that are not listed map to 0, as does everything when
// there is no list; a repeated index keeps its last place, and entries past 256 are ignored.
std::array<std::uint8_t, 256> remap_palette_map(const SharedBytes& order) {
  std::array<std::uint8_t, 256> map{};
  if (order) {
    const std::size_t n = std::min<std::size_t>(order->size(), 256);
    for (std::size_t i = 0; i < n; ++i) map[(*order)[i]] = static_cast<std::uint8_t>(i);
  }
  return map;
}

ExecutorResult op_color_remap_palette(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::RemapPalette)) return std::unexpected(std::move(*e));
  const std::array<std::uint8_t, 256> map = remap_palette_map(op.get_if<ImageOp::RemapPalette>()->dest_map);
  // One byte per pixel goes straight through the table rows, whether it holds indices or grey
  // levels.
  if (image.tag() == DynamicTag::ImageLuma8) {
    auto out = map_image_tables(image, prepare_lut_tables(map, 1));
    if (!out) return std::unexpected(std::move(out.error()));
    return std::move(out->image);
  }
  // A palette image in another storage is reduced to one byte per pixel first, and the result
  // stays in 8-bit grey storage.
  if (mode == "P") {
    L8Buffer out = image.to_luma8();
    for (std::uint8_t& v : out.samples_mut()) v = map[v];
    return DynamicImage(std::move(out));
  }
  // Other images send their R, G and B bytes through the same map, then return to the storage they
  // came in.
  Rgb8Buffer work = image.to_rgb8();
  for (std::uint8_t& v : work.samples_mut()) v = map[v];
  return raster::convert_storage(image.tag(), DynamicImage(std::move(work)));
}

}  // namespace mavrel::compute::pool_cpu
