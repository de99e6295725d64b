/*
 * Adds a constant border around an image or cuts one off. Expanding validates the new size, then
 * takes the first route that fits: a palette canvas, a direct byte copy for 8-bit storage in its
 * own mode, a 16-bit grey canvas, or a round trip through RGBA for the rest. The order matters,
 * since each later route relies on the earlier ones having claimed their cases. Cropping copies
 * the inner rows straight out of 8-bit storage and leaves other storages to the image's own crop.
 */
#include "compute/pool_cpu/ops/imageops_border.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "compute/telemetry.hpp"
#include "image/modes/mode.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using raster::CheckedDims;

// A missing mode matches no name, so an image without one never takes the palette route.
bool is_mode(ModeName mode, std::string_view name) { return mode && *mode == name; }

// Whether an 8-bit storage holds pixels of its own mode (no mode always does).
bool native_pair(DynamicTag tag, ModeName mode) {
  // A mode that merely borrows a storage, such as "1" over ImageLuma8, gives false and is expanded
  // through RGBA instead.
  if (!mode) return is_8bit(tag);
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

// The source copied into a constant canvas at (b, b); both one storage.
template <class Buffer>
DynamicImage palette_canvas(Buffer canvas, const Buffer& source, std::uint32_t b) {
  constexpr std::size_t C = Buffer::CHANNELS;
  const std::size_t row = std::size_t{source.width()} * C;
  std::uint8_t* out = canvas.samples_mut().data();
  const std::uint8_t* in = source.data();
  for (std::size_t y = 0; y < source.height(); ++y) {
    // Skips b full canvas rows and then b pixels. With a canvas 7 wide, b = 2 and one channel,
    // source row 0 lands at offset 16. The canvas must be the source plus b on all four sides;
    // cells not copied over keep the fill.
    std::memcpy(out + ((y + b) * canvas.width() + b) * C, in + y * row, row);
  }
  return DynamicImage(std::move(canvas));
}

}  // namespace

ExecutorResult op_imageops_expand(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Expand)) return std::unexpected(std::move(*e));
  const ImageOp::Expand& p = *op.get_if<ImageOp::Expand>();
  const auto b = static_cast<std::uint32_t>(p.border);
  // Keeps 2 * b within 32 bits: at 0x80000000 the doubling would wrap to 0 and the overflow tests
  // below would see no border at all.
  if (b >= 0x80000000u) return std::unexpected(CoreError::DimensionError("expand border overflows dimensions"));
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  std::uint32_t W = 0;
  std::uint32_t H = 0;
  if (__builtin_add_overflow(w, 2 * b, &W)) return std::unexpected(CoreError::DimensionError("expanded image width overflows"));
  if (__builtin_add_overflow(h, 2 * b, &H)) {
    return std::unexpected(CoreError::DimensionError("expanded image height overflows"));
  }
  // The fill is unpacked from the lowest byte up: 0xFF336699 gives 0x99, 0x66, 0x33, 0xFF.
  const std::array<std::uint8_t, 4> c = {static_cast<std::uint8_t>(p.fill), static_cast<std::uint8_t>(p.fill >> 8),
                                         static_cast<std::uint8_t>(p.fill >> 16),
                                         static_cast<std::uint8_t>(p.fill >> 24)};

  // Handled before the native test, which does not accept these names and would send them through
  // RGBA. The border takes the fill's first byte, and for "PA" its fourth as alpha.
  if (is_mode(mode, "P") || is_mode(mode, "PA")) {
    // The palette canvases are sized by the caller's border: checked
    // against the pixel limit like every other canvas.
    if (pixel_count(W, H) > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixel_count(W, H)));
    if (is_mode(mode, "P")) return palette_canvas(raster::from_pixel_l8(W, H, c[0]), image.to_luma8(), b);
    return palette_canvas(raster::from_pixel_la8(W, H, c[0], c[3]), image.to_luma_alpha8(), b);
  }

  const std::size_t ch = image.bytes_per_pixel();
  if (native_pair(image.tag(), mode) && W != 0 && H != 0) {
    if (pixel_count(image) > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixel_count(image)));
    // Guards the row copies below, which trust the width and height. Storage of another size moves
    // on to the later routes.
    if (image.as_bytes().size() == pixel_count(image) * ch) {
      auto dims = CheckedDims::create(W, H, static_cast<std::uint8_t>(ch));
      if (!dims) return std::unexpected(std::move(dims.error()));
      // Returning early also guarantees b >= 1 further down, where row 0 has to be a border row.
      if (b == 0) return image.clone();
      // Fill bands and source rows written once each, in order.
      raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(dims->bytes);
      std::array<std::uint8_t, 4> px{};
      px[0] = c[0];
      // Two-channel pixels take alpha from the fill's fourth byte, not its second, so the fill has
      // one layout for all storages.
      if (ch == 2) px[1] = c[3];
      if (ch >= 3) px[1] = c[1], px[2] = c[2];
      if (ch == 4) px[3] = c[3];
      const std::size_t row = std::size_t{W} * ch;
      const std::size_t band = std::size_t{b} * ch;
      const std::size_t src_row = std::size_t{w} * ch;
      std::uint8_t* o = out.data();
      // The first full row, then copies of it.
      for (std::size_t i = 0; i < row; i += ch) std::memcpy(o + i, px.data(), ch);
      // Row 0 is pure fill and is not written again, so it serves as the template for the other
      // border rows and the side bands.
      const std::uint8_t* full = o;
      const std::uint8_t* src = image.as_bytes().data();
      for (std::size_t y = 0; y < H; ++y) {
        std::uint8_t* r = o + y * row;
        // With b = 2 and h = 3, rows 0, 1, 5 and 6 are fill and rows 2 to 4 carry the source.
        if (y < b || y >= std::size_t{b} + h) {
          // Row 0 is the template itself, and memcpy must not be given overlapping ranges.
          if (y != 0) std::memcpy(r, full, row);
          continue;
        }
        // Left band, source row and right band add up to exactly one output row, so no byte stays
        // uninitialised.
        std::memcpy(r, full, band);
        std::memcpy(r + band, src + (y - b) * src_row, src_row);
        std::memcpy(r + band + src_row, full, band);
      }
      return raster::raw_bytes_to_image(W, H, std::move(out), ch, false);
    }
  }

  if (W == 0 || H == 0) return std::unexpected(zero_size_error(W, H));
  if (pixel_count(W, H) > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixel_count(W, H)));
  const auto* grey16 = image.get_if<raster::L16Buffer>();
  if (grey16 && (!mode || image::is_i16_mode(*mode)) && grey16->sample_count() == pixel_count(image)) {
    // 16-bit grey keeps its samples on a 16-bit canvas (an 8-bit one would
    // clip them at 255 and leave the mode without its storage), the border
    // the fill's grey.
    raster::L16Buffer out = raster::L16Buffer::uninit(W, H);
    record_host_buffer(out.sample_count() * 2);
    // The low fill byte is used as it is, not scaled up: a fill of 255 gives the sample 255, not
    // 65535.
    const std::uint16_t fill = c[0];
    const std::uint16_t* src = grey16->data();
    std::uint16_t* dst = out.samples_mut().data();
    // A row writes only its own W samples and reads shared data that nobody changes, so the rows
    // can be split into ranges freely.
    auto done = run_range(H, pixel_count(W, H) >= PARALLEL_MIN_PIXELS, [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y) {
        std::uint16_t* r = dst + y * W;
        std::fill(r, r + W, fill);
        // Testing y >= b first keeps the unsigned y - b from wrapping in the rows above the
        // picture.
        if (y >= b && y - b < h) std::copy(src + (y - b) * w, src + (y - b + 1) * w, r + b);
      }
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return DynamicImage(std::move(out));
  }

  // Through 8-bit RGBA.
  const raster::Rgba8Buffer s4 = image.to_rgba8();
  const std::size_t n = std::size_t{W} * H * 4;
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(n);
  record_host_buffer(n);
  const std::uint8_t* src = s4.data();
  // W - b equals w + b, so the minimum is w and whole source rows are copied.
  const std::size_t copy = std::size_t{std::min(W - b, w)} * 4;
  auto row = [&](std::size_t y, std::span<std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += 4) std::memcpy(bytes.data() + i, c.data(), 4);
    if (y >= b && y - b < h) std::memcpy(bytes.data() + std::size_t{b} * 4, src + (y - b) * std::size_t{w} * 4, copy);
  };
  auto done = pool_cpu::for_each_row(out, W, H, 4, row);
  if (!done) return std::unexpected(std::move(done.error()));
  auto rgba = raster::raw_bytes_to_image(W, H, std::move(out), 4, false);
  if (!rgba) return rgba;
  // The result returns to the storage the input had, so the RGBA detour does not decide the type
  // the caller gets.
  return raster::convert_storage(image.tag(), std::move(*rgba));
}

ExecutorResult op_imageops_crop_border(const DynamicImage& image, const ImageOp& op, ModeName /*mode*/) {
  if (auto e = check_kind(op, ImageOpKind::CropBorder)) return std::unexpected(std::move(*e));
  const std::uint32_t b = op.get_if<ImageOp::CropBorder>()->border;
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  // Both limits round down: at w = 5 a border of 2 leaves one column and 3 is refused. Passing
  // them means 2 * b fits in each side, so the subtractions below cannot wrap.
  if (b > w / 2) return std::unexpected(CoreError::ValueError("Coordinate 'right' is less than 'left'"));
  if (b > h / 2) return std::unexpected(CoreError::ValueError("Coordinate 'lower' is less than 'upper'"));
  const std::uint32_t nw = w - 2 * b;
  const std::uint32_t nh = h - 2 * b;
  if (!is_8bit(image.tag())) return image.crop(b, b, nw, nh);
  if (pixel_count(nw, nh) > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixel_count(nw, nh)));
  const std::size_t ch = image.bytes_per_pixel();
  const std::span<const std::uint8_t> src = image.as_bytes();
  const std::size_t row = std::size_t{nw} * ch;
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(row * nh);
  for (std::size_t y = 0; y < nh; ++y) {
    // Byte offset of the first kept pixel, in 64 bits. With w = 6, three channels and b = 1,
    // output row 0 starts at 1 * 18 + 3 = 21.
    const std::uint64_t start = (std::uint64_t{y} + b) * (std::uint64_t{w} * ch) + std::uint64_t{b} * ch;
    // Tested for each row before its copy, so a short source ends in an error and the partly
    // filled output is dropped.
    if (start + row > src.size()) {
      return std::unexpected(CoreError::InternalError("CropBorder source buffer shape mismatch"));
    }
    std::memcpy(out.data() + y * row, src.data() + start, row);
  }
  return raster::raw_bytes_to_image(nw, nh, std::move(out), ch, true);
}

}  // namespace mavrel::compute::pool_cpu
